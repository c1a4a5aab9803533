import { ChevronDown, ChevronRight, FolderOpen, Plus } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { Link, useLocation } from 'react-router';
import { storedNowOf } from '../../api/errors';
import { READ_STORED_NOW, useStoredNow } from '../../api/storedNow';
import { useLocale, useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Notice, Skeleton } from '../../components/Controls';
import { EmptyState } from '../../components/EmptyState';
import { ErrorState } from '../../components/ErrorState';
import { MetaLine } from '../../components/ItemCard';
import { PageFrame, PageHeader } from '../../components/Page';
import { useFocusReturn } from '../../components/useFocusReturn';
import {
  EMPTY_PROJECT_FORM,
  projectRequest,
  useArchiveProjectMutation,
  useCreateProjectMutation,
  useDeleteProjectMutation,
  useGetProjectsQuery,
  useUnarchiveProjectMutation,
  useUpdateProjectMutation,
  type Project,
  type ProjectFormValues,
} from '../../features/projects';
import { useConfirmReplacing } from '../../layout';
import { addQueryParam } from '../../lib/documents';
import { headingOf, itemAfterRemoval, restingPlace } from '../../lib/focus';
import { useAddressWriter } from '../../lib/queryState';
import { baseFor } from '../../lib/storedBase';
import { ProjectForm, type StoredProject, type SubmitOutcome } from './ProjectForm';
import { formatProjectDate, ProjectDot } from './ProjectMark';
import styles from './projects.module.css';

type Confirm = { kind: 'archive' | 'delete'; project: Project } | null;
/** Where a project's card is: the list it is in and its index there. */
type Place = { projectId: string; list: RefObject<HTMLDivElement | null>; index: number };

const storedProjects = new WeakMap<Project, StoredProject & { id: string }>();
/** A project as answered (a read, a create, an update), as the form holds it: one object for each answer. */
const storedProject = (project: Project): StoredProject & { id: string } => {
  let stored = storedProjects.get(project);
  if (!stored) {
    stored = { id: project.project_id, values: formOf(project), updatedAt: project.updated_at, project };
    storedProjects.set(project, stored);
  }
  return stored;
};

const formOf = (project: Project): ProjectFormValues => ({
  name: project.name,
  description: project.description ?? '',
  color: project.color ?? '',
  icon: project.icon ?? '',
});

