import { baseKeymap, exitCode, setBlockType } from 'prosemirror-commands';
import { dropCursor } from 'prosemirror-dropcursor';
import { gapCursor } from 'prosemirror-gapcursor';
import { history, redo, undo } from 'prosemirror-history';
import { InputRule, inputRules, textblockTypeInputRule, undoInputRule, wrappingInputRule } from 'prosemirror-inputrules';
import { keydownHandler } from 'prosemirror-keymap';
import { Fragment, Slice, type MarkType, type Node as ProseMirrorNode } from 'prosemirror-model';
import { liftListItem, sinkListItem, splitListItem } from 'prosemirror-schema-list';
import { Plugin, Selection, TextSelection, type Command, type EditorState } from 'prosemirror-state';
import { Decoration, DecorationSet } from 'prosemirror-view';
import { isCompositionKey } from '../../lib/keys';
import { safeContentHref } from '../../lib/safeLink';
import {
  insertHorizontalRule,
  toggleBlockquote,
  toggleBulletList,
  toggleHeading,
  toggleMark,
  toggleOrderedList,
} from './commands';
import { schema } from './schema';

// What the note editor does besides its commands: keyboard shortcuts, markdown
// shortcuts while typing, undo history, the placeholder, links made from typed
// and pasted web addresses, and the drop and gap cursors.

const { nodes, marks } = schema;

/**
 * The editor's key bindings. A key of an input method's composition is the input method's: the
 * Enter that commits one (WebKit reports it just after the composition has ended) neither
 * splits the paragraph nor runs any other binding.
 */
function keymap(bindings: Parameters<typeof keydownHandler>[0]): Plugin {
  const handle = keydownHandler(bindings);
  return new Plugin({ props: { handleKeyDown: (view, event) => !isCompositionKey(event) && handle(view, event) } });
}

/** Tries the commands in order until one applies. */
const first = (...commands: Command[]): Command => (state, dispatch, view) => commands.some((command) => command(state, dispatch, view));

// ------------------------------------------------------------------ input rules

/** Marks the text between the delimiters typed around it and drops the delimiters ("**bold**", "`code`"). */
function markRule(pattern: RegExp, type: MarkType): InputRule {
  return new InputRule(
    pattern,
    (state, match, start, end) => {
      const captured = match[match.length - 1];
      const full = match[0];
      if (!captured) return null;
      const tr = state.tr;
      const leading = full.search(/\S/);
      const textStart = start + full.indexOf(captured);
      const textEnd = textStart + captured.length;
      let excluded = false;
      state.doc.nodesBetween(start, end, (node, pos) => {
        if (pos + node.nodeSize <= textStart) return;
        if (node.marks.some((mark) => mark.type !== type && mark.type.excludes(type))) excluded = true;
      });
      if (excluded) return null;
      if (textEnd < end) tr.delete(textEnd, end);
      if (textStart > start) tr.delete(start + leading, textStart);
      tr.addMark(start + leading, start + leading + captured.length, type.create());
      tr.removeStoredMark(type);
      return tr;
    },
    { inCodeMark: false },
  );
}

