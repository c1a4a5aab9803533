import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type MouseEvent, type RefObject } from 'react';
import { useTranslations } from 'use-intl';
import type { EditorView } from 'prosemirror-view';
import { addTag, normalizeTag, type TagsInputHandle } from '../../components/TagsInput';
import { useCreateNoteMutation, useLazyGetNoteQuery, useUpdateNoteMutation, type Note } from '../../features/notes';
import { useGetSourceQuery } from '../../features/sources';
import { useKeptDrafts, useProject, useRegisterUnsavedChanges } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { focusIsLost } from '../../lib/focus';
import { loadMarkdown } from '../../lib/markdownLoader';
import { htmlPlainText } from '../../lib/noteBody';
import { useAddressWriter } from '../../lib/queryState';
import { randomId } from '../../lib/randomId';
import { isSafeReturnPath } from '../../lib/returnPath';
import { NEW_NOTE_ENTRY_STORAGE_PREFIX, NOTE_DRAFT_STORAGE_PREFIX, readSessionString, removeSessionKey, writeSessionString } from '../../lib/storage';
import { useStillMounted } from '../../lib/useStillMounted';
import { isKeptNote, keptForm, keptNoteItem, type KeptNote } from './keptNote';
import { languageChoice } from './languages';
import type { NoteForm, useNoteAutosave } from './useNoteAutosave';

// The new-note part of the note page: the form as the address starts it, the prefills of a
// draft or a source, and the create. The person goes on typing while the note is created: the
// page remembers the form it sent, and once the note exists (and has been read) the page takes
// it over in place, with the same editor and the same title field, so that nothing typed
// meanwhile is rebuilt or lost. A move elsewhere while the note is created waits for it and
// stores what was typed since as a version of it.
//
// However the create ends, the history entry of the form leads to the note: the page that
// takes the note over replaces its entry with the note's; a page left while its note was
// created marked its entry as it sent the note (the entry's state), and the note made from it
// is noted under that mark, so that Back or Forward to the entry opens the note
// (`noteCreatedFrom`), never an empty form for a note that exists.

/** Comma-separated tags of the address: trimmed, as tags, empties and repeats dropped. */
export function tagsFromParam(value: string | null): string[] {
  const tags: string[] = [];
  for (const piece of (value ?? '').split(',')) {
    const tag = normalizeTag(piece);
    if (tag && !tags.includes(tag) && tags.length < 10) tags.push(tag);
  }
  return tags;
}

interface StoredDraft {
  body: string;
  tags: string[];
}

/** The draft another page left in session storage; an unreadable one is removed at once. */
export function readNoteDraft(draftId: string): StoredDraft | null {
  const key = `${NOTE_DRAFT_STORAGE_PREFIX}${draftId}`;
  const raw = readSessionString(key);
  if (raw === null) return null;
  try {
    const value = JSON.parse(raw) as { body?: unknown; tags?: unknown };
    return {
      body: typeof value?.body === 'string' ? value.body : '',
      tags: Array.isArray(value?.tags) ? value.tags.filter((tag): tag is string => typeof tag === 'string').map(normalizeTag).filter(Boolean) : [],
    };
  } catch {
    removeSessionKey(key);
    return null;
  }
}

/** The title the service stores for a typed one. */
export const storedTitle = (typed: string, untitled: string) => typed.trim() || untitled;

const sameAs = (a: NoteForm, b: NoteForm) =>
  a.title === b.title && a.content === b.content && a.language === b.language && a.tags.join('\n') === b.tags.join('\n');

const hasWords = (form: NoteForm) => Boolean(form.title.trim()) || Boolean(htmlPlainText(form.content));

/** The form of the new-note page as its address starts it. */
export function newNoteForm(params: URLSearchParams): NoteForm {
  return { title: params.get('title') ?? '', content: '', tags: tagsFromParam(params.get('tags')), language: 'auto' };
}

