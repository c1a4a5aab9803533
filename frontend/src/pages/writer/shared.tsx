import { useTranslations } from 'use-intl';
import { Badge, type BadgeTone } from '../../components/Badge';
import { statusKey, typeLabelKey } from '../../features/outputs';

const STATUS_TONES: Record<string, BadgeTone> = { draft: 'muted', generating: 'warn', complete: 'positive' };

export function StatusBadge({ status }: { status: string }) {
  const t = useTranslations('outputs');
  const key = statusKey(status);
  return (
    <Badge tone={STATUS_TONES[key]} size="sm" data-testid="output-status">
      {t(`status_${key}`)}
    </Badge>
  );
}

export function TypeBadge({ type }: { type: string }) {
  const t = useTranslations('outputs');
  return (
    <Badge tone="plain" size="sm">
      {t(typeLabelKey(type))}
    </Badge>
  );
}

/** "Jan 5, 2026" in the interface language. */
export function shortDate(value: string | null | undefined, locale: string): string {
  const time = value ? new Date(value).getTime() : Number.NaN;
  if (!Number.isFinite(time)) return '';
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', year: 'numeric' }).format(new Date(time));
}
