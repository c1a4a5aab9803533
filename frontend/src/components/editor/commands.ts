import { lift, setBlockType, wrapIn } from 'prosemirror-commands';
import type { Attrs, MarkType, Node as ProseMirrorNode, NodeType } from 'prosemirror-model';
import { liftListItem, wrapInList } from 'prosemirror-schema-list';
import { NodeSelection, Selection, TextSelection, type Command, type EditorState, type Transaction } from 'prosemirror-state';
import { canJoin, liftTarget, ReplaceAroundStep, ReplaceStep } from 'prosemirror-transform';
import { schema } from './schema';

// The formatting commands of the toolbar and its pressed states. A format
// toggles off when the whole selection has it and on otherwise; block formats
// switch back to a paragraph, a list of the other kind or no list.

const { nodes, marks } = schema;

const attrsMatch = (attrs: Attrs, wanted?: Attrs): boolean => !wanted || Object.entries(wanted).every(([key, value]) => attrs[key] === value);

/** Whether the selection has the mark: the stored marks at a cursor, else all of the selected text. */
export function isMarkActive(state: EditorState, type: MarkType): boolean {
  const { empty, ranges } = state.selection;
  if (empty) return Boolean(type.isInSet(state.storedMarks ?? state.selection.$from.marks()));
  let selected = 0;
  let matched = 0;
  let excluded = 0;
  for (const { $from, $to } of ranges) {
    const from = $from.pos;
    const to = $to.pos;
    state.doc.nodesBetween(from, to, (node, pos) => {
      if (!node.isText && node.marks.length === 0) return;
      const length = Math.min(to, pos + node.nodeSize) - Math.max(from, pos);
      selected += length;
      for (const mark of node.marks) {
        if (mark.type === type) matched += length;
        else if (mark.type.excludes(type)) excluded += length;
      }
    });
  }
  if (selected === 0) return false;
  return (matched > 0 ? matched + excluded : matched) >= selected;
}

/** Whether the selection lies in a node of the type (with the attributes): a cursor anywhere in one, a range entirely. */
export function isNodeActive(state: EditorState, type: NodeType, attrs?: Attrs): boolean {
  const { from, to, empty } = state.selection;
  const ranges: { node: ProseMirrorNode; from: number; to: number }[] = [];
  state.doc.nodesBetween(from, to, (node, pos) => {
    if (node.isText) return;
    ranges.push({ node, from: Math.max(from, pos), to: Math.min(to, pos + node.nodeSize) });
  });
  const matched = ranges.filter((range) => range.node.type === type && attrsMatch(range.node.attrs, attrs));
  if (empty) return matched.length > 0;
  return matched.reduce((sum, range) => sum + range.to - range.from, 0) >= to - from;
}

/**
 * A command run on one shared transaction, as steps of a chain: `state` reads
 * the transaction's document and selection, and what the PM commands dispatch
 * lands in that transaction.
 */
type Step = (state: EditorState, tr: Transaction) => boolean;

function chainState(state: EditorState, tr: Transaction): EditorState {
  return Object.create(state, {
    doc: { get: () => tr.doc },
    selection: { get: () => tr.selection },
    storedMarks: { get: () => tr.storedMarks },
    tr: { get: () => tr },
  }) as EditorState;
}

/** Runs the steps in order on one transaction; dispatches it when all succeed. */
function chain(...steps: Step[]): Command {
  return (state, dispatch) => {
    const tr = state.tr;
    const current = chainState(state, tr);
    for (const step of steps) if (!step(current, tr)) return false;
    dispatch?.(tr);
    return true;
  };
}

/** A PM command as a step: what it dispatches is already in the shared transaction. */
const run = (command: Command): Step => (state) => command(state, () => undefined);
/** Whether a command could run now, without running it. */
const can = (command: Command): Step => (state) => command(state);

function canSetMark(state: EditorState, type: MarkType): boolean {
  const { selection } = state;
  const cursor = selection instanceof TextSelection ? selection.$cursor : null;
  if (cursor) {
    const current = state.storedMarks ?? cursor.marks();
    return cursor.parent.type.allowsMarkType(type) && (Boolean(type.isInSet(current)) || !current.some((mark) => mark.type.excludes(type)));
  }
  return selection.ranges.some(({ $from, $to }) => {
    let supported = $from.depth === 0 ? state.doc.inlineContent && state.doc.type.allowsMarkType(type) : false;
    state.doc.nodesBetween($from.pos, $to.pos, (node, _pos, parent) => {
      if (supported) return false;
      if (node.isInline) {
        const parentAllows = !parent || parent.type.allowsMarkType(type);
        const marksAllow = Boolean(type.isInSet(node.marks)) || !node.marks.some((other) => other.type.excludes(type));
        supported = parentAllows && marksAllow;
      }
      return !supported;
    });
    return supported;
  });
}

