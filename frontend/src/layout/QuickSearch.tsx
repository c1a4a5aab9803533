import { FilePlus, MessageSquarePlus, Search, Upload } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { dispatchWindowEvent, OPEN_CAPTURE_EVENT } from '../api/windowEvents';
import {
  QUICK_SEARCH_DELAY_MS,
  QUICK_SEARCH_LIMIT,
  QUICK_SEARCH_MIN_CHARS,
  resultTarget,
  resultTypeKey,
  searchPageTarget,
  searchQueryExcess,
  useSearchLimitText,
  useSearchMutation,
  type SearchCard,
} from '../features/search';
import { Spinner } from '../components/Spinner';
import { searchShortcutLabel } from '../lib/platform';
import { isCompositionKey, searchFieldCompositionKey } from '../lib/keys';
import { useProject } from './project/ProjectProvider';
import { useConfirmIfDirty } from './unsaved/UnsavedChangesProvider';
import styles from './QuickSearch.module.css';

type Results =
  | { state: 'idle' }
  | { state: 'loading' }
  | { state: 'done'; cards: SearchCard[] }
  | { state: 'failed'; refused: string | null };


interface QuickSearchProps {
  /** The field sits in the narrow-screen search dialog. */
  inDialog?: boolean;
  onRequestClose?: () => void;
  onFieldFocus?: () => void;
  inputRef?: React.RefObject<HTMLInputElement | null>;
}

