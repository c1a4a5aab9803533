import { useCallback, useState } from 'react';
import { useTranslations } from 'use-intl';
import { isNotFoundError, isPermanentError } from '../../../api/errors';
import { useToast } from '../../../api/toast';
import {
  useGetImprovementBundleQuery,
  useRunImprovementBundleMutation,
  type ReviewBundle,
} from '../../../features/sessions';

/** The improvement bundle operations the review hands to its tools and follow-up sections. */
export interface ReviewBundleState {
  bundle: ReviewBundle | null;
  loading: boolean;
  refreshing: boolean;
  error: unknown;
  notFound: boolean;
  running: boolean;
  run: () => Promise<void>;
  refetch: () => void;
}

export function useReviewBundle(sessionId: string): ReviewBundleState {
  const t = useTranslations('session_review');
  const toast = useToast();
  const query = useGetImprovementBundleQuery(sessionId);
  const [runBundle] = useRunImprovementBundleMutation();
  const [running, setRunning] = useState(false);
  const { refetch } = query;

  const run = useCallback(async () => {
    if (running) return;
    setRunning(true);
    try {
      await runBundle({ id: sessionId }).unwrap();
      void refetch();
      toast.success(t('review_ready'));
    } catch (error) {
      if (isPermanentError(error)) toast.error(t('review_failed'));
    } finally {
      setRunning(false);
    }
  }, [running, runBundle, sessionId, refetch, toast, t]);

  const notFound = isNotFoundError(query.error);
  return {
    bundle: notFound ? null : ((query.data as ReviewBundle | undefined) ?? null),
    loading: query.isLoading,
    refreshing: query.isFetching && !query.isLoading,
    error: notFound ? null : query.error,
    notFound,
    running,
    run,
    refetch: () => void refetch(),
  };
}
