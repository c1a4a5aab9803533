import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useLocale, useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { IconButton } from '../../../components/Button';
import { useDismissSessionMemoryMutation, useGetSessionMemoriesQuery } from '../../../features/sessions';
import styles from '../sessions.module.css';

const DISMISS_DELAY_MS = 200;

function shortDate(value: string, locale: string): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', year: 'numeric' }).format(date);
}

/** Memories of earlier sessions under the composer. */
export function MemoryChips({ sessionId }: { sessionId: string }) {
  const t = useTranslations('sessions');
  const locale = useLocale();
  const toast = useToast();
  const memories = useGetSessionMemoriesQuery(sessionId);
  const [dismiss] = useDismissSessionMemoryMutation();
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [fading, setFading] = useState<Set<string>>(new Set());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, [sessionId]);

  const list = memories.data?.memories ?? [];
  if (list.length === 0) return null;

  const startDismiss = (id: string) => {
    if (fading.has(id)) return;
    setFading((current) => new Set(current).add(id));
    timers.current.set(
      id,
      setTimeout(() => {
        timers.current.delete(id);
        dismiss({ id: sessionId, insight_doc_id: id })
          .unwrap()
          .catch(() => toast.error(t('save_failed')))
          .finally(() =>
            setFading((current) => {
              const next = new Set(current);
              next.delete(id);
              return next;
            }),
          );
      }, DISMISS_DELAY_MS),
    );
  };

  return (
    <ul className={styles.memories} aria-label={t('memories_label')} data-testid="memory-chips">
      {list.map((memory) => {
        const id = memory.insight_doc_id;
        const shown = open.has(id);
        return (
          <li key={id} className={styles.memory} data-fading={fading.has(id) || undefined} data-testid="memory-chip">
            <span className={styles.memoryTopic}>{memory.topic}</span>
            <span className={styles.muted}>{shortDate(memory.session_date, locale)}</span>
            {memory.stale_status === 'stale' ? <span className={styles.stale}>{t('memory_stale')}</span> : null}
            <button
              type="button"
              className={styles.linkButton}
              aria-expanded={shown}
              aria-label={`${shown ? t('hide') : t('show')}: ${memory.topic}`}
              onClick={() =>
                setOpen((current) => {
                  const next = new Set(current);
                  if (next.has(id)) next.delete(id);
                  else next.add(id);
                  return next;
                })
              }
            >
              {shown ? t('hide') : t('show')}
            </button>
            <IconButton size="sm" variant="ghost" label={`${t('dismiss')}: ${memory.topic}`} icon={<X size={12} aria-hidden="true" />} onClick={() => startDismiss(id)} />
            {shown ? <p className={styles.memorySnippet}>{memory.snippet}</p> : null}
          </li>
        );
      })}
    </ul>
  );
}
