import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import styles from './MenuButton.module.css';

// A button that opens a menu of actions or of radio choices. The menu opens
// with its first (or its checked) item focused; Up, Down, Home and End move,
// Enter and Space choose; Escape or a click outside closes it and returns the
// focus to the button.

export interface MenuItem {
  key: string;
  label: ReactNode;
  icon?: ReactNode;
  onSelect: () => void;
  disabled?: boolean;
  danger?: boolean;
  /** Set for radio items: whether the item is the chosen one. */
  checked?: boolean;
}

export interface MenuButtonProps {
  label: string;
  /** What the button shows; the label when left out. */
  children?: ReactNode;
  items: readonly MenuItem[];
  className?: string;
  align?: 'start' | 'end';
  'data-testid'?: string;
}

export function MenuButton({ label, children, items, className, align = 'end', 'data-testid': testId }: MenuButtonProps) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const id = useId();
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const radio = items.some((item) => item.checked !== undefined);

  const close = (refocus = true) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  };

  const openMenu = () => {
    const checked = items.findIndex((item) => item.checked);
    setActive(checked >= 0 ? checked : 0);
    setOpen(true);
  };

  useEffect(() => {
    if (open) refs.current[active]?.focus();
  }, [open, active]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) close(false);
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  }, [open]);

  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const count = items.length;
    let next: number | null = null;
    if (event.key === 'ArrowDown') next = (active + 1) % count;
    else if (event.key === 'ArrowUp') next = (active - 1 + count) % count;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = count - 1;
    else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    } else if (event.key === 'Tab') {
      close(false);
      return;
    }
    if (next !== null) {
      event.preventDefault();
      setActive(next);
    }
  };

  const choose = (item: MenuItem) => {
    if (item.disabled) return;
    close();
    item.onSelect();
  };

  return (
    <div className={[styles.root, className].filter(Boolean).join(' ')} ref={root} data-testid={testId}>
      <button
        ref={trigger}
        type="button"
        className={styles.trigger}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        aria-label={label}
        onClick={() => (open ? close() : openMenu())}
        onKeyDown={(event) => {
          if (!open && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
            event.preventDefault();
            openMenu();
          }
        }}
      >
        {children ?? label}
      </button>
      {open ? (
        <div id={id} role="menu" aria-label={label} className={[styles.menu, align === 'start' ? styles.start : styles.end].join(' ')} onKeyDown={onMenuKey}>
          {items.map((item, index) => (
            <button
              key={item.key}
              ref={(element) => {
                refs.current[index] = element;
              }}
              type="button"
              role={radio ? 'menuitemradio' : 'menuitem'}
              aria-checked={radio ? Boolean(item.checked) : undefined}
              tabIndex={index === active ? 0 : -1}
              disabled={item.disabled}
              className={[styles.item, item.danger ? styles.danger : ''].filter(Boolean).join(' ')}
              onClick={() => choose(item)}
              onMouseEnter={() => setActive(index)}
            >
              {item.icon ? <span className={styles.icon}>{item.icon}</span> : null}
              <span>{item.label}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
