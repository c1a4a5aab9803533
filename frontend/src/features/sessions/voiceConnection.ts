// The voice connection: a WebRTC call with the realtime service, its data
// channel, the microphone and the answer's audio, with the timers that mute the
// microphone while the model speaks and the interrupt. The browser's parts come
// in through `VoiceDeps`, so the rules run with stand-ins in tests.

import {
  CONNECT_LIMIT_MS,
  DATA_CHANNEL_LABEL,
  DIAGNOSTIC_LIMIT,
  ICE_GRACE_MS,
  INTERRUPT_MUTE_MS,
  UNMUTE_DELAY_MS,
  parseVoiceEvent,
  realtimeCallUrl,
  sessionUpdateEvent,
  truncateEvent,
} from './voice';

export type VoiceStatus = 'idle' | 'connecting' | 'active' | 'error';

export interface VoiceSnapshot {
  status: VoiceStatus;
  /** The model is answering (its audio may still be on the way). */
  speaking: boolean;
  /** A response is running or its audio plays: an interrupt has something to stop. */
  interruptible: boolean;
  /** The partial transcript of the side that speaks, shown in the log. */
  partial: { side: 'user' | 'assistant'; text: string } | null;
}

export interface VoiceConfig {
  language: string;
  instructions: string | null;
  natural: boolean;
}

/** The parts of a data channel the connection uses. */
export interface VoiceChannel {
  readyState: string;
  send(data: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
}

export interface VoicePeer {
  iceConnectionState: string;
  oniceconnectionstatechange: ((event: unknown) => void) | null;
  ontrack: ((event: { streams: readonly unknown[] }) => void) | null;
  addTrack(track: unknown, stream: unknown): unknown;
  createDataChannel(label: string): VoiceChannel;
  createOffer(): Promise<{ type: string; sdp?: string }>;
  setLocalDescription(description: { type: string; sdp?: string }): Promise<void>;
  setRemoteDescription(description: { type: 'answer'; sdp: string }): Promise<void>;
  close(): void;
}

export interface VoiceTrack {
  enabled: boolean;
  stop(): void;
}

export interface VoiceStream {
  getTracks(): VoiceTrack[];
}

export interface VoiceAudio {
  autoplay: boolean;
  muted: boolean;
  srcObject: unknown;
}

export interface VoiceDeps {
  /** The short-lived client secret from the backend. */
  requestSecret(): Promise<string>;
  createPeer(): VoicePeer;
  getMicrophone(): Promise<VoiceStream>;
  /** Posts the SDP offer; answers the status and the body. */
  postOffer(url: string, secret: string, sdp: string): Promise<{ status: number; body: string }>;
  createAudio(): VoiceAudio;
  now(): number;
  /** A finished utterance of either side, trimmed and not empty. */
  onUtterance(role: 'user' | 'assistant', text: string): void;
  /** The service's origin; the built-in one unless told. */
  origin?: string;
}

interface ResponseRecord {
  id: string | null;
  itemId: string | null;
  audioStartedAt: number | null;
  running: boolean;
  playing: boolean;
  done: boolean;
}

const freshResponse = (): ResponseRecord => ({ id: null, itemId: null, audioStartedAt: null, running: false, playing: false, done: false });

type Timer = ReturnType<typeof setTimeout>;

export class VoiceConnection {
  private snapshot: VoiceSnapshot = { status: 'idle', speaking: false, interruptible: false, partial: null };
  private readonly listeners = new Set<() => void>();
  private attempt = 0;
  private peer: VoicePeer | null = null;
  private channel: VoiceChannel | null = null;
  private microphone: VoiceStream | null = null;
  private audio: VoiceAudio | null = null;
  private response = freshResponse();
  private assistantText = '';
  private timers: Record<'connect' | 'unmute' | 'outputMute' | 'ice', Timer | null> = { connect: null, unmute: null, outputMute: null, ice: null };
  private config: VoiceConfig;
  /** What happened on the connection, for diagnosis; never shown. */
  readonly diagnostics: { type: string; at: number; data?: unknown }[] = [];

  constructor(
    private readonly deps: VoiceDeps,
    config: VoiceConfig,
  ) {
    this.config = config;
  }

  // ------------------------------------------------------------ observing

  getSnapshot = (): VoiceSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<VoiceSnapshot>): void {
    const next = { ...this.snapshot, ...patch };
    next.interruptible = next.status === 'active' && (this.response.running || this.response.playing);
    if (
      next.status === this.snapshot.status &&
      next.speaking === this.snapshot.speaking &&
      next.interruptible === this.snapshot.interruptible &&
      next.partial === this.snapshot.partial
    ) {
      return;
    }
    this.snapshot = next;
    for (const listener of this.listeners) listener();
  }

