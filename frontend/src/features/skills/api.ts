import { api } from '../../api/cache';
import { seg, type ApiRecord } from '../../api/endpointHelpers';

export const skillsApi = api.injectEndpoints({
  endpoints: (build) => ({
    executeSkill: build.mutation<ApiRecord, { id: string } & ApiRecord>({
      query: ({ id, ...body }) => ({ url: `/skills/${seg(id)}/execute`, method: 'POST', body }),
    }),
    createRealtimeSession: build.mutation<ApiRecord, ApiRecord | void>({
      query: (body) => ({ url: '/realtime/session', method: 'POST', body: body ?? {} }),
    }),
  }),
});

export const { useExecuteSkillMutation, useCreateRealtimeSessionMutation } = skillsApi;
