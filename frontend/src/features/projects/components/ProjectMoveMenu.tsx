import { Folder } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { isPermanentError } from '../../../api/errors';
import { useToast } from '../../../api/toast';
import { Dropdown, type DropdownItem } from '../../../components/Dropdown';
import { useGetProjectsQuery, useMoveDocumentToProjectMutation } from '../api';
import { safeProjectColor } from '../mark';
import { moveMenuOptions, NO_PROJECT_VALUE } from '../moveMenu';
import styles from './ProjectMoveMenu.module.css';

export interface ProjectMoveMenuProps {
  docId: string;
  currentProjectId: string | null | undefined;
}

/** Moves a document into a project, or out of its project. */
export function ProjectMoveMenu({ docId, currentProjectId }: ProjectMoveMenuProps) {
  const t = useTranslations('widgets');
  const toast = useToast();
  const projects = useGetProjectsQuery({ include_archived: true });
  const [move, { isLoading }] = useMoveDocumentToProjectMutation();
  const options = moveMenuOptions(projects.data?.items ?? [], currentProjectId);
  if (!options) return null;

  const items: DropdownItem[] = options.map((option) => {
    const color = safeProjectColor(option.color);
    return {
      value: option.projectId ?? NO_PROJECT_VALUE,
      label: option.projectId === null ? t('no_project') : option.archived ? t('archived_project', { name: option.name ?? '' }) : (option.name ?? ''),
      disabled: option.disabled,
      icon:
        option.projectId === null ? undefined : color ? (
          <span className={styles.dot} style={{ background: color }} aria-hidden="true" />
        ) : (
          <Folder size={14} aria-hidden="true" />
        ),
    };
  });
  const current = currentProjectId ?? NO_PROJECT_VALUE;

  const onChange = async (value: string) => {
    if (value === current) return;
    const projectId = value === NO_PROJECT_VALUE ? null : value;
    try {
      await move({ doc_id: docId, project_id: projectId }).unwrap();
      const name = options.find((option) => option.projectId === projectId)?.name ?? '';
      toast.success(projectId ? t('moved_to_project', { name }) : t('removed_from_project'));
    } catch (error) {
      if (isPermanentError(error)) toast.error(t('request_failed'));
    }
  };

  return (
    <div className={styles.menu} data-testid="project-move-menu">
      <Dropdown
        items={items}
        value={current}
        onChange={(value) => void onChange(value)}
        placeholder={t('move_to_project')}
        aria-label={t('move_to_project')}
        disabled={isLoading}
      />
    </div>
  );
}
