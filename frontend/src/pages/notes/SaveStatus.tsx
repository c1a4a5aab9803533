import { useEffect, useState } from 'react';
import { useLocale, useTranslations } from 'use-intl';
import { getErrorStatus, NETWORK_FAILURE, serverReason, TIMEOUT_FAILURE } from '../../api/errors';
import type { SaveStatus as Status } from './useNoteAutosave';
import styles from './notes.module.css';

/** "Saved" with how long ago, "Saving...", "Unsaved changes" or the failure text. */
export function savedText(
  savedAt: number | null,
  now: number,
  t: (key: string, values?: Record<string, string | number>) => string,
  locale: string,
): string {
  if (savedAt === null) return t('saved');
  const seconds = Math.max(0, Math.floor((now - savedAt) / 1000));
  if (seconds < 10) return t('saved_just_now');
  if (seconds < 60) return t('saved_seconds_ago', { count: seconds });
  if (seconds < 3600) return t('saved_minutes_ago', { count: Math.floor(seconds / 60) });
  return t('saved_at', { time: new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(savedAt)) });
}

/**
 * What a failed save met, as the status says it: the connection (no answer, or none in time),
 * the service (a 5xx answer), or a refusal of the words with the service's reason.
 */
export function saveFailureText(failure: unknown, t: (key: string, values?: Record<string, string | number>) => string): string {
  const transport = failure !== null && typeof failure === 'object' ? (failure as { status?: unknown }).status : undefined;
  const status = getErrorStatus(failure);
  if (transport === NETWORK_FAILURE || transport === TIMEOUT_FAILURE || failure === null || failure === undefined) return t('save_failed_connection');
  if (status !== null && status >= 500) return t('save_failed_service');
  const reason = serverReason(failure);
  return reason ? t('save_failed_reason', { reason }) : t('save_failed_refused');
}

const FAILED: ReadonlySet<Status> = new Set(['error', 'changed', 'gone']);

/** `failure`: what the last save met, when the status is "error". */
export function SaveStatus({ status, savedAt, failure = null }: { status: Status; savedAt: number | null; failure?: unknown }) {
  const t = useTranslations('notes');
  const locale = useLocale();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (status !== 'saved' || savedAt === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 5000);
    return () => window.clearInterval(timer);
  }, [status, savedAt]);
  let text: string;
  if (status === 'saving') text = t('saving');
  else if (status === 'unsaved') text = t('unsaved_changes');
  else if (status === 'error') text = saveFailureText(failure, t);
  else if (status === 'changed') text = t('save_held_changed');
  else if (status === 'gone') text = t('save_held_gone');
  else text = savedText(savedAt, now, t, locale);
  return (
    <span className={[styles.saveStatus, FAILED.has(status) ? styles.saveError : ''].filter(Boolean).join(' ')} role="status" data-testid="save-status" data-status={status}>
      {text}
    </span>
  );
}