/**
 * What the person changed since the create was sent, as the note's form holds it: the title
 * as the service stores it, unless `titleOpen` (the person is still typing it in its field,
 * which saves it when it is left).
 */
export function editsSinceSent(sent: NoteForm, latest: NoteForm, untitled: string, titleOpen = false): Partial<NoteForm> {
  const edits: Partial<NoteForm> = {};
  if (!titleOpen && latest.title !== sent.title) edits.title = storedTitle(latest.title, untitled);
  if (latest.content !== sent.content) edits.content = latest.content;
  if (latest.tags.join('\n') !== sent.tags.join('\n')) edits.tags = latest.tags;
  if (latest.language !== sent.language) edits.language = latest.language;
  return edits;
}

/** The history state member that marks the entry of a new-note form that sent its note. */
const ENTRY_MARK = 'newNoteEntry';

const entryMark = (state: unknown): string | null => {
  const mark = state !== null && typeof state === 'object' ? (state as Record<string, unknown>)[ENTRY_MARK] : undefined;
  return typeof mark === 'string' && mark ? mark : null;
};

/** The note made by the new-note form of the history entry with this state, if it made one. */
export function noteCreatedFrom(state: unknown): string | null {
  const mark = entryMark(state);
  return mark ? readSessionString(`${NEW_NOTE_ENTRY_STORAGE_PREFIX}${mark}`) : null;
}

/** The entry with this state leads to its note now: its mark is not needed any more. */
export function forgetNoteCreatedFrom(state: unknown): void {
  const mark = entryMark(state);
  if (mark) removeSessionKey(`${NEW_NOTE_ENTRY_STORAGE_PREFIX}${mark}`);
}

/** The address of a note made by the new-note page, carrying the page's `returnTo`. */
export function createdNoteAddress(id: string, returnTo: string | null): string {
  const path = `/notes/${encodeURIComponent(id)}`;
  return isSafeReturnPath(returnTo) ? addQueryParam(path, 'returnTo', returnTo) : path;
}


/** A note this page created, read back, for the page to take over. */
export interface CreatedNote {
  id: string;
  /** The note as read after the create; null when the read failed (the page reads it again). */
  note: Note | null;
  /** The form the create request was built from. */
  sent: NoteForm;
  /** The language was chosen by the person (or a prefill), not detected. */
  languageChosen: boolean;
}

type Autosave = ReturnType<typeof useNoteAutosave>;

export interface NewNoteFields {
  title: RefObject<HTMLInputElement | null>;
  editor: RefObject<EditorView | null>;
  tags: RefObject<TagsInputHandle | null>;
}

interface NewNoteOptions {
  /** The page is the new-note page: no note yet. */
  active: boolean;
  params: URLSearchParams;
  initial: NoteForm;
  autosave: Autosave;
  fields: NewNoteFields;
  /**
   * Takes the created note over, in the task that calls it: the page becomes the note's page.
   * Called once the person is not in the middle of a composition in a field that the note's
   * page draws anew.
   */
  adopt: (created: CreatedNote) => void;
}

type Field = 'title' | 'body' | 'tags';

