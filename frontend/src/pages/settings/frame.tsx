import { ChevronDown } from 'lucide-react';
import { createContext, useContext, type ReactNode } from 'react';
import { useTranslations } from 'use-intl';
import { ErrorState } from '../../components/ErrorState';
import { Caption } from '../../components/Caption';
import styles from './settings.module.css';

// Pieces every settings section uses: the page's alert line, the disclosure frame and the
// block that stands in for data that failed to load.

export const SECTION_IDS = [
  'account',
  'appearance',
  'language',
  'providers',
  'routing-presets',
  'model-routing',
  'storage',
  'updates',
  'vault-connections',
  'keyboard-shortcuts',
] as const;
export type SectionId = (typeof SECTION_IDS)[number];

/** The sections shown while nothing serves chat (readiness reports neither the core nor chat ready). */
export const CORE_SETUP_SECTIONS: readonly SectionId[] = ['account', 'providers', 'routing-presets', 'model-routing'];

export function isSectionId(value: string | null): value is SectionId {
  return value !== null && (SECTION_IDS as readonly string[]).includes(value);
}

export interface SettingsAlert {
  /** Shows a failure in the page's alert line (the last one wins). */
  report(message: string): void;
  /** Every action clears the line first. */
  clear(): void;
}

export const SettingsAlertContext = createContext<SettingsAlert>({ report: () => undefined, clear: () => undefined });

export function useSettingsAlert(): SettingsAlert {
  return useContext(SettingsAlertContext);
}

export interface SectionProps {
  id: SectionId;
  title: string;
  description: string;
  open: boolean;
  onToggle(open: boolean): void;
  children: ReactNode;
}

/**
 * One section: a focusable wrapper carrying the identifier around a disclosure, named by the
 * section's title. The focus rests on the wrapper rather than on the title: the title sits in
 * the summary, where Space and Enter fold the section.
 */
export function SettingsSection({ id, title, description, open, onToggle, children }: SectionProps) {
  return (
    <div id={id} tabIndex={-1} role="region" aria-label={title} className={styles.sectionWrap} data-section={id}>
      <details
        className={styles.section}
        open={open}
        onToggle={(event) => {
          const next = (event.currentTarget as HTMLDetailsElement).open;
          if (next !== open) onToggle(next);
        }}
      >
        <summary className={styles.summary}>
          <Caption title={title} description={description} size="lg" headingLevel={2} />
          <ChevronDown size={18} aria-hidden="true" className={styles.chevron} />
        </summary>
        <div className={styles.sectionBody}>{children}</div>
      </details>
    </div>
  );
}

/** A failed load: the block's title, the shared failure text and a retry, in place of the block. */
export function LoadError({ title, onRetry }: { title: string; onRetry(): void }) {
  const common = useTranslations('common');
  return <ErrorState variant="inline" title={title} message={common('error_request_failed')} onRetry={onRetry} data-testid="load-error" />;
}

export function Row({ children }: { children: ReactNode }) {
  return <div className={styles.row}>{children}</div>;
}

export function ActionRow({
  title,
  description,
  action,
}: {
  title: ReactNode;
  description?: ReactNode;
  action: ReactNode;
}) {
  return (
    <div className={styles.actionRow}>
      <Caption title={title} description={description} />
      <div className={styles.actionControl}>{action}</div>
    </div>
  );
}

