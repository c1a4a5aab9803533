import { api } from '../../api/cache';

const seg = encodeURIComponent;

// The review of a complete output: claims to keep, conflicts with stored
// memories and decisions, and the voice check. Each list has its own tag per
// output so that a new review refreshes exactly the lists shown.

export interface ReviewSummary {
  /** Present once a review exists. */
  review_input_hash?: string | null;
  claims_count: number;
  conflicts_count: number;
  voice_findings_count: number;
  review_auto_triggered_at?: string | null;
}

export type ClaimKind = 'principle' | 'belief' | 'preference' | 'constraint' | 'hypothesis' | 'decision' | 'fact';

export interface ClaimCandidate {
  candidate_id: string;
  kind: ClaimKind | string;
  statement: string;
  draft_span_quote: string;
  signature: string;
  already_suppressed: boolean;
  [member: string]: unknown;
}

export interface ReviewConflict {
  conflict_id: string;
  status: string;
  summary: string;
  evidence_a: { snippet_text: string };
  evidence_b: { snippet_text: string };
  source_kind: string;
  coaching?: { question?: string | null } | null;
}

export interface VoiceFinding {
  finding_id: string;
  severity: string;
  finding: string;
  draft_span_quote: string;
  conflicting_principle_label?: string | null;
  general_signal_only: boolean;
}

const reviewTags = (id: string) =>
  [
    { type: 'OutputReview' as const, id },
    { type: 'OutputReviewClaims' as const, id },
    { type: 'OutputReviewConflicts' as const, id },
    { type: 'OutputReviewVoice' as const, id },
  ] as const;

export const reviewApi = api.injectEndpoints({
  endpoints: (build) => ({
    getReviewSummary: build.query<ReviewSummary, string>({
      query: (id) => `/outputs/${seg(id)}/review`,
      providesTags: (_r, _e, id) => [{ type: 'OutputReview', id }],
    }),
    triggerReview: build.mutation<unknown, { id: string; force?: boolean }>({
      query: ({ id, force = false }) => ({ url: `/outputs/${seg(id)}/review/trigger`, method: 'POST', body: { force } }),
      // the panel says when a review fails; an automatic one fails quietly and is tried again
      extraOptions: { skipGlobalErrorToast: true },
      invalidatesTags: (_r, _e, { id }) => [...reviewTags(id)],
    }),
    getReviewClaims: build.query<{ candidates: ClaimCandidate[] }, string>({
      query: (id) => `/outputs/${seg(id)}/review/claims`,
      providesTags: (_r, _e, id) => [{ type: 'OutputReviewClaims', id }],
    }),
    confirmClaim: build.mutation<{ insight_id: string }, { id: string; candidate: ClaimCandidate; expected_version_id: string }>({
      query: ({ id, candidate, expected_version_id }) => ({
        url: `/outputs/${seg(id)}/review/claims/confirm`,
        method: 'POST',
        body: { candidate, expected_version_id },
      }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'OutputReviewClaims', id },
        { type: 'OutputReview', id },
        { type: 'Insight', id: 'LIST' },
      ],
    }),
    dismissClaim: build.mutation<unknown, { id: string; signature: string }>({
      query: ({ id, signature }) => ({ url: `/outputs/${seg(id)}/review/claims/dismiss`, method: 'POST', body: { signature } }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'OutputReviewClaims', id },
        { type: 'OutputReview', id },
      ],
    }),
    getReviewConflicts: build.query<{ conflicts: ReviewConflict[] }, string>({
      query: (id) => `/outputs/${seg(id)}/review/conflicts?status=pending`,
      providesTags: (_r, _e, id) => [{ type: 'OutputReviewConflicts', id }],
    }),
    resolveConflict: build.mutation<unknown, { id: string; conflict_id: string; reason: string }>({
      query: ({ id, conflict_id, reason }) => ({
        url: `/outputs/${seg(id)}/review/conflicts/${seg(conflict_id)}/resolve`,
        method: 'POST',
        body: { resolution: { reason } },
      }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'OutputReviewConflicts', id },
        { type: 'OutputReview', id },
      ],
    }),
    dismissConflict: build.mutation<unknown, { id: string; conflict_id: string }>({
      query: ({ id, conflict_id }) => ({ url: `/outputs/${seg(id)}/review/conflicts/${seg(conflict_id)}/dismiss`, method: 'POST' }),
      invalidatesTags: (_r, _e, { id }) => [
        { type: 'OutputReviewConflicts', id },
        { type: 'OutputReview', id },
      ],
    }),
    getReviewVoice: build.query<{ findings: VoiceFinding[] }, string>({
      query: (id) => `/outputs/${seg(id)}/review/voice`,
      providesTags: (_r, _e, id) => [{ type: 'OutputReviewVoice', id }],
    }),
  }),
});

export const {
  useGetReviewSummaryQuery,
  useTriggerReviewMutation,
  useGetReviewClaimsQuery,
  useConfirmClaimMutation,
  useDismissClaimMutation,
  useGetReviewConflictsQuery,
  useResolveConflictMutation,
  useDismissConflictMutation,
  useGetReviewVoiceQuery,
} = reviewApi;
