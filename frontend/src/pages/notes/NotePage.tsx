import { ArrowLeft, ChevronDown, ChevronUp, Download, MoreHorizontal, PanelRightClose, PanelRightOpen, Pencil, Save, Trash2 } from 'lucide-react';
import { flushSync } from 'react-dom';
import { lazy, Suspense, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ComponentType } from 'react';
import type { EditorView } from 'prosemirror-view';
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { isNotFoundError, isPermanentError, storedNowOf } from '../../api/errors';
import type { ContextCard } from '../../api/records';
import { READ_STORED_NOW, useStoredNow } from '../../api/storedNow';
import { useToast } from '../../api/toast';
import { FORCE_SAVE_EVENT, onWindowEvent } from '../../api/windowEvents';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Notice, Skeleton } from '../../components/Controls';
import { LazyNoteEditor, type AnnotationKind, type EditorHighlight, type EditorSelection, type HighlightColor } from '../../components/editor/LazyNoteEditor';
import { ErrorState } from '../../components/ErrorState';
import { MenuButton } from '../../components/MenuButton';
import { FieldError, fieldErrorAttributes, FieldRow } from '../../components/Form';
import { InlineList } from '../../components/ItemCard';
import { Breadcrumb, PageFrame } from '../../components/Page';
import { StoredChangeNotice } from '../../components/StoredChangeNotice';
import { DetailHeader } from '../../components/DetailHeader';
import { addTag, TagsInput, type TagsInputHandle } from '../../components/TagsInput';
import {
  appendLinksHtml,
  appendLinksMarkdown,
  findHighlight,
  linksNotInNote,
  NOTE_FILE_TYPE,
  noteFileName,
  noteMarkdownFile,
  referenceHref,
  referenceQuery,
  useCreateAnnotationMutation,
  useCreateNoteMutation,
  useGetAnnotationsQuery,
  useGetNoteQuery,
  useUpdateNoteMutation,
  type Note,
  type NoteVersion,
  type RelatedLink,
  type UpdateNoteRequest,
} from '../../features/notes';
import { ProjectMoveMenu } from '../../features/projects';
import { ThinkAboutButton } from '../../features/sessions';
import { useKeptDrafts, useRegisterUnsavedChanges } from '../../layout';
import { downloadText } from '../../lib/download';
import { focusIsLost, headingOf } from '../../lib/focus';
import { isCompositionKey } from '../../lib/keys';
import { useEditFocus } from '../../lib/useEditFocus';
import { useStoredChange } from '../../lib/useStoredChange';
import { htmlPlainText, loadNoteBodyReader, noteBodyForEditor, noteBodyText } from '../../lib/noteBody';
import { safeReturnPath } from '../../lib/returnPath';
import { NOTE_PANEL_OPEN_STORAGE_KEY, readString, writeString } from '../../lib/storage';
import { formatRelativeTime } from '../../lib/time';
import { CommentDialog, KeptComments } from './CommentDialog';
import { FolderNoteNotice } from './FolderNoteNotice';
import { NoteGoneNotice } from './NoteGoneNotice';
import { LanguageMenu } from './LanguageMenu';
import { languageChoice } from './languages';
import { loadedMarkdown, loadMarkdown } from '../../lib/markdownLoader';
import { SaveStatus } from './SaveStatus';
import { useComments } from './useComments';
import { isKeptNote, keptForm, keptNoteItem, type KeptNote } from './keptNote';
import { createdNoteAddress, editsSinceSent, newNoteForm, storedTitle, useNewNote, type CreatedNote } from './newNote';
import { sameForm, useNoteAutosave, type HeldBack, type NoteForm } from './useNoteAutosave';
import { useAddressWriter } from '../../lib/queryState';
import styles from './notes.module.css';

const DEFAULT_BACK = '/library?tab=notes';

const loadHtmlToMarkdown = () => import('../../lib/htmlToMarkdown').then((module) => module.htmlToMarkdown);
// The side panel starts closed: it loads when it is first opened.
const SidePanel = lazy(() => import('./SidePanel').then((module) => ({ default: module.SidePanel })));
type MarkdownPaneProps = Parameters<typeof import('./MarkdownPane').MarkdownPane>[0];
// The markdown mode (text area, preview and both conversions) loads when it is first switched on.
const loadMarkdownMode = () =>
  Promise.all([loadHtmlToMarkdown(), loadMarkdown(), import('./MarkdownPane')]).then(([htmlToMarkdown, , pane]) => ({
    htmlToMarkdown,
    MarkdownPane: pane.MarkdownPane as ComponentType<MarkdownPaneProps>,
  }));

/** Markdown typed in the markdown mode as the note's HTML; the mode has loaded the conversion. */
function markdownAsHtml(markdown: string): string {
  const conversion = loadedMarkdown();
  if (!conversion) throw new Error('the markdown conversion is not loaded');
  return conversion.markdownToHtml(markdown);
}
const ARRIVAL_DELAY_MS = 400;
const EMPTY_FORM: NoteForm = { title: '', content: '', tags: [], language: 'auto' };
const PANEL_QUERY_DELAY_MS = 300;

/** The library's notes tab for the delete hand-over: the return path when it is the library, else the plain tab. */
export function libraryNotesTarget(returnTo: string): string {
  const url = new URL(returnTo, 'http://app.invalid');
  if (url.pathname !== '/library') return DEFAULT_BACK;
  url.searchParams.set('tab', 'notes');
  url.searchParams.delete('type');
  return `${url.pathname}?${url.searchParams.toString()}${url.hash}`;
}

/** The form of a stored note; its body must be readable at once (`loadNoteBodyReader` answers none). */
const formOfNote = (data: { title?: string | null; body?: string | null; tags?: string[] | null; language_code?: string | null }): NoteForm => ({
  title: data.title ?? '',
  content: noteBodyForEditor(data.body),
  tags: Array.isArray(data.tags) ? data.tags : [],
  language: languageChoice(data.language_code),
});

