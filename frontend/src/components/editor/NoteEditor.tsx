import { EditorState, TextSelection, type Transaction } from 'prosemirror-state';
import { EditorView } from 'prosemirror-view';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { buildTextIndex } from './anchoring';
import { caretAfter } from './commands';
import { AnnotationToolbar, type AnnotationKind, type ToolbarPosition } from './AnnotationToolbar';
import { FormattingToolbar } from './FormattingToolbar';
import { annotationHighlights, setArrivalHighlight, setHighlights, type EditorHighlight, type HighlightColor } from './highlights';
import { editorPlugins } from './plugins';
import { docToHtml, htmlToDoc, type Whitespace } from './schema';
import styles from './NoteEditor.module.css';

// The rich-text note editor: paragraphs, headings 1 to 3, bold, italic,
// strikethrough, inline code, lists, quotes, rules, code blocks and links, with
// undo and redo. Its content is HTML; every edit hands the whole HTML to the
// caller. Annotation highlights are decorations, never part of that HTML.
// Content is read keeping the white space of its text, so that the editor's own
// HTML, handed back (a page built again, the markdown mode switched off),
// is the very document the person typed; a note body as stored is read as
// stored bodies always have been (see `Whitespace`).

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
  /**
   * The content is a note body as stored, not written by an editor on this page since: its
   * white space is read as HTML shows it, so that its document (and the positions stored
   * annotations point to) is the one it always was.
   */
  storedBody?: boolean;
  onChange?: (html: string) => void;
  placeholder?: string;
  ariaLabel?: string;
  editable?: boolean;
  docId?: string;
  onAnnotate?: (kind: AnnotationKind, selection: EditorSelection, color?: HighlightColor) => void;
  highlights?: readonly EditorHighlight[];
  /** Marks the first passage the finder picks, once per key, for six seconds. */
  arrival?: { key: string; find: TextFinder } | null;
  /**
   * A passage handed back to the person, once per key (an annotation asked about and not
   * made): selected again where its text still is, with the focus in the text.
   */
  reselect?: { key: number; passage: EditorSelection } | null;
  /** Called once the editor can be typed in. */
  onReady?: (view: EditorView) => void;
  className?: string;
}

const GAP = 8;
/** How many of its edits the editor remembers while the caller has not passed them back. */
const TRAILING_RENDERS = 32;
const ARRIVAL_MS = 6000;
const BLUR_HIDE_MS = 180;

/** Where a passage sits in the window, and the size of the tools that float by it. */
export interface PassagePlace {
  /** Left of the passage's start, right of its end. */
  left: number;
  right: number;
  /** Top of its first line, bottom of its end. */
  top: number;
  bottom: number;
  width: number;
  height: number;
  viewportWidth: number;
  /**
   * Bottom of the formatting toolbar in the window (0 without one). The tools never cover it:
   * a press there always reaches the formatting button drawn there.
   */
  ceiling: number;
}

/**
 * The annotation toolbar's place: above the passage, centred on it and kept 8 px inside the
 * window; below its end when there is no room above (under 8 px, or less than 8 px under the
 * formatting toolbar); never over the formatting toolbar, also for a passage scrolled under it.
 */
export function annotationToolbarPlace(place: PassagePlace): ToolbarPosition {
  const { left: start, right: end, top, bottom, width, height, viewportWidth, ceiling } = place;
  const centre = (start + end) / 2;
  const left = Math.min(Math.max(GAP, centre - width / 2), Math.max(GAP, viewportWidth - width - GAP));
  const limit = Math.max(GAP, ceiling + GAP);
  const above = top - height - GAP;
  if (above >= limit) return { left, top: above };
  const below = bottom + GAP;
  return { left, top: ceiling > 0 ? Math.max(below, limit) : below };
}

function toolbarPosition(view: EditorView, toolbar: HTMLElement | null, formatting: HTMLElement | null): ToolbarPosition | null {
  const { from, to } = view.state.selection;
  if (from === to) return null;
  const start = view.coordsAtPos(from);
  const end = view.coordsAtPos(to);
  return annotationToolbarPlace({
    left: start.left,
    right: end.right,
    top: Math.min(start.top, end.top),
    bottom: end.bottom,
    width: toolbar?.offsetWidth ?? 0,
    height: toolbar?.offsetHeight ?? 36,
    viewportWidth: window.innerWidth,
    ceiling: Math.max(0, formatting?.getBoundingClientRect().bottom ?? 0),
  });
}

type EditorEvent = 'transaction' | 'selection' | 'focus' | 'blur';

/** The editor view and the events that the widget's parts listen to. */
export interface Editor {
  view: EditorView;
  on: (event: EditorEvent, listener: () => void) => () => void;
}

