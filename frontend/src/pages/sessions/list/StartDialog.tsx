import { FileText, Lightbulb, Link2, Search, Sparkles } from 'lucide-react';
import { useEffect, useId, useMemo, useRef, useState, type ButtonHTMLAttributes, type ReactNode } from 'react';
import { useLocale, useTranslations } from 'use-intl';
import type { ContextCard } from '../../../api/records';
import { Badge } from '../../../components/Badge';
import { Button, useDisabledKeepsFocus } from '../../../components/Button';
import { NativeSelect, TextInput } from '../../../components/Controls';
import { Modal } from '../../../components/Modal';
import type { FocusTarget } from '../../../lib/focus';
import { SearchField } from '../../../components/SearchField';
import { TabList, TabPanel, Tabs } from '../../../components/Tabs';
import { useListInsightsQuery } from '../../../features/insights';
import { useGetNotesQuery } from '../../../features/notes';
import { searchQueryExcess, useSearchLimitText, useSearchMutation } from '../../../features/search';
import { FieldError, fieldErrorAttributes } from '../../../components/Form';
import {
  EXPECTED_OUTPUTS,
  joinedTitle,
  SESSION_PURPOSES,
  type CreateSessionOverrides,
  type SessionMode,
} from '../../../features/sessions';
import { useGetSourcesQuery } from '../../../features/sources';
import { useProject, useRegisterUnsavedChanges } from '../../../layout';
import { formatRelativeTime } from '../../../lib/time';
import { useComposition } from '../../../lib/useComposition';
import styles from './list.module.css';

export interface DialogItem {
  key: string;
  docId: string;
  originType: 'note' | 'source' | 'insight';
  title: string;
  badge: 'badge_note' | 'badge_source' | 'badge_insight';
  snippet?: string;
  time: string;
  icon: ReactNode;
}

/**
 * The topic field of a start that runs: it takes keys while the session is created, and the
 * session takes the topic as it stands once the field's composition has ended.
 */
export interface TypedTopic {
  /**
   * Resolves once no composition of the input method is open in the field (at once when none
   * is, or the field has gone): until then the field shows a reading, not the topic.
   */
  ended(): Promise<void>;
  /** Whether a composition is open in the field now. */
  composing(): boolean;
  /** The topic as the field holds it now (trimmed), when it is not empty and not the one the session carries; else null. */
  changed(): string | null;
  /** The session now carries `topic`. */
  stored(topic: string): void;
}

const MAX_SELECTED = 5;
const SEARCH_DELAY_MS = 350;

export interface StartDialogProps {
  open: boolean;
  onClose: () => void;
  /** Readiness: true, false or not yet known. */
  ready: boolean | undefined;
  creating: boolean;
  firstTime: boolean;
  initialTopic?: string;
  initialPurpose?: string;
  onStart: (overrides: CreateSessionOverrides, typed: TypedTopic) => void;
  /** Where the focus goes on closing when no control opened the dialog (it opened from the address). */
  returnFocus?: FocusTarget;
}

