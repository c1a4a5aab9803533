import { ChevronDown, ChevronUp, Sparkles } from 'lucide-react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { Badge } from '../../components/Badge';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { SectionHeader } from '../../components/SectionHeader';
import type { AnswerResponse } from '../../features/search';
import { addQueryParam, documentPath, resolveDocKind } from '../../lib/documents';
import { kindLabelKey } from './kinds';
import styles from './search.module.css';

const SHORT_ANSWER_CHARS = 280;
const CONFIDENCE_KEYS: Record<string, string> = { high: 'confidence_high', medium: 'confidence_medium', low: 'confidence_low' };

export function confidenceKey(confidence: string | null | undefined): string | undefined {
  return CONFIDENCE_KEYS[(confidence ?? '').trim().toLowerCase()];
}

export interface AnswerPanelProps {
  loading: boolean;
  failed: boolean;
  answer: AnswerResponse | null;
  open: boolean;
  onToggle: () => void;
  returnTo: string;
  /** The save that runs, or whose page is opening. */
  saving: 'note' | 'insight' | null;
  onSaveNote: () => void;
  onSaveInsight: () => void;
}

export function AnswerPanel({ loading, failed, answer, open, onToggle, returnTo, saving, onSaveNote, onSaveInsight }: AnswerPanelProps) {
  const t = useTranslations('search');
  const common = useTranslations('common');
  const confidence = confidenceKey(answer?.confidence);
  const text = answer?.answer ?? '';
  const chars = Array.from(text);
  const shown = open || chars.length <= SHORT_ANSWER_CHARS ? text : `${chars.slice(0, SHORT_ANSWER_CHARS).join('').trimEnd()}…`;
  return (
    <Card as="section" tone="wash" className={styles.answer} aria-labelledby="search-answer-title" data-testid="answer-panel">
      <SectionHeader
        size="md"
        id="search-answer-title"
        icon={<Sparkles size={16} aria-hidden="true" />}
        title={t('answer_title')}
        count={
          answer && confidence ? (
            <Badge variant="filled" data-confidence={answer.confidence}>
              {t(confidence)}
            </Badge>
          ) : null
        }
        actions={
          answer ? (
            <Button variant="link" aria-expanded={open} onClick={onToggle}>
              {open ? <ChevronUp size={14} aria-hidden="true" /> : <ChevronDown size={14} aria-hidden="true" />}
              {open ? t('hide') : t('show')}
            </Button>
          ) : null
        }
      />
      {loading ? (
        <p className={styles.answerMuted}>{t('answer_loading')}</p>
      ) : answer ? (
        <p className={styles.answerText} data-testid="answer-text">
          {shown}
        </p>
      ) : failed ? (
        <p className={styles.answerMuted}>{t('answer_failed')}</p>
      ) : null}
      {answer && open ? (
        <div className={styles.answerDetails}>
          <div className={styles.answerActions}>
            <Button size="sm" onClick={onSaveInsight} disabled={saving !== null}>
              {saving === 'insight' ? t('saving_insight') : t('save_insight')}
            </Button>
            <Button size="sm" onClick={onSaveNote} disabled={saving !== null}>
              {saving === 'note' ? t('saving_note') : t('save_note')}
            </Button>
          </div>
          {answer.citations.length > 0 ? (
            <ul className={styles.citations} aria-label={t('citations')}>
              {answer.citations.map((citation, index) => {
                const kind = resolveDocKind(citation.doc_type);
                const href = documentPath(kind, citation.doc_id);
                const label = (
                  <>
                    <span className={styles.citationTitle}>{citation.title?.trim() || common('untitled')}</span>
                    <span className={styles.kindLabel}>{t(kindLabelKey(kind))}</span>
                  </>
                );
                return (
                  <li key={`${citation.doc_id}-${index}`} data-testid="answer-citation">
                    {href ? <Link to={addQueryParam(href, 'returnTo', returnTo)}>{label}</Link> : label}
                  </li>
                );
              })}
            </ul>
          ) : null}
        </div>
      ) : null}
    </Card>
  );
}
