import { api } from '../../api/cache';
import { givenParams, listTags, seg, withQuery, type PageParams, type ScopeParams } from '../../api/endpointHelpers';
import type {
  CardsResponse,
  CoachingQuestion,
  EvidenceRef,
  EvidenceRefInput,
  Insight,
  JsonValue,
  SuccessResponse,
} from '../../api/records';

// The tag ("Session", id) stands for a session and everything shown with it
// (its graph and its improvement bundle): any change to one refetches all.

const session = (id: string) => ({ type: 'Session' as const, id });
const SESSIONS_LIST = { type: 'Sessions' as const, id: 'LIST' };
const OVERVIEW_LIST = { type: 'ProjectOverview' as const, id: 'LIST' };
const NOTES_LIST = { type: 'Notes' as const, id: 'LIST' };

/** Where a session came from; the optional members are left out when unset. */
export interface SessionOriginContext {
  origin_type: string;
  origin_id?: string | null;
  title?: string;
  seed?: string;
  context_doc_ids: string[];
}

export type SessionMode = 'coaching' | 'organize';

export interface SessionListItem {
  session_id: string;
  topic: string;
  purpose: string;
  session_mode: SessionMode;
  expected_output: string | null;
  language_code: string;
  status: string;
  message_count: number;
  created_at: string;
  /** When the session last changed. */
  activity_at: string;
  /** Left out while the session has not ended. */
  ended_at?: string;
  /** The start of the first user message; left out when there is none. */
  preview_snippet?: string;
}

export interface SessionList {
  items: SessionListItem[];
  total: number;
}

export interface SessionListParams extends PageParams, ScopeParams {
  purpose?: string;
  status?: string;
  language?: string;
  origin_type?: string;
  origin_id?: string;
  /** True unless sent as false: sessions without messages are left out. */
  exclude_empty?: boolean;
}

export interface SessionMessage {
  message_id: string;
  /** "user", "assistant" or "system". */
  role: string;
  content: string;
  referenced_card_ids: string[];
  model_id: string | null;
  coaching_intent: string | null;
  coaching_question_text: string | null;
  created_at: string;
}

export interface SessionMessagePage {
  /** Oldest first within the page. */
  messages: SessionMessage[];
  total: number;
  limit: number;
  offset: number;
  has_more: boolean;
}

export interface SessionSummary {
  key_points: string[];
  decisions: string[];
  assumptions: string[];
  open_questions: string[];
  next_actions: string[];
  references: string[];
}

/** Which provider and model produced a generated artifact. */
export interface Provenance {
  provider_name: string;
  model_id?: string;
}

export interface OriginRef {
  type: string;
  id: string;
}

export interface PinnedAssumption {
  id: string;
  text: string;
  /** "to_validate" or "validated". */
  status: string;
  origin_ref: OriginRef;
  evidence_refs: EvidenceRef[];
  linked_entities: string[] | null;
  created_at: string;
  updated_at: string;
}

export interface SessionTripletItem {
  id: string;
  kind: 'assumption' | 'tension' | 'next_step';
  text: string;
  /** "low", "medium" or "high". */
  confidence: string;
  evidence_links: EvidenceRef[];
}

/** A point where the user is stuck. */
export interface PainSignal {
  id: string;
  text: string;
  origin_ref: OriginRef;
  evidence_refs: EvidenceRef[];
  created_at: string;
  updated_at: string;
}

export interface PrincipleCandidate {
  text: string;
  when_applies: string[];
  evidence_refs: EvidenceRef[];
  status: string;
}

/** The insights of a session: its assumptions, tensions and next steps with their evidence. */
export interface SessionTriplet {
  generated_at: string;
  assumptions: SessionTripletItem[];
  tensions: SessionTripletItem[];
  next_steps: SessionTripletItem[];
  model_info: string | null;
  evidence_policy: string;
  /** "high", "medium" or "low". */
  output_evidence_strength: string | null;
  output_evidence_notes: string[] | null;
  pain_signals: PainSignal[];
  principle_candidate: PrincipleCandidate | null;
}

