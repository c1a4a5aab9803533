import type { StorageStats } from './api';

// Figures of the settings page's data section.

export interface SearchCoverage {
  /** 0 to 100. */
  percent: number;
  embedded: number;
  total: number;
  /** False while the vault has no chunks. */
  hasChunks: boolean;
}

const clampPercent = (value: number) => Math.min(100, Math.max(0, Math.round(value)));

/**
 * How much of the vault meaning-based search covers. The storage answer's
 * `vector_coverage_pct` is a fraction from 0 to 1, so it is scaled to a percentage;
 * without it the chunk counts decide.
 */
export function searchCoverage(stats: Partial<StorageStats> | undefined | null): SearchCoverage {
  const total = Number(stats?.total_chunks ?? 0);
  const embedded = Number(stats?.vector_chunks ?? 0);
  if (!Number.isFinite(total) || total <= 0) return { percent: 0, embedded: 0, total: 0, hasChunks: false };
  const fraction = stats?.vector_coverage_pct;
  const percent =
    typeof fraction === 'number' && Number.isFinite(fraction)
      ? clampPercent(fraction * 100)
      : clampPercent(((Number.isFinite(embedded) ? embedded : 0) / total) * 100);
  return { percent, embedded: Number.isFinite(embedded) ? embedded : 0, total, hasChunks: true };
}

/** "lumeth-export-YYYY-MM-DD.json", the date in UTC. */
export function exportFileName(now: Date = new Date()): string {
  const year = now.getUTCFullYear();
  const month = String(now.getUTCMonth() + 1).padStart(2, '0');
  const day = String(now.getUTCDate()).padStart(2, '0');
  return `lumeth-export-${year}-${month}-${day}.json`;
}

/** A preference that is absent from the answer counts as on. */
export function preferenceOn(value: boolean | null | undefined): boolean {
  return value !== false;
}
