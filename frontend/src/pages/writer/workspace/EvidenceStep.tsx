import { ExternalLink, FileText, Lightbulb, MessagesSquare, PenLine, Scale, Sparkles, Library } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { isDesktop } from '../../../api/runtime';
import { Badge } from '../../../components/Badge';
import { Button, IconButton } from '../../../components/Button';
import { Card } from '../../../components/Card';
import { Notice, ProgressBar, Skeleton } from '../../../components/Controls';
import { EmptyState } from '../../../components/EmptyState';
import { ErrorState } from '../../../components/ErrorState';
import { CardList, MetaLine, PreviewText } from '../../../components/ItemCard';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import { SectionHeader } from '../../../components/SectionHeader';
import { TabList, TabPanel, Tabs } from '../../../components/Tabs';
import { useFocusReturn } from '../../../components/useFocusReturn';
import { useListInsightsQuery } from '../../../features/insights';
import { useGetNotesQuery } from '../../../features/notes';
import { evidenceWarning, type EvidenceItem } from '../../../features/outputs';
import { useGetSourcesQuery } from '../../../features/sources';
import { useProject } from '../../../layout';
import { addQueryParam, documentPath } from '../../../lib/documents';
import { itemAfterRemoval, restingPlace } from '../../../lib/focus';
import type { Workspace } from './useWorkspace';
import styles from '../writer.module.css';

const KIND_ICONS: Record<string, ReactNode> = {
  note: <FileText size={16} aria-hidden="true" />,
  memory: <Sparkles size={16} aria-hidden="true" />,
  source: <Library size={16} aria-hidden="true" />,
  session: <MessagesSquare size={16} aria-hidden="true" />,
  decision: <Scale size={16} aria-hidden="true" />,
  insight: <Lightbulb size={16} aria-hidden="true" />,
  output: <PenLine size={16} aria-hidden="true" />,
};

/** Opens a document's page: a new tab in a browser, this window (with a way back) in the desktop. */
function useOpenDocument() {
  const navigate = useNavigate();
  const location = useLocation();
  return (path: string) => {
    if (isDesktop()) navigate(addQueryParam(path, 'returnTo', `${location.pathname}${location.search}`));
    else window.open(path, '_blank', 'noopener');
  };
}

function EvidenceCard({ item, chosen, onToggle, compact = false }: { item: EvidenceItem; chosen: boolean; onToggle?: () => void; compact?: boolean }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const open = useOpenDocument();
  const title = item.title?.trim() || common('untitled');
  const path = documentPath(item.doc_type, item.doc_id);
  const percent = Math.round((item.score ?? 0) * 100);
  const id = `evidence-${item.doc_id}`;
  return (
    <Card as="li" tone={chosen ? 'wash' : 'paper'} padding="sm" className={styles.evidence} data-testid="evidence-item" data-chosen={chosen || undefined}>
      {onToggle ? <input id={id} type="checkbox" checked={chosen} onChange={onToggle} className={styles.evidenceCheck} /> : null}
      <span className={styles.evidenceIcon}>{KIND_ICONS[item.doc_type] ?? KIND_ICONS.note}</span>
      <span className={styles.evidenceBody}>
        <label htmlFor={onToggle ? id : undefined} className={styles.cardTitle}>
          {title}
        </label>
        {!compact && item.snippet ? <MarkdownContent text={item.snippet} mode="plain" variant="compact" className={styles.snippet} /> : null}
        {!compact ? <ProgressBar value={percent} label={`${percent}%`} /> : null}
      </span>
      {!compact ? <MetaLine>{percent}%</MetaLine> : null}
      {path ? (
        <IconButton size="sm" variant="ghost" label={t('open_item', { title })} icon={<ExternalLink size={14} aria-hidden="true" />} onClick={() => open(path)} />
      ) : null}
    </Card>
  );
}

