import { createApi } from '@reduxjs/toolkit/query/react';
import { baseQueryWithAuth } from './baseQuery';

export const TAG_TYPES = [
  'Activity',
  'Annotation',
  'Cards',
  'Entity',
  'Entities',
  'Graph',
  'KnowledgeHealth',
  'Notes',
  'Note',
  'Project',
  'ProjectOverview',
  'Projects',
  'Quality',
  'Relation',
  'Relations',
  'Session',
  'Sessions',
  'Messages',
  'Templates',
  'Template',
  'Sources',
  'Source',
  'Providers',
  'RoutingPolicies',
  'RoutingPreset',
  'StorageStats',
  'VaultConnections',
  'UserPreferences',
  'SubscriptionStatus',
  'Insight',
  'Output',
  'Outputs',
  'OutputReview',
  'OutputReviewClaims',
  'OutputReviewConflicts',
  'OutputReviewVoice',
  'User',
] as const;

export type TagType = (typeof TAG_TYPES)[number];

/** The one request cache. Each feature injects its endpoint group (src/features/<area>/api.ts). */
export const api = createApi({
  reducerPath: 'api',
  baseQuery: baseQueryWithAuth,
  tagTypes: TAG_TYPES,
  endpoints: () => ({}),
});

type Dispatch = (action: unknown) => unknown;
let storeDispatch: Dispatch | null = null;

/** Called once by the application store so that `resetApiCache` can reach it. */
export function registerApiDispatch(dispatch: Dispatch): void {
  storeDispatch = dispatch;
}

/** Clears the whole request cache, so that nothing of a previous identity shows. */
export function resetApiCache(): void {
  storeDispatch?.(api.util.resetApiState());
}

/** Marks cached answers stale by their tags, so that the queries showing them refetch. */
export function invalidateCache(tags: Parameters<typeof api.util.invalidateTags>[0]): void {
  storeDispatch?.(api.util.invalidateTags(tags));
}

/**
 * A query's `refetch` whose answer was asked for after this call. A refetch while the query
 * is already fetching joins that fetch, whose answer can predate what the caller has just
 * written (a turn's messages, stored before the fetch answered but after it was asked):
 * a joined fetch is followed by one of its own.
 */
export async function refetchFromNow<T extends { startedTimeStamp?: number }>(refetch: () => PromiseLike<T>): Promise<T> {
  const asked = Date.now();
  const answer = await refetch();
  return answer.startedTimeStamp !== undefined && answer.startedTimeStamp < asked ? refetch() : answer;
}
