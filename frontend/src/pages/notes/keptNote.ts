import type { NoteForm } from './useNoteAutosave';

// The words of a note page kept through a lapsed sign-in (`layout/unsaved/useKeptDrafts.ts`):
// the form as the person left it, with what they changed during the visit, so that the page
// that shows the note again after the sign-in saves them as it would have. A new-note page's
// words are kept under one item of their own, with whether the person had sent them.

export interface KeptNote extends NoteForm {
  /** The person changed the tags: a save sends them (else the note's own or suggested ones). */
  tagsChanged: boolean;
  /** The person picked the language: a save sends it. */
  languageChosen: boolean;
  /** On the new-note page: the person had pressed "Create note"; the note is created on coming back. */
  create?: boolean;
}

/** The item the words of a note's page (or, without an id, of the new-note page) are kept under. */
export const keptNoteItem = (id: string | null) => (id ? `note:${id}` : 'note:new');

const isText = (value: unknown): value is string => typeof value === 'string';

export function isKeptNote(words: unknown): words is KeptNote {
  if (words === null || typeof words !== 'object') return false;
  const kept = words as Record<string, unknown>;
  return (
    isText(kept.title) &&
    isText(kept.content) &&
    isText(kept.language) &&
    Array.isArray(kept.tags) &&
    kept.tags.every(isText) &&
    typeof kept.tagsChanged === 'boolean' &&
    typeof kept.languageChosen === 'boolean' &&
    (kept.create === undefined || typeof kept.create === 'boolean')
  );
}

/** The form of kept words. */
export const keptForm = ({ title, content, tags, language }: KeptNote): NoteForm => ({ title, content, tags, language });