export function EvidenceStep({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  const [supportOpen, setSupportOpen] = useState(true);

  // The first time this step shows with nothing found yet, it searches by itself.
  useEffect(() => {
    if (ws.searched.current || ws.searching || ws.evidence.length > 0) return;
    void ws.searchEvidence();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const chosen = ws.evidence.filter((item) => ws.selection.has(item.doc_id));
  const warning = ws.warning ? evidenceWarning(ws.warning) : null;
  const others = ws.evidence.filter((item) => !ws.selection.has(item.doc_id));

  // An item whose checkbox moved it to the other list takes the focus of its checkbox along:
  // the focus goes to the item now at its place in the list it left, else the one before it,
  // else that list, and once that list is gone, the other one.
  const chosenList = useRef<HTMLElement>(null);
  const othersList = useRef<HTMLElement>(null);
  const returnFocus = useFocusReturn();
  const toggle = (item: EvidenceItem, index: number, wasChosen: boolean) => {
    ws.toggleChosen(item.doc_id);
    const [left, other] = wasChosen ? [chosenList, othersList] : [othersList, chosenList];
    returnFocus(() => itemAfterRemoval(left.current, index) ?? restingPlace(other.current));
  };

  return (
    <section aria-labelledby="evidence-heading" className={styles.stack}>
      <SectionHeader
        id="evidence-heading"
        title={t('evidence_heading')}
        size="md"
        actions={
          <Button size="sm" onClick={() => void ws.searchEvidence()} disabled={ws.searching} data-testid="find-evidence">
            {ws.searching ? t('searching') : t('find_evidence')}
          </Button>
        }
      />
      {warning ? (
        <Notice tone="warn" data-testid="evidence-warning">
          {'key' in warning ? t(warning.key) : warning.text}
        </Notice>
      ) : null}
      {ws.evidence.length === 0 ? (
        ws.searching ? (
          <div role="status" aria-label={t('searching')} className={styles.stack}>
            <Skeleton height={56} />
            <Skeleton height={56} />
          </div>
        ) : (
          <EmptyState framed title={t('evidence_empty_title')} description={t('evidence_empty')} />
        )
      ) : (
        <>
          <div className={styles.selectionBar}>
            <span data-testid="selection-count">{t('selected_of', { selected: chosen.length, total: ws.evidence.length })}</span>
            <Button size="sm" variant="ghost" onClick={ws.selectAll}>
              {t('select_all')}
            </Button>
            <Button size="sm" variant="ghost" onClick={ws.selectNone}>
              {t('select_none')}
            </Button>
          </div>
          {chosen.length > 0 ? (
            <>
              <MetaLine>{t('count_selected', { count: chosen.length })}</MetaLine>
              <CardList ref={chosenList}>
                {chosen.map((item, index) => (
                  <EvidenceCard key={item.doc_id} item={item} chosen onToggle={() => toggle(item, index, true)} />
                ))}
              </CardList>
            </>
          ) : null}
          {others.length > 0 ? (
            <>
              {chosen.length > 0 ? <MetaLine>{t('count_available', { count: others.length })}</MetaLine> : null}
              <CardList ref={othersList}>
                {others.map((item, index) => (
                  <EvidenceCard key={item.doc_id} item={item} chosen={false} onToggle={() => toggle(item, index, false)} />
                ))}
              </CardList>
            </>
          ) : null}
        </>
      )}
      <div className={styles.selectionBar}>
        <span className={styles.eyebrow}>{t('supporting_content')}</span>
        <Button size="sm" variant="ghost" aria-expanded={supportOpen} onClick={() => setSupportOpen((open) => !open)}>
          {supportOpen ? t('hide') : t('show')}
        </Button>
      </div>
      {supportOpen ? <SupportingContent ws={ws} /> : null}
    </section>
  );
}

type SupportTab = 'insights' | 'notes' | 'sources';

function SupportingContent({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  const [tab, setTab] = useState<SupportTab>('insights');
  return (
    <Card tone="paper">
      <Tabs value={tab} onValueChange={setTab}>
        <TabList
          size="sm"
          label={t('supporting_content')}
          items={(['insights', 'notes', 'sources'] as const).map((value) => ({ value, label: t(`support_${value}`) }))}
        />
        <TabPanel value={tab}>
          {tab === 'insights' ? <InsightSupport ws={ws} /> : tab === 'notes' ? <NoteSupport ws={ws} /> : <SourceSupport ws={ws} />}
        </TabPanel>
      </Tabs>
    </Card>
  );
}

function SupportRow({ ws, item, label, children }: { ws: Workspace; item: EvidenceItem; label: (name: string) => string; children?: ReactNode }) {
  const t = useTranslations('outputs');
  const added = ws.selection.has(item.doc_id);
  const name = item.title;
  return (
    <Card as="li" tone="paper" padding="sm" className={styles.supportRow} data-testid="support-item">
      <span className={styles.evidenceBody}>
        <span className={styles.cardTitle}>
          {name} {added ? <Badge size="sm" tone="positive">{t('added')}</Badge> : null}
        </span>
        {children}
      </span>
      <Button size="sm" variant={added ? 'secondary' : 'ghost'} aria-label={label(name)} onClick={() => ws.toggleSupport(item)}>
        {added ? t('remove') : t('add')}
      </Button>
    </Card>
  );
}

function Loading() {
  const common = useTranslations('common');
  return (
    <div role="status" aria-label={common('loading')} className={styles.stack}>
      <Skeleton height={40} />
      <Skeleton height={40} />
    </div>
  );
}

function InsightSupport({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const { scopeQueryParams } = useProject();
  const insights = useListInsightsQuery({ limit: 50, status: 'active', ...scopeQueryParams });
  if (insights.isError && !insights.data) return <ErrorState variant="inline" title={common('error_request_failed')} onRetry={() => void insights.refetch()} />;
  if (!insights.data) return <Loading />;
  if (insights.data.insights.length === 0) return <EmptyState title={t('no_insights')} />;
  return (
    <CardList>
      {insights.data.insights.map((insight) => {
        const selected = ws.selection.has(insight.doc_id);
        const item: EvidenceItem = {
          doc_id: insight.doc_id,
          doc_type: 'insight',
          title: insight.title?.trim() || common('untitled'),
          snippet: insight.body ?? '',
          score: 1,
          source: 'viewpoint',
          anchor_id: null,
        };
        return (
          <SupportRow key={insight.doc_id} ws={ws} item={item} label={(name) => t(selected ? 'remove_from_evidence' : 'add_to_evidence', { title: name })}>
            {insight.body ? <PreviewText tone="muted">{insight.body}</PreviewText> : null}
          </SupportRow>
        );
      })}
    </CardList>
  );
}

function NoteSupport({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const { scopeQueryParams } = useProject();
  const notes = useGetNotesQuery({ limit: 30, ...scopeQueryParams });
  if (notes.isError && !notes.data) return <ErrorState variant="inline" title={common('error_request_failed')} onRetry={() => void notes.refetch()} />;
  if (!notes.data) return <Loading />;
  if (notes.data.items.length === 0) return <EmptyState title={t('no_notes')} />;
  return (
    <CardList>
      {notes.data.items.map((note) => {
        const selected = ws.selection.has(note.note_id);
        const item: EvidenceItem = {
          doc_id: note.note_id,
          doc_type: 'note',
          title: note.title?.trim() || common('untitled'),
          snippet: '',
          score: 1,
          source: 'manual',
          anchor_id: null,
        };
        return (
          <SupportRow key={note.note_id} ws={ws} item={item} label={(name) => t(selected ? 'remove_from_support' : 'add_to_support', { title: name })}>
            {note.tags?.length ? <MetaLine>{note.tags.join(', ')}</MetaLine> : null}
          </SupportRow>
        );
      })}
    </CardList>
  );
}

function SourceSupport({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const { scopeQueryParams } = useProject();
  const sources = useGetSourcesQuery({ limit: 30, ...scopeQueryParams });
  if (sources.isError && !sources.data) return <ErrorState variant="inline" title={common('error_request_failed')} onRetry={() => void sources.refetch()} />;
  if (!sources.data) return <Loading />;
  if (sources.data.items.length === 0) return <EmptyState title={t('no_sources')} />;
  return (
    <CardList>
      {sources.data.items.map((source) => {
        const selected = ws.selection.has(source.doc_id);
        const snippet = source.description?.trim() || source.content_preview?.trim() || '';
        const item: EvidenceItem = {
          doc_id: source.doc_id,
          doc_type: 'source',
          title: source.title?.trim() || source.file_name?.trim() || source.url?.trim() || common('untitled'),
          snippet,
          score: 1,
          source: 'manual',
          anchor_id: null,
        };
        return (
          <SupportRow key={source.doc_id} ws={ws} item={item} label={(name) => t(selected ? 'remove_from_support' : 'add_to_support', { title: name })}>
            {snippet ? <PreviewText tone="muted">{snippet}</PreviewText> : null}
          </SupportRow>
        );
      })}
    </CardList>
  );
}

/** The chosen evidence beside the steps before the draft. */
export function SupportPanel({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  return (
    <aside className={styles.side} aria-labelledby="support-side-heading">
      <SectionHeader id="support-side-heading" title={t('supporting_content')} count={`${ws.chosen.length}/${ws.evidence.length}`} size="md" level={3} />
      <CardList>
        {ws.chosen.map((item) => (
          <EvidenceCard key={item.doc_id} item={item} chosen compact />
        ))}
      </CardList>
    </aside>
  );
}
