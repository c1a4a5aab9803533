import { useCallback, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import type { EditorSelection } from '../../components/editor/LazyNoteEditor';
import { useSaveInFlight } from '../../layout';
import { restingPlace } from '../../lib/focus';

/** A comment and the passage it was written for. */
export interface CommentDraft {
  key: number;
  selection: EditorSelection;
  text: string;
}

/** A comment whose save failed, kept with its passage until it is sent again or discarded. */
export interface KeptComment extends CommentDraft {
  sending: boolean;
}

/** Sends a comment on a passage; answers whether it was stored. */
export type SendComment = (selection: EditorSelection, comment: string) => Promise<boolean>;

/**
 * Gives the focus back to the text as the dialog closes: with `select`, the passage selected
 * again (nothing was done with it); else the caret after it, where the editor left it when the
 * comment was asked for.
 */
export type BackToText = (passage: EditorSelection, select: boolean) => void;

/**
 * The note page's comments: the dialog's draft, the comments being sent, and those whose
 * save failed. The dialog closes at submit; a comment that is not stored is kept with the
 * passage it was written for (never shown as a draft for another passage) until the person
 * sends it again or discards it. While any comment is typed, sending or kept, the page holds
 * unsaved words; a move while comments are sent waits for them (`waitBeforeLeaving`). Their
 * words are in the dialog's field (`field`) while it is open, else in the kept comments
 * (`keptList`), where "Stay" gives the focus back (`wordsField`).
 *
 * The dialog gives the focus back to the text in the task that closes it (`backToText`), so
 * that a key typed on at once lands there: a comment sent, or words typed and dropped, leave
 * the caret after the passage, where one more key never replaces it; a dialog closed with
 * nothing typed leaves the passage selected, as it was before the press.
 */
export function useComments(send: SendComment, backToText: BackToText) {
  const [draft, setDraft] = useState<CommentDraft | null>(null);
  const [kept, setKept] = useState<KeptComment[]>([]);
  const [sending, setSending] = useState(0);
  const nextKey = useRef(0);
  const resending = useRef(new Set<number>());
  const inFlight = useSaveInFlight();
  const field = useRef<HTMLInputElement>(null);
  const keptList = useRef<HTMLDivElement>(null);
  const wordsField = useCallback(() => (field.current?.isConnected ? field.current : restingPlace(keptList.current)), []);

  const ask = useCallback((selection: EditorSelection) => {
    nextKey.current += 1;
    setDraft({ key: nextKey.current, selection, text: '' });
  }, []);

  const edit = useCallback((text: string) => setDraft((current) => (current ? { ...current, text } : current)), []);

  /** Closes the dialog now, so that the text can take the focus in this task. */
  const close = (passage: EditorSelection, select: boolean) => {
    flushSync(() => setDraft(null));
    backToText(passage, select);
  };

  const cancel = () => {
    if (draft) close(draft.selection, !draft.text.trim());
  };

  const submit = async () => {
    const sent = draft;
    const comment = sent?.text.trim();
    if (!sent || !comment) return;
    close(sent.selection, false);
    setSending((count) => count + 1);
    const stored = await inFlight.track(send(sent.selection, comment));
    setSending((count) => count - 1);
    if (!stored) setKept((list) => [...list, { key: sent.key, selection: sent.selection, text: comment, sending: false }]);
  };

  const retry = async (key: number) => {
    const entry = kept.find((item) => item.key === key);
    if (!entry || resending.current.has(key)) return;
    resending.current.add(key);
    setKept((list) => list.map((item) => (item.key === key ? { ...item, sending: true } : item)));
    const stored = await inFlight.track(send(entry.selection, entry.text));
    resending.current.delete(key);
    setKept((list) => (stored ? list.filter((item) => item.key !== key) : list.map((item) => (item.key === key ? { ...item, sending: false } : item))));
  };

  const discard = (key: number) => {
    if (resending.current.has(key)) return;
    setKept((list) => list.filter((item) => item.key !== key));
  };

  const unsaved = Boolean(draft?.text.trim()) || sending > 0 || kept.length > 0;
  return { draft, kept, ask, edit, cancel, submit, retry, discard, unsaved, waitBeforeLeaving: inFlight.wait, field, keptList, wordsField };
}
