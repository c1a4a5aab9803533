import { api } from '../../api/cache';
import { seg, type ApiRecord } from '../../api/endpointHelpers';

const noToast = { skipGlobalErrorToast: true };

async function resetAfterSuccess(
  queryFulfilled: Promise<unknown>,
  dispatch: (action: unknown) => unknown,
): Promise<void> {
  try {
    await queryFulfilled;
  } catch {
    return;
  }
  dispatch(api.util.resetApiState());
}

/** Path segment of a subscription provider: underscores become hyphens ("claude_max" → "claude-max"). */
export const subscriptionSegment = (provider: string) => seg(provider.replace(/_/g, '-'));

export const providersApi = api.injectEndpoints({
  endpoints: (build) => ({
    // The settings pages reshape this answer for their own use.
    getProviders: build.query<ApiRecord, void>({ query: () => '/providers', providesTags: ['Providers'] }),
    configureProvider: build.mutation<ApiRecord, { name: string } & ApiRecord>({
      query: ({ name, ...body }) => ({ url: `/providers/${seg(name)}/configure`, method: 'POST', body }),
      invalidatesTags: ['Providers'],
      onQueryStarted: (_arg, { dispatch, queryFulfilled }) => resetAfterSuccess(queryFulfilled, dispatch),
    }),
    testProvider: build.mutation<ApiRecord, { name: string; api_key?: string; endpoint_url?: string }>({
      query: ({ name, api_key, endpoint_url }) => ({
        url: `/providers/${seg(name)}/test`,
        method: 'POST',
        body: { api_key, endpoint_url },
      }),
    }),
    getReadiness: build.query<ApiRecord, void>({ query: () => '/providers/readiness', providesTags: ['Providers'] }),
    getProviderModels: build.query<ApiRecord, string>({ query: (name) => `/providers/${seg(name)}/models` }),
    getRoutingPolicies: build.query<ApiRecord, void>({
      query: () => '/providers/routing',
      providesTags: ['RoutingPolicies'],
    }),
    setRoutingPolicy: build.mutation<ApiRecord, { task_type: string } & ApiRecord>({
      query: ({ task_type, ...body }) => ({ url: `/providers/routing/${seg(task_type)}`, method: 'PUT', body }),
      invalidatesTags: ['RoutingPolicies', 'Providers'],
    }),
    deleteRoutingPolicy: build.mutation<ApiRecord | null, string>({
      query: (taskType) => ({ url: `/providers/routing/${seg(taskType)}`, method: 'DELETE' }),
      invalidatesTags: ['RoutingPolicies', 'Providers'],
    }),
    getRoutingPreset: build.query<ApiRecord, void>({
      query: () => '/providers/routing/preset',
      providesTags: ['RoutingPreset'],
    }),
    setRoutingPreset: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/providers/routing/preset', method: 'PUT', body }),
      invalidatesTags: ['RoutingPreset', 'RoutingPolicies', 'Providers'],
    }),
    getSubscriptionStatus: build.query<ApiRecord, void>({
      query: () => '/subscription-auth/status',
      providesTags: ['SubscriptionStatus'],
    }),
    startChatGptAuth: build.mutation<ApiRecord, ApiRecord | void>({
      query: (body) => ({ url: '/subscription-auth/chatgpt/start', method: 'POST', body: body ?? {} }),
      extraOptions: noToast,
    }),
    pollChatGptAuth: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/subscription-auth/chatgpt/poll', method: 'POST', body }),
      extraOptions: noToast,
      invalidatesTags: ['SubscriptionStatus', 'Providers'],
    }),
    startClaudeMaxAuth: build.mutation<ApiRecord, ApiRecord | void>({
      query: (body) => ({ url: '/subscription-auth/claude-max/start', method: 'POST', body: body ?? {} }),
      extraOptions: noToast,
    }),
    exchangeClaudeMaxAuth: build.mutation<ApiRecord, ApiRecord>({
      query: (body) => ({ url: '/subscription-auth/claude-max/exchange', method: 'POST', body }),
      extraOptions: noToast,
      invalidatesTags: ['SubscriptionStatus', 'Providers'],
    }),
    disconnectSubscription: build.mutation<ApiRecord | null, string>({
      query: (provider) => ({ url: `/subscription-auth/${subscriptionSegment(provider)}`, method: 'DELETE' }),
      invalidatesTags: ['SubscriptionStatus', 'Providers'],
      onQueryStarted: (_arg, { dispatch, queryFulfilled }) => resetAfterSuccess(queryFulfilled, dispatch),
    }),
  }),
});

export const {
  useGetProvidersQuery,
  useConfigureProviderMutation,
  useTestProviderMutation,
  useGetReadinessQuery,
  useGetProviderModelsQuery,
  useGetRoutingPoliciesQuery,
  useSetRoutingPolicyMutation,
  useDeleteRoutingPolicyMutation,
  useGetRoutingPresetQuery,
  useSetRoutingPresetMutation,
  useGetSubscriptionStatusQuery,
  useStartChatGptAuthMutation,
  usePollChatGptAuthMutation,
  useStartClaudeMaxAuthMutation,
  useExchangeClaudeMaxAuthMutation,
  useDisconnectSubscriptionMutation,
} = providersApi;