/** Whether two stored states of a note hold the same title, body, tags and language. */
const sameStoredNote = (a: Note, b: Note) =>
  a.title === b.title &&
  a.body === b.body &&
  a.language_code === b.language_code &&
  (a.tags ?? []).length === (b.tags ?? []).length &&
  (a.tags ?? []).every((tag, index) => b.tags?.[index] === tag);

/**
 * The new-note page and a note's page, as one page: the new-note page becomes the page of the
 * note it created in place, keeping its editor (its document, selection, marks, undo history
 * and a running input-method composition) and its title field, while the address takes the
 * note's. Another note, or a new-note page opened again, mounts a fresh page (`NotePages`).
 */
export function NotePage({ routeId, onCreated }: { routeId: string | null; onCreated: (id: string) => void }) {
  const t = useTranslations('notes');
  const common = useTranslations('common');
  const locale = useLocale();
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const writeAddress = useAddressWriter();
  const returnParam = params.get('returnTo');
  const returnTo = safeReturnPath(returnParam, DEFAULT_BACK);
  const highlight = params.get('highlight');
  const here = `${location.pathname}${location.search}${location.hash}`;

  /** The note this page created and took over: the page is its page before the address says so. */
  const [createdId, setCreatedId] = useState<string | null>(null);
  const id = routeId ?? createdId ?? '';
  const isNew = id === '';

  // the note as stored now, read each time the page opens and as the window comes back into focus
  const note = useGetNoteQuery(id, { skip: !id, ...READ_STORED_NOW });
  const storedNote = useStoredNow(note);
  const annotations = useGetAnnotationsQuery(id, { skip: !id });
  const [updateNote] = useUpdateNoteMutation();
  const [createNote] = useCreateNoteMutation();
  const [createAnnotation] = useCreateAnnotationMutation();
  const keptDrafts = useKeptDrafts();
  /**
   * What the page knows of the stored note (`useStoredChange`, below): the state its words build
   * on, which each save names as its base; the version each of its saves stored; a refusal's
   * note as stored now; and whether the note changed elsewhere over unsaved words.
   */
  const stored = useRef<{
    base: () => Note | undefined;
    saved: (version: NoteVersion, request: UpdateNoteRequest, base: Note | undefined) => void;
    refused: (current: Note) => void;
    changed: () => boolean;
  }>({ base: () => undefined, saved: () => undefined, refused: () => undefined, changed: () => false });
  /**
   * The note is no longer stored: a read or a save met "not found" (deleted elsewhere, or its
   * folder file renamed, moved or removed and the folder scanned). A deleted note has no way
   * back: the page says so for as long as it stays.
   */
  const [gone, setGone] = useState(false);
  const goneNow = useRef(false);
  const saveVersion = useCallback(
    async (request: UpdateNoteRequest) => {
      // the words build on the state the page last knew as stored: the service refuses them over a newer one
      const base = stored.current.base();
      try {
        const version = await updateNote({ id, ...request, ...(base ? { base_version_number: base.version_number } : {}) }).unwrap();
        stored.current.saved(version, request, base);
        // words held again from a sign-in that lapsed are stored with the form
        keptDrafts.stored(keptNoteItem(id));
        return version;
      } catch (error) {
        const current = storedNowOf<Note>(error);
        if (current) stored.current.refused(current);
        else if (isNotFoundError(error)) {
          goneNow.current = true;
          setGone(true);
        }
        throw error;
      }
    },
    [updateNote, id, keptDrafts],
  );
  const heldBack = (): HeldBack | null => (goneNow.current ? 'gone' : stored.current.changed() ? 'changed' : null);
  const untitled = common('untitled');
  // the address's first values only
  const [initial] = useState(() => (routeId === null ? newNoteForm(params) : undefined));
  const autosave = useNoteAutosave({ save: saveVersion, heldBack, initial });
  const { form, status } = autosave;
  /**
   * The body is the note's as stored, not written here since: the editor reads it as stored
   * bodies are read. Every body the editor or the markdown mode writes here is the editor's
   * own, which it reads keeping its white space, so that what the person typed is what they find.
   */
  const [bodyAsStored, setBodyAsStored] = useState(!isNew);
  /** Markdown typed in the pane that is not note content yet. */
  const pendingMarkdown = useRef<string | null>(null);

  const [mode, setMode] = useState<'view' | 'edit'>('edit');
  const [markdownMode, setMarkdownMode] = useState(false);
  const markdownModeNow = useRef(markdownMode);
  markdownModeNow.current = markdownMode;
  const [markdownText, setMarkdownText] = useState('');
  const [MarkdownPane, setMarkdownPane] = useState<ComponentType<MarkdownPaneProps> | null>(null);
  const [editingTitle, setEditingTitle] = useState(false);
  const [titleDraft, setTitleDraft] = useState('');
  const [titleFailed, setTitleFailed] = useState(false);
  const titleErrorId = useId();
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [panelOpen, setPanelOpen] = useState(() => readString(NOTE_PANEL_OPEN_STORAGE_KEY) === 'true');
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  /** The note the page's words were kept as, once the note was gone: the page goes there. */
  const [keptAs, setKeptAs] = useState<string | null>(null);
  const [keeping, setKeeping] = useState(false);
  const [keepFailed, setKeepFailed] = useState(false);
  /** The page is handing its words over (a delete, or a new note made of them): nothing is left to ask about. */
  const leaving = deleting || keptAs !== null;
  /** What the last failed title save met. */
  const [titleFailure, setTitleFailure] = useState<unknown>(null);
  const [arrival, setArrival] = useState<{ key: string; find: (text: string) => { start: number; end: number } | null } | null>(null);
  const references = useRef<ContextCard[]>([]);

  // A stored state of the note becomes the form: the first one read, and one stored elsewhere
  // while the page holds nothing unsaved (`useStoredChange`, below); loading saves nothing. A
  // note this page created is the form already (taken over below).
  const loadedId = useRef<string | null>(null);
  const [toLoad, setToLoad] = useState<Note | null>(null);
  useEffect(() => {
    const data = toLoad;
    if (!data) return;
    const first = loadedId.current !== id;
    const load = () => {
      setToLoad(null);
      const next = formOfNote(data);
      const kept = first ? keptDrafts.hold(keptNoteItem(id), isKeptNote) : null;
      if (first) {
        loadedId.current = id;
        setMarkdownMode(false);
        setMode('edit');
      } else {
        // the stored body, read as stored bodies are; an open title field with nothing typed
        // in it shows the stored title, and the markdown mode the stored body
        setBodyAsStored(true);
        if (editingTitleNow.current && titleDraftNow.current === autosave.read().title) typeTitle(next.title);
        if (markdownModeNow.current) void loadMarkdownMode().then((loaded) => setMarkdownText(loaded.htmlToMarkdown(next.content)));
      }
      autosave.load(next);
      if (kept) {
        // words kept through a lapsed sign-in, over the note as stored now: unsaved, and stored at
        // once; typed on an older state than this one, the page says the note changed and stores
        // them only once the person says so
        if (kept.base !== null && kept.base !== data.version_number) elsewhere.refused(data);
        setBodyAsStored(false);
        autosave.restore(keptForm(kept.words), kept.words);
      }
    };
    // A body stored as markdown waits for the markdown conversion, HTML other than the editor's for the sanitizer.
    const reading = loadNoteBodyReader(data.body);
    if (!reading) {
      load();
      return;
    }
    let current = true;
    void reading.then(() => {
      if (current) load();
    });
    return () => {
      current = false;
    };
    // the state to load, once
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [toLoad]);

  const sendAnnotation = async (kind: AnnotationKind, selection: EditorSelection, color?: HighlightColor, comment?: string) => {
    try {
      await createAnnotation({
        target_doc_id: id,
        start_offset: selection.from,
        end_offset: selection.to,
        quote: selection.text,
        type: kind,
        ...(comment !== undefined ? { comment } : {}),
        ...(kind === 'highlight' && color ? { color } : {}),
      }).unwrap();
      return true;
    } catch (error) {
      if (isPermanentError(error)) toast.error(common('save_failed_retry'));
      return false;
    }
  };
  /** A commented passage handed back to the person: the comment dialog closed with nothing typed. */
  const [reselect, setReselect] = useState<{ key: number; passage: EditorSelection } | null>(null);
  const comments = useComments(
    (selection, comment) => sendAnnotation('comment', selection, undefined, comment),
    (passage, select) => {
      if (select) flushSync(() => setReselect((last) => ({ key: (last?.key ?? 0) + 1, passage })));
      else if (editorView.current && !editorView.current.isDestroyed) editorView.current.focus();
    },
  );

  const { change, hold } = autosave;

  // Markdown mode: the typed markdown becomes the note's HTML 250 ms after the last
  // keystroke, or at once before a save, a switch of mode, or the delete.
  const flushMarkdown = useCallback(() => {
    const text = pendingMarkdown.current;
    if (text === null) return;
    pendingMarkdown.current = null;
    setBodyAsStored(false);
    change({ content: markdownAsHtml(text) });
  }, [change]);
  useEffect(() => {
    if (!markdownMode || pendingMarkdown.current === null) return;
    const timer = window.setTimeout(flushMarkdown, 250);
    return () => window.clearTimeout(timer);
  }, [markdownText, markdownMode, flushMarkdown]);

  const { saveNow: saveForm } = autosave;
  const saveNow = useCallback(() => {
    flushMarkdown();
    return saveForm();
  }, [flushMarkdown, saveForm]);

  // The fields the words are typed in. The title field and the editor are the same elements
  // on the new-note page and on the note's page.
  const titleFocus = useEditFocus(editingTitle);
  const editorView = useRef<EditorView | null>(null);
  const tagsField = useRef<TagsInputHandle>(null);
  const main = useRef<HTMLDivElement>(null);
  const editorField = () => {
    const view = editorView.current;
    return view && !view.isDestroyed ? view.dom : null;
  };

  /**
   * The new-note page's tag field as the page took the note over: the note's own tag field
   * takes its words and caret once it is drawn (keys typed until then land in the old field,
   * which is read then, not before).
   */
  const handedTags = useRef<HTMLInputElement | null>(null);
  /** The page took the note over: the fields' handlers of the last render are the note page's. */
  const adopted = useRef(false);
  /** The page took the note over with the focus on a control it no longer has. */
  const focusHeading = useRef(false);

  /** Whether the title's field is open now, and what it holds, ahead of the render that shows them. */
  const editingTitleNow = useRef(editingTitle);
  const titleDraftNow = useRef(titleDraft);
  const openTitleField = (open: boolean) => {
    editingTitleNow.current = open;
    setEditingTitle(open);
  };
  const typeTitle = (text: string) => {
    titleDraftNow.current = text;
    setTitleDraft(text);
  };

  /**
   * The note this page created becomes this page's note, in place: the editor goes on with its
   * document (the form keeps the editor's own HTML), a title being typed stays in its field,
   * which the note's page keeps open, and the stored note is the saved baseline under what was
   * typed since the create (unsaved, stored by the autosave). The address becomes the note's
   * (replacing the new-note page's, with its `returnTo`) as the page's own move.
   */
  const adopt = ({ id: created, note: stored, sent, languageChosen }: CreatedNote) => {
    const latest = autosave.read();
    const active = document.activeElement;
    const titleOpen = active !== null && active === titleFocus.field.current;
    const tagInput = tagsField.current?.input();
    const inTags = tagInput != null && active === tagInput;
    const edits = editsSinceSent(sent, latest, untitled, titleOpen);
    const base: NoteForm = {
      title: stored?.title ?? storedTitle(sent.title, untitled),
      content: sent.content,
      tags: Array.isArray(stored?.tags) ? stored.tags : sent.tags,
      language: stored ? languageChoice(stored.language_code) : sent.language,
    };
    loadedId.current = created;
    adopted.current = true;
    // the note's first version is this page's own: reading it is no change made elsewhere
    elsewhere.stored(stored?.version_number ?? 1, stored ?? undefined);
    if (inTags && tagInput) handedTags.current = tagInput;
    // the note's page comes in this task: no key falls between the new-note page and it
    flushSync(() => {
      autosave.adopt(base, { title: edits.title ?? base.title, tags: edits.tags ?? base.tags, language: edits.language ?? base.language }, edits, languageChosen);
      if (titleOpen) {
        typeTitle(latest.title);
        openTitleField(true);
      }
      if (inTags) setDetailsOpen(true);
      // the focus was on a control of the new-note page ("Create note" from the keyboard)
      focusHeading.current = !titleOpen && !inTags && !(active && editorField()?.contains(active));
      setCreatedId(created);
    });
    onCreated(created);
    const back = returnParam && safeReturnPath(returnParam, '') ? returnParam : null;
    writeAddress(() => ({ search: back ? `returnTo=${encodeURIComponent(back)}` : '', hash: '' }), { pathname: `/notes/${encodeURIComponent(created)}` });
  };

  const creation = useNewNote({
    active: isNew,
    params,
    initial: initial ?? EMPTY_FORM,
    autosave,
    fields: { title: titleFocus.field, editor: editorView, tags: tagsField },
    adopt,
  });
  const { create } = creation;
  // Ctrl+S: the new-note page creates the note, the note's page saves it
  const forceSave = useRef(() => undefined as unknown);
  forceSave.current = () => (isNew ? create() : saveNow());
  useEffect(() => onWindowEvent(FORCE_SAVE_EVENT, () => void forceSave.current()), []);

  // Taken over: the caret goes back into the tag field as it was, and a focus left on a
  // control of the new-note page goes to the note's heading, where one more key changes nothing.
  useLayoutEffect(() => {
    if (isNew) return;
    const handed = handedTags.current;
    handedTags.current = null;
    const field = tagsField.current?.input();
    if (handed && field) {
      const end = handed.value.length;
      tagsField.current?.replaceText(handed.value);
      field.focus();
      field.setSelectionRange(handed.selectionStart ?? end, handed.selectionEnd ?? end, handed.selectionDirection ?? 'none');
    }
    if (focusHeading.current) {
      focusHeading.current = false;
      if (focusIsLost()) headingOf(main.current)?.focus();
    }
  }, [isNew]);

  /**
   * The sign-in lapsed: the note's words that no save stored (the form, a title typed in its open
   * field, a tag typed and not added) are kept for this note and the state they build on, for
   * the page that shows it after the sign-in.
   */
  const keepNote = () => {
    if (!id) return false;
    flushMarkdown();
    const extra: Partial<NoteForm> = {};
    if (editingTitleNow.current) extra.title = storedTitle(titleDraftNow.current, untitled);
    const typedTag = tagsField.current?.text() ?? '';
    if (typedTag) extra.tags = [...addTag(autosave.read().tags, typedTag)];
    const words = autosave.unsavedWords(extra);
    if (!words) return true;
    const kept: KeptNote = { ...words.form, tagsChanged: words.tagsChanged, languageChosen: words.languageChosen };
    return keptDrafts.keep(keptNoteItem(id), kept, elsewhere.baseNow()?.version_number ?? null);
  };

  // What the page holds that no save has stored yet keeps it: a reload asks, and an in-app
  // move first saves the note (after a save that runs) and asks only when something is still
  // unsaved then: a failed save, or a comment (typed, being sent, or kept after a failure).
  useRegisterUnsavedChanges(!leaving && status !== 'saved', editorField, saveNow, keepNote);
  // a tag typed and not yet added: leaving the field adds it, and so does a move, which then saves the note
  const [tagTyped, setTagTyped] = useState(false);
  /**
   * A move saves the note with the typed tag while the field keeps it and takes keys; the tag
   * is added once it is stored as typed. Typed on meanwhile, the field holds the longer tag,
   * which the next save stores in its place: one tag, whole.
   */
  const saveTypedTag = useCallback(async () => {
    const field = tagsField.current;
    if (!field) return true;
    const typed = field.text();
    flushMarkdown();
    if (!(await saveForm({ tags: [...addTag(autosave.form.tags, typed)] }))) return false;
    if (tagsField.current?.text() === typed) tagsField.current.commit();
    return true;
  }, [flushMarkdown, saveForm, autosave.form.tags]);
  useRegisterUnsavedChanges(!leaving && !isNew && tagTyped, () => tagsField.current?.input(), saveTypedTag, keepNote);

  // A version stored elsewhere (another window, the folder scan, a session's insights saved
  // again): taken when nothing here is unsaved, else the words stay and the page says so, and
  // no save stores them over it until "Save my version".
  const titleTyped = editingTitle && storedTitle(titleDraft, untitled) !== form.title;
  const elsewhere = useStoredChange<Note>({
    stored: isNew ? undefined : storedNote,
    stamp: (stored) => stored.version_number,
    same: sameStoredNote,
    unsaved: status !== 'saved' || titleTyped || tagTyped,
    saving: status === 'saving',
    take: setToLoad,
  });
  stored.current = {
    base: elsewhere.baseNow,
    // the note as this save stored it: the next save builds on it, and reading it is no change
    saved: (version, request, base) =>
      elsewhere.stored(
        version.version_number,
        base && {
          ...base,
          version_id: version.version_id,
          version_number: version.version_number,
          body: request.body,
          title: request.title ?? base.title,
          tags: request.tags ?? base.tags,
          language_code: version.language_code,
        },
      ),
    refused: elsewhere.refused,
    changed: () => elsewhere.changedNow() !== null,
  };
  /**
   * What of the other state no version keeps once the person's is saved: a version keeps the
   * body and its language, while the note has one title and one set of tags, the person's then.
   */
  const replacedByMine = (other: Note): 'title' | 'tags' | 'both' | 'none' => {
    const title = other.title !== storedTitle(editingTitle ? titleDraft : form.title, untitled);
    const otherTags = other.tags ?? [];
    const tags = otherTags.length !== form.tags.length || otherTags.some((tag, index) => form.tags[index] !== tag);
    return title && tags ? 'both' : title ? 'title' : tags ? 'tags' : 'none';
  };
  const saveMine = () => {
    elsewhere.keepMine();
    // the person's version is the whole note they see, tags and language included
    autosave.claimEveryField();
    if (editingTitleNow.current && storedTitle(titleDraftNow.current, untitled) !== autosave.read().title) void saveTitleField();
    else if (tagTyped) void saveTypedTag();
    else void saveNow();
  };
  useRegisterUnsavedChanges(!leaving && comments.unsaved, comments.wordsField, comments.waitBeforeLeaving);

  // The note is gone, read so (as the window comes back, after a save) or met by a save.
  const readGone = !isNew && autosave.loaded && note.isError && isNotFoundError(note.error);
  if (readGone) goneNow.current = true;
  useEffect(() => {
    if (readGone) setGone(true);
  }, [readGone]);

  /**
   * What the page holds, as one note: the form, the words of an open title field, and a tag
   * typed and not added yet.
   */
  const wordsNow = (): NoteForm => {
    const shown = autosave.read();
    const typedTag = tagsField.current?.text() ?? '';
    return {
      ...shown,
      title: storedTitle(editingTitleNow.current ? titleDraftNow.current : shown.title, untitled),
      tags: typedTag ? [...addTag(shown.tags, typedTag)] : shown.tags,
    };
  };
  const requestOf = (words: NoteForm) => ({
    title: words.title,
    body: words.content,
    tags: words.tags,
    ...(words.language !== 'auto' ? { language_code: words.language } : {}),
  });
  /**
   * "Keep as a new note", once the note is gone: a new note holds what the page holds, in the
   * gone note's project; words typed while it is made are stored into it too. Then the page
   * goes to it in place of the gone one.
   */
  const keepAsNewNote = async () => {
    if (keeping) return;
    flushMarkdown();
    setKeeping(true);
    setKeepFailed(false);
    let sent = wordsNow();
    try {
      const projectId = (note.currentData ?? note.data)?.project_id;
      const made = await createNote({ ...requestOf(sent), ...(projectId ? { project_id: projectId } : {}) }).unwrap();
      let version = made.version_number;
      for (let next = wordsNow(); !sameForm(next, sent); next = wordsNow()) {
        version = (await updateNote({ id: made.note_id, ...requestOf(next), base_version_number: version }).unwrap()).version_number;
        sent = next;
      }
      autosave.cancel();
      setKeptAs(made.note_id);
    } catch {
      setKeepFailed(true);
    } finally {
      setKeeping(false);
    }
  };
  // Kept as a new note: the page becomes that note's, in the gone note's place in the history.
  useEffect(() => {
    if (keptAs === null) return;
    toast.success(t('gone_kept'));
    navigate(createdNoteAddress(keptAs, returnParam), { replace: true });
    // once, as the note is made
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [keptAs]);

  // The passage a link asked for, 400 ms after the note shows, once per value.
  useEffect(() => {
    if (!autosave.loaded || !highlight) return;
    const timer = window.setTimeout(() => setArrival({ key: `${id}:${highlight}`, find: (text) => findHighlight(text, highlight) }), ARRIVAL_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [autosave.loaded, highlight, id]);

  // Deleting hands the note to the library, which deletes it with an undo.
  useEffect(() => {
    if (!deleting) return;
    navigate(libraryNotesTarget(returnTo), {
      replace: true,
      state: { pendingDeleteNote: { note_id: id, title: form.title.trim() || common('untitled') } },
    });
  }, [deleting, navigate, returnTo, id, form.title, common]);

  const highlights = useMemo<EditorHighlight[]>(
    () =>
      (annotations.data?.items ?? [])
        .filter((item) => item.type === 'highlight' && item.anchor && item.anchor.end_offset > item.anchor.start_offset)
        .map((item) => ({
          id: item.annotation_id,
          from: item.anchor?.start_offset ?? 0,
          to: item.anchor?.end_offset ?? 0,
          color: item.color,
          quote: item.anchor?.quote,
        })),
    [annotations.data],
  );

  const [panelContent, setPanelContent] = useState('');
  useEffect(() => {
    if (!panelOpen) return;
    const timer = window.setTimeout(() => setPanelContent(form.content), PANEL_QUERY_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [form.content, panelOpen]);
  const panelQuery = useMemo(
    () => (panelOpen ? referenceQuery(form.title, htmlPlainText(panelContent), form.tags) : ''),
    [panelOpen, form.title, panelContent, form.tags],
  );

  const onAnnotate = (kind: AnnotationKind, selection: EditorSelection, color?: HighlightColor) => {
    if (kind === 'comment') comments.ask(selection);
    else void sendAnnotation(kind, selection, color);
  };

  // The HTML-to-markdown converter is large and only the markdown mode and the
  // download use it: it loads the first time one of them runs.
  const switchToMarkdown = (on: boolean) => {
    flushMarkdown();
    if (!on) {
      setMarkdownMode(false);
      return;
    }
    void loadMarkdownMode().then((loaded) => {
      setMarkdownPane(() => loaded.MarkdownPane);
      setMarkdownText(loaded.htmlToMarkdown(form.content));
      setMarkdownMode(true);
    });
  };

  const switchMode = (next: 'view' | 'edit') => {
    flushMarkdown();
    setMode(next);
  };

  const insertLinks = () => {
    const cards = references.current.slice(0, 3);
    const links: RelatedLink[] = cards
      .map((card) => ({ title: card.title?.trim() || common('untitled'), href: referenceHref(card, here) }))
      .filter((link): link is RelatedLink => Boolean(link.href));
    const fresh = linksNotInNote(links, markdownMode ? markdownText : form.content, markdownMode ? 'markdown' : 'rich');
    if (fresh.length === 0) {
      toast.info(t('links_already_inserted'));
      return;
    }
    if (markdownMode) {
      const next = appendLinksMarkdown(markdownText, fresh, t('related_links'));
      pendingMarkdown.current = null;
      setMarkdownText(next);
      setBodyAsStored(false);
      autosave.change({ content: markdownAsHtml(next) });
    } else {
      autosave.change({ content: appendLinksHtml(form.content, fresh, t('related_links')) });
    }
    toast.success(t('links_inserted', { count: fresh.length }));
  };

  const download = async () => {
    const markdown = markdownMode ? markdownText : (await loadHtmlToMarkdown())(form.content);
    const untitled = common('untitled');
    downloadText(noteFileName(form.title, id, untitled), noteMarkdownFile(form.title, form.tags, markdown, untitled), NOTE_FILE_TYPE);
  };

  const startTitleEdit = () => {
    titleFocus.opening();
    typeTitle(form.title);
    setTitleFailed(false);
    openTitleField(true);
  };
  /**
   * Saves the words of the open title field, which stays open and takes keys meanwhile; true
   * when they are stored. A failure leaves them in the field with the error, ready to be sent
   * again; the note keeps its stored title meanwhile.
   */
  const saveTitleField = async (): Promise<boolean> => {
    const next = storedTitle(titleDraftNow.current, untitled);
    flushMarkdown();
    const saved = await autosave.saveTitle(next);
    if (saved.ok) {
      setTitleFailed(false);
      return true;
    }
    // the note changed elsewhere: the title stays in its field, unsaved, and the page says why
    if (saved.held) return false;
    if (saved.error === undefined || saved.error === null || isPermanentError(saved.error)) {
      toast.error(common('save_failed_retry'));
    }
    setTitleFailure(saved.error ?? null);
    setTitleFailed(true);
    return false;
  };
  /**
   * Ends the title's edit, saving it unless asked not to; true when nothing of it is left
   * unsaved. The field closes once its words are stored, unless more were typed into it during
   * the save (those stay, and are saved when it is left again); the focus goes back to "Edit"
   * only when it is still in the field then.
   */
  const finishTitleEdit = async (save: boolean): Promise<boolean> => {
    if (!editingTitleNow.current) return true;
    const closeField = () => {
      if (document.activeElement === titleFocus.field.current) titleFocus.closingByKeyboard();
      openTitleField(false);
    };
    if (!save) {
      setTitleFailed(false);
      closeField();
      return true;
    }
    const typed = titleDraftNow.current;
    if (!(await saveTitleField())) return false;
    if (editingTitleNow.current && titleDraftNow.current === typed) closeField();
    return true;
  };
  // The title field saves when it is left: a reload asks, and an in-app move saves it first,
  // with the field open, so that keys typed meanwhile land in it and are saved in turn. After a
  // failure and "Stay", the focus goes back to the field with the words.
  useRegisterUnsavedChanges(!leaving && titleTyped, () => titleFocus.field.current, saveTitleField, keepNote);

  // The edits are saved first, so that undoing the delete keeps them; a failed save does not stop the delete.
  const handOverDelete = async () => {
    setConfirmDelete(false);
    await saveNow();
    autosave.cancel();
    setDeleting(true);
  };

  const togglePanel = () => {
    setPanelOpen((open) => {
      writeString(NOTE_PANEL_OPEN_STORAGE_KEY, open ? 'false' : 'true');
      return !open;
    });
  };

  if (!isNew && !autosave.loaded) {
    if (note.isError) {
      return (
        <PageFrame width="detail">
          <ErrorState
            level={1}
            title={isNotFoundError(note.error) ? t('not_found') : t('load_failed')}
            onRetry={() => void note.refetch()}
            backHref={returnTo}
          />
        </PageFrame>
      );
    }
    return (
      <PageFrame width="detail">
        <div role="status" aria-label={t('loading_note')} className={styles.loading}>
          <Skeleton width="30%" height={14} />
          <Skeleton width="60%" height={36} />
          <Skeleton height={240} />
        </div>
      </PageFrame>
    );
  }

  const data = note.currentData ?? note.data;
  const noteType = data?.note_type ?? 'standard';
  const shownTitle = form.title.trim() || common('untitled');
  const wide = !isNew && panelOpen;

  // The title field: the new-note page's, and the note page's while its title is edited, as
  // one element, so that a title typed through the create stays in the field it is typed in.
  const titleField = (
    <>
      <input
        ref={titleFocus.field}
        id={isNew ? 'new-note-title' : undefined}
        className={isNew ? styles.newTitle : styles.titleInput}
        value={isNew ? form.title : titleDraft}
        placeholder={isNew ? untitled : undefined}
        aria-label={t('title_label')}
        {...fieldErrorAttributes(titleErrorId, !isNew && titleFailed)}
        onChange={(event) => {
          // the field's words whatever the page is now: keys typed as the page takes the note
          // over reach this handler of the new-note page's last render
          typeTitle(event.target.value);
          if (isNew && !adopted.current) autosave.change({ title: event.target.value });
        }}
        onBlur={isNew ? undefined : () => void finishTitleEdit(true)}
        onKeyDown={(event) => {
          // a key that ends an input method's composition is the input method's
          if (isNew || isCompositionKey(event)) return;
          if (event.key === 'Enter') {
            event.preventDefault();
            void finishTitleEdit(true);
          } else if (event.key === 'Escape') {
            event.preventDefault();
            void finishTitleEdit(false);
          }
        }}
      />
      {!isNew && titleFailed ? <FieldError id={titleErrorId}>{common('save_failed_retry')}</FieldError> : null}
    </>
  );

  const header = isNew ? (
    <DetailHeader
      key="head"
      title={t('new_note')}
      icon={
        <Link to={returnTo} className={styles.iconLink} aria-label={common('back')}>
          <ArrowLeft size={18} aria-hidden="true" />
        </Link>
      }
      titleEditor={titleField}
      actions={
        <>
          <ButtonLink to={returnTo}>{common('cancel')}</ButtonLink>
          <Button
            variant="primary"
            onMouseDown={creation.keepCaret}
            onClick={() => void create()}
            disabled={!creation.hasContent || creation.busy}
            loading={creation.busy}
          >
            {creation.busy ? t('saving') : t('create_note')}
          </Button>
        </>
      }
    />
  ) : (
    <DetailHeader
      key="head"
      title={shownTitle}
      titleEditor={editingTitle ? titleField : undefined}
      titleAction={
        <Button ref={titleFocus.opener} size="sm" variant="ghost" onClick={startTitleEdit} aria-label={t('edit_title')}>
          <Pencil size={14} aria-hidden="true" />
          {t('edit')}
        </Button>
      }
      meta={
        form.tags.length > 0 ? (
          <InlineList className={styles.tagLine} aria-label={t('details_tags')}>
            {form.tags.map((tag) => (
              <li key={tag}>#{tag}</li>
            ))}
          </InlineList>
        ) : null
      }
      actions={
        <>
          {/* a title the service refused is words not stored: the status says so beside the field,
              as it does for words in the title or tag field held back over a change stored elsewhere */}
          <SaveStatus
            status={gone ? 'gone' : titleFailed ? 'error' : status === 'saved' && elsewhere.changed && (titleTyped || tagTyped) ? 'changed' : status}
            savedAt={autosave.savedAt}
            failure={titleFailed ? titleFailure : autosave.failure}
          />
          <ProjectMoveMenu docId={id} currentProjectId={data?.project_id ?? null} />
          <div className={styles.segmented} role="group" aria-label={t('mode_label')}>
            <button type="button" aria-pressed={mode === 'view'} onClick={() => switchMode('view')}>
              {t('view')}
            </button>
            <button type="button" aria-pressed={mode === 'edit'} onClick={() => switchMode('edit')}>
              {t('edit')}
            </button>
          </div>
          {mode === 'edit' ? (
            <Button size="sm" onClick={() => switchToMarkdown(!markdownMode)} data-testid="markdown-switch">
              {markdownMode ? t('rich_text') : t('markdown')}
            </Button>
          ) : null}
          <MenuButton
            label={t('more_options')}
            data-testid="note-more"
            items={[
              { key: 'save', label: t('save_now'), icon: <Save size={14} aria-hidden="true" />, onSelect: () => void saveNow() },
              { key: 'download', label: t('download_markdown'), icon: <Download size={14} aria-hidden="true" />, onSelect: () => void download() },
              { key: 'delete', label: t('delete_note'), icon: <Trash2 size={14} aria-hidden="true" />, onSelect: () => setConfirmDelete(true), danger: true },
            ]}
          >
            <MoreHorizontal size={16} aria-hidden="true" />
          </MenuButton>
        </>
      }
    />
  );

  // A failed create's alert stays until the note is sent again: the words typed on after it are
  // still not stored, and a person typing on through the create would not see it otherwise.
  const newNotice = creation.failed ? (
    <Notice key="notice" tone="error" role="alert">
      {common('save_failed_retry')}{' '}
      <Button size="sm" onClick={() => void create()}>
        {common('try_again')}
      </Button>
    </Notice>
  ) : !creation.hasContent ? (
    <p key="notice" className={styles.muted}>
      {t('create_hint')}
    </p>
  ) : null;

  const newDetailsToggle = `${creation.detailsOpen ? t('hide') : t('show')} ${[t('details_tags'), t('details_language')].join(' · ')} ${common('optional')}`;
  const newSide = (
    <div key="side" className={styles.newSide}>
      <button
        type="button"
        className={styles.detailsToggle}
        aria-expanded={creation.detailsOpen}
        onClick={() => creation.setDetailsOpen((open) => !open)}
      >
        {creation.detailsOpen ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
        {newDetailsToggle}
      </button>
      {creation.detailsOpen ? (
        <Card as="div" padding="sm" radius="md" className={styles.detailsPanel} data-testid="note-details">
          <FieldRow label={t('details_tags')} stacked>
            <TagsInput ref={tagsField} tags={form.tags} onChange={creation.setTags} onPendingChange={creation.setTagTyped} />
          </FieldRow>
          <FieldRow label={t('details_language')} stacked>
            <LanguageMenu value={form.language} onChange={creation.setLanguage} />
          </FieldRow>
        </Card>
      ) : null}
    </div>
  );

  const detailsToggle = `${detailsOpen ? t('hide') : t('show')} ${[t('details_tags'), t('details_language'), t('details_actions'), t('details_info')].join(' · ')}`;
  const details = (
    <div key="details" className={styles.details}>
      <button type="button" className={styles.detailsToggle} aria-expanded={detailsOpen} onClick={() => setDetailsOpen((open) => !open)}>
        {detailsOpen ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
        {detailsToggle}
      </button>
      {detailsOpen ? (
        <Card as="div" padding="sm" radius="md" className={styles.detailsPanel} data-testid="note-details">
          <FieldRow label={t('details_tags')}>
            <TagsInput
              ref={tagsField}
              tags={form.tags}
              onChange={(tags) => autosave.change({ tags })}
              onPendingChange={setTagTyped}
            />
          </FieldRow>
          <FieldRow label={t('details_language')}>
            <LanguageMenu value={form.language} onChange={(language) => autosave.change({ language })} />
          </FieldRow>
          {noteType === 'standard' ? (
            <FieldRow label={t('details_actions')}>
              <ThinkAboutButton itemId={id} contentType="note" title={form.title} />
            </FieldRow>
          ) : null}
          <FieldRow label={t('details_info')}>
            <span className={styles.muted}>
              {t('created', { time: formatRelativeTime(data?.created_at ?? '', common, locale) })} ·{' '}
              {t('updated', { time: formatRelativeTime(data?.updated_at ?? '', common, locale) })}
            </span>
          </FieldRow>
        </Card>
      ) : null}
    </div>
  );

  // The editor: the same one from the new-note page on, through the create, on the note's page.
  const body =
    !isNew && mode === 'edit' && markdownMode && MarkdownPane ? (
      <MarkdownPane
        text={markdownText}
        onChange={(text) => {
          pendingMarkdown.current = text;
          hold();
          setMarkdownText(text);
        }}
      />
    ) : (
      <LazyNoteEditor
        content={form.content}
        storedBody={bodyAsStored}
        onChange={(html) => {
          setBodyAsStored(false);
          autosave.change({ content: html });
        }}
        editable={isNew || mode === 'edit'}
        placeholder={isNew ? t('editor_placeholder') : undefined}
        ariaLabel={t('note_body')}
        onReady={(view) => {
          editorView.current = view;
        }}
        docId={isNew ? undefined : id}
        onAnnotate={isNew ? undefined : onAnnotate}
        highlights={isNew ? undefined : highlights}
        arrival={isNew ? undefined : arrival}
        reselect={isNew ? undefined : reselect}
      />
    );

  return (
    <PageFrame width={wide ? 'full' : 'detail'}>
      <div className={wide ? styles.withPanel : undefined}>
        <div
          className={styles.main}
          ref={main}
          onFocus={isNew ? creation.noteField : undefined}
          onCompositionStart={isNew ? creation.onCompositionStart : undefined}
          onCompositionEnd={isNew ? creation.onCompositionEnd : undefined}
        >
          {isNew ? null : <Breadcrumb key="crumbs" items={[{ label: t('library'), href: returnTo }, { label: shownTitle }]} />}
          {header}
          {isNew ? null : gone ? (
            <NoteGoneNotice key="folder" file={data?.local_file} onKeep={() => void keepAsNewNote()} keeping={keeping} failed={keepFailed} />
          ) : (
            <FolderNoteNotice key="folder" file={data?.local_file} />
          )}
          {!isNew && !gone && elsewhere.changed ? (
            <StoredChangeNotice
              key="stored-change"
              other={[
                { label: t('title_label'), text: elsewhere.changed.title || untitled },
                { label: t('note_body'), text: noteBodyText(elsewhere.changed.body) },
                { label: t('details_tags'), text: (elsewhere.changed.tags ?? []).map((tag) => `#${tag}`).join(' ') },
              ]}
              keeps="versions"
              keepsText={t('stored_keeps', { replaced: replacedByMine(elsewhere.changed) })}
              onSaveMine={saveMine}
              saving={status === 'saving'}
              wordsField={() => (editingTitleNow.current ? titleFocus.field.current : editorField())}
            />
          ) : null}
          {isNew ? newNotice : details}
          {isNew ? null : <KeptComments key="kept" ref={comments.keptList} kept={comments.kept} onRetry={(key) => void comments.retry(key)} onDiscard={comments.discard} />}
          <div key="row" className={isNew ? styles.newBody : styles.contentRow}>
            <div className={styles.content}>{body}</div>
            {isNew ? (
              newSide
            ) : (
              <button
                key="toggle"
                type="button"
                className={styles.panelToggle}
                aria-expanded={panelOpen}
                aria-label={`${panelOpen ? t('collapse') : t('expand')} ${t('tab_references')}`}
                onClick={togglePanel}
              >
                {panelOpen ? <PanelRightClose size={16} aria-hidden="true" /> : <PanelRightOpen size={16} aria-hidden="true" />}
              </button>
            )}
          </div>
        </div>
        {wide ? (
          <Suspense
            fallback={
              <aside className={styles.sidePanel} aria-busy="true">
                <Skeleton height={32} />
                <Skeleton height={160} />
              </aside>
            }
          >
            <SidePanel
              noteId={id}
              noteType={noteType}
              title={form.title}
              query={panelQuery}
              returnTo={here}
              onReferences={(cards) => {
                references.current = cards;
              }}
              onInsertLinks={insertLinks}
            />
          </Suspense>
        ) : null}
      </div>

      <ConfirmDialog
        isOpen={confirmDelete}
        variant="danger"
        title={t('confirm_delete_title', { name: shownTitle })}
        description={t('confirm_delete_description', { name: shownTitle })}
        confirmLabel={t('delete_note')}
        cancelLabel={common('cancel')}
        testIdBase="confirm-delete-note"
        onCancel={() => setConfirmDelete(false)}
        onConfirm={() => void handOverDelete()}
      />
      <CommentDialog fieldRef={comments.field} draft={comments.draft} onChange={comments.edit} onCancel={comments.cancel} onSubmit={() => void comments.submit()} />
    </PageFrame>
  );
}
