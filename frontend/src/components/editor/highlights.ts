import { Plugin, PluginKey, type EditorState, type Transaction } from 'prosemirror-state';
import { Decoration, DecorationSet } from 'prosemirror-view';
import { buildTextIndex, locateAnnotation, type TextIndex } from './anchoring';
import { colorOf, type EditorHighlight } from './colors';

// Annotation highlights are decorations over the document, never marks in it:
// the stored body never carries them. They follow edits while the page is
// open; new annotations from the server are placed again by their quote.

export { colorOf, HIGHLIGHT_COLORS, type EditorHighlight, type HighlightColor } from './colors';

interface HighlightState {
  annotations: DecorationSet;
  arrival: DecorationSet;
}

export const highlightsKey = new PluginKey<HighlightState>('annotationHighlights');

type Meta = { highlights?: readonly EditorHighlight[]; arrival?: { from: number; to: number } | null };

function placeHighlights(state: EditorState | { doc: EditorState['doc'] }, highlights: readonly EditorHighlight[]): DecorationSet {
  const doc = state.doc;
  const size = doc.content.size;
  let index: TextIndex | null = null;
  const lazyIndex = () => (index ??= buildTextIndex(doc));
  const decorations: Decoration[] = [];
  for (const highlight of highlights) {
    const range = locateAnnotation(highlight, size, (from, to) => doc.textBetween(from, to, ' '), lazyIndex);
    if (!range) continue;
    decorations.push(
      Decoration.inline(range.from, range.to, {
        class: `annotation-highlight annotation-${colorOf(highlight.color)}`,
        'data-annotation-id': highlight.id,
      }),
    );
  }
  return DecorationSet.create(doc, decorations);
}

/** Sets the annotations to draw (placed against the current document). */
export function setHighlights(tr: Transaction, highlights: readonly EditorHighlight[]): Transaction {
  return tr.setMeta(highlightsKey, { highlights } satisfies Meta);
}

/** Marks one passage for a moment (the highlight asked for by a link), or clears it. */
export function setArrivalHighlight(tr: Transaction, range: { from: number; to: number } | null): Transaction {
  return tr.setMeta(highlightsKey, { arrival: range } satisfies Meta);
}

/** Draws the annotations set with `setHighlights` and the passage set with `setArrivalHighlight`. */
export function annotationHighlights(): Plugin<HighlightState> {
  return new Plugin<HighlightState>({
    key: highlightsKey,
    state: {
      init: () => ({ annotations: DecorationSet.empty, arrival: DecorationSet.empty }),
      apply(tr, value, _old, newState) {
        const meta = tr.getMeta(highlightsKey) as Meta | undefined;
        let annotations = value.annotations.map(tr.mapping, tr.doc);
        let arrival = value.arrival.map(tr.mapping, tr.doc);
        if (meta?.highlights) annotations = placeHighlights(newState, meta.highlights);
        if (meta && 'arrival' in meta) {
          arrival = meta.arrival
            ? DecorationSet.create(tr.doc, [Decoration.inline(meta.arrival.from, meta.arrival.to, { class: 'arrival-highlight', 'data-arrival': '' })])
            : DecorationSet.empty;
        }
        return { annotations, arrival };
      },
    },
    props: {
      decorations(state) {
        const value = highlightsKey.getState(state);
        if (!value) return DecorationSet.empty;
        return value.annotations.add(state.doc, value.arrival.find());
      },
    },
  });
}
