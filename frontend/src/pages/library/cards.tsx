import { AudioLines, ExternalLink, FileText, Globe, Lightbulb, RotateCcw, StickyNote, Trash2, File } from 'lucide-react';
import type { MouseEvent } from 'react';
import { useLocale, useTranslations } from 'use-intl';
import { openExternalUrl } from '../../api/external';
import { Badge, type BadgeTone } from '../../components/Badge';
import { Button, IconButton } from '../../components/Button';
import { ItemCard, MetaLine, PreviewText } from '../../components/ItemCard';
import { Spinner } from '../../components/Spinner';
import type { Insight } from '../../features/insights';
import type { NoteListItem } from '../../features/notes';
import { ThinkAboutButton } from '../../features/sessions';
import {
  isUnreadFileKind,
  librarySourceKind,
  pipelineEtaText,
  pipelineStageKey,
  sizeInKilobytes,
  sourceAttentionReason,
  sourceAttentionText,
  sourceDisplayTitle,
  sourcePreviewText,
  sourceProcessingState,
  type LibrarySourceKind,
  type SourceItem,
} from '../../features/sources';
import { addQueryParam, documentPath } from '../../lib/documents';
import { languageName, stripHtml } from '../../lib/text';
import { formatRelativeTime } from '../../lib/time';
import type { LibrarySort } from './libraryState';

// The cards of the three lists. A card is a link to the item's page; its
// buttons stop their click from reaching the link.

const stop = (event: MouseEvent) => {
  event.preventDefault();
  event.stopPropagation();
};

function withReturn(path: string, returnTo: string): string {
  return addQueryParam(path, 'returnTo', returnTo);
}

export function NoteCard({
  note,
  sort,
  returnTo,
  onDelete,
}: {
  note: NoteListItem;
  sort: LibrarySort;
  returnTo: string;
  onDelete: () => void;
}) {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const locale = useLocale();
  const title = note.title?.trim() || common('untitled');
  const type = note.note_type;
  const path = documentPath('note', note.note_id, { noteType: type }) ?? `/notes/${encodeURIComponent(note.note_id)}`;
  const time = sort === 'created_at' ? note.created_at : note.updated_at;
  const tagCount = Array.isArray(note.tags) ? note.tags.length : 0;
  return (
    <ItemCard
      to={withReturn(path, returnTo)}
      icon={type === 'insight' ? <Lightbulb size={18} /> : <StickyNote size={18} />}
      title={title}
      data-testid="note-card"
      data-id={note.note_id}
      actions={
        <>
          <ThinkAboutButton itemId={note.note_id} contentType={type === 'insight' ? 'insight' : 'note'} title={note.title} onClick={stop} />
          <IconButton icon={<Trash2 size={16} aria-hidden="true" />} label={t('delete_note_label', { title })} onClick={(event) => { stop(event); onDelete(); }} />
        </>
      }
    >
      <MetaLine>
        {type !== 'standard' ? (
          <Badge>{type === 'inbox' ? t('badge_inbox') : type === 'insight' ? t('badge_insight') : t('badge_notes')}</Badge>
        ) : null}
        <span>{formatRelativeTime(time, common, locale)}</span>
        {tagCount > 0 ? <span>{t('tag_count', { count: tagCount })}</span> : null}
      </MetaLine>
    </ItemCard>
  );
}

const KIND_ICONS: Record<LibrarySourceKind, typeof FileText> = { pdf: FileText, audio: AudioLines, web: Globe, other: File };
const KIND_LABELS: Record<LibrarySourceKind, string> = { pdf: 'kind_pdfs', audio: 'kind_audio', web: 'kind_web', other: 'kind_other' };

