// The choices of a document's "Move to project" menu.

export interface MoveMenuProject {
  project_id: string;
  name: string;
  color?: string | null;
  archived_at?: string | null;
  deleted_at?: string | null;
}

export interface MoveMenuOption {
  /** A project id, or null for "No project". */
  projectId: string | null;
  name: string | null;
  color: string | null;
  archived: boolean;
  disabled: boolean;
}

export const NO_PROJECT_VALUE = '__none__';

/**
 * "No project", the current project when it is archived (not selectable), then
 * every unarchived project. Deleted projects are ignored. Null when the menu
 * is not shown: no unarchived project and the document in none.
 */
export function moveMenuOptions(
  projects: readonly MoveMenuProject[],
  currentProjectId: string | null | undefined,
): MoveMenuOption[] | null {
  const live = projects.filter((project) => !project.deleted_at);
  const active = live.filter((project) => !project.archived_at);
  const current = currentProjectId ? (live.find((project) => project.project_id === currentProjectId) ?? null) : null;
  if (active.length === 0 && !currentProjectId) return null;
  const options: MoveMenuOption[] = [{ projectId: null, name: null, color: null, archived: false, disabled: false }];
  if (current?.archived_at) {
    options.push({ projectId: current.project_id, name: current.name, color: current.color ?? null, archived: true, disabled: true });
  }
  for (const project of active) {
    options.push({ projectId: project.project_id, name: project.name, color: project.color ?? null, archived: false, disabled: false });
  }
  return options;
}