/** Toggles a mark: off when the whole selection has it, else on over all of it (a cursor's stored marks likewise). */
export const toggleMark = (type: MarkType): Command => (state, dispatch) => {
  const { selection } = state;
  const tr = state.tr;
  if (isMarkActive(state, type)) {
    if (selection.empty) tr.removeStoredMark(type);
    else for (const { $from, $to } of selection.ranges) tr.removeMark($from.pos, $to.pos, type);
  } else {
    if (!canSetMark(state, type)) return false;
    if (selection.empty) tr.addStoredMark(type.create());
    else for (const { $from, $to } of selection.ranges) tr.addMark($from.pos, $to.pos, type.create());
  }
  dispatch?.(tr);
  return true;
};

/** Every block of the selection lifted out of its wrappers and made a paragraph, sweep after sweep until nothing changes. */
const clearNodes: Step = (_state, tr) => {
  const startMaps = tr.mapping.maps.length;
  for (const { $from, $to } of tr.selection.ranges) {
    const from = $from.pos;
    const to = $to.pos;
    let sweeps = 1;
    tr.doc.nodesBetween(tr.mapping.slice(startMaps).map(from), tr.mapping.slice(startMaps).map(to), (_node, pos) => {
      sweeps = Math.max(sweeps, tr.doc.resolve(pos).depth + 1);
    });
    for (let sweep = 0; sweep < sweeps; sweep += 1) {
      const before = tr.doc;
      const sweepMaps = tr.mapping.maps.length;
      const range = tr.mapping.slice(startMaps);
      let cached = sweepMaps;
      let mapping = tr.mapping.slice(sweepMaps);
      before.nodesBetween(range.map(from), range.map(to), (node, pos) => {
        if (node.type.isText) return;
        if (tr.mapping.maps.length !== cached) {
          cached = tr.mapping.maps.length;
          mapping = tr.mapping.slice(sweepMaps);
        }
        const $mappedFrom = tr.doc.resolve(mapping.map(pos));
        const $mappedTo = tr.doc.resolve(mapping.map(pos + node.nodeSize));
        const blockRange = $mappedFrom.blockRange($mappedTo);
        if (!blockRange) return;
        const depth = liftTarget(blockRange);
        if (node.type.isTextblock) {
          const { defaultType } = $mappedFrom.parent.contentMatchAt($mappedFrom.index());
          const target = tr.doc.nodeAt(blockRange.start);
          if (defaultType && target && !target.hasMarkup(defaultType) && defaultType.validContent(target.content)) tr.setNodeMarkup(blockRange.start, defaultType);
        }
        if (depth || depth === 0) tr.lift(blockRange, depth);
      });
      if (tr.doc.eq(before)) break;
    }
  }
  return true;
};

/** Makes the selected text blocks of the type, leaving lists and quotes first when they cannot hold it. */
function setNode(type: NodeType, attrs: Attrs = {}): Command {
  return (state, dispatch) => {
    const { $anchor, $head } = state.selection;
    const all = { ...($anchor.sameParent($head) ? $anchor.parent.attrs : {}), ...attrs };
    return chain(
      (current, tr) => can(setBlockType(type, all))(current, tr) || clearNodes(current, tr),
      run(setBlockType(type, all)),
    )(state, dispatch);
  };
}

export const toggleHeading = (level: number): Command => (state, dispatch) => {
  const copied = state.selection.$anchor.sameParent(state.selection.$head) ? state.selection.$anchor.parent.attrs : {};
  return isNodeActive(state, nodes.heading!, { level }) ? setNode(nodes.paragraph!, copied)(state, dispatch) : setNode(nodes.heading!, { ...copied, level })(state, dispatch);
};

export const toggleBlockquote: Command = (state, dispatch) =>
  isNodeActive(state, nodes.blockquote!) ? lift(state, dispatch) : wrapIn(nodes.blockquote!)(state, dispatch);

const isList = (node: ProseMirrorNode) => node.type === nodes.bulletList || node.type === nodes.orderedList;

function findParent(selection: Selection, predicate: (node: ProseMirrorNode) => boolean) {
  const { $from } = selection;
  for (let depth = $from.depth; depth > 0; depth -= 1) {
    const node = $from.node(depth);
    if (predicate(node)) return { pos: $from.before(depth), start: $from.start(depth), depth, node };
  }
  return null;
}

const listKind = (type: unknown) => (!type || type === '1' ? null : type);

