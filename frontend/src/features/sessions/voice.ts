// Rules of the voice conversation that need no connection: the service's
// address and constants, the instructions text, the configuration event, the
// transcription language, guarded reading of data-channel messages and the
// keys that interrupt.

/**
 * The realtime voice service. The desktop's content security policy lists this
 * origin in connect-src (desktop/include/lumeth/desktop/core/csp.h and
 * scripts/csp.mjs); a test keeps the three the same.
 */
export const REALTIME_VOICE_ORIGIN = 'https://api.openai.com';
export const REALTIME_MODEL = 'gpt-realtime-1.5';
export const REALTIME_VOICE = 'shimmer';
export const TRANSCRIPTION_MODEL = 'gpt-4o-transcribe';
export const DATA_CHANNEL_LABEL = 'oai-events';

export const CONNECT_LIMIT_MS = 15_000;
export const UNMUTE_DELAY_MS = 300;
export const INTERRUPT_MUTE_MS = 400;
export const ICE_GRACE_MS = 5_000;
export const DIAGNOSTIC_LIMIT = 500;

/** The call set-up address: the SDP offer goes there. */
export function realtimeCallUrl(origin: string = REALTIME_VOICE_ORIGIN): string {
  return `${origin}/v1/realtime?model=${encodeURIComponent(REALTIME_MODEL)}`;
}

/** Voice needs WebRTC and the microphone; the desktop's web view has neither. */
export function voiceSupported(scope: { RTCPeerConnection?: unknown; navigator?: { mediaDevices?: { getUserMedia?: unknown } } } = globalThis): boolean {
  return typeof scope.RTCPeerConnection === 'function' && typeof scope.navigator?.mediaDevices?.getUserMedia === 'function';
}

/** The language the user's speech is transcribed in: the session's, else the interface's, else English. */
export function transcriptionLanguage(sessionLanguage: string | null | undefined, locale: string | null | undefined): string {
  const pick = (value: string | null | undefined) => (value ?? '').trim().toLowerCase().split(/[-_]/)[0] ?? '';
  return pick(sessionLanguage) || pick(locale) || 'en';
}

const LANGUAGE_NAMES: Record<string, string> = {
  ko: 'Korean',
  ja: 'Japanese',
  zh: 'Chinese',
  es: 'Spanish',
  fr: 'French',
  pt: 'Portuguese',
};

const PURPOSE_PHRASES: Record<string, string> = {
  general: 'general reflective exploration',
  ideation: 'idea expansion and possibility finding',
  analysis: 'deeper analysis and clarification',
  synthesis: 'connecting and synthesizing ideas',
  decision: 'decision exploration without jumping to conclusions',
  learning: 'learning through guided questioning',
  retro: 'reflection and sense-making',
  drafting: 'clarifying ideas before expression',
};

const ORGANIZE_SENTENCE =
  'Help the user organize, structure, and clarify what they already think into concise themes, distinctions, or tensions. You may summarize what they have said, but do not introduce outside conclusions or solve it for them, and finish with one clarifying or sharpening question.';
const COACHING_SENTENCE = 'Help the user discover, clarify, and expand their own thinking.';

export interface VoiceAnchorCard {
  title: string;
  snippet?: string | null;
}

export interface VoiceInstructionInput {
  /** The language the model answers in (the transcription language). */
  language: string;
  purpose?: string | null;
  mode?: string | null;
  topic?: string | null;
  /** Automatic references: the anchor and the pinned context only go in while on. */
  autoReferences: boolean;
  origin?: { title?: string | null; seed?: string | null } | null;
  /** Pinned cards and origin documents, in the panel's order. */
  anchors?: readonly VoiceAnchorCard[];
}

function anchorText(card: VoiceAnchorCard): string {
  const snippet = (card.snippet ?? '').replace(/\s+/g, ' ').trim();
  const text = snippet ? `${card.title}: ${snippet}` : card.title;
  return text.trim().slice(0, 240);
}

