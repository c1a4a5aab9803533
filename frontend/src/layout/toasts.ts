import type { ToastDetail, ToastType } from '../api/windowEvents';

export interface ToastRecord {
  id: string;
  /** The text when the toast was raised. */
  message: string;
  type: ToastType;
  requestId?: string;
  /** A toast raised by key is translated again when the language changes while it shows. */
  byKey?: ToastDetail;
}

export const MAX_VISIBLE_TOASTS = 5;

export const TOAST_DURATION_MS: Record<ToastType, number> = { error: 8000, success: 4000, info: 5000 };

export function toastType(type: unknown): ToastType {
  return type === 'success' || type === 'info' ? type : 'error';
}


/**
 * Adds a toast: one identical in type, text and request id to a shown one is
 * dropped; at most five stay, the newest after the last four.
 */
export function addToast(list: readonly ToastRecord[], toast: ToastRecord): ToastRecord[] {
  if (!toast.message) return [...list];
  const duplicate = list.some(
    (shown) => shown.type === toast.type && shown.message === toast.message && shown.requestId === toast.requestId,
  );
  if (duplicate) return [...list];
  return [...list.slice(-(MAX_VISIBLE_TOASTS - 1)), toast];
}

export interface CommonTranslator {
  (key: string, values?: Record<string, string | number>): string;
  has(key: string): boolean;
}

/** The toast's text: its key translated (namespace `common`), or its ready message. */
export function toastText(detail: ToastDetail, t: CommonTranslator): string {
  if (detail.messageKey) {
    try {
      if (t.has(detail.messageKey)) return t(detail.messageKey, detail.messageValues);
    } catch {
      // fall back below
    }
    return detail.message ?? t('error_request_failed');
  }
  return detail.message ?? '';
}
