import { ChevronDown, ChevronUp, Download, MoreHorizontal, PanelRightClose, PanelRightOpen, Pencil, Save, Trash2 } from 'lucide-react';
import { lazy, Suspense, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ComponentType } from 'react';
import { useLocation, useNavigate, useParams, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { isNotFoundError, isPermanentError } from '../../api/errors';
import type { ContextCard } from '../../api/records';
import { useToast } from '../../api/toast';
import { FORCE_SAVE_EVENT, onWindowEvent } from '../../api/windowEvents';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Skeleton } from '../../components/Controls';
import { LazyNoteEditor, type AnnotationKind, type EditorHighlight, type EditorSelection, type HighlightColor } from '../../components/editor/LazyNoteEditor';
import { ErrorState } from '../../components/ErrorState';
import { MenuButton } from '../../components/MenuButton';
import { FieldError, fieldErrorAttributes, FieldRow } from '../../components/Form';
import { InlineList } from '../../components/ItemCard';
import { Breadcrumb, PageFrame } from '../../components/Page';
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
  useGetAnnotationsQuery,
  useGetNoteQuery,
  useUpdateNoteMutation,
  type RelatedLink,
  type UpdateNoteRequest,
} from '../../features/notes';
import { ProjectMoveMenu } from '../../features/projects';
import { ThinkAboutButton } from '../../features/sessions';
import { useRegisterUnsavedChanges } from '../../layout';
import { downloadText } from '../../lib/download';
import { focusIsLost, headingOf } from '../../lib/focus';
import { useEditFocus } from '../../lib/useEditFocus';
import { htmlPlainText, loadNoteBodyReader, noteBodyForEditor } from '../../lib/noteBody';
import { safeReturnPath } from '../../lib/returnPath';
import { NOTE_PANEL_OPEN_STORAGE_KEY, readString, writeString } from '../../lib/storage';
import { formatRelativeTime } from '../../lib/time';
import { CommentDialog, KeptComments } from './CommentDialog';
import { LanguageMenu } from './LanguageMenu';
import { languageChoice } from './languages';
import { loadedMarkdown, loadMarkdown } from '../../lib/markdownLoader';
import { SaveStatus } from './SaveStatus';
import { useComments } from './useComments';
import { editsSinceSent, readNoteHandoff, storedTitle, takeNoteHandoff, type NoteHandoff } from './handoff';
import { useNoteAutosave, type NoteForm } from './useNoteAutosave';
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

/**
 * One page per note: another note id mounts a fresh page, so nothing of the
 * previous note (its form, a pending autosave, the side panel's references)
 * can reach the next one.
 */
export function NoteDetailPage() {
  const { id = '' } = useParams();
  return <NoteDetail key={id} id={id} />;
}

