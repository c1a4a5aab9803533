import { Bookmark, Highlighter, MessageSquarePlus } from 'lucide-react';
import { forwardRef, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslations } from 'use-intl';
import { rovingIndex } from './FormattingToolbar';
import { HIGHLIGHT_COLORS, type HighlightColor } from './colors';
import { isCompositionKey } from '../../lib/keys';
import styles from './NoteEditor.module.css';

export type AnnotationKind = 'highlight' | 'comment' | 'bookmark';

export interface ToolbarPosition {
  left: number;
  top: number;
}

export interface AnnotationToolbarProps {
  position: ToolbarPosition;
  onHighlight: (color: HighlightColor) => void;
  onComment: () => void;
  onBookmark: () => void;
  /** Escape with the colour picker closed: hide and return to the text. */
  onEscape: () => void;
}

export const AnnotationToolbar = forwardRef<HTMLDivElement, AnnotationToolbarProps>(function AnnotationToolbar(
  { position, onHighlight, onComment, onBookmark, onEscape },
  ref,
) {
  const t = useTranslations('widgets');
  const [pickerOpen, setPickerOpen] = useState(false);
  const [focusIndex, setFocusIndex] = useState(0);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const label = t('annotation_tools');
  const count = 3 + (pickerOpen ? HIGHLIGHT_COLORS.length : 0);

  const focusAt = (index: number) => {
    setFocusIndex(index);
    buttons.current[index]?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (isCompositionKey(event)) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      if (pickerOpen) {
        setPickerOpen(false);
        focusAt(0);
      } else onEscape();
      return;
    }
    const next = rovingIndex(event.key, focusIndex, count);
    if (next === null) return;
    event.preventDefault();
    focusAt(next);
  };

  // Order of the roving items: highlight, the colours while the picker is open, comment, bookmark.
  const colorIndex = (i: number) => 1 + i;
  const commentIndex = pickerOpen ? 1 + HIGHLIGHT_COLORS.length : 1;
  const bookmarkIndex = commentIndex + 1;
  const bind = (index: number) => ({
    ref: (element: HTMLButtonElement | null) => {
      buttons.current[index] = element;
    },
    tabIndex: index === focusIndex ? 0 : -1,
    onFocus: () => setFocusIndex(index),
    onMouseDown: (event: { preventDefault: () => void }) => event.preventDefault(),
  });

  return (
    <div
      ref={ref}
      role="toolbar"
      aria-label={label}
      className={styles.annotationToolbar}
      style={{ left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
      data-testid="annotation-toolbar"
    >
      <button
        type="button"
        className={styles.tool}
        aria-label={t('annotate_action', { action: t('highlight'), toolbar: label })}
        aria-expanded={pickerOpen}
        {...bind(0)}
        onClick={() => setPickerOpen((open) => !open)}
      >
        <Highlighter size={16} aria-hidden="true" />
      </button>
      {pickerOpen ? (
        <span role="group" aria-label={t('highlight_colors')} className={styles.colors}>
          {HIGHLIGHT_COLORS.map((color, i) => (
            <button
              key={color}
              type="button"
              className={[styles.swatch, styles[`swatch_${color}`]].join(' ')}
              aria-label={t('color_highlight', { color: t(`color_${color}`) })}
              {...bind(colorIndex(i))}
              onClick={() => onHighlight(color)}
            />
          ))}
        </span>
      ) : null}
      <button
        type="button"
        className={styles.tool}
        aria-label={t('annotate_action', { action: t('add_comment'), toolbar: label })}
        {...bind(commentIndex)}
        onClick={onComment}
      >
        <MessageSquarePlus size={16} aria-hidden="true" />
      </button>
      <button
        type="button"
        className={styles.tool}
        aria-label={t('annotate_action', { action: t('bookmark'), toolbar: label })}
        {...bind(bookmarkIndex)}
        onClick={onBookmark}
      >
        <Bookmark size={16} aria-hidden="true" />
      </button>
    </div>
  );
});