/** A row that starts a session; pressed from the keyboard it keeps the focus while the session is created. */
function ItemButton({ disabled = false, onFocus, onBlur, onClick, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { 'data-testid'?: string }) {
  const held = useDisabledKeepsFocus(disabled, { onFocus, onBlur, onClick });
  return <button type="button" className={styles.item} {...rest} {...held} />;
}

function byTimeDesc(a: { time: string }, b: { time: string }) {
  return a.time < b.time ? 1 : a.time > b.time ? -1 : 0;
}

export function StartDialog({ open, onClose, ready, creating, firstTime, initialTopic = '', initialPurpose, onStart, returnFocus }: StartDialogProps) {
  const t = useTranslations('sessions');
  const common = useTranslations('common');
  const locale = useLocale();
  const { scopeQueryParams } = useProject();
  const [topic, setTopic] = useState(initialTopic);
  const [advanced, setAdvanced] = useState(false);
  const [mode, setMode] = useState<SessionMode>('coaching');
  const [purpose, setPurpose] = useState<string>('general');
  const [output, setOutput] = useState<string | null>(null);
  const [tab, setTab] = useState<'content' | 'knowledge'>('content');
  const [query, setQuery] = useState('');
  const [multi, setMulti] = useState(false);
  const [selected, setSelected] = useState<DialogItem[]>([]);
  const topicField = useRef<HTMLInputElement | null>(null);
  // the field's text as typed last, and the topic the session being created carries: read when
  // the create answers and when the dialog goes (its field gone with it)
  const typedTopic = useRef(initialTopic);
  const carried = useRef('');
  const composition = useComposition(open);
  const typed = useMemo<TypedTopic>(
    () => ({
      ended: composition.ended,
      composing: composition.open,
      changed: () => {
        const now = typedTopic.current.trim();
        return now !== '' && now !== carried.current ? now : null;
      },
      stored: (topic) => {
        carried.current = topic;
      },
    }),
    [composition],
  );
  // A topic typed is unsaved until the dialog closes (closing drops it, as the person chose) or
  // a session is being created from it.
  useRegisterUnsavedChanges(open && !creating && topic.trim() !== '' && topic !== initialTopic, () => topicField.current);

  // Every opening starts afresh; a dialog opened from the address starts with its topic and purpose.
  useEffect(() => {
    if (!open) return;
    const presetPurpose = initialPurpose && (SESSION_PURPOSES as readonly string[]).includes(initialPurpose) ? initialPurpose : null;
    setTopic(initialTopic);
    typedTopic.current = initialTopic;
    setAdvanced(Boolean(presetPurpose) && !firstTime);
    setMode('coaching');
    setPurpose(presetPurpose ?? 'general');
    setOutput(null);
    setTab('content');
    setQuery('');
    setMulti(false);
    setSelected([]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const shownTab = firstTime ? 'content' : tab;
  const contentTab = open && shownTab === 'content';
  const notes = useGetNotesQuery({ limit: 5, note_type: 'standard,inbox', ...scopeQueryParams }, { skip: !contentTab });
  const sources = useGetSourcesQuery({ limit: 5, ...scopeQueryParams }, { skip: !contentTab });
  const insights = useListInsightsQuery({ limit: 5, ...scopeQueryParams }, { skip: !contentTab });
  const knowledge = useListInsightsQuery({ limit: 20, origin: 'system', ...scopeQueryParams }, { skip: !open || shownTab !== 'knowledge' });

  const recent: DialogItem[] = useMemo(() => {
    const items: DialogItem[] = [];
    for (const note of notes.data?.items ?? []) {
      items.push({ key: `note:${note.note_id}`, docId: note.note_id, originType: 'note', title: note.title?.trim() || t('untitled'), badge: 'badge_note', time: note.updated_at, icon: <FileText size={16} aria-hidden="true" /> });
    }
    for (const source of sources.data?.items ?? []) {
      items.push({
        key: `source:${source.doc_id}`,
        docId: source.doc_id,
        originType: 'source',
        title: source.title?.trim() || source.file_name || source.url || t('untitled'),
        badge: 'badge_source',
        snippet: source.description || source.content_preview || undefined,
        time: source.updated_at || source.created_at,
        icon: <Link2 size={16} aria-hidden="true" />,
      });
    }
    for (const insight of insights.data?.insights ?? []) {
      items.push({ key: `insight:${insight.doc_id}`, docId: insight.doc_id, originType: 'insight', title: insight.title?.trim() || t('untitled'), badge: 'badge_insight', snippet: insight.body ?? undefined, time: insight.updated_at, icon: <Lightbulb size={16} aria-hidden="true" /> });
    }
    return items.sort(byTimeDesc).slice(0, 8);
  }, [notes.data, sources.data, insights.data, t]);
  const recentFailed = (notes.isError || sources.isError || insights.isError) && recent.length === 0;
  const recentLoading = (notes.isLoading || sources.isLoading || insights.isLoading) && recent.length === 0;

  // Search: sent 350 ms after the last keystroke; an empty text clears the result.
  const [search] = useSearchMutation();
  const [hits, setHits] = useState<{ query: string; cards: ContextCard[] | null; failed: boolean; refused?: string } | null>(null);
  const limitText = useSearchLimitText();
  const limitId = useId();
  // a search the service would refuse is not sent: the field says why
  const tooLong = searchQueryExcess(query) > 0;
  useEffect(() => {
    const text = query.trim();
    if (!text || tooLong) {
      setHits(null);
      return;
    }
    const timer = setTimeout(() => {
      search({ query: text, limit: 15, mode: 'default', ...scopeQueryParams })
        .unwrap()
        .then((result) => setHits({ query: text, cards: result.cards ?? [], failed: false }))
        .catch((error: unknown) => {
          const refused = limitText.refused(text, error);
          setHits({ query: text, cards: null, failed: true, ...(refused ? { refused: limitText.sentence(refused) } : {}) });
        });
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, tooLong, search, scopeQueryParams, limitText]);

  // readiness false still lets a start action run: it then explains and leads to the provider settings
  const disabled = creating || ready === undefined;
  const base = (fallbackTitle: string): Pick<CreateSessionOverrides, 'topic' | 'purpose' | 'session_mode' | 'expected_output'> => ({
    topic: topic.trim() || fallbackTitle,
    purpose,
    session_mode: mode,
    expected_output: output ?? 'none',
  });

  // a start sends the topic the field shows; what is typed in it afterwards follows the session
  const start = (overrides: CreateSessionOverrides) => {
    carried.current = overrides.topic ?? '';
    onStart(overrides, typed);
  };

  const startItem = (item: DialogItem) =>
    start({ ...base(item.title), origin_context: { origin_type: item.originType, origin_id: item.docId, title: item.title, seed: item.title, context_doc_ids: [item.docId] } });

  const startHit = (card: ContextCard) => {
    const title = card.title?.trim() || t('untitled');
    start({
      ...base(title),
      origin_context: {
        origin_type: card.doc_type === 'note' && card.note_type === 'insight' ? 'insight' : card.doc_type,
        origin_id: card.decision_id || card.doc_id,
        title,
        seed: title,
        context_doc_ids: [card.doc_id],
      },
    });
  };

  const startSelection = () => {
    const joined = joinedTitle(selected.map((item) => item.title));
    start({
      ...base(joined),
      origin_context: {
        origin_type: 'multi_content',
        origin_id: null,
        title: joined,
        seed: `Exploring ${selected.length} pieces of content together`,
        context_doc_ids: selected.map((item) => item.docId),
      },
    });
  };

  const startBlank = () => start({ ...(topic.trim() ? { topic: topic.trim() } : {}), purpose, session_mode: mode, expected_output: output ?? 'none' });

  const toggleSelected = (item: DialogItem) =>
    setSelected((current) => {
      if (current.some((entry) => entry.key === item.key)) return current.filter((entry) => entry.key !== item.key);
      if (current.length >= MAX_SELECTED) return current;
      return [...current, item];
    });

  const itemButton = (item: DialogItem) => {
    const isSelected = selected.some((entry) => entry.key === item.key);
    const full = multi && !isSelected && selected.length >= MAX_SELECTED;
    return (
      <li key={item.key}>
        <ItemButton
          disabled={disabled || full}
          aria-pressed={multi ? isSelected : undefined}
          onClick={() => (multi ? toggleSelected(item) : startItem(item))}
          data-testid="start-item"
        >
          <span className={styles.itemIcon}>{item.icon}</span>
          <span className={styles.itemText}>
            <span className={styles.itemTitle}>{item.title}</span>
            {item.snippet ? <span className={styles.itemSnippet}>{item.snippet}</span> : null}
          </span>
          <Badge size="sm" tone="muted">
            {t(item.badge)}
          </Badge>
          <span className={styles.itemTime}>{formatRelativeTime(item.time, common, locale)}</span>
        </ItemButton>
      </li>
    );
  };

  const searchBlock = () => {
    if (!query.trim()) return null;
    if (tooLong) {
      return (
        <FieldError id={limitId}>
          {limitText.sentence(limitText.tooLong(query))}
        </FieldError>
      );
    }
    if (!hits || hits.query !== query.trim()) return <p className={styles.muted}>{t('loading')}</p>;
    if (hits.failed) return hits.refused ? <p role="alert" className={styles.muted}>{hits.refused}</p> : <p className={styles.muted}>{t('request_failed')}</p>;
    if (!hits.cards?.length) return <p className={styles.muted}>{t('no_results')}</p>;
    return (
      <ul className={styles.items} data-testid="start-search-results">
        {hits.cards.map((card) => (
          <li key={card.card_id}>
            <ItemButton disabled={disabled} onClick={() => startHit(card)} data-testid="start-search-hit">
              <span className={styles.itemIcon}>
                <Search size={16} aria-hidden="true" />
              </span>
              <span className={styles.itemText}>
                <span className={styles.itemTitle}>{card.title?.trim() || t('untitled')}</span>
                {card.snippet ? <span className={styles.itemSnippet}>{card.snippet}</span> : null}
              </span>
            </ItemButton>
          </li>
        ))}
      </ul>
    );
  };

  const contentPanel = (
    <div className={styles.tabBody}>
      {advanced ? (
        <SearchField
          value={query}
          onValueChange={(value) => {
            if (multi && value) {
              setMulti(false);
              setSelected([]);
            }
            setQuery(value);
          }}
          clearLabel={t('clear_search')}
          placeholder={t('search_placeholder')}
          aria-label={t('search_placeholder')}
          data-testid="start-search"
          {...fieldErrorAttributes(limitId, tooLong)}
        />
      ) : null}
      {advanced && !firstTime ? (
        <label className={styles.check}>
          <input
            type="checkbox"
            checked={multi}
            onChange={(event) => {
              setMulti(event.target.checked);
              setSelected([]);
            }}
            data-testid="start-multi"
          />
          {t('multi_select')}
        </label>
      ) : null}
      {searchBlock()}
      {!query.trim() ? (
        <section aria-label={t('recent_content')}>
          <h3 className={styles.blockTitle}>{t('recent_content')}</h3>
          <p className={styles.muted}>{multi ? t('select_hint', { selected: selected.length, max: MAX_SELECTED }) : t('recent_hint')}</p>
          {recentFailed ? (
            <p className={styles.muted}>
              {t('request_failed')}{' '}
              <Button
                size="sm"
                variant="ghost"
                onClick={() => {
                  void notes.refetch();
                  void sources.refetch();
                  void insights.refetch();
                }}
              >
                {t('try_again')}
              </Button>
            </p>
          ) : recentLoading ? (
            <p className={styles.muted}>{t('loading')}</p>
          ) : recent.length === 0 ? (
            <p className={styles.muted}>{advanced ? t('recent_empty_advanced') : t('recent_empty')}</p>
          ) : (
            <ul className={styles.items} data-testid="start-recent">
              {recent.map(itemButton)}
            </ul>
          )}
        </section>
      ) : null}
      {multi ? (
        <div className={styles.selectionBar}>
          <span>{t('selected_count', { count: selected.length })}</span>
          <Button variant="primary" size="sm" disabled={disabled || selected.length === 0} onClick={startSelection} data-testid="start-selection">
            {t('start_with_contents', { count: selected.length })}
          </Button>
        </div>
      ) : null}
    </div>
  );

  const knowledgeItems = [...(knowledge.data?.insights ?? [])].sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
  const knowledgePanel = (
    <div className={styles.tabBody}>
      {knowledge.isError && knowledgeItems.length === 0 ? (
        <p className={styles.muted}>
          {t('request_failed')}{' '}
          <Button size="sm" variant="ghost" onClick={() => void knowledge.refetch()}>
            {t('try_again')}
          </Button>
        </p>
      ) : knowledge.isLoading ? (
        <p className={styles.muted}>{t('loading')}</p>
      ) : knowledgeItems.length === 0 ? (
        <div className={styles.emptyBlock}>
          <strong>{t('knowledge_empty_title')}</strong>
          <span className={styles.muted}>{t('knowledge_empty_body')}</span>
          <Button size="sm" variant="secondary" disabled={disabled} onClick={startBlank}>
            {t('start_a_session')}
          </Button>
        </div>
      ) : (
        <ul className={styles.items}>
          {knowledgeItems.map((insight) => {
            const title = insight.title?.trim() || t('untitled');
            return (
              <li key={insight.doc_id}>
                <ItemButton
                  disabled={disabled}
                  onClick={() =>
                    start({
                      ...base(title),
                      origin_context: { origin_type: 'compiled_knowledge', origin_id: insight.doc_id, title, seed: title, context_doc_ids: [insight.doc_id] },
                    })
                  }
                >
                  <span className={styles.itemIcon}>
                    <Sparkles size={16} aria-hidden="true" />
                  </span>
                  <span className={styles.itemText}>
                    <span className={styles.itemTitle}>{title}</span>
                    <span className={styles.itemSnippet}>
                      {[formatRelativeTime(insight.updated_at, common, locale), ...insight.tags.slice(0, 3)].join(' · ')}
                    </span>
                  </span>
                  <Badge size="sm" tone="accent">
                    {t('badge_compiled')}
                  </Badge>
                </ItemButton>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );

  return (
    <Modal
      open={open}
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
      title={t('start_title')}
      width="lg"
      // closing waits for a create that runs, as the fields do: the session it makes then opens
      locked={creating}
      returnFocus={returnFocus}
      contentProps={{
        onOpenAutoFocus: (event) => {
          event.preventDefault();
          topicField.current?.focus();
        },
      }}
    >
      <div className={styles.dialog} data-testid="start-dialog" aria-busy={creating}>
        <label className={styles.field}>
          <span className={styles.fieldLabel}>{t('topic_label')}</span>
          <TextInput
            ref={topicField}
            inputSize="lg"
            value={topic}
            placeholder={t('topic_placeholder')}
            // takes keys while the session is created: the session takes them as its topic
            onChange={(event) => {
              setTopic(event.target.value);
              typedTopic.current = event.target.value;
            }}
            {...composition.handlers}
            data-testid="start-topic"
          />
        </label>
        {/* the overlay of a create covers the choices, which wait for it, and leaves the topic in view */}
        <div className={styles.startChoices}>
          {!firstTime ? (
            <button type="button" className={styles.advancedToggle} aria-expanded={advanced} onClick={() => setAdvanced(!advanced)} data-testid="start-advanced">
              {t('advanced_options')}
            </button>
          ) : null}
          {advanced && !firstTime ? (
            <div className={styles.advanced}>
              <div role="group" aria-label={t('mode_group')} className={styles.pills}>
                {(['coaching', 'organize'] as const).map((value) => (
                  <button key={value} type="button" className={styles.pill} aria-pressed={mode === value} disabled={creating} onClick={() => setMode(value)}>
                    <strong>{value === 'coaching' ? t('mode_explore') : t('mode_organize')}</strong>
                    <span>{value === 'coaching' ? t('mode_explore_sub') : t('mode_organize_sub')}</span>
                  </button>
                ))}
              </div>
              <label className={styles.field}>
                <span className={styles.fieldLabel}>{t('purpose')}</span>
                <NativeSelect value={purpose} disabled={creating} onChange={(event) => setPurpose(event.target.value)} data-testid="start-purpose">
                  {['general', ...SESSION_PURPOSES.filter((value) => value !== 'general')].map((value) => (
                    <option key={value} value={value}>
                      {t(`purpose_${value}`)}
                    </option>
                  ))}
                </NativeSelect>
              </label>
              <div role="group" aria-label={t('expected_output')} className={styles.pills}>
                {EXPECTED_OUTPUTS.map((value) => (
                  <button
                    key={value}
                    type="button"
                    className={styles.pill}
                    aria-pressed={output === value}
                    disabled={ready !== true || creating}
                    onClick={() => setOutput(output === value ? null : value)}
                  >
                    {t(`output_${value}`)}
                  </button>
                ))}
              </div>
            </div>
          ) : null}
          {advanced && !firstTime ? (
            <Tabs value={shownTab} onValueChange={setTab}>
              <TabList
                label={t('start_title')}
                items={[
                  { value: 'content', label: t('tab_content') },
                  { value: 'knowledge', label: t('tab_knowledge') },
                ]}
              />
              <TabPanel value="content">{contentPanel}</TabPanel>
              <TabPanel value="knowledge">{knowledgePanel}</TabPanel>
            </Tabs>
          ) : (
            contentPanel
          )}
          <footer className={styles.footer}>
            <span className={styles.footerText}>
              <strong>{t('blank_title')}</strong>
              <span className={styles.muted}>{t('blank_body')}</span>
            </span>
            <Button variant="primary" disabled={disabled} onClick={startBlank} data-testid="start-blank">
              {t('new_session')}
            </Button>
          </footer>
          {creating ? (
            <div className={styles.overlay} role="status">
              {t('creating')}
            </div>
          ) : null}
        </div>
      </div>
    </Modal>
  );
}