interface EditorOptions {
  content: string;
  whitespace: Whitespace;
  editable: () => boolean;
  placeholder: () => string;
  label: () => string;
  onUpdate: (html: string) => void;
}

function createEditor(place: HTMLElement, options: EditorOptions): Editor {
  const listeners = new Map<EditorEvent, Set<() => void>>();
  const emit = (event: EditorEvent) => listeners.get(event)?.forEach((listener) => listener());
  const view: EditorView = new EditorView(place, {
    state: EditorState.create({
      doc: htmlToDoc(options.content, options.whitespace),
      plugins: editorPlugins({ placeholder: options.placeholder, editable: options.editable, extra: [annotationHighlights()] }),
    }),
    editable: options.editable,
    attributes: () => ({
      role: 'textbox',
      'aria-multiline': 'true',
      'aria-label': options.label(),
      class: styles.prose ?? '',
      spellcheck: 'true',
      ...(options.editable() ? { tabindex: '0' } : {}),
    }),
    handleDOMEvents: {
      // After the view has taken note of the focus change.
      focus: () => {
        queueMicrotask(() => emit('focus'));
        return false;
      },
      blur: () => {
        queueMicrotask(() => emit('blur'));
        return false;
      },
    },
    dispatchTransaction(tr: Transaction) {
      const before = view.state;
      const state = before.apply(tr);
      view.updateState(state);
      emit('transaction');
      if (!state.selection.eq(before.selection)) emit('selection');
      if (tr.docChanged && !tr.getMeta('preventUpdate')) options.onUpdate(docToHtml(state.doc));
    },
  });
  return {
    view,
    on(event, listener) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(listener);
      return () => set.delete(listener);
    },
  };
}

/** Replaces the document with the HTML's, as one undoable step that reports no change. */
function setContent(view: EditorView, html: string, whitespace: Whitespace): void {
  const doc = htmlToDoc(html, whitespace);
  view.dispatch(view.state.tr.replaceWith(0, view.state.doc.content.size, doc.content).setMeta('preventUpdate', true));
}

const whitespaceOf = (storedBody: boolean): Whitespace => (storedBody ? 'collapse' : 'keep');

