// Typed client of the desktop shell's script bridge. The shell injects
// `window.__LUMETH_IPC__` before the page runs (docs/desktop-bridge.md); in a
// plain browser it is absent and every call here rejects.

export interface DesktopRuntimeStatus {
  ready: boolean;
  apiPort: number | null;
  token: string | null;
}

export interface DesktopCommands {
  get_desktop_runtime: { args: Record<string, never>; result: DesktopRuntimeStatus };
  get_desktop_token: { args: Record<string, never>; result: string };
  notify_frontend_ready: { args: Record<string, never>; result: null };
  pick_local_vault_directory: { args: Record<string, never>; result: string | null };
  'plugin:opener|open_url': { args: { url: string }; result: null };
  'plugin:updater|check': { args: { headers?: Record<string, string> }; result: DesktopUpdateInfo | null };
  'plugin:updater|download_and_install': { args: Record<string, never>; result: null };
  'plugin:process|restart': { args: Record<string, never>; result: null };
}

/** A newer release found by the shell's updater. */
export interface DesktopUpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export interface DesktopEvents {
  'lumeth:desktop-ready': DesktopRuntimeStatus;
}

export type DesktopCommand = keyof DesktopCommands;
export type DesktopEvent = keyof DesktopEvents;

/** What the shell's injected script provides on `window.__LUMETH_IPC__`. */
export interface LumethIpc {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __LUMETH_IPC__?: LumethIpc;
    __LUMETH_DESKTOP__?: boolean;
    __LUMETH_BACKEND_READY__?: boolean;
    __LUMETH_API_PORT__?: number;
    __LUMETH_MODE__?: string;
  }
}

export function hasDesktopBridge(): boolean {
  return typeof window !== 'undefined' && typeof window.__LUMETH_IPC__?.invoke === 'function';
}

function bridge(): LumethIpc {
  const ipc = typeof window === 'undefined' ? undefined : window.__LUMETH_IPC__;
  if (!ipc) throw new Error('Desktop bridge unavailable');
  return ipc;
}

function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

/** Runs a shell command; rejects with the command's error text. */
export async function invokeDesktop<C extends DesktopCommand>(
  command: C,
  ...args: DesktopCommands[C]['args'] extends Record<string, never> ? [] : [DesktopCommands[C]['args']]
): Promise<DesktopCommands[C]['result']> {
  try {
    return (await bridge().invoke(command, (args[0] ?? {}) as Record<string, unknown>)) as DesktopCommands[C]['result'];
  } catch (reason) {
    throw toError(reason);
  }
}

/** Listens to a shell event; answers the function that stops listening. */
export function listenDesktop<E extends DesktopEvent>(
  event: E,
  handler: (payload: DesktopEvents[E]) => void,
): () => void {
  return bridge().listen(event, (payload) => handler(payload as DesktopEvents[E]));
}