export function ProjectsPage() {
  const t = useTranslations('projects');
  const common = useTranslations('common');
  const locale = useLocale();
  const location = useLocation();
  const writeAddress = useAddressWriter();
  // the projects as stored now, which the edit form starts from: read as the page opens and as the window comes back into focus
  const projects = useGetProjectsQuery({ include_archived: true }, READ_STORED_NOW);
  const list = useStoredNow(projects);
  const [createProject, creating] = useCreateProjectMutation();
  const [updateProject, updating] = useUpdateProjectMutation();
  const [archiveProject, archiving] = useArchiveProjectMutation();
  const [unarchiveProject] = useUnarchiveProjectMutation();
  const [deleteProject, deleting] = useDeleteProjectMutation();

  const [creatingOpen, setCreatingOpen] = useState(false);
  const [formKey, setFormKey] = useState(0);
  const [editing, setEditing] = useState<string | null>(null);
  const [alert, setAlert] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [restoring, setRestoring] = useState<string | null>(null);
  const [archivedOpen, setArchivedOpen] = useState<boolean | null>(null);
  // The new-project form and the edit form each say whether they hold edits (they tell the
  // leave guard themselves): a press that replaces or closes one holding typed words asks first.
  const [dirtyForms, setDirtyForms] = useState<Readonly<Record<'new' | 'edit', boolean>>>({ new: false, edit: false });
  const formDirty = useCallback(
    (form: 'new' | 'edit') => (dirty: boolean) => setDirtyForms((current) => (current[form] === dirty ? current : { ...current, [form]: dirty })),
    [],
  );
  const confirmReplacing = useConfirmReplacing();

  // A form that closes gives the focus back to the control that opened it: the project's
  // "Edit", or the button that opened the new-project form ("New project" above the list
  // once a project has been created, as an empty state's button goes away with it).
  const returnFocus = useFocusReturn();
  const newButton = useRef<HTMLButtonElement>(null);
  const newOpener = useRef<HTMLElement | null>(null);
  const editButtons = useRef(new Map<string, HTMLButtonElement>());
  const closeNew = (created: boolean) => {
    setCreatingOpen(false);
    const opener = newOpener.current;
    returnFocus(() => (!created && opener?.isConnected ? opener : newButton.current));
  };
  const closeEdit = (projectId: string) => {
    setEditing(null);
    returnFocus(() => editButtons.current.get(projectId));
  };

  // A project archived, restored or deleted leaves the list it was in once the list has loaded
  // again, and its card takes the focus with it: the focus goes to the card now at its place,
  // else the one before it, else the list; with the list gone, to the empty state's heading or
  // the page's. The place is noted before the request: the list may load again before the
  // request's answer is read. A dialog that asked first and whose opener has gone by the time
  // it closes gives the focus there too.
  const activeList = useRef<HTMLDivElement>(null);
  const archivedList = useRef<HTMLDivElement>(null);
  const emptyState = useRef<HTMLDivElement>(null);
  const pageTitle = useRef<HTMLHeadingElement>(null);
  const cards = useRef(new Map<string, HTMLElement>());
  const confirmPlace = useRef<Place | null>(null);
  const placeOf = (projectId: string): Place => {
    const card = cards.current.get(projectId);
    const list = card && archivedList.current?.contains(card) ? archivedList : activeList;
    return { projectId, list, index: card ? Array.prototype.indexOf.call(list.current?.children ?? [], card) : 0 };
  };
  const afterLeaving = ({ list, index }: Place) =>
    itemAfterRemoval(list.current, index) ?? headingOf(emptyState.current) ?? restingPlace(pageTitle.current);
  const focusAfterLeaving = (place: Place) =>
    returnFocus(
      () => afterLeaving(place),
      () => {
        const card = cards.current.get(place.projectId);
        return !card || !place.list.current?.contains(card);
      },
    );

  // `?new=1` opens an empty form once, then leaves the address.
  useEffect(() => {
    if (new URLSearchParams(location.search).get('new') !== '1') return;
    // opened from the address: "New project" above the list takes the focus back
    newOpener.current = null;
    setCreatingOpen(true);
    setFormKey((key) => key + 1);
    writeAddress((current) => {
      const params = new URLSearchParams(current.search);
      if (params.get('new') !== '1') return null;
      params.delete('new');
      return { search: params.toString() };
    });
  }, [location.search, writeAddress]);

  const items = useMemo(() => list?.items ?? [], [list]);
  const active = items.filter((project) => !project.archived_at && !project.deleted_at);
  const archived = items.filter((project) => project.archived_at && !project.deleted_at);
  // With no active project but archived ones, the archived section opens by itself.
  const showArchived = archivedOpen ?? (list ? active.length === 0 && archived.length > 0 : false);
  const here = `${location.pathname}${location.search}`;

  const startAction = () => setAlert(null);

  // Each answers what was stored, or null; the form closes (`onStored`) when nothing was typed
  // while it was sent. A new-project form that stays open with words typed meanwhile is the
  // form of the project it created: its next press saves that project.
  const [createdHere, setCreatedHere] = useState<{ form: number; id: string } | null>(null);
  const create = async (values: ProjectFormValues, base: Project | undefined): Promise<SubmitOutcome> => {
    if (createdHere?.form === formKey) return update(createdHere.id, values, base);
    startAction();
    const stored = await createProject(projectRequest(values, 'create'))
      .unwrap()
      .then(storedProject, () => null);
    if (!stored) {
      setAlert(t('create_failed'));
      return null;
    }
    setCreatedHere({ form: formKey, id: stored.id });
    return stored;
  };
  const closeCreated = () => {
    closeNew(true);
    setFormKey((key) => key + 1);
  };

  // built on the project as the form last knew it stored; refused when it was changed elsewhere since
  const update = async (projectId: string, values: ProjectFormValues, base: Project | undefined): Promise<SubmitOutcome> => {
    startAction();
    const request = projectRequest(values, 'edit');
    const outcome = await updateProject({ id: projectId, ...request, ...(base ? { base: baseFor(base, request) } : {}) })
      .unwrap()
      .then(storedProject, (error: unknown) => {
        const current = storedNowOf<Project>(error);
        return current ? { refused: storedProject(current) } : null;
      });
    if (!outcome) setAlert(t('save_failed'));
    return outcome;
  };

  const restore = async (project: Project) => {
    startAction();
    setRestoring(project.project_id);
    const place = placeOf(project.project_id);
    try {
      await unarchiveProject(project.project_id).unwrap();
      focusAfterLeaving(place);
    } catch {
      setAlert(t('restore_failed'));
    } finally {
      setRestoring(null);
    }
  };

  const askFirst = (kind: 'archive' | 'delete', project: Project) => {
    confirmPlace.current = placeOf(project.project_id);
    setConfirm({ kind, project });
  };

  const confirmAction = async () => {
    if (!confirm) return;
    const { kind, project } = confirm;
    startAction();
    try {
      if (kind === 'archive') await archiveProject(project.project_id).unwrap();
      else await deleteProject(project.project_id).unwrap();
      if (confirmPlace.current) focusAfterLeaving(confirmPlace.current);
    } catch {
      setAlert(t(kind === 'archive' ? 'archive_failed' : 'delete_failed'));
    } finally {
      setConfirm(null);
    }
  };

  // An open form stays as it is: only a closed one opens afresh.
  const openNew = () => {
    startAction();
    if (creatingOpen) return;
    newOpener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setCreatingOpen(true);
    setFormKey((key) => key + 1);
  };
  const toggleNew = () => {
    if (!creatingOpen) {
      openNew();
      return;
    }
    confirmReplacing(dirtyForms.new, () => {
      startAction();
      setCreatingOpen(false);
    });
  };

  const card = (project: Project) => {
    if (editing === project.project_id) {
      return (
        <ProjectForm
          key={project.project_id}
          initial={formOf(project)}
          stored={storedProject(project)}
          submitLabel={t('save')}
          sending={updating.isLoading}
          onSubmit={(values, base) => update(project.project_id, values, base)}
          onStored={() => closeEdit(project.project_id)}
          onCancel={() => closeEdit(project.project_id)}
          onDirtyChange={formDirty('edit')}
        />
      );
    }
    const href = addQueryParam(`/projects/${encodeURIComponent(project.project_id)}`, 'returnTo', here);
    const label = (action: string) => `${action}: ${project.name}`;
    const isArchived = Boolean(project.archived_at);
    return (
      <Card
        key={project.project_id}
        ref={(element: HTMLElement | null) => {
          if (element) cards.current.set(project.project_id, element);
          else cards.current.delete(project.project_id);
        }}
        className={styles.card}
        data-testid="project-card"
        data-archived={isArchived || undefined}
      >
        <div className={styles.cardHead}>
          <ProjectDot color={project.color} icon={project.icon} />
          <Link to={href} className={styles.cardTitle} data-testid="project-card-title">
            {project.name}
          </Link>
          <Link to={href} className={styles.view} aria-label={label(t('view'))}>
            {t('view')}
          </Link>
        </div>
        <p className={styles.description}>{project.description?.trim() || '-'}</p>
        <MetaLine>{formatProjectDate(project.created_at, locale)}</MetaLine>
        <div className={styles.cardActions}>
          <Button
            ref={(button) => {
              if (button) editButtons.current.set(project.project_id, button);
              else editButtons.current.delete(project.project_id);
            }}
            size="sm"
            aria-label={label(t('edit'))}
            onClick={() =>
              confirmReplacing(dirtyForms.edit, () => {
                startAction();
                setEditing(project.project_id);
              })
            }
          >
            {t('edit')}
          </Button>
          {isArchived ? (
            <Button size="sm" aria-label={label(t('unarchive'))} disabled={restoring === project.project_id} onClick={() => void restore(project)}>
              {restoring === project.project_id ? common('loading') : t('unarchive')}
            </Button>
          ) : (
            <Button size="sm" aria-label={label(t('archive'))} onClick={() => askFirst('archive', project)}>
              {t('archive')}
            </Button>
          )}
          <Button size="sm" variant="danger" aria-label={label(t('delete'))} onClick={() => askFirst('delete', project)}>
            {t('delete')}
          </Button>
        </div>
      </Card>
    );
  };

  let body;
  if (projects.isError && !list) {
    body = <ErrorState title={t('load_failed')} message={common('error_request_failed')} onRetry={() => void projects.refetch()} />;
  } else if (!list) {
    body = (
      <div role="status" aria-label={t('loading_projects')} className={styles.grid}>
        {[0, 1, 2].map((index) => (
          <Card key={index} as="div" className={styles.card}>
            <Skeleton width="60%" height={18} />
            <Skeleton height={14} />
            <Skeleton width="40%" height={12} />
          </Card>
        ))}
      </div>
    );
  } else {
    body = (
      <>
        {active.length === 0 ? (
          <div ref={emptyState}>
            <EmptyState
              icon={<FolderOpen size={40} aria-hidden="true" />}
              title={t('no_projects_yet')}
              description={t('empty_description')}
              primaryAction={{ label: t('new_project'), onClick: openNew }}
            />
          </div>
        ) : (
          <div ref={activeList} className={styles.grid} data-testid="active-projects">
            {active.map(card)}
          </div>
        )}
        {archived.length > 0 ? (
          <section>
            <Button variant="ghost" className={styles.archivedToggle} aria-expanded={showArchived} onClick={() => setArchivedOpen(!showArchived)}>
              {showArchived ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
              {t('archived_toggle', { count: archived.length })}
            </Button>
            {showArchived ? (
              <div ref={archivedList} className={styles.grid} data-testid="archived-projects">
                {archived.map(card)}
              </div>
            ) : null}
          </section>
        ) : null}
      </>
    );
  }

  const confirmName = confirm?.project.name ?? '';
  return (
    <PageFrame width="list">
      <PageHeader
        titleRef={pageTitle}
        title={t('title')}
        subtitle={t('manage_projects')}
        actions={
          <Button ref={newButton} variant="primary" aria-expanded={creatingOpen} onClick={toggleNew}>
            <Plus size={16} aria-hidden="true" />
            {t('new_project')}
          </Button>
        }
      />
      {alert ? (
        <div className={styles.alert}>
          <Notice tone="error" role="alert" data-testid="projects-alert">
            {alert}
          </Notice>
        </div>
      ) : null}
      {creatingOpen ? (
        <ProjectForm
          key={`new-${formKey}`}
          initial={EMPTY_PROJECT_FORM}
          submitLabel={createdHere?.form === formKey ? t('save') : t('new_project')}
          sending={creating.isLoading || updating.isLoading}
          onSubmit={create}
          onStored={closeCreated}
          onCancel={() => closeNew(false)}
          onDirtyChange={formDirty('new')}
        />
      ) : null}
      {body}
      <ConfirmDialog
        isOpen={confirm !== null}
        variant={confirm?.kind === 'delete' ? 'danger' : 'default'}
        title={confirm?.kind === 'delete' ? t('delete_title', { name: confirmName }) : t('archive_title', { name: confirmName })}
        description={confirm?.kind === 'delete' ? t('delete_description') : t('archive_description')}
        confirmLabel={confirm?.kind === 'delete' ? t('delete') : t('archive')}
        cancelLabel={common('cancel')}
        loading={archiving.isLoading || deleting.isLoading}
        testIdBase="project-confirm"
        onConfirm={() => void confirmAction()}
        onCancel={() => setConfirm(null)}
        returnFocus={() => (confirmPlace.current ? afterLeaving(confirmPlace.current) : null)}
      />
    </PageFrame>
  );
}
