import { ArrowLeft, Plus, SlidersHorizontal } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { useTranslations } from 'use-intl';
import { Badge } from '../../components/Badge';
import { Button, ButtonLink } from '../../components/Button';
import { Dropdown } from '../../components/Dropdown';
import { PageFrame, PageHeader } from '../../components/Page';
import { Toolbar } from '../../components/Toolbar';
import { SearchField } from '../../components/SearchField';
import { TabList, TabPanel, Tabs } from '../../components/Tabs';
import { UndoBar } from '../../components/UndoBar';
import { ScopeStatus } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { useAddressWriter } from '../../lib/queryState';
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
  const writeAddress = useAddressWriter();
  const state = useMemo(() => readLibraryState(location.search), [location.search]);
  const [filterText, setFilterText] = useState(state.q);
  const deferred = useDeferredDelete();

  const update = useCallback(
    (change: LibraryChange) => writeAddress((current) => ({ search: writeLibraryState(current.search, change) })),
    [writeAddress],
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
    writeAddress(() => ({}), { state: null });
  }, [location, state.tab, deferred, writeAddress, common]);

  const here = libraryAddress(location.pathname, location.search, location.hash, filterText);
  const active = activeFilterCount(state);
  const [panelOpen, setPanelOpen] = useState(state.tab !== 'notes' || active > 0);
  useEffect(() => {
    if (state.tab !== 'notes' || active > 0) setPanelOpen(true);
  }, [state.tab, active]);
  const showSummary = panelOpen || active > 0;

  const selectTab = (tab: LibraryTab) => {
    if (tab !== state.tab) update({ tab, ...FIRST_PAGES });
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
              <ButtonLink to={state.returnTo}>
                <ArrowLeft size={16} aria-hidden="true" />
                {common('back')}
              </ButtonLink>
            ) : null}
            <ButtonLink to={addQueryParam('/notes/new', 'returnTo', here)} variant="primary">
              <Plus size={16} aria-hidden="true" />
              {t('new_note')}
            </ButtonLink>
          </>
        }
      >
        <ScopeStatus />
      </PageHeader>

      <Toolbar className={styles.toolbar}>
        <SearchField
          className={styles.filterBox}
          value={filterText}
          onValueChange={setFilterText}
          placeholder={t('filter_placeholder')}
          aria-label={t('filter_label')}
          clearLabel={t('clear_search')}
        />
        <p className={styles.filterHint}>{state.tab === 'notes' ? t('hint_notes') : t('hint_other')}</p>
        <Toolbar.End>
          <ButtonLink to={searchAllHref}>{t('search_all')}</ButtonLink>
          <Button aria-expanded={panelOpen} onClick={() => setPanelOpen((open) => !open)}>
            <SlidersHorizontal size={14} aria-hidden="true" />
            {panelOpen ? t('hide_filters') : t('filters')}
            {active > 0 ? <span className={styles.count}>{active}</span> : null}
          </Button>
        </Toolbar.End>
      </Toolbar>

      <Tabs value={state.tab} onValueChange={selectTab}>
        <TabList label={t('tabs_label')} items={LIBRARY_TABS.map((tab) => ({ value: tab, label: t(`tab_${tab}`) }))} />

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
              <Badge key={chip.key} variant="filled" size="md">
                {chip.label}
              </Badge>
            ))}
            <Button variant="link" onClick={clearFilters}>
              {t('clear_filters')}
            </Button>
          </div>
        ) : null}

        <UndoBar
          className={styles.undoBar}
          message={deferred.pending ? t(`deleted_${deferred.pending.kind}`, { name: deferred.pending.name }) : null}
          undoLabel={t('undo')}
          onUndo={deferred.undo}
          restored={() => {
            const id = deferred.pending?.id;
            const card = [...document.querySelectorAll<HTMLElement>('[data-id]')].find((element) => element.dataset.id === id);
            return card ?? document.querySelector<HTMLElement>('[role="tabpanel"]');
          }}
          data-testid="undo-bar"
        />

        <TabPanel value={state.tab} className={styles.panel}>
          {state.tab === 'notes' ? (
            <NotesTab {...listProps} onClearSearch={clearSearch} searchAllHref={searchAllHref} />
          ) : state.tab === 'sources' ? (
            <SourcesTab {...listProps} onClearSearch={clearSearch} searchAllHref={searchAllHref} />
          ) : (
            <InsightsTab {...listProps} onClearSearch={clearSearch} searchAllHref={searchAllHref} />
          )}
        </TabPanel>
      </Tabs>
    </PageFrame>
  );
}
