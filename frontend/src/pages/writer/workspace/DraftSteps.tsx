import { MoreHorizontal } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { Link, useLocation } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components/Button';
import { Card } from '../../../components/Card';
import { Notice, TextArea, TextInput } from '../../../components/Controls';
import { Dropdown } from '../../../components/Dropdown';
import { EmptyState } from '../../../components/EmptyState';
import { FormField } from '../../../components/Form';
import { MetaLine } from '../../../components/ItemCard';
import { MarkdownContent, type Citation as MarkedCitation } from '../../../components/markdown/MarkdownContent';
import { MenuButton } from '../../../components/MenuButton';
import { SectionHeader } from '../../../components/SectionHeader';
import { useCreateInsightMutation } from '../../../features/insights';
import { findKeptDraft, useGetVersionsQuery, useLazyGetVersionQuery, type NumberedCitation, type VersionSummary } from '../../../features/outputs';
import { useProject } from '../../../layout';
import { addQueryParam, documentPath } from '../../../lib/documents';
import { recoverFocus } from '../../../lib/focus';
import { safeContentHref } from '../../../lib/safeLink';
import { shortDate } from '../shared';
import { useCopyDraft } from './guide';
import { StreamError, StreamingText } from './OutlineStep';
import type { SkillSelection } from './SkillsPopover';
import type { Workspace } from './useWorkspace';
import styles from '../writer.module.css';

function useCitationLinks(cited: readonly NumberedCitation[]) {
  const location = useLocation();
  const here = `${location.pathname}${location.search}`;
  return useMemo(
    () =>
      cited.map((citation) => {
        const path = documentPath(citation.doc_type || 'note', citation.doc_id);
        const href = path ? safeContentHref(addQueryParam(path, 'returnTo', here)) : null;
        return { citation, href };
      }),
    [cited, here],
  );
}

function DraftView({ ws, skills }: { ws: Workspace; skills: SkillSelection }) {
  const links = useCitationLinks(ws.cited);
  const markers: MarkedCitation[] = links.map(({ citation, href }) => ({
    number: citation.shownNumber,
    title: citation.title,
    snippet: citation.snippet,
    href,
  }));
  return (
    <Card tone="paper" className={styles.draft} onMouseUp={skills.fromSelection} data-testid="draft-view">
      <MarkdownContent text={ws.draftText} citations={markers} />
    </Card>
  );
}

