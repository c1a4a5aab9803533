import { MoreHorizontal, RefreshCw } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { CardList } from '../../components/ItemCard';
import type { ContextCard } from '../../api/records';
import { Button } from '../../components/Button';
import { Badge } from '../../components/Badge';
import { Skeleton } from '../../components/Controls';
import { ErrorState } from '../../components/ErrorState';
import { MenuButton } from '../../components/MenuButton';
import { TabList, TabPanel, Tabs } from '../../components/Tabs';
import { useGetGraphQuery, useListEntitiesQuery } from '../../features/graph';
import {
  CLEAR_REFERENCES_BELOW_CHARS,
  MIN_REFERENCE_QUERY_CHARS,
  referenceHref,
  referenceKind,
  referencesOf,
  signalKind,
} from '../../features/notes';
import { useSearchMutation } from '../../features/search';
import { ThinkAboutButton } from '../../features/sessions';
import { useProject } from '../../layout';
import { searchFieldCompositionKey } from '../../lib/keys';
import { stripHtml } from '../../lib/text';
import styles from './notes.module.css';

// The note page's side panel: related material found by a vault search on
// the note's own words, the vault's concepts, and the graph around a concept.
// Requests run only while the panel is open and only for the tab shown. A
// panel serves one note: the note page mounts a fresh one for another note.

export const PANEL_TABS = ['overview', 'references', 'concepts', 'graph'] as const;
export type PanelTab = (typeof PANEL_TABS)[number];

const REFERENCE_DELAY_MS = 700;
const CONCEPT_DELAY_MS = 300;
const DOC_TYPES = ['note', 'think_session', 'insight', 'output', 'source'];

const ENTITY_TYPES = new Set(['person', 'organization', 'concept', 'place', 'event', 'work', 'technology']);

export interface SidePanelProps {
  noteId: string;
  noteType: string;
  title: string;
  /** The reference query made from the note (title, text, tags). */
  query: string;
  /** The current note address, handed on as `returnTo`. */
  returnTo: string;
  onReferences: (cards: ContextCard[]) => void;
  onInsertLinks: () => void;
}

function useDebounced<T>(value: T, delay: number): T {
  const [current, setCurrent] = useState(value);
  useEffect(() => {
    const timer = window.setTimeout(() => setCurrent(value), delay);
    return () => window.clearTimeout(timer);
  }, [value, delay]);
  return current;
}

