import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { Calendar, Check, MoreHorizontal } from 'lucide-react';
import { useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useLocale, useTranslations } from 'use-intl';
import { storedNowOf } from '../../../api/errors';
import { useToast } from '../../../api/toast';
import { Badge } from '../../../components/Badge';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { FieldError, fieldErrorAttributes } from '../../../components/Form';
import { IconButton } from '../../../components/Button';
import { StoredChangeNotice } from '../../../components/StoredChangeNotice';
import { useGetProjectsQuery } from '../../../features/projects';
import {
  LEGACY_PURPOSES,
  purposeLabelKey,
  sessionLanguageName,
  sessionProjectIds,
  statusClass,
  type SessionDetail,
  type SessionViewState,
} from '../../../features/sessions';
import { useRegisterUnsavedChanges } from '../../../layout';
import { isCompositionKey } from '../../../lib/keys';
import { useDrafts } from '../../../lib/useDrafts';
import { useEditFocus } from '../../../lib/useEditFocus';
import { baseFor } from '../../../lib/storedBase';
import { useStoredChange } from '../../../lib/useStoredChange';
import styles from '../sessions.module.css';

/**
 * Purposes of the header menu: the six the service takes. An older session's
 * "retro" or "drafting" is still labelled, with no item marked.
 */
const MENU_PURPOSES = ['general', 'ideation', 'analysis', 'synthesis', 'decision', 'learning'] as const;

export function headerDate(iso: string, locale: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', year: 'numeric' }).format(date);
}

