// The project scope that most pages add to their requests.

export type ScopeMode = 'all' | 'global' | 'project' | 'projects';

export interface Scope {
  scopeMode: ScopeMode;
  projectId: string | null;
  projectIds: string[];
}

export const DEFAULT_SCOPE: Scope = { scopeMode: 'all', projectId: null, projectIds: [] };

const MODES: readonly ScopeMode[] = ['all', 'global', 'project', 'projects'];

/** A stored scope, repaired: unknown modes become "all", incomplete scopes the default. */
export function parseStoredScope(raw: unknown): Scope {
  if (!raw || typeof raw !== 'object') return DEFAULT_SCOPE;
  const record = raw as Record<string, unknown>;
  const scopeMode = MODES.includes(record.scopeMode as ScopeMode) ? (record.scopeMode as ScopeMode) : 'all';
  const projectId = typeof record.projectId === 'string' ? record.projectId : null;
  const projectIds = Array.isArray(record.projectIds)
    ? record.projectIds.filter((id): id is string => typeof id === 'string')
    : [];
  if (scopeMode === 'project' && !projectId) return DEFAULT_SCOPE;
  if (scopeMode === 'projects' && projectIds.length === 0) return DEFAULT_SCOPE;
  return { scopeMode, projectId, projectIds };
}

export interface ScopeProject {
  project_id: string;
  archived_at?: string | null;
  deleted_at?: string | null;
}

const isActive = (project: ScopeProject | undefined) => Boolean(project) && !project?.archived_at && !project?.deleted_at;

/**
 * Checks a scope against the project list: missing, deleted or archived
 * projects are dropped. Answers the same object when nothing changes.
 */
export function reconcileScope(scope: Scope, projects: readonly ScopeProject[]): Scope {
  const byId = new Map(projects.map((project) => [project.project_id, project]));
  if (scope.scopeMode === 'project') {
    return scope.projectId && isActive(byId.get(scope.projectId)) ? scope : DEFAULT_SCOPE;
  }
  if (scope.scopeMode === 'projects') {
    const kept = scope.projectIds.filter((id) => isActive(byId.get(id)));
    if (kept.length === scope.projectIds.length) return scope;
    if (kept.length === 0) return DEFAULT_SCOPE;
    if (kept.length === 1) return { scopeMode: 'project', projectId: kept[0] ?? null, projectIds: [] };
    return { scopeMode: 'projects', projectId: null, projectIds: kept };
  }
  return scope;
}

/** The scope from a selection of project ids: none is "all", one "project", several "projects". */
export function scopeFromSelection(ids: readonly string[]): Scope {
  if (ids.length === 0) return DEFAULT_SCOPE;
  if (ids.length === 1) return { scopeMode: 'project', projectId: ids[0] ?? null, projectIds: [] };
  return { scopeMode: 'projects', projectId: null, projectIds: [...ids] };
}

export type ScopeQueryParams = { scope_mode: ScopeMode; project_id?: string; project_ids?: string };

export function scopeQueryParams(scope: Scope): ScopeQueryParams {
  if (scope.scopeMode === 'project' && scope.projectId) return { scope_mode: 'project', project_id: scope.projectId };
  if (scope.scopeMode === 'projects') return { scope_mode: 'projects', project_ids: scope.projectIds.join(',') };
  return { scope_mode: scope.scopeMode === 'global' ? 'global' : 'all' };
}

export function sameScope(a: Scope, b: Scope): boolean {
  return (
    a.scopeMode === b.scopeMode &&
    a.projectId === b.projectId &&
    a.projectIds.length === b.projectIds.length &&
    a.projectIds.every((id, index) => b.projectIds[index] === id)
  );
}
