import { Plus, SlidersHorizontal, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { useTranslations } from 'use-intl';
import { Badge } from '../../components/Badge';
import { Button, ButtonLink, IconButton } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice, Skeleton } from '../../components/Controls';
import { Dropdown } from '../../components/Dropdown';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { PageFrame, PageHeader } from '../../components/Page';
import { SearchField } from '../../components/SearchField';
import { Spinner } from '../../components/Spinner';
import {
  useGetGraphQuery,
  useLazyListEntitiesQuery,
  useListEntitiesQuery,
  usePromoteGraphAnchorMutation,
  type EntityType,
  type GraphParams,
} from '../../features/graph';
import { pipelineEtaText, pipelineStageKey, sourceDisplayTitle, useScopedSourceStatus } from '../../features/sources';
import { useConfirmReplacing, useProject } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { isCompositionKey } from '../../lib/keys';
import { useAddressChange } from '../../lib/queryState';
import { EntityPanel } from './EntityPanel';
import { GraphView } from './GraphView';
import {
  activeFilterCount,
  CLEAR_ALL,
  drawnGraph,
  ENTITY_TYPES,
  filterGraph,
  keyConcepts,
  LANGUAGES,
  normaliseQuery,
  ORIGINS,
  readGraphAddress,
  sourcesSignature,
  STRONG_VIEW,
  summaryCounts,
  TIME_WINDOWS,
  writeGraphAddress,
  type Tool,
} from './graphModel';
import { RelationInspector } from './RelationInspector';
import { BridgesPanel, RefactorDrawer, TimelinePanel } from './tools';
import styles from './graph.module.css';

const SEARCH_DEBOUNCE_MS = 220;
const HIGHLIGHT_MS = 1800;
const SOURCE_POLL_MS = 8000;

const LANGUAGE_NAMES: Record<string, string> = {
  en: 'English',
  ko: '한국어',
  ja: '日本語',
  zh: '中文',
  fr: 'Français',
  es: 'Español',
  pt: 'Português',
};

const TIME_KEYS: Record<string, string> = { all: 'time_all', '365d': 'time_365d', '90d': 'time_90d', '30d': 'time_30d' };

const isTextField = (target: EventTarget | null) =>
  target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));

