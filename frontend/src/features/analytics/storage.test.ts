import { describe, expect, it } from 'vitest';
import { exportFileName, preferenceOn, searchCoverage } from './storage';

describe('meaning-based search coverage', () => {
  it.each([
    ['no chunks', { total_chunks: 0, vector_chunks: 0, vector_coverage_pct: 0 }, 0, false],
    ['absent figures', undefined, 0, false],
    ['a quarter, from the fraction', { total_chunks: 40, vector_chunks: 10, vector_coverage_pct: 0.25 }, 25, true],
    ['everything', { total_chunks: 7, vector_chunks: 7, vector_coverage_pct: 1 }, 100, true],
    ['rounded', { total_chunks: 3, vector_chunks: 2, vector_coverage_pct: 2 / 3 }, 67, true],
    ['without the fraction, from the counts', { total_chunks: 8, vector_chunks: 1 }, 13, true],
    ['held at 100', { total_chunks: 5, vector_chunks: 9 }, 100, true],
    ['held at 0', { total_chunks: 5, vector_chunks: 0, vector_coverage_pct: -0.5 }, 0, true],
  ])('%s → %i%%', (_name, stats, percent, hasChunks) => {
    const coverage = searchCoverage(stats);
    expect(coverage.percent).toBe(percent);
    expect(coverage.hasChunks).toBe(hasChunks);
  });
});

describe('export file name', () => {
  it.each([
    ['2025-01-05T12:00:00Z', 'lumeth-export-2025-01-05.json'],
    ['2025-12-31T23:59:59.999Z', 'lumeth-export-2025-12-31.json'],
    // late in the evening west of Greenwich it is already tomorrow in UTC
    ['2025-03-09T20:30:00-05:00', 'lumeth-export-2025-03-10.json'],
    ['2024-02-29T00:00:00+09:00', 'lumeth-export-2024-02-28.json'],
  ])('%s → %s', (instant, name) => {
    expect(exportFileName(new Date(instant))).toBe(name);
  });
});

describe('preferences', () => {
  it.each([
    [true, true],
    [false, false],
    [undefined, true],
    [null, true],
  ])('%j counts as %s', (value, on) => {
    expect(preferenceOn(value)).toBe(on);
  });
});
