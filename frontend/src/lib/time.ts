// Relative times and durations. The translator must belong to the `common`
// namespace: every key used here starts with "time.".

export type Translate = (key: string, values?: Record<string, string | number>) => string;

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

function toTime(value: Date | string | number): number {
  return value instanceof Date ? value.getTime() : new Date(value).getTime();
}

export function formatRelativeTime(
  date: Date | string | number,
  t: Translate,
  locale: string,
  now: number = Date.now(),
): string {
  const time = toTime(date);
  if (!Number.isFinite(time)) return '';
  const diff = Math.max(0, now - time);
  const minutes = Math.floor(diff / MINUTE);
  const hours = Math.floor(diff / HOUR);
  const days = Math.floor(diff / DAY);
  if (minutes < 1) return t('time.just_now');
  if (minutes < 60) return t('time.minutes_ago', { count: minutes });
  if (hours < 24) return t('time.hours_ago', { count: hours });
  if (days === 1) return t('time.yesterday');
  if (days < 7) return t('time.days_ago', { count: days });
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric' }).format(new Date(time));
}

export function formatDateTime(date: Date | string | number, locale: string): string {
  const time = toTime(date);
  if (!Number.isFinite(time)) return '';
  return new Intl.DateTimeFormat(locale, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(time));
}

function formatMinutes(minutes: number, t: Translate): string {
  if (minutes < 1) return t('time.duration_less_than_min');
  if (minutes < 60) return t('time.duration_minutes', { count: minutes });
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest > 0
    ? t('time.duration_hours_minutes', { hours, minutes: rest })
    : t('time.duration_hours', { count: hours });
}

export function formatDuration(start: Date | string | number, end: Date | string | number, t: Translate): string {
  const diff = toTime(end) - toTime(start);
  if (!Number.isFinite(diff) || diff <= 0) return t('time.duration_less_than_min');
  return formatMinutes(Math.floor(diff / MINUTE), t);
}

export function formatDurationMs(ms: unknown, t: Translate): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return t('time.duration_less_than_min');
  return formatMinutes(Math.round(ms / MINUTE), t);
}
