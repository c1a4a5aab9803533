import { api } from '../../api/cache';
import type { JsonValue } from '../../api/records';

/** The kinds of analytics events; the activation kinds are recorded once per user. */
export type AnalyticsEventType =
  | 'note_created'
  | 'note_updated'
  | 'note_deleted'
  | 'session_started'
  | 'session_ended'
  | 'search_performed'
  | 'search_result_clicked'
  | 'entity_extracted'
  | 'file_uploaded'
  | 'onboarding_started'
  | 'onboarding_completed'
  | 'first_note_created'
  | 'first_search_success'
  | 'first_brief_generated'
  | 'first_think_session_completed'
  | 'first_decision_record_created'
  | 'card_opened'
  | 'card_pinned'
  | 'card_unpinned'
  | 'card_added_to_context'
  | 'card_excluded'
  | 'check_conflicts_triggered'
  | 'conflict_resolved'
  | 'conflict_dismiss'
  | 'conflict_defer'
  | 'principle_note_created'
  | 'principle_candidate_converted'
  | 'principle_candidate_dismissed'
  | 'pain_signal_generated'
  | 'evidence_high_only_toggle_used'
  | 'conflict_card_dismissed'
  | 'principle_card_recalled'
  | 'principle_card_dismissed';

export interface AnalyticsEvent {
  event_type: AnalyticsEventType;
  metadata?: JsonValue;
}

export interface RecordedEvent {
  /** Null when nothing was written (an activation kind the user already has). */
  event_id: string | null;
  recorded: boolean;
}

export interface QualityMetrics {
  /** Ended sessions over all sessions, 0 to 1. */
  session_completion_rate: number;
  total_sessions: number;
  completed_sessions: number;
  avg_messages_per_session: number;
  /** 0 to 1: how well the assistant's replies follow a coaching style. */
  coaching_alignment_score: number;
}

export interface StorageStats {
  total_documents: number;
  total_notes: number;
  total_sources: number;
  total_sessions: number;
  total_chunks: number;
  vector_chunks: number;
  /** A fraction from 0 to 1, not a percentage. */
  vector_coverage_pct: number;
  /** An estimate from the counts. */
  storage_used_bytes: number;
  last_indexed_at: string | null;
  last_vector_indexed_at: string | null;
}

export interface ReindexResponse {
  job_id: string;
  message: string;
}

export interface UserPreferences {
  include_citations: boolean;
  preferred_language: string | null;
  primary_use_case: string | null;
  auto_detect_language: boolean;
  auto_promote_session_artifacts: boolean;
}

/** Absent and null members keep the stored value. */
export type UpdateUserPreferencesRequest = {
  [K in keyof UserPreferences]?: UserPreferences[K] | null;
};

export const analyticsApi = api.injectEndpoints({
  endpoints: (build) => ({
    recordEvent: build.mutation<RecordedEvent, AnalyticsEvent>({
      query: (body) => ({ url: '/analytics/events', method: 'POST', body }),
      // events are fire-and-forget: a failure bothers nobody
      extraOptions: { skipGlobalErrorToast: true },
      invalidatesTags: ['Activity'],
    }),
    getQualityMetrics: build.query<QualityMetrics, void>({ query: () => '/analytics/quality', providesTags: ['Quality'] }),
    getStorageStats: build.query<StorageStats, void>({ query: () => '/analytics/storage', providesTags: ['StorageStats'] }),
    triggerReindex: build.mutation<ReindexResponse, void>({
      query: () => ({ url: '/analytics/reindex', method: 'POST' }),
      invalidatesTags: ['StorageStats'],
    }),
    getUserPreferences: build.query<UserPreferences, void>({
      query: () => '/analytics/preferences',
      providesTags: ['UserPreferences'],
    }),
    updateUserPreferences: build.mutation<UserPreferences, UpdateUserPreferencesRequest>({
      query: (body) => ({ url: '/analytics/preferences', method: 'PUT', body }),
      invalidatesTags: ['UserPreferences'],
    }),
  }),
});

export const {
  useRecordEventMutation,
  useGetQualityMetricsQuery,
  useGetStorageStatsQuery,
  useTriggerReindexMutation,
  useGetUserPreferencesQuery,
  useUpdateUserPreferencesMutation,
} = analyticsApi;
