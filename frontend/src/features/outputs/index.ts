export * from './api';
export * from './reviewLimit';
export * from './streamRunner';
export * from './writing';
export type { ClaimCandidate, ReviewConflict, ReviewSummary, VoiceFinding } from './review';

/**
 * The review endpoints, injected into the request cache when the review panel
 * first needs them rather than at start-up.
 */
export const loadReviewApi = () => import('./review');
export type ReviewApi = Awaited<ReturnType<typeof loadReviewApi>>;