function CitationList({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  const links = useCitationLinks(ws.cited);
  if (links.length === 0) return null;
  return (
    <section aria-labelledby="citations-heading" className={styles.stack}>
      <SectionHeader id="citations-heading" title={t('citations')} size="md" level={3} />
      <ol className={styles.citations} data-testid="citation-list">
        {links.map(({ citation, href }) => (
          <li key={`${citation.id}-${citation.shownNumber}`} className={styles.citation}>
            <span className={styles.citationNumber}>[{citation.shownNumber}]</span>
            <span className={styles.evidenceBody}>
              {href ? <Link to={href}>{citation.title}</Link> : <span>{citation.title}</span>}
              {citation.snippet ? <MarkdownContent text={citation.snippet} mode="plain" variant="compact" /> : null}
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}

/**
 * The version choice: asks first when the workspace is unsaved, in words that say what is
 * replaced (the page stays), takes the latest version from the output already loaded and any
 * other from the server, and applies only the answer to the most recent choice. `show` makes
 * the version the one shown (the Finalize step's choice); `open_kept` opens the draft it keeps
 * as work in progress on top of the newest version (the Draft step's kept draft). `onApplied`
 * follows every version applied.
 */
function useVersionChoice(ws: Workspace, how: 'show' | 'open_kept', onApplied?: () => void) {
  const common = useTranslations('common');
  const toast = useToast();
  const [readVersion] = useLazyGetVersionQuery();
  const latestChoice = useRef(0);
  const output = ws.output!;
  const { confirmReplacing } = ws;
  const apply = how === 'show' ? ws.applyVersion : ws.openKeptVersion;
  return useCallback(
    async (versionId: string) => {
      if (!(await confirmReplacing(how === 'show' ? 'show_version' : 'open_kept'))) return;
      const choice = ++latestChoice.current;
      if (versionId === output.latest_version?.version_id) {
        apply(output.latest_version);
        onApplied?.();
        return;
      }
      try {
        const answer = await readVersion({ output_id: output.output_id, version_id: versionId }).unwrap();
        if (choice !== latestChoice.current) return;
        apply(answer.version);
        onApplied?.();
      } catch {
        if (choice === latestChoice.current) toast.error(common('error_request_failed'));
      }
    },
    [confirmReplacing, how, output, apply, onApplied, readVersion, toast, common],
  );
}

/**
 * With no draft text in force, the newest stored version that holds a draft (after a new
 * outline, whose version has no body, and a reload), and the way to open it. Opened, the notice
 * goes away: `onOpened` tells where the focus goes.
 */
function KeptDraft({ ws, onOpened }: { ws: Workspace; onOpened: () => void }) {
  const t = useTranslations('outputs');
  const locale = useLocale();
  const choose = useVersionChoice(ws, 'open_kept', onOpened);
  const output = ws.output!;
  const versions = useGetVersionsQuery(output.output_id, { refetchOnMountOrArgChange: true });
  const [readVersion] = useLazyGetVersionQuery();
  const [kept, setKept] = useState<VersionSummary | null>(null);
  const list = versions.data?.versions;
  const latest = output.latest_version;
  useEffect(() => {
    if (!list) return;
    let current = true;
    const read = async (versionId: string) =>
      versionId === latest?.version_id ? latest : (await readVersion({ output_id: output.output_id, version_id: versionId }, true).unwrap()).version;
    void findKeptDraft(list, read).then((found) => {
      if (current) setKept(found);
    });
    return () => {
      current = false;
    };
  }, [list, latest, output.output_id, readVersion]);
  if (!kept) return null;
  return (
    <Notice tone="info" data-testid="kept-draft">
      <span>{t('kept_draft', { number: kept.version_number, date: shortDate(kept.created_at, locale) })}</span>
      <div>
        <Button size="sm" onClick={() => void choose(kept.version_id)} data-testid="open-kept-draft">
          {t('open_kept_draft')}
        </Button>
      </div>
    </Notice>
  );
}

export function DraftStep({
  ws,
  skills,
  editorRef: area,
  onKeptOpened,
}: {
  ws: Workspace;
  skills: SkillSelection;
  /** The draft editor, while it is open. */
  editorRef: RefObject<HTMLTextAreaElement | null>;
  /** A kept draft was opened in place of the blank one. */
  onKeptOpened: () => void;
}) {
  const t = useTranslations('outputs');
  // a generation or a polish writes the draft: from its confirmation to its end the step shows
  // it in the draft's place (the editor, and the actions on the draft, come back once it has ended)
  const generating = ws.replacing === 'draft';
  const streaming = generating && ws.stream.running;
  const hasDraft = ws.draftText !== '';

  const toggleEditing = () => {
    if (ws.editing) {
      ws.setEditing(false);
      return;
    }
    if (ws.draft === null) ws.setDraft(ws.draftText);
    ws.setEditing(true);
    requestAnimationFrame(() => area.current?.focus());
  };

  const menu = (
    <MenuButton
      label={t('more_options')}
      align="end"
      disabled={ws.busy}
      items={[
        { key: 'polish', label: t('polish_draft'), disabled: ws.busy || !ws.draftText.trim(), onSelect: () => void ws.polish() },
        { key: 'regenerate', label: t('regenerate'), disabled: ws.busy || ws.chosen.length === 0, onSelect: () => void ws.generateDraft() },
      ]}
      data-testid="draft-menu"
    >
      <MoreHorizontal size={16} aria-hidden="true" />
    </MenuButton>
  );

  let body;
  if (generating) {
    body = streaming && ws.stream.text ? <StreamingText text={ws.stream.text} label={t('generating_draft')} /> : <MetaLine role="status">{t('generating_draft')}</MetaLine>;
  } else if (!hasDraft) {
    body = <EmptyState framed title={t('draft_empty_title')} description={t('draft_empty')} />;
  } else if (ws.editing) {
    body = (
      <TextArea
        ref={area}
        font="mono"
        rows={18}
        aria-label={t('draft_content')}
        value={ws.draft ?? ''}
        onChange={(event) => ws.editDraft(event.target.value)}
        onMouseUp={skills.fromTextArea}
        data-testid="draft-editor"
      />
    );
  } else {
    body = <DraftView ws={ws} skills={skills} />;
  }

  return (
    <section aria-labelledby="draft-heading" className={styles.stack}>
      <SectionHeader
        id="draft-heading"
        title={t('step_draft')}
        size="md"
        actions={
          hasDraft && !generating ? (
            <>
              <Button size="sm" onClick={() => void ws.saveVersion()} disabled={ws.saving || ws.busy} data-testid="save-draft">
                {ws.saving ? t('saving') : t('save_draft')}
              </Button>
              <Button size="sm" variant="ghost" aria-pressed={ws.editing} onClick={toggleEditing} data-testid="edit-source">
                {ws.editing ? t('done_editing') : t('edit_source')}
              </Button>
              {menu}
            </>
          ) : undefined
        }
      />
      <StreamError ws={ws} />
      {!generating && !ws.draftText.trim() ? <KeptDraft ws={ws} onOpened={onKeptOpened} /> : null}
      {body}
      {!generating && hasDraft ? <CitationList ws={ws} /> : null}
    </section>
  );
}

export function FinalizeStep({
  ws,
  skills,
  filedId,
  onFiled,
}: {
  ws: Workspace;
  skills: SkillSelection;
  filedId: string | null;
  onFiled: (id: string) => void;
}) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const locale = useLocale();
  const location = useLocation();
  const toast = useToast();
  const copy = useCopyDraft();
  const choose = useVersionChoice(ws, 'show');
  const { scope } = useProject();
  const output = ws.output!;
  // generations store versions on the server too: the list is read again whenever the step opens
  const versions = useGetVersionsQuery(output.output_id, { refetchOnMountOrArgChange: true });
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [fileOpen, setFileOpen] = useState(false);
  const [fileStatus, setFileStatus] = useState<'draft' | 'active' | 'archived'>('active');
  const [fileTitle, setFileTitle] = useState(output.title);
  const [fileError, setFileError] = useState<string | null>(null);
  const [createInsight, { isLoading: filing }] = useCreateInsightMutation();
  /** The title field, read as the filing answers: words typed meanwhile keep the panel open. */
  const titleField = useRef<HTMLInputElement>(null);
  // the panel closed (filed, or Cancel) gives the focus back to the button that opened it
  const fileToggle = useRef<HTMLButtonElement>(null);
  const closingFile = useRef(false);
  const closeFile = () => {
    closingFile.current = true;
    setFileOpen(false);
  };
  useLayoutEffect(() => {
    if (fileOpen || !closingFile.current) return;
    closingFile.current = false;
    recoverFocus(fileToggle.current);
  }, [fileOpen]);
  const list = versions.data?.versions ?? [];
  const latestId = output.latest_version?.version_id ?? null;
  const shown = ws.shownVersion ?? latestId ?? '';
  const complete = output.status === 'complete';
  const latestBody = output.latest_version?.body ?? '';

  const file = async () => {
    const body = ws.draftText.trim();
    if (!body) {
      setFileError(t('file_no_content'));
      toast.error(t('file_no_content'));
      return;
    }
    setFileError(null);
    const sentTitle = fileTitle;
    try {
      const insight = await createInsight({
        title: sentTitle.trim() || output.title,
        body,
        tags: output.tags ?? [],
        status: fileStatus,
        origin: 'manual',
        source_doc_ids: [output.doc_id],
        ...(output.source_session_id ? { source_session_ids: [output.source_session_id] } : {}),
        ...(scope.scopeMode === 'project' && scope.projectId ? { project_id: scope.projectId } : {}),
      }).unwrap();
      onFiled(insight.doc_id);
      // the title takes keys while the draft is filed: the panel closes only on the title it
      // sent, else it stays open with what was typed since, where the caret is
      if ((titleField.current?.value ?? sentTitle) === sentTitle) closeFile();
      toast.success(t('filed'));
    } catch {
      setFileError(t('file_failed'));
      toast.error(t('file_failed'));
    }
  };

  const here = `${location.pathname}${location.search}`;
  const showDetailsToggle = list.length > 0 || ws.cited.length > 0;

  return (
    <section aria-labelledby="finalize-heading" className={styles.stack}>
      <SectionHeader id="finalize-heading" title={t('step_finalize')} size="md" />
      {showDetailsToggle ? (
        <div className={styles.selectionBar}>
          <Button size="sm" variant="ghost" aria-expanded={detailsOpen} onClick={() => setDetailsOpen((open) => !open)} data-testid="details-toggle">
            {detailsOpen ? t('hide_details_versions') : t('show_details_versions')}
          </Button>
          <MetaLine>{t('versions_line', { versions: list.length, citations: ws.cited.length })}</MetaLine>
        </div>
      ) : null}
      {ws.draftText ? <DraftView ws={ws} skills={skills} /> : <EmptyState title={t('no_draft_content')} />}
      {detailsOpen ? (
        <Card tone="paper" className={styles.stack}>
          <FormField label={t('select_version')} htmlFor="version-select">
            <Dropdown
              aria-label={t('select_version')}
              value={shown}
              items={list.map((version) => ({
                value: version.version_id,
                label: t('version_label', { number: version.version_number, date: shortDate(version.created_at, locale) }),
              }))}
              onChange={(value) => void choose(value)}
            />
          </FormField>
          <CitationList ws={ws} />
        </Card>
      ) : null}
      <div className={styles.formActions}>
        <Button variant="primary" disabled={complete || ws.completing || !ws.draftText.trim()} onClick={() => void ws.markComplete()} data-testid="mark-complete">
          {complete ? t('completed') : ws.completing ? t('completing') : t('mark_complete')}
        </Button>
        <Button disabled={!ws.draftText.trim()} onClick={() => void copy(ws.draftText)}>
          {t('copy_text')}
        </Button>
        {latestBody.trim() ? (
          <Button
            ref={fileToggle}
            aria-expanded={fileOpen}
            onClick={() => {
              setFileOpen((open) => !open);
              setFileTitle(output.title);
              setFileError(null);
            }}
            data-testid="file-toggle"
          >
            {t('save_to_knowledge')}
          </Button>
        ) : null}
      </div>
      {fileOpen ? (
        <Card tone="raised" className={styles.stack} data-testid="file-panel">
          <FormField label={t('file_status')} htmlFor="file-status">
            <Dropdown
              aria-label={t('file_status')}
              value={fileStatus}
              disabled={filing}
              items={(['draft', 'active', 'archived'] as const).map((value) => ({ value, label: t(`file_status_${value}`) }))}
              onChange={(value) => setFileStatus(value as 'draft' | 'active' | 'archived')}
            />
          </FormField>
          <FormField label={t('file_title')} htmlFor="file-title">
            <TextInput id="file-title" ref={titleField} value={fileTitle} placeholder={output.title} onChange={(event) => setFileTitle(event.target.value)} />
          </FormField>
          {fileError ? (
            <Notice tone="warn" role="alert">
              {fileError}
            </Notice>
          ) : null}
          <div className={styles.formActions}>
            <Button variant="ghost" disabled={filing} onClick={closeFile}>
              {filing ? common('loading') : common('cancel')}
            </Button>
            <Button variant="primary" disabled={filing} onClick={() => void file()} data-testid="file-submit">
              {filing ? t('saving') : t('save_to_knowledge')}
            </Button>
          </div>
        </Card>
      ) : null}
      {filedId ? (
        <Notice tone="success">
          {t('filed_notice')}{' '}
          <Link to={addQueryParam(`/insights/${encodeURIComponent(filedId)}`, 'returnTo', here)}>{t('open_saved_page')}</Link>
        </Notice>
      ) : null}
    </section>
  );
}
