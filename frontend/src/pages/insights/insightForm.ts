import type { Insight, InsightStatus } from '../../features/insights';

// The insight page's form: when it counts as changed, what a save sends, and
// where a delete is handed over to.

export interface InsightForm {
  title: string;
  body: string;
  status: InsightStatus;
}

export const INSIGHT_STATUSES: readonly InsightStatus[] = ['draft', 'active', 'archived'];

/** A stored status the page knows, else "draft". */
export function knownStatus(status: string | null | undefined): InsightStatus {
  return INSIGHT_STATUSES.includes(status as InsightStatus) ? (status as InsightStatus) : 'draft';
}

export function formOf(insight: Pick<Insight, 'title' | 'body' | 'status'>): InsightForm {
  return { title: insight.title ?? '', body: insight.body ?? '', status: knownStatus(insight.status) };
}

export function sameForm(a: InsightForm, b: InsightForm): boolean {
  return a.title === b.title && a.body === b.body && a.status === b.status;
}

/** The save request: the trimmed title (the stored one when blank), the body and the status. */
export function saveRequest(insight: Pick<Insight, 'title'>, form: InsightForm) {
  return { title: form.title.trim() || insight.title, body: form.body, status: form.status };
}

/** The library's insights tab to hand a delete to: the back target when it is a library address. */
export function libraryInsightsTarget(back: string): string {
  const url = new URL(back, 'http://app.invalid');
  if (url.pathname !== '/library') return '/library?tab=insights';
  url.searchParams.set('tab', 'insights');
  url.searchParams.delete('type');
  return `${url.pathname}?${url.searchParams.toString()}${url.hash}`;
}

export type ExportTarget = { connectionId: string } | { problem: 'export_no_vault' | 'export_many_vaults' };

/** Export goes to the one connected local vault; outside the desktop application there is none. */
export function exportTarget(desktop: boolean, connections: readonly { connection_id: string }[] | undefined): ExportTarget {
  const list = desktop ? (connections ?? []) : [];
  if (list.length > 1) return { problem: 'export_many_vaults' };
  const only = list[0];
  return only ? { connectionId: only.connection_id } : { problem: 'export_no_vault' };
}
