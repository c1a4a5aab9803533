import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { citationEntries, type SessionMessage, type SessionViewState } from '../../../features/sessions';
import { addQueryParam, documentPath } from '../../../lib/documents';
import styles from '../sessions.module.css';

/**
 * The references under an assistant message of the ended transcript (the
 * active conversation shows none): the cards the answer used that are still
 * among the session's cards.
 */
export function CitationList({ message, view }: { message: SessionMessage; view: SessionViewState }) {
  const t = useTranslations('sessions');
  const { entries, highConfidence } = citationEntries(message.referenced_card_ids ?? [], view.cards.cards);
  if (entries.length === 0) return null;
  return (
    <section className={styles.citations} aria-label={t('references')} data-testid="citation-list">
      <h4 className={styles.citationsHeading}>{t('references')}</h4>
      <ol className={styles.citationItems}>
        {entries.map((entry) => {
          const card = entry.card;
          let href = documentPath(card.doc_type, card.doc_id, { sessionId: view.sessionId, highlight: entry.snippet || null, noteType: card.note_type });
          if (href && !href.startsWith('/sessions/')) href = addQueryParam(href, 'returnTo', view.returnPath);
          const body = (
            <>
              <span className={styles.citationNumber}>[{entry.number}]</span>
              <span className={styles.citationTitle}>{card.title?.trim() || t('untitled')}</span>
              <span className={styles.muted}>{t(`doc_type_${entry.typeLabel}`)}</span>
              {entry.snippet ? <span className={styles.citationSnippet}>{entry.snippet}</span> : null}
            </>
          );
          return (
            <li key={card.doc_id} className={styles.citationItem}>
              {href ? (
                <Link to={href} className={styles.citationLink}>
                  {body}
                </Link>
              ) : (
                body
              )}
            </li>
          );
        })}
      </ol>
      {highConfidence > 0 ? <p className={styles.muted}>{t('high_confidence', { count: highConfidence })}</p> : null}
    </section>
  );
}
