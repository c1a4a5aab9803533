import { describe, expect, it } from 'vitest';
import type { ClaimCandidate } from '../../../features/outputs';
import { shownClaims } from './ReviewPanel';

const claim = (id: string, suppressed = false): ClaimCandidate => ({
  candidate_id: id,
  kind: 'belief',
  statement: `Statement ${id}`,
  draft_span_quote: `quote ${id}`,
  signature: `sig-${id}`,
  already_suppressed: suppressed,
});

describe('shownClaims', () => {
  const a = claim('a');
  const b = claim('b');
  const c = claim('c');
  it.each([
    ['open claims in order', [a, b, c], {}, [], ['a', 'b', 'c']],
    ['a suppressed claim is left out', [a, claim('b', true), c], {}, [], ['a', 'c']],
    ['a claim dismissed here is left out', [a, b, c], {}, ['sig-b'], ['a', 'c']],
    ['a saved claim marked suppressed stays', [a, claim('b', true), c], { b: { claim: b, index: 1 } }, [], ['a', 'b', 'c']],
    ['a saved claim the list left out stays in its place', [a, c], { b: { claim: b, index: 1 } }, [], ['a', 'b', 'c']],
    ['saved claims beyond the end go last', [a], { b: { claim: b, index: 1 }, c: { claim: c, index: 2 } }, [], ['a', 'b', 'c']],
    ['only saved claims remain', [], { b: { claim: b, index: 1 } }, [], ['b']],
  ] as const)('%s', (_name, candidates, saved, hidden, ids) => {
    expect(shownClaims(candidates, saved, new Set(hidden)).map((item) => item.candidate_id)).toEqual(ids);
  });
});
