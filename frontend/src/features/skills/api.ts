import { api } from '../../api/cache';
import { seg } from '../../api/endpointHelpers';
import type { JsonValue } from '../../api/records';

export interface ExecuteSkillRequest {
  message: string;
  /** Echoed in the answer's metadata; never looked up. */
  session_id?: string | null;
  additional_context?: JsonValue;
}

export interface SkillUsage {
  completion_tokens: number;
  prompt_tokens: number;
  total_tokens: number;
}

export interface ExecuteSkillResponse {
  skill_id: string;
  success: boolean;
  /** The generated text. */
  output: string;
  metadata: {
    context_session_id: string | null;
    model: string;
    skill_name: string;
    usage: SkillUsage;
  };
}

export interface RealtimeSessionRequest {
  /** "coral" when left out. */
  voice?: string | null;
}

/** The realtime session's client secret; the provider key itself never leaves the backend. */
export interface RealtimeSession {
  token: string;
}

export const skillsApi = api.injectEndpoints({
  endpoints: (build) => ({
    executeSkill: build.mutation<ExecuteSkillResponse, { id: string } & ExecuteSkillRequest>({
      query: ({ id, ...body }) => ({ url: `/skills/${seg(id)}/execute`, method: 'POST', body }),
    }),
    createRealtimeSession: build.mutation<RealtimeSession, RealtimeSessionRequest | void>({
      query: (body) => ({ url: '/realtime/session', method: 'POST', body: body ?? {} }),
    }),
  }),
});

export const { useExecuteSkillMutation, useCreateRealtimeSessionMutation } = skillsApi;
