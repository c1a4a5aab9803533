import { ArrowLeft, Plus, Search, SlidersHorizontal, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import { Dropdown } from '../../components/Dropdown';
import { PageFrame, PageHeader } from '../../components/Page';
import { ScopeStatus } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { InsightsTab, NotesTab, SourcesTab } from './lists';
import {
  activeFilterCount,
  FIRST_PAGES,
  LIBRARY_TABS,
  libraryAddress,
  readLibraryState,
  writeLibraryState,
  type InsightStatusFilter,
  type LibraryChange,
  type LibrarySort,
  type LibraryTab,
  type SourceFilter,
} from './libraryState';
import { useDeferredDelete, type PendingDelete } from './useDeferredDelete';
import styles from './library.module.css';

const FILTER_DELAY_MS = 300;

interface HandedOverDelete {
  pendingDeleteNote?: { note_id?: string; title?: string | null };
  pendingDeleteSource?: { doc_id?: string; title?: string | null };
  pendingDeleteInsight?: { doc_id?: string; title?: string | null };
}

/** The delete a note, source or insight page handed over, when it belongs to the shown tab. */
function handedOver(state: unknown, tab: LibraryTab, untitled: string): PendingDelete | null {
  if (!state || typeof state !== 'object') return null;
  const given = state as HandedOverDelete;
  const name = (title: string | null | undefined) => title?.trim() || untitled;
  if (tab === 'notes' && given.pendingDeleteNote?.note_id) {
    return { kind: 'note', id: given.pendingDeleteNote.note_id, name: name(given.pendingDeleteNote.title) };
  }
  if (tab === 'sources' && given.pendingDeleteSource?.doc_id) {
    return { kind: 'source', id: given.pendingDeleteSource.doc_id, name: name(given.pendingDeleteSource.title) };
  }
  if (tab === 'insights' && given.pendingDeleteInsight?.doc_id) {
    return { kind: 'insight', id: given.pendingDeleteInsight.doc_id, name: name(given.pendingDeleteInsight.title) };
  }
  return null;
}

export function LibraryPage() {
  const t = useTranslations('library');
  const common = useTranslations('common');
  const location = useLocation();
  const navigate = useNavigate();
  const state = useMemo(() => readLibraryState(location.search), [location.search]);
  const [filterText, setFilterText] = useState(state.q);
  const deferred = useDeferredDelete();
  const tabRefs = useRef<Partial<Record<LibraryTab, HTMLButtonElement | null>>>({});

  const update = useCallback(
    (change: LibraryChange) => {
      const search = writeLibraryState(location.search, change);
      navigate({ pathname: location.pathname, search: search ? `?${search}` : '', hash: location.hash }, { replace: true });
    },
    [location.pathname, location.search, location.hash, navigate],
  );

  // The box follows `q` when it changes from outside (back button, a link).
  useEffect(() => {
    setFilterText((current) => (current.trim() === state.q ? current : state.q));
  }, [state.q]);

  useEffect(() => {
    const trimmed = filterText.trim();
    if (trimmed === state.q) return;
    if (trimmed === '') {
      update({ q: '', ...FIRST_PAGES });
      return;
    }
    const timer = window.setTimeout(() => update({ q: trimmed, ...FIRST_PAGES }), FILTER_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [filterText, state.q, update]);

  // A delete handed over by a note, source or insight page runs once, then the state is cleared.
  const handled = useRef<string | null>(null);
  useEffect(() => {
    const item = handedOver(location.state, state.tab, common('untitled'));
    if (!item || handled.current === location.key) return;
    handled.current = location.key;
    deferred.start(item);
    navigate({ pathname: location.pathname, search: location.search, hash: location.hash }, { replace: true, state: null });
  }, [location, state.tab, deferred, navigate, common]);

  const here = libraryAddress(location.pathname, location.search, location.hash, filterText);
  const active = activeFilterCount(state);
  const [panelOpen, setPanelOpen] = useState(state.tab !== 'notes' || active > 0);
  useEffect(() => {
    if (state.tab !== 'notes' || active > 0) setPanelOpen(true);
  }, [state.tab, active]);
  const showSummary = panelOpen || active > 0;

  const selectTab = (tab: LibraryTab, focus = false) => {
    if (tab !== state.tab) update({ tab, ...FIRST_PAGES });
    if (focus) requestAnimationFrame(() => tabRefs.current[tab]?.focus());
  };

  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const at = LIBRARY_TABS.indexOf(state.tab);
    const count = LIBRARY_TABS.length;
    const next =
      event.key === 'ArrowRight' ? (at + 1) % count
      : event.key === 'ArrowLeft' ? (at - 1 + count) % count
      : event.key === 'Home' ? 0
      : event.key === 'End' ? count - 1
      : null;
    if (next === null) return;
    event.preventDefault();
    selectTab(LIBRARY_TABS[next] ?? 'sources', true);
  };

  const clearFilters = () => update({ sort: 'updated_at', source: 'all', istat: null, ...FIRST_PAGES });
  const clearSearch = () => setFilterText('');
  const searchAllHref = addQueryParam(filterText.trim() ? `/search?q=${encodeURIComponent(filterText.trim())}` : '/search', 'returnTo', here);

  const chips: { key: string; label: string }[] = [];
  if (state.tab === 'notes' && state.sort !== 'updated_at') chips.push({ key: 'sort', label: t(state.sort === 'created_at' ? 'chip_created' : 'chip_title') });
  if (state.tab === 'sources' && state.source !== 'all') chips.push({ key: 'source', label: t(`source_${state.source}`) });
  if (state.tab === 'insights' && state.istat) chips.push({ key: 'istat', label: t(`status_${state.istat}`) });

  const listProps = { state, update, returnTo: here, deferred };

  return (
    <PageFrame width="list">
      <PageHeader
        title={t('title')}
        subtitle={t('subtitle')}
        actions={
          <>
            {state.returnTo ? (
              <Link to={state.returnTo} className={styles.linkButton}>
                <ArrowLeft size={16} aria-hidden="true" />
                {common('back')}
              </Link>
            ) : null}
            <Link to={addQueryParam('/notes/new', 'returnTo', here)} className={styles.primaryLink}>
              <Plus size={16} aria-hidden="true" />
              {t('new_note')}
            </Link>
          </>
        }
      >
        <ScopeStatus />
      </PageHeader>

      <div className={styles.toolbar}>
        <div className={styles.filterBox}>
          <Search size={16} aria-hidden="true" className={styles.filterIcon} />
          <input
            type="search"
            className={styles.filterInput}
            value={filterText}
            placeholder={t('filter_placeholder')}
            aria-label={t('filter_label')}
            onChange={(event) => setFilterText(event.target.value)}
          />
          {filterText ? (
            <button type="button" className={styles.clearButton} aria-label={t('clear_search')} onClick={clearSearch}>
              <X size={14} aria-hidden="true" />
            </button>
          ) : null}
        </div>
        <p className={styles.filterHint}>{state.tab === 'notes' ? t('hint_notes') : t('hint_other')}</p>
        <div className={styles.toolbarActions}>
          <Link to={searchAllHref} className={styles.linkButton}>
            {t('search_all')}
          </Link>
          <Button aria-expanded={panelOpen} onClick={() => setPanelOpen((open) => !open)}>
            <SlidersHorizontal size={14} aria-hidden="true" />
            {panelOpen ? t('hide_filters') : t('filters')}
            {active > 0 ? <span className={styles.count}>{active}</span> : null}
          </Button>
        </div>
      </div>

      <div role="tablist" aria-label={t('tabs_label')} className={styles.tabs} onKeyDown={onTabKey}>
        {LIBRARY_TABS.map((tab) => (
          <button
            key={tab}
            ref={(element) => {
              tabRefs.current[tab] = element;
            }}
            type="button"
            role="tab"
            id={`library-tab-${tab}`}
            aria-selected={state.tab === tab}
            aria-controls="library-panel"
            tabIndex={state.tab === tab ? 0 : -1}
            className={styles.tab}
            onClick={() => selectTab(tab)}
          >
            {t(`tab_${tab}`)}
          </button>
        ))}
      </div>

      {panelOpen ? (
        <div className={styles.filterPanel} data-testid="filter-panel">
          {state.tab === 'notes' ? (
            <Dropdown
              aria-label={t('sort_label')}
              value={state.sort}
              onChange={(value) => update({ sort: value as LibrarySort, npage: 1 })}
              items={[
                { value: 'updated_at', label: t('sort_updated') },
                { value: 'created_at', label: t('sort_created') },
                { value: 'title', label: t('sort_title') },
              ]}
            />
          ) : state.tab === 'sources' ? (
            <Dropdown
              aria-label={t('source_label')}
              value={state.source}
              onChange={(value) => update({ source: value as SourceFilter, spage: 1 })}
              items={[
                { value: 'all', label: t('source_all') },
                { value: 'pdfs', label: t('source_pdfs') },
                { value: 'web', label: t('source_web') },
                { value: 'audio', label: t('source_audio') },
              ]}
            />
          ) : (
            <Dropdown
              aria-label={t('status_label')}
              value={state.istat ?? 'all'}
              onChange={(value) => update({ istat: value === 'all' ? null : (value as InsightStatusFilter), ipage: 1 })}
              items={[
                { value: 'all', label: t('status_all') },
                { value: 'draft', label: t('status_draft') },
                { value: 'active', label: t('status_active') },
                { value: 'archived', label: t('status_archived') },
              ]}
            />
          )}
        </div>
      ) : null}

      {showSummary && chips.length > 0 ? (
        <div className={styles.summary} data-testid="filter-summary">
          {chips.map((chip) => (
            <span key={chip.key} className={styles.chip}>
              {chip.label}
            </span>
          ))}
          <button type="button" className={styles.textButton} onClick={clearFilters}>
            {t('clear_filters')}
          </button>
        </div>
      ) : null}

      <div role="status" className={deferred.pending ? styles.undoBar : undefined} data-testid="undo-bar">
        {deferred.pending ? (
          <>
            <span>{t(`deleted_${deferred.pending.kind}`, { name: deferred.pending.name })}</span>
            <Button size="sm" onClick={deferred.undo}>
              {t('undo')}
            </Button>
          </>
        ) : null}
      </div>

      <div id="library-panel" role="tabpanel" aria-labelledby={`library-tab-${state.tab}`} className={styles.panel}>
        {state.tab === 'notes' ? (
          <NotesTab {...listProps} onClearSearch={clearSearch} searchAllHref={searchAllHref} />
        ) : state.tab === 'sources' ? (
          <SourcesTab {...listProps} onClearSearch={clearSearch} searchAllHref={searchAllHref} />
        ) : (
          <InsightsTab {...listProps} onClearSearch={clearSearch} searchAllHref={searchAllHref} />
        )}
      </div>
    </PageFrame>
  );
}
