import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { canSubmitProvider, currentPreset, providerSettingsPath, providersForTask, toProviderRecords } from './catalogue';
import {
  initialPollDelay,
  nextPollStep,
  startChatGptPolling,
  type PollOutcome,
} from './chatgptPoll';
import { providerDialogError, subscriptionErrorKey } from './errorText';
import { isLocalOrPrivateHost, keyHint, urlHint } from './hints';
import { readinessBanner, sessionsReady, settingsSetupOnly } from './readiness';
import type { ProviderListEntry } from './api';

const answer = (status: string): PollOutcome => ({ kind: 'answer', status });
const transient: PollOutcome = { kind: 'transient', error: { status: 'FETCH_ERROR' } };
const failed: PollOutcome = { kind: 'failed', error: { status: 400, data: { error: { message: 'Bad request: x' } } } };

describe('ChatGPT poll schedule', () => {
  it.each([
    [5, 5000],
    [0, 1000],
    [0.2, 1000],
    [-3, 1000],
    [60, 60000],
    [600, 60000],
    [Number.NaN, 1000],
    ['5', 1000],
    [undefined, 1000],
  ])('interval %j starts at %i ms', (interval, delay) => {
    expect(initialPollDelay(interval)).toBe(delay);
  });

  it.each([
    ['pending keeps the delay', { delayMs: 5000, transientFailures: 2 }, answer('pending'), { action: 'wait', state: { delayMs: 5000, transientFailures: 0 } }],
    ['slow_down adds 5 s', { delayMs: 5000, transientFailures: 0 }, answer('slow_down'), { action: 'wait', state: { delayMs: 10000, transientFailures: 0 } }],
    ['slow_down stops at 60 s', { delayMs: 58000, transientFailures: 0 }, answer('slow_down'), { action: 'wait', state: { delayMs: 60000, transientFailures: 0 } }],
    ['connected ends', { delayMs: 5000, transientFailures: 0 }, answer('connected'), { action: 'connected' }],
    ['a transient failure doubles', { delayMs: 5000, transientFailures: 0 }, transient, { action: 'wait', state: { delayMs: 10000, transientFailures: 1 } }],
    ['the third in a row still waits', { delayMs: 20000, transientFailures: 2 }, transient, { action: 'wait', state: { delayMs: 40000, transientFailures: 3 } }],
    ['doubling stops at 60 s', { delayMs: 40000, transientFailures: 1 }, transient, { action: 'wait', state: { delayMs: 60000, transientFailures: 2 } }],
    ['the fourth ends', { delayMs: 40000, transientFailures: 3 }, transient, { action: 'fail', error: transient.error }],
    ['another failure ends at once', { delayMs: 5000, transientFailures: 0 }, failed, { action: 'fail', error: failed.error }],
  ])('%s', (_name, state, outcome, step) => {
    expect(nextPollStep(state, outcome)).toEqual(step);
  });

  describe('the timer chain', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    function run(intervalSeconds: unknown, outcomes: PollOutcome[]) {
      const delays: number[] = [];
      const events: string[] = [];
      const signals: AbortSignal[] = [];
      let calls = 0;
      const stop = startChatGptPolling({
        intervalSeconds,
        poll: async (signal) => {
          signals.push(signal);
          const outcome = outcomes[calls] ?? answer('pending');
          calls += 1;
          return outcome;
        },
        onConnected: () => events.push('connected'),
        onFailed: (reason) => events.push(reason.timeout ? 'timeout' : 'failed'),
        onScheduled: (delay) => delays.push(delay),
      });
      return { delays, events, signals, stop, calls: () => calls };
    }

    it('slows down three times by 15 s in all, then connects', async () => {
      const r = run(5, [answer('slow_down'), answer('slow_down'), answer('slow_down'), answer('connected')]);
      await vi.advanceTimersByTimeAsync(5000 + 10000 + 15000 + 20000);
      expect(r.delays).toEqual([5000, 10000, 15000, 20000]);
      expect(r.events).toEqual(['connected']);
    });

    it('retries three transient failures, doubling, and ends on the fourth', async () => {
      const r = run(2, [transient, transient, transient, transient]);
      await vi.advanceTimersByTimeAsync(2000 + 4000 + 8000 + 16000);
      expect(r.delays).toEqual([2000, 4000, 8000, 16000]);
      expect(r.events).toEqual(['failed']);
      await vi.advanceTimersByTimeAsync(120000);
      expect(r.calls()).toBe(4);
    });

    it('a success between failures resets their count', async () => {
      const r = run(1, [transient, transient, transient, answer('pending'), transient, answer('connected')]);
      await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000 + 8000 + 8000 + 16000);
      expect(r.delays).toEqual([1000, 2000, 4000, 8000, 8000, 16000]);
      expect(r.events).toEqual(['connected']);
    });

    it('ends with the time-out when the next poll comes 15 minutes after the start', async () => {
      const r = run(60, []);
      await vi.advanceTimersByTimeAsync(14 * 60_000);
      expect(r.calls()).toBe(14);
      expect(r.events).toEqual([]);
      await vi.advanceTimersByTimeAsync(60_000);
      expect(r.calls()).toBe(14);
      expect(r.events).toEqual(['timeout']);
    });

    it('stopping aborts the poll in flight and nothing happens after it', async () => {
      const events: string[] = [];
      let seen: AbortSignal | null = null;
      const stop = startChatGptPolling({
        intervalSeconds: 1,
        poll: (signal) => {
          seen = signal;
          return new Promise<PollOutcome>((resolve) => setTimeout(() => resolve(answer('connected')), 5000));
        },
        onConnected: () => events.push('connected'),
        onFailed: () => events.push('failed'),
      });
      await vi.advanceTimersByTimeAsync(1500);
      expect(seen).not.toBeNull();
      stop();
      expect(seen!.aborted).toBe(true);
      await vi.advanceTimersByTimeAsync(60_000);
      expect(events).toEqual([]);
      expect(vi.getTimerCount()).toBe(0);
    });

    it('keeps exactly one timer while waiting', async () => {
      const r = run(3, []);
      expect(vi.getTimerCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(3000);
      expect(vi.getTimerCount()).toBe(1);
      r.stop();
      expect(vi.getTimerCount()).toBe(0);
    });
  });
});

