import type { CreateSessionRequest, SessionMode, SessionOriginContext } from './api';

// The body of every "start a session" action, and the addresses of the
// sessions list: its filters, its page and the start-dialog contracts.

/** The purposes the session service accepts, in the order they are offered. */
export const SESSION_PURPOSES = ['ideation', 'analysis', 'synthesis', 'decision', 'learning', 'general'] as const;
export type SessionPurpose = (typeof SESSION_PURPOSES)[number];
/** Stored by older sessions and still labelled, never offered. */
export const LEGACY_PURPOSES = ['retro', 'drafting'] as const;

export const EXPECTED_OUTPUTS = ['memo', 'decision', 'article'] as const;

export interface SessionScopeInput {
  scopeMode: string;
  projectId: string | null;
  projectIds: readonly string[];
}

export interface CreateSessionOverrides {
  topic?: string;
  expected_output?: string | null;
  purpose?: string;
  session_mode?: SessionMode;
  origin_context?: SessionOriginContext;
}

const SCOPE_MODES = new Set(['project', 'projects', 'global', 'all']);

/** The create-session request: the locale and the layout's scope, the overrides applied last. */
export function buildCreateSessionBody(locale: string, scope: SessionScopeInput, overrides: CreateSessionOverrides = {}): CreateSessionRequest {
  const body: CreateSessionRequest = {
    topic: '',
    language_code: locale,
    session_mode: 'coaching',
  };
  if (overrides.expected_output !== undefined) body.expected_output = overrides.expected_output;
  if (SCOPE_MODES.has(scope.scopeMode)) body.scope_mode = scope.scopeMode;
  if (scope.scopeMode === 'project' && scope.projectId) body.scope_project_ids = [scope.projectId];
  else if (scope.scopeMode === 'projects') body.scope_project_ids = scope.projectIds.filter((id) => id.trim() !== '');
  for (const [key, value] of Object.entries(overrides)) {
    if (value !== undefined) (body as unknown as Record<string, unknown>)[key] = value;
  }
  return body;
}

export type StatusFilter = 'all' | 'active' | 'ended';
export type PurposeFilter = 'all' | SessionPurpose;

export interface ListAddress {
  status: StatusFilter;
  purpose: PurposeFilter;
  page: number;
}

export function readStatusFilter(value: string | null): StatusFilter {
  return value === 'active' || value === 'ended' ? value : 'all';
}

export function readPurposeFilter(value: string | null): PurposeFilter {
  return (SESSION_PURPOSES as readonly string[]).includes(value ?? '') ? (value as SessionPurpose) : 'all';
}

/** A missing, non-numeric or non-positive page is 1; fractions are cut down. */
export function readPage(value: string | null): number {
  const trimmed = (value ?? '').trim();
  const number = trimmed === '' ? Number.NaN : Number(trimmed);
  if (!Number.isFinite(number) || number < 1) return 1;
  return Math.min(Math.floor(number), Number.MAX_SAFE_INTEGER);
}

export function readListAddress(params: URLSearchParams): ListAddress {
  return {
    status: readStatusFilter(params.get('status')),
    purpose: readPurposeFilter(params.get('purpose')),
    page: readPage(params.get('page')),
  };
}

/**
 * The query after a filter change: the other parameters stay, a value of
 * "all", "", "false" or a page of 1 removes its parameter.
 */
export function rewriteQuery(current: URLSearchParams, updates: Record<string, string | number | null>): URLSearchParams {
  const next = new URLSearchParams(current);
  for (const [name, raw] of Object.entries(updates)) {
    const value = raw === null ? '' : String(raw);
    if (value === '' || value === 'all' || value === 'false' || (name === 'page' && value === '1')) next.delete(name);
    else next.set(name, value);
  }
  return next;
}

/** Where `/sessions/new` sends the browser: the list with the start dialog filled in. */
export function newSessionRedirect(params: URLSearchParams, isSafe: (path: string) => boolean): string {
  const next = new URLSearchParams();
  next.set('create', '1');
  const topic = params.get('topic');
  if (topic && topic.trim()) next.set('createTopic', topic);
  const purpose = params.get('purpose');
  if (purpose && purpose.trim()) next.set('createPurpose', purpose);
  const returnTo = params.get('returnTo');
  if (returnTo && isSafe(returnTo)) next.set('returnTo', returnTo);
  return `/sessions?${next.toString()}`;
}

/** The page a new session opens on. */
export function bootstrapPath(sessionId: string, returnTo: string | null): string {
  const path = `/sessions/${encodeURIComponent(sessionId)}?bootstrap=1`;
  return returnTo ? `${path}&returnTo=${encodeURIComponent(returnTo)}` : path;
}

/** The provider settings page, carrying a safe return path. */
export function providerSettingsPath(returnTo: string | null): string {
  return returnTo ? `/settings?section=providers&returnTo=${encodeURIComponent(returnTo)}` : '/settings?section=providers';
}

/** The list request of one page. */
export function listRequest(address: ListAddress, scope: Record<string, string | undefined>) {
  return {
    limit: 50,
    offset: (address.page - 1) * 50,
    exclude_empty: address.status === 'ended',
    ...(address.purpose !== 'all' ? { purpose: address.purpose } : {}),
    ...(address.status !== 'all' ? { status: address.status } : {}),
    ...scope,
  };
}

export const PAGE_SIZE = 50;

export function totalPages(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

/** "title + title" of several items, cut to 100 characters. */
export function joinedTitle(titles: readonly string[]): string {
  return Array.from(titles.join(' + ')).slice(0, 100).join('');
}
