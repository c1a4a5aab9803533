import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import type { RelationEvidenceSample } from '../../features/graph';
import { addQueryParam, documentPath } from '../../lib/documents';
import { safeReturnPath } from '../../lib/returnPath';
import { evidenceDocKey } from './labels';
import styles from './graph.module.css';

/** One evidence sample: its document (a link when the kind has a page) and its quote, as text only. */
export function EvidenceItem({ sample, here, full }: { sample: RelationEvidenceSample; here: string; full: boolean }) {
  const t = useTranslations('graph');
  const heading = `${t(evidenceDocKey(sample.doc_type))} · ${sample.doc_title?.trim() || t('untitled')}`;
  const path = documentPath(sample.doc_type, sample.doc_id, { highlight: sample.quote ?? undefined });
  return (
    <li className={styles.evidence}>
      {path ? <Link to={addQueryParam(path, 'returnTo', safeReturnPath(here, '/graph'))}>{heading}</Link> : <span>{heading}</span>}
      {sample.quote ? <blockquote className={full ? undefined : styles.clipped}>{sample.quote}</blockquote> : null}
    </li>
  );
}
