import { Plus, RefreshCw, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslations } from 'use-intl';
import { Button, IconButton } from '../../../components/Button';
import { Card } from '../../../components/Card';
import { Notice, TextArea, TextInput } from '../../../components/Controls';
import { Dropdown } from '../../../components/Dropdown';
import { EmptyState } from '../../../components/EmptyState';
import { CardList, MetaLine } from '../../../components/ItemCard';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import { SectionHeader } from '../../../components/SectionHeader';
import { UndoBar } from '../../../components/UndoBar';
import { useFocusReturn } from '../../../components/useFocusReturn';
import { streamErrorKey, type OutlineItem } from '../../../features/outputs';
import { headingOf, itemAfterRemoval } from '../../../lib/focus';
import { isCompositionKey } from '../../../lib/keys';
import { HandleMark } from '../icons';
import type { Workspace } from './useWorkspace';
import styles from '../writer.module.css';

const UNDO_MS = 10_000;

/** The streamed text while it grows, with a blinking cursor. */
export function StreamingText({ text, label }: { text: string; label: string }) {
  return (
    <Card tone="paper" aria-busy="true" aria-label={label} data-testid="streaming-text">
      <MarkdownContent text={text} />
      <span className={styles.cursor} aria-hidden="true" />
    </Card>
  );
}

