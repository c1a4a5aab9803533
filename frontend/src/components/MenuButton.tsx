import { lazy, Suspense, useState, type ReactNode } from 'react';
import styles from './MenuButton.module.css';

// A button that opens a menu of actions or of radio choices. The menu and its
// primitive load with the first page that shows one, not with the page's own
// code; until then the button stands in its place, and a press on it opens the
// menu as soon as it has loaded. The press counts from its start, as the menu's
// own trigger does: when the menu arrives between the pointer going down and up,
// the button is gone before its click and only the start of the press was seen.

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
  /** Names the menu; it names the button too unless the button shows a choice (`shownValue`). */
  label: string;
  /** What the button shows; the label when left out. */
  children?: ReactNode;
  /** The text of the choice the button shows: its name is then "label: shownValue", so it holds what is seen. */
  shownValue?: string;
  items: readonly MenuItem[];
  className?: string;
  align?: 'start' | 'end';
  /** The button takes no clicks (say, while the form it belongs to is being saved). */
  disabled?: boolean;
  'data-testid'?: string;
}

const loadMenu = () => import('./MenuButtonMenu');
const Menu = lazy(async () => ({ default: (await loadMenu()).MenuButtonMenu }));

/** The name of the menu's button. */
export function menuButtonName({ label, shownValue }: Pick<MenuButtonProps, 'label' | 'shownValue'>): string {
  return shownValue ? `${label}: ${shownValue}` : label;
}

export function MenuButton(props: MenuButtonProps) {
  const [openOnLoad, setOpenOnLoad] = useState(false);
  const fallback = (
    <div className={[styles.root, props.className].filter(Boolean).join(' ')}>
      <button
        type="button"
        className={styles.trigger}
        aria-label={menuButtonName(props)}
        aria-haspopup="menu"
        aria-expanded={false}
        disabled={props.disabled}
        onPointerEnter={() => void loadMenu()}
        onPointerDown={(event) => {
          if (props.disabled || event.button !== 0 || event.ctrlKey) return;
          // The menu's own trigger keeps the focus where it is on a press, so
          // the menu it opens takes the focus; the stand-in does the same.
          event.preventDefault();
          setOpenOnLoad(true);
        }}
        onClick={() => setOpenOnLoad(true)}
      >
        {props.children ?? props.label}
      </button>
    </div>
  );
  return (
    <Suspense fallback={fallback}>
      <Menu {...props} defaultOpen={openOnLoad} />
    </Suspense>
  );
}