export function SourceCard({
  source,
  returnTo,
  retrying,
  onRetry,
  onDelete,
}: {
  source: SourceItem;
  returnTo: string;
  retrying: boolean;
  onRetry: () => void;
  onDelete: () => void;
}) {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const locale = useLocale();
  const title = sourceDisplayTitle(source, common('untitled'));
  const kind = librarySourceKind(source);
  const Icon = KIND_ICONS[kind];
  const state = sourceProcessingState(source);
  const preview = sourcePreviewText(source) ?? (isUnreadFileKind(source, state) ? t('state_text_unread_kind') : t(`state_text_${state}`));
  const kb = sizeInKilobytes(source.file_size_bytes);
  const facts = [languageName(source.language_code, locale), kb !== null ? t('size_kb', { count: kb }) : undefined].filter(Boolean);
  const stageKey = pipelineStageKey(source.pipeline?.stage);
  const steps = source.pipeline && source.pipeline.total_steps > 0 ? `${source.pipeline.completed_steps}/${source.pipeline.total_steps}` : undefined;
  const progress =
    state === 'processing'
      ? [stageKey ? common(stageKey) : undefined, steps, pipelineEtaText(source.pipeline?.eta_ms, common)].filter(Boolean)
      : [];
  const url = source.url?.trim();
  const reason = state === 'attention' ? sourceAttentionReason(source) : undefined;
  return (
    <ItemCard
      to={withReturn(`/sources/${encodeURIComponent(source.doc_id)}`, returnTo)}
      icon={<Icon size={18} />}
      title={title}
      data-testid="source-card"
      data-id={source.doc_id}
      data-state={state}
      actions={
        <>
          {state === 'attention' ? (
            <Button
              variant="link"
              aria-label={t('retry_label', { title })}
              aria-busy={retrying || undefined}
              disabled={retrying}
              onClick={(event) => {
                stop(event);
                onRetry();
              }}
            >
              {retrying ? <Spinner size={14} /> : <RotateCcw size={14} aria-hidden="true" />}
              {retrying ? common('loading') : t('retry')}
            </Button>
          ) : null}
          <ThinkAboutButton itemId={source.doc_id} contentType="source" title={source.title} onClick={stop} />
          {url ? (
            <IconButton
              icon={<ExternalLink size={16} aria-hidden="true" />}
              label={t('open_original_label', { title })}
             
              onClick={(event) => {
                stop(event);
                void openExternalUrl(url);
              }}
            />
          ) : null}
          <IconButton icon={<Trash2 size={16} aria-hidden="true" />} label={t('delete_source_label', { title })} onClick={(event) => { stop(event); onDelete(); }} />
        </>
      }
    >
      <MetaLine>
        <Badge>{t(KIND_LABELS[kind])}</Badge>
      </MetaLine>
      <PreviewText>{preview}</PreviewText>
      {reason ? (
        <PreviewText tone="danger" data-testid="attention-reason">
          {sourceAttentionText(reason, common)}
        </PreviewText>
      ) : null}
      <MetaLine>
        <span>{formatRelativeTime(source.updated_at || source.created_at, common, locale)}</span>
        {state !== 'ready' ? <Badge tone={state === 'attention' ? 'accent' : 'plain'}>{common(`source_state.${state}`)}</Badge> : null}
        {facts.length > 0 ? <span>{facts.join(' · ')}</span> : null}
        {progress.length > 0 ? <span>{progress.join(' · ')}</span> : null}
      </MetaLine>
    </ItemCard>
  );
}

const STATUS_KEYS: Record<string, string> = { draft: 'status_draft', active: 'status_active', archived: 'status_archived' };
const INSIGHT_STATUS_TONES: Record<string, BadgeTone> = { draft: 'warn', active: 'positive' };

export function InsightCard({ insight, returnTo }: { insight: Insight; returnTo: string }) {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const locale = useLocale();
  const title = insight.title?.trim() || common('untitled');
  const statusKey = STATUS_KEYS[insight.status];
  return (
    <ItemCard
      to={withReturn(`/insights/${encodeURIComponent(insight.doc_id)}`, returnTo)}
      icon={<Lightbulb size={18} />}
      title={title}
      data-testid="insight-card"
      data-id={insight.doc_id}
      actions={<ThinkAboutButton itemId={insight.doc_id} contentType="insight" title={insight.title} onClick={stop} />}
    >
      <MetaLine>
        <Badge tone={INSIGHT_STATUS_TONES[insight.status] ?? 'plain'}>{t(statusKey ?? 'status_archived')}</Badge>
        <span>{formatRelativeTime(insight.updated_at, common, locale)}</span>
      </MetaLine>
      {stripHtml(insight.body) ? <PreviewText>{stripHtml(insight.body)}</PreviewText> : null}
    </ItemCard>
  );
}
