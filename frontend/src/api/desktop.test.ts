import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyRuntimeStatus, DESKTOP_POLL_INTERVAL_MS, fetchDesktopRuntime, startDesktopBootstrap } from './desktop';
import { invokeDesktop, listenDesktop, type DesktopRuntimeStatus, type LumethIpc } from './desktopBridge';
import { openExternalUrl } from './external';
import { getStoredToken } from './token';

/** A stand-in for the shell's injected bridge. */
function fakeBridge(statuses: DesktopRuntimeStatus[]) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: string[] = [];
  const ipc: LumethIpc = {
    invoke: vi.fn(async (command: string) => {
      calls.push(command);
      if (command === 'get_desktop_runtime') return statuses.length > 1 ? statuses.shift() : statuses[0];
      if (command === 'plugin:opener|open_url') throw 'Not allowed to open url';
      return null;
    }),
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((handler) => handler(payload));
  return { ipc, calls, emit, listenerCount: (event: string) => listeners.get(event)?.size ?? 0 };
}

const notReady: DesktopRuntimeStatus = { ready: false, apiPort: null, token: null };
const ready: DesktopRuntimeStatus = { ready: true, apiPort: 47001, token: 'desktop-token' };

describe('desktop bridge', () => {
  beforeEach(() => {
    window.__LUMETH_DESKTOP__ = true;
    window.__LUMETH_BACKEND_READY__ = false;
    delete window.__LUMETH_API_PORT__;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('rejects with the command error text, whatever shape the shell uses', async () => {
    window.__LUMETH_IPC__ = { invoke: () => Promise.reject('Desktop app data dir unavailable'), listen: () => () => undefined };
    await expect(invokeDesktop('get_desktop_token')).rejects.toThrow('Desktop app data dir unavailable');
    window.__LUMETH_IPC__ = { invoke: () => Promise.reject({ message: 'Failed to show main window: x' }), listen: () => () => undefined };
    await expect(invokeDesktop('notify_frontend_ready')).rejects.toThrow('Failed to show main window: x');
  });

  it('is absent in a plain browser', async () => {
    delete window.__LUMETH_IPC__;
    await expect(invokeDesktop('get_desktop_runtime')).rejects.toThrow('Desktop bridge unavailable');
    expect(() => listenDesktop('lumeth:desktop-ready', () => undefined)).toThrow();
    delete window.__LUMETH_DESKTOP__;
    expect(await fetchDesktopRuntime()).toBeNull();
  });

  it('applies a status to the globals and keeps the token in memory', () => {
    expect(applyRuntimeStatus(ready)).toBe('desktop-token');
    expect(window.__LUMETH_BACKEND_READY__).toBe(true);
    expect(window.__LUMETH_API_PORT__).toBe(47001);
    expect(getStoredToken()).toBe('desktop-token');
    expect(localStorage.getItem('lumeth-token')).toBeNull();
    expect(applyRuntimeStatus({ ready: false, apiPort: 0, token: null })).toBeNull();
    expect(window.__LUMETH_API_PORT__).toBe(47001);
  });

  it('polls every 250 ms until the shell is ready, then stops', async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge([notReady, notReady, ready]);
    window.__LUMETH_IPC__ = bridge.ipc;
    const onToken = vi.fn();
    const stop = startDesktopBootstrap({ onToken });
    await vi.advanceTimersByTimeAsync(DESKTOP_POLL_INTERVAL_MS * 5);
    expect(onToken).toHaveBeenCalledExactlyOnceWith('desktop-token');
    expect(bridge.calls.filter((c) => c === 'get_desktop_runtime')).toHaveLength(3);
    stop();
    expect(bridge.listenerCount('lumeth:desktop-ready')).toBe(0);
  });

  it('accepts the ready event while polling still finds nothing', async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge([notReady]);
    window.__LUMETH_IPC__ = bridge.ipc;
    const onToken = vi.fn();
    const stop = startDesktopBootstrap({ onToken });
    await vi.advanceTimersByTimeAsync(DESKTOP_POLL_INTERVAL_MS);
    bridge.emit('lumeth:desktop-ready', ready);
    expect(onToken).toHaveBeenCalledWith('desktop-token');
    const calls = bridge.calls.length;
    await vi.advanceTimersByTimeAsync(DESKTOP_POLL_INTERVAL_MS * 4);
    expect(bridge.calls.length).toBe(calls);
    stop();
  });

  it('has no effect after teardown', async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge([notReady]);
    window.__LUMETH_IPC__ = bridge.ipc;
    const onToken = vi.fn();
    const stop = startDesktopBootstrap({ onToken });
    await vi.advanceTimersByTimeAsync(0);
    stop();
    bridge.emit('lumeth:desktop-ready', ready);
    await vi.advanceTimersByTimeAsync(DESKTOP_POLL_INTERVAL_MS * 4);
    expect(onToken).not.toHaveBeenCalled();
  });

  it.each([
    ['https://example.org/x', true],
    ['mailto:me@example.org', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['not a url', false],
  ])('openExternalUrl(%s) opens: %s', async (url, opens) => {
    const bridge = fakeBridge([ready]);
    window.__LUMETH_IPC__ = bridge.ipc;
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openExternalUrl(url);
    expect(bridge.calls.includes('plugin:opener|open_url')).toBe(opens);
    // the shell refuses in this stand-in, so the page falls back to a new browsing context
    expect(open).toHaveBeenCalledTimes(opens ? 1 : 0);
    if (opens) expect(open).toHaveBeenCalledWith(new URL(url).href, '_blank', 'noopener,noreferrer');
  });

  it.each([
    ['https://auth.openai.com/codex/device', true],
    ['http://auth.openai.com/codex/device', false],
    ['mailto:me@example.org', false],
    ['javascript:alert(1)', false],
  ])('a server-given login address %s opens: %s', async (url, opens) => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openExternalUrl(url, { httpsOnly: true });
    expect(open).toHaveBeenCalledTimes(opens ? 1 : 0);
  });
});