describe('provider dialog error text', () => {
  const fallback = 'provider_save_failed';
  it.each([
    ['a server message that is a shared key', { status: 400, data: { error: 'error_timeout' } }, 'common.error_timeout'],
    ['the shared network key from the server', { status: 502, data: { error: { message: 'error_network' } } }, 'common.error_network'],
    ['any other server message', { status: 400, data: { error: { code: 'BAD_REQUEST', message: 'Bad request: api_key is required for OpenAI' } } }, `settings.${fallback}`],
    ['an internal error', { status: 500, data: { error: { message: 'An internal error occurred' } } }, `settings.${fallback}`],
    ['a network failure', { status: 'FETCH_ERROR', error: 'TypeError: Failed to fetch' }, 'common.error_network'],
    ['a time-out', { status: 'TIMEOUT_ERROR', error: 'timed out' }, 'common.error_timeout'],
    ['a 503 without a body', { status: 503, data: null }, 'common.error_server'],
    ['an unreadable 502', { status: 'PARSING_ERROR', originalStatus: 502, data: '', error: 'x' }, 'common.error_server'],
    ['a 404 without a body', { status: 404, data: null }, 'common.error_request_failed'],
    ['a loopback address refused for the kind', { status: 400, data: { error: { code: 'BAD_REQUEST', message: 'Bad request: endpoint_url cannot target private or loopback addresses' } } }, 'settings.url_local_address'],
    ['a local host name refused for the kind', { status: 400, data: { error: { code: 'BAD_REQUEST', message: 'Bad request: endpoint_url cannot target local or internal hostnames' } } }, 'settings.url_local_address'],
    ['a name that resolves to a private address', { status: 400, data: { error: { code: 'BAD_REQUEST', message: 'Bad request: endpoint_url cannot resolve to private or loopback addresses' } } }, 'settings.url_local_address'],
    ['another refusal of the address', { status: 400, data: { error: { code: 'BAD_REQUEST', message: 'Bad request: endpoint_url must use https' } } }, `settings.${fallback}`],
    ['nothing usable', null, `settings.${fallback}`],
  ])('%s', (_name, error, expected) => {
    const text = providerDialogError(error, fallback);
    expect(`${text.namespace}.${text.key}`).toBe(expected);
  });

  it.each([
    ['chatgpt', { status: 400, data: { error: { message: 'Bad request: chatgpt_device_auth_disabled' } } }, 'chatgpt_device_code_disabled'],
    ['chatgpt', { status: 400, data: { error: { message: 'Please Enable Device Code Authorization for Codex' } } }, 'chatgpt_device_code_disabled'],
    ['chatgpt', { status: 502, data: { error: { message: 'run codex login --device-auth first' } } }, 'chatgpt_device_code_turn_on'],
    ['chatgpt', { status: 'FETCH_ERROR' }, 'provider_save_failed'],
    ['claude-max', { status: 400, data: { error: { message: 'chatgpt_device_auth_disabled' } } }, 'provider_save_failed'],
  ] as const)('%s subscription error %j → %s', (provider, error, key) => {
    expect(subscriptionErrorKey(provider, error)).toBe(key);
  });
});

