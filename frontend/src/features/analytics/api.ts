import { api } from '../../api/cache';
import type { ApiRecord } from '../../api/endpointHelpers';

export interface AnalyticsEvent {
  event_type: string;
  [member: string]: unknown;
}

export const analyticsApi = api.injectEndpoints({
  endpoints: (build) => ({
    recordEvent: build.mutation<ApiRecord, AnalyticsEvent>({
      query: (body) => ({ url: '/analytics/events', method: 'POST', body }),
      invalidatesTags: ['Activity'],
    }),
    getQualityMetrics: build.query<ApiRecord, void>({ query: () => '/analytics/quality', providesTags: ['Quality'] }),
    getStorageStats: build.query<ApiRecord, void>({ query: () => '/analytics/storage', providesTags: ['StorageStats'] }),
    triggerReindex: build.mutation<ApiRecord, void>({
      query: () => ({ url: '/analytics/reindex', method: 'POST' }),
      invalidatesTags: ['StorageStats'],
    }),
    getUserPreferences: build.query<ApiRecord, void>({
      query: () => '/analytics/preferences',
      providesTags: ['UserPreferences'],
    }),
    updateUserPreferences: build.mutation<ApiRecord, ApiRecord>({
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
