import { describe, expect, it } from 'vitest';
import { coverage, vectorBanner, type VectorInputs } from './readiness';

const caps = (vector: boolean, embeddings: boolean) => ({ indexes: { vector_search_available: vector, embeddings_available: embeddings } });

describe('search readiness', () => {
  it.each<[string, VectorInputs, ReturnType<typeof vectorBanner>]>([
    ['capabilities not here yet', { capabilities: null, readinessLoading: false, resultsUseVectors: false }, null],
    ['a result has a vector signal', { capabilities: caps(false, false), readinessLoading: false, resultsUseVectors: true }, null],
    ['no vector search', { capabilities: caps(false, true), readinessLoading: true, resultsUseVectors: false }, 'vector_missing'],
    ['readiness still loading', { capabilities: caps(true, false), readinessLoading: true, resultsUseVectors: false }, null],
    ['embeddings ready', { capabilities: caps(true, false), readiness: { embeddings_ready: true }, readinessLoading: false, resultsUseVectors: false }, null],
    ['embeddings not ready', { capabilities: caps(true, true), readiness: { embeddings_ready: false }, readinessLoading: false, resultsUseVectors: false }, 'embeddings_missing'],
    ['no readiness: the capability decides', { capabilities: caps(true, false), readiness: null, readinessLoading: false, resultsUseVectors: false }, 'embeddings_missing'],
  ])('%s', (_name, inputs, expected) => {
    expect(vectorBanner(inputs)).toBe(expected);
  });

  it.each([
    [{ total_chunks: 200, vector_chunks: 50 }, null, { embedded: 50, total: 200, pct: 25 }],
    [{ total_chunks: 3, vector_chunks: 2 }, null, { embedded: 2, total: 3, pct: 67 }],
    [{ total_chunks: 200, vector_chunks: 200 }, null, null],
    [{ total_chunks: 0, vector_chunks: 0 }, null, null],
    [{ total_chunks: 200, vector_chunks: 50 }, 'embeddings_missing' as const, null],
    [undefined, null, null],
  ])('coverage of %j with banner %j', (stats, banner, expected) => {
    expect(coverage(stats, banner)).toEqual(expected);
  });
});
