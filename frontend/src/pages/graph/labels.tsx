import { Circle, Clock, FileText, Globe, Library, Lightbulb, Monitor, Sparkles } from 'lucide-react';

const ICONS: Record<string, typeof Circle> = {
  person: Circle,
  organization: Library,
  concept: Lightbulb,
  place: Globe,
  event: Clock,
  work: FileText,
  technology: Monitor,
  other: Sparkles,
};

export function EntityTypeIcon({ type, size = 14 }: { type: string; size?: number }) {
  const Icon = ICONS[type] ?? Sparkles;
  return <Icon size={size} aria-hidden="true" data-entity-type={type} />;
}

/** Key of the evidence document type label. */
export function evidenceDocKey(docType: string | null | undefined): string {
  switch ((docType ?? '').trim().toLowerCase()) {
    case 'note':
      return 'doc_note';
    case 'source':
      return 'doc_source';
    case 'think_session':
    case 'session':
      return 'doc_session';
    case 'decision':
      return 'doc_insight';
    case 'insight':
      return 'doc_insights';
    default:
      return 'doc_document';
  }
}

/** The age of a relation: minutes, hours, days or years, or null when the time does not parse. */
export function relationAge(createdAt: string, now: number): { unit: 'm' | 'h' | 'd' | 'y'; count: number } | null {
  const time = Date.parse(createdAt);
  if (Number.isNaN(time)) return null;
  const ms = Math.max(0, now - time);
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 60) return { unit: 'm', count: Math.max(1, minutes) };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { unit: 'h', count: hours };
  const days = Math.floor(hours / 24);
  if (days < 365) return { unit: 'd', count: days };
  return { unit: 'y', count: Math.round(days / 365) };
}
