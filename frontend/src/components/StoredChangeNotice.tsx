import { useId, useState } from 'react';
import { useTranslations } from 'use-intl';
import type { FocusTarget } from '../lib/focus';
import { Button } from './Button';
import { Notice } from './Controls';
import styles from './StoredChangeNotice.module.css';

// Said on a page that edits a stored item when the item was changed elsewhere while the page
// held unsaved words (`useStoredChange`): the words stay in their fields, untouched, and are
// not saved over the newer state until the person says so here. Both texts stay within reach:
// the other one can be read here, and saving the person's keeps it where the item keeps what it
// replaces (a note's earlier versions) or, where the item keeps none, says that it replaces it.

export interface StoredField {
  label: string;
  text: string;
}

export interface StoredChangeNoticeProps {
  /** The state stored elsewhere, field by field, as text to read. */
  other: readonly StoredField[];
  /** What becomes of the other text once the person's words are saved: kept as an earlier version, or replaced. */
  keeps: 'versions' | 'nothing';
  /** What stays of the other state, said in the item's own words, where `keeps` would say too little. */
  keepsText?: string;
  /** "Save my version": the person's say that their words are saved in its place. */
  onSaveMine: () => void;
  /** A save runs: its press would send nothing more. */
  saving?: boolean;
  /** The field that holds the person's words: it has the focus back once the notice has gone. */
  wordsField: FocusTarget;
}

export function StoredChangeNotice({ other, keeps, keepsText, onSaveMine, saving = false, wordsField }: StoredChangeNoticeProps) {
  const common = useTranslations('common');
  const [open, setOpen] = useState(false);
  const otherId = useId();
  return (
    <Notice tone="warn" role="status" data-testid="stored-change">
      <span>
        {common('stored_changed')} {keepsText ?? common(keeps === 'versions' ? 'stored_changed_versions' : 'stored_changed_replaces')}
      </span>
      <span className={styles.actions}>
        <Button
          size="sm"
          variant="primary"
          disabled={saving}
          onClick={() => {
            onSaveMine();
            // the notice goes with its press: the focus goes back to the words, not to the page's start
            wordsField()?.focus();
          }}
        >
          {common('stored_save_mine')}
        </Button>
        <Button size="sm" aria-expanded={open} aria-controls={otherId} onClick={() => setOpen((shown) => !shown)}>
          {common(open ? 'stored_hide_other' : 'stored_show_other')}
        </Button>
      </span>
      {open ? (
        <section id={otherId} className={styles.other} aria-label={common('stored_other_label')} data-testid="stored-other">
          {other.map((field) => (
            <div key={field.label} className={styles.field}>
              <span className={styles.label}>{field.label}</span>
              <pre className={styles.text}>{field.text}</pre>
            </div>
          ))}
        </section>
      ) : null}
    </Notice>
  );
}
