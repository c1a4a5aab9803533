import { ArrowLeft, ChevronDown, ChevronUp } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { FORCE_SAVE_EVENT, onWindowEvent } from '../../api/windowEvents';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice } from '../../components/Controls';
import { LazyNoteEditor } from '../../components/editor/LazyNoteEditor';
import type { EditorView } from 'prosemirror-view';
import { FieldRow } from '../../components/Form';
import { addTag, normalizeTag, TagsInput, type TagsInputHandle } from '../../components/TagsInput';
import { useCreateNoteMutation, useLazyGetNoteQuery, useUpdateNoteMutation } from '../../features/notes';
import { useGetSourceQuery } from '../../features/sources';
import { useProject, useRegisterUnsavedChanges } from '../../layout';
import { loadMarkdown } from '../../lib/markdownLoader';
import { htmlPlainText } from '../../lib/noteBody';
import { focusIsLost } from '../../lib/focus';
import { safeReturnPath } from '../../lib/returnPath';
import { useStillMounted } from '../../lib/useStillMounted';
import { NOTE_DRAFT_STORAGE_PREFIX, readSessionString, removeSessionKey } from '../../lib/storage';
import { editsSinceSent, offerNoteHandoff, storedTitle, withdrawNoteHandoff, type CaretPlace, type NoteHandoff } from './handoff';
import { LanguageMenu } from './LanguageMenu';
import { languageChoice } from './languages';
import type { NoteForm } from './useNoteAutosave';
import styles from './notes.module.css';

const DEFAULT_BACK = '/library?tab=notes';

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

const sameAs = (a: NoteForm, b: NoteForm) =>
  a.title === b.title && a.content === b.content && a.language === b.language && a.tags.join('\n') === b.tags.join('\n');

const hasWords = (form: NoteForm) => Boolean(form.title.trim()) || Boolean(htmlPlainText(form.content));