export function SessionHeader({ view }: { view: SessionViewState }) {
  const t = useTranslations('sessions');
  const locale = useLocale();
  const toast = useToast();
  const { session, ops } = view;
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [titleFailed, setTitleFailed] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const cancelled = useRef(false);
  const projects = useGetProjectsQuery();
  // The title shows the last one entered while its rename runs, and the next edit starts
  // from it; renames are sent one after another.
  const storedTitles = useMemo(() => ({ [session.session_id]: session.topic ?? '' }), [session.session_id, session.topic]);
  const titles = useDrafts(storedTitles, '');
  const title = titles.value(session.session_id);

  const name = title.trim() || t('untitled_session');
  const status = statusClass(session.status);
  const legacy = (LEGACY_PURPOSES as readonly string[]).includes(session.purpose);
  const purpose = (MENU_PURPOSES as readonly string[]).includes(session.purpose) || legacy ? session.purpose : 'general';
  const purposeKey = purposeLabelKey(session.purpose);
  const projectId = sessionProjectIds(session.scope_project_ids)[0] ?? null;
  const language = session.language_code ? (sessionLanguageName(session.language_code) ?? t('language')) : null;

  const focus = useEditFocus(editing);
  /** Whether the title's field is open now, ahead of the render that shows it. */
  const editingNow = useRef(false);
  const openField = (open: boolean) => {
    editingNow.current = open;
    setEditing(open);
  };
  const titleErrorId = useId();
  /** The error of a rename that failed, while its words are still not stored. */
  const showTitleError = titleFailed && titles.unsaved(session.session_id);

  /** The title the open field started from: words typed in it are those that differ. */
  const openedWith = useRef('');
  const typed = editing && text !== openedWith.current;
  // A title stored elsewhere: an open field with nothing typed in it shows it (a closed one
  // follows it by itself); over words typed here, or kept by a failed rename, the header says
  // so, and no rename stores them until "Save my version". The session carries no stamp of its
  // title: the answer of the header's own rename is the session as it knows it stored, and a
  // read that shows the title a rename of its own replaced (one that left before the rename was
  // stored, or the page's read from before it) is older than that, not a change.
  const replaced = useRef(new Set<string>());
  const lastRead = useRef(session);
  if (lastRead.current.session_id !== session.session_id || !replaced.current.has(session.topic ?? '')) lastRead.current = session;
  const elsewhere = useStoredChange<SessionDetail>({
    stored: lastRead.current,
    same: (a, b) => (a.topic ?? '') === (b.topic ?? ''),
    unsaved: typed || titles.unsaved(session.session_id),
    saving: titles.saving(session.session_id),
    take: (item) => {
      if (!editingNow.current) return;
      openedWith.current = item.topic ?? '';
      setText(openedWith.current);
    },
  });

  const startEditing = () => {
    cancelled.current = false;
    focus.opening();
    openedWith.current = title;
    setText(title);
    openField(true);
  };
  /**
   * Saves the title being entered, or words a failed rename left unsaved, after a rename that
   * runs; true when they are stored. A failure opens the field again with the words it could
   * not store and its error, ready to be sent again.
   */
  const saveTitle = (): Promise<boolean> => {
    // the title changed elsewhere: the words stay, unsaved, until the person says
    if (elsewhere.changedNow()) return Promise.resolve(false);
    const id = session.session_id;
    const topic = text.trim();
    if (editing && !cancelled.current && topic && topic !== title) titles.set(id, topic);
    else if (!titles.unsaved(id)) return Promise.resolve(true);
    // each rename builds on the title the header last knew as stored: the one before it answers it
    const send = (value: string) => {
      const body = { topic: value };
      const builtOn = elsewhere.baseNow() ?? session;
      return ops.updateSession({ ...body, base: baseFor(builtOn, body) }).then((answer) => {
        replaced.current.add(builtOn.topic ?? '');
        replaced.current.delete(answer.topic ?? '');
        lastRead.current = answer;
        elsewhere.stored(null, answer);
      });
    };
    return titles.save(id, send).then(
      () => {
        setTitleFailed(false);
        return true;
      },
      (error: unknown) => {
        // refused as built on an older title: the words stay in the field, and the header shows the other one
        const current = storedNowOf<SessionDetail>(error);
        if (current) elsewhere.refused(current);
        setTitleFailed(current === null);
        if (!editingNow.current && titles.unsaved(id)) {
          cancelled.current = false;
          focus.reopening();
          setText(titles.value(id));
          openField(true);
        }
        return false;
      },
    );
  };
  const leave = () => {
    // words typed over a title changed elsewhere stay in the open field, with the notice beside it
    if (!cancelled.current && typed && elsewhere.changedNow()) return;
    openField(false);
    if (!cancelled.current) void saveTitle();
  };
  const saveMine = () => {
    elsewhere.keepMine();
    openedWith.current = text;
    void saveTitle();
  };
  // the title field saves when it is left: a reload asks, an in-app move saves it first; words
  // a failed rename left in the field keep asking until they are stored or given up (Escape),
  // and after "Stay" the focus is back in the field with them
  useRegisterUnsavedChanges(
    (editing && text.trim() !== '' && text.trim() !== title) || titles.unsaved(session.session_id),
    () => focus.field.current,
    saveTitle,
  );
  const onTitleKey = (event: KeyboardEvent<HTMLInputElement>) => {
    // the Enter or Escape that ends a composition only ends it: the field stays open
    if (isCompositionKey(event)) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      focus.closingByKeyboard();
      event.currentTarget.blur();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      // the stored title again: words an earlier rename could not store are given up too
      cancelled.current = true;
      if (!titles.saving(session.session_id)) titles.discard(session.session_id);
      setTitleFailed(false);
      setText(session.topic ?? '');
      focus.closingByKeyboard();
      event.currentTarget.blur();
    }
  };

  const update = (body: Parameters<typeof ops.updateSession>[0], withToast: boolean) => {
    ops.updateSession(body).catch(() => {
      if (withToast) toast.error(t('update_failed'));
      setError(t('refresh_to_retry'));
    });
  };

  const remove = async () => {
    setDeleting(true);
    try {
      await ops.deleteSession();
    } catch {
      toast.error(t('delete_failed'));
      setError(t('delete_failed'));
      setDeleting(false);
      setConfirmDelete(false);
    }
  };

  const moveTargets = (projects.data?.items ?? []).filter((project) => project.project_id !== projectId && !project.archived_at);

  return (
    <header className={styles.header} data-testid="session-header">
      <div className={styles.headerTop}>
        <span className={styles.statusDot} data-status={status} aria-hidden="true" />
        {editing ? (
          <input
            ref={focus.field}
            className={styles.titleInput}
            value={text}
            aria-label={t('title_label')}
            {...fieldErrorAttributes(titleErrorId, showTitleError)}
            onChange={(event) => setText(event.target.value)}
            onKeyDown={onTitleKey}
            onBlur={leave}
            data-testid="session-title-input"
          />
        ) : (
          <h1 className={styles.titleHeading}>
            <button ref={focus.opener} type="button" className={styles.titleButton} title={t('edit')} onClick={startEditing} data-testid="session-title">
              {name}
            </button>
          </h1>
        )}
        <Badge tone={status === 'active' ? 'accent' : 'muted'} size="sm" data-testid="session-status">
          {t(`status_${status}`)}
        </Badge>
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <IconButton label={t('more_actions')} icon={<MoreHorizontal size={16} aria-hidden="true" />} data-testid="session-menu" />
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content className={styles.menu} align="end" sideOffset={4} loop>
              <DropdownMenu.Label className={styles.menuLabel}>{t('purpose')}</DropdownMenu.Label>
              <DropdownMenu.RadioGroup
                value={purpose}
                onValueChange={(next) => {
                  if (next !== purpose) update({ purpose: next }, true);
                }}
              >
                {MENU_PURPOSES.map((value) => (
                  <DropdownMenu.RadioItem key={value} value={value} className={styles.menuItem} data-testid={`purpose-${value}`}>
                    <DropdownMenu.ItemIndicator className={styles.menuCheck}>
                      <Check size={12} aria-hidden="true" />
                    </DropdownMenu.ItemIndicator>
                    {t(`purpose_${value}`)}
                  </DropdownMenu.RadioItem>
                ))}
              </DropdownMenu.RadioGroup>
              <DropdownMenu.Separator className={styles.menuSeparator} />
              {projectId ? (
                <DropdownMenu.Item className={styles.menuItem} onSelect={() => update({ scope_project_ids: [] }, false)}>
                  {t('remove_from_project')}
                </DropdownMenu.Item>
              ) : null}
              {moveTargets.map((project) => (
                <DropdownMenu.Item key={project.project_id} className={styles.menuItem} onSelect={() => update({ scope_project_ids: [project.project_id] }, false)}>
                  {`${t('move_to_project')}: ${project.name}`}
                </DropdownMenu.Item>
              ))}
              <DropdownMenu.Item className={`${styles.menuItem} ${styles.menuDanger}`} disabled={deleting} onSelect={() => setConfirmDelete(true)} data-testid="delete-session">
                {t('delete_session')}
              </DropdownMenu.Item>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      </div>
      {showTitleError ? (
        <FieldError id={titleErrorId} className={styles.titleError}>
          {t('save_failed')}
        </FieldError>
      ) : null}
      {elsewhere.changed ? (
        <StoredChangeNotice
          other={[{ label: t('title_label'), text: elsewhere.changed.topic ?? '' }]}
          keeps="nothing"
          onSaveMine={saveMine}
          saving={titles.saving(session.session_id)}
          wordsField={() => focus.field.current}
        />
      ) : null}
      <p className={styles.meta}>
        <Calendar size={13} aria-hidden="true" />
        <span>{headerDate(session.created_at, locale)}</span>
        {language ? <span>{` · ${language}`}</span> : null}
        {session.purpose && session.purpose !== 'general' && purposeKey ? <span>{` · ${t(purposeKey)}`}</span> : null}
      </p>
      {error ? (
        <div className={styles.inlineError} role="alert" data-testid="header-error">
          <span>{error}</span>
          <IconButton size="sm" variant="ghost" label={`${t('dismiss_error')}: ${error}`} icon={<span aria-hidden="true">×</span>} onClick={() => setError(null)} />
        </div>
      ) : null}
      <ConfirmDialog
        isOpen={confirmDelete}
        variant="danger"
        loading={deleting}
        title={t('delete_confirm_title', { name })}
        description={t('delete_confirm_body', { name })}
        confirmLabel={t('delete_session')}
        cancelLabel={t('cancel')}
        onConfirm={() => void remove()}
        onCancel={() => setConfirmDelete(false)}
        testIdBase="delete-session"
      />
    </header>
  );
}
