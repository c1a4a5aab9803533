import { useLayoutEffect, useRef, type RefObject } from 'react';
import { focusIsLost } from './focus';

// The focus of a value edited in place (a title that turns into a field): the field takes
// the focus when the person opens it, with its text selected; closing it by the keyboard
// (Enter, Escape) gives the focus back to the control that opened it, instead of dropping it
// on the page. A save that fails opens the field again with the words it could not store:
// the field takes the focus then only when the person's focus is nowhere else (on the page,
// the opener or the field itself), with the caret after the words, so that a failure never
// takes the keys from what the person went on to do.

export interface EditFocus {
  /** The control that opens the field. */
  opener: RefObject<HTMLButtonElement | null>;
  field: RefObject<HTMLInputElement | null>;
  /** The person opens the field: it takes the focus, its text selected. */
  opening(): void;
  /** The field closes by the keyboard: the opener takes the focus back. */
  closingByKeyboard(): void;
  /** A failed save opens the field again: it takes the focus unless the person is elsewhere. */
  reopening(): void;
}

export function useEditFocus(editing: boolean): EditFocus {
  const opener = useRef<HTMLButtonElement | null>(null);
  const field = useRef<HTMLInputElement | null>(null);
  const next = useRef<'select' | 'caret' | 'opener' | null>(null);

  useLayoutEffect(() => {
    const target = next.current;
    next.current = null;
    if (editing && field.current && (target === 'select' || target === 'caret')) {
      const input = field.current;
      input.focus();
      if (target === 'select') input.select();
      else input.setSelectionRange(input.value.length, input.value.length);
    } else if (!editing && target === 'opener') {
      opener.current?.focus();
    }
  }, [editing]);

  const focusIsFree = () => focusIsLost() || document.activeElement === opener.current || document.activeElement === field.current;

  const self = useRef<EditFocus | null>(null);
  self.current ??= {
    opener,
    field,
    opening: () => {
      next.current = 'select';
    },
    closingByKeyboard: () => {
      next.current = 'opener';
    },
    reopening: () => {
      next.current = focusIsFree() ? 'caret' : null;
    },
  };
  return self.current;
}
