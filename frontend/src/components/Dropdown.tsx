import * as Select from '@radix-ui/react-select';
import { Check, ChevronDown } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslations } from 'use-intl';
import styles from './Dropdown.module.css';

export interface DropdownItem {
  value: string;
  label: string;
  description?: ReactNode;
  icon?: ReactNode;
  disabled?: boolean;
  variant?: 'danger';
}

export interface DropdownProps {
  items: readonly DropdownItem[];
  value?: string;
  onChange?: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  'aria-label'?: string;
}

/** A select on the accessible select primitive; typing letters jumps to the first matching label. */
export function Dropdown({ items, value, onChange, placeholder, disabled, 'aria-label': ariaLabel }: DropdownProps) {
  const t = useTranslations('common');
  return (
    <Select.Root value={value} onValueChange={onChange} disabled={disabled}>
      <Select.Trigger className={styles.trigger} aria-label={ariaLabel}>
        <Select.Value placeholder={placeholder ?? t('select_placeholder')} />
        <Select.Icon className={styles.chevron}>
          <ChevronDown size={16} aria-hidden="true" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content className={styles.content} position="popper" sideOffset={4}>
          <Select.Viewport className={styles.viewport}>
            {items.map((item) => (
              <Select.Item
                key={item.value}
                value={item.value}
                disabled={item.disabled}
                textValue={item.label}
                className={[styles.item, item.variant === 'danger' ? styles.danger : ''].filter(Boolean).join(' ')}
              >
                {item.icon ? <span className={styles.icon}>{item.icon}</span> : null}
                <span className={styles.text}>
                  <Select.ItemText>{item.label}</Select.ItemText>
                  {item.description ? <span className={styles.description}>{item.description}</span> : null}
                </span>
                <Select.ItemIndicator className={styles.check}>
                  <Check size={14} aria-hidden="true" />
                </Select.ItemIndicator>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}
