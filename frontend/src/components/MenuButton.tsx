import { lazy, Suspense, type ReactNode } from 'react';
import styles from './MenuButton.module.css';

// A button that opens a menu of actions or of radio choices. The menu and its
// primitive load with the first page that shows one, not with the page's own
// code; until then the button stands in its place.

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

const Menu = lazy(async () => ({ default: (await import('./MenuButtonMenu')).MenuButtonMenu }));

export function MenuButton(props: MenuButtonProps) {
  const fallback = (
    <div className={[styles.root, props.className].filter(Boolean).join(' ')}>
      <button type="button" className={styles.trigger} aria-label={props.label} aria-haspopup="menu" aria-expanded={false}>
        {props.children ?? props.label}
      </button>
    </div>
  );
  return (
    <Suspense fallback={fallback}>
      <Menu {...props} />
    </Suspense>
  );
}