export function QuickSearch({ inDialog = false, onRequestClose, onFieldFocus, inputRef }: QuickSearchProps) {
  const t = useTranslations('topbar');
  const common = useTranslations('common');
  const navigate = useNavigate();
  const location = useLocation();
  const confirmIfDirty = useConfirmIfDirty();
  const { scopeQueryParams, scope } = useProject();
  const [search] = useSearchMutation();
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState(inDialog);
  const [results, setResults] = useState<Results>({ state: 'idle' });
  const [active, setActive] = useState(-1);
  const sequence = useRef(0);
  const ownInput = useRef<HTMLInputElement>(null);
  const input = inputRef ?? ownInput;
  const actionsRef = useRef<HTMLDivElement>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const listId = useId();
  const limitId = useId();
  const here = `${location.pathname}${location.search}${location.hash}`;
  const trimmed = query.trim();
  const limitText = useSearchLimitText();
  // a search the service would refuse is not sent: the panel says why instead
  const tooLong = searchQueryExcess(trimmed) > 0;
  const searching = trimmed.length >= QUICK_SEARCH_MIN_CHARS && !tooLong;
  const cards = results.state === 'done' ? results.cards.slice(0, QUICK_SEARCH_LIMIT) : [];

  // Changing the scope clears the results.
  useEffect(() => {
    sequence.current += 1;
    setResults({ state: 'idle' });
    setActive(-1);
  }, [scope]);

  useEffect(() => {
    if (!searching) {
      sequence.current += 1;
      setResults({ state: 'idle' });
      setActive(-1);
      return;
    }
    const id = ++sequence.current;
    const timer = setTimeout(() => {
      setResults({ state: 'loading' });
      search({ query: trimmed, limit: QUICK_SEARCH_LIMIT, mode: 'default', ...scopeQueryParams })
        .unwrap()
        .then((answer) => {
          if (id === sequence.current) setResults({ state: 'done', cards: answer.cards ?? [] });
        })
        .catch((error: unknown) => {
          const refused = limitText.refused(trimmed, error);
          if (id === sequence.current) setResults({ state: 'failed', refused: refused ? limitText.sentence(refused) : null });
        });
    }, QUICK_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
    // scopeQueryParams is derived from scope, which restarts the search through the effect above
  }, [trimmed, searching, search, limitText]);

  useEffect(() => {
    if (!open || inDialog) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!containerRef.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointerDown);
    return () => document.removeEventListener('pointerdown', onPointerDown);
  }, [open, inDialog]);

  const go = useCallback(
    async (target: string) => {
      if (!(await confirmIfDirty())) return;
      setOpen(false);
      onRequestClose?.();
      navigate(target);
    },
    [confirmIfDirty, navigate, onRequestClose],
  );

  const openCard = (card: SearchCard) => {
    const target = resultTarget(card, here);
    if (target) void go(target);
  };

  const submit = () => {
    if (active >= 0 && cards[active]) {
      openCard(cards[active]);
      return;
    }
    if (trimmed && !tooLong) void go(searchPageTarget(trimmed, here));
  };

  const focusAction = (index: 'first' | 'last' | number) => {
    const items = Array.from(actionsRef.current?.querySelectorAll<HTMLElement>('[data-quick-action]') ?? []);
    if (items.length === 0) return;
    const at = index === 'first' ? 0 : index === 'last' ? items.length - 1 : (index + items.length) % items.length;
    items[at]?.focus();
  };

  const onFieldKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (searchFieldCompositionKey(event)) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      if (inDialog) onRequestClose?.();
      else setOpen(false);
      return;
    }
    if (event.key === 'Enter') {
      event.preventDefault();
      submit();
      return;
    }
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      setOpen(true);
      if (!searching) {
        focusAction(event.key === 'ArrowDown' ? 'first' : 'last');
        return;
      }
      if (cards.length === 0) return;
      const step = event.key === 'ArrowDown' ? 1 : -1;
      setActive((current) => (current < 0 ? (step > 0 ? 0 : cards.length - 1) : (current + step + cards.length) % cards.length));
    }
  };

  const onActionsKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (isCompositionKey(event)) return;
    const items = Array.from(actionsRef.current?.querySelectorAll<HTMLElement>('[data-quick-action]') ?? []);
    const current = items.indexOf(document.activeElement as HTMLElement);
    if (event.key === 'ArrowDown') focusAction(current + 1);
    else if (event.key === 'ArrowUp') focusAction(current - 1);
    else if (event.key === 'Home') focusAction('first');
    else if (event.key === 'End') focusAction('last');
    else if (event.key === 'Escape') {
      if (inDialog || window.matchMedia?.('(max-width: 640px)').matches) {
        setOpen(false);
        onRequestClose?.();
      } else input.current?.focus();
    } else return;
    event.preventDefault();
  };

  const activeId = active >= 0 && cards[active] ? `${listId}-${active}` : undefined;

  return (
    <div ref={containerRef} className={[styles.search, inDialog ? styles.inDialog : ''].join(' ')}>
      <div className={styles.field}>
        <Search size={16} aria-hidden="true" className={styles.fieldIcon} />
        <input
          ref={input}
          type="search"
          role="combobox"
          aria-label={t('search_label')}
          aria-expanded={open}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={activeId}
          aria-invalid={tooLong || undefined}
          aria-describedby={tooLong && open ? limitId : undefined}
          placeholder={t('search_placeholder')}
          value={query}
          onChange={(event) => {
            setQuery(event.target.value);
            setActive(-1);
            setOpen(true);
          }}
          onFocus={() => {
            setOpen(true);
            onFieldFocus?.();
          }}
          onKeyDown={onFieldKeyDown}
          className={styles.input}
          data-testid="quick-search-input"
        />
        {inDialog ? null : <kbd className={styles.hint}>{searchShortcutLabel()}</kbd>}
      </div>
      {open ? (
        <div className={styles.panel} id={listId}>
          {tooLong ? (
            <p className={styles.status} role="alert" id={limitId}>
              {limitText.sentence(limitText.tooLong(trimmed))}
            </p>
          ) : !searching ? (
            <div ref={actionsRef} onKeyDown={onActionsKeyDown}>
              <p className={styles.panelTitle}>{t('quick_actions')}</p>
              <button type="button" data-quick-action="" className={styles.row} onClick={() => void go('/sessions?start=1')}>
                <MessageSquarePlus size={16} aria-hidden="true" />
                {t('new_session')}
              </button>
              <button type="button" data-quick-action="" className={styles.row} onClick={() => void go('/notes/new')}>
                <FilePlus size={16} aria-hidden="true" />
                {t('new_note')}
              </button>
              <button
                type="button"
                data-quick-action=""
                className={styles.row}
                onClick={() => {
                  setOpen(false);
                  onRequestClose?.();
                  dispatchWindowEvent(OPEN_CAPTURE_EVENT, {});
                }}
              >
                <Upload size={16} aria-hidden="true" />
                {t('import')}
              </button>
            </div>
          ) : (
            <div>
              {results.state === 'loading' || results.state === 'idle' ? (
                <p className={styles.status} role="status">
                  <Spinner size={14} /> {t('searching')}
                </p>
              ) : null}
              {results.state === 'failed' ? (
                <p className={styles.status} role="alert">
                  {results.refused ?? common('error_request_failed')}
                </p>
              ) : null}
              {results.state === 'done' && cards.length === 0 ? (
                <p className={styles.status} role="status">
                  {t('no_results')}
                </p>
              ) : null}
              {cards.length > 0 ? (
                <ul role="listbox" aria-label={t('search_label')} className={styles.results}>
                  {cards.map((card, index) => {
                    const target = resultTarget(card, here);
                    return (
                      <li
                        key={`${card.card_id ?? card.doc_id}-${index}`}
                        id={`${listId}-${index}`}
                        role="option"
                        aria-selected={index === active}
                        aria-disabled={target ? undefined : true}
                        className={[styles.row, index === active ? styles.activeRow : '', target ? '' : styles.disabled].join(' ')}
                        onMouseDown={(event) => event.preventDefault()}
                        onClick={() => (target ? openCard(card) : undefined)}
                      >
                        <span className={styles.resultTitle}>{card.title?.trim() || common('untitled')}</span>
                        <span className={styles.badge}>{t(resultTypeKey(card))}</span>
                      </li>
                    );
                  })}
                </ul>
              ) : null}
              <button type="button" className={styles.footer} onClick={() => void go(searchPageTarget(trimmed, here))}>
                {t('view_all')}
              </button>
            </div>
          )}
        </div>
      ) : null}
    </div>
  );
}
