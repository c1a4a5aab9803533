import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { onWindowEvent, TOAST_EVENT } from '../api/windowEvents';
import { randomId } from '../lib/randomId';
import { addToast, TOAST_DURATION_MS, toastText, toastType, type ToastRecord } from './toasts';
import styles from './ToastViewport.module.css';

export function ToastViewport() {
  const t = useTranslations('common');
  const [toasts, setToastState] = useState<ToastRecord[]>([]);
  const shown = useRef<ToastRecord[]>([]);
  const setToasts = (next: ToastRecord[]) => {
    shown.current = next;
    setToastState(next);
  };
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const translate = useRef(t);
  translate.current = t;

  const dismissTimer = (id: string) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
  };

  const dismiss = (id: string) => {
    dismissTimer(id);
    setToasts(shown.current.filter((toast) => toast.id !== id));
  };

  useEffect(
    () =>
      onWindowEvent(TOAST_EVENT, (detail) => {
        const message = toastText(detail, translate.current);
        if (!message) return;
        const toast: ToastRecord = {
          id: randomId(),
          message,
          type: toastType(detail.type),
          ...(detail.requestId ? { requestId: detail.requestId } : {}),
          ...(detail.messageKey ? { byKey: detail } : {}),
        };
        const next = addToast(shown.current, toast);
        if (!next.some((item) => item.id === toast.id)) return;
        for (const removed of shown.current) {
          if (!next.includes(removed)) dismissTimer(removed.id);
        }
        timers.current.set(toast.id, setTimeout(() => dismiss(toast.id), TOAST_DURATION_MS[toast.type]));
        setToasts(next);
      }),
    [],
  );

  useEffect(() => {
    const active = timers.current;
    return () => active.forEach((timer) => clearTimeout(timer));
  }, []);

  return (
    <div className={styles.viewport} data-testid="toast-viewport">
      {toasts.map((shownToast) => {
        // a toast raised by key follows the language chosen while it shows
        const toast = shownToast.byKey
          ? { ...shownToast, message: toastText(shownToast.byKey, t) || shownToast.message }
          : shownToast;
        return (
          <div
            key={toast.id}
            role={toast.type === 'error' ? 'alert' : 'status'}
            aria-live={toast.type === 'error' ? 'assertive' : 'polite'}
            className={[styles.toast, styles[toast.type]].join(' ')}
          >
            <div className={styles.body}>
              <p>{toast.message}</p>
              {toast.requestId ? <p className={styles.requestId}>{t('request_id_line', { id: toast.requestId })}</p> : null}
            </div>
            <button
              type="button"
              className={styles.close}
              aria-label={t('dismiss_item', { message: toast.message })}
              onClick={() => dismiss(toast.id)}
            >
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
