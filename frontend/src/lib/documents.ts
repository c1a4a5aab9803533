// Page paths of documents, by the kind that search results, cards and
// citations carry.

export function resolveDocKind(
  docType: string | null | undefined,
  noteType?: string | null,
  decisionId?: string | null,
): string {
  const type = (docType ?? '').trim().toLowerCase();
  const note = (noteType ?? '').trim().toLowerCase();
  if (type === 'note' && note === 'insight') return 'insight';
  if (type === 'insight') return 'insight';
  if (type === 'decision' && decisionId) return 'insight';
  return type;
}

export interface DocumentPathOptions {
  noteType?: string | null;
  sessionId?: string | null;
  highlight?: string | null;
}

const INSIGHT_KINDS = new Set(['memory', 'decision', 'compiled_knowledge', 'insight']);
const SOURCE_KINDS = new Set(['source', 'web', 'file', 'audio', 'video']);
const SESSION_KINDS = new Set(['think_session', 'session']);

export function documentPath(
  kind: string | null | undefined,
  id: string | null | undefined,
  options: DocumentPathOptions = {},
): string | undefined {
  const trimmed = (id ?? '').trim();
  if (!trimmed) return undefined;
  const k = (kind ?? '').trim().toLowerCase();
  let path: string | undefined;
  if (k === 'note') {
    path = (options.noteType ?? '').trim().toLowerCase() === 'insight' ? `/insights/${trimmed}` : `/notes/${trimmed}`;
  } else if (INSIGHT_KINDS.has(k)) {
    path = `/insights/${trimmed}`;
  } else if (k === 'output') {
    path = `/writer/${trimmed}`;
  } else if (SESSION_KINDS.has(k)) {
    path = `/sessions/${trimmed}`;
  } else if (SOURCE_KINDS.has(k)) {
    path = `/sources/${trimmed}`;
  } else if (k === 'message') {
    const sessionId = (options.sessionId ?? '').trim();
    if (!sessionId) return undefined;
    path = `/sessions/${sessionId}#msg-${encodeURIComponent(trimmed)}`;
  }
  if (!path) return undefined;
  if (options.highlight) return addQueryParam(path, 'highlight', options.highlight.slice(0, 200));
  return path;
}

/** Adds one query member before any fragment, with "?" or "&" as the path needs. */
export function addQueryParam(path: string, name: string, value: string): string {
  const hashAt = path.indexOf('#');
  const base = hashAt >= 0 ? path.slice(0, hashAt) : path;
  const hash = hashAt >= 0 ? path.slice(hashAt) : '';
  const separator = base.includes('?') ? '&' : '?';
  return `${base}${separator}${encodeURIComponent(name)}=${encodeURIComponent(value)}${hash}`;
}