  private log(type: string, data?: unknown): void {
    this.diagnostics.push({ type, at: this.deps.now(), data });
    if (this.diagnostics.length > DIAGNOSTIC_LIMIT) this.diagnostics.splice(0, this.diagnostics.length - DIAGNOSTIC_LIMIT);
  }

  // ------------------------------------------------------------ starting and stopping

  get busy(): boolean {
    return this.snapshot.status === 'connecting' || this.snapshot.status === 'active';
  }

  async start(): Promise<void> {
    if (this.busy) return;
    const attempt = ++this.attempt;
    const current = () => attempt === this.attempt;
    this.response = freshResponse();
    this.update({ status: 'connecting', speaking: false, partial: null });
    this.timers.connect = setTimeout(() => {
      if (current()) this.stop('error', 'connect_timeout');
    }, CONNECT_LIMIT_MS);
    try {
      const secret = await this.deps.requestSecret();
      if (!current()) return;

      const peer = this.deps.createPeer();
      this.peer = peer;
      peer.oniceconnectionstatechange = () => {
        if (!current()) return;
        const state = peer.iceConnectionState;
        this.log('ice', state);
        if (state === 'failed') this.stop('error', 'ice_failed');
        else if (state === 'disconnected') {
          if (this.timers.ice) return;
          this.timers.ice = setTimeout(() => {
            this.timers.ice = null;
            if (current() && (peer.iceConnectionState === 'disconnected' || peer.iceConnectionState === 'failed')) {
              this.stop('error', 'ice_disconnected');
            }
          }, ICE_GRACE_MS);
        } else if (state === 'connected' || state === 'completed') this.clearTimer('ice');
      };

      const audio = this.deps.createAudio();
      audio.autoplay = true;
      audio.muted = false;
      this.audio = audio;
      peer.ontrack = (event) => {
        if (current()) audio.srcObject = event.streams[0] ?? null;
      };

      const microphone = await this.deps.getMicrophone();
      if (!current()) {
        for (const track of microphone.getTracks()) track.stop();
        return;
      }
      this.microphone = microphone;
      for (const track of microphone.getTracks()) peer.addTrack(track, microphone);

      const channel = peer.createDataChannel(DATA_CHANNEL_LABEL);
      this.channel = channel;
      channel.onopen = () => {
        if (current()) this.sendConfig();
      };
      channel.onclose = () => {
        if (current() && this.busy) this.stop('error', 'channel_closed');
      };
      channel.onmessage = (event) => {
        if (current()) this.receive(event.data);
      };

      const offer = await peer.createOffer();
      if (!current()) return;
      await peer.setLocalDescription(offer);
      if (!current()) return;
      const answer = await this.deps.postOffer(realtimeCallUrl(this.deps.origin), secret, offer.sdp ?? '');
      if (!current()) return;
      if (answer.status < 200 || answer.status > 299) throw new Error(`SDP exchange failed: ${answer.status}`);
      await peer.setRemoteDescription({ type: 'answer', sdp: answer.body });
      if (!current()) return;
      this.clearTimer('connect');
      this.update({ status: 'active' });
    } catch (error) {
      this.log('start_failed', String(error));
      if (current()) this.stop('error', 'start_failed');
    }
  }

  /** Ends the call and releases the microphone; `error` when it ended by a failure. */
  stop(status: 'idle' | 'error' = 'idle', reason?: string): void {
    if (reason) this.log('stop', reason);
    this.attempt += 1;
    const channel = this.channel;
    this.channel = null;
    try {
      channel?.close();
    } catch {
      // already closed
    }
    for (const track of this.microphone?.getTracks() ?? []) track.stop();
    this.microphone = null;
    try {
      this.peer?.close();
    } catch {
      // already closed
    }
    this.peer = null;
    if (this.audio) {
      this.audio.srcObject = null;
      this.audio.muted = false;
    }
    this.audio = null;
    for (const name of Object.keys(this.timers) as (keyof VoiceConnection['timers'])[]) this.clearTimer(name);
    this.response = freshResponse();
    this.assistantText = '';
    this.update({ status, speaking: false, partial: null });
  }

  // ------------------------------------------------------------ configuration

  configure(config: VoiceConfig): void {
    const before = this.config;
    this.config = config;
    if (before.language === config.language && before.instructions === config.instructions && before.natural === config.natural) return;
    if (this.snapshot.status !== 'active') return;
    this.sendConfig();
    if (config.natural && !before.natural) this.setMicrophone(true);
    else if (!config.natural && before.natural && this.response.running) this.setMicrophone(false);
  }

  private sendConfig(): void {
    this.send(sessionUpdateEvent(this.config));
  }

