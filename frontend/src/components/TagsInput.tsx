import { X } from 'lucide-react';
import { useEffect, useImperativeHandle, useRef, useState, type KeyboardEvent, type Ref } from 'react';
import { useTranslations } from 'use-intl';
import { isCompositionKey } from '../lib/keys';
import styles from './TagsInput.module.css';

// A tag is a lower-case word without a leading "#"; a list holds at most ten
// unless the caller says otherwise.

export const DEFAULT_MAX_TAGS = 10;

/** The typed text as a tag: trimmed, lower-cased, one leading "#" removed. */
export function normalizeTag(raw: string): string {
  return raw.trim().toLowerCase().replace(/^#/, '').trim();
}

/** The list with the typed tag added, or the same list when it is empty, present or the list is full. */
export function addTag(tags: readonly string[], raw: string, max = DEFAULT_MAX_TAGS): readonly string[] {
  const tag = normalizeTag(raw);
  if (!tag || tags.includes(tag) || tags.length >= max) return tags;
  return [...tags, tag];
}

export interface TagsInputProps {
  tags: readonly string[];
  onChange: (tags: string[]) => void;
  placeholder?: string;
  max?: number;
  'aria-label'?: string;
  removeLabel?: (tag: string) => string;
  id?: string;
  /** Takes no input: the field is read-only and the tags stay (say, while the form is being saved). */
  readOnly?: boolean;
  /** Told whether the field holds typed text that is not a tag yet (it becomes one when the field is left). */
  onPendingChange?: (pending: boolean) => void;
  /** Text the field starts with, not a tag yet (typed on another page that this one replaced). */
  defaultText?: string;
  ref?: Ref<TagsInputHandle>;
}

export interface TagsInputHandle {
  /** Adds the typed text as a tag, as leaving the field does (a save before the page moves). */
  commit(): void;
  /** The text typed and not added yet. */
  text(): string;
  /** The field the tags are typed in. */
  input(): HTMLInputElement | null;
  /**
   * Puts `text` in the field in place of the typed text, at once, so that a caret placed right
   * after lands in it (words typed on another page that this field carries on).
   */
  replaceText(text: string): void;
}

export function TagsInput({
  tags,
  onChange,
  placeholder,
  max = DEFAULT_MAX_TAGS,
  'aria-label': ariaLabel,
  removeLabel,
  id,
  readOnly,
  onPendingChange,
  defaultText = '',
  ref,
}: TagsInputProps) {
  const t = useTranslations('widgets');
  const [text, setText] = useState(defaultText);
  const pending = normalizeTag(text) !== '';
  const reportPending = useRef(onPendingChange);
  reportPending.current = onPendingChange;
  useEffect(() => reportPending.current?.(pending), [pending]);
  useEffect(() => () => reportPending.current?.(false), []);
  const input = useRef<HTMLInputElement>(null);
  const full = tags.length >= max;

  const commit = () => {
    if (readOnly) return;
    const next = addTag(tags, text, max);
    if (next !== tags) onChange([...next]);
    setText('');
  };
  const replaceText = (next: string) => {
    if (input.current) input.current.value = next;
    setText(next);
  };
  useImperativeHandle(ref, () => ({ commit, text: () => text, input: () => input.current, replaceText }));

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    // the Enter or "," that ends a composition only ends it: the tag is the committed word
    if (isCompositionKey(event)) return;
    if (event.key === 'Enter' || event.key === ',') {
      event.preventDefault();
      commit();
    } else if (event.key === 'Backspace' && text === '' && tags.length > 0 && !readOnly) {
      event.preventDefault();
      onChange(tags.slice(0, -1));
    }
  };

  return (
    // Clicking anywhere on the widget puts the focus into the field.
    <div className={styles.tags} onClick={() => input.current?.focus()} data-testid="tags-input">
      {tags.map((tag) => (
        <span key={tag} className={styles.tag}>
          #{tag}
          <button
            type="button"
            className={styles.remove}
            aria-label={removeLabel ? removeLabel(tag) : t('remove_tag', { tag })}
            disabled={readOnly}
            onClick={(event) => {
              event.stopPropagation();
              onChange(tags.filter((other) => other !== tag));
            }}
          >
            <X size={12} aria-hidden="true" />
          </button>
        </span>
      ))}
      {full ? (
        <span className={styles.full} role="status">
          {t('max_tags', { count: max })}
        </span>
      ) : (
        <input
          ref={input}
          id={id}
          className={styles.input}
          value={text}
          placeholder={tags.length === 0 ? (placeholder ?? t('add_tag')) : undefined}
          aria-label={ariaLabel ?? t('tags_input')}
          readOnly={readOnly}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          onBlur={commit}
        />
      )}
    </div>
  );
}
