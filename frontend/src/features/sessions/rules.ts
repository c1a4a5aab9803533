import type { ContextCard } from '../../api/records';
import { LOCALE_INFO } from '../../i18n/locales';
import type { SessionDetail, SessionMessage, SessionOriginContext } from './api';
import { LEGACY_PURPOSES, SESSION_PURPOSES } from './createBody';

// Small rules the session pages share: status display, labels, the
// conversation's message list, the opening turn and the cards sent with a turn.

const STATUSES = ['active', 'ended', 'completed', 'archived'] as const;
export type StatusClass = (typeof STATUSES)[number];

/** The status as shown: unknown statuses count as active. */
export function statusClass(status: string | null | undefined): StatusClass {
  return (STATUSES as readonly string[]).includes(status ?? '') ? (status as StatusClass) : 'active';
}

/** Message key of a purpose's label ("synthesis" reads "Summary"); null for an unknown purpose. */
export function purposeLabelKey(purpose: string | null | undefined): string | null {
  const known = [...SESSION_PURPOSES, ...LEGACY_PURPOSES] as readonly string[];
  return purpose && known.includes(purpose) ? `purpose_${purpose}` : null;
}

/** The session's language by its own name ("한국어" for "ko") in every interface language; null for a code the interface has no name for. */
export function sessionLanguageName(code: string | null | undefined): string | null {
  return LOCALE_INFO.find((info) => info.code === code)?.nativeName ?? null;
}

const MARKER = /[ \t]*\[\d{1,4}\](?!\()/g;

/** Assistant text without its citation markers ("[n]" not followed by "("), with the blanks before them. */
export function stripCitationMarkers(text: string): string {
  return text.replace(MARKER, '');
}

function compareMessages(a: SessionMessage, b: SessionMessage): number {
  if (a.created_at !== b.created_at) return a.created_at < b.created_at ? -1 : 1;
  return a.message_id < b.message_id ? -1 : a.message_id > b.message_id ? 1 : 0;
}

/** One entry per message id (the first list's copy wins), ordered by time as text, then id. */
export function mergeMessageLists(primary: readonly SessionMessage[], ...others: readonly (readonly SessionMessage[])[]): SessionMessage[] {
  const byId = new Map<string, SessionMessage>();
  for (const message of primary) if (!byId.has(message.message_id)) byId.set(message.message_id, message);
  for (const list of others) for (const message of list) if (!byId.has(message.message_id)) byId.set(message.message_id, message);
  return [...byId.values()].sort(compareMessages);
}

/** A message just sent: shown as pending until its stored copy is among the session's messages. */
export interface PendingMessage {
  text: string;
  /** The user messages listed when it was sent: none of them is its stored copy. */
  before: ReadonlySet<string>;
}

/** The pending message for `text`, sent while `messages` are listed. */
export function pendingMessage(text: string, messages: readonly SessionMessage[]): PendingMessage {
  return { text, before: new Set(messages.filter((message) => message.role === 'user').map((message) => message.message_id)) };
}

/**
 * Whether the stored copy of the pending message is listed: the user message whose id
 * the turn reported, or, before the turn reports it, a user message of the same text
 * that was not listed when it was sent (a reload of the session while the answer
 * streams, such as the one after the first message renames the session, brings the
 * message the service stored as the turn began).
 */
export function pendingIsStored(messages: readonly SessionMessage[], pending: PendingMessage, storedId: string | null): boolean {
  return messages.some(
    (message) =>
      message.role === 'user' &&
      (message.message_id === storedId || (message.content === pending.text && !pending.before.has(message.message_id))),
  );
}

/** The project of a session: the first id of its stored JSON list, or null. */
export function sessionProjectIds(raw: string | null | undefined): string[] {
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string' && id !== '') : [];
  } catch {
    return [];
  }
}

/**
 * The service's automatic name: three letters, blanks, a day, an optional comma
 * and a blank ("Dec 13, 15:20"), which the session service writes after the
 * word "Session" ("Session Dec 13, 15:20").
 */
export function isAutomaticTopic(topic: string): boolean {
  return /^(Session\s+)?\p{L}{3}\s+\d{1,2},? /u.test(topic);
}

/** The topic the first message gives a session, or null when it keeps its own. */
export function topicFromFirstMessage(text: string, currentTopic: string | null | undefined): string | null {
  const current = (currentTopic ?? '').trim();
  if (current && !isAutomaticTopic(current)) return null;
  const firstLine = Array.from(text).slice(0, 60).join('').split(/\r?\n/)[0] ?? '';
  const topic = firstLine.trim();
  return topic ? topic : null;
}

export interface OpeningSeedInput {
  origin: SessionOriginContext | null | undefined;
  seedParam: string | null;
  topic: string;
  anchors: readonly string[];
}