const CODE_BLOCK_FENCE = /^```([a-z]+)?[\s\n]$/;
const CODE_BLOCK_TILDES = /^~~~([a-z]+)?[\s\n]$/;

const rules = [
  textblockTypeInputRule(/^(#{1,3})\s$/, nodes.heading!, (match) => ({ level: match[1]!.length })),
  wrappingInputRule(/^\s*>\s$/, nodes.blockquote!),
  wrappingInputRule(/^\s*([-+*])\s$/, nodes.bulletList!),
  wrappingInputRule(
    /^(\d+)\.\s$/,
    nodes.orderedList!,
    (match) => ({ start: Number(match[1]) }),
    (match, node) => node.childCount + (node.attrs.start as number) === Number(match[1]),
  ),
  textblockTypeInputRule(CODE_BLOCK_FENCE, nodes.codeBlock!, (match) => ({ language: match[1] ?? null })),
  textblockTypeInputRule(CODE_BLOCK_TILDES, nodes.codeBlock!, (match) => ({ language: match[1] ?? null })),
  new InputRule(/^(?:---|—-|___\s|\*\*\*\s)$/, (state, _match, start, end) => {
    const tr = state.tr;
    tr.insert(start - 1, nodes.horizontalRule!.create()).delete(tr.mapping.map(start), tr.mapping.map(end));
    return tr.scrollIntoView();
  }),
  markRule(/(?:^|\s)(\*\*(?!\s+\*\*)((?:[^*]+))\*\*(?!\s+\*\*))$/, marks.bold!),
  markRule(/(?:^|\s)(__(?!\s+__)((?:[^_]+))__(?!\s+__))$/, marks.bold!),
  markRule(/(?:^|\s)(\*(?!\s+\*)((?:[^*]+))\*(?!\s+\*))$/, marks.italic!),
  markRule(/(?:^|\s)(_(?!\s+_)((?:[^_]+))_(?!\s+_))$/, marks.italic!),
  markRule(/(?:^|\s)(~~(?!\s+~~)((?:[^~]+))~~(?!\s+~~))$/, marks.strike!),
  markRule(/(^|[^`])`([^`]+)`(?!`)$/, marks.code!),
];

/** Enter after "```lang" at the end of a paragraph makes it a code block, as a typed blank does. */
const fenceOnEnter: Command = (state, dispatch) => {
  const { $cursor } = state.selection as TextSelection;
  if (!$cursor || $cursor.parent.type.spec.code || $cursor.parentOffset !== $cursor.parent.content.size) return false;
  const text = $cursor.parent.textBetween(0, $cursor.parentOffset, undefined, '\ufffc');
  const match = CODE_BLOCK_FENCE.exec(`${text}\n`) ?? CODE_BLOCK_TILDES.exec(`${text}\n`);
  if (!match) return false;
  const start = $cursor.start();
  if (!$cursor.node(-1).canReplaceWith($cursor.index(-1), $cursor.indexAfter(-1), nodes.codeBlock!)) return false;
  if (dispatch) {
    const tr = state.tr.delete(start, $cursor.pos);
    tr.setBlockType(start, start, nodes.codeBlock!, { language: match[1] ?? null });
    dispatch(tr);
  }
  return true;
};

// ------------------------------------------------------------------ keys

/** A line break inside the block, keeping the marks typed with (links end there). */
const hardBreak: Command = (state, dispatch) => {
  if (dispatch) {
    const carried = (state.storedMarks ?? (state.selection.$to.parentOffset ? state.selection.$from.marks() : [])).filter((mark) => mark.type !== marks.link);
    const tr = state.tr.replaceSelectionWith(nodes.hardBreak!.create());
    if (carried.length > 0) tr.ensureMarks(carried);
    dispatch(tr.scrollIntoView());
  }
  return true;
};

/** Backspace in an empty heading or code block at the very start of the document makes it a paragraph. */
const clearEmptyStart: Command = (state, dispatch) => {
  const { empty, $anchor } = state.selection;
  const { parent, pos } = $anchor;
  if (!empty || !parent.type.isTextblock || parent.textContent.length > 0 || parent.type === nodes.paragraph) return false;
  if (Selection.atStart(state.doc).from !== pos) return false;
  return setBlockType(nodes.paragraph!)(state, dispatch);
};

/** Backspace at the start of the first item of a list lifts that item out of the list. */
const liftFirstItem: Command = (state, dispatch) => {
  const { $cursor } = state.selection as TextSelection;
  if (!$cursor || $cursor.parentOffset > 0 || $cursor.depth < 3) return false;
  if ($cursor.node(-1).type !== nodes.listItem || $cursor.index(-1) !== 0 || $cursor.index(-2) !== 0) return false;
  return liftListItem(nodes.listItem!)(state, dispatch);
};

