// Which readiness banners the search page shows above its results.

export type VectorBanner = 'embeddings_missing' | 'vector_missing' | null;

export interface VectorInputs {
  capabilities?: { indexes?: { vector_search_available?: boolean; embeddings_available?: boolean } } | null;
  readiness?: { embeddings_ready?: boolean | null } | null;
  /** True while the readiness is loading for the first time. */
  readinessLoading: boolean;
  /** True when any result carries the vector signal. */
  resultsUseVectors: boolean;
}

export function vectorBanner({ capabilities, readiness, readinessLoading, resultsUseVectors }: VectorInputs): VectorBanner {
  if (!capabilities || resultsUseVectors) return null;
  if (capabilities.indexes?.vector_search_available === false) return 'vector_missing';
  if (readinessLoading) return null;
  const ready = typeof readiness?.embeddings_ready === 'boolean' ? readiness.embeddings_ready : capabilities.indexes?.embeddings_available;
  return ready ? null : 'embeddings_missing';
}

/** The coverage figure when part of the index has no vectors yet (and no vector banner shows). */
export function coverage(
  stats: { total_chunks?: number; vector_chunks?: number } | null | undefined,
  vector: VectorBanner,
): { embedded: number; total: number; pct: number } | null {
  if (vector || !stats) return null;
  const total = stats.total_chunks ?? 0;
  const embedded = stats.vector_chunks ?? 0;
  if (!(total > 0) || !(embedded < total)) return null;
  return { embedded, total, pct: Math.round((embedded / total) * 100) };
}
