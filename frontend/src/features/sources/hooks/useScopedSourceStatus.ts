import { useMemo } from 'react';
import { useGetSourcesQuery, type SourceItem, type SourceListParams } from '../api';
import { summarizeSources, type SourceStatusSummary } from '../status';

export interface ScopedSourceStatusOptions {
  limit?: number;
  skip?: boolean;
  /** Milliseconds between refreshes; 0 means none. */
  pollingInterval?: number;
  refetchOnFocus?: boolean;
  refetchOnReconnect?: boolean;
}

const norm = (value: string | null | undefined) => (value ?? '').trim().toLowerCase();

/** Processing and attention counts of the sources matching the filters (usually the page's scope). */
export function useScopedSourceStatus(filters: Omit<SourceListParams, 'limit'>, options: ScopedSourceStatusOptions = {}) {
  const { limit = 100, skip = false, pollingInterval = 0, refetchOnFocus = false, refetchOnReconnect = false } = options;
  const query = useGetSourcesQuery(
    { ...filters, limit },
    { skip, pollingInterval, refetchOnFocus, refetchOnReconnect },
  );
  const derived = useMemo(() => {
    const items: SourceItem[] = query.data?.items ?? [];
    const total = typeof query.data?.total === 'number' ? query.data.total : 0;
    const summary: SourceStatusSummary = summarizeSources(items);
    const processingItems = items.filter((item) => norm(item.pipeline?.state) === 'processing').slice(0, 3);
    return { items, total, summary, processingItems, isSampled: total > items.length };
  }, [query.data]);
  return { ...query, ...derived };
}