/** What the voice model is told about the session, as one paragraph. */
export function voiceInstructions(input: VoiceInstructionInput): string {
  const language = LANGUAGE_NAMES[input.language] ?? 'English';
  const purpose = PURPOSE_PHRASES[input.purpose ?? ''] ?? PURPOSE_PHRASES.general;
  const organize = input.mode === 'organize';
  let text =
    `You are Lumeth, a thoughtful coaching partner in a Lumeth session. Respond in ${language}. ` +
    `This session is for ${purpose}. Current mode: ${organize ? 'organize' : 'coaching'}. ` +
    `${organize ? ORGANIZE_SENTENCE : COACHING_SENTENCE} ` +
    'Do not solve the user\'s problem or give direct conclusions. Make sure the user has fully finished their thought before you move the conversation forward; if anything feels unfinished or ambiguous, keep listening and then ask a clarifying question instead of rushing to an answer. Briefly reflect the core tension or idea you heard in one natural sentence when helpful, then ask exactly one question that helps them go deeper, widen perspective, test assumptions, or notice something they have not considered yet. Keep the tone calm, warm, and spacious.';
  const topic = (input.topic ?? '').trim();
  if (topic) text += ` The session topic is: ${topic}.`;
  if (input.autoReferences) {
    const anchor = (input.origin?.title ?? '').trim() || (input.origin?.seed ?? '').trim();
    if (anchor) {
      text += ` The session began from this anchor: ${anchor}. Keep the conversation grounded in that starting material when relevant.`;
    }
    const anchors = (input.anchors ?? []).slice(0, 3).map(anchorText).filter(Boolean);
    if (anchors.length) text += ` Ground the conversation in these session anchors when relevant: ${anchors.join(' | ')}`;
  }
  return text;
}

/** The configuration sent when the data channel opens and whenever it changes. */
export function sessionUpdateEvent(options: { language: string; instructions: string | null; natural: boolean }) {
  return {
    type: 'session.update',
    session: {
      input_audio_transcription: { model: TRANSCRIPTION_MODEL, language: options.language },
      turn_detection: {
        type: 'server_vad',
        threshold: 0.45,
        prefix_padding_ms: 450,
        silence_duration_ms: 1500,
        create_response: true,
        interrupt_response: options.natural,
      },
      ...(options.instructions ? { instructions: options.instructions } : {}),
    },
  };
}

/** A data-channel message reduced to the members the page reads; every member is checked. */
export interface VoiceEvent {
  type: string;
  responseId: string | null;
  itemId: string | null;
  itemRole: string | null;
  delta: string | null;
  transcript: string | null;
}

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const record = (value: unknown): Record<string, unknown> | null =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

/** Null for anything that is not a JSON object with a text `type`. */
export function parseVoiceEvent(raw: unknown): VoiceEvent | null {
  if (typeof raw !== 'string') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  const body = record(parsed);
  const type = text(body?.type);
  if (!body || !type) return null;
  const response = record(body.response);
  const item = record(body.item);
  return {
    type,
    responseId: text(body.response_id) ?? text(response?.id),
    itemId: text(item?.id) ?? text(body.item_id),
    itemRole: text(item?.role),
    delta: text(body.delta),
    transcript: text(body.transcript),
  };
}

/** The cut of an interrupted answer: what the user heard of it, never negative. */
export function truncateEvent(itemId: string, audioStartedAt: number | null, now: number) {
  const heard = audioStartedAt === null ? 0 : Math.max(0, Math.round(now - audioStartedAt));
  return { type: 'conversation.item.truncate', item_id: itemId, content_index: 0, audio_end_ms: heard };
}

const INTERACTIVE_ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'menuitem', 'menuitemcheckbox', 'menuitemradio']);

/** Space interrupts unless it repeats, a modifier is held or the focus is on something that takes keys. */
export function spaceInterrupts(event: Pick<KeyboardEvent, 'code' | 'key' | 'repeat' | 'altKey' | 'ctrlKey' | 'metaKey' | 'shiftKey'>, target: Element | null): boolean {
  if (event.code !== 'Space' && event.key !== ' ') return false;
  if (event.repeat || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return false;
  if (!target) return true;
  const tag = target.tagName.toLowerCase();
  if (['input', 'textarea', 'select', 'button', 'a'].includes(tag)) return false;
  if ((target as HTMLElement).isContentEditable || target.closest?.('[contenteditable="true"]')) return false;
  const role = target.getAttribute('role');
  return !(role && INTERACTIVE_ROLES.has(role));
}
