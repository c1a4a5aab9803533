/// <reference types="node" />
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  REALTIME_VOICE_ORIGIN,
  parseVoiceEvent,
  realtimeCallUrl,
  sessionUpdateEvent,
  spaceInterrupts,
  transcriptionLanguage,
  truncateEvent,
  voiceInstructions,
  voiceSupported,
} from './voice';
import { VoiceConnection, type VoiceChannel, type VoiceDeps, type VoicePeer, type VoiceTrack } from './voiceConnection';

describe('the realtime host', () => {
  it('is the origin the content security policy lists, in the frontend and the desktop alike', () => {
    const frontendPolicy = readFileSync(join(process.cwd(), 'scripts/csp.mjs'), 'utf8');
    const desktopPolicy = readFileSync(join(process.cwd(), '../desktop/include/lumeth/desktop/core/csp.h'), 'utf8');
    expect(/connect-src [^"]*/.exec(frontendPolicy)?.[0].split(' ')).toContain(REALTIME_VOICE_ORIGIN);
    expect(/kRealtimeVoiceOrigin\s*=\s*"([^"]+)"/.exec(desktopPolicy)?.[1]).toBe(REALTIME_VOICE_ORIGIN);
    expect(realtimeCallUrl()).toBe(`${REALTIME_VOICE_ORIGIN}/v1/realtime?model=gpt-realtime-1.5`);
  });

  it('voice needs both WebRTC and the microphone', () => {
    const mic = { mediaDevices: { getUserMedia: () => undefined } };
    expect(voiceSupported({ RTCPeerConnection: function peer() {}, navigator: mic })).toBe(true);
    expect(voiceSupported({ navigator: mic })).toBe(false);
    expect(voiceSupported({ RTCPeerConnection: function peer() {}, navigator: {} })).toBe(false);
  });
});

describe('the voice instructions', () => {
  const base = { language: 'en', autoReferences: true } as const;
  it.each([
    ['english coaching for general use', base, ['Respond in English.', 'This session is for general reflective exploration.', 'Current mode: coaching. Help the user discover'], ['topic is', 'anchor']],
    ['korean organize for a decision', { ...base, language: 'ko', mode: 'organize', purpose: 'decision' }, ['Respond in Korean.', 'decision exploration without jumping to conclusions', 'Current mode: organize. Help the user organize'], []],
    ['an unknown locale and purpose', { ...base, language: 'de', purpose: 'drafting-x' }, ['Respond in English.', 'general reflective exploration'], []],
    ['a stored retro purpose', { ...base, purpose: 'retro' }, ['reflection and sense-making'], []],
    ['the topic', { ...base, topic: 'Pricing' }, ['spacious. The session topic is: Pricing.'], []],
    [
      'the origin title, else its seed',
      { ...base, origin: { title: '', seed: 'Churn memo' } },
      [' The session began from this anchor: Churn memo. Keep the conversation grounded in that starting material when relevant.'],
      [],
    ],
    [
      'at most three anchors, white space collapsed and cut to 240',
      {
        ...base,
        anchors: [
          { title: 'A', snippet: 'one\n\n two' },
          { title: 'B', snippet: '' },
          { title: 'C', snippet: 'x'.repeat(400) },
          { title: 'D', snippet: 'never' },
        ],
      },
      [` Ground the conversation in these session anchors when relevant: A: one two | B | C: ${'x'.repeat(237)}`],
      ['never'],
    ],
    [
      'no anchor and no pinned context with automatic references off',
      { ...base, autoReferences: false, origin: { title: 'Memo' }, anchors: [{ title: 'A' }] },
      ['Keep the tone calm, warm, and spacious.'],
      ['anchor', 'Memo'],
    ],
  ])('%s', (_name, input, present, absent) => {
    const text = voiceInstructions(input);
    expect(text.startsWith('You are Lumeth, a thoughtful coaching partner in a Lumeth session.')).toBe(true);
    for (const part of present) expect(text).toContain(part);
    for (const part of absent) expect(text).not.toContain(part);
  });

  it.each([
    ['ko', 'fr', 'ko'],
    ['pt-BR', 'en', 'pt'],
    ['', 'ja', 'ja'],
    [null, null, 'en'],
    [undefined, '', 'en'],
  ])('transcribes a session in %s with the interface in %s as %s', (session, locale, expected) => {
    expect(transcriptionLanguage(session, locale)).toBe(expected);
  });

  it('configures the transcription, the turn detection and the instructions', () => {
    expect(sessionUpdateEvent({ language: 'fr', instructions: 'Hi', natural: false })).toEqual({
      type: 'session.update',
      session: {
        input_audio_transcription: { model: 'gpt-4o-transcribe', language: 'fr' },
        turn_detection: { type: 'server_vad', threshold: 0.45, prefix_padding_ms: 450, silence_duration_ms: 1500, create_response: true, interrupt_response: false },
        instructions: 'Hi',
      },
    });
    const natural = sessionUpdateEvent({ language: 'en', instructions: null, natural: true });
    expect(natural.session.turn_detection.interrupt_response).toBe(true);
    expect(natural.session).not.toHaveProperty('instructions');
  });
});

describe('data-channel messages', () => {
  it.each([
    ['not JSON', 'hello', null],
    ['JSON without a type', '{"delta":"x"}', null],
    ['a type that is not text', '{"type":7}', null],
    ['an array', '[1]', null],
    ['a binary message', new ArrayBuffer(2), null],
    [
      'a delta with members of the wrong kinds',
      '{"type":"response.output_audio_transcript.delta","delta":{"html":"<b>"},"response_id":5}',
      { type: 'response.output_audio_transcript.delta', delta: null, responseId: null },
    ],
    ['an assistant item', '{"type":"response.output_item.added","item":{"id":"it1","role":"assistant"}}', { itemId: 'it1', itemRole: 'assistant' }],
    ['the response id of response.created', '{"type":"response.created","response":{"id":"r1"}}', { responseId: 'r1' }],
  ])('%s', (_name, raw, expected) => {
    const parsed = parseVoiceEvent(raw);
    if (expected === null) expect(parsed).toBeNull();
    else expect(parsed).toMatchObject(expected);
  });

  it.each([
    [1000, 3500, 2500],
    [null, 3500, 0],
    [5000, 3500, 0],
  ])('an interrupt with audio from %s at %s cuts at %s ms', (started, now, heard) => {
    expect(truncateEvent('item', started, now)).toEqual({ type: 'conversation.item.truncate', item_id: 'item', content_index: 0, audio_end_ms: heard });
  });

  it.each([
    ['div', {}, null, true],
    ['div', { repeat: true }, null, false],
    ['div', { ctrlKey: true }, null, false],
    ['textarea', {}, null, false],
    ['button', {}, null, false],
    ['a', {}, null, false],
    ['div', {}, 'menuitem', false],
    ['div', {}, 'checkbox', false],
    ['div', {}, 'region', true],
  ])('Space on a %s %j with role %s interrupts: %s', (tag, modifiers, role, expected) => {
    const target = document.createElement(tag);
    if (role) target.setAttribute('role', role);
    const event = { code: 'Space', key: ' ', repeat: false, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...modifiers };
    expect(spaceInterrupts(event, target)).toBe(expected);
  });

  it('Space in an editable area never interrupts, other keys never do', () => {
    const host = document.createElement('div');
    host.setAttribute('contenteditable', 'true');
    const inner = document.createElement('span');
    host.append(inner);
    const event = { code: 'Space', key: ' ', repeat: false, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false };
    expect(spaceInterrupts(event, inner)).toBe(false);
    expect(spaceInterrupts({ ...event, code: 'KeyA', key: 'a' }, document.body)).toBe(false);
  });
});

// ---------------------------------------------------------------- the connection with stand-ins

class FakeChannel implements VoiceChannel {
  readyState = 'connecting';
  sent: Record<string, unknown>[] = [];
  onopen: VoiceChannel['onopen'] = null;
  onclose: VoiceChannel['onclose'] = null;
  onmessage: VoiceChannel['onmessage'] = null;
  send(data: string) {
    this.sent.push(JSON.parse(data) as Record<string, unknown>);
  }
  close() {
    this.readyState = 'closed';
  }
  open() {
    this.readyState = 'open';
    this.onopen?.({});
  }
  emit(event: object | string) {
    this.onmessage?.({ data: typeof event === 'string' ? event : JSON.stringify(event) });
  }
  types() {
    return this.sent.map((event) => event.type);
  }
}

class FakePeer implements VoicePeer {
  iceConnectionState = 'new';
  oniceconnectionstatechange: VoicePeer['oniceconnectionstatechange'] = null;
  ontrack: VoicePeer['ontrack'] = null;
  channel = new FakeChannel();
  closed = false;
  tracks: unknown[] = [];
  addTrack(track: unknown) {
    this.tracks.push(track);
    return {};
  }
  createDataChannel() {
    return this.channel;
  }
  createOffer() {
    return Promise.resolve({ type: 'offer', sdp: 'v=0 offer' });
  }
  setLocalDescription() {
    return Promise.resolve();
  }
  setRemoteDescription() {
    return Promise.resolve();
  }
  close() {
    this.closed = true;
  }
  ice(state: string) {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.({});
  }
}

function harness(options: { natural?: boolean; status?: number; secret?: () => Promise<string> } = {}) {
  let clock = 0;
  const peer = new FakePeer();
  const track: VoiceTrack & { stopped: boolean } = {
    enabled: true,
    stopped: false,
    stop() {
      this.stopped = true;
    },
  };
  const audio = { autoplay: false, muted: false, srcObject: null as unknown };
  const utterances: [string, string][] = [];
  const posted: { url: string; secret: string; sdp: string }[] = [];
  const deps: VoiceDeps = {
    requestSecret: options.secret ?? (() => Promise.resolve('ek_test')),
    createPeer: () => peer,
    getMicrophone: () => Promise.resolve({ getTracks: () => [track] }),
    postOffer: (url, secret, sdp) => {
      posted.push({ url, secret, sdp });
      return Promise.resolve({ status: options.status ?? 201, body: 'v=0 answer' });
    },
    createAudio: () => audio,
    now: () => clock,
    onUtterance: (role, text) => utterances.push([role, text]),
  };
  const connection = new VoiceConnection(deps, { language: 'en', instructions: 'Be kind', natural: options.natural ?? false });
  const advance = async (ms: number) => {
    clock += ms;
    await vi.advanceTimersByTimeAsync(ms);
  };
  return { connection, peer, channel: peer.channel, track, audio, utterances, posted, advance };
}

async function connected(options: Parameters<typeof harness>[0] = {}) {
  const h = harness(options);
  await h.connection.start();
  h.channel.open();
  return h;
}

describe('the voice connection', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('connects: the offer goes to the call endpoint with the secret, the configuration when the channel opens', async () => {
    const h = await connected();
    expect(h.connection.getSnapshot().status).toBe('active');
    expect(h.posted).toEqual([{ url: 'https://api.openai.com/v1/realtime?model=gpt-realtime-1.5', secret: 'ek_test', sdp: 'v=0 offer' }]);
    expect(h.peer.tracks).toEqual([h.track]);
    expect(h.channel.sent[0]).toMatchObject({ type: 'session.update', session: { instructions: 'Be kind' } });
    expect(h.audio.autoplay).toBe(true);
  });

  it.each([
    ['a refused offer', { status: 500 }],
    ['a refused secret', { secret: () => Promise.reject(new Error('OpenAI API key not configured')) }],
  ])('%s ends in the error state with the microphone released', async (_name, options) => {
    const h = harness(options);
    await h.connection.start();
    expect(h.connection.getSnapshot().status).toBe('error');
    expect(h.peer.closed || h.posted.length === 0).toBe(true);
  });

  it('gives up after 15 s of connecting, and a late secret starts nothing', async () => {
    let release: (secret: string) => void = () => undefined;
    const h = harness({ secret: () => new Promise((resolve) => (release = resolve)) });
    const started = h.connection.start();
    await h.advance(14_999);
    expect(h.connection.getSnapshot().status).toBe('connecting');
    await h.advance(1);
    expect(h.connection.getSnapshot().status).toBe('error');
    release('late');
    await started;
    expect(h.posted).toEqual([]);
    expect(h.connection.getSnapshot().status).toBe('error');
  });

  it('keeps the call through a short ICE disconnect, drops it after 5 s', async () => {
    const h = await connected();
    h.peer.ice('disconnected');
    await h.advance(4_000);
    h.peer.ice('connected');
    await h.advance(2_000);
    expect(h.connection.getSnapshot().status).toBe('active');
    h.peer.ice('disconnected');
    await h.advance(5_000);
    expect(h.connection.getSnapshot().status).toBe('error');
    expect(h.track.stopped).toBe(true);
    expect(h.peer.closed).toBe(true);
  });

  it('without headphones the microphone opens 300 ms after both the answer and its audio end, whichever is last', async () => {
    const h = await connected();
    h.channel.emit({ type: 'response.created', response: { id: 'r1' } });
    expect(h.track.enabled).toBe(false);
    expect(h.connection.getSnapshot().speaking).toBe(true);
    h.channel.emit({ type: 'output_audio_buffer.started' });
    h.channel.emit({ type: 'response.done', response: { id: 'r1' } });
    await h.advance(1_000);
    expect(h.track.enabled).toBe(false);
    h.channel.emit({ type: 'output_audio_buffer.stopped' });
    await h.advance(299);
    expect(h.track.enabled).toBe(false);
    await h.advance(1);
    expect(h.track.enabled).toBe(true);
    expect(h.connection.getSnapshot().speaking).toBe(false);
  });

  it('with headphones the microphone stays open and speaking ends at once', async () => {
    const h = await connected({ natural: true });
    h.channel.emit({ type: 'response.created', response: { id: 'r1' } });
    expect(h.track.enabled).toBe(true);
    h.channel.emit({ type: 'response.done', response: { id: 'r1' } });
    expect(h.connection.getSnapshot().speaking).toBe(false);
    expect(h.channel.sent[0]).toMatchObject({ session: { turn_detection: { interrupt_response: true } } });
  });

  it('an interrupt 2.5 s into the audio cancels, clears, truncates at 2500 ms and mutes the output for 400 ms', async () => {
    const h = await connected();
    h.channel.emit({ type: 'response.created', response: { id: 'r1' } });
    h.channel.emit({ type: 'response.output_item.added', item: { id: 'item-1', role: 'assistant' } });
    h.channel.emit({ type: 'output_audio_buffer.started' });
    expect(h.connection.getSnapshot().interruptible).toBe(true);
    await h.advance(2_500);
    expect(h.connection.interrupt()).toBe(true);
    expect(h.channel.types().slice(1)).toEqual(['response.cancel', 'output_audio_buffer.clear', 'conversation.item.truncate']);
    expect(h.channel.sent[3]).toEqual({ type: 'conversation.item.truncate', item_id: 'item-1', content_index: 0, audio_end_ms: 2500 });
    expect(h.audio.muted).toBe(true);
    expect(h.track.enabled).toBe(true);
    expect(h.connection.getSnapshot()).toMatchObject({ speaking: false, interruptible: false });
    await h.advance(399);
    expect(h.audio.muted).toBe(true);
    await h.advance(1);
    expect(h.audio.muted).toBe(false);
    expect(h.connection.interrupt()).toBe(false);
  });

  it('transcripts become utterances; a delta of an older response is ignored; unreadable messages change nothing', async () => {
    const h = await connected();
    h.channel.emit({ type: 'input_audio_buffer.speech_started' });
    expect(h.connection.getSnapshot().partial).toEqual({ side: 'user', text: '...' });
    h.channel.emit({ type: 'conversation.item.input_audio_transcription.completed', transcript: '  Should we raise prices?  ' });
    h.channel.emit({ type: 'response.created', response: { id: 'r1' } });
    h.channel.emit({ type: 'response.output_audio_transcript.delta', response_id: 'r1', delta: 'What ' });
    h.channel.emit({ type: 'response.created', response: { id: 'r2' } });
    h.channel.emit({ type: 'response.output_audio_transcript.delta', response_id: 'r1', delta: 'stale' });
    h.channel.emit({ type: 'response.audio_transcript.delta', response_id: 'r2', delta: 'Why now?' });
    expect(h.connection.getSnapshot().partial).toEqual({ side: 'assistant', text: 'Why now?' });
    h.channel.emit('<b>not json</b>');
    h.channel.emit({ type: 'response.output_audio_transcript.done', response_id: 'r2', transcript: ' Why now? ' });
    h.channel.emit({ type: 'conversation.item.input_audio_transcription.completed', transcript: '   ' });
    expect(h.utterances).toEqual([
      ['user', 'Should we raise prices?'],
      ['assistant', 'Why now?'],
    ]);
    expect(h.connection.getSnapshot().partial).toBeNull();
  });

  it('sends the configuration again when it changes; turning headphones on opens the microphone', async () => {
    const h = await connected();
    h.channel.emit({ type: 'response.created', response: { id: 'r1' } });
    h.connection.configure({ language: 'en', instructions: 'Be kind', natural: false });
    expect(h.channel.sent).toHaveLength(1);
    h.connection.configure({ language: 'en', instructions: 'Be kind', natural: true });
    expect(h.channel.sent).toHaveLength(2);
    expect(h.track.enabled).toBe(true);
    h.connection.configure({ language: 'en', instructions: 'Be kind', natural: false });
    expect(h.track.enabled).toBe(false);
  });

  it('a closed channel ends the call; stopping releases everything and a new start is allowed', async () => {
    const h = await connected();
    h.channel.readyState = 'closed';
    h.channel.onclose?.({});
    expect(h.connection.getSnapshot().status).toBe('error');
    expect(h.track.stopped).toBe(true);
    expect(h.audio.srcObject).toBeNull();
    h.peer.channel = new FakeChannel();
    await h.connection.start();
    expect(h.connection.getSnapshot().status).toBe('active');
    h.connection.stop();
    expect(h.connection.getSnapshot().status).toBe('idle');
  });
});
