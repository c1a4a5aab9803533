import { useMemo, useRef, type RefCallback } from 'react';
import type { WordsField } from './UnsavedChangesProvider';

// The fields a person writes in: text boxes, editable text and selects. Buttons, checkboxes,
// radios and colour pickers hold no words, and a press on them acts.
const FIELDS = [
  'textarea',
  'select',
  '[contenteditable]:not([contenteditable="false"])',
  'input:not([type])',
  ...['text', 'search', 'url', 'email', 'password', 'tel', 'number'].map((type) => `input[type="${type}"]`),
].join(', ');

// the hidden twin of a select primitive in a form is no place for the focus
const usable = (field: HTMLElement) => field.isConnected && !field.matches(':disabled') && field.getAttribute('aria-hidden') !== 'true';

const holdsWords = (field: HTMLElement) =>
  field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement ? field.value.trim() !== '' : field.isContentEditable && (field.textContent ?? '').trim() !== '';

/** Sorts elements as they stand in the page. */
export const inPageOrder = (a: Node, b: Node) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1);

export interface PartWords {
  /** Goes on each element that holds the part's fields (a form, a dialog's body); several may carry it. */
  part: RefCallback<HTMLElement>;
  /**
   * The field last written in, while it is on the page; else the part's first field with words
   * (the one written in went away with a section or a step), else its first field.
   */
  field: WordsField;
}

/** The field where the words of a part with several fields are, for its leave-guard registration. */
export function useWordsField(): PartWords {
  const parts = useRef(new Set<HTMLElement>());
  const written = useRef<HTMLElement | null>(null);
  return useMemo(() => {
    const onInput = (event: Event) => {
      const field = event.target instanceof Element ? event.target.closest<HTMLElement>(FIELDS) : null;
      if (field) written.current = field;
    };
    return {
      part: (element) => {
        if (!element) return;
        parts.current.add(element);
        element.addEventListener('input', onInput);
        return () => {
          parts.current.delete(element);
          element.removeEventListener('input', onInput);
        };
      },
      field: () => {
        const last = written.current;
        if (last && usable(last)) return last;
        const fields = [...parts.current]
          .flatMap((part) => [...part.querySelectorAll<HTMLElement>(FIELDS)])
          .filter(usable)
          .sort(inPageOrder);
        return fields.find(holdsWords) ?? fields[0] ?? null;
      },
    };
  }, []);
}
