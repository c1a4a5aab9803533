import { Link } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import type { ContextCard } from '../../../api/records';
import { Button } from '../../../components';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import {
  type SessionMessage,
  citationEntries,
  stripCitationMarkers,
} from '../../../features/sessions';
import styles from './review.module.css';

export interface TranscriptProps {
  sessionId: string;
  messages: readonly SessionMessage[];
  cards: readonly ContextCard[];
  includeCitations: boolean;
  returnPath: string;
  hasOlder: boolean;
  loadingOlder: boolean;
  onLoadOlder: () => void;
  highlightedId: string | null;
}

function Citations({ message, cards, sessionId, returnPath }: { message: SessionMessage; cards: readonly ContextCard[]; sessionId: string; returnPath: string }) {
  const t = useTranslations('session_review');
  const entries = citationEntries(message.referenced_card_ids, cards, sessionId, returnPath);
  if (!entries.length) return null;
  const high = entries.filter((entry) => entry.high).length;
  return (
    <div className={styles.citations} data-testid="citation-list">
      <h5 className={styles.groupTitle}>{t('references')}</h5>
      <ol className={styles.citationList}>
        {entries.map((entry) => {
          const body = (
            <>
              <span className={styles.citationNumber}>[{entry.number}]</span> <strong>{entry.title || t('untitled')}</strong>{' '}
              <span className={styles.muted}>{t(entry.typeKey)}</span> <span>{entry.snippet}</span>
            </>
          );
          return <li key={entry.number}>{entry.href ? <Link to={entry.href}>{body}</Link> : body}</li>;
        })}
      </ol>
      {high ? <p className={styles.muted}>{t('high_confidence_sources', { count: high })}</p> : null}
    </div>
  );
}

/** The read-only transcript of an ended session. */
export function Transcript({ sessionId, messages, cards, includeCitations, returnPath, hasOlder, loadingOlder, onLoadOlder, highlightedId }: TranscriptProps) {
  const t = useTranslations('session_review');
  const locale = useLocale();
  const time = (text: string) => {
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? '' : new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(date);
  };
  return (
    <div className={styles.transcript} data-testid="review-transcript">
      <p className={styles.notice}>{t('transcript_read_only')}</p>
      {hasOlder ? (
        <Button size="sm" variant="ghost" disabled={loadingOlder} onClick={onLoadOlder}>
          {loadingOlder ? t('loading_sessions') : t('load_older')}
        </Button>
      ) : null}
      <ol className={styles.messages}>
        {messages.map((message) => {
          const user = message.role === 'user';
          return (
            <li
              key={message.message_id}
              id={`msg-${message.message_id}`}
              tabIndex={-1}
              className={[styles.message, user ? styles.userMessage : styles.assistantMessage, highlightedId === message.message_id ? styles.highlight : '']
                .filter(Boolean)
                .join(' ')}
              data-testid="review-message"
            >
              <div className={styles.messageMeta}>
                <span>{user ? t('role_user') : t('role_assistant')}</span> <time dateTime={message.created_at}>{time(message.created_at)}</time>
              </div>
              <MarkdownContent text={user ? message.content : stripCitationMarkers(message.content)} variant="compact" />
              {!user && includeCitations ? <Citations message={message} cards={cards} sessionId={sessionId} returnPath={returnPath} /> : null}
            </li>
          );
        })}
      </ol>
    </div>
  );
}
