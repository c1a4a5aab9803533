import type { CreateSessionRequest, SessionListParams } from './api';
import { buildCreateSessionBody } from './createBody';

// "Start a session" from an item of the vault: the request that finds a
// running session about the item, and the one that creates a new session.

export type ThinkAboutType = 'note' | 'insight' | 'source' | 'search_result';

export interface ThinkAboutItem {
  itemId: string;
  contentType: ThinkAboutType;
  title?: string | null;
  contextDocIds?: readonly string[];
  originId?: string | null;
}

export interface ScopeForSession {
  scopeMode: string;
  projectId: string | null;
  projectIds: readonly string[];
}

type ScopeQuery = { scope_mode: string; project_id?: string; project_ids?: string };

/** The origin a running session is looked up by; null when there is none to look up. */
export function sessionOriginId(item: ThinkAboutItem): string | null {
  if (item.contentType === 'search_result') return null;
  const origin = (item.originId ?? '').trim() || item.itemId.trim();
  return origin || null;
}

/** The look-up of one active session of this origin, in the interface language and the scope. */
export function activeSessionQuery(item: ThinkAboutItem, language: string, scope: ScopeQuery): SessionListParams | null {
  const originId = sessionOriginId(item);
  if (!originId) return null;
  return {
    limit: 1,
    status: 'active',
    language,
    exclude_empty: false,
    origin_type: item.contentType,
    origin_id: originId,
    ...scope,
  };
}

/** The body that creates a session about the item. */
export function newSessionRequest(item: ThinkAboutItem, language: string, scope: ScopeForSession): CreateSessionRequest {
  const title = item.title ?? '';
  if (item.contentType === 'search_result') {
    return buildCreateSessionBody(language, scope, {
      topic: title,
      origin_context: { origin_type: 'search_result', title, seed: title, context_doc_ids: [] },
    });
  }
  const originId = sessionOriginId(item) ?? item.itemId;
  return buildCreateSessionBody(language, scope, {
    topic: title,
    origin_context: {
      origin_type: item.contentType,
      origin_id: originId,
      title,
      seed: title,
      context_doc_ids: item.contextDocIds && item.contextDocIds.length > 0 ? [...item.contextDocIds] : [item.itemId],
    },
  });
}