describe('key and URL hints', () => {
  it.each([
    ['openai', '', null],
    ['openai', 'sk-abc123', 'key_hint_ok'],
    ['openai', 'sk-abc 123', 'key_hint_incomplete'],
    ['openai', ' sk-abc', 'key_hint_incomplete'],
    ['openai', 'abc123', 'key_hint_incomplete'],
    ['openai', 'SK-abc', 'key_hint_incomplete'],
    ['anthropic', 'sk-ant-abc', 'key_hint_ok'],
    ['anthropic', 'anything', 'key_hint_ok'],
    ['api', 'x\ty', 'key_hint_incomplete'],
  ])('%s key %j → %j', (provider, key, hint) => {
    expect(keyHint(provider, key)).toBe(hint);
  });

  it.each([
    ['', null],
    ['http://127.0.0.1:11434', 'url_hint_ok'],
    ['https://openrouter.ai/api/v1', 'url_hint_ok'],
    ['localhost:11434', 'url_hint_incomplete'],
    ['ftp://example.org', 'url_hint_incomplete'],
    ['example.org', 'url_hint_incomplete'],
    ['https://', 'url_hint_incomplete'],
  ])('URL %j → %j', (url, hint) => {
    expect(urlHint(url)).toBe(hint);
  });

  it.each([
    ['api', 'http://127.0.0.1:1234/v1', 'url_local_address'],
    ['api', 'https://localhost/v1', 'url_local_address'],
    ['api', 'https://gpu.local/v1', 'url_local_address'],
    ['openrouter', 'https://192.168.1.20/api/v1', 'url_local_address'],
    ['api', 'https://[::1]:8080/v1', 'url_local_address'],
    ['api', 'https://example.org/v1', 'url_hint_ok'],
    ['local', 'http://127.0.0.1:1234/v1', 'url_hint_ok'],
    ['ollama', 'http://localhost:11434', 'url_hint_ok'],
  ])('%s URL %j → %j', (provider, url, hint) => {
    expect(urlHint(url, provider)).toBe(hint);
  });

  it.each([
    ['localhost', true],
    ['LOCALHOST.', true],
    ['box.home.arpa', true],
    ['myinternal', false],
    ['example.org', false],
    ['10.0.0.5', true],
    ['100.64.0.1', true],
    ['100.128.0.1', false],
    ['172.31.255.255', true],
    ['172.32.0.1', false],
    ['198.19.255.255', true],
    ['203.0.114.1', false],
    ['8.8.8.8', false],
    ['[::1]', true],
    ['[::]', true],
    ['[fd00::1]', true],
    ['[fe80::1]', true],
    ['[ff02::1]', true],
    ['[::ffff:c0a8:1]', true],
    ['[::ffff:808:808]', false],
    ['[2001:db9::1]', false],
  ])('host %j is local or private: %j', (host, expected) => {
    expect(isLocalOrPrivateHost(host)).toBe(expected);
  });

  it('reads hosts as the address bar writes them', () => {
    expect(isLocalOrPrivateHost(new URL('https://[::ffff:192.168.0.1]/').hostname)).toBe(true);
    expect(isLocalOrPrivateHost(new URL('https://0x7f.1/').hostname)).toBe(true);
  });
});