/** A session with one page of its messages. */
export interface SessionDetail {
  session_id: string;
  topic: string;
  purpose: string;
  session_mode: SessionMode;
  expected_output: string | null;
  language_code: string;
  /** "active", "paused" or "ended". */
  status: string;
  messages: SessionMessage[];
  message_total: number;
  message_limit: number;
  message_offset: number;
  has_more_messages: boolean;
  created_at: string;
  ended_at: string | null;
  output_summary: string | null;
  /** Left out when no readable summary is stored. */
  summary_json?: SessionSummary;
  summary_status: string | null;
  insight_status: string | null;
  summary_provenance?: Provenance;
  insight_provenance?: Provenance;
  pinned_assumptions: PinnedAssumption[];
  insight_triplet: SessionTriplet | null;
  scope_mode: string | null;
  /** The stored JSON text of the project ids, not a list. */
  scope_project_ids: string | null;
  origin_context: SessionOriginContext | null;
}

export interface CreateSessionRequest {
  /** A blank topic gets a name made from the local time. */
  topic: string;
  purpose?: string | null;
  expected_output?: string | null;
  language_code?: string | null;
  scope_mode?: string | null;
  scope_project_ids?: string[] | null;
  session_mode?: SessionMode | null;
  origin_context?: SessionOriginContext | null;
}

export interface CreatedSession {
  session_id: string;
  topic: string;
  purpose: string;
  session_mode: SessionMode;
  expected_output: string | null;
  language_code: string;
  status: string;
  created_at: string;
  origin_context: SessionOriginContext | null;
}

/** Absent and null members keep the stored value; an empty project list removes the scope. */
export interface UpdateSessionRequest {
  topic?: string | null;
  purpose?: string | null;
  expected_output?: string | null;
  session_mode?: SessionMode | null;
  scope_project_ids?: string[] | null;
  /** The stored state the save builds on: each member it writes as last read; refused (409) when one differs from what is stored. */
  base?: Partial<SessionDetail>;
}

export interface EndSessionResponse {
  session_id: string;
  topic: string;
  purpose: string;
  language_code: string;
  status: string;
  created_at: string;
  ended_at: string;
  output_summary: string | null;
  summary_status: string | null;
  insight_status: string | null;
  /** The packaging job queued by the end. */
  job_id: string | null;
}

export interface AppendMessageRequest {
  role: string;
  content: string;
  model_id?: string | null;
  referenced_card_ids?: string[] | null;
}

export interface AppendedMessage {
  message_id: string;
  created_at: string;
}

export interface SessionGraphNode {
  entity_id: string;
  canonical_name: string;
  entity_type: string;
}

export interface SessionGraphEdge {
  from_entity_id: string;
  to_entity_id: string;
  relation_type: string;
}

/** A session's concept map, or what one message added to it. */
export interface SessionGraphView {
  nodes: SessionGraphNode[];
  edges: SessionGraphEdge[];
  /** Why nothing came back, such as "low_signal" or "extraction_failed". */
  reason?: string;
}

/** The map additions of one message (a voice transcript). */
export interface ExtractGraphRequest {
  message: string;
  role: 'user' | 'assistant';
  message_already_persisted: boolean;
  /** Ids of the nodes the map already shows. */
  existing_node_ids: string[];
}

export interface CreatePinnedAssumptionRequest {
  text: string;
  origin_ref: OriginRef;
  /** One to five. */
  evidence_refs: EvidenceRefInput[];
  linked_entities?: string[] | null;
}

export interface PinnedAssumptionResponse {
  pinned_assumption: PinnedAssumption;
}

/** A memory of an earlier session that this session draws on. */
export interface SessionMemory {
  insight_doc_id: string;
  session_date: string;
  topic: string;
  snippet: string;
  status: string;
  origin: string | null;
  /** "stale" marks an outdated memory; the service sends none today. */
  stale_status?: string;
}

export interface SessionMemoryList {
  memories: SessionMemory[];
}

export interface GeneratedSummary {
  summary: SessionSummary;
  /** The summary as markdown. */
  summary_text: string;
  provenance: Provenance;
}

export interface GenerateInsightsRequest {
  /** True when left out: the insights are also saved as a note. */
  auto_save_note?: boolean;
}

export interface GeneratedInsights {
  insight_triplet: SessionTriplet;
  provenance?: Provenance;
}

export interface SaveInsightsAsNoteRequest {
  /** "note" when left out. */
  save_as?: 'note' | 'session_synthesis' | null;
  title?: string | null;
}