export function StreamError({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  if (!ws.stream.error || ws.stream.running) return null;
  return (
    <Notice tone="warn" role="alert" data-testid="stream-error">
      {t(streamErrorKey(ws.stream.error))}
    </Notice>
  );
}

interface Deleted {
  item: OutlineItem;
  index: number;
}

export function OutlineStep({ ws }: { ws: Workspace }) {
  const t = useTranslations('outputs');
  const common = useTranslations('common');
  const [deleted, setDeleted] = useState<Deleted | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const handles = useRef(new Map<string, HTMLButtonElement>());
  const [focusId, setFocusId] = useState<string | null>(null);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  useEffect(() => {
    if (focusId) handles.current.get(focusId)?.focus();
    setFocusId(null);
  }, [focusId, ws.outline]);

  // a generation writes the outline: from its confirmation to its end the step shows it in the
  // outline's place; the fields come back once it has ended (a draft generated meanwhile
  // leaves them as they are, taking keys)
  const generating = ws.replacing === 'outline';
  const change = (next: OutlineItem[]) => ws.editOutline(next);
  const update = (id: string, patch: Partial<OutlineItem>) => change(ws.outline.map((item) => (item.id === id ? { ...item, ...patch } : item)));
  const move = (index: number, by: -1 | 1) => {
    const target = index + by;
    if (target < 0 || target >= ws.outline.length) return;
    const next = [...ws.outline];
    [next[index], next[target]] = [next[target]!, next[index]!];
    change(next);
    setFocusId(next[target]!.id);
  };
  // A deleted section takes the focus of its "Delete" along: it goes to the section now at its
  // place, else the one before it, else (the outline empty) the step's heading.
  const section = useRef<HTMLElement>(null);
  const list = useRef<HTMLElement>(null);
  const returnFocus = useFocusReturn();
  const remove = (index: number) => {
    const item = ws.outline[index]!;
    change(ws.outline.filter((_, at) => at !== index));
    returnFocus(() => itemAfterRemoval(list.current, index) ?? headingOf(section.current));
    if (timer.current) clearTimeout(timer.current);
    setDeleted({ item, index });
    timer.current = setTimeout(() => setDeleted(null), UNDO_MS);
  };
  const undo = () => {
    if (!deleted || generating) return;
    const next = [...ws.outline];
    next.splice(Math.min(deleted.index, next.length), 0, deleted.item);
    change(next);
    setDeleted(null);
    if (timer.current) clearTimeout(timer.current);
  };
  const add = () => change([...ws.outline, { id: `section-${Date.now()}`, title: '', level: 2, description: null }]);

  const onHandleKey = (event: KeyboardEvent, index: number) => {
    if (!event.altKey || isCompositionKey(event)) return;
    if (event.key === 'ArrowUp') {
      event.preventDefault();
      move(index, -1);
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      move(index, 1);
    }
  };

  const canGenerate = !ws.busy && ws.chosen.length > 0;
  const deletedName = deleted ? deleted.item.title.trim() || common('untitled') : '';

  let body;
  if (generating) {
    body =
      ws.stream.running && ws.stream.text ? <StreamingText text={ws.stream.text} label={t('generating')} /> : <MetaLine role="status">{t('generating')}</MetaLine>;
  } else if (ws.outline.length > 0) {
    body = (
      <>
        <p id="reorder-hint" className="sr-only">
          {t('reorder_description')}
        </p>
        <CardList as="ol" ref={list} data-testid="outline-list">
          {ws.outline.map((item, index) => {
            const name = item.title.trim() || t('section_title');
            return (
              <Card as="li" key={item.id} tone="paper" padding="sm" className={styles.outlineItem} data-level={item.level} data-testid="outline-item">
                <button
                  type="button"
                  className={styles.handle}
                  ref={(node) => {
                    if (node) handles.current.set(item.id, node);
                    else handles.current.delete(item.id);
                  }}
                  aria-label={t('reorder_label', { position: index + 1, total: ws.outline.length })}
                  aria-describedby="reorder-hint"
                  onKeyDown={(event) => onHandleKey(event, index)}
                >
                  <HandleMark />
                </button>
                <div className={styles.outlineFields}>
                  <div className={styles.outlineRow}>
                    <TextInput
                      aria-label={t('section_title')}
                      value={item.title}
                      placeholder={t('section_title')}
                      onChange={(event) => update(item.id, { title: event.target.value })}
                      data-testid="outline-title"
                    />
                    <Dropdown
                      aria-label={t('heading_level')}
                      value={String(item.level)}
                      items={[1, 2, 3].map((level) => ({ value: String(level), label: `H${level}` }))}
                      onChange={(value) => update(item.id, { level: Number(value) })}
                    />
                    <IconButton
                      variant="ghost"
                      size="sm"
                      label={t('delete_item', { name })}
                      icon={<Trash2 size={14} aria-hidden="true" />}
                      onClick={() => remove(index)}
                    />
                  </div>
                  <TextArea
                    rows={2}
                    aria-label={t('section_description')}
                    placeholder={t('section_description')}
                    value={item.description ?? ''}
                    onChange={(event) => update(item.id, { description: event.target.value || null })}
                  />
                </div>
              </Card>
            );
          })}
        </CardList>
      </>
    );
  } else if (ws.stream.text) {
    body = <MarkdownContent text={ws.stream.text} />;
  } else {
    body = <EmptyState framed title={t('outline_empty_title')} description={t('outline_empty')} />;
  }

  return (
    <section ref={section} aria-labelledby="outline-heading" className={styles.stack}>
      <SectionHeader
        id="outline-heading"
        title={t('outline_heading')}
        size="md"
        count={ws.chosen.length > 0 ? <MetaLine>{t('supporting_items', { count: ws.chosen.length })}</MetaLine> : undefined}
        actions={
          ws.outline.length > 0 && !generating ? (
            <>
              <Button size="sm" variant="ghost" onClick={add} data-testid="add-section">
                <Plus size={14} aria-hidden="true" />
                {t('add_section')}
              </Button>
              <Button size="sm" aria-label={t('regenerate_outline')} disabled={!canGenerate} onClick={() => void ws.generateOutline()}>
                <RefreshCw size={14} aria-hidden="true" />
                {t('regenerate')}
              </Button>
            </>
          ) : undefined
        }
      />
      <StreamError ws={ws} />
      {body}
      <UndoBar
        message={deleted ? t('section_deleted', { name: deletedName }) : null}
        undoLabel={`${t('undo')}: ${deletedName}`}
        onUndo={undo}
        disabled={generating}
        restored={() => itemAfterRemoval(list.current, deleted?.index ?? 0)}
        data-testid="outline-undo"
      />
    </section>
  );
}