  private send(event: object): boolean {
    const channel = this.channel;
    if (!channel || channel.readyState !== 'open') return false;
    try {
      channel.send(JSON.stringify(event));
      return true;
    } catch {
      return false;
    }
  }

  private setMicrophone(on: boolean): void {
    for (const track of this.microphone?.getTracks() ?? []) track.enabled = on;
  }

  private clearTimer(name: keyof VoiceConnection['timers']): void {
    const timer = this.timers[name];
    if (timer) clearTimeout(timer);
    this.timers[name] = null;
  }

  // ------------------------------------------------------------ the service's events

  private ofCurrentResponse(responseId: string | null): boolean {
    return !responseId || !this.response.id || responseId === this.response.id;
  }

  private receive(raw: unknown): void {
    const event = parseVoiceEvent(raw);
    if (!event) {
      this.log('unreadable', typeof raw === 'string' ? raw.slice(0, 200) : typeof raw);
      return;
    }
    this.log(event.type);
    switch (event.type) {
      case 'response.created':
        this.response = { id: event.responseId, itemId: null, audioStartedAt: null, running: true, playing: false, done: false };
        this.clearTimer('unmute');
        this.clearTimer('outputMute');
        if (this.audio) this.audio.muted = false;
        if (!this.config.natural) this.setMicrophone(false);
        this.assistantText = '';
        this.update({ speaking: true, partial: null });
        break;
      case 'response.output_item.added':
        if (event.itemRole === 'assistant' && event.itemId) this.response.itemId = event.itemId;
        break;
      case 'output_audio_buffer.started':
        this.response.playing = true;
        if (this.response.audioStartedAt === null) this.response.audioStartedAt = this.deps.now();
        this.update({ speaking: true });
        break;
      case 'output_audio_buffer.stopped':
      case 'output_audio_buffer.cleared':
        this.response.playing = false;
        this.finishResponse();
        break;
      case 'response.audio_transcript.delta':
      case 'response.output_audio_transcript.delta':
        if (!this.ofCurrentResponse(event.responseId) || !event.delta) break;
        this.assistantText += event.delta;
        this.update({ partial: { side: 'assistant', text: this.assistantText } });
        break;
      case 'response.audio_transcript.done':
      case 'response.output_audio_transcript.done': {
        if (!this.ofCurrentResponse(event.responseId)) break;
        const said = (event.transcript ?? '').trim();
        this.assistantText = '';
        this.update({ partial: null });
        if (said) this.deps.onUtterance('assistant', said);
        break;
      }
      case 'response.done':
      case 'response.cancelled':
      case 'response.failed':
        if (!this.ofCurrentResponse(event.responseId)) break;
        this.response.done = true;
        this.response.running = false;
        this.assistantText = '';
        this.update({ partial: null });
        this.finishResponse();
        break;
      case 'conversation.item.input_audio_transcription.completed': {
        const said = (event.transcript ?? '').trim();
        if (this.snapshot.partial?.side === 'user') this.update({ partial: null });
        if (said) this.deps.onUtterance('user', said);
        break;
      }
      case 'input_audio_buffer.speech_started':
        if (!this.response.running) this.update({ partial: { side: 'user', text: '...' } });
        break;
      default:
        break;
    }
  }

  /** After an answer: natural mode listens at once; otherwise the microphone opens 300 ms after the answer and its audio both end. */
  private finishResponse(): void {
    if (this.config.natural) {
      this.update({ speaking: false });
      return;
    }
    if (!this.response.done || this.response.playing) {
      this.update({});
      return;
    }
    this.clearTimer('unmute');
    this.timers.unmute = setTimeout(() => {
      this.timers.unmute = null;
      if (this.response.done && !this.response.playing) {
        this.setMicrophone(true);
        this.update({ speaking: false });
      }
    }, UNMUTE_DELAY_MS);
    this.update({});
  }

  // ------------------------------------------------------------ interrupting

  /** Stops the model mid-answer; only while an answer runs or plays. */
  interrupt(): boolean {
    if (!this.response.running && !this.response.playing) return false;
    if (this.channel?.readyState === 'open') {
      this.send({ type: 'response.cancel' });
      this.send({ type: 'output_audio_buffer.clear' });
      if (this.response.itemId) this.send(truncateEvent(this.response.itemId, this.response.audioStartedAt, this.deps.now()));
    }
    this.clearTimer('unmute');
    this.clearTimer('outputMute');
    const audio = this.audio;
    if (audio) {
      audio.muted = true;
      this.timers.outputMute = setTimeout(() => {
        this.timers.outputMute = null;
        audio.muted = false;
      }, INTERRUPT_MUTE_MS);
    }
    this.response = { ...this.response, running: false, playing: false, done: true };
    this.assistantText = '';
    this.setMicrophone(true);
    this.update({ speaking: false, partial: null });
    return true;
  }
}