export interface SavedInsightsNote {
  note_id: string;
  title: string;
}

export interface StageStatus {
  stage: string;
  /** "ok", "partial", "failed" or "skipped". */
  status: string;
  error: string | null;
}

/** One step of the session reasoner. */
export interface ReasoningStep {
  step_number: number;
  tool_used: string;
  tool_input: string;
  tool_output_summary: string;
  evidence_count: number;
  uncertainty_signals: string[];
}

export interface SessionConflict {
  id: string;
  /** "session_vs_past" or "within_session". */
  conflict_type: string;
  summary: string;
  evidence_a: EvidenceRef;
  evidence_b: EvidenceRef;
  coaching: CoachingQuestion | null;
  /** "pending", "resolved", "dismissed" or "deferred". */
  status: string;
  resolution: JsonValue;
  created_at: string;
  updated_at: string;
}

export interface SessionMapNode extends SessionGraphNode {
  confidence: number | null;
  rationale: string | null;
  source_message_id: string | null;
}

export interface SessionMapEdge extends SessionGraphEdge {
  confidence: number | null;
  evidence_quote: string | null;
  source_message_id: string | null;
}

/** The result of one run of the improvement pipeline over a session. */
export interface ImprovementBundle {
  bundle_id: string;
  session_id: string;
  generated_at: string;
  model_context: { routing_task_types: string[]; prompt_versions: JsonValue };
  stage_status: StageStatus[];
  synthesis_result: { summary: string; reasoning_steps: ReasoningStep[] };
  evidence_references: EvidenceRef[];
  insight_triplet: Pick<SessionTriplet, 'assumptions' | 'tensions' | 'next_steps'>;
  conflict_findings: SessionConflict[];
  memory_suggestion_candidates: JsonValue[];
  graph_delta_candidates: { nodes: SessionMapNode[]; edges: SessionMapEdge[] };
  principle_note_candidates: PrincipleCandidate[];
  follow_up_questions: string[];
  knowledge_gaps: string[];
}

export interface SessionFileBackRequest {
  /** The session the filed insight comes from. */
  session_id: string;
  title: string;
  body: string;
  tags?: string[] | null;
  project_id?: string | null;
  /** Only "session_synthesis" is accepted. */
  kind: string;
  /** "draft", "active" or "archived"; "active" when left out. */
  status?: string | null;
  /** Graph node and edge suggestions are refused: they are in the graph already. */
  suggestion_type?: string | null;
}

export interface DetectedConflicts {
  conflicts: SessionConflict[];
}

export interface ReasonRequest {
  query: string;
  /** 2 to 4; 3 when left out. */
  max_steps?: number | null;
  include_opinion?: boolean | null;
}

export interface EvidenceHit {
  doc_id: string;
  doc_type: string;
  title: string;
  snippet: string;
  chunk_id: string | null;
  score: number | null;
  /** "focused" or "broad": which step found it. */
  source: string;
  evidence_tier: string;
  created_at: number | null;
}

export interface GraphPath {
  from_entity: string;
  relation_type: string;
  to_entity: string;
  hop_distance: number;
  evidence_quote: string | null;
  relation_id: string;
}

export interface HistoricalClaim {
  claim_id: string;
  claim_kind: string;
  statement: string;
  confidence: string;
  verification_state: string;
  asserted_at: string;
  superseded_at: string | null;
  superseded_by_id: string | null;
  reasoning: string | null;
}

export interface ReasonResponse {
  session_id: string;
  query: string;
  steps: ReasoningStep[];
  evidence: EvidenceHit[];
  graph_paths: GraphPath[];
  historical_claims: HistoricalClaim[];
  opinion_influence: { principles_applied: string[]; preferences_considered: string[] } | null;
  synthesis_notes: string;
  open_questions: string[];
  generated_at: string;
}

/** The point of view an interview answers from. */
export type PerspectiveAnchor =
  | { type: 'entity'; data: { entity_id: string } }
  | { type: 'entity_by_name'; data: { name: string } }
  | { type: 'claim_cluster'; data: { claim_kind: string } }
  | { type: 'opinion_profile'; data?: null };