describe('what readiness allows', () => {
  const readiness = (core_ready: boolean, chat_ready: boolean, missing: string[] = []) => ({
    core_ready,
    chat_ready,
    missing_for_full_experience: missing,
  });
  it.each([
    ['nothing set up', readiness(false, false, ['OpenAI']), false, true, 'readiness_core_missing'],
    ['only a local provider that routing reaches for chat', readiness(false, true, ['OpenAI']), true, false, 'readiness_openai_adds'],
    ['OpenAI', readiness(true, true), true, false, 'readiness_ready'],
    ['OpenAI with extras missing', readiness(true, true, ['x']), true, false, 'readiness_extras_missing'],
  ] as const)('%s', (_name, answer, ready, setupOnly, banner) => {
    expect(sessionsReady(answer)).toBe(ready);
    expect(settingsSetupOnly(answer)).toBe(setupOnly);
    expect(readinessBanner(answer)).toBe(banner);
  });

  it('knows nothing before the answer', () => {
    expect(sessionsReady(undefined)).toBeUndefined();
    expect(settingsSetupOnly(undefined)).toBe(false);
    expect(readinessBanner(undefined)).toBeNull();
  });
});

describe('provider records and routing', () => {
  const entry = (name: string, configured: boolean, embeddings = true): ProviderListEntry => ({
    name,
    is_configured: configured,
    supports_embeddings: embeddings,
    supports_streaming: true,
    model: null,
    endpoint_url: null,
    embeddings_enabled: null,
  });
  const records = toProviderRecords([
    entry('mock', true),
    entry('api', true),
    entry('openai', true),
    entry('anthropic', true, false),
    entry('ollama', false),
    entry('claude_max', true, false),
  ]);

  it('drops "mock" and names the providers', () => {
    expect(records.map((r) => [r.name, r.display_name])).toEqual([
      ['api', 'API Connection'],
      ['openai', 'OpenAI'],
      ['anthropic', 'Anthropic'],
      ['ollama', 'Ollama'],
      ['claude_max', 'Claude Max'],
    ]);
    expect(records[0]).not.toHaveProperty('model');
  });

  it.each([
    ['chat', ['openai', 'anthropic', 'claude_max', 'api']],
    ['embedding', ['openai', 'api']],
  ])('%s may use %j', (task, names) => {
    expect(providersForTask(task, records).map((p) => p.name)).toEqual(names);
  });

  it.each([
    [{ name: 'api', configured: false, apiKey: 'k', endpointUrl: '' }, false],
    [{ name: 'api', configured: false, apiKey: '', endpointUrl: 'https://x' }, false],
    [{ name: 'api', configured: true, apiKey: '', endpointUrl: 'https://x' }, true],
    [{ name: 'ollama', configured: false, apiKey: '', endpointUrl: 'http://127.0.0.1:11434' }, true],
    [{ name: 'ollama', configured: false, apiKey: '', endpointUrl: ' ' }, false],
    [{ name: 'openai', configured: false, apiKey: '', endpointUrl: '' }, false],
    [{ name: 'openai', configured: true, apiKey: '', endpointUrl: '' }, true],
    [{ name: 'openrouter', configured: false, apiKey: 'k', endpointUrl: 'https://openrouter.ai/api/v1' }, true],
  ])('%j can be tested and saved: %s', (input, expected) => {
    expect(canSubmitProvider(input)).toBe(expected);
  });

  it.each([
    [{ preset: 'privacy_first' }, 'privacy_first'],
    [{ preset: 'unknown' }, 'balanced'],
    [undefined, 'balanced'],
  ])('preset answer %j reads %s', (answer, preset) => {
    expect(currentPreset(answer)).toBe(preset);
  });
});

describe('links to the provider settings', () => {
  it.each([
    ['/sessions/new?topic=a%20b', '/settings?section=providers&returnTo=%2Fsessions%2Fnew%3Ftopic%3Da%2520b'],
    ['/sessions/new?topic=a b', '/settings?section=providers'],
    ['//elsewhere', '/settings?section=providers'],
    ['https://evil.example', '/settings?section=providers'],
    [null, '/settings?section=providers'],
  ])('returning to %j gives %s', (returnTo, path) => {
    expect(providerSettingsPath(returnTo)).toBe(path);
  });
});
