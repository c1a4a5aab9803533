import Placeholder from '@tiptap/extension-placeholder';
import { EditorContent, useEditor, type Editor } from '@tiptap/react';
import StarterKit from '@tiptap/starter-kit';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { safeContentHref } from '../../lib/safeLink';
import { buildTextIndex } from './anchoring';
import { AnnotationToolbar, type AnnotationKind, type ToolbarPosition } from './AnnotationToolbar';
import { FormattingToolbar } from './FormattingToolbar';
import {
  AnnotationHighlights,
  setArrivalHighlight,
  setHighlights,
  type EditorHighlight,
  type HighlightColor,
} from './highlightsExtension';
import styles from './NoteEditor.module.css';

// The rich-text note editor: paragraphs, headings 1 to 3, bold, italic,
// strikethrough, inline code, lists, quotes, rules, code blocks and links, with
// undo and redo. Its content is HTML; every edit hands the whole HTML to the
// caller. Annotation highlights are decorations, never part of that HTML.

export interface EditorSelection {
  /** The document text between the two positions, blocks joined by one blank. */
  text: string;
  from: number;
  to: number;
}

/** Where a passage of the document's text sits, for the highlight a link asks for. */
export type TextFinder = (text: string) => { start: number; end: number } | null;

export interface NoteEditorProps {
  content: string;
  onChange?: (html: string) => void;
  placeholder?: string;
  ariaLabel?: string;
  editable?: boolean;
  docId?: string;
  onAnnotate?: (kind: AnnotationKind, selection: EditorSelection, color?: HighlightColor) => void;
  highlights?: readonly EditorHighlight[];
  /** Marks the first passage the finder picks, once per key, for six seconds. */
  arrival?: { key: string; find: TextFinder } | null;
  /** Called once the editor can be typed in. */
  onReady?: (editor: Editor) => void;
  className?: string;
}

const GAP = 8;
const ARRIVAL_MS = 6000;
const BLUR_HIDE_MS = 180;

function toolbarPosition(editor: Editor, toolbar: HTMLElement | null): ToolbarPosition | null {
  const { from, to } = editor.state.selection;
  if (from === to) return null;
  const start = editor.view.coordsAtPos(from);
  const end = editor.view.coordsAtPos(to);
  const width = toolbar?.offsetWidth ?? 0;
  const height = toolbar?.offsetHeight ?? 36;
  const centre = (start.left + end.right) / 2;
  const left = Math.min(Math.max(GAP, centre - width / 2), Math.max(GAP, window.innerWidth - width - GAP));
  const above = Math.min(start.top, end.top) - height - GAP;
  const top = above < GAP ? end.bottom + GAP : above;
  return { left, top };
}

