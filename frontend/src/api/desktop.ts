import type { DesktopRuntimeStatus, DesktopUpdateInfo } from './desktopBridge';
import { isDesktop } from './runtime';
import { storeToken } from './token';

// Desktop start-up: the shell reports the backend's port and a token once
// the backend is bound. The bridge module is loaded on first use, and only
// inside the desktop.

const loadBridge = () => import('./desktopBridge');

function isValidPort(port: unknown): port is number {
  return typeof port === 'number' && Number.isFinite(port) && port > 0;
}

/** Writes the status into the window globals and keeps its token; answers the token or null. */
export function applyRuntimeStatus(status: DesktopRuntimeStatus): string | null {
  window.__LUMETH_DESKTOP__ = true;
  window.__LUMETH_BACKEND_READY__ = Boolean(status.ready);
  if (isValidPort(status.apiPort)) window.__LUMETH_API_PORT__ = status.apiPort;
  if (typeof status.token === 'string' && status.token) {
    storeToken(status.token);
    return status.token;
  }
  return null;
}

function asStatus(value: unknown): DesktopRuntimeStatus | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Partial<DesktopRuntimeStatus>;
  return {
    ready: record.ready === true,
    apiPort: isValidPort(record.apiPort) ? record.apiPort : null,
    token: typeof record.token === 'string' ? record.token : null,
  };
}

/** Asks the shell for its runtime status and applies it; null outside the desktop or on failure. */
export async function fetchDesktopRuntime(): Promise<DesktopRuntimeStatus | null> {
  if (!isDesktop()) return null;
  try {
    const { invokeDesktop } = await loadBridge();
    const status = asStatus(await invokeDesktop('get_desktop_runtime'));
    if (!status) return null;
    applyRuntimeStatus(status);
    return status;
  } catch {
    return null;
  }
}

export interface DesktopBootstrapHandlers {
  /** A ready status delivered this token. */
  onToken(token: string): void;
}

export const DESKTOP_POLL_INTERVAL_MS = 250;

/**
 * Polls `get_desktop_runtime` every 250 ms, and listens for
 * "lumeth:desktop-ready", until a ready status with a token arrives. Answers
 * the teardown function; after teardown late answers have no effect.
 */
export function startDesktopBootstrap(handlers: DesktopBootstrapHandlers): () => void {
  let tornDown = false;
  let succeeded = false;
  let busy = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let unlisten: (() => void) | null = null;

  const accept = (status: DesktopRuntimeStatus | null) => {
    if (tornDown || !status) return;
    const token = applyRuntimeStatus(status);
    if (status.ready && token) {
      succeeded = true;
      if (timer) clearTimeout(timer);
      timer = null;
      handlers.onToken(token);
    }
  };

  const attempt = async () => {
    if (tornDown || succeeded || busy) return;
    busy = true;
    try {
      accept(await fetchDesktopRuntime());
    } finally {
      busy = false;
    }
    if (!tornDown && !succeeded) timer = setTimeout(() => void attempt(), DESKTOP_POLL_INTERVAL_MS);
  };

  void (async () => {
    try {
      const { listenDesktop } = await loadBridge();
      if (tornDown) return;
      unlisten = listenDesktop('lumeth:desktop-ready', (payload) => accept(asStatus(payload)));
    } catch {
      // no listener: polling alone will find the ready status
    }
    await attempt();
  })();

  return () => {
    tornDown = true;
    if (timer) clearTimeout(timer);
    timer = null;
    unlisten?.();
    unlisten = null;
  };
}

/** Tells the shell that the first frame has been painted; rejects when the command fails. */
export async function notifyFrontendReady(): Promise<void> {
  const { invokeDesktop } = await loadBridge();
  await invokeDesktop('notify_frontend_ready');
}

/** Opens the native folder chooser; null when cancelled or outside the desktop. */
export async function pickLocalVaultDirectory(): Promise<string | null> {
  if (!isDesktop()) return null;
  const { invokeDesktop } = await loadBridge();
  return invokeDesktop('pick_local_vault_directory');
}

export const UPDATE_CHECK_TIMEOUT_MS = 30_000;

/**
 * Asks the shell's updater for a newer release; null when there is none. The check sends
 * no credentials of ours. Rejects with the updater's error text, or "Update check timed
 * out" after the time-out.
 */
export async function checkForDesktopUpdate(timeoutMs = UPDATE_CHECK_TIMEOUT_MS): Promise<DesktopUpdateInfo | null> {
  const { invokeDesktop } = await loadBridge();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('Update check timed out')), timeoutMs);
  });
  try {
    return await Promise.race([invokeDesktop('plugin:updater|check', {}), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** Downloads, verifies and installs the release of the last check. */
export async function installDesktopUpdate(): Promise<void> {
  const { invokeDesktop } = await loadBridge();
  await invokeDesktop('plugin:updater|download_and_install');
}

/** Starts the program again (after an installed update). */
export async function relaunchDesktop(): Promise<void> {
  const { invokeDesktop } = await loadBridge();
  await invokeDesktop('plugin:process|restart');
}
