import { ArrowLeft, Check, Plus } from 'lucide-react';
import * as Popover from '@radix-ui/react-popover';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { isCompositionKey } from '../../lib/keys';
import { useProject } from './ProjectProvider';
import { DEFAULT_SCOPE, scopeFromSelection, type Scope } from './scope';
import { ScopeTriggerFace } from './ScopeTriggerFace';
import { useScopeLabel } from './useScopeLabel';
import styles from './Scope.module.css';

type View = 'list' | 'multi';

/** Moves the focus among the popover's items: arrows wrap, Home and End jump. */
function moveFocus(container: HTMLElement | null, key: string): boolean {
  if (!container) return false;
  const items = Array.from(container.querySelectorAll<HTMLElement>('[data-scope-item]:not([aria-disabled="true"])'));
  if (items.length === 0) return false;
  const current = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (key === 'ArrowDown') next = current < 0 ? 0 : (current + 1) % items.length;
  else if (key === 'ArrowUp') next = current < 0 ? items.length - 1 : (current - 1 + items.length) % items.length;
  else if (key === 'Home') next = 0;
  else if (key === 'End') next = items.length - 1;
  else return false;
  items[next]?.focus();
  return true;
}

/** The scope picker on the Radix popover; `ScopeSwitcher` loads it. */
export function ScopeSwitcherPopover({ compact = false }: { compact?: boolean }) {
  const t = useTranslations('projects');
  const { scope, setScope, activeProjects } = useProject();
  const { label } = useScopeLabel();
  const [open, setOpen] = useState(false);
  const [view, setView] = useState<View>('list');
  const [selection, setSelection] = useState<string[]>([]);
  const popoverRef = useRef<HTMLDivElement>(null);
  // a link that leads away closes the popover without taking the focus back to the button
  const returnFocus = useRef(true);

  const setOpenState = (next: boolean) => {
    setOpen(next);
    if (!next) setView('list');
  };

  const close = (focusTrigger = true) => {
    returnFocus.current = focusTrigger;
    setOpenState(false);
  };

  const choose = (next: Scope) => {
    setScope(next);
    close();
  };

  // Opening focuses the chosen option (or the first); multi-selection focuses its first checkbox.
  useEffect(() => {
    if (!open) return;
    const container = popoverRef.current;
    const target =
      view === 'list'
        ? (container?.querySelector<HTMLElement>('[role="option"][aria-selected="true"]') ??
          container?.querySelector<HTMLElement>('[data-scope-item]'))
        : container?.querySelector<HTMLElement>('[role="menuitemcheckbox"]');
    target?.focus();
  }, [open, view]);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (isCompositionKey(event)) return;
    if (moveFocus(popoverRef.current, event.key)) {
      event.preventDefault();
      return;
    }
    if ((event.key === 'Enter' || event.key === ' ') && event.target instanceof HTMLElement) {
      if (event.target.dataset.scopeItem !== undefined) {
        event.preventDefault();
        event.target.click();
      }
    }
  };

  const openMulti = () => {
    setSelection(
      scope.scopeMode === 'projects' ? [...scope.projectIds] : scope.scopeMode === 'project' && scope.projectId ? [scope.projectId] : [],
    );
    setView('multi');
  };

  const toggle = (id: string) =>
    setSelection((current) => (current.includes(id) ? current.filter((x) => x !== id) : [...current, id]));

  const isSelected = (candidate: 'all' | 'global' | string) => {
    if (candidate === 'all') return scope.scopeMode === 'all';
    if (candidate === 'global') return scope.scopeMode === 'global';
    return scope.scopeMode === 'project' && scope.projectId === candidate;
  };

  const triggerLabel = compact ? t('scope_label', { label }) : undefined;

  return (
    <Popover.Root open={open} onOpenChange={setOpenState}>
      <Popover.Trigger
        className={compact ? styles.compactTrigger : styles.trigger}
        aria-label={triggerLabel}
        title={triggerLabel}
        data-testid="scope-switcher"
      >
        <ScopeTriggerFace compact={compact} />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          ref={popoverRef}
          className={styles.popover}
          aria-label={t('scope')}
          side="bottom"
          align="start"
          sideOffset={4}
          onKeyDown={onKeyDown}
          // the list focuses its chosen option itself (below)
          onOpenAutoFocus={(event) => event.preventDefault()}
          onCloseAutoFocus={(event) => {
            if (!returnFocus.current) event.preventDefault();
            returnFocus.current = true;
          }}
        >
          {view === 'list' ? (
            <>
              <div role="listbox" aria-label={t('scope')}>
                <ScopeOption selected={isSelected('all')} onChoose={() => choose(DEFAULT_SCOPE)} label={t('all_projects')} />
                <ScopeOption
                  selected={isSelected('global')}
                  onChoose={() => choose({ scopeMode: 'global', projectId: null, projectIds: [] })}
                  label={t('no_project')}
                />
                {activeProjects.map((project) => (
                  <ScopeOption
                    key={project.project_id}
                    selected={isSelected(project.project_id)}
                    onChoose={() => choose({ scopeMode: 'project', projectId: project.project_id, projectIds: [] })}
                    label={project.name}
                    color={project.color ?? undefined}
                  />
                ))}
              </div>
              {activeProjects.length >= 2 ? (
                <>
                  <div role="separator" className={styles.separator} />
                  <button type="button" data-scope-item="" className={styles.action} onClick={openMulti}>
                    {scope.scopeMode === 'projects' ? t('edit_selected') : t('select_multiple')}
                  </button>
                </>
              ) : null}
              <div role="separator" className={styles.separator} />
              <Link to="/projects?new=1" data-scope-item="" className={styles.action} onClick={() => close(false)}>
                <Plus size={14} aria-hidden="true" />
                {t('new_project')}
              </Link>
              <Link to="/projects" data-scope-item="" className={styles.action} onClick={() => close(false)}>
                {t('manage_projects')}
              </Link>
            </>
          ) : (
            <div role="menu" aria-label={t('select_projects')}>
              <div className={styles.menuHeader}>
                <button type="button" data-scope-item="" className={styles.back} onClick={() => setView('list')}>
                  <ArrowLeft size={14} aria-hidden="true" />
                  {t('back')}
                </button>
                <span className={styles.menuTitle}>{t('select_projects')}</span>
              </div>
              {activeProjects.length === 0 ? <p className={styles.empty}>{t('no_projects_yet')}</p> : null}
              {activeProjects.map((project) => {
                const checked = selection.includes(project.project_id);
                return (
                  <div
                    key={project.project_id}
                    role="menuitemcheckbox"
                    aria-checked={checked}
                    tabIndex={-1}
                    data-scope-item=""
                    className={styles.option}
                    onClick={() => toggle(project.project_id)}
                  >
                    <span className={styles.checkbox} aria-hidden="true">
                      {checked ? <Check size={12} /> : null}
                    </span>
                    {project.color ? (
                      <span className={styles.colorDot} style={{ background: project.color }} aria-hidden="true" />
                    ) : null}
                    <span>{project.name}</span>
                  </div>
                );
              })}
              <div className={styles.menuFooter}>
                <button
                  type="button"
                  data-scope-item=""
                  aria-disabled={selection.length === 0}
                  disabled={selection.length === 0}
                  className={styles.action}
                  onClick={() => setSelection([])}
                >
                  {t('clear')}
                </button>
                <button
                  type="button"
                  data-scope-item=""
                  className={styles.apply}
                  onClick={() => choose(scopeFromSelection(selection))}
                >
                  {t('apply')}
                </button>
              </div>
            </div>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function ScopeOption({
  selected,
  onChoose,
  label,
  color,
}: {
  selected: boolean;
  onChoose: () => void;
  label: string;
  color?: string;
}) {
  return (
    <div role="option" aria-selected={selected} tabIndex={-1} data-scope-item="" className={styles.option} onClick={onChoose}>
      {color ? <span className={styles.colorDot} style={{ background: color }} aria-hidden="true" /> : null}
      <span className={styles.optionLabel}>{label}</span>
      {selected ? <Check size={14} aria-hidden="true" /> : null}
    </div>
  );
}
