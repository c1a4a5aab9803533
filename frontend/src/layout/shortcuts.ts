// The global keyboard shortcuts.

import { isCompositionKey, type CompositionKeyLike } from '../lib/keys';

export type ShortcutAction = 'open-shortcuts' | 'focus-search' | 'new-session' | 'open-capture' | 'force-save';

export interface KeyLike extends CompositionKeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey?: boolean;
}

export interface ShortcutContext {
  targetEditable: boolean;
  focusEditable: boolean;
  pathname: string;
}

const NOTE_EDITOR_PATH = /^\/notes\/[^/]+\/?$/;

export function matchShortcut(event: KeyLike, context: ShortcutContext): ShortcutAction | null {
  if (isCompositionKey(event)) return null;
  const key = event.key.toLowerCase();
  const mod = event.ctrlKey || event.metaKey;
  const neitherEditable = !context.targetEditable && !context.focusEditable;
  if (!mod) {
    if (event.key === '?' && neitherEditable) return 'open-shortcuts';
    if (event.key === '/' && neitherEditable) return 'focus-search';
    return null;
  }
  if (key === 's' && NOTE_EDITOR_PATH.test(context.pathname)) return 'force-save';
  if (key === 'n' && !event.shiftKey && !context.targetEditable) return 'new-session';
  if (key === 'c' && event.shiftKey && !context.targetEditable) return 'open-capture';
  if ((key === 'k' || key === '/') && neitherEditable) return 'focus-search';
  return null;
}

/** Inputs, text areas, selects, editable elements and anything inside an editable element. */
export function isEditable(element: EventTarget | Element | null): boolean {
  if (!element || !(element instanceof Element)) return false;
  const tag = element.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (element instanceof HTMLElement && element.isContentEditable) return true;
  return element.closest('[contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]') !== null;
}

export interface ShortcutRow {
  section: 'section_global' | 'section_notes';
  item: string;
  hint?: string;
  /** Each alternative is a list of key caps; "Mod" is replaced by the platform's modifier. */
  keys: string[][];
}

export const SHORTCUT_TABLE: readonly ShortcutRow[] = [
  { section: 'section_global', item: 'shortcut_open_shortcuts', keys: [['?']] },
  { section: 'section_global', item: 'shortcut_focus_search', keys: [['/'], ['Mod', 'K']] },
  { section: 'section_global', item: 'shortcut_new_session', keys: [['Mod', 'N']] },
  { section: 'section_global', item: 'shortcut_open_capture', keys: [['Mod', 'Shift', 'C']] },
  { section: 'section_notes', item: 'shortcut_save_note', hint: 'shortcut_save_note_hint', keys: [['Mod', 'S']] },
];
