import { useEffect, useState } from 'react';
import { useLocale, useTranslations } from 'use-intl';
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

export function SaveStatus({ status, savedAt }: { status: Status; savedAt: number | null }) {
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
  else if (status === 'error') text = t('save_failed_connection');
  else text = savedText(savedAt, now, t, locale);
  return (
    <span className={[styles.saveStatus, status === 'error' ? styles.saveError : ''].filter(Boolean).join(' ')} role="status" data-testid="save-status" data-status={status}>
      {text}
    </span>
  );
}
