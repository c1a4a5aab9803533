import { lazy, Suspense } from 'react';
import { Skeleton } from '../Controls';
import type { NoteEditorProps } from './NoteEditor';

// The editor and its libraries are a chunk of their own, loaded by the pages
// that edit notes and never by lists.

const NoteEditorChunk = lazy(() => import('./NoteEditor'));

export function LazyNoteEditor(props: NoteEditorProps) {
  return (
    <Suspense
      fallback={
        <div aria-hidden="true">
          <Skeleton height={36} />
          <div style={{ height: 8 }} />
          <Skeleton height={240} />
        </div>
      }
    >
      <NoteEditorChunk {...props} />
    </Suspense>
  );
}

export type { EditorSelection, NoteEditorProps, TextFinder } from './NoteEditor';
export type { AnnotationKind } from './AnnotationToolbar';
export { colorOf, HIGHLIGHT_COLORS, type EditorHighlight, type HighlightColor } from './colors';
