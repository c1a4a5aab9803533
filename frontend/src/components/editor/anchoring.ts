import type { Node as ProseMirrorNode } from 'prosemirror-model';

// Where an annotation is drawn. Its stored positions go stale when text before
// it changes, so a highlight is drawn at its positions only when the text there
// is still its quote; else at the occurrence of the quote nearest to where it
// was; else not at all, never on other words. The document's text reads as the
// editor's selection text does: blocks joined by one blank.

export const BLOCK_SEPARATOR = ' ';

/** The document's text with, for every character, the selection that covers it. */
export interface TextIndex {
  text: string;
  /** Selection start of each character. */
  from: number[];
  /** Selection end of each character. */
  to: number[];
}

/** Builds the index of a document, block separators included (the same text as `textBetween(0, size, " ")`). */
export function buildTextIndex(doc: ProseMirrorNode): TextIndex {
  let text = '';
  const from: number[] = [];
  const to: number[] = [];
  let first = true;
  let lastEnd = 0;
  doc.nodesBetween(0, doc.content.size, (node, pos) => {
    if (node.isTextblock) {
      if (first) first = false;
      else {
        text += BLOCK_SEPARATOR;
        from.push(lastEnd);
        to.push(pos + 1);
      }
      lastEnd = pos + 1;
    }
    if (node.isText && node.text) {
      // UTF-16 units: a position per unit, as ProseMirror counts them
      for (let k = 0; k < node.text.length; k += 1) {
        text += node.text[k];
        from.push(pos + k);
        to.push(pos + k + 1);
      }
      lastEnd = pos + node.text.length;
    }
    return true;
  });
  return { text, from, to };
}

export interface AnchorRequest {
  from: number;
  to: number;
  quote?: string | null;
}

export interface AnchorRange {
  from: number;
  to: number;
}

/** Positions clamped to 1..size; null when the end is not after the start. */
export function clampRange(from: number, to: number, size: number): AnchorRange | null {
  const a = Math.min(Math.max(1, Math.floor(from)), size);
  const b = Math.min(Math.max(1, Math.floor(to)), size);
  return b > a ? { from: a, to: b } : null;
}

/**
 * Where to draw an annotation: its clamped positions when the text there is
 * its quote (or it has no quote to compare), else the quote's occurrence
 * nearest to its old start, else null.
 */
export function locateAnnotation(
  request: AnchorRequest,
  size: number,
  textAt: (from: number, to: number) => string,
  index: () => TextIndex,
): AnchorRange | null {
  const clamped = clampRange(request.from, request.to, size);
  const quote = request.quote ?? '';
  if (!quote) return clamped;
  if (clamped && textAt(clamped.from, clamped.to) === quote) return clamped;
  const { text, from, to } = index();
  let best: AnchorRange | null = null;
  let bestDistance = Number.POSITIVE_INFINITY;
  for (let at = text.indexOf(quote); at >= 0; at = text.indexOf(quote, at + 1)) {
    const start = from[at];
    const end = to[at + quote.length - 1];
    if (start === undefined || end === undefined) continue;
    const distance = Math.abs(start - request.from);
    if (distance < bestDistance) {
      best = { from: start, to: end };
      bestDistance = distance;
    }
  }
  return best;
}