export function NoteEditor({
  content,
  storedBody = false,
  onChange,
  placeholder,
  ariaLabel,
  editable = true,
  docId,
  onAnnotate,
  highlights,
  arrival,
  reselect,
  onReady,
  className,
}: NoteEditorProps) {
  const t = useTranslations('widgets');
  const placeholderText = placeholder ?? t('editor_placeholder');
  const label = ariaLabel ?? placeholderText;
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  // What the view's props read: the latest values of the component's props.
  const live = useRef({ editable, placeholder: placeholderText, label, content, storedBody, onReady });
  live.current = { editable, placeholder: placeholderText, label, content, storedBody, onReady };
  const passed = useRef(content);
  // The HTML handed to the caller and not passed back yet, oldest first. The caller's renders
  // may trail the person's keys: HTML it passes back from that trail is the editor's own, which
  // the document has already moved past, never new content to replace it with.
  const emitted = useRef<string[]>([]);
  const surfaceRef = useRef<HTMLDivElement>(null);
  const toolbarRef = useRef<HTMLDivElement>(null);
  const formattingRef = useRef<HTMLDivElement>(null);
  const [editor, setEditor] = useState<Editor | null>(null);
  const [toolbar, setToolbar] = useState<ToolbarPosition | null>(null);
  const annotating = editable && Boolean(docId) && Boolean(onAnnotate);

  useLayoutEffect(() => {
    const surface = surfaceRef.current;
    if (!surface) return;
    passed.current = live.current.content;
    const created = createEditor(surface, {
      content: live.current.content,
      whitespace: whitespaceOf(live.current.storedBody),
      editable: () => live.current.editable,
      placeholder: () => live.current.placeholder,
      label: () => live.current.label,
      onUpdate: (html) => {
        emitted.current.push(html);
        if (emitted.current.length > TRAILING_RENDERS) emitted.current.shift();
        onChangeRef.current?.(html);
      },
    });
    setEditor(created);
    live.current.onReady?.(created.view);
    return () => {
      created.view.destroy();
      setEditor(null);
    };
  }, []);

  // New content from the caller replaces the document without reporting a change.
  useEffect(() => {
    if (!editor || content === passed.current) return;
    passed.current = content;
    const echo = emitted.current.indexOf(content);
    if (echo >= 0) {
      emitted.current.splice(0, echo + 1);
      return;
    }
    emitted.current = [];
    if (content !== docToHtml(editor.view.state.doc)) setContent(editor.view, content, whitespaceOf(live.current.storedBody));
  }, [editor, content]);

  // Editable, label and placeholder are read by the view's props: have it read them again.
  useEffect(() => {
    editor?.view.setProps({});
  }, [editor, editable, label, placeholderText]);

  useEffect(() => {
    if (!editor) return;
    editor.view.dispatch(setHighlights(editor.view.state.tr, highlights ?? []));
  }, [editor, highlights]);

  // The passage a link asked for: marked once, scrolled to the middle, gone after six seconds.
  const arrivedKey = useRef<string | null>(null);
  useEffect(() => {
    if (!editor || !arrival || arrivedKey.current === arrival.key) return;
    const { view } = editor;
    const index = buildTextIndex(view.state.doc);
    const found = arrival.find(index.text);
    if (!found || found.end <= found.start) return;
    arrivedKey.current = arrival.key;
    const from = index.from[found.start];
    const to = index.to[found.end - 1];
    if (from === undefined || to === undefined) return;
    view.dispatch(setArrivalHighlight(view.state.tr, { from, to }));
    const mark = view.dom.querySelector('[data-arrival]');
    const reduce = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    mark?.scrollIntoView?.({ block: 'center', behavior: reduce ? 'auto' : 'smooth' });
    const timer = window.setTimeout(() => {
      if (!view.isDestroyed) view.dispatch(setArrivalHighlight(view.state.tr, null));
    }, ARRIVAL_MS);
    return () => window.clearTimeout(timer);
  }, [editor, arrival]);

  const reselected = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (!editor || !reselect || reselected.current === reselect.key) return;
    reselected.current = reselect.key;
    const { view } = editor;
    const { doc } = view.state;
    const { from, to, text } = reselect.passage;
    if (from < to && to <= doc.content.size && doc.textBetween(from, to, ' ') === text) {
      view.dispatch(view.state.tr.setSelection(TextSelection.create(doc, from, to)));
    }
    view.focus();
  }, [editor, reselect]);

  // The annotation toolbar follows the selection, scrolling and resizing.
  const place = useCallback(() => {
    if (!editor || !annotating || editor.view.isDestroyed) return;
    const focused = editor.view.hasFocus() || Boolean(toolbarRef.current?.contains(document.activeElement));
    setToolbar(focused ? toolbarPosition(editor.view, toolbarRef.current, formattingRef.current) : null);
  }, [editor, annotating]);

  useEffect(() => {
    if (!editor || !annotating) return;
    let hideTimer = 0;
    const onBlur = () => {
      window.clearTimeout(hideTimer);
      hideTimer = window.setTimeout(() => {
        if (editor.view.isDestroyed || editor.view.hasFocus()) return;
        if (!toolbarRef.current?.contains(document.activeElement)) setToolbar(null);
      }, BLUR_HIDE_MS);
    };
    const off = [editor.on('selection', place), editor.on('focus', place), editor.on('blur', onBlur)];
    return () => {
      window.clearTimeout(hideTimer);
      off.forEach((remove) => remove());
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
      const next = editor ? toolbarPosition(editor.view, toolbarRef.current, formattingRef.current) : null;
      if (next && (next.left !== toolbar.left || next.top !== toolbar.top)) setToolbar(next);
    }
  }, [toolbar, editor]);

  // The passage is annotated: the caret goes into the text right after it, so that the next key
  // (from a person typing on, or after a dialog the caller opens) adds to the note and never
  // replaces the passage, and the focus never stays on a toolbar that is going away.
  const annotate = (kind: AnnotationKind, color?: HighlightColor) => {
    if (!editor || !onAnnotate) return;
    const { view } = editor;
    const { from, to } = view.state.selection;
    if (from === to) return;
    const passage = { text: view.state.doc.textBetween(from, to, ' '), from, to };
    view.dispatch(caretAfter(view.state));
    view.focus();
    setToolbar(null);
    onAnnotate(kind, passage, color);
  };

  return (
    <div className={[styles.editor, className].filter(Boolean).join(' ')} data-testid="note-editor">
      {editor && editable ? <FormattingToolbar ref={formattingRef} editor={editor} /> : null}
      <div ref={surfaceRef} className={styles.surface} />
      {annotating && toolbar ? (
        <AnnotationToolbar
          ref={toolbarRef}
          position={toolbar}
          onHighlight={(color) => annotate('highlight', color)}
          onComment={() => annotate('comment')}
          onBookmark={() => annotate('bookmark')}
          onEscape={() => {
            setToolbar(null);
            editor?.view.focus();
          }}
        />
      ) : null}
    </div>
  );
}

export default NoteEditor;
