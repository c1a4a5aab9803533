import { AlertTriangle, GitBranch, HelpCircle, Search, ShieldAlert } from 'lucide-react';
import { memo, type ReactNode } from 'react';
import { useTranslations } from 'use-intl';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import { stripCitationMarkers, type SessionMessage, type TurnResult } from '../../../features/sessions';
import styles from '../sessions.module.css';

const INTENTS: Record<string, { key: string; icon: ReactNode }> = {
  assumption: { key: 'intent_assumption', icon: <HelpCircle size={14} aria-hidden="true" /> },
  risk: { key: 'intent_risk', icon: <ShieldAlert size={14} aria-hidden="true" /> },
  alternatives: { key: 'intent_alternatives', icon: <GitBranch size={14} aria-hidden="true" /> },
  clarification: { key: 'intent_clarification', icon: <Search size={14} aria-hidden="true" /> },
  'root-cause': { key: 'intent_root_cause', icon: <AlertTriangle size={14} aria-hidden="true" /> },
};

/** Hour and minute, two digits each, in the interface language. */
export function messageTime(iso: string, locale: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(date);
}

export function CoachingQuestion({ intent, question }: { intent: string | null | undefined; question: string | null | undefined }) {
  const t = useTranslations('sessions');
  if (!intent || !question) return null;
  const known = INTENTS[intent];
  return (
    <div className={styles.coaching} data-testid="coaching-question">
      <span className={styles.coachingLabel}>
        {known?.icon}
        {known ? t(known.key) : intent}
      </span>
      <MarkdownContent text={question} variant="compact" />
    </div>
  );
}

export const MessageRow = memo(function MessageRow({ message, locale, pending = false, footer }: { message: SessionMessage; locale: string; pending?: boolean; footer?: ReactNode }) {
  const user = message.role === 'user';
  const text = user ? message.content : stripCitationMarkers(message.content);
  return (
    <article
      id={pending ? undefined : `msg-${message.message_id}`}
      className={user ? styles.userRow : styles.assistantRow}
      data-role={user ? 'user' : 'assistant'}
      data-message-id={pending ? undefined : message.message_id}
      data-pending={pending || undefined}
      data-testid="session-message"
    >
      <span className={styles.avatar} aria-hidden="true">
        {user ? 'U' : 'AI'}
      </span>
      <div className={styles.bubbleColumn}>
        <div className={styles.bubble} data-bubble="true">
          <MarkdownContent text={text} variant="compact" />
        </div>
        {!user ? <CoachingQuestion intent={message.coaching_intent} question={message.coaching_question_text} /> : null}
        {footer}
        {pending ? null : <time className={styles.time} dateTime={message.created_at}>{messageTime(message.created_at, locale)}</time>}
      </div>
    </article>
  );
});

export function StreamingRow({ text, streaming, result }: { text: string; streaming: boolean; result: TurnResult | null }) {
  const t = useTranslations('sessions');
  return (
    <article className={styles.assistantRow} data-role="assistant" data-testid="streaming-answer">
      <span className={styles.avatar} aria-hidden="true">
        AI
      </span>
      <div className={styles.bubbleColumn}>
        <div className={styles.bubble}>{text ? <MarkdownContent text={stripCitationMarkers(text)} variant="compact" /> : <span className={styles.muted}>{t('thinking')}</span>}</div>
        {result ? <CoachingQuestion intent={result.coaching_intent} question={result.coaching_question_text} /> : null}
        {streaming ? (
          <span className={styles.generating} data-testid="answer-generating">
            {t('generating')}
          </span>
        ) : null}
      </div>
    </article>
  );
}
