import { Plus, SlidersHorizontal } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Link, useLocation, useNavigate, useSearchParams } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { dispatchWindowEvent, OPEN_CAPTURE_EVENT } from '../../../api/windowEvents';
import { Badge } from '../../../components/Badge';
import { Button, ButtonLink } from '../../../components/Button';
import { Card } from '../../../components/Card';
import { EmptyState } from '../../../components/EmptyState';
import { ErrorState } from '../../../components/ErrorState';
import { CardList, MetaLine, PreviewText } from '../../../components/ItemCard';
import { LoadingCards } from '../../../components/LoadingCards';
import { MenuButton } from '../../../components/MenuButton';
import { PageFrame, PageHeader } from '../../../components/Page';
import { Pager } from '../../../components/Pager';
import { useGetProjectsQuery } from '../../../features/projects';
import { sessionsReady, useGetReadinessQuery } from '../../../features/providers';
import {
  bootstrapPath,
  buildCreateSessionBody,
  listRequest,
  PAGE_SIZE,
  providerSettingsPath,
  purposeLabelKey,
  readListAddress,
  rewriteQuery,
  SESSION_PURPOSES,
  statusClass,
  totalPages as pagesFor,
  useCreateSessionMutation,
  useGetSessionsQuery,
  useUpdateSessionMutation,
  type CreateSessionOverrides,
  type SessionListItem,
  type StatusFilter,
} from '../../../features/sessions';
import { DEFAULT_SCOPE, ScopeStatus, useProject } from '../../../layout';
import { addQueryParam } from '../../../lib/documents';
import { isCompositionKey } from '../../../lib/keys';
import { useAddressChange } from '../../../lib/queryState';
import { isSafeReturnPath } from '../../../lib/returnPath';
import { useCreateThenOpen } from '../../../lib/useCreateThenOpen';
import { PROJECT_NUDGE_DISMISSED_KEY, readString, writeString } from '../../../lib/storage';
import { formatDuration, formatRelativeTime } from '../../../lib/time';
import styles from './list.module.css';
import { StartDialog, type TypedTopic } from './StartDialog';

const STATUS_TABS: readonly StatusFilter[] = ['all', 'active', 'ended'];
// The tab a key moves to from the tab at `at`.
const TAB_MOVES: Record<string, (at: number) => number> = {
  ArrowRight: (at) => (at + 1) % STATUS_TABS.length,
  ArrowLeft: (at) => (at - 1 + STATUS_TABS.length) % STATUS_TABS.length,
  Home: () => 0,
  End: () => STATUS_TABS.length - 1,
};

type ListUpdates = Record<string, string | number | null>;
const readAddressOf = (search: string) => readListAddress(new URLSearchParams(search));
const writeAddressOf = (search: string, _hash: string, updates: ListUpdates) => ({
  search: rewriteQuery(new URLSearchParams(search), updates).toString(),
});

function SessionCard({ item, here }: { item: SessionListItem; here: string }) {
  const t = useTranslations('sessions');
  const common = useTranslations('common');
  const locale = useLocale();
  const status = statusClass(item.status);
  const title = item.topic?.trim() || t('untitled_session');
  const activity = item.activity_at && item.activity_at !== item.created_at;
  const purposeKey = item.purpose && item.purpose !== 'general' ? purposeLabelKey(item.purpose) : null;
  return (
    <Card as="li" tone="raised" padding="none" hover="edge" className={styles.sessionCard} data-testid="session-card" data-status={status}>
      <Link className={styles.sessionLink} to={addQueryParam(`/sessions/${encodeURIComponent(item.session_id)}`, 'returnTo', here)}>
        <span className={styles.cardTop}>
          <span className={styles.statusDot} data-status={status} aria-hidden="true" />
          <Badge size="sm" tone={status === 'active' ? 'accent' : 'muted'}>
            {t(`status_${status}`)}
          </Badge>
        </span>
        <span className={styles.cardTitle} title={title}>
          {title}
        </span>
        <MetaLine>
          {activity
            ? t('last_active', { time: formatRelativeTime(item.activity_at, common, locale) })
            : t('created', { time: formatRelativeTime(item.created_at, common, locale) })}
        </MetaLine>
        {item.preview_snippet ? <PreviewText tone="muted">{item.preview_snippet}</PreviewText> : null}
        <span className={styles.badges}>
          {item.status === 'active' ? (
            <Badge size="sm" tone="accent">
              {t('continue')}
            </Badge>
          ) : null}
          {purposeKey ? (
            <Badge size="sm" tone="plain">
              {t(purposeKey)}
            </Badge>
          ) : null}
          {item.session_mode === 'organize' ? (
            <Badge size="sm" tone="plain">
              {t('mode_organize')}
            </Badge>
          ) : null}
          {item.message_count > 0 ? (
            <span title={t('message_count', { count: item.message_count })}>
              <Badge size="sm" tone="plain">
                {item.message_count}
              </Badge>
            </span>
          ) : null}
          {item.status !== 'active' && item.ended_at ? (
            <Badge size="sm" tone="plain">
              {formatDuration(item.created_at, item.ended_at, common)}
            </Badge>
          ) : null}
        </span>
      </Link>
    </Card>
  );
}