export interface InterviewRequest {
  question: string;
  perspective: PerspectiveAnchor;
  /** 6 when left out, at most 30. */
  max_evidence?: number | null;
}

export interface InterviewEvidence {
  source_type: string;
  source_id: string;
  quoted_text: string;
  doc_title: string | null;
  relevance_note: string;
}

export interface InterviewResponse {
  session_id: string;
  question: string;
  perspective_label: string;
  answer: string;
  evidence: InterviewEvidence[];
  confidence: 'high' | 'medium' | 'low' | 'insufficient_evidence';
  caveats: string[];
  generated_at: string;
}

/** The memories of a cached list answer, whichever shape it came in. */
function memoryList(draft: unknown): SessionMemory[] | null {
  if (Array.isArray(draft)) return draft as SessionMemory[];
  if (draft && typeof draft === 'object') {
    for (const member of ['items', 'memories'] as const) {
      const list = (draft as { items?: unknown; memories?: unknown })[member];
      if (Array.isArray(list)) return list as SessionMemory[];
    }
  }
  return null;
}

export const sessionsApi = api.injectEndpoints({
  endpoints: (build) => ({
    getSessions: build.query<SessionList, SessionListParams | void>({
      query: (params) => withQuery('/think-sessions', givenParams(params ?? undefined)),
      providesTags: (result) => listTags('Session', 'Sessions', result?.items, (item) => item.session_id),
    }),
    getSession: build.query<SessionDetail, { id: string; message_limit?: number; message_offset?: number }>({
      query: ({ id, message_limit, message_offset }) =>
        withQuery(`/think-sessions/${seg(id)}`, givenParams({ message_limit, message_offset })),
      providesTags: (_r, _e, { id }) => [session(id)],
    }),
    createSession: build.mutation<CreatedSession, CreateSessionRequest>({
      query: (body) => ({ url: '/think-sessions', method: 'POST', body }),
      invalidatesTags: [SESSIONS_LIST, OVERVIEW_LIST],
    }),
    updateSession: build.mutation<SessionDetail, { id: string } & UpdateSessionRequest>({
      query: ({ id, ...body }) => ({ url: `/think-sessions/${seg(id)}`, method: 'PATCH', body }),
      invalidatesTags: (_r, _e, { id, ...body }) => [
        session(id),
        SESSIONS_LIST,
        ...('scope_project_ids' in body ? [OVERVIEW_LIST] : []),
      ],
    }),
    endSession: build.mutation<EndSessionResponse, { id: string; output_summary?: string }>({
      query: ({ id, output_summary }) => ({
        url: `/think-sessions/${seg(id)}/end`,
        method: 'POST',
        body: { output_summary },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id), SESSIONS_LIST],
    }),
    deleteSession: build.mutation<SuccessResponse | null, string>({
      query: (id) => ({ url: `/think-sessions/${seg(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => [session(id), SESSIONS_LIST, OVERVIEW_LIST],
    }),

    getMessages: build.query<SessionMessagePage, { id: string; limit?: number; offset?: number }>({
      query: ({ id, limit, offset }) => withQuery(`/think-sessions/${seg(id)}/messages`, givenParams({ limit, offset })),
      providesTags: (_r, _e, { id }) => [{ type: 'Messages', id }],
    }),
    createMessage: build.mutation<AppendedMessage, { id: string } & AppendMessageRequest>({
      query: ({ id, ...body }) => ({ url: `/think-sessions/${seg(id)}/messages`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Messages', id }, session(id), SESSIONS_LIST],
    }),

    getSessionGraph: build.query<SessionGraphView, string>({
      query: (id) => `/think-sessions/${seg(id)}/graph`,
      providesTags: (_r, _e, id) => [session(id)],
    }),
    extractGraph: build.mutation<SessionGraphView, { id: string } & ExtractGraphRequest>({
      query: ({ id, ...body }) => ({ url: `/think-sessions/${seg(id)}/extract-graph`, method: 'POST', body }),
    }),
    hideSessionGraphNode: build.mutation<null, { id: string; node_id: string }>({
      query: ({ id, node_id }) => ({
        url: `/think-sessions/${seg(id)}/graph/nodes/${encodeURIComponent(node_id)}/hide`,
        method: 'POST',
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),
    hideSessionGraphEdge: build.mutation<null, { id: string; edge_key: string }>({
      query: ({ id, edge_key }) => ({
        url: `/think-sessions/${seg(id)}/graph/edges/${encodeURIComponent(edge_key)}/hide`,
        method: 'POST',
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),

    createPinnedAssumption: build.mutation<PinnedAssumptionResponse, { id: string } & CreatePinnedAssumptionRequest>({
      query: ({ id, ...body }) => ({ url: `/think-sessions/${seg(id)}/assumptions`, method: 'POST', body }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),

    getSessionCards: build.query<CardsResponse, { id: string; pinned_doc_ids?: string[]; excluded_doc_ids?: string[] }>({
      query: ({ id, pinned_doc_ids = [], excluded_doc_ids = [] }) => ({
        url: `/think-sessions/${seg(id)}/cards`,
        method: 'POST',
        body: { pinned_doc_ids, excluded_doc_ids },
      }),
      providesTags: (_r, _e, { id }) => [{ type: 'Cards', id }],
    }),
    pinCard: build.mutation<SuccessResponse, { id: string; doc_id: string }>({
      query: ({ id, doc_id }) => ({ url: `/think-sessions/${seg(id)}/cards/${seg(doc_id)}/pin`, method: 'POST' }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Cards', id }],
    }),
    unpinCard: build.mutation<SuccessResponse, { id: string; doc_id: string }>({
      query: ({ id, doc_id }) => ({ url: `/think-sessions/${seg(id)}/cards/${seg(doc_id)}/pin`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, { id }) => [{ type: 'Cards', id }],
    }),

    getSessionMemories: build.query<SessionMemoryList, string>({
      query: (id) => `/think-sessions/${seg(id)}/session-memories`,
      providesTags: (_r, _e, id) => [session(`${id}-memories`)],
    }),
    dismissSessionMemory: build.mutation<null, { id: string; insight_doc_id: string }>({
      query: ({ id, insight_doc_id }) => ({
        url: `/think-sessions/${seg(id)}/session-memories/${seg(insight_doc_id)}/dismiss`,
        method: 'POST',
      }),
      async onQueryStarted({ id, insight_doc_id }, { dispatch, queryFulfilled }) {
        const patch = dispatch(
          sessionsApi.util.updateQueryData('getSessionMemories', id, (draft) => {
            const list = memoryList(draft);
            if (!list) return;
            const at = list.findIndex((memory) => memory.insight_doc_id === insight_doc_id);
            if (at >= 0) list.splice(at, 1);
          }),
        );
        try {
          await queryFulfilled;
        } catch {
          patch.undo();
        }
      },
    }),

    generateSummary: build.mutation<GeneratedSummary, string>({
      query: (id) => ({ url: `/think-sessions/${seg(id)}/generate-summary`, method: 'POST' }),
      invalidatesTags: (_r, _e, id) => [session(id), SESSIONS_LIST],
    }),
    generateInsights: build.mutation<GeneratedInsights, string | { id: string; body?: GenerateInsightsRequest }>({
      query: (arg) => {
        const id = typeof arg === 'string' ? arg : arg.id;
        const body = typeof arg === 'string' ? {} : (arg.body ?? {});
        return { url: `/think-sessions/${seg(id)}/generate-insights`, method: 'POST', body };
      },
      invalidatesTags: (_r, _e, arg) => [session(typeof arg === 'string' ? arg : arg.id), SESSIONS_LIST],
    }),
    updatePainSignalText: build.mutation<null, { id: string; signal_id: string; text: string }>({
      query: ({ id, signal_id, text }) => ({
        url: `/think-sessions/${seg(id)}/insights/pain-signals/${seg(signal_id)}`,
        method: 'PATCH',
        body: { text },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),
    saveInsightsAsNote: build.mutation<SavedInsightsNote, { id: string; body?: SaveInsightsAsNoteRequest }>({
      query: ({ id, body }) => ({ url: `/think-sessions/${seg(id)}/save-insights-as-note`, method: 'POST', body: body ?? {} }),
      invalidatesTags: (_r, error, { id }) => [session(id), ...(error ? [] : [NOTES_LIST])],
    }),

    getImprovementBundle: build.query<ImprovementBundle, string>({
      query: (id) => `/think-sessions/${seg(id)}/improvement-bundle/latest`,
      providesTags: (_r, _e, id) => [session(id)],
    }),
    runImprovementBundle: build.mutation<ImprovementBundle, { id: string }>({
      query: ({ id }) => ({ url: `/think-sessions/${seg(id)}/improvement-bundle`, method: 'POST', body: {} }),
      invalidatesTags: (_r, _e, { id }) => [session(id), { type: 'Insight', id: 'LIST' }],
    }),
    fileBackFromSession: build.mutation<Insight, { id: string; body: SessionFileBackRequest }>({
      query: ({ id, body }) => ({
        url: `/think-sessions/${seg(id)}/improvement-bundle/file-back`,
        method: 'POST',
        body,
      }),
      invalidatesTags: (_r, error, { id }) => [session(id), ...(error ? [] : [NOTES_LIST])],
    }),

    detectConflicts: build.mutation<DetectedConflicts, { id: string; scope?: string }>({
      query: ({ id, scope }) => ({
        url: `/think-sessions/${seg(id)}/detect-conflicts`,
        method: 'POST',
        body: { scope: scope ?? 'phase2' },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),
    actOnConflict: build.mutation<SuccessResponse, { id: string; conflict_id: string; action: string; resolution?: { choice: string; note?: string } }>({
      query: ({ id, conflict_id, action, resolution }) => ({
        url: `/think-sessions/${seg(id)}/conflicts/${seg(conflict_id)}/action`,
        method: 'POST',
        body: { action, resolution },
      }),
      invalidatesTags: (_r, _e, { id }) => [session(id)],
    }),

    reason: build.mutation<ReasonResponse, { id: string } & ReasonRequest>({
      query: ({ id, ...body }) => ({ url: `/sessions/${seg(id)}/reason`, method: 'POST', body }),
    }),
    interview: build.mutation<InterviewResponse, { id: string } & InterviewRequest>({
      query: ({ id, ...body }) => ({ url: `/sessions/${seg(id)}/interview`, method: 'POST', body }),
    }),
  }),
});

export const {
  useGetSessionsQuery,
  useLazyGetSessionsQuery,
  useGetSessionQuery,
  useCreateSessionMutation,
  useUpdateSessionMutation,
  useEndSessionMutation,
  useDeleteSessionMutation,
  useGetMessagesQuery,
  useLazyGetMessagesQuery,
  useCreateMessageMutation,
  useGetSessionGraphQuery,
  useExtractGraphMutation,
  useHideSessionGraphNodeMutation,
  useHideSessionGraphEdgeMutation,
  useCreatePinnedAssumptionMutation,
  useGetSessionCardsQuery,
  usePinCardMutation,
  useUnpinCardMutation,
  useGetSessionMemoriesQuery,
  useDismissSessionMemoryMutation,
  useGenerateSummaryMutation,
  useGenerateInsightsMutation,
  useUpdatePainSignalTextMutation,
  useSaveInsightsAsNoteMutation,
  useGetImprovementBundleQuery,
  useRunImprovementBundleMutation,
  useFileBackFromSessionMutation,
  useDetectConflictsMutation,
  useActOnConflictMutation,
  useReasonMutation,
  useInterviewMutation,
} = sessionsApi;

/** The arguments of the session page's own copy of a session. */
export const SESSION_PAGE_ARGS = (id: string) => ({ id, message_limit: 100, message_offset: 0 });

/** Writes messages into the page's cached session (each replaces the one with its id or is added). */
export function writeSessionMessages(id: string, messages: SessionMessage[]) {
  return sessionsApi.util.updateQueryData('getSession', SESSION_PAGE_ARGS(id), (draft) => {
    for (const message of messages) {
      const at = draft.messages.findIndex((entry) => entry.message_id === message.message_id);
      if (at >= 0) draft.messages[at] = message;
      else {
        draft.messages.push(message);
        draft.message_total += 1;
      }
    }
    draft.messages.sort((a, b) =>
      a.created_at !== b.created_at ? (a.created_at < b.created_at ? -1 : 1) : a.message_id < b.message_id ? -1 : a.message_id > b.message_id ? 1 : 0,
    );
  });
}

/** Marks the sessions list stale. */
export const invalidateSessionList = () => sessionsApi.util.invalidateTags([SESSIONS_LIST]);