export function SidePanel({ noteId, noteType, title, query, returnTo, onReferences, onInsertLinks }: SidePanelProps) {
  const t = useTranslations('notes');
  const common = useTranslations('common');
  const navigate = useNavigate();
  const { scopeQueryParams } = useProject();
  const [tab, setTab] = useState<PanelTab>('overview');
  const [conceptText, setConceptText] = useState('');
  const [center, setCenter] = useState<string | undefined>(undefined);

  const wantsReferences = tab === 'overview' || tab === 'references';
  const wantsConcepts = tab === 'overview' || tab === 'concepts';
  const wantsGraph = tab === 'overview' || tab === 'graph';

  // References: searched 700 ms after the query last changed, unless it is the last one searched.
  const [search, searchState] = useSearchMutation();
  const [cards, setCards] = useState<ContextCard[]>([]);
  const [failed, setFailed] = useState(false);
  const lastSearched = useRef<string | null>(null);
  const runSearch = async (text: string) => {
    lastSearched.current = text.toLowerCase();
    setFailed(false);
    try {
      const answer = await search({
        query: text,
        limit: 10,
        mode: 'default',
        filters: { doc_types: DOC_TYPES },
        ...scopeQueryParams,
      }).unwrap();
      const found = referencesOf(answer.cards, noteId);
      setCards(found);
      onReferences(found);
    } catch {
      setFailed(true);
    }
  };
  const debouncedQuery = useDebounced(query, REFERENCE_DELAY_MS);
  useEffect(() => {
    if (!wantsReferences) return;
    if (debouncedQuery.length < CLEAR_REFERENCES_BELOW_CHARS) {
      setCards([]);
      onReferences([]);
      lastSearched.current = null;
      return;
    }
    if (debouncedQuery.length < MIN_REFERENCE_QUERY_CHARS) return;
    if (lastSearched.current === debouncedQuery.toLowerCase()) return;
    void runSearch(debouncedQuery);
    // runSearch reads the latest scope and note on its own
  }, [debouncedQuery, wantsReferences]);
  const refresh = () => {
    if (query.length >= MIN_REFERENCE_QUERY_CHARS) void runSearch(query);
  };

  const conceptSearch = useDebounced(conceptText.trim(), CONCEPT_DELAY_MS);
  const concepts = useListEntitiesQuery(
    { limit: 50, search: conceptSearch || undefined, ...scopeQueryParams },
    { skip: !wantsConcepts },
  );
  const graph = useGetGraphQuery({ center, depth: 2, ...scopeQueryParams }, { skip: !wantsGraph });

  const chooseConcept = (entityId: string) => {
    setCenter(entityId);
    setTab('graph');
  };

  const shortQuery = query.length < MIN_REFERENCE_QUERY_CHARS;
  const searching = searchState.isLoading;
  const overview = tab === 'overview';

  const referenceList = (limit: number, withSnippet: boolean) => (
    <CardList>
      {cards.slice(0, limit).map((card) => {
        const href = referenceHref(card, returnTo);
        const label = card.title?.trim() || common('untitled');
        return (
          <li key={card.card_id ?? card.doc_id} className={styles.reference} data-testid="reference">
            {href ? <Link to={href}>{label}</Link> : <span>{label}</span>}
            <span className={styles.badges}>
              <Badge>{t(`ref_kind_${referenceKind(card)}`)}</Badge>
              <Badge>{t(`ref_signal_${signalKind(card.source)}`)}</Badge>
            </span>
            {withSnippet && card.snippet ? <span className={styles.snippet}>{stripHtml(card.snippet)}</span> : null}
          </li>
        );
      })}
    </CardList>
  );

  const moreMenu = (
    <MenuButton
      label={t('more_options')}
      items={[{ key: 'refresh', label: searching ? t('searching') : t('refresh_suggestions'), icon: <RefreshCw size={14} aria-hidden="true" />, onSelect: refresh, disabled: searching }]}
    >
      <MoreHorizontal size={16} aria-hidden="true" />
    </MenuButton>
  );

  const referencesSection = (
    <section className={styles.panelSection} aria-label={t('tab_references')}>
      <div className={styles.panelSectionHead}>
        <h3>{t('tab_references')}</h3>
        {moreMenu}
      </div>
      {shortQuery ? (
        <>
          <p className={styles.muted}>{t('keep_writing')}</p>
          {!overview ? <p className={styles.muted}>{t('auto_updated')}</p> : null}
        </>
      ) : failed ? (
        overview ? (
          <p className={styles.muted}>
            {t('references_failed')}{' '}
            <button type="button" className={styles.inlineButton} onClick={refresh}>
              {common('try_again')}
            </button>
          </p>
        ) : (
          <ErrorState title={t('references_failed')} message={common('error_request_failed')} onRetry={refresh} />
        )
      ) : searching && cards.length === 0 ? (
        <div role="status" aria-label={t('loading_note')}>
          <Skeleton height={14} />
        </div>
      ) : cards.length === 0 ? (
        overview ? (
          <p className={styles.muted}>{t('no_references')}</p>
        ) : (
          <div className={styles.emptyPanel}>
            <p>{t('no_references')}</p>
            <p className={styles.muted}>{t('backlinks_hint')}</p>
            <p className={styles.muted}>{t('start_session_hint')}</p>
            {noteType === 'standard' ? <ThinkAboutButton itemId={noteId} contentType="note" title={title} /> : null}
            <Button size="sm" onClick={refresh} disabled={searching}>
              {searching ? t('searching') : t('refresh_suggestions')}
            </Button>
          </div>
        )
      ) : (
        referenceList(overview ? 3 : 10, !overview)
      )}
      {!overview ? (
        <Button size="sm" onClick={onInsertLinks} disabled={cards.length === 0}>
          {t('insert_links')}
        </Button>
      ) : null}
    </section>
  );

  const conceptItems = concepts.data?.items ?? [];
  const conceptsSection = (
    <section className={styles.panelSection} aria-label={t('tab_concepts')}>
      <h3>{t('tab_concepts')}</h3>
      {!overview ? (
        <input
          type="search"
          className={styles.panelSearch}
          value={conceptText}
          placeholder={t('search_concepts')}
          aria-label={t('search_concepts')}
          onChange={(event) => setConceptText(event.target.value)}
          // the Escape that cancels a composition leaves the words typed
          onKeyDown={searchFieldCompositionKey}
        />
      ) : null}
      {concepts.isFetching && !concepts.currentData ? (
        <div role="status" aria-label={t('loading_note')}>
          <Skeleton height={14} />
        </div>
      ) : concepts.isError ? (
        <p className={styles.muted} role="alert">
          {t('concepts_failed')}
        </p>
      ) : conceptItems.length === 0 ? (
        <div className={styles.emptyPanel}>
          <p>{t('no_concepts')}</p>
          <p className={styles.muted}>{t('concepts_hint')}</p>
          <Button size="sm" onClick={() => navigate('/graph')}>
            {t('view_in_graph')}
          </Button>
        </div>
      ) : (
        <CardList>
          {conceptItems.slice(0, overview ? 5 : 50).map((entity) => (
            <li key={entity.entity_id} className={styles.concept} data-testid="concept">
              <span className={styles.conceptName}>{entity.canonical_name}</span>
              <span className={styles.muted}>
                {t(`entity_${ENTITY_TYPES.has(entity.entity_type) ? entity.entity_type : 'other'}`)} · {t('mentions', { count: entity.mention_count })}
              </span>
              <button type="button" className={styles.inlineButton} onClick={() => chooseConcept(entity.entity_id)}>
                {t('view_in_graph')}
              </button>
            </li>
          ))}
        </CardList>
      )}
    </section>
  );

  const nodes = useMemo(
    () => [...(graph.data?.nodes ?? [])].sort((a, b) => (b.mention_count ?? 0) - (a.mention_count ?? 0)),
    [graph.data],
  );
  const graphSection = (
    <section className={styles.panelSection} aria-label={t('tab_graph')}>
      <h3>{t('tab_graph')}</h3>
      {graph.isFetching && !graph.currentData ? (
        <div role="status" aria-label={t('loading_note')}>
          <Skeleton height={14} />
        </div>
      ) : graph.isError ? (
        <p className={styles.muted} role="alert" data-testid="graph-failed">
          {t('graph_failed')}
        </p>
      ) : nodes.length === 0 ? (
        <div className={styles.emptyPanel} data-testid="graph-empty">
          <p>{t('graph_preview')}</p>
          <p className={styles.muted}>{t('graph_hint')}</p>
          <Button size="sm" onClick={() => void graph.refetch()}>
            {common('try_again')}
          </Button>
        </div>
      ) : (
        <>
          <p className={styles.muted}>
            {t('concept_count', { count: nodes.length })} · {t('connection_count', { count: graph.data?.edges?.length ?? 0 })}
          </p>
          <CardList data-testid="graph-nodes">
            {nodes.slice(0, overview ? 3 : 10).map((node) => (
              <li key={node.entity_id}>
                <button type="button" className={styles.inlineButton} aria-pressed={node.entity_id === center} onClick={() => setCenter(node.entity_id)}>
                  {node.canonical_name}
                </button>
              </li>
            ))}
          </CardList>
        </>
      )}
    </section>
  );

  return (
    <aside className={styles.sidePanel} data-testid="note-side-panel">
      <Tabs value={tab} onValueChange={setTab}>
        <TabList size="sm" label={t('panel_tabs')} items={PANEL_TABS.map((name) => ({ value: name, label: t(`tab_${name}`) }))} />
        <TabPanel value={tab} className={styles.panelBody}>
          {wantsReferences ? referencesSection : null}
          {wantsConcepts ? conceptsSection : null}
          {wantsGraph ? graphSection : null}
        </TabPanel>
      </Tabs>
    </aside>
  );
}