export function NewNotePage() {
  const t = useTranslations('notes');
  const common = useTranslations('common');
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const { scope } = useProject();
  const returnParam = params.get('returnTo');
  const back = safeReturnPath(returnParam, DEFAULT_BACK);
  const sourceId = params.get('source_id')?.trim() || null;
  const draftId = params.get('draft_id')?.trim() || null;

  const initial = useMemo<NoteForm>(
    () => ({ title: params.get('title') ?? '', content: '', tags: tagsFromParam(params.get('tags')), language: 'auto' }),
    // the address's first values only
    [],
  );
  const [form, setFormState] = useState<NoteForm>(initial);
  /** The form as typed, ahead of the render that shows it. */
  const formRef = useRef(form);
  const setForm = useCallback((next: (current: NoteForm) => NoteForm) => {
    formRef.current = next(formRef.current);
    setFormState(formRef.current);
  }, []);
  const [detailsOpen, setDetailsOpen] = useState(Boolean(sourceId) || initial.tags.length > 0);
  const [failed, setFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [createNote] = useCreateNoteMutation();
  const [updateNote] = useUpdateNoteMutation();
  const [readNote] = useLazyGetNoteQuery();
  const languageChosen = useRef(false);
  const tagsSet = useRef(initial.tags.length > 0);

  // A failed create's alert stays until the note is sent again: the words typed on after it are
  // still not stored, and a person typing on through the create would not see it otherwise.
  const edit = (patch: Partial<NoteForm>) => setForm((current) => ({ ...current, ...patch }));

  // A draft left by another page: its markdown as HTML, its tags when there are none yet.
  const draftRead = useRef(false);
  useEffect(() => {
    if (!draftId || draftRead.current) return;
    draftRead.current = true;
    const draft = readNoteDraft(draftId);
    if (!draft) return;
    if (draft.tags.length > 0) {
      tagsSet.current = true;
      setDetailsOpen(true);
    }
    setForm((current) => ({ ...current, tags: current.tags.length > 0 ? current.tags : draft.tags }));
    // The body's markdown becomes HTML once the markdown conversion has loaded.
    void loadMarkdown().then(({ markdownToHtml }) => {
      const html = markdownToHtml(draft.body);
      setForm((current) => ({ ...current, content: htmlPlainText(current.content) ? current.content : html }));
    });
  }, [draftId, setForm]);

  // A source to start from: its title and text fill what is still empty.
  const source = useGetSourceQuery(sourceId ?? '', { skip: !sourceId });
  const sourceRead = useRef(false);
  useEffect(() => {
    const data = source.data;
    if (!data || sourceRead.current) return;
    sourceRead.current = true;
    const pick = (...values: (string | null | undefined)[]) => values.find((value) => value && value.trim())?.trim() ?? '';
    // The source's text is markdown: the form takes it once the markdown conversion has loaded.
    void loadMarkdown().then(({ markdownToHtml }) => {
      setForm((form) => {
        const next = { ...form };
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
  }, [source.data, setForm]);

  // The page opens with the caret in the title, unless the person is already elsewhere.
  const titleField = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    const title = titleField.current;
    if (!title || !focusIsLost()) return;
    title.focus();
    title.setSelectionRange(title.value.length, title.value.length);
  }, []);

  // Where the caret is: the note page that opens in this one's place puts it there again.
  const editorView = useRef<EditorView | null>(null);
  const tagsField = useRef<TagsInputHandle>(null);
  const caretNow = (): CaretPlace | null => {
    const active = document.activeElement;
    const title = titleField.current;
    if (title && active === title) return { field: 'title', start: title.selectionStart ?? title.value.length, end: title.selectionEnd ?? title.value.length };
    const view = editorView.current;
    if (view && !view.isDestroyed && active && view.dom.contains(active)) {
      const { anchor, head } = view.state.selection;
      return { field: 'body', anchor, head };
    }
    const tags = tagsField.current?.input();
    if (tags && active === tags) return { field: 'tags', start: tags.selectionStart ?? tags.value.length, end: tags.selectionEnd ?? tags.value.length };
    return null;
  };
  /** The field the caret was last in: after "Stay" on a question about the words, the focus goes back to it. */
  const lastField = useRef<CaretPlace['field']>('title');
  const noteField = () => {
    const caret = caretNow();
    if (caret) lastField.current = caret.field;
  };
  const wordsField = (): HTMLElement | null | undefined => {
    if (lastField.current === 'tags') return tagsField.current?.input();
    if (lastField.current === 'title') return titleField.current;
    const view = editorView.current;
    return view && !view.isDestroyed ? view.dom : null;
  };
  /** The caret and the typed tag as the page left them, read before its fields went away. */
  const leftWith = useRef<Pick<NoteHandoff, 'caret' | 'tagText'> | null>(null);
  useLayoutEffect(() => {
    leftWith.current = null;
    return () => {
      leftWith.current = { caret: caretNow(), tagText: tagsField.current?.text() ?? '' };
    };
    // read once, as the page goes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The body's text is read from its HTML once per change of the body, not on every render.
  const bodyText = useMemo(() => htmlPlainText(form.content), [form.content]);
  const hasContent = Boolean(form.title.trim()) || Boolean(bodyText);
  // a tag typed and not yet added counts too: leaving the field adds it to the form
  const [tagTyped, setTagTyped] = useState(false);

  // The note is created while the person goes on typing: the form sent is remembered, and
  // what was typed since goes to the note page that opens (or, when the person goes
  // elsewhere meanwhile, into a version of the note before the page is left).
  const sent = useRef<NoteForm | null>(null);
  // the form sent as a state too: the guard hears of words typed since on the render it changes
  const [sentForm, setSentForm] = useState<NoteForm | null>(null);
  const rememberSent = (form: NoteForm | null) => {
    sent.current = form;
    setSentForm(form);
  };
  const creating = useRef<Promise<string | null> | null>(null);
  const [createdId, setCreatedId] = useState<string | null>(null);
  const createdRef = useRef<string | null>(null);
  /**
   * The note is created and its page opens in this one's place: from the create's answer (or a
   * press that opens a note created earlier) until the page has moved, the pressed button stays
   * busy and another press, or Ctrl+S, changes nothing.
   */
  const [openingNote, setOpeningNote] = useState(false);
  const openingRef = useRef(false);
  const startOpening = useCallback((on: boolean) => {
    openingRef.current = on;
    setOpeningNote(on);
  }, []);
  /** The note page is read: the guard lets the form go and the page moves. */
  const [moving, setMoving] = useState(false);
  /** The person leaves for another page: the note page is not opened. */
  const leaving = useRef(false);
  const mounted = useStillMounted();

  const handoff = useCallback(
    (): NoteHandoff => ({
      sent: sent.current ?? formRef.current,
      latest: formRef.current,
      languageChosen: languageChosen.current,
      ...(leftWith.current ?? { caret: caretNow(), tagText: tagsField.current?.text() ?? '' }),
    }),
    // reads refs only
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const openNote = useCallback(async (id: string) => {
    // the note page shows the stored note at once, with what was typed since on top: read it first
    try {
      await readNote(id, true).unwrap();
    } catch {
      // the note page reads it again
    }
    if (!mounted.current) return;
    if (leaving.current) startOpening(false);
    else setMoving(true);
  }, [readNote, mounted, startOpening]);

  const create = async () => {
    if (openingRef.current) return;
    const created = createdRef.current;
    if (created) {
      // created while the person stayed on this page after a question: open it now
      leaving.current = false;
      startOpening(true);
      void openNote(created);
      return;
    }
    const form = formRef.current;
    if (creating.current || !hasWords(form)) return;
    setFailed(false);
    setSaving(true);
    rememberSent(form);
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
    if (!mounted.current) return;
    setSaving(false);
    if (!id) {
      rememberSent(null);
      setFailed(true);
      return;
    }
    if (draftId) removeSessionKey(`${NOTE_DRAFT_STORAGE_PREFIX}${draftId}`);
    createdRef.current = id;
    setCreatedId(id);
    offerNoteHandoff(id, handoff);
    if (leaving.current) return;
    startOpening(true);
    void openNote(id);
  };
  const createRef = useRef(create);
  createRef.current = create;
  useEffect(() => onWindowEvent(FORCE_SAVE_EVENT, () => void createRef.current()), []);
  // an offer the note page never took goes with the page
  useEffect(() => () => {
    if (createdRef.current) withdrawNoteHandoff(createdRef.current, handoff);
  }, [handoff]);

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
    const typedTag = tagsField.current?.text() ?? '';
    const form = formRef.current;
    const latest = typedTag ? { ...form, tags: [...addTag(form.tags, typedTag)] } : form;
    const edits = editsSinceSent({ sent: base, latest, languageChosen: languageChosen.current, tagText: '', caret: null }, common('untitled'));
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
    if (typedTag && tagsField.current?.text() === typedTag) tagsField.current.commit();
    // stored: the form stands as sent, unless more was typed meanwhile
    rememberSent(sameAs(formRef.current, latest) ? formRef.current : latest);
    return true;
  };
  const created = createdId !== null || saving;
  const busy = saving || openingNote;
  const typedSinceSent = sentForm !== null && (form !== sentForm || tagTyped);
  useRegisterUnsavedChanges(!moving && (created ? typedSinceSent : tagTyped || !sameAs(form, initial)), wordsField, saveBeforeLeaving);

  // Open the note once the unsaved-changes guard has let go of the form. The note page takes
  // this page's place in the history: Back from it goes where the person came from.
  useEffect(() => {
    if (!moving || !createdId) return;
    const path = `/notes/${encodeURIComponent(createdId)}`;
    navigate(returnParam && safeReturnPath(returnParam, '') ? `${path}?returnTo=${encodeURIComponent(returnParam)}` : path, { replace: true });
  }, [moving, createdId, navigate, returnParam]);

  // A press on "Create note" with the mouse leaves the caret where the person was typing.
  const keepCaret = (event: MouseEvent<HTMLButtonElement>) => {
    if (caretNow()) event.preventDefault();
  };

  const detailsToggle = `${detailsOpen ? t('hide') : t('show')} ${[t('details_tags'), t('details_language')].join(' · ')} ${common('optional')}`;

  return (
    <div className={styles.newNote} onFocus={noteField}>
      <h1 className="sr-only">{t('new_note')}</h1>
      <header className={styles.newHeader}>
        <Link to={back} className={styles.iconLink} aria-label={common('back')}>
          <ArrowLeft size={18} aria-hidden="true" />
        </Link>
        <label className="sr-only" htmlFor="new-note-title">
          {t('title_label')}
        </label>
        <input
          ref={titleField}
          id="new-note-title"
          className={styles.newTitle}
          value={form.title}
          placeholder={common('untitled')}
          onChange={(event) => edit({ title: event.target.value })}
        />
        <ButtonLink to={back}>{common('cancel')}</ButtonLink>
        <Button variant="primary" onMouseDown={keepCaret} onClick={() => void create()} disabled={!hasContent || busy} loading={busy}>
          {busy ? t('saving') : t('create_note')}
        </Button>
      </header>
      {failed ? (
        <Notice tone="error" role="alert">
          {common('save_failed_retry')}{' '}
          <Button size="sm" onClick={() => void create()}>
            {common('try_again')}
          </Button>
        </Notice>
      ) : !hasContent ? (
        <p className={styles.muted}>{t('create_hint')}</p>
      ) : null}
      <div className={styles.newBody}>
        <div className={styles.content}>
          <LazyNoteEditor
            content={form.content}
            onChange={(html) => edit({ content: html })}
            onReady={(view) => {
              editorView.current = view;
            }}
            placeholder={t('editor_placeholder')}
            ariaLabel={t('note_body')}
          />
        </div>
        <div className={styles.newSide}>
          <button type="button" className={styles.detailsToggle} aria-expanded={detailsOpen} onClick={() => setDetailsOpen((open) => !open)}>
            {detailsOpen ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
            {detailsToggle}
          </button>
          {detailsOpen ? (
            <Card as="div" padding="sm" radius="md" className={styles.detailsPanel} data-testid="note-details">
              <FieldRow label={t('details_tags')} stacked>
                <TagsInput
                  ref={tagsField}
                  tags={form.tags}
                  onChange={(tags) => {
                    tagsSet.current = true;
                    edit({ tags });
                  }}
                  onPendingChange={setTagTyped}
                />
              </FieldRow>
              <FieldRow label={t('details_language')} stacked>
                <LanguageMenu
                  value={form.language}
                  onChange={(language) => {
                    languageChosen.current = language !== 'auto';
                    edit({ language });
                  }}
                />
              </FieldRow>
            </Card>
          ) : null}
        </div>
      </div>
    </div>
  );
}