export function SessionsListPage() {
  const t = useTranslations('sessions');
  const locale = useLocale();
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const [searchParams] = useSearchParams();
  const { scope, setScope, scopeQueryParams } = useProject();
  const address = readListAddress(searchParams);
  const here = `${location.pathname}${location.search}${location.hash}`;
  const returnToParam = searchParams.get('returnTo');
  const returnTo = isSafeReturnPath(returnToParam) ? returnToParam : null;

  const rewrite = useAddressChange(readAddressOf, writeAddressOf);

  const sessions = useGetSessionsQuery(listRequest(address, scopeQueryParams));
  const nudgeTotal = useGetSessionsQuery({ limit: 1, exclude_empty: true, ...scopeQueryParams });
  const readiness = useGetReadinessQuery();
  const projects = useGetProjectsQuery();
  // Sessions need chat: the core provider, or another provider that routing reaches for chat.
  const ready = sessionsReady(readiness.data);
  const [createSession] = useCreateSessionMutation();
  const [updateSession] = useUpdateSessionMutation();
  // a person who has left the page meanwhile (the back button) stays where they went; the new
  // session is in the list
  const opener = useCreateThenOpen<'session'>();
  const creating = opener.pending !== null;
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogSeed, setDialogSeed] = useState<{ topic: string; purpose?: string }>({ topic: '' });
  const [nudgeDismissed, setNudgeDismissed] = useState(true);
  const [filtersOpen, setFiltersOpen] = useState(false);
  // the dialog opened from the address (`start=1`) has no control to give the focus back to
  const newSessionButton = useRef<HTMLButtonElement>(null);
  const afterDialog = () => newSessionButton.current ?? document.getElementById('main-content');

  useEffect(() => {
    setNudgeDismissed(readString(PROJECT_NUDGE_DISMISSED_KEY) === '1');
  }, []);

  // the answer for the filters in the address: another filter's list is never shown meanwhile
  const shown = sessions.currentData;
  const total = shown?.total ?? 0;
  const totalPages = pagesFor(total);
  const outOfRange = Boolean(shown) && total > 0 && address.page > totalPages;
  useEffect(() => {
    if (outOfRange) rewrite({ page: totalPages });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [outOfRange, totalPages]);

  // `start=1`: the dialog opens once readiness is known (or provider settings, when not ready).
  const startParam = searchParams.get('start') === '1';
  useEffect(() => {
    if (!startParam || ready === undefined) return;
    if (ready === false) {
      navigate(providerSettingsPath(returnTo), { replace: true });
      return;
    }
    setDialogOpen(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [startParam, ready]);

  // `create=1` (and `/sessions/new`): the start dialog opens filled in; only a start action creates.
  const createHandled = useRef(false);
  const createParam = searchParams.get('create') === '1';
  useEffect(() => {
    if (!createParam || createHandled.current || ready === undefined) return;
    createHandled.current = true;
    const topic = searchParams.get('createTopic')?.trim() ?? '';
    const purpose = searchParams.get('createPurpose')?.trim() || undefined;
    rewrite({ create: null, createTopic: null, createPurpose: null });
    if (ready === false) {
      navigate(providerSettingsPath(returnTo), { replace: true });
      return;
    }
    setDialogSeed({ topic, purpose });
    setDialogOpen(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [createParam, ready]);

  // A move that closes the dialog happens once the page has rendered it closed: a dialog
  // holding a typed topic has then withdrawn it from the leave guard, and the move is not asked about.
  const [leaveTo, setLeaveTo] = useState<string | null>(null);
  useEffect(() => {
    if (leaveTo === null) return;
    setLeaveTo(null);
    navigate(leaveTo);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [leaveTo]);

  // The topic typed in the dialog while its session is created (and while the session's page
  // opens) is the session's topic: the session takes it once created, before its page opens,
  // and again as the dialog goes with this page. It is the topic the field holds once its
  // composition has ended (an open one shows a reading), and the page opens only then: the
  // dialog does not close under a composition, whose words would land in the page opened.
  const created = useRef<{ id: string; typed: TypedTopic } | null>(null);
  const followTopic = async (id: string, typed: TypedTopic) => {
    for (let again = true; again; ) {
      await typed.ended();
      const topic = typed.changed();
      if (topic === null) return;
      typed.stored(topic);
      await updateSession({ id, topic })
        .unwrap()
        .catch(() => toast.error(t('update_failed')));
      // a composition opened while the topic was stored: its words too, before the page opens
      again = typed.composing();
    }
  };
  const followTopicRef = useRef(followTopic);
  followTopicRef.current = followTopic;
  useEffect(
    () => () => {
      const last = created.current;
      if (last) void followTopicRef.current(last.id, last.typed);
    },
    [],
  );

  // A start action creates the session and opens it on top of this page. The dialog stays, busy,
  // until the session's page has come: a press meanwhile starts nothing more.
  const create = (overrides: CreateSessionOverrides, typed?: TypedTopic) => {
    if (opener.pending !== null || ready === undefined) return;
    if (ready === false) {
      toast.error(t('configure_provider_first'));
      setDialogOpen(false);
      setLeaveTo('/settings?section=providers');
      return;
    }
    void opener.run(
      'session',
      async () => {
        const { session_id: id } = await createSession(buildCreateSessionBody(locale, scope, overrides)).unwrap();
        if (typed) {
          created.current = { id, typed };
          await followTopic(id, typed);
        }
        return bootstrapPath(id, returnTo);
      },
      () => toast.error(t('create_failed')),
    );
  };

  const closeDialog = () => {
    setDialogOpen(false);
    setDialogSeed({ topic: '' });
    if (startParam) {
      if (returnTo) setLeaveTo(returnTo);
      else rewrite({ start: null });
    }
  };

  const scopeActive = scope.scopeMode !== 'all';
  const filterCount = (address.purpose !== 'all' ? 1 : 0) + (scopeActive ? 1 : 0);
  const anyFilter = address.purpose !== 'all' || address.status !== 'all' || scopeActive;
  const clearFilters = () => {
    setScope(DEFAULT_SCOPE);
    rewrite({ purpose: null, status: null, page: null });
  };
  const panelOpen = filtersOpen || address.purpose !== 'all' || scopeActive;
  const items = shown?.items ?? [];
  const firstValue = Boolean(shown) && items.length === 0 && !anyFilter && address.page === 1;
  const firstTime = firstValue;

  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (isCompositionKey(event)) return;
    const move = TAB_MOVES[event.key];
    if (!move) return;
    event.preventDefault();
    const list = event.currentTarget;
    // the move starts from the tab in the address now, which a click just before may have
    // changed without the page having rendered it yet
    let next = -1;
    rewrite((now) => {
      next = move(STATUS_TABS.indexOf(now.status));
      return { status: STATUS_TABS[next]!, page: 1 };
    });
    if (next >= 0) requestAnimationFrame(() => list.querySelectorAll<HTMLButtonElement>('[role="tab"]')[next]?.focus());
  };

  const providerLink = providerSettingsPath(returnTo);
  let action = null;
  if (!firstValue) {
    if (ready === false) action = <ButtonLink to={providerLink} variant="primary">{t('set_up_ai')}</ButtonLink>;
    else if (ready === undefined)
      action = (
        <Button variant="primary" disabled>
          {t('loading')}
        </Button>
      );
    else
      action = (
        <Button ref={newSessionButton} variant="primary" disabled={creating} onClick={() => setDialogOpen(true)} data-testid="new-session">
          <Plus size={16} aria-hidden="true" />
          {t('new_session')}
        </Button>
      );
  }

  let list;
  if (sessions.isError && !shown) {
    list = <ErrorState title={t('load_failed_title')} message={t('load_failed')} onRetry={() => void sessions.refetch()} />;
  } else if (!shown || outOfRange) {
    list = <LoadingCards label={t('loading_sessions')} count={3} />;
  } else if (items.length === 0 && (anyFilter || address.page > 1)) {
    list = <EmptyState framed title={t('empty_filtered_title')} description={t('empty_filtered')} primaryAction={{ label: t('clear_filters'), onClick: clearFilters }} />;
  } else if (firstValue) {
    list = (
      <section className={styles.launcher} data-testid="first-value">
        <Badge tone="accent" size="sm">
          {t('get_started')}
        </Badge>
        <h2 className={styles.launcherTitle}>{t('launcher_title')}</h2>
        <p className={styles.muted}>{t('launcher_body')}</p>
        <div className={styles.launcherCards}>
          <Card tone="raised" className={styles.launcherCard}>
            <strong>{t('launcher_capture_title')}</strong>
            <span className={styles.muted}>{t('launcher_capture_body')}</span>
            <Button variant="primary" onClick={() => dispatchWindowEvent(OPEN_CAPTURE_EVENT, { mode: 'first-value' })}>
              {t('launcher_capture_action')}
            </Button>
          </Card>
          <Card tone="wash" className={styles.launcherCard}>
            {ready === false ? (
              <>
                <strong>{t('set_up_ai')}</strong>
                <span className={styles.muted}>{t('launcher_setup_body')}</span>
                <ButtonLink to={providerLink}>{t('set_up_ai')}</ButtonLink>
              </>
            ) : ready === undefined ? (
              <Button disabled>{t('loading')}</Button>
            ) : (
              <>
                <strong>{t('launcher_blank_title')}</strong>
                <span className={styles.muted}>{t('launcher_blank_body')}</span>
                <Button disabled={creating} onClick={() => create({})} data-testid="start-empty">
                  {t('launcher_blank_action')}
                </Button>
              </>
            )}
          </Card>
        </div>
        <p className={styles.muted}>{ready === false ? t('launcher_hint_not_ready') : t('launcher_hint_ready')}</p>
      </section>
    );
  } else {
    const showNudge = !nudgeDismissed && projects.data !== undefined && (projects.data.items ?? []).length === 0 && (nudgeTotal.data?.total ?? 0) >= 5;
    list = (
      <>
        <CardList className={styles.grid}>
          {items.map((item) => (
            <SessionCard key={item.session_id} item={item} here={here} />
          ))}
        </CardList>
        {total > PAGE_SIZE ? (
          <Pager
            page={address.page}
            totalPages={totalPages}
            onPageChange={(page) => rewrite({ page })}
            pageIndicator={t('page_of', { page: address.page, totalPages })}
            label={t('paging')}
            previousLabel={t('previous')}
            nextLabel={t('next')}
            steps="text"
          />
        ) : null}
        {showNudge ? (
          <Card tone="wash" className={styles.nudge} data-testid="project-nudge">
            <strong>{t('nudge_title')}</strong>
            <span className={styles.muted}>{t('nudge_body')}</span>
            <span className={styles.nudgeActions}>
              <Link to="/projects?new=1">{t('nudge_create')}</Link>
              <Button
                size="sm"
                variant="ghost"
                onClick={() => {
                  writeString(PROJECT_NUDGE_DISMISSED_KEY, '1');
                  setNudgeDismissed(true);
                }}
              >
                {t('nudge_later')}
              </Button>
            </span>
          </Card>
        ) : null}
      </>
    );
  }

  return (
    <PageFrame>
      <PageHeader
        title={t('title')}
        actions={
          <>
            <ScopeStatus />
            {action}
          </>
        }
      />
      {!firstValue ? (
        <div className={styles.filters}>
          <div role="tablist" aria-label={t('status_filter')} className={styles.statusTabs} onKeyDown={onTabKey}>
            {STATUS_TABS.map((value) => (
              <button
                key={value}
                type="button"
                role="tab"
                aria-selected={address.status === value}
                tabIndex={address.status === value ? 0 : -1}
                className={styles.statusTab}
                onClick={() => rewrite({ status: value, page: 1 })}
                data-testid={`status-${value}`}
              >
                {t(`status_filter_${value}`)}
              </button>
            ))}
          </div>
          <Button size="sm" variant="ghost" aria-expanded={panelOpen} onClick={() => setFiltersOpen(!filtersOpen)} data-testid="filters-toggle">
            <SlidersHorizontal size={14} aria-hidden="true" />
            {t('filters')}
            {filterCount > 0 ? <Badge size="sm">{filterCount}</Badge> : null}
          </Button>
          {anyFilter ? (
            <Button size="sm" variant="ghost" onClick={clearFilters} data-testid="clear-filters">
              {t('clear_filters')}
            </Button>
          ) : null}
          {panelOpen ? (
            <div className={styles.filterPanel}>
              <MenuButton
                label={t('purpose')}
                shownValue={t(`purpose_${address.purpose}`)}
                items={(['all', ...SESSION_PURPOSES] as const).map((value) => ({
                  key: value,
                  label: t(`purpose_${value}`),
                  checked: address.purpose === value,
                  onSelect: () => rewrite({ purpose: value, page: 1 }),
                }))}
                align="start"
                data-testid="purpose-filter"
              />
            </div>
          ) : null}
        </div>
      ) : null}
      {list}
      <StartDialog
        open={dialogOpen}
        onClose={closeDialog}
        ready={ready}
        creating={creating}
        firstTime={firstTime}
        initialTopic={dialogSeed.topic}
        initialPurpose={dialogSeed.purpose}
        onStart={(overrides, typed) => void create(overrides, typed)}
        returnFocus={afterDialog}
      />
    </PageFrame>
  );
}
