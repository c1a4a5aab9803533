import type { Editor } from '@tiptap/react';
import { useEditorState } from '@tiptap/react';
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
import { useRef, useState, type KeyboardEvent } from 'react';
import { useTranslations } from 'use-intl';
import { isApplePlatform } from '../../lib/platform';
import styles from './NoteEditor.module.css';

interface Tool {
  key: string;
  label: string;
  Icon: LucideIcon;
  run: (editor: Editor) => void;
  active?: (editor: Editor) => boolean;
  enabled?: (editor: Editor) => boolean;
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

export function FormattingToolbar({ editor }: { editor: Editor }) {
  const t = useTranslations('widgets');
  const apple = isApplePlatform();
  const shortcut = (mac: string, other: string) => (apple ? mac : other);
  const [focusIndex, setFocusIndex] = useState(0);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);

  const tools: Tool[] = [
    { key: 'bold', label: t('format_bold', { shortcut: shortcut('⌘B', 'Ctrl+B') }), Icon: Bold, run: (e) => e.chain().focus().toggleBold().run(), active: (e) => e.isActive('bold') },
    { key: 'italic', label: t('format_italic', { shortcut: shortcut('⌘I', 'Ctrl+I') }), Icon: Italic, run: (e) => e.chain().focus().toggleItalic().run(), active: (e) => e.isActive('italic') },
    { key: 'strike', label: t('format_strike'), Icon: Strikethrough, run: (e) => e.chain().focus().toggleStrike().run(), active: (e) => e.isActive('strike') },
    { key: 'code', label: t('format_code'), Icon: Code, run: (e) => e.chain().focus().toggleCode().run(), active: (e) => e.isActive('code') },
    { key: 'h1', label: t('format_h1'), Icon: Heading1, run: (e) => e.chain().focus().toggleHeading({ level: 1 }).run(), active: (e) => e.isActive('heading', { level: 1 }), dividerBefore: true },
    { key: 'h2', label: t('format_h2'), Icon: Heading2, run: (e) => e.chain().focus().toggleHeading({ level: 2 }).run(), active: (e) => e.isActive('heading', { level: 2 }) },
    { key: 'h3', label: t('format_h3'), Icon: Heading3, run: (e) => e.chain().focus().toggleHeading({ level: 3 }).run(), active: (e) => e.isActive('heading', { level: 3 }) },
    { key: 'bullets', label: t('format_bullets'), Icon: List, run: (e) => e.chain().focus().toggleBulletList().run(), active: (e) => e.isActive('bulletList'), dividerBefore: true },
    { key: 'ordered', label: t('format_ordered'), Icon: ListOrdered, run: (e) => e.chain().focus().toggleOrderedList().run(), active: (e) => e.isActive('orderedList') },
    { key: 'quote', label: t('format_quote'), Icon: Quote, run: (e) => e.chain().focus().toggleBlockquote().run(), active: (e) => e.isActive('blockquote') },
    { key: 'rule', label: t('format_rule'), Icon: Minus, run: (e) => e.chain().focus().setHorizontalRule().run() },
    { key: 'undo', label: t('format_undo', { shortcut: shortcut('⌘Z', 'Ctrl+Z') }), Icon: Undo2, run: (e) => e.chain().focus().undo().run(), enabled: (e) => e.can().undo(), dividerBefore: true },
    { key: 'redo', label: t('format_redo', { shortcut: shortcut('⌘⇧Z', 'Ctrl+Shift+Z') }), Icon: Redo2, run: (e) => e.chain().focus().redo().run(), enabled: (e) => e.can().redo() },
  ];

  // Pressed and enabled states, recomputed only when they change.
  const states = useEditorState({
    editor,
    selector: ({ editor: current }) =>
      tools.map((tool) => `${tool.active?.(current) ? 1 : 0}${tool.enabled ? (tool.enabled(current) ? 1 : 0) : 1}`).join(''),
  });

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const next = rovingIndex(event.key, focusIndex, tools.length);
    if (next === null) return;
    event.preventDefault();
    setFocusIndex(next);
    buttons.current[next]?.focus();
  };

  return (
    <div role="toolbar" aria-label={t('text_formatting')} className={styles.toolbar} onKeyDown={onKeyDown}>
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
              onClick={() => tool.run(editor)}
            >
              <tool.Icon size={16} aria-hidden="true" />
            </button>
          </span>
        );
      })}
    </div>
  );
}
