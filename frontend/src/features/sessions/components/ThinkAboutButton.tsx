import { MessageCircle } from 'lucide-react';
import { useState, type MouseEvent } from 'react';
import { useLocation } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Button, type ButtonSize } from '../../../components/Button';
import { useProject } from '../../../layout/project/ProjectProvider';
import { useCreateThenOpen } from '../../../lib/useCreateThenOpen';
import { useCreateSessionMutation, useLazyGetSessionsQuery } from '../api';
import { activeSessionQuery, newSessionRequest, type ThinkAboutItem } from '../startFromItem';

export interface ThinkAboutButtonProps extends ThinkAboutItem {
  /** Runs first; the library uses it to keep the click from reaching the card's link. */
  onClick?: (event: MouseEvent<HTMLButtonElement>) => void;
  size?: ButtonSize;
  'data-testid'?: string;
}

/** "Start a session": resumes the active session about the item, else starts one. */
export function ThinkAboutButton({ onClick, size = 'sm', 'data-testid': testId, ...item }: ThinkAboutButtonProps) {
  const t = useTranslations('widgets');
  const locale = useLocale();
  const location = useLocation();
  const toast = useToast();
  const { scope, scopeQueryParams } = useProject();
  const [findSessions] = useLazyGetSessionsQuery();
  const [createSession] = useCreateSessionMutation();
  const [failed, setFailed] = useState(false);
  // the session opens on top of this page, and the button stays busy until it has come
  const opener = useCreateThenOpen<'start'>();

  const start = (event: MouseEvent<HTMLButtonElement>) => {
    onClick?.(event);
    if (opener.pending !== null) return;
    setFailed(false);
    const here = `${location.pathname}${location.search}${location.hash}`;
    const returnTo = encodeURIComponent(here);
    void opener.run(
      'start',
      async () => {
        const lookup = activeSessionQuery(item, locale, scopeQueryParams);
        if (lookup) {
          const found = await findSessions(lookup, false).unwrap();
          const existing = found.items?.[0]?.session_id;
          if (existing) return `/sessions/${encodeURIComponent(existing)}?returnTo=${returnTo}`;
        }
        const created = await createSession(newSessionRequest(item, locale, scope)).unwrap();
        return `/sessions/${encodeURIComponent(created.session_id)}?bootstrap=1&returnTo=${returnTo}`;
      },
      () => {
        setFailed(true);
        toast.error(t('request_failed'));
      },
    );
  };

  return (
    <Button
      variant="primary"
      size={size}
      loading={opener.pending !== null}
      data-failed={failed || undefined}
      onClick={start}
      data-testid={testId ?? 'think-about'}
    >
      <MessageCircle size={14} aria-hidden="true" />
      {t('start_session')}
    </Button>
  );
}
