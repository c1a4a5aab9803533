import { api } from '../../api/cache';
import { seg } from '../../api/endpointHelpers';
import type { SuccessResponse } from '../../api/records';

/** One provider kind with the caller's settings; the list always holds every kind. */
export interface ProviderListEntry {
  name: string;
  supports_embeddings: boolean;
  supports_streaming: boolean;
  is_configured: boolean;
  model: string | null;
  endpoint_url: string | null;
  embeddings_enabled: boolean | null;
}

/** The settings of a provider kind; absent and null members change nothing. */
export interface ConfigureProviderRequest {
  api_key?: string | null;
  model?: string | null;
  endpoint_url?: string | null;
  embeddings_enabled?: boolean | null;
}

/** A refused probe is an answer with `success` false, not an error. */
export interface TestProviderResponse {
  success: boolean;
  message: string;
}

export interface ConfiguredProvider {
  provider_id: string;
  display_name: string;
  /** "core" or "addon". */
  role: string;
  capabilities: string[];
}

export interface ProviderReadiness {
  core_ready: boolean;
  realtime_ready: boolean;
  speech_ready: boolean;
  embeddings_ready: boolean;
  chat_ready: boolean;
  configured_providers: ConfiguredProvider[];
  missing_for_full_experience: string[];
}

export interface ModelInfo {
  model_id: string;
  name: string;
  context_window: number | null;
  supports_streaming: boolean;
  is_embedding: boolean;
}

export interface ModelsResponse {
  models: ModelInfo[];
}

export interface RoutingPolicy {
  task_type: string;
  provider: string;
  model: string | null;
}

export interface SetRoutingPolicyRequest {
  provider: string;
  model?: string | null;
}

export interface RoutingPreset {
  preset: string;
  description: string;
}

export interface SubscriptionProviderStatus {
  connected: boolean;
  /** The linked ChatGPT account; never present for the Claude subscription. */
  account_id?: string;
}

export interface SubscriptionStatus {
  chatgpt_subscription: SubscriptionProviderStatus;
  claude_max: SubscriptionProviderStatus;
}

export interface ChatGptStartResponse {
  user_code: string;
  verification_url: string;
  device_auth_id: string;
  /** Seconds between polls. */
  interval: number;
}

export interface ChatGptPollRequest {
  device_auth_id: string;
  user_code?: string | null;
}

export type ChatGptPollResponse =
  | { status: 'pending' }
  | { status: 'slow_down' }
  | { account_id: string | null; status: 'connected' };

export interface ClaudeStartResponse {
  auth_url: string;
  session_id: string;
}

export interface ClaudeExchangeRequest {
  /** The text the user pasted, as pasted. */
  code: string;
  session_id: string;
}

export interface SubscriptionConnected {
  status: 'connected';
}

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
    // The settings pages reshape this list for their own use.
    getProviders: build.query<ProviderListEntry[], void>({ query: () => '/providers', providesTags: ['Providers'] }),
    configureProvider: build.mutation<SuccessResponse, { name: string } & ConfigureProviderRequest>({
      query: ({ name, ...body }) => ({ url: `/providers/${seg(name)}/configure`, method: 'POST', body }),
      invalidatesTags: ['Providers'],
      onQueryStarted: (_arg, { dispatch, queryFulfilled }) => resetAfterSuccess(queryFulfilled, dispatch),
    }),
    testProvider: build.mutation<TestProviderResponse, { name: string; api_key?: string; endpoint_url?: string }>({
      query: ({ name, api_key, endpoint_url }) => ({
        url: `/providers/${seg(name)}/test`,
        method: 'POST',
        body: { api_key, endpoint_url },
      }),
    }),
    getReadiness: build.query<ProviderReadiness, void>({ query: () => '/providers/readiness', providesTags: ['Providers'] }),
    getProviderModels: build.query<ModelsResponse, string>({ query: (name) => `/providers/${seg(name)}/models` }),
    getRoutingPolicies: build.query<RoutingPolicy[], void>({
      query: () => '/providers/routing',
      providesTags: ['RoutingPolicies'],
    }),
    setRoutingPolicy: build.mutation<RoutingPolicy, { task_type: string } & SetRoutingPolicyRequest>({
      query: ({ task_type, ...body }) => ({ url: `/providers/routing/${seg(task_type)}`, method: 'PUT', body }),
      invalidatesTags: ['RoutingPolicies', 'Providers'],
    }),
    deleteRoutingPolicy: build.mutation<SuccessResponse | null, string>({
      query: (taskType) => ({ url: `/providers/routing/${seg(taskType)}`, method: 'DELETE' }),
      invalidatesTags: ['RoutingPolicies', 'Providers'],
    }),
    getRoutingPreset: build.query<RoutingPreset, void>({
      query: () => '/providers/routing/preset',
      providesTags: ['RoutingPreset'],
    }),
    setRoutingPreset: build.mutation<RoutingPreset, { preset: string }>({
      query: (body) => ({ url: '/providers/routing/preset', method: 'PUT', body }),
      invalidatesTags: ['RoutingPreset', 'RoutingPolicies', 'Providers'],
    }),
    getSubscriptionStatus: build.query<SubscriptionStatus, void>({
      query: () => '/subscription-auth/status',
      providesTags: ['SubscriptionStatus'],
    }),
    startChatGptAuth: build.mutation<ChatGptStartResponse, void>({
      query: () => ({ url: '/subscription-auth/chatgpt/start', method: 'POST', body: {} }),
      extraOptions: noToast,
    }),
    pollChatGptAuth: build.mutation<ChatGptPollResponse, ChatGptPollRequest>({
      query: (body) => ({ url: '/subscription-auth/chatgpt/poll', method: 'POST', body }),
      extraOptions: noToast,
      // Polled every few seconds: only the answer that connects changes what the status and provider lists show.
      invalidatesTags: (answer) => (answer?.status === 'connected' ? ['SubscriptionStatus', 'Providers'] : []),
    }),
    startClaudeMaxAuth: build.mutation<ClaudeStartResponse, void>({
      query: () => ({ url: '/subscription-auth/claude-max/start', method: 'POST', body: {} }),
      extraOptions: noToast,
    }),
    exchangeClaudeMaxAuth: build.mutation<SubscriptionConnected, ClaudeExchangeRequest>({
      query: (body) => ({ url: '/subscription-auth/claude-max/exchange', method: 'POST', body }),
      extraOptions: noToast,
      invalidatesTags: ['SubscriptionStatus', 'Providers'],
    }),
    disconnectSubscription: build.mutation<SuccessResponse | null, string>({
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