/** Enter on a code block's third empty line leaves the block. */
const exitCodeOnTripleEnter: Command = (state, dispatch) => {
  const { $cursor } = state.selection as TextSelection;
  if (!$cursor || $cursor.parent.type !== nodes.codeBlock) return false;
  const atEnd = $cursor.parentOffset === $cursor.parent.nodeSize - 2;
  if (!atEnd || !$cursor.parent.textContent.endsWith('\n\n')) return false;
  if (!dispatch) return true;
  const tr = state.tr.delete($cursor.pos - 2, $cursor.pos);
  return exitCode(state.apply(tr), (next) => {
    for (const step of next.steps) tr.step(step);
    dispatch(tr.setSelection(TextSelection.create(tr.doc, next.selection.from)).scrollIntoView());
  });
};

/** Backspace at the start of an empty code block, or of the document's first code block, makes it a paragraph. */
const leaveCodeBlock: Command = (state, dispatch) => {
  const { empty, $anchor } = state.selection;
  if (!empty || $anchor.parent.type !== nodes.codeBlock) return false;
  const atStart = $anchor.pos === 1;
  if (!atStart && $anchor.parent.textContent.length > 0) return false;
  return setBlockType(nodes.paragraph!)(state, dispatch);
};

const toggleCodeBlock: Command = (state, dispatch) => {
  const { $from } = state.selection;
  const type = $from.parent.type === nodes.codeBlock ? nodes.paragraph! : nodes.codeBlock!;
  return setBlockType(type)(state, dispatch);
};

const shortcuts = keymap({
  'Mod-z': undo,
  'Shift-Mod-z': redo,
  'Mod-y': redo,
  'Mod-я': undo,
  'Shift-Mod-я': redo,
  'Mod-b': toggleMark(marks.bold!),
  'Mod-B': toggleMark(marks.bold!),
  'Mod-i': toggleMark(marks.italic!),
  'Mod-I': toggleMark(marks.italic!),
  'Mod-Shift-s': toggleMark(marks.strike!),
  'Mod-e': toggleMark(marks.code!),
  'Mod-u': toggleMark(marks.underline!),
  'Mod-U': toggleMark(marks.underline!),
  'Mod-Alt-1': toggleHeading(1),
  'Mod-Alt-2': toggleHeading(2),
  'Mod-Alt-3': toggleHeading(3),
  'Mod-Alt-c': toggleCodeBlock,
  'Mod-Shift-b': toggleBlockquote,
  'Mod-Shift-8': toggleBulletList,
  'Mod-Shift-7': toggleOrderedList,
  'Mod-Enter': first(exitCode, hardBreak),
  'Shift-Enter': first(exitCode, hardBreak),
  Enter: first(fenceOnEnter, exitCodeOnTripleEnter, splitListItem(nodes.listItem!)),
  Tab: sinkListItem(nodes.listItem!),
  'Shift-Tab': liftListItem(nodes.listItem!),
  Backspace: first(undoInputRule, leaveCodeBlock, clearEmptyStart, liftFirstItem),
});

// ------------------------------------------------------------------ links from addresses

