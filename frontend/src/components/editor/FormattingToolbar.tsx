import { redo, undo, undoDepth, redoDepth } from 'prosemirror-history';
import type { Command, EditorState } from 'prosemirror-state';
import {
  Bold,
  Code,
  Heading1,
  Heading2,
  Heading3,
  Italic,
  List,
  ListOrdered,
  Minus,
  Quote,
  Redo2,
  Strikethrough,
  Undo2,
  type LucideIcon,
} from 'lucide-react';
import { useCallback, useRef, useState, useSyncExternalStore, type KeyboardEvent, type Ref } from 'react';
import { useTranslations } from 'use-intl';
import { isApplePlatform } from '../../lib/platform';
import { isCompositionKey } from '../../lib/keys';
import {
  caretAfter,
  insertHorizontalRule,
  isMarkActive,
  isNodeActive,
  marks,
  nodes,
  toggleBlockquote,
  toggleBulletList,
  toggleHeading,
  toggleMark,
  toggleOrderedList,
} from './commands';
import type { Editor } from './NoteEditor';
import styles from './NoteEditor.module.css';

interface Tool {
  key: string;
  label: string;
  Icon: LucideIcon;
  command: Command;
  active?: (state: EditorState) => boolean;
  enabled?: (state: EditorState) => boolean;
  dividerBefore?: boolean;
}

/** Moves between the items of a bar with Right, Left (cyclic), Home and End; answers the new index or null. */
export function rovingIndex(key: string, current: number, count: number): number | null {
  if (count === 0) return null;
  if (key === 'ArrowRight') return (current + 1) % count;
  if (key === 'ArrowLeft') return (current - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

export function FormattingToolbar({ editor, ref }: { editor: Editor; ref?: Ref<HTMLDivElement> }) {
  const t = useTranslations('widgets');
  const apple = isApplePlatform();
  const shortcut = (mac: string, other: string) => (apple ? mac : other);
  const [focusIndex, setFocusIndex] = useState(0);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);

  const heading = (level: number) => (state: EditorState) => isNodeActive(state, nodes.heading!, { level });
  const tools: Tool[] = [
    { key: 'bold', label: t('format_bold', { shortcut: shortcut('⌘B', 'Ctrl+B') }), Icon: Bold, command: toggleMark(marks.bold!), active: (s) => isMarkActive(s, marks.bold!) },
    { key: 'italic', label: t('format_italic', { shortcut: shortcut('⌘I', 'Ctrl+I') }), Icon: Italic, command: toggleMark(marks.italic!), active: (s) => isMarkActive(s, marks.italic!) },
    { key: 'strike', label: t('format_strike'), Icon: Strikethrough, command: toggleMark(marks.strike!), active: (s) => isMarkActive(s, marks.strike!) },
    { key: 'code', label: t('format_code'), Icon: Code, command: toggleMark(marks.code!), active: (s) => isMarkActive(s, marks.code!) },
    { key: 'h1', label: t('format_h1'), Icon: Heading1, command: toggleHeading(1), active: heading(1), dividerBefore: true },
    { key: 'h2', label: t('format_h2'), Icon: Heading2, command: toggleHeading(2), active: heading(2) },
    { key: 'h3', label: t('format_h3'), Icon: Heading3, command: toggleHeading(3), active: heading(3) },
    { key: 'bullets', label: t('format_bullets'), Icon: List, command: toggleBulletList, active: (s) => isNodeActive(s, nodes.bulletList!), dividerBefore: true },
    { key: 'ordered', label: t('format_ordered'), Icon: ListOrdered, command: toggleOrderedList, active: (s) => isNodeActive(s, nodes.orderedList!) },
    { key: 'quote', label: t('format_quote'), Icon: Quote, command: toggleBlockquote, active: (s) => isNodeActive(s, nodes.blockquote!) },
    { key: 'rule', label: t('format_rule'), Icon: Minus, command: insertHorizontalRule },
    { key: 'undo', label: t('format_undo', { shortcut: shortcut('⌘Z', 'Ctrl+Z') }), Icon: Undo2, command: undo, enabled: (s) => undoDepth(s) > 0, dividerBefore: true },
    { key: 'redo', label: t('format_redo', { shortcut: shortcut('⌘⇧Z', 'Ctrl+Shift+Z') }), Icon: Redo2, command: redo, enabled: (s) => redoDepth(s) > 0 },
  ];

  // Pressed and enabled states, recomputed on every transaction; the bar renders only when they change.
  const { view } = editor;
  const subscribe = useCallback((listener: () => void) => editor.on('transaction', listener), [editor]);
  const states = useSyncExternalStore(subscribe, () =>
    tools.map((tool) => `${tool.active?.(view.state) ? 1 : 0}${tool.enabled ? (tool.enabled(view.state) ? 1 : 0) : 1}`).join(''),
  );

  // The press is done with the passage: the caret goes back into the text right after it, where
  // the next key adds to the note and never replaces the passage.
  const run = (command: Command) => {
    command(view.state, view.dispatch, view);
    if (!view.state.selection.empty) view.dispatch(caretAfter(view.state));
    view.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (isCompositionKey(event)) return;
    const next = rovingIndex(event.key, focusIndex, tools.length);
    if (next === null) return;
    event.preventDefault();
    setFocusIndex(next);
    buttons.current[next]?.focus();
  };

  return (
    <div ref={ref} role="toolbar" aria-label={t('text_formatting')} className={styles.toolbar} onKeyDown={onKeyDown}>
      {tools.map((tool, index) => {
        const pressed = states[index * 2] === '1';
        const enabled = states[index * 2 + 1] === '1';
        return (
          <span key={tool.key} className={styles.toolSlot}>
            {tool.dividerBefore ? <span className={styles.divider} aria-hidden="true" /> : null}
            <button
              ref={(element) => {
                buttons.current[index] = element;
              }}
              type="button"
              className={styles.tool}
              aria-label={tool.label}
              title={tool.label}
              aria-pressed={tool.active ? pressed : undefined}
              disabled={!enabled}
              tabIndex={index === focusIndex ? 0 : -1}
              onFocus={() => setFocusIndex(index)}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => run(tool.command)}
            >
              <tool.Icon size={16} aria-hidden="true" />
            </button>
          </span>
        );
      })}
    </div>
  );
}
