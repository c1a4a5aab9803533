import type { Node as ProseMirrorNode } from 'prosemirror-model';
import { describe, expect, it } from 'vitest';
import { buildTextIndex, clampRange, locateAnnotation } from './anchoring';
import { htmlToDoc } from './schema';

// Documents in the editor's own schema, so that positions are the editor's.
const doc = (html: string): ProseMirrorNode => htmlToDoc(html);

/** Where the highlight of `quote`, stored at `from`..`to` of `stored`, is drawn in `current`. */
function place(current: ProseMirrorNode, from: number, to: number, quote: string | null) {
  const range = locateAnnotation(
    { from, to, quote },
    current.content.size,
    (a, b) => current.textBetween(a, b, ' '),
    () => buildTextIndex(current),
  );
  return range ? current.textBetween(range.from, range.to, ' ') : null;
}

const before = doc('<p>Alpha beta gamma delta</p><p>Second gamma line</p>');
const gamma = { from: 12, to: 17 }; // "gamma" in the first paragraph

describe('annotation anchoring', () => {
  it('reads the document as the selection text does', () => {
    const index = buildTextIndex(before);
    expect(index.text).toBe(before.textBetween(0, before.content.size, ' '));
    expect(before.textBetween(gamma.from, gamma.to, ' ')).toBe('gamma');
  });

  it.each([
    [0, 5, { from: 1, to: 5 }],
    [7, 7, null],
    [9, 3, null],
    [-4, 99, { from: 1, to: 42 }],
  ])('clamps %i..%i to %j', (from, to, expected) => {
    expect(clampRange(from, to, 42)).toEqual(expected);
  });

  it.each([
    ['unchanged text: at its positions', before, gamma, 'gamma', 'gamma', 12],
    ['text typed before it: at the nearest "gamma", not the second one', doc('<p>New words. Alpha beta gamma delta</p><p>Second gamma line</p>'), gamma, 'gamma', 'gamma', 23],
    ['its paragraph removed: at the other occurrence', doc('<p>Second gamma line</p>'), gamma, 'gamma', 'gamma', 8],
    ['its words gone: not drawn at all', doc('<p>Alpha beta delta</p>'), gamma, 'gamma', null, null],
    ['a quote across two blocks', before, { from: 18, to: 32 }, 'delta Second', 'delta Second', 18],
    ['no quote stored: at its clamped positions', doc('<p>Different text here</p>'), { from: 1, to: 10 }, null, 'Different', 1],
  ])('%s', (_name, current, stored, quote, drawn, at) => {
    expect(place(current, stored.from, stored.to, quote)).toBe(drawn);
    if (at !== null) {
      const range = locateAnnotation({ ...stored, quote }, current.content.size, (a, b) => current.textBetween(a, b, ' '), () => buildTextIndex(current));
      expect(range?.from).toBe(at);
    }
  });
});