const joinListBackwards = (type: NodeType): Step => (_state, tr) => {
  const list = findParent(tr.selection, (node) => node.type === type);
  if (!list) return true;
  // undefined when the list is the first node of its parent
  const before = tr.doc.resolve(Math.max(0, list.pos - 1)).before(list.depth) as number | undefined;
  if (before === undefined) return true;
  const nodeBefore = tr.doc.nodeAt(before);
  if (nodeBefore?.type === list.node.type && canJoin(tr.doc, list.pos) && listKind(list.node.attrs.type) === listKind(nodeBefore.attrs.type)) tr.join(list.pos);
  return true;
};

const joinListForwards = (type: NodeType): Step => (_state, tr) => {
  const list = findParent(tr.selection, (node) => node.type === type);
  if (!list) return true;
  const after = tr.doc.resolve(list.start).after(list.depth) as number | undefined;
  if (after === undefined) return true;
  const nodeAfter = tr.doc.nodeAt(after);
  if (nodeAfter?.type === list.node.type && canJoin(tr.doc, after) && listKind(list.node.attrs.type) === listKind(nodeAfter.attrs.type)) tr.join(after);
  return true;
};

/** Lifts the items out of a list of the type, turns a list of the other type into one, or wraps the blocks in a new one. */
function toggleList(type: NodeType): Command {
  return (state, dispatch) => {
    const { selection } = state;
    const range = selection.$from.blockRange(selection.$to);
    if (!range) return false;
    const parent = findParent(selection, isList);
    if (parent && range.depth >= 1 && range.depth - parent.depth <= 1) {
      if (parent.node.type === type) return liftListItem(nodes.listItem!)(state, dispatch);
      if (type.validContent(parent.node.content)) {
        return chain(
          (_current, tr) => {
            tr.setNodeMarkup(parent.pos, type);
            return true;
          },
          joinListBackwards(type),
          joinListForwards(type),
        )(state, dispatch);
      }
    }
    return chain(
      (current, tr) => can(wrapInList(type))(current, tr) || clearNodes(current, tr),
      run(wrapInList(type)),
      joinListBackwards(type),
      joinListForwards(type),
    )(state, dispatch);
  };
}

export const toggleBulletList = toggleList(nodes.bulletList!);
export const toggleOrderedList = toggleList(nodes.orderedList!);

/** The selection collapsed to a caret at its end (in the nearest text before a block boundary). */
export function caretAfter(state: EditorState): Transaction {
  return state.tr.setSelection(Selection.near(state.doc.resolve(state.selection.to), -1));
}

/** Moves the selection to the end of what the last step inserted. */
function selectInsertionEnd(tr: Transaction, startSteps: number, bias: number): void {
  const last = tr.steps.length - 1;
  if (last < startSteps) return;
  const step = tr.steps[last];
  if (!(step instanceof ReplaceStep || step instanceof ReplaceAroundStep)) return;
  let end = 0;
  tr.mapping.maps[last]!.forEach((_from, _to, _newFrom, newTo) => {
    if (end === 0) end = newTo;
  });
  tr.setSelection(Selection.near(tr.doc.resolve(end), bias));
}

/** A horizontal rule at the caret, or after a selected passage, with the cursor in the block after it (a new paragraph at the end). */
export const insertHorizontalRule: Command = (state, dispatch) => {
  const rule = nodes.horizontalRule!.create();
  const { selection } = state;
  const { $from } = selection;
  let canInsert = false;
  for (let depth = $from.depth; depth >= 0; depth -= 1) {
    const index = $from.index(depth);
    if ($from.node(depth).contentMatchAt(index).matchType(rule.type)) {
      canInsert = true;
      break;
    }
  }
  if (!canInsert) return false;
  if (!dispatch) return true;
  const tr = state.tr;
  if (selection instanceof NodeSelection) {
    tr.insert(selection.$to.pos, rule);
  } else {
    // at the caret, or after a selected passage, which stays as it is
    const { to, $to } = selection;
    let from = to;
    if ($to.parentOffset === 0 && $to.parent.isTextblock && $to.parent.content.size > 0) from = Math.max(0, from - 1);
    tr.replaceWith(from, to, rule);
  }
  selectInsertionEnd(tr, 0, -1);
  const { $to } = tr.selection;
  if ($to.nodeAfter) {
    if ($to.nodeAfter.isTextblock) tr.setSelection(TextSelection.create(tr.doc, $to.pos + 1));
    else if ($to.nodeAfter.isBlock) tr.setSelection(NodeSelection.create(tr.doc, $to.pos));
    else tr.setSelection(TextSelection.create(tr.doc, $to.pos));
  } else {
    const after = $to.end();
    const block = $to.parent.type.contentMatch.defaultType?.create();
    if (block) {
      tr.insert(after, block);
      tr.setSelection(TextSelection.create(tr.doc, after + 1));
    }
  }
  dispatch(tr.scrollIntoView());
  return true;
};

export { marks, nodes };
