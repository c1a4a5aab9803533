import { useCallback } from 'react';
import { useLocale } from 'use-intl';
import type { JsonValue } from '../../../api/records';
import { useRecordEventMutation, type AnalyticsEventType } from '../../../features/analytics';

/** Records the panel's analytics events; failures are ignored and nothing waits for them. */
export function useCardEvents(sessionId: string) {
  const [record] = useRecordEventMutation();
  const language = useLocale();
  const send = useCallback(
    (event_type: AnalyticsEventType, metadata: Record<string, JsonValue>) => {
      record({ event_type, metadata: { ...metadata, session_id: sessionId } })
        .unwrap()
        .catch(() => undefined);
    },
    [record, sessionId],
  );
  /** The events that also carry the interface language and the scope. */
  const sendScoped = useCallback(
    (event_type: AnalyticsEventType, metadata: Record<string, JsonValue>) => send(event_type, { ...metadata, language, scope: 'workspace' }),
    [send, language],
  );
  return { send, sendScoped };
}
