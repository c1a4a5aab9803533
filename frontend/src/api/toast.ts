import { useMemo } from 'react';
import { dispatchWindowEvent, TOAST_EVENT, type ToastDetail } from './windowEvents';

export function showToast(detail: ToastDetail): void {
  dispatchWindowEvent(TOAST_EVENT, detail);
}

export function useToast() {
  return useMemo(
    () => ({
      success: (message: string) => showToast({ message, type: 'success' }),
      error: (message: string) => showToast({ message, type: 'error' }),
      info: (message: string) => showToast({ message, type: 'info' }),
    }),
    [],
  );
}
