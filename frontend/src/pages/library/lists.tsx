import { Inbox, Lightbulb, StickyNote } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { useTranslations } from 'use-intl';
import { CardList } from '../../components/ItemCard';
import { dispatchWindowEvent, OPEN_CAPTURE_EVENT } from '../../api/windowEvents';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { LoadingCards } from '../../components/LoadingCards';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { PageNumbers } from '../../components/PageNumbers';
import { Pager } from '../../components/Pager';
import { useToast } from '../../api/toast';
import { useListInsightsQuery } from '../../features/insights';
import { useGetNotesQuery, type NoteListItem } from '../../features/notes';
import { sourceDeleteName, useGetSourcesQuery, useReprocessSourceMutation, type SourceItem } from '../../features/sources';
import { useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { InsightCard, NoteCard, SourceCard } from './cards';
import { PAGE_KEYS, PAGE_SIZES, pageCount, type LibraryChange, type LibraryState, type LibraryTab } from './libraryState';
import type { PendingDelete } from './useDeferredDelete';

export const SOURCES_REFRESH_MS = 8000;

export interface ListProps {
  state: LibraryState;
  update: (change: LibraryChange) => void;
  returnTo: string;
  deferred: { pending: PendingDelete | null; start: (item: PendingDelete) => void };
  onClearSearch: () => void;
  searchAllHref: string;
}

function Placeholders({ label }: { label: string }) {
  return <LoadingCards label={label} count={4} list />;
}

function Footer({ tab, state, total, shown, update }: { tab: LibraryTab; state: LibraryState; total: number; shown: number; update: ListProps['update'] }) {
  const t = useTranslations('library');
  const key = PAGE_KEYS[tab];
  const page = state[key];
  const totalPages = pageCount(total, PAGE_SIZES[tab]);
  const hint = tab !== 'insights' && total > shown ? t('showing', { shown, total }) : undefined;
  const go = (next: number) => {
    update({ [key]: Math.min(Math.max(1, next), totalPages) });
    window.scrollTo?.({ top: 0 });
  };
  return (
    <Pager
      hint={hint}
      page={page}
      totalPages={totalPages}
      previousLabel={t('previous_page')}
      nextLabel={t('next_page')}
      pageIndicator={t('page_of', { page, totalPages })}
      onPageChange={go}
    >
      <PageNumbers page={page} totalPages={totalPages} onPageChange={go} pageButtonLabel={(n) => t('go_to_page', { page: n })} />
    </Pager>
  );
}

/** The empty states in order: a filter text, then a tab filter, then nothing at all. */
function NoResults({
  state,
  tabFilterActive,
  onClearTabFilter,
  onClearSearch,
  searchAllHref,
  empty,
}: {
  state: LibraryState;
  tabFilterActive: boolean;
  onClearTabFilter: () => void;
  onClearSearch: () => void;
  searchAllHref: string;
  empty: ReactNode;
}) {
  const t = useTranslations('library');
  if (state.q) {
    return (
      <EmptyState
        title={t('no_results')}
        description={t('no_results_query', { query: state.q })}
        primaryAction={{ label: t('clear_search'), onClick: onClearSearch }}
        secondaryAction={{ label: t('search_all'), href: searchAllHref }}
      />
    );
  }
  if (tabFilterActive) {
    return <EmptyState title={t('no_results')} primaryAction={{ label: t('clear_filters'), onClick: onClearTabFilter }} />;
  }
  return <>{empty}</>;
}

function useDeleteConfirm(kind: 'note' | 'source', start: ListProps['deferred']['start']) {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const [asked, setAsked] = useState<{ id: string; name: string } | null>(null);
  const dialog = (
    <ConfirmDialog
      isOpen={asked !== null}
      variant="danger"
      title={t(kind === 'note' ? 'confirm_delete_note_title' : 'confirm_delete_source_title', { name: asked?.name ?? '' })}
      description={t('confirm_delete_description', { name: asked?.name ?? '' })}
      confirmLabel={t(kind === 'note' ? 'delete_note' : 'delete_source')}
      cancelLabel={common('cancel')}
      testIdBase={`confirm-delete-${kind}`}
      onCancel={() => setAsked(null)}
      onConfirm={() => {
        if (asked) start({ kind, id: asked.id, name: asked.name });
        setAsked(null);
      }}
    />
  );
  return { ask: setAsked, dialog };
}

const offsetOf = (page: number, tab: LibraryTab) => (page - 1) * PAGE_SIZES[tab];

export function NotesTab({ state, update, returnTo, deferred, onClearSearch, searchAllHref }: ListProps) {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const { scopeQueryParams } = useProject();
  const query = useGetNotesQuery({
    limit: PAGE_SIZES.notes,
    offset: offsetOf(state.npage, 'notes'),
    search: state.q.trim() || undefined,
    note_type: 'standard,inbox',
    sort: state.sort === 'updated_at' ? undefined : state.sort,
    ...scopeQueryParams,
  });
  const confirm = useDeleteConfirm('note', deferred.start);
  const newNoteHref = addQueryParam('/notes/new', 'returnTo', returnTo);

  if (query.isFetching && !query.currentData) return <Placeholders label={t('loading_library')} />;
  if (query.isError || !query.currentData) {
    return (
      <ErrorState
        title={t('error_notes')}
        message={common('error_request_failed')}
        onRetry={() => void query.refetch()}
        backHref={newNoteHref}
        backLabel={t('create_note')}
      />
    );
  }
  const hidden = deferred.pending?.kind === 'note' ? deferred.pending.id : null;
  const notes = (query.currentData.items ?? []).filter(
    (note: NoteListItem) => (note.note_type === 'standard' || note.note_type === 'inbox') && note.note_id !== hidden,
  );
  if (notes.length === 0) {
    return (
      <NoResults
        state={state}
        tabFilterActive={false}
        onClearTabFilter={() => undefined}
        onClearSearch={onClearSearch}
        searchAllHref={searchAllHref}
        empty={
          <EmptyState
            icon={<StickyNote size={32} aria-hidden="true" />}
            title={t('empty_notes_title')}
            description={t('empty_notes_description')}
            primaryAction={{ label: t('create_note'), href: newNoteHref }}
          />
        }
      />
    );
  }
  return (
    <>
      <CardList data-testid="notes-list">
        {notes.map((note) => (
          <NoteCard
            key={note.note_id}
            note={note}
            sort={state.sort}
            returnTo={returnTo}
            onDelete={() => confirm.ask({ id: note.note_id, name: note.title?.trim() || common('untitled') })}
          />
        ))}
      </CardList>
      <Footer tab="notes" state={state} total={query.currentData.total ?? notes.length} shown={notes.length} update={update} />
      {confirm.dialog}
    </>
  );
}

export function SourcesTab({ state, update, returnTo, deferred, onClearSearch, searchAllHref }: ListProps) {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const toast = useToast();
  const { scopeQueryParams } = useProject();
  const query = useGetSourcesQuery(
    {
      type: state.source === 'all' ? undefined : state.source,
      limit: PAGE_SIZES.sources,
      offset: offsetOf(state.spage, 'sources'),
      search: state.q.trim() || undefined,
      ...scopeQueryParams,
    },
    { pollingInterval: SOURCES_REFRESH_MS, refetchOnFocus: true, refetchOnReconnect: true },
  );
  const [reprocess] = useReprocessSourceMutation();
  const [retrying, setRetrying] = useState<ReadonlySet<string>>(new Set());
  const confirm = useDeleteConfirm('source', deferred.start);

  const retry = async (source: SourceItem) => {
    setRetrying((ids) => new Set(ids).add(source.doc_id));
    try {
      await reprocess(source.doc_id).unwrap();
      toast.success(t('retry_queued'));
    } catch {
      toast.error(t('retry_failed'));
    } finally {
      setRetrying((ids) => {
        const next = new Set(ids);
        next.delete(source.doc_id);
        return next;
      });
    }
  };

  if (query.isFetching && !query.currentData) return <Placeholders label={common('loading')} />;
  if (query.isError && !query.currentData) {
    return <ErrorState title={t('error_sources')} message={common('error_request_failed')} onRetry={() => void query.refetch()} />;
  }
  if (!query.currentData) return <Placeholders label={common('loading')} />;
  const hidden = deferred.pending?.kind === 'source' ? deferred.pending.id : null;
  const sources = (query.currentData.items ?? []).filter((source) => source.doc_id !== hidden);
  if (sources.length === 0) {
    return (
      <NoResults
        state={state}
        tabFilterActive={state.source !== 'all'}
        onClearTabFilter={() => update({ source: 'all', spage: 1 })}
        onClearSearch={onClearSearch}
        searchAllHref={searchAllHref}
        empty={
          <EmptyState
            icon={<Inbox size={32} aria-hidden="true" />}
            title={t('empty_sources_title')}
            description={t('empty_sources_description')}
            primaryAction={{ label: t('capture'), onClick: () => dispatchWindowEvent(OPEN_CAPTURE_EVENT, {}) }}
          />
        }
      />
    );
  }
  return (
    <>
      <CardList data-testid="sources-list">
        {sources.map((source) => (
          <SourceCard
            key={source.doc_id}
            source={source}
            returnTo={returnTo}
            retrying={retrying.has(source.doc_id)}
            onRetry={() => void retry(source)}
            onDelete={() => confirm.ask({ id: source.doc_id, name: sourceDeleteName(source, common('untitled')) })}
          />
        ))}
      </CardList>
      <Footer tab="sources" state={state} total={query.currentData.total ?? sources.length} shown={sources.length} update={update} />
      {confirm.dialog}
    </>
  );
}

export function InsightsTab({ state, update, returnTo, deferred, onClearSearch, searchAllHref }: ListProps) {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const { scopeQueryParams } = useProject();
  const query = useListInsightsQuery({
    status: state.istat ?? undefined,
    search: state.q.trim() || undefined,
    limit: PAGE_SIZES.insights,
    offset: offsetOf(state.ipage, 'insights'),
    ...scopeQueryParams,
  });
  if (query.isFetching && !query.currentData) return <Placeholders label={t('loading_library')} />;
  if (query.isError || !query.currentData) {
    return <ErrorState title={t('error_insights')} message={common('error_request_failed')} onRetry={() => void query.refetch()} />;
  }
  const hidden = deferred.pending?.kind === 'insight' ? deferred.pending.id : null;
  const insights = (query.currentData.insights ?? []).filter((insight) => insight.doc_id !== hidden);
  if (insights.length === 0) {
    return (
      <NoResults
        state={state}
        tabFilterActive={state.istat !== null}
        onClearTabFilter={() => update({ istat: null, ipage: 1 })}
        onClearSearch={onClearSearch}
        searchAllHref={searchAllHref}
        empty={
          <EmptyState
            icon={<Lightbulb size={32} aria-hidden="true" />}
            title={t('empty_insights_title')}
            description={t('empty_insights_description')}
            primaryAction={{ label: t('start_session'), href: addQueryParam('/sessions?start=1', 'returnTo', returnTo) }}
          />
        }
      />
    );
  }
  return (
    <>
      <CardList data-testid="insights-list">
        {insights.map((insight) => (
          <InsightCard key={insight.doc_id} insight={insight} returnTo={returnTo} />
        ))}
      </CardList>
      <Footer tab="insights" state={state} total={query.currentData.total ?? insights.length} shown={insights.length} update={update} />
    </>
  );
}

