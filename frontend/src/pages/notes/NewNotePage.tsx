import { ArrowLeft, ChevronDown, ChevronUp } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { FORCE_SAVE_EVENT, onWindowEvent } from '../../api/windowEvents';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice } from '../../components/Controls';
import { LazyNoteEditor } from '../../components/editor/LazyNoteEditor';
import { FieldRow } from '../../components/Form';
import { normalizeTag, TagsInput } from '../../components/TagsInput';
import { useCreateNoteMutation } from '../../features/notes';
import { useGetSourceQuery } from '../../features/sources';
import { useProject, useRegisterUnsavedChanges } from '../../layout';
import { loadMarkdown } from '../../lib/markdownLoader';
import { htmlPlainText } from '../../lib/noteBody';
import { safeReturnPath } from '../../lib/returnPath';
import { NOTE_DRAFT_STORAGE_PREFIX, readSessionString, removeSessionKey } from '../../lib/storage';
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
  const [form, setForm] = useState<NoteForm>(initial);
  const [detailsOpen, setDetailsOpen] = useState(Boolean(sourceId) || initial.tags.length > 0);
  const [failed, setFailed] = useState(false);
  const [createdId, setCreatedId] = useState<string | null>(null);
  const [createNote, { isLoading: saving }] = useCreateNoteMutation();
  const languageChosen = useRef(false);
  const tagsSet = useRef(initial.tags.length > 0);

  const edit = (patch: Partial<NoteForm>) => {
    setFailed(false);
    setForm((current) => ({ ...current, ...patch }));
  };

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
  }, [draftId]);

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
  }, [source.data]);

  // The body's text is read from its HTML once per change of the body, not on every render.
  const bodyText = useMemo(() => htmlPlainText(form.content), [form.content]);
  const hasContent = Boolean(form.title.trim()) || Boolean(bodyText);
  // a tag typed and not yet added counts too: leaving the field adds it to the form
  const [tagTyped, setTagTyped] = useState(false);
  useRegisterUnsavedChanges(createdId === null && (tagTyped || !sameAs(form, initial)));

  // The page leaves for the note once it is created: from the request on the form takes no
  // input, so that nothing typed after the request was built is lost.
  const locked = saving || createdId !== null;
  const create = async () => {
    if (saving || !hasContent || createdId) return;
    setFailed(false);
    try {
      const created = await createNote({
        title: form.title.trim() || common('untitled'),
        body: form.content,
        ...(languageChosen.current && form.language !== 'auto' ? { language_code: form.language } : {}),
        tags: tagsSet.current ? form.tags : [],
        ...(scope.scopeMode === 'project' && scope.projectId ? { project_id: scope.projectId } : {}),
      }).unwrap();
      if (draftId) removeSessionKey(`${NOTE_DRAFT_STORAGE_PREFIX}${draftId}`);
      setCreatedId(created.note_id);
    } catch {
      setFailed(true);
    }
  };
  const createRef = useRef(create);
  createRef.current = create;
  useEffect(() => onWindowEvent(FORCE_SAVE_EVENT, () => void createRef.current()), []);

  // Navigate once the unsaved-changes guard has let go of the form.
  useEffect(() => {
    if (!createdId) return;
    const path = `/notes/${encodeURIComponent(createdId)}`;
    navigate(returnParam && safeReturnPath(returnParam, '') ? `${path}?returnTo=${encodeURIComponent(returnParam)}` : path);
  }, [createdId, navigate, returnParam]);

  const detailsToggle = `${detailsOpen ? t('hide') : t('show')} ${[t('details_tags'), t('details_language')].join(' · ')} ${common('optional')}`;

  return (
    <div className={styles.newNote}>
      <h1 className="sr-only">{t('new_note')}</h1>
      <header className={styles.newHeader}>
        <Link to={back} className={styles.iconLink} aria-label={common('back')}>
          <ArrowLeft size={18} aria-hidden="true" />
        </Link>
        <label className="sr-only" htmlFor="new-note-title">
          {t('title_label')}
        </label>
        <input
          id="new-note-title"
          className={styles.newTitle}
          value={form.title}
          placeholder={common('untitled')}
          readOnly={locked}
          onChange={(event) => edit({ title: event.target.value })}
        />
        <ButtonLink to={back}>{common('cancel')}</ButtonLink>
        <Button variant="primary" onClick={() => void create()} disabled={!hasContent || saving || Boolean(createdId)} loading={saving}>
          {saving ? t('saving') : t('create_note')}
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
            editable={!locked}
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
                  tags={form.tags}
                  readOnly={locked}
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
                  disabled={locked}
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