/** The instruction of an opening turn. */
export function openingSeed({ origin, seedParam, topic, anchors }: OpeningSeedInput): string {
  if (!origin) {
    return [
      'Start a new coaching conversation for this fresh session.',
      topic.trim() ? `Session topic: ${topic.trim()}` : 'Session topic: ask the user what they want to think through.',
      'Do not provide a conclusion, recommendation, or mini-essay.',
      'Open in 1-2 natural sentences that make the session feel started, then ask exactly one thoughtful question that helps the user begin.',
      'Keep the tone calm, warm, and exploratory.',
    ].join('\n');
  }
  const seed = (origin.seed ?? '').trim() || (seedParam ?? '').trim();
  const title = (origin.title ?? '').trim();
  if (origin.origin_type === 'compiled_knowledge') {
    return [
      'You are helping the user expand and update their existing compiled knowledge.',
      ...(title ? [`Knowledge topic: ${title}`] : []),
      ...(seed ? [`Known gap or stale reason: ${seed}`] : []),
      'The retrieved source material contains the current state of this knowledge entry. Use it to ground your response.',
      'Your task:',
      '1. In 1-2 sentences, acknowledge what is already captured in this knowledge — be specific about its current state, not generic.',
      '2. Then ask exactly ONE focused interview question about what is missing, outdated, or could be deepened based on the current content.',
      'Do NOT summarize extensively. Do NOT make up information beyond what is in the sources.',
      'After the user responds, continue the interview — keep asking one targeted question at a time to build out the knowledge.',
    ].join('\n');
  }
  return [
    'Start a thought-expansion coaching conversation grounded in the saved session anchors.',
    seed ? `Starting topic or anchor: ${seed}` : 'Starting topic or anchor: use the saved session anchors as the opening focus.',
    title ? `Origin title: ${title}` : 'Origin title: not provided.',
    anchors.length > 0 ? `Context anchors: ${anchors.join(', ')}` : 'No explicit anchors pinned yet.',
    'Do not give me a final answer, recommendation, or mini-essay.',
    'First, briefly reflect the central tension, pattern, or open thread you notice from the anchored context in 1-2 sentences.',
    'Then ask exactly one grounded question that helps me clarify, extend, challenge, or deepen my own thinking from that starting point.',
    'After I respond, keep the conversation going by asking follow-up questions that expand my perspective rather than resolving it for me.',
  ].join('\n');
}

/** Titles (or ids) of the cards that are pinned or are origin documents, at most 5. */
export function openingAnchors(cards: readonly ContextCard[], originDocIds: readonly string[]): string[] {
  const origin = new Set(originDocIds);
  return cards
    .filter((card) => card.is_pinned || origin.has(card.doc_id))
    .map((card) => card.title?.trim() || card.doc_id)
    .slice(0, 5);
}

const CLOSED_CONFLICT = new Set(['resolved', 'dismissed']);

function isConflict(card: ContextCard): boolean {
  return card.result_type === 'conflict' || card.doc_type === 'conflict' || Boolean(card.conflict_payload);
}

/**
 * The documents a turn is grounded in: the origin documents, the pinned cards,
 * then at most 3 further cards in the panel's order. Null means "leave the
 * member out"; automatic references off send an empty list.
 */
export function turnContextCards(input: {
  autoRefs: boolean;
  sessionId: string;
  originDocIds: readonly string[];
  cards: readonly ContextCard[];
  excluded: readonly string[];
}): string[] | null {
  if (!input.autoRefs) return [];
  const out: string[] = [];
  const add = (id: string) => {
    if (id && !out.includes(id)) out.push(id);
  };
  input.originDocIds.forEach(add);
  input.cards.filter((card) => card.is_pinned).forEach((card) => add(card.doc_id));
  const excluded = new Set(input.excluded);
  let further = 0;
  for (const card of input.cards) {
    if (further >= 3) break;
    if (card.doc_id === input.sessionId) continue;
    const status = card.conflict_payload?.status;
    if (status && CLOSED_CONFLICT.has(status)) continue;
    if (isConflict(card)) continue;
    if (excluded.has(card.doc_id) || out.includes(card.doc_id)) continue;
    if (card.evidence_tier === 'low') continue;
    out.push(card.doc_id);
    further += 1;
  }
  return out.length > 0 ? out : null;
}

/** The output draft a session opens in the writer. */
export function outputDraftPath(session: Pick<SessionDetail, 'session_id' | 'topic' | 'output_summary' | 'expected_output'>, returnPath: string): string {
  const params = new URLSearchParams();
  params.set('session_id', session.session_id);
  if (session.topic?.trim()) params.set('title', session.topic);
  if (session.output_summary?.trim()) params.set('goal', Array.from(session.output_summary).slice(0, 200).join(''));
  params.set('type', session.expected_output === 'memo' || session.expected_output === 'decision' ? 'short' : 'standard');
  params.set('returnTo', returnPath);
  return `/writer/new?${params.toString()}`;
}
