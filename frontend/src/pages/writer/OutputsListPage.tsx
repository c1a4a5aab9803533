import { Plus, X } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { Link, useLocation, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { Badge } from '../../components/Badge';
import { ButtonLink, IconButton } from '../../components/Button';
import { Card } from '../../components/Card';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { CardList, InlineList, MetaLine, PreviewText } from '../../components/ItemCard';
import { LoadingCards } from '../../components/LoadingCards';
import { PageFrame, PageHeader } from '../../components/Page';
import { Pager } from '../../components/Pager';
import { SectionHeader } from '../../components/SectionHeader';
import { TabList, TabPanel, Tabs } from '../../components/Tabs';
import {
  filterType,
  OUTPUT_TYPES,
  statusKey,
  typeLabelKey,
  useGetOutputsQuery,
  useGetSuggestionsQuery,
  type Output,
  type WritingSuggestion,
} from '../../features/outputs';
import { ScopeStatus, useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { useAddressWriter } from '../../lib/queryState';
import { DISMISSED_SUGGESTIONS_KEY, readJson, writeJson } from '../../lib/storage';
import { formatRelativeTime } from '../../lib/time';
import { StatusBadge } from './shared';
import styles from './writer.module.css';

const PAGE_SIZE = 50;

// The address's page (a whole number above 0, else 1). Read here rather than through
// lib/queryState, which would then leave the health page's chunk for a shared one.
function readPage(params: URLSearchParams): number {
  const raw = params.get('page')?.trim() ?? '';
  const value = /^\d+$/.test(raw) ? Number.parseInt(raw, 10) : 1;
  return Number.isSafeInteger(value) && value > 0 ? value : 1;
}
const FILTERS = ['all', ...OUTPUT_TYPES] as const;
type Filter = (typeof FILTERS)[number];

function readDismissed(): string[] {
  const stored = readJson<unknown>(DISMISSED_SUGGESTIONS_KEY);
  return Array.isArray(stored) ? stored.filter((id): id is string => typeof id === 'string') : [];
}

function ideaHref(idea: WritingSuggestion, returnTo: string): string {
  const params = new URLSearchParams();
  params.set('title', idea.title);
  if (idea.suggested_type) params.set('type', idea.suggested_type);
  if (idea.suggested_goal) params.set('goal', idea.suggested_goal);
  if (idea.suggested_tags?.length) params.set('tags', idea.suggested_tags.join(','));
  params.set('returnTo', returnTo);
  return `/writer/new?${params.toString()}`;
}

export function OutputsListPage() {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const locale = useLocale();
  const location = useLocation();
  const [searchParams] = useSearchParams();
  const writeAddress = useAddressWriter();
  const { scopeQueryParams } = useProject();
  const filter: Filter = filterType(searchParams.get('type'));
  const page = readPage(searchParams);
  const here = `${location.pathname}${location.search}`;

  // `all` and page 1 leave the address; the history entry is replaced.
  const setAddress = (updates: { type?: Filter; page?: number }) =>
    writeAddress((current) => {
      const next = new URLSearchParams(current.search);
      if (updates.type !== undefined) {
        if (updates.type === 'all') next.delete('type');
        else next.set('type', updates.type);
      }
      if (updates.page !== undefined) {
        if (updates.page <= 1) next.delete('page');
        else next.set('page', String(updates.page));
      }
      return { search: next.toString() };
    });

  const outputs = useGetOutputsQuery({
    ...scopeQueryParams,
    ...(filter === 'all' ? {} : { output_type: filter }),
    limit: PAGE_SIZE,
    offset: (page - 1) * PAGE_SIZE,
  });
  const ideas = useGetSuggestionsQuery();
  const [dismissed, setDismissed] = useState<string[]>(readDismissed);

  const total = outputs.data?.total ?? 0;
  const totalPages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  useEffect(() => {
    if (outputs.data && total > 0 && page > totalPages) setAddress({ page: totalPages });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [outputs.data, total, page, totalPages]);

  const shownIdeas = useMemo(
    () => (ideas.data?.suggestions ?? []).filter((idea) => !dismissed.includes(idea.id)).slice(0, 4),
    [ideas.data, dismissed],
  );

  const dismiss = (id: string) => {
    const next = [...readDismissed().filter((known) => known !== id), id];
    writeJson(DISMISSED_SUGGESTIONS_KEY, next);
    setDismissed(next);
  };

  const newHref = addQueryParam('/writer/new', 'returnTo', here);
  const items = outputs.data?.outputs ?? [];
  const showNew = outputs.isLoading || items.length > 0;

  const card = (output: Output) => {
    const status = statusKey(output.status);
    const tags = output.tags ?? [];
    return (
      <Card
        key={output.output_id}
        as="li"
        tone="raised"
        padding="none"
        hover="edge"
        className={styles.outputCard}
        data-status={status}
        data-testid="output-card"
      >
        <span className={styles.stripe} data-status={status} aria-hidden="true" />
        <Link className={styles.outputLink} to={addQueryParam(`/writer/${encodeURIComponent(output.output_id)}`, 'returnTo', here)}>
          <span className={styles.cardTop}>
            <StatusBadge status={output.status} />
            <Badge tone="muted" size="sm">
              {t(typeLabelKey(output.output_type))}
            </Badge>
          </span>
          <span className={styles.cardTitle}>{output.title?.trim() || common('untitled')}</span>
          <MetaLine>
            {formatRelativeTime(output.updated_at, common, locale)}
            {tags.length > 0 ? ` · ${t('tag_count', { count: tags.length })}` : ''}
          </MetaLine>
          {tags.length > 0 ? (
            <InlineList className={styles.tags}>
              {tags.slice(0, 4).map((tag) => (
                <Badge key={tag} as="li" size="sm" tone="plain">
                  {tag}
                </Badge>
              ))}
            </InlineList>
          ) : null}
        </Link>
      </Card>
    );
  };

  let list;
  if (outputs.isError && !outputs.data) {
    list = (
      <ErrorState
        title={t('load_failed_title')}
        message={t('load_failed')}
        onRetry={() => void outputs.refetch()}
        backHref={newHref}
        backLabel={t('new_output')}
      />
    );
  } else if (!outputs.data) {
    list = <LoadingCards label={common('loading')} count={3} />;
  } else if (items.length === 0 && filter !== 'all') {
    list = (
      <EmptyState
        framed
        title={t('empty_filtered_title')}
        description={t('empty_filtered')}
        primaryAction={{ label: t('clear_filters'), onClick: () => setAddress({ type: 'all', page: 1 }) }}
      />
    );
  } else if (items.length === 0) {
    list = <EmptyState framed title={t('empty_title')} description={t('empty')} primaryAction={{ label: t('new_output'), href: newHref }} />;
  } else {
    list = (
      <>
        <CardList className={styles.outputGrid}>{items.map(card)}</CardList>
        {total > PAGE_SIZE ? (
          <Pager
            page={page}
            totalPages={totalPages}
            onPageChange={(next) => setAddress({ page: next })}
            pageIndicator={t('page_of', { page, totalPages })}
            label={t('paging')}
            previousLabel={t('previous')}
            nextLabel={t('next')}
            steps="text"
          />
        ) : null}
      </>
    );
  }

  return (
    <PageFrame>
      <PageHeader
        title={t('title')}
        subtitle={t('subtitle')}
        actions={
          <>
            <ScopeStatus />
            {showNew ? (
              <ButtonLink to={newHref} variant="primary">
                <Plus size={16} aria-hidden="true" />
                {t('new_output')}
              </ButtonLink>
            ) : null}
          </>
        }
      />
      {ideas.data && shownIdeas.length > 0 ? (
        <section className={styles.ideas} aria-labelledby="writing-ideas">
          <SectionHeader id="writing-ideas" title={t('ideas_title')} size="md" />
          <CardList className={styles.ideaGrid}>
            {shownIdeas.map((idea) => (
              <Card key={idea.id} as="li" tone="wash" className={styles.idea} data-testid="writing-idea">
                <span className={styles.cardTop}>
                  <Badge tone="accent" size="sm">
                    {t(idea.suggestion_type === 'unexplored_session' ? 'idea_session' : idea.suggestion_type === 'knowledge_gap' ? 'idea_gap' : 'idea_connection')}
                  </Badge>
                  <IconButton
                    size="sm"
                    variant="ghost"
                    label={`${common('dismiss')}: ${idea.title}`}
                    icon={<X size={14} aria-hidden="true" />}
                    onClick={() => dismiss(idea.id)}
                  />
                </span>
                <span className={styles.cardTitle}>{idea.title}</span>
                <PreviewText tone="muted">{idea.description}</PreviewText>
                <Link className={styles.ideaLink} to={ideaHref(idea, here)}>
                  {t('write_about_this')}
                </Link>
              </Card>
            ))}
          </CardList>
        </section>
      ) : null}
      <Tabs value={filter} onValueChange={(next) => setAddress({ type: next, page: 1 })}>
        <TabList label={t('filter_label')} items={FILTERS.map((value) => ({ value, label: t(`filter_${value}`) }))} />
        <TabPanel value={filter}>{list}</TabPanel>
      </Tabs>
    </PageFrame>
  );
}
