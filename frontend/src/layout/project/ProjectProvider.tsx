import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useGetProjectsQuery, type Project } from '../../features/projects';
import { NOTE_SCOPE_STORAGE_KEY, readJson, writeJson } from '../../lib/storage';
import { parseStoredScope, reconcileScope, sameScope, scopeQueryParams, type Scope, type ScopeQueryParams } from './scope';

export interface ProjectState {
  scope: Scope;
  setScope: (scope: Scope) => void;
  currentProject: Project | null;
  isProjectMode: boolean;
  scopeQueryParams: ScopeQueryParams;
  /** Projects that are neither archived nor deleted. */
  activeProjects: Project[];
  projectsLoaded: boolean;
}

const ProjectContext = createContext<ProjectState | null>(null);

export function useProject(): ProjectState {
  const value = useContext(ProjectContext);
  if (!value) throw new Error('useProject must be used within a ProjectProvider');
  return value;
}

export function ProjectProvider({ children }: { children: ReactNode }) {
  const [scope, setScopeState] = useState<Scope>(() => parseStoredScope(readJson(NOTE_SCOPE_STORAGE_KEY)));
  const projects = useGetProjectsQuery({ include_archived: true });
  const items = useMemo(() => projects.data?.items ?? [], [projects.data]);

  const setScope = useCallback((next: Scope) => {
    setScopeState(next);
    writeJson(NOTE_SCOPE_STORAGE_KEY, next);
  }, []);

  useEffect(() => {
    if (!projects.data) return;
    const corrected = reconcileScope(scope, items);
    if (!sameScope(corrected, scope)) setScope(corrected);
  }, [projects.data, items, scope, setScope]);

  const value = useMemo<ProjectState>(() => {
    const currentProject =
      items.find((project) => project.project_id === scope.projectId && !project.deleted_at) ?? null;
    return {
      scope,
      setScope,
      currentProject,
      isProjectMode: scope.scopeMode === 'project',
      scopeQueryParams: scopeQueryParams(scope),
      activeProjects: items.filter((project) => !project.archived_at && !project.deleted_at),
      projectsLoaded: Boolean(projects.data),
    };
  }, [scope, setScope, items, projects.data]);

  return <ProjectContext.Provider value={value}>{children}</ProjectContext.Provider>;
}