export function GraphPage() {
  const t = useTranslations('graph');
  const common = useTranslations('common');
  const location = useLocation();
  const address = useMemo(() => readGraphAddress(location.search, location.hash), [location.search, location.hash]);
  const here = `${location.pathname}${location.search}${location.hash}`;
  const { scopeQueryParams } = useProject();

  const change = useAddressChange(readGraphAddress, writeGraphAddress);

  // the legacy `view` parameter leaves the address as soon as it is seen
  useEffect(() => {
    if (new URLSearchParams(location.search).has('view')) change({});
  }, [location.search, change]);

  const [selectedEntity, setSelectedEntity] = useState<string | null>(null);
  const [selectedRelation, setSelectedRelation] = useState<string | null>(null);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [displayOpen, setDisplayOpen] = useState(false);
  const [conceptsOpen, setConceptsOpen] = useState(() => typeof window === 'undefined' || window.innerWidth > 640);
  const [bannerDismissed, setBannerDismissed] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const [draft, setDraft] = useState(address.q);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const areaRef = useRef<HTMLDivElement | null>(null);
  const titleRef = useRef<HTMLHeadingElement | null>(null);
  // The control that opened a tool panel: the focus goes back to it when the panel closes,
  // to the page's title when the address opened the panel.
  const toolOpener = useRef<{ tool: Tool; control: HTMLElement } | null>(null);

  useEffect(() => setDraft(address.q), [address.q]);

  const graphParams: GraphParams = useMemo(() => {
    const depth = selectedEntity ? (address.focus ? address.focusDepth : 1) : 2;
    return {
      ...(selectedEntity ? { center: selectedEntity } : {}),
      depth,
      ...(address.quality === 'all' ? { include_rejected: true } : STRONG_VIEW),
      include_hidden: showHidden,
      ...scopeQueryParams,
    };
  }, [selectedEntity, address.focus, address.focusDepth, address.quality, showHidden, scopeQueryParams]);
  const graph = useGetGraphQuery(graphParams);
  const view = graph.data;
  // An empty view says nothing of the vault: the connection filter may have left out
  // every concept. One entity of the scope tells an empty vault from a filtered one.
  const viewEmpty = Boolean(view) && view?.nodes.length === 0 && !selectedEntity && !showHidden;
  const vaultEntities = useListEntitiesQuery({ limit: 1, ...scopeQueryParams }, { skip: !viewEmpty });
  const vaultEmpty = viewEmpty && (vaultEntities.isError || vaultEntities.data?.total === 0);

  // ---- server search
  const query = useMemo(() => normaliseQuery(address.q), [address.q]);
  const [searchEntities] = useLazyListEntitiesQuery();
  const [serverMatches, setServerMatches] = useState<Set<string>>(new Set());
  const [searchFailed, setSearchFailed] = useState(false);
  const [searching, setSearching] = useState(false);
  const [searchRetry, setSearchRetry] = useState(0);
  const searchSeq = useRef(0);
  useEffect(() => {
    const seq = ++searchSeq.current;
    if (!query) {
      setServerMatches(new Set());
      setSearchFailed(false);
      setSearching(false);
      return;
    }
    setSearching(true);
    const timer = setTimeout(() => {
      searchEntities({ search: query, limit: 40, ...scopeQueryParams })
        .unwrap()
        .then((answer) => {
          if (seq !== searchSeq.current) return;
          setServerMatches(new Set(answer.items.map((item) => item.entity_id.trim()).filter(Boolean)));
          setSearchFailed(false);
        })
        .catch(() => {
          if (seq !== searchSeq.current) return;
          setServerMatches(new Set());
          setSearchFailed(true);
        })
        .finally(() => {
          if (seq === searchSeq.current) setSearching(false);
        });
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query, searchRetry, searchEntities, scopeQueryParams]);

  // ---- derived data, recomputed only when its inputs change
  const filtered = useMemo(
    () =>
      filterGraph({
        nodes: view?.nodes ?? [],
        edges: view?.edges ?? [],
        type: address.type,
        lang: address.lang,
        origin: address.origin,
        quality: address.quality,
        time: address.time,
        query,
        serverMatches,
        now: Date.now(),
      }),
    [view, address.type, address.lang, address.origin, address.quality, address.time, query, serverMatches],
  );
  const drawn = useMemo(
    () =>
      drawnGraph({
        nodes: filtered.nodes,
        edges: filtered.edges,
        density: address.density,
        focus: address.focus,
        focusDepth: address.focusDepth,
        selectedEntity,
      }),
    [filtered, address.density, address.focus, address.focusDepth, selectedEntity],
  );
  const counts = useMemo(() => summaryCounts(filtered), [filtered]);
  const concepts = useMemo(() => keyConcepts(filtered.nodes, filtered.edges), [filtered]);
  const shownIds = useMemo(() => new Set(filtered.nodes.map((node) => node.entity_id)), [filtered.nodes]);

  // ---- selection rules
  useEffect(() => {
    if (!view) return;
    if (selectedEntity && !shownIds.has(selectedEntity) && !graph.isFetching) {
      setSelectedEntity(null);
      setSelectedRelation(null);
      if (address.focus) change({ params: { focus: null, focusDepth: null } });
      return;
    }
    if (selectedRelation && !drawn.edges.some((edge) => edge.relation_id === selectedRelation)) setSelectedRelation(null);
    if (address.focus && !selectedEntity) change({ params: { focus: null, focusDepth: null } });
  }, [view, shownIds, drawn.edges, selectedEntity, selectedRelation, address.focus, graph.isFetching, change]);

  // A rename typed in the concept panel is unsaved work: the panel tells the layout's guard
  // (leaving the page asks first), and a change of the selection made by the person, which
  // replaces the panel, asks too.
  const [panelEdited, setPanelEdited] = useState(false);
  const panelEditedNow = useRef(panelEdited);
  panelEditedNow.current = panelEdited;
  const confirmReplacing = useConfirmReplacing();
  const replacePanel = useCallback((change: () => void) => confirmReplacing(panelEditedNow.current, change), [confirmReplacing]);

  const selectEntity = useCallback(
    (id: string) =>
      replacePanel(() => {
        if (!shownIds.has(id)) {
          setSelectedEntity(null);
          setSelectedRelation(null);
          return;
        }
        setSelectedRelation(null);
        setSelectedEntity(id);
        setHighlighted(id);
      }),
    [shownIds, replacePanel],
  );
  const selectRelation = useCallback((id: string | null) => replacePanel(() => setSelectedRelation(id)), [replacePanel]);
  useEffect(() => {
    if (!highlighted) return;
    const timer = setTimeout(() => setHighlighted(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlighted]);

  const clearSelection = useCallback(
    () =>
      replacePanel(() => {
        setSelectedEntity(null);
        setSelectedRelation(null);
      }),
    [replacePanel],
  );

  // ---- keyboard
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // a key of a composition, in whatever field, is the input method's
      if (isCompositionKey(event)) return;
      if (event.key === '/' && !isTextField(event.target) && !event.ctrlKey && !event.metaKey && !event.altKey) {
        event.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
        return;
      }
      if (event.key === 'Escape' && event.target !== searchRef.current && !event.defaultPrevented) {
        // a dialog (the leave question among them) takes its own Escape
        if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
        if (selectedRelation || selectedEntity) clearSelection();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [selectedEntity, selectedRelation, clearSelection]);

  // ---- sources still processing
  const sources = useScopedSourceStatus(scopeQueryParams, {
    limit: 100,
    pollingInterval: SOURCE_POLL_MS,
    refetchOnFocus: true,
    refetchOnReconnect: true,
  });
  const processing = sources.isError ? 0 : sources.summary.processing;
  const attention = sources.isError ? 0 : sources.summary.attention;
  const signature = useMemo(() => sourcesSignature(sources.items), [sources.items]);
  const lastSignature = useRef<string | null>(null);
  const lastProcessing = useRef(0);
  const refetchGraph = graph.refetch;
  useEffect(() => {
    if (!sources.data) return;
    const previous = lastSignature.current;
    const wasProcessing = lastProcessing.current;
    lastSignature.current = signature;
    lastProcessing.current = processing;
    if (previous === null) return;
    if ((processing > 0 && previous !== signature) || (wasProcessing > 0 && processing === 0)) void refetchGraph();
  }, [signature, processing, sources.data, refetchGraph]);

  // ---- fullscreen
  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement === areaRef.current && areaRef.current !== null);
    document.addEventListener('fullscreenchange', onChange);
    return () => document.removeEventListener('fullscreenchange', onChange);
  }, []);
  const toggleFullscreen = () => {
    if (document.fullscreenElement) void document.exitFullscreen?.();
    else void areaRef.current?.requestFullscreen?.();
  };
  const fullscreenSupported = typeof document !== 'undefined' && Boolean(document.fullscreenEnabled);

  const [promote] = usePromoteGraphAnchorMutation();

  const toolbarActive = activeFilterCount(address, showHidden);
  const showClear = toolbarActive + (address.q ? 1 : 0) >= 2;
  const clearAll = () => {
    setShowHidden(false);
    change(CLEAR_ALL);
  };
  const openTool = (tool: Tool) => {
    const active = document.activeElement;
    toolOpener.current = address.tool !== tool && active instanceof HTMLElement && active !== document.body ? { tool, control: active } : null;
    change((now) => ({ tool: now.tool === tool ? null : tool }));
  };
  const closeTool = useCallback(() => change({ tool: null }), [change]);
  const toolReturn = useCallback((tool: Tool) => {
    const opener = toolOpener.current;
    return opener?.tool === tool && opener.control.isConnected ? opener.control : titleRef.current;
  }, []);

  const typeLabel = (type: string) => t(`type_plural_${type}`);
  const originLabel = (origin: string) => t(`origin_${origin}`);
  const langLabel = (lang: string) => (lang === 'all' ? t('all_languages') : (LANGUAGE_NAMES[lang] ?? lang));
  const stepsLabel = (depth: number) => t('focus_steps', { count: depth });

  const toggleFilters = () => {
    if (filtersOpen) {
      setFiltersOpen(false);
      setDisplayOpen(false);
      return;
    }
    setFiltersOpen(true);
    if (address.quality !== 'high' || address.focus || address.density !== 'simple' || showHidden) setDisplayOpen(true);
  };

  const commitDraft = () => {
    if (draft !== address.q) change({ params: { q: draft } });
  };

  const chips: { key: string; label: string; clear: () => void }[] = [];
  if (address.q) chips.push({ key: 'q', label: t('chip_search', { query: address.q }), clear: () => change({ params: { q: null } }) });
  if (address.type !== 'all') chips.push({ key: 'type', label: t('chip_type', { type: typeLabel(address.type) }), clear: () => change({ params: { type: null } }) });
  if (address.lang !== 'all') chips.push({ key: 'lang', label: t('chip_language', { language: langLabel(address.lang) }), clear: () => change({ params: { lang: null } }) });
  if (address.origin !== 'all') chips.push({ key: 'origin', label: t('chip_origin', { origin: originLabel(address.origin) }), clear: () => change({ params: { origin: null } }) });
  if (address.quality !== 'high') chips.push({ key: 'quality', label: t('chip_connections', { mode: t('all_connections') }), clear: () => change({ params: { quality: null } }) });
  if (address.focus) chips.push({ key: 'focus', label: `${t('focus_mode')}: ${stepsLabel(address.focusDepth)}`, clear: () => change({ params: { focus: null, focusDepth: null } }) });
  if (address.density === 'full') chips.push({ key: 'density', label: t('detailed'), clear: () => change({ params: { density: null } }) });
  if (showHidden) chips.push({ key: 'hidden', label: t('show_hidden'), clear: () => setShowHidden(false) });
  if (address.tool === 'refactor') chips.push({ key: 'refactor', label: t('tool_refactor'), clear: closeTool });
  if (address.tool === 'bridges') chips.push({ key: 'bridges', label: t('tool_bridges'), clear: closeTool });
  if (address.tool === 'timeline') chips.push({ key: 'timeline', label: t('tool_timeline'), clear: closeTool });
  if (address.time !== 'all') chips.push({ key: 'time', label: t('chip_time', { value: t(TIME_KEYS[address.time] ?? 'time_all') }), clear: () => change({ params: { time: null } }) });

  const header = <PageHeader title={t('title')} subtitle={t('subtitle')} titleRef={titleRef} />;

  if (graph.isLoading || (!view && graph.isFetching) || (viewEmpty && vaultEntities.isLoading)) {
    return (
      <PageFrame width="full">
        {header}
        <div role="status" aria-label={t('loading')} className={styles.skeleton} data-testid="graph-loading">
          <div className={styles.skeletonPills}>
            {[0, 1, 2, 3].map((i) => (
              <Skeleton key={i} width={96} height={24} />
            ))}
          </div>
          <Skeleton height={420} />
        </div>
      </PageFrame>
    );
  }
  if (graph.isError || !view) {
    return (
      <PageFrame width="full">
        {header}
        <ErrorState title={t('load_failed_title')} message={t('request_failed')} onRetry={() => void graph.refetch()} />
      </PageFrame>
    );
  }
  if (vaultEmpty) {
    return (
      <PageFrame width="full">
        {header}
        <EmptyState
          framed
          title={t('empty_title')}
          description={t('empty_description')}
          primaryAction={{ label: t('create_note'), href: `/notes/new?returnTo=${encodeURIComponent(here)}` }}
        />
      </PageFrame>
    );
  }

  const searchDone = Boolean(query) && !searching;
  const noMatches = searchDone && filtered.matches.size === 0;
  const entityForPanel = selectedEntity ? filtered.nodes.find((node) => node.entity_id === selectedEntity) ?? null : null;

  return (
    <PageFrame width="full">
      {header}
      <div className={styles.page}>
        <div className={styles.toolbar} role="toolbar" aria-label={t('toolbar')}>
          <div className={styles.search}>
            <label htmlFor="graph-search" className="sr-only">
              {t('search_label')}
            </label>
            <SearchField
              id="graph-search"
              ref={searchRef}
              value={draft}
              onValueChange={setDraft}
              clearLabel={t('clear_search')}
              onClear={() => {
                change({ params: { q: null } });
                searchRef.current?.focus();
              }}
              placeholder={t('search_placeholder')}
              aria-label={t('search_aria')}
              onKeyDown={(event) => {
                // the Enter or Escape that ends a composition only ends it
                if (isCompositionKey(event)) return;
                if (event.key === 'Enter') {
                  event.preventDefault();
                  commitDraft();
                } else if (event.key === 'Escape') {
                  event.preventDefault();
                  setDraft(address.q);
                  event.currentTarget.blur();
                }
              }}
            />
            {searching ? (
              <span role="status" className={styles.searchSpinner}>
                <Spinner size={14} />
                <span className="sr-only">{t('searching')}</span>
              </span>
            ) : null}
          </div>
          <Button variant="secondary" size="sm" aria-expanded={filtersOpen} onClick={toggleFilters} data-testid="graph-filters-toggle">
            <SlidersHorizontal size={14} aria-hidden="true" />
            {filtersOpen ? t('hide_filters') : t('filters')}
            {toolbarActive > 0 ? (
              <Badge size="sm" tone="accent">
                {t('active_filters', { count: toolbarActive })}
              </Badge>
            ) : null}
          </Button>
          <div className={styles.tools}>
            <Button size="sm" variant={address.tool === 'refactor' ? 'primary' : 'secondary'} aria-pressed={address.tool === 'refactor'} onClick={() => openTool('refactor')}>
              {t('tool_refactor')}
            </Button>
            <Button size="sm" variant={address.tool === 'bridges' ? 'primary' : 'secondary'} aria-pressed={address.tool === 'bridges'} onClick={() => openTool('bridges')}>
              {t('tool_bridges')}
            </Button>
            <Button size="sm" variant={address.tool === 'timeline' ? 'primary' : 'secondary'} aria-pressed={address.tool === 'timeline'} onClick={() => openTool('timeline')}>
              {t('tool_timeline')}
            </Button>
            {fullscreenSupported ? (
              <Button size="sm" variant="ghost" aria-pressed={fullscreen} onClick={toggleFullscreen}>
                {fullscreen ? t('exit_fullscreen') : t('fullscreen')}
              </Button>
            ) : null}
          </div>
        </div>

        {filtersOpen ? (
          <Card as="section" tone="paper" padding="sm" className={styles.filterPanel} aria-label={t('filters')} data-testid="graph-filter-panel">
            <div className={styles.filterRow}>
              <Dropdown
                aria-label={t('filter_by_type')}
                value={address.type}
                onChange={(value) => change({ params: { type: value } })}
                items={[{ value: 'all', label: t('all_types') }, ...ENTITY_TYPES.map((type) => ({ value: type, label: typeLabel(type) }))]}
              />
              <Button
                size="sm"
                variant="secondary"
                aria-label={t('origin_aria', { origin: originLabel(address.origin) })}
                onClick={() => change((now) => ({ params: { origin: ORIGINS[(ORIGINS.indexOf(now.origin) + 1) % ORIGINS.length] } }))}
              >
                {originLabel(address.origin)}
              </Button>
              <Dropdown
                aria-label={t('filter_by_language')}
                value={address.lang}
                onChange={(value) => change({ params: { lang: value } })}
                items={['all', ...LANGUAGES].map((lang) => ({ value: lang, label: langLabel(lang) }))}
              />
              <div className={styles.segmented} role="group" aria-label={t('time_group')}>
                {TIME_WINDOWS.map((window) => (
                  <Button key={window} size="sm" variant={address.time === window ? 'primary' : 'ghost'} aria-pressed={address.time === window} onClick={() => change({ params: { time: window === 'all' ? null : window } })}>
                    {t(TIME_KEYS[window] ?? 'time_all')}
                  </Button>
                ))}
              </div>
              <Button size="sm" variant="ghost" aria-expanded={displayOpen} onClick={() => setDisplayOpen((open) => !open)}>
                {displayOpen ? t('hide_display_options') : t('show_display_options')}
              </Button>
            </div>
            {displayOpen ? (
              <div className={styles.filterRow} data-testid="graph-display-options">
                <Button size="sm" variant="secondary" onClick={() => change((now) => ({ params: { quality: now.quality === 'high' ? 'all' : null } }))}>
                  {address.quality === 'high' ? t('strong_connections') : t('all_connections')}
                </Button>
                <Button
                  size="sm"
                  variant={address.focus ? 'primary' : 'secondary'}
                  aria-pressed={address.focus}
                  disabled={!selectedEntity && !address.focus}
                  onClick={() => change((now) => ({ params: now.focus ? { focus: null, focusDepth: null } : { focus: 'on' } }))}
                >
                  {t('focus_mode')}
                </Button>
                {address.focus ? (
                  <div className={styles.segmented} role="group" aria-label={t('focus_mode')}>
                    {[1, 2, 3].map((depth) => (
                      <Button key={depth} size="sm" variant={address.focusDepth === depth ? 'primary' : 'ghost'} aria-pressed={address.focusDepth === depth} onClick={() => change({ params: { focusDepth: depth === 1 ? null : depth } })}>
                        {stepsLabel(depth)}
                      </Button>
                    ))}
                  </div>
                ) : null}
                <Button size="sm" variant="secondary" onClick={() => change((now) => ({ params: { density: now.density === 'simple' ? 'full' : null } }))}>
                  {address.density === 'simple' ? t('simplified') : t('detailed')}
                </Button>
                <Button size="sm" variant="secondary" aria-pressed={showHidden} onClick={() => setShowHidden((on) => !on)}>
                  {showHidden ? t('hide_hidden') : t('show_hidden')}
                </Button>
              </div>
            ) : null}
          </Card>
        ) : null}

        <section className={styles.summary} aria-label={t('summary')} data-testid="graph-summary">
          <span>{t('count_concepts', { count: counts.concepts })}</span>
          {counts.connections > 0 ? <span>{t('count_connections', { count: counts.connections })}</span> : null}
          {counts.strong > 0 ? <span>{t('count_strong', { count: counts.strong })}</span> : null}
          {counts.filtered > 0 ? <span>{t('count_filtered', { count: counts.filtered })}</span> : null}
          {drawn.edges.length > 0 && drawn.edges.length !== counts.connections ? <span>{t('count_shown', { count: drawn.edges.length })}</span> : null}
          {address.focus ? <span>{`${t('focus_mode')}: ${stepsLabel(address.focusDepth)}`}</span> : null}
          <span className={styles.typePills}>
            {counts.types.map(({ type, count }) => {
              const active = address.type === type;
              return (
                <Button
                  key={type}
                  size="sm"
                  variant={active ? 'primary' : 'ghost'}
                  aria-pressed={active}
                  title={active ? t('all_types') : `${t('filter_by_type')}: ${typeLabel(type)}`}
                  onClick={() => change((now) => ({ params: { type: now.type === type ? null : type } }))}
                  data-entity-type={type}
                >
                  {`${typeLabel(type)}: ${count}`}
                </Button>
              );
            })}
          </span>
          {drawn.simplified ? (
            <Badge size="sm" tone="muted">
              {t('simplified_badge')}
            </Badge>
          ) : null}
        </section>

        {chips.length > 0 ? (
          <div className={styles.chips} role="group" aria-label={t('active_filters_label')} data-testid="graph-active-filters">
            {chips.map((chip) => (
              <Badge key={chip.key} size="sm" tone="plain">
                {chip.label}
                <button type="button" className={styles.chipRemove} aria-label={t('remove_filter', { filter: chip.label })} onClick={chip.clear}>
                  <X size={12} aria-hidden="true" />
                </button>
              </Badge>
            ))}
            {showClear ? (
              <Button size="sm" variant="link" onClick={clearAll}>
                {t('clear_filters')}
              </Button>
            ) : null}
          </div>
        ) : null}

        {searchFailed ? (
          <Notice tone="error" role="alert" title={t('search_failed')} data-testid="graph-search-failed">
            <span>{t('request_failed')}</span>
            <span className={styles.inlineActions}>
              <Button size="sm" variant="secondary" onClick={() => setSearchRetry((n) => n + 1)}>
                {t('try_again')}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => change({ params: { q: null } })}>
                {t('clear_search')}
              </Button>
            </span>
          </Notice>
        ) : null}

        {processing > 0 && !bannerDismissed ? (
          <Notice tone="info" role="status" title={sources.isSampled ? t('processing_sampled_title') : t('processing_title', { count: processing })} data-testid="graph-processing">
            <span>{sources.isSampled ? t('processing_sampled_body') : t('processing_body')}</span>
            <ul className={styles.processingList}>
              {sources.processingItems.map((item) => (
                <li key={item.doc_id}>
                  <ButtonLink variant="link" size="sm" to={addQueryParam(`/sources/${encodeURIComponent(item.doc_id)}`, 'returnTo', here)}>
                    {[
                      sourceDisplayTitle(item, t('untitled')),
                      pipelineStageKey(item.pipeline?.stage) ? common(pipelineStageKey(item.pipeline?.stage) ?? '') : undefined,
                      pipelineEtaText(item.pipeline?.eta_ms, common),
                    ]
                      .filter(Boolean)
                      .join(' · ')}
                  </ButtonLink>
                </li>
              ))}
            </ul>
            <Button size="sm" variant="ghost" onClick={() => setBannerDismissed(true)}>
              {t('dismiss')}
            </Button>
          </Notice>
        ) : null}
        {attention > 0 ? (
          <Notice tone="warn" title={sources.isSampled ? t('attention_sampled_title') : t('attention_title', { count: attention })} data-testid="graph-attention">
            {sources.isSampled ? t('attention_sampled_body') : t('attention_body')}
          </Notice>
        ) : null}

        <section className={styles.concepts} aria-labelledby="graph-key-concepts">
          <button type="button" id="graph-key-concepts" className={styles.sectionToggle} aria-expanded={conceptsOpen} onClick={() => setConceptsOpen((open) => !open)}>
            {t('key_concepts')}
          </button>
          {conceptsOpen ? (
            <ul className={styles.conceptList} data-testid="graph-key-concepts">
              {concepts.map((node) => (
                <li key={node.entity_id} className={styles.conceptItem}>
                  <Button
                    size="sm"
                    variant={selectedEntity === node.entity_id ? 'primary' : filtered.matches.has(node.entity_id) ? 'accent' : 'secondary'}
                    aria-pressed={selectedEntity === node.entity_id}
                    onClick={() => selectEntity(node.entity_id)}
                    data-entity-type={node.entity_type}
                    data-match={filtered.matches.has(node.entity_id) ? 'true' : undefined}
                  >
                    <span>{node.canonical_name}</span>
                    <span className={styles.conceptType}>{t(`type_${node.entity_type}`)}</span>
                  </Button>
                  {!node.is_graph_anchor ? (
                    <IconButton label={t('pin_topic')} icon={<Plus size={12} aria-hidden="true" />} onClick={() => void promote(node.entity_id)} />
                  ) : null}
                </li>
              ))}
            </ul>
          ) : null}
        </section>

        {address.tool === 'refactor' ? <RefactorDrawer onClose={closeTool} returnFocus={() => toolReturn('refactor')} /> : null}
        {address.tool === 'bridges' ? <BridgesPanel onClose={closeTool} returnFocus={() => toolReturn('bridges')} /> : null}
        {address.tool === 'timeline' ? <TimelinePanel onClose={closeTool} returnFocus={() => toolReturn('timeline')} /> : null}

        <div ref={areaRef} className={styles.area} data-fullscreen={fullscreen ? 'true' : undefined}>
          <div className={styles.canvasBox}>
            {view.nodes.length === 0 ? (
              <div className={styles.placeholder} data-testid="graph-filter-hides-all">
                {address.quality === 'high' ? (
                  <>
                    <p>{t('quality_filter_hides_all', { quality: STRONG_VIEW.min_quality })}</p>
                    <Button size="sm" variant="secondary" onClick={() => change({ params: { quality: 'all' } })}>
                      {t('show_all_connections')}
                    </Button>
                  </>
                ) : (
                  <p>{t('no_connections_yet')}</p>
                )}
              </div>
            ) : noMatches ? (
              <div className={styles.placeholder} data-testid="graph-no-matches">
                <p>{t('no_results_search', { query: address.q })}</p>
                <Button size="sm" variant="secondary" onClick={clearAll}>
                  {t('clear_filters_and_search')}
                </Button>
              </div>
            ) : filtered.nodes.length === 0 && !query ? (
              <div className={styles.placeholder} data-testid="graph-no-filter-matches">
                <p>{t('no_filter_matches')}</p>
                <Button size="sm" variant="secondary" onClick={clearAll}>
                  {t('clear_filters_and_search')}
                </Button>
              </div>
            ) : (
              <GraphView
                drawn={drawn}
                filtered={filtered}
                query={query}
                selectedEntity={selectedEntity}
                selectedRelation={selectedRelation}
                highlighted={highlighted}
                onSelectEntity={(id) =>
                  replacePanel(() => {
                    setSelectedRelation(null);
                    setSelectedEntity(id);
                  })
                }
                onSelectRelation={selectRelation}
                onClear={clearSelection}
              />
            )}
            {fullscreen ? (
              <Button className={styles.exitFullscreen} size="sm" variant="secondary" onClick={toggleFullscreen}>
                {t('exit_fullscreen')}
              </Button>
            ) : null}
          </div>
          {selectedRelation ? (
            <RelationInspector
              relationId={selectedRelation}
              edges={filtered.edges}
              nodes={filtered.nodes}
              here={here}
              onSelectEntity={selectEntity}
              onSelectRelation={setSelectedRelation}
              onClose={clearSelection}
            />
          ) : selectedEntity ? (
            <EntityPanel
              key={selectedEntity}
              entityId={selectedEntity}
              hidden={entityForPanel?.is_hidden ?? false}
              here={here}
              onSelectEntity={selectEntity}
              onSelectRelation={selectRelation}
              onClose={clearSelection}
              onGone={() => {
                setSelectedEntity(null);
                setSelectedRelation(null);
                void graph.refetch();
              }}
              onEditedChange={setPanelEdited}
            />
          ) : null}
        </div>
      </div>
    </PageFrame>
  );
}

export type { EntityType };
