import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import styles from './MenuButton.module.css';

import { menuButtonName, type MenuButtonProps, type MenuItem } from './MenuButton';

// The menu of `MenuButton` on the Radix menu: it opens with its first (or its
// checked) item focused; arrows, Home, End and typing a letter move, Enter and
// Space choose; Escape or a click outside closes it and gives the focus back
// to the button.

export function MenuButtonMenu({
  label,
  shownValue,
  children,
  items,
  className,
  align = 'end',
  disabled,
  'data-testid': testId,
  defaultOpen = false,
}: MenuButtonProps & { defaultOpen?: boolean }) {
  const radio = items.some((item) => item.checked !== undefined);
  const checked = items.find((item) => item.checked)?.key;
  const content = (item: MenuItem) => (
    <>
      {item.icon ? <span className={styles.icon}>{item.icon}</span> : null}
      <span>{item.label}</span>
    </>
  );
  const itemClass = (item: MenuItem) => [styles.item, item.danger ? styles.danger : ''].filter(Boolean).join(' ');

  return (
    <div className={[styles.root, className].filter(Boolean).join(' ')} data-testid={testId}>
      <DropdownMenu.Root modal={false} defaultOpen={defaultOpen}>
        <DropdownMenu.Trigger className={styles.trigger} aria-label={menuButtonName({ label, shownValue })} disabled={disabled}>
          {children ?? label}
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            aria-label={label}
            align={align}
            sideOffset={4}
            className={styles.menu}
          >
            {radio ? (
              <DropdownMenu.RadioGroup value={checked}>
                {items.map((item) => (
                  <DropdownMenu.RadioItem
                    key={item.key}
                    value={item.key}
                    disabled={item.disabled}
                    className={itemClass(item)}
                    onSelect={() => item.onSelect()}
                  >
                    {content(item)}
                  </DropdownMenu.RadioItem>
                ))}
              </DropdownMenu.RadioGroup>
            ) : (
              items.map((item) => (
                <DropdownMenu.Item key={item.key} disabled={item.disabled} className={itemClass(item)} onSelect={() => item.onSelect()}>
                  {content(item)}
                </DropdownMenu.Item>
              ))
            )}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}
