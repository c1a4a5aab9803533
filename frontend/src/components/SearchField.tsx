import { Search, X } from 'lucide-react';
import { forwardRef, type InputHTMLAttributes } from 'react';
import { searchFieldCompositionKey } from '../lib/keys';
import styles from './SearchField.module.css';

export interface SearchFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'value' | 'onChange' | 'size'> {
  value: string;
  onValueChange: (value: string) => void;
  /** Names the button that empties the field (shown while it holds text). */
  clearLabel: string;
  /** Called after the clear button emptied the field (the field keeps the focus). */
  onClear?: () => void;
  /** Classes of the box around the field, for the page's layout (its width). */
  className?: string;
  /** `lg` for a page whose main control is the search (body-sized text). */
  size?: 'md' | 'lg';
}

/** A search field with its magnifier and a button that clears it. */
export const SearchField = forwardRef<HTMLInputElement, SearchFieldProps>(function SearchField(
  { value, onValueChange, clearLabel, onClear, className, size = 'md', onKeyDown, ...rest },
  ref,
) {
  return (
    <div className={[styles.box, className].filter(Boolean).join(' ')}>
      <Search size={16} aria-hidden="true" className={styles.icon} />
      <input
        ref={ref}
        type="search"
        className={[styles.input, size === 'lg' ? styles.large : ''].filter(Boolean).join(' ')}
        value={value}
        onChange={(event) => onValueChange(event.target.value)}
        onKeyDown={(event) => {
          // the Escape that cancels a composition leaves the words typed
          if (searchFieldCompositionKey(event)) return;
          onKeyDown?.(event);
        }}
        {...rest}
      />
      {value ? (
        <button
          type="button"
          className={styles.clear}
          aria-label={clearLabel}
          onClick={() => {
            onValueChange('');
            onClear?.();
          }}
        >
          <X size={14} aria-hidden="true" />
        </button>
      ) : null}
    </div>
  );
});
