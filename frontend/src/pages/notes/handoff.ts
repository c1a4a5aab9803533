import { handoffs } from '../../lib/handoff';
import type { NoteForm } from './useNoteAutosave';

// The new-note page hands the note it created over to the note page, which opens in its
// place: the person may go on typing while the note is created and while the page moves, and
// nothing typed may be lost. The hand-over holds the form as the create request sent it, the
// form as it stands when the note page takes over (the note page stores the difference), and
// the field the caret was in, with its place, so that the note page opens with the caret
// where it was.

/** Where the caret was: the title field, the body (editor positions) or the tag field. */
export type CaretPlace =
  | { field: 'title'; start: number; end: number }
  | { field: 'body'; anchor: number; head: number }
  | { field: 'tags'; start: number; end: number };

export interface NoteHandoff {
  /** The form the create request was built from. */
  sent: NoteForm;
  /** The form now, with what was typed since. */
  latest: NoteForm;
  /** The language was chosen by the person (or a prefill), not detected. */
  languageChosen: boolean;
  /** Text typed in the tag field that is not a tag yet. */
  tagText: string;
  caret: CaretPlace | null;
}

/** The new-note page's hand-overs of the notes it created, by note id. */
const noteHandoffs = handoffs<NoteHandoff>();
export const { offer: offerNoteHandoff, read: readNoteHandoff, take: takeNoteHandoff, withdraw: withdrawNoteHandoff } = noteHandoffs;

/** The title the service stores for a typed one. */
export const storedTitle = (typed: string, untitled: string) => typed.trim() || untitled;

/**
 * What changed in the form since the request was sent: the note page applies it over the
 * stored note. A title typed on in its field is left to that field (`caret` in the title).
 */
export function editsSinceSent(handoff: NoteHandoff, untitled: string): Partial<NoteForm> {
  const { sent, latest } = handoff;
  const edits: Partial<NoteForm> = {};
  if (handoff.caret?.field !== 'title' && latest.title !== sent.title) edits.title = storedTitle(latest.title, untitled);
  if (latest.content !== sent.content) edits.content = latest.content;
  if (latest.tags.join('\n') !== sent.tags.join('\n')) edits.tags = latest.tags;
  if (latest.language !== sent.language) edits.language = latest.language;
  return edits;
}
