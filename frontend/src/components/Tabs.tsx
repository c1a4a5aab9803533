import * as RadixTabs from '@radix-ui/react-tabs';
import type { ReactNode } from 'react';
import styles from './Tabs.module.css';

// Tabs on the Radix primitive: arrow keys, Home and End move between the tabs
// and show them, and the panel is labelled by its tab. A page lays out
// `Tabs` (the state) around a `TabList` and the shown tab's `TabPanel`, with
// whatever belongs to every tab (filters, a status bar) between them.

export interface TabsProps<V extends string> {
  /** The tab shown; the page keeps it (in the address or in its state). */
  value: V;
  onValueChange: (value: V) => void;
  children: ReactNode;
  className?: string;
}

export function Tabs<V extends string>({ value, onValueChange, children, className }: TabsProps<V>) {
  return (
    <RadixTabs.Root value={value} onValueChange={(next) => onValueChange(next as V)} activationMode="automatic" className={className}>
      {children}
    </RadixTabs.Root>
  );
}

export interface TabItem<V extends string> {
  value: V;
  label: ReactNode;
}

export interface TabListProps<V extends string> {
  items: readonly TabItem<V>[];
  /** Names the row of tabs for screen readers. */
  label: string;
  /** `md` for a page's tabs, `sm` for tabs inside a panel. */
  size?: 'sm' | 'md';
}

export function TabList<V extends string>({ items, label, size = 'md' }: TabListProps<V>) {
  return (
    <RadixTabs.List aria-label={label} className={[styles.list, styles[size]].join(' ')}>
      {items.map((item) => (
        <RadixTabs.Trigger key={item.value} value={item.value} className={styles.tab}>
          {item.label}
        </RadixTabs.Trigger>
      ))}
    </RadixTabs.List>
  );
}

/** The panel of one tab; only the shown tab's panel is rendered. */
export function TabPanel({ value, className, children }: { value: string; className?: string; children: ReactNode }) {
  return (
    <RadixTabs.Content value={value} className={className} tabIndex={-1}>
      {children}
    </RadixTabs.Content>
  );
}
