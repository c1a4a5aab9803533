import { readString, SIDEBAR_COLLAPSED_STORAGE_KEY } from '../lib/storage';
import styles from './AppShellSkeleton.module.css';

const SIDEBAR_BLOCKS = ['large', 'small', 'medium', 'medium', 'medium', 'small', 'medium'] as const;

export function AppShellSkeleton({ label }: { label: string }) {
  const collapsed = readString(SIDEBAR_COLLAPSED_STORAGE_KEY) === 'true';
  return (
    <div role="status" aria-live="polite" aria-busy="true" className={styles.shell}>
      <span className="sr-only">{label}</span>
      <div className={[styles.sidebar, collapsed ? styles.collapsed : ''].join(' ')} aria-hidden="true">
        {SIDEBAR_BLOCKS.map((size, index) => (
          <div key={index} className={[styles.block, styles[size]].join(' ')} />
        ))}
      </div>
      <div className={styles.content} aria-hidden="true">
        <div className={[styles.block, styles.topbar].join(' ')} />
        <div className={[styles.block, styles.hero].join(' ')} />
        <div className={[styles.block, styles.line].join(' ')} />
        <div className={[styles.block, styles.short].join(' ')} />
        <div className={styles.cards}>
          <div className={[styles.block, styles.card].join(' ')} />
          <div className={[styles.block, styles.card].join(' ')} />
        </div>
      </div>
    </div>
  );
}