export function NoteEditor({
  content,
  onChange,
  placeholder,
  ariaLabel,
  editable = true,
  docId,
  onAnnotate,
  highlights,
  arrival,
  onReady,
  className,
}: NoteEditorProps) {
  const t = useTranslations('widgets');
  const placeholderText = placeholder ?? t('editor_placeholder');
  const label = ariaLabel ?? placeholderText;
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const passed = useRef(content);
  // The HTML last handed to the caller: when it comes back as content, the document already holds it.
  const emitted = useRef<string | null>(null);
  const toolbarRef = useRef<HTMLDivElement>(null);
  const [toolbar, setToolbar] = useState<ToolbarPosition | null>(null);
  // The view exists once the editor is mounted; its DOM is read only from then on.
  const [mounted, setMounted] = useState(false);
  const annotating = editable && Boolean(docId) && Boolean(onAnnotate);

  const extensions = useMemo(
    () => [
      StarterKit.configure({
        heading: { levels: [1, 2, 3] },
        // Loading a note must not change it: no paragraph is added after a closing list or heading.
        trailingNode: false,
        link: {
          openOnClick: false,
          autolink: true,
          HTMLAttributes: { rel: 'noopener noreferrer nofollow', target: null },
          isAllowedUri: (url) => safeContentHref(url) !== null,
        },
      }),
      Placeholder.configure({ placeholder: placeholderText }),
      AnnotationHighlights,
    ],
    [placeholderText],
  );

  const editor = useEditor(
    {
      extensions,
      content,
      editable,
      shouldRerenderOnTransaction: false,
      editorProps: {
        attributes: {
          role: 'textbox',
          'aria-multiline': 'true',
          'aria-label': label,
          class: styles.prose ?? '',
          spellcheck: 'true',
        },
      },
      onUpdate: ({ editor: current }) => {
        const html = current.getHTML();
        emitted.current = html;
        onChangeRef.current?.(html);
      },
      onCreate: ({ editor: current }) => {
        setMounted(true);
        onReady?.(current);
      },
    },
    [extensions],
  );

  // New content from the caller replaces the document without reporting a change.
  useEffect(() => {
    if (!editor || content === passed.current) return;
    passed.current = content;
    if (content === emitted.current) return;
    if (content !== editor.getHTML()) editor.commands.setContent(content, { emitUpdate: false });
  }, [editor, content]);

  useEffect(() => {
    if (editor && editor.isEditable !== editable) editor.setEditable(editable, false);
  }, [editor, editable]);

  useEffect(() => {
    if (!editor || !mounted) return;
    editor.view.dom.setAttribute('aria-label', label);
  }, [editor, mounted, label]);

  useEffect(() => {
    if (!editor) return;
    editor.view.dispatch(setHighlights(editor.state.tr, highlights ?? []));
  }, [editor, highlights]);

  // The passage a link asked for: marked once, scrolled to the middle, gone after six seconds.
  const arrivedKey = useRef<string | null>(null);
  useEffect(() => {
    if (!editor || !mounted || !arrival || arrivedKey.current === arrival.key) return;
    const index = buildTextIndex(editor.state.doc);
    const found = arrival.find(index.text);
    if (!found || found.end <= found.start) return;
    arrivedKey.current = arrival.key;
    const from = index.from[found.start];
    const to = index.to[found.end - 1];
    if (from === undefined || to === undefined) return;
    editor.view.dispatch(setArrivalHighlight(editor.state.tr, { from, to }));
    const mark = editor.view.dom.querySelector('[data-arrival]');
    const reduce = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    mark?.scrollIntoView?.({ block: 'center', behavior: reduce ? 'auto' : 'smooth' });
    const timer = window.setTimeout(() => {
      if (!editor.isDestroyed) editor.view.dispatch(setArrivalHighlight(editor.state.tr, null));
    }, ARRIVAL_MS);
    return () => window.clearTimeout(timer);
  }, [editor, mounted, arrival]);

  // The annotation toolbar follows the selection, scrolling and resizing.
  const place = useCallback(() => {
    if (!editor || !annotating || editor.isDestroyed || !editor.isInitialized) return;
    const focused = editor.isFocused || Boolean(toolbarRef.current?.contains(document.activeElement));
    setToolbar(focused ? toolbarPosition(editor, toolbarRef.current) : null);
  }, [editor, annotating]);

  useEffect(() => {
    if (!editor || !annotating) return;
    let hideTimer = 0;
    const onSelection = () => place();
    const onBlur = () => {
      window.clearTimeout(hideTimer);
      hideTimer = window.setTimeout(() => {
        if (editor.isDestroyed || editor.view.hasFocus()) return;
        if (!toolbarRef.current?.contains(document.activeElement)) setToolbar(null);
      }, BLUR_HIDE_MS);
    };
    editor.on('selectionUpdate', onSelection);
    editor.on('focus', onSelection);
    editor.on('blur', onBlur);
    return () => {
      window.clearTimeout(hideTimer);
      editor.off('selectionUpdate', onSelection);
      editor.off('focus', onSelection);
      editor.off('blur', onBlur);
    };
  }, [editor, annotating, place]);

  useEffect(() => {
    if (!toolbar) return;
    window.addEventListener('scroll', place, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, true);
      window.removeEventListener('resize', place);
    };
  }, [toolbar, place]);

  // Measure once shown, so that the toolbar centres on its real width.
  useLayoutEffect(() => {
    if (toolbar && toolbarRef.current && toolbarRef.current.offsetWidth > 0) {
      const next = editor ? toolbarPosition(editor, toolbarRef.current) : null;
      if (next && (next.left !== toolbar.left || next.top !== toolbar.top)) setToolbar(next);
    }
  }, [toolbar, editor]);

  const annotate = (kind: AnnotationKind, color?: HighlightColor) => {
    if (!editor || !onAnnotate) return;
    const { from, to } = editor.state.selection;
    if (from === to) return;
    onAnnotate(kind, { text: editor.state.doc.textBetween(from, to, ' '), from, to }, color);
    setToolbar(null);
  };

  return (
    <div className={[styles.editor, className].filter(Boolean).join(' ')} data-testid="note-editor">
      {editor && editable ? <FormattingToolbar editor={editor} /> : null}
      <EditorContent editor={editor} className={styles.surface} />
      {annotating && toolbar ? (
        <AnnotationToolbar
          ref={toolbarRef}
          position={toolbar}
          onHighlight={(color) => annotate('highlight', color)}
          onComment={() => annotate('comment')}
          onBookmark={() => annotate('bookmark')}
          onEscape={() => {
            setToolbar(null);
            editor?.commands.focus();
          }}
        />
      ) : null}
    </div>
  );
}

export default NoteEditor;