// Web addresses with their scheme, "www." names, mail addresses, and bare host
// names that end in a common or two-letter country domain ("example.com").
const WEB = /^https?:\/\/[^\s<>"]+$/i;
const WWW = /^www\.[^\s<>"]+\.[^\s<>"]+$/i;
const MAIL = /^[\w.+-]+@[\w-]+(?:\.[\w-]+)+$/;
const BARE_HOST =
  /^(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+(?:[a-z]{2}|com|org|net|edu|gov|mil|int|info|biz|name|pro|io|dev|app|ai|xyz|online|site|tech|blog|news|shop|store|cloud|page)(?::\d+)?(?:[/?#][^\s<>"]*)?$/i;
/** Brackets and quotes that open before an address, and punctuation that closes or follows it. */
const LEADING = /^[(<[{'"]+/;
const TRAILING = /[.,;:!?'")\]}>]+$/;
// Words are runs of characters between blanks and the punctuation of Chinese, Japanese and
// Korean text (its full stop, comma, colon, brackets and quotes), which never belong to an
// address: in "参照：https://example.org/page。" the address is a word of its own.
const WORDS = /[^\s\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]+/g;
const LAST_WORD = /[^\s\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]+$/;

/**
 * The address a word links to, or null: web addresses, "www." names, host names and mail
 * addresses. `start` is where the address begins in the word, after the brackets or quotes
 * that open before it; `text` is the address without the punctuation that follows it.
 */
export function addressHref(word: string): { start: number; text: string; href: string } | null {
  const start = LEADING.exec(word)?.[0].length ?? 0;
  const text = word.slice(start).replace(TRAILING, '');
  let href: string;
  if (WEB.test(text)) href = text;
  else if (MAIL.test(text)) href = `mailto:${text}`;
  else if (WWW.test(text) || BARE_HOST.test(text)) href = `http://${text}`;
  else return null;
  return safeContentHref(href) === null ? null : { start, text, href };
}

/**
 * Links the address typed last: when a blank or a new block follows a word
 * that is an address and not yet a link, the word becomes a link to it.
 */
const autolink = new Plugin({
  appendTransaction(transactions, oldState, state) {
    const typed = transactions.some((tr) => tr.docChanged && !tr.getMeta('preventAutolink') && !tr.getMeta('preventUpdate') && !tr.getMeta('paste') && tr.getMeta('history$') === undefined);
    if (!typed || oldState.doc.eq(state.doc)) return null;
    const { $from, empty } = state.selection;
    if (!empty) return null;
    // The word before a blank just typed, or the last word of the block that Enter just left.
    let block: ProseMirrorNode | null = null;
    let blockStart = 0;
    let end = 0;
    const before = $from.parent.textBetween(0, $from.parentOffset, undefined, '\ufffc');
    if (/\s$/.test(before) && $from.parent.isTextblock && !$from.parent.type.spec.code) {
      block = $from.parent;
      blockStart = $from.start();
      end = $from.parentOffset - 1;
    } else if ($from.parentOffset === 0 && $from.depth > 0) {
      const previous = state.doc.resolve($from.before()).nodeBefore;
      const $previous = previous ? state.doc.resolve($from.before() - 1) : null;
      if (previous?.isTextblock && !previous.type.spec.code && $previous) {
        block = previous;
        blockStart = $previous.start();
        end = previous.content.size;
      }
    }
    if (!block) return null;
    const text = block.textBetween(0, end, undefined, '\ufffc');
    const word = LAST_WORD.exec(text);
    if (!word) return null;
    const found = addressHref(word[0]);
    if (!found) return null;
    const from = blockStart + word.index + found.start;
    const to = from + found.text.length;
    if (state.doc.rangeHasMark(from, to, marks.link!) || state.doc.rangeHasMark(from, to, marks.code!)) return null;
    return state.tr.addMark(from, to, marks.link!.create({ href: found.href })).setMeta('preventAutolink', true);
  },
});

/** Whether a link can go on the selected text: not in a code block, not on inline code. */
function linkable(state: EditorState): boolean {
  const { from, to, $from } = state.selection;
  if ($from.parent.type.spec.code) return false;
  return !state.doc.rangeHasMark(from, to, marks.code!);
}

/**
 * Addresses in pasted text become links; an address pasted over selected text links that
 * text. As after any paste, the caret is then after what was pasted (the linked passage), and
 * the keys typed next are text after the link, not more of it.
 */
const pastedLinks = new Plugin({
  appendTransaction(transactions, _oldState, state) {
    if (!transactions.some((tr) => tr.getMeta('paste'))) return null;
    const { $cursor } = state.selection as TextSelection;
    const link = $cursor ? marks.link!.isInSet($cursor.nodeBefore?.marks ?? []) : undefined;
    if (!$cursor || !link || link.isInSet($cursor.nodeAfter?.marks ?? [])) return null;
    return state.tr.setStoredMarks(link.removeFromSet(state.storedMarks ?? $cursor.marks()));
  },
  props: {
    handlePaste(view, event, slice) {
      const { state } = view;
      if (state.selection.empty || !linkable(state)) return false;
      let text = '';
      slice.content.forEach((node) => {
        text += node.textContent;
      });
      const pasted = (event.clipboardData?.getData('text/plain') || text).trim();
      const found = addressHref(pasted);
      if (!found || found.start !== 0 || found.text !== pasted) return false;
      const { from, to } = state.selection;
      const tr = state.tr.addMark(from, to, marks.link!.create({ href: found.href }));
      tr.setSelection(Selection.near(tr.doc.resolve(to), -1));
      view.dispatch(tr.scrollIntoView().setMeta('preventAutolink', true).setMeta('paste', true).setMeta('uiEvent', 'paste'));
      return true;
    },
    transformPasted(slice, view) {
      if (view.state.selection.$from.parent.type.spec.code) return slice;
      return new Slice(linkAddresses(slice.content), slice.openStart, slice.openEnd);
    },
  },
});

/** The fragment with every address in its text (outside links and code) made a link. */
export function linkAddresses(fragment: Fragment): Fragment {
  const nodesOut: ProseMirrorNode[] = [];
  fragment.forEach((node) => {
    if (node.isText && !marks.link!.isInSet(node.marks) && !marks.code!.isInSet(node.marks)) {
      const text = node.text ?? '';
      let at = 0;
      for (const match of text.matchAll(WORDS)) {
        const found = addressHref(match[0]);
        if (!found) continue;
        const start = match.index + found.start;
        if (start > at) nodesOut.push(node.cut(at, start));
        const link = marks.link!.create({ href: found.href });
        nodesOut.push(schema.text(found.text, link.addToSet(node.marks)));
        at = start + found.text.length;
      }
      // the text after the last address, when any is left (a text node is never empty)
      if (at === 0) nodesOut.push(node);
      else if (at < text.length) nodesOut.push(node.cut(at));
    } else if (!node.isLeaf && !node.type.spec.code) {
      nodesOut.push(node.copy(linkAddresses(node.content)));
    } else nodesOut.push(node);
  });
  return Fragment.fromArray(nodesOut);
}

// ------------------------------------------------------------------ placeholder

/** Shows the placeholder in the empty editor's first block, and marks the empty block holding the cursor. */
function placeholder(text: () => string, editable: () => boolean): Plugin {
  return new Plugin({
    props: {
      decorations(state: EditorState) {
        if (!editable()) return null;
        const { doc, selection } = state;
        const empty = doc.childCount === 1 && doc.firstChild!.isTextblock && doc.firstChild!.content.size === 0;
        const decorations: Decoration[] = [];
        doc.descendants((node, pos) => {
          const cursorInside = selection.$anchor.pos >= pos && selection.$anchor.pos <= pos + node.nodeSize;
          if (!node.isLeaf && node.content.size === 0 && cursorInside) {
            const classes = empty ? 'is-empty is-editor-empty' : 'is-empty';
            decorations.push(Decoration.node(pos, pos + node.nodeSize, { class: classes, 'data-placeholder': text() }));
          }
          return false;
        });
        return DecorationSet.create(doc, decorations);
      },
    },
  });
}

// ------------------------------------------------------------------ the editor's plugins

export function editorPlugins(options: { placeholder: () => string; editable: () => boolean; extra?: Plugin[] }): Plugin[] {
  return [
    inputRules({ rules }),
    shortcuts,
    keymap(baseKeymap),
    history({ depth: 100, newGroupDelay: 500 }),
    dropCursor({ color: 'currentColor', width: 1 }),
    gapCursor(),
    autolink,
    pastedLinks,
    placeholder(options.placeholder, options.editable),
    ...(options.extra ?? []),
    new Plugin({
      props: {
        // Copied text: blocks apart by a blank line, line breaks as line breaks.
        clipboardTextSerializer: (slice) => slice.content.textBetween(0, slice.content.size, '\n\n', (leaf) => (leaf.type === nodes.hardBreak ? '\n' : '')),
      },
    }),
  ];
}

export { insertHorizontalRule };