export function useNewNote({ active, params, initial, autosave, fields, adopt }: NewNoteOptions) {
  const common = useTranslations('common');
  const { scope } = useProject();
  const sourceId = params.get('source_id')?.trim() || null;
  const draftId = params.get('draft_id')?.trim() || null;
  const [createNote] = useCreateNoteMutation();
  const [updateNote] = useUpdateNoteMutation();
  const [readNote] = useLazyGetNoteQuery();
  const writeAddress = useAddressWriter();
  const mounted = useStillMounted();
  const { read, change } = autosave;
  const patch = useCallback((next: (form: NoteForm) => Partial<NoteForm>) => change(next(read())), [change, read]);

  const [detailsOpen, setDetailsOpen] = useState(Boolean(sourceId) || initial.tags.length > 0);
  const [failed, setFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  /** From the create's answer until the page has taken the note over. */
  const [opening, setOpening] = useState(false);
  const languageChosen = useRef(false);
  const tagsSet = useRef(initial.tags.length > 0);
  const [tagTyped, setTagTyped] = useState(false);

  // Words kept through a lapsed sign-in come back into the form, as the person left it; sent
  // then, they are sent again now.
  const keptDrafts = useKeptDrafts();
  const keptRead = useRef(false);
  const createKept = useRef<() => Promise<void>>(() => Promise.resolve());
  useEffect(() => {
    if (!active || keptRead.current) return;
    keptRead.current = true;
    const kept = keptDrafts.hold(keptNoteItem(null), isKeptNote);
    if (!kept) return;
    const words = kept.words;
    if (words.tagsChanged) tagsSet.current = true;
    if (words.languageChosen && words.language !== 'auto') languageChosen.current = true;
    if (words.tags.length > 0) setDetailsOpen(true);
    change(keptForm(words));
    if (words.create) void createKept.current();
  }, [active, keptDrafts, change]);

  // A draft left by another page: its markdown as HTML, its tags when there are none yet.
  const draftRead = useRef(false);
  useEffect(() => {
    if (!active || !draftId || draftRead.current) return;
    draftRead.current = true;
    const draft = readNoteDraft(draftId);
    if (!draft) return;
    if (draft.tags.length > 0) {
      tagsSet.current = true;
      setDetailsOpen(true);
    }
    patch((form) => ({ tags: form.tags.length > 0 ? form.tags : draft.tags }));
    // The body's markdown becomes HTML once the markdown conversion has loaded.
    void loadMarkdown().then(({ markdownToHtml }) => {
      const html = markdownToHtml(draft.body);
      patch((form) => ({ content: htmlPlainText(form.content) ? form.content : html }));
    });
  }, [active, draftId, patch]);

  // A source to start from: its title and text fill what is still empty.
  const source = useGetSourceQuery(sourceId ?? '', { skip: !active || !sourceId });
  const sourceRead = useRef(false);
  useEffect(() => {
    const data = source.data;
    if (!active || !data || sourceRead.current) return;
    sourceRead.current = true;
    const pick = (...values: (string | null | undefined)[]) => values.find((value) => value && value.trim())?.trim() ?? '';
    // The source's text is markdown: the form takes it once the markdown conversion has loaded.
    void loadMarkdown().then(({ markdownToHtml }) => {
      patch((form) => {
        const next: Partial<NoteForm> = {};
        if (!form.title.trim()) next.title = pick(data.title, data.url, data.file_name);
        if (!htmlPlainText(form.content)) {
          const text = pick(data.description, data.content_preview, data.url);
          next.content = text ? markdownToHtml(text) : '';
        }
        if (data.language_code?.trim() && languageChoice(data.language_code) !== 'auto') {
          next.language = languageChoice(data.language_code);
          languageChosen.current = true;
        }
        return next;
      });
    });
  }, [active, source.data, patch]);

  // The page opens with the caret in the title, unless the person is already elsewhere.
  useLayoutEffect(() => {
    const title = fields.title.current;
    if (!active || !title || !focusIsLost()) return;
    title.focus();
    title.setSelectionRange(title.value.length, title.value.length);
    // as the page first shows
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  /** The field the caret is in now. */
  const fieldNow = (): Field | null => {
    const activeElement = document.activeElement;
    if (activeElement && activeElement === fields.title.current) return 'title';
    const view = fields.editor.current;
    if (view && !view.isDestroyed && activeElement && view.dom.contains(activeElement)) return 'body';
    const tags = fields.tags.current?.input();
    if (tags && activeElement === tags) return 'tags';
    return null;
  };
  /** The field the caret was last in: after "Stay" on a question about the words, the focus goes back to it. */
  const lastField = useRef<Field>('title');
  const noteField = (_event: FocusEvent) => {
    const field = fieldNow();
    if (field) lastField.current = field;
  };
  const wordsField = (): HTMLElement | null | undefined => {
    if (lastField.current === 'tags') return fields.tags.current?.input();
    if (lastField.current === 'title') return fields.title.current;
    const view = fields.editor.current;
    return view && !view.isDestroyed ? view.dom : null;
  };

  /**
   * An input-method composition in the tag field: the note's page draws its own tag field, so
   * the page waits for the composition to end (as the input method ends it) before it takes
   * the note over. The title and the body are the same fields on both, and go on composing.
   */
  const composingTag = useRef(false);
  const afterComposition = useRef<(() => void) | null>(null);
  const onCompositionStart = (event: { target: EventTarget }) => {
    if (event.target === fields.tags.current?.input()) composingTag.current = true;
  };
  const onCompositionEnd = () => {
    composingTag.current = false;
    const next = afterComposition.current;
    afterComposition.current = null;
    // after the input method's own update of the field
    if (next) queueMicrotask(next);
  };

  // The form sent, remembered: what was typed since goes with the note taken over (or into a
  // version of it, when the person goes elsewhere meanwhile).
  const sent = useRef<NoteForm | null>(null);
  // as a state too: the guard hears of words typed since on the render it changes
  const [sentForm, setSentForm] = useState<NoteForm | null>(null);
  const rememberSent = (form: NoteForm | null) => {
    sent.current = form;
    setSentForm(form);
  };
  const creating = useRef<Promise<string | null> | null>(null);
  const createdRef = useRef<string | null>(null);
  const [created, setCreated] = useState(false);
  const openingRef = useRef(false);
  const startOpening = (on: boolean) => {
    openingRef.current = on;
    setOpening(on);
  };
  /** The person leaves for another page: the note is not taken over. */
  const leaving = useRef(false);
  /** The mark of this form's history entry, set as the note is first sent. */
  const mark = useRef<string | null>(null);

  const takeOver = async (id: string) => {
    let note: Note | null = null;
    // the note's page shows the stored note's details at once: read it first
    try {
      note = await readNote(id, true).unwrap();
    } catch {
      // the note's page reads it again
    }
    if (!mounted.current) return;
    if (leaving.current) {
      startOpening(false);
      return;
    }
    const go = () => {
      if (!mounted.current || leaving.current) {
        startOpening(false);
        return;
      }
      // the page's own move replaces the entry with the note's
      if (mark.current) removeSessionKey(`${NEW_NOTE_ENTRY_STORAGE_PREFIX}${mark.current}`);
      adopt({ id, note, sent: sent.current ?? read(), languageChosen: languageChosen.current });
    };
    if (composingTag.current) afterComposition.current = go;
    else go();
  };

  const create = async () => {
    if (!active || openingRef.current) return;
    const createdId = createdRef.current;
    if (createdId) {
      // created while the person stayed on this page after a question: take it over now
      leaving.current = false;
      startOpening(true);
      void takeOver(createdId);
      return;
    }
    const form = read();
    if (creating.current || !hasWords(form)) return;
    setFailed(false);
    setSaving(true);
    rememberSent(form);
    if (!mark.current) {
      mark.current = randomId();
      writeAddress(() => ({}), { state: { [ENTRY_MARK]: mark.current } });
    }
    const entry = mark.current;
    const request = createNote({
      title: storedTitle(form.title, common('untitled')),
      body: form.content,
      ...(languageChosen.current && form.language !== 'auto' ? { language_code: form.language } : {}),
      tags: tagsSet.current ? form.tags : [],
      ...(scope.scopeMode === 'project' && scope.projectId ? { project_id: scope.projectId } : {}),
    })
      .unwrap()
      .then(
        (note) => note.note_id,
        () => null,
      );
    creating.current = request;
    const id = await request;
    creating.current = null;
    // the entry leads to the note, should the page be gone before it takes the note over
    if (id) writeSessionString(`${NEW_NOTE_ENTRY_STORAGE_PREFIX}${entry}`, id);
    if (!mounted.current) return;
    setSaving(false);
    if (!id) {
      rememberSent(null);
      setFailed(true);
      return;
    }
    if (draftId) removeSessionKey(`${NOTE_DRAFT_STORAGE_PREFIX}${draftId}`);
    keptDrafts.stored(keptNoteItem(null));
    createdRef.current = id;
    setCreated(true);
    if (leaving.current) return;
    startOpening(true);
    void takeOver(id);
  };

  /**
   * The person moves elsewhere (a link, Back) with words on the page: with a note being created
   * or created, the move waits for it and stores what was typed since as a version of it, a tag
   * typed and not added yet with it (the field adds it once it is stored); with no note, or a
   * create that failed, the guard asks.
   */
  const saveBeforeLeaving = async (): Promise<boolean> => {
    leaving.current = true;
    const id = createdRef.current ?? (await creating.current);
    const base = sent.current;
    if (!id || !base) {
      leaving.current = false;
      return false;
    }
    const typedTag = fields.tags.current?.text() ?? '';
    const form = read();
    const latest = typedTag ? { ...form, tags: [...addTag(form.tags, typedTag)] } : form;
    const edits = editsSinceSent(base, latest, common('untitled'));
    if (Object.keys(edits).length > 0) {
      try {
        await updateNote({
          id,
          body: latest.content,
          title: storedTitle(latest.title, common('untitled')),
          ...('tags' in edits ? { tags: latest.tags } : {}),
          ...(languageChosen.current && latest.language !== 'auto' ? { language_code: latest.language } : {}),
        }).unwrap();
      } catch {
        leaving.current = false;
        return false;
      }
    }
    if (typedTag && fields.tags.current?.text() === typedTag) fields.tags.current.commit();
    // stored: the form stands as sent, unless more was typed meanwhile
    rememberSent(sameAs(read(), latest) ? read() : latest);
    return true;
  };

  createKept.current = create;

  /**
   * The sign-in lapsed: the form's words (a tag typed and not added with them) are kept for the
   * new-note page after the sign-in, with whether they were being sent. A note created already
   * is not the new-note page's any more: its words are asked about.
   */
  const keep = (): boolean => {
    if (createdRef.current) return false;
    const typedTag = fields.tags.current?.text() ?? '';
    const form = read();
    const words: KeptNote = {
      ...form,
      tags: typedTag ? [...addTag(form.tags, typedTag)] : form.tags,
      tagsChanged: tagsSet.current || typedTag !== '',
      languageChosen: languageChosen.current,
      create: creating.current !== null,
    };
    return keptDrafts.keep(keptNoteItem(null), words);
  };

  const form = autosave.form;
  const bodyText = useMemo(() => htmlPlainText(form.content), [form.content]);
  const hasContent = Boolean(form.title.trim()) || Boolean(bodyText);
  const sending = created || saving;
  const typedSinceSent = sentForm !== null && (form !== sentForm || tagTyped);
  // words on their way (a create that runs) are not stored yet: a move waits for the create
  useRegisterUnsavedChanges(active && (saving || (sending ? typedSinceSent : tagTyped || !sameAs(form, initial))), wordsField, saveBeforeLeaving, keep);

  // A press on "Create note" with the mouse leaves the caret where the person was typing.
  const keepCaret = (event: MouseEvent<HTMLButtonElement>) => {
    if (fieldNow()) event.preventDefault();
  };

  return {
    create,
    busy: saving || opening,
    failed,
    hasContent,
    detailsOpen,
    setDetailsOpen,
    setTags: (tags: string[]) => {
      tagsSet.current = true;
      change({ tags });
    },
    setLanguage: (language: string) => {
      languageChosen.current = language !== 'auto';
      change({ language });
    },
    setTagTyped,
    noteField,
    keepCaret,
    onCompositionStart,
    onCompositionEnd,
  };
}
