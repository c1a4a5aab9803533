import { Folder, FolderTree, Layers, CircleDashed, type LucideIcon } from 'lucide-react';
import { useTranslations } from 'use-intl';
import type { ScopeMode } from './scope';
import { useProject } from './ProjectProvider';

export const SCOPE_ICONS: Record<ScopeMode, LucideIcon> = {
  all: Layers,
  global: CircleDashed,
  project: Folder,
  projects: FolderTree,
};

/** The text that names the current scope. */
export function useScopeLabel(): { label: string; Icon: LucideIcon; mode: ScopeMode } {
  const t = useTranslations('projects');
  const { scope, currentProject } = useProject();
  const Icon = SCOPE_ICONS[scope.scopeMode];
  switch (scope.scopeMode) {
    case 'global':
      return { label: t('no_project'), Icon, mode: 'global' };
    case 'project':
      return { label: currentProject?.name || t('current_project'), Icon, mode: 'project' };
    case 'projects':
      return { label: t('count_projects', { count: scope.projectIds.length }), Icon, mode: 'projects' };
    default:
      return { label: t('all_projects'), Icon, mode: 'all' };
  }
}