function NoteDetail({ id }: { id: string }) {
  const t = useTranslations('notes');
  const common = useTranslations('common');
  const locale = useLocale();
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const returnTo = safeReturnPath(params.get('returnTo'), DEFAULT_BACK);
  const highlight = params.get('highlight');
  const here = `${location.pathname}${location.search}${location.hash}`;

  const note = useGetNoteQuery(id, { skip: !id });
  const annotations = useGetAnnotationsQuery(id, { skip: !id });
  const [updateNote] = useUpdateNoteMutation();
  const [createAnnotation] = useCreateAnnotationMutation();
  const saveVersion = useCallback((request: UpdateNoteRequest) => updateNote({ id, ...request }).unwrap(), [updateNote, id]);
  const untitled = common('untitled');
  // A note the new-note page just created comes with what was typed while it was created and
  // where the caret was: the page opens on the stored note at once, with those words on top
  // (unsaved until the autosave stores them), and the caret where it was.
  const [handoff] = useState<NoteHandoff | null>(() => readNoteHandoff(id));
  const [start] = useState(() => {
    const data = note.currentData;
    if (!handoff || !data || loadNoteBodyReader(data.body)) return null;
    return { stored: formOfNote(data), edits: editsSinceSent(handoff, untitled), languageChosen: handoff.languageChosen };
  });
  const autosave = useNoteAutosave({ save: saveVersion, start });
  const { form, status } = autosave;
  /**
   * The body is the note's as stored, not written here since: the editor reads it as stored
   * bodies are read. A body handed over by the new-note page is that page's editor's own, and
   * so is every body the editor or the markdown mode writes here: the editor reads them keeping
   * their white space, so that what the person typed is what they find.
   */
  const [bodyAsStored, setBodyAsStored] = useState(!handoff);
  /**
   * The hand-over as the new-note page left it, taken once as this page first shows (until
   * then that page may still take keys): what the page starts from and where the caret goes.
   */
  const lastHandoff = useRef<NoteHandoff | null>(null);
  const takeHandoff = () => (lastHandoff.current ??= takeNoteHandoff(id) ?? handoff);
  /** Markdown typed in the pane that is not note content yet. */
  const pendingMarkdown = useRef<string | null>(null);

  const [mode, setMode] = useState<'view' | 'edit'>('edit');
  const [markdownMode, setMarkdownMode] = useState(false);
  const [markdownText, setMarkdownText] = useState('');
  const [MarkdownPane, setMarkdownPane] = useState<ComponentType<MarkdownPaneProps> | null>(null);
  const titleHandedOver = handoff?.caret?.field === 'title';
  const [editingTitle, setEditingTitle] = useState(titleHandedOver);
  const [titleDraft, setTitleDraft] = useState(titleHandedOver ? (handoff?.latest.title ?? '') : '');
  const [titleFailed, setTitleFailed] = useState(false);
  const titleErrorId = useId();
  const [detailsOpen, setDetailsOpen] = useState(handoff?.caret?.field === 'tags');
  const [panelOpen, setPanelOpen] = useState(() => readString(NOTE_PANEL_OPEN_STORAGE_KEY) === 'true');
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [arrival, setArrival] = useState<{ key: string; find: (text: string) => { start: number; end: number } | null } | null>(null);
  const references = useRef<ContextCard[]>([]);

  // The note becomes the form once; loading saves nothing, but words handed over with it are
  // changes of the form.
  const loadedId = useRef<string | null>(start ? id : null);
  useEffect(() => {
    const data = note.currentData;
    if (!data || loadedId.current === id) return;
    const load = () => {
      loadedId.current = id;
      autosave.load(formOfNote(data));
      const last = takeHandoff();
      const handed = last ? editsSinceSent(last, untitled) : {};
      if (Object.keys(handed).length > 0) autosave.change(handed);
      setMarkdownMode(false);
      setMode('edit');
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
  }, [note.currentData, id, autosave, handoff, untitled]);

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
  const comments = useComments((selection, comment) => sendAnnotation('comment', selection, undefined, comment));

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
  useEffect(() => onWindowEvent(FORCE_SAVE_EVENT, () => void saveNow()), [saveNow]);

  // What the page holds that no save has stored yet keeps it: a reload asks, and an in-app
  // move first saves the note (after a save that runs) and asks only when something is still
  // unsaved then: a failed save, or a comment (typed, being sent, or kept after a failure).
  useRegisterUnsavedChanges(
    !deleting && (status === 'unsaved' || status === 'saving' || status === 'error'),
    () => main.current?.querySelector<HTMLElement>('[contenteditable="true"], textarea'),
    saveNow,
  );
  // a tag typed and not yet added: leaving the field adds it, and so does a move, which then saves the note
  const tagsField = useRef<TagsInputHandle>(null);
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
  useRegisterUnsavedChanges(!deleting && tagTyped, () => tagsField.current?.input(), saveTypedTag);
  useRegisterUnsavedChanges(!deleting && comments.unsaved, comments.wordsField, comments.waitBeforeLeaving);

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

  const titleFocus = useEditFocus(editingTitle);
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
    if (saved.error === undefined || saved.error === null || isPermanentError(saved.error)) {
      toast.error(common('save_failed_retry'));
    }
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
  useRegisterUnsavedChanges(editingTitle && storedTitle(titleDraft, untitled) !== form.title, () => titleFocus.field.current, saveTitleField);

  // Handed over by the new-note page: the caret goes where it was there, and with the focus on
  // nothing (a press on "Create note" from the keyboard) the note's heading takes it, where one
  // more key changes nothing. The body's editor is created once the hand-over is taken, in the
  // same task (a layout effect's update), with the last words and the caret after them.
  const bodyCaret = useRef<{ anchor: number; head: number } | null>(null);
  const [handoffTaken, setHandoffTaken] = useState(!handoff);
  const main = useRef<HTMLDivElement>(null);
  const arrived = useRef(false);
  useLayoutEffect(() => {
    if (!handoff || !autosave.loaded || arrived.current) return;
    arrived.current = true;
    // keys typed as this page came in, after it read the hand-over
    const fresh = lastHandoff.current === null;
    const last = takeHandoff() ?? handoff;
    if (start && fresh) {
      const edits = editsSinceSent(last, untitled);
      if (JSON.stringify(edits) !== JSON.stringify(start.edits)) autosave.change(edits);
      if (last.caret?.field === 'title' && last.latest.title !== titleDraftNow.current) typeTitle(last.latest.title);
    }
    if (last.tagText !== handoff.tagText) tagsField.current?.replaceText(last.tagText);
    const caret = last.caret;
    if (caret?.field === 'body') bodyCaret.current = { anchor: caret.anchor, head: caret.head };
    setHandoffTaken(true);
    if (caret?.field === 'title') {
      const field = titleFocus.field.current;
      field?.focus();
      field?.setSelectionRange(caret.start, caret.end);
    } else if (caret?.field === 'tags') {
      const field = tagsField.current?.input();
      field?.focus();
      field?.setSelectionRange(caret.start, caret.end);
    } else if (!caret && focusIsLost()) {
      headingOf(main.current)?.focus();
    }
    // once, as the note first shows
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autosave.loaded]);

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

  if (!autosave.loaded) {
    if (note.isError) {
      return (
        <PageFrame width="detail">
          <ErrorState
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
  const detailsToggle = `${detailsOpen ? t('hide') : t('show')} ${[t('details_tags'), t('details_language'), t('details_actions'), t('details_info')].join(' · ')}`;

  return (
    <PageFrame width={panelOpen ? 'full' : 'detail'}>
      <div className={panelOpen ? styles.withPanel : undefined}>
        <div className={styles.main} ref={main}>
          <Breadcrumb items={[{ label: t('library'), href: returnTo }, { label: shownTitle }]} />
          <DetailHeader
            title={shownTitle}
            titleEditor={
              editingTitle ? (
                <>
                  <input
                    ref={titleFocus.field}
                    className={styles.titleInput}
                    value={titleDraft}
                    aria-label={t('title_label')}
                    {...fieldErrorAttributes(titleErrorId, titleFailed)}
                    onChange={(event) => typeTitle(event.target.value)}
                    onBlur={() => void finishTitleEdit(true)}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter') {
                        event.preventDefault();
                        void finishTitleEdit(true);
                      } else if (event.key === 'Escape') {
                        event.preventDefault();
                        void finishTitleEdit(false);
                      }
                    }}
                  />
                  {titleFailed ? <FieldError id={titleErrorId}>{common('save_failed_retry')}</FieldError> : null}
                </>
              ) : undefined
            }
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
                {/* a title the service refused is words not stored: the status says so beside the field */}
                <SaveStatus status={titleFailed ? 'error' : status} savedAt={autosave.savedAt} />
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

          <div className={styles.details}>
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
                    defaultText={lastHandoff.current?.tagText ?? handoff?.tagText}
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

          <KeptComments ref={comments.keptList} kept={comments.kept} onRetry={(key) => void comments.retry(key)} onDiscard={comments.discard} />

          <div className={styles.contentRow}>
            <div className={styles.content}>
              {!handoffTaken ? null : mode === 'edit' && markdownMode && MarkdownPane ? (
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
                  editable={mode === 'edit'}
                  ariaLabel={t('note_body')}
                  caret={bodyCaret.current}
                  onReady={() => {
                    bodyCaret.current = null;
                  }}
                  docId={id}
                  onAnnotate={onAnnotate}
                  highlights={highlights}
                  arrival={arrival}
                />
              )}
            </div>
            <button
              type="button"
              className={styles.panelToggle}
              aria-expanded={panelOpen}
              aria-label={`${panelOpen ? t('collapse') : t('expand')} ${t('tab_references')}`}
              onClick={togglePanel}
            >
              {panelOpen ? <PanelRightClose size={16} aria-hidden="true" /> : <PanelRightOpen size={16} aria-hidden="true" />}
            </button>
          </div>
        </div>
        {panelOpen ? (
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
