// Events that parts of the frontend send each other on `window`. Each
// event's detail is a plain object.

export const TOAST_EVENT = 'lumeth:toast';
export const AUTH_CLEARED_EVENT = 'lumeth:auth-cleared';
export const CONFIRM_AUTH_NAVIGATION_EVENT = 'lumeth:confirm-auth-navigation';
export const OPEN_CAPTURE_EVENT = 'lumeth:open-capture';
export const FOCUS_SEARCH_EVENT = 'lumeth:focus-search';
export const OPEN_SHORTCUTS_EVENT = 'lumeth:open-shortcuts';
export const FORCE_SAVE_EVENT = 'lumeth:force-save';

export type ToastType = 'error' | 'success' | 'info';

export interface ToastDetail {
  messageKey?: string;
  message?: string;
  messageValues?: Record<string, string | number>;
  type?: ToastType | string;
  requestId?: string;
}

export interface ConfirmAuthNavigationDetail {
  resolve: (confirmed: boolean) => void;
}

export interface OpenCaptureDetail {
  mode?: 'first-value';
}

export interface WindowEventDetails {
  [TOAST_EVENT]: ToastDetail;
  [AUTH_CLEARED_EVENT]: Record<string, never>;
  [CONFIRM_AUTH_NAVIGATION_EVENT]: ConfirmAuthNavigationDetail;
  [OPEN_CAPTURE_EVENT]: OpenCaptureDetail;
  [FOCUS_SEARCH_EVENT]: Record<string, never>;
  [OPEN_SHORTCUTS_EVENT]: Record<string, never>;
  [FORCE_SAVE_EVENT]: Record<string, never>;
}

export type WindowEventName = keyof WindowEventDetails;

/** Dispatches the event and answers false when a listener cancelled it. */
export function dispatchWindowEvent<N extends WindowEventName>(
  name: N,
  detail: WindowEventDetails[N],
  options: { cancelable?: boolean } = {},
): boolean {
  if (typeof window === 'undefined') return true;
  return window.dispatchEvent(new CustomEvent(name, { detail, cancelable: options.cancelable ?? false }));
}

/** Adds a listener and answers the function that removes it. */
export function onWindowEvent<N extends WindowEventName>(
  name: N,
  handler: (detail: WindowEventDetails[N], event: CustomEvent<WindowEventDetails[N]>) => void,
): () => void {
  const listener = (event: Event) => {
    const custom = event as CustomEvent<WindowEventDetails[N]>;
    handler((custom.detail ?? {}) as WindowEventDetails[N], custom);
  };
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
