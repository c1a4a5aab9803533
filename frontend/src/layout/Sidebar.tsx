import { PanelLeftClose, PanelLeftOpen, Plus, Settings } from 'lucide-react';
import { Link, useLocation } from 'react-router';
import { useTranslations } from 'use-intl';
import { OPEN_CAPTURE_EVENT, dispatchWindowEvent } from '../api/windowEvents';
import { BrandMark, Wordmark } from '../components/Brand';
import { isNavItemActive, NAV_ITEMS } from './navItems';
import { ScopeSwitcher } from './project/ScopeSwitcher';
import styles from './Sidebar.module.css';

export function CaptureButton({ compact = false, onActivate }: { compact?: boolean; onActivate?: () => void }) {
  const t = useTranslations('nav');
  return (
    <button
      type="button"
      className={styles.capture}
      aria-label={compact ? t('capture') : undefined}
      title={compact ? t('capture') : undefined}
      onClick={() => {
        onActivate?.();
        dispatchWindowEvent(OPEN_CAPTURE_EVENT, {});
      }}
      data-testid="capture-button"
    >
      <Plus size={16} aria-hidden="true" />
      {compact ? null : <span>{t('capture')}</span>}
    </button>
  );
}

/** The navigation items; collapsed, they show their icons and carry their label as title and name. */
export function NavItems({ compact = false, onNavigate }: { compact?: boolean; onNavigate?: () => void }) {
  const nav = useTranslations('nav');
  const projects = useTranslations('projects');
  const { pathname } = useLocation();
  return (
    <ul className={styles.items}>
      {NAV_ITEMS.map(({ to, namespace, labelKey, Icon }) => {
        const label = namespace === 'nav' ? nav(labelKey) : projects(labelKey);
        const active = isNavItemActive(to, pathname);
        return (
          <li key={to}>
            <Link
              to={to}
              className={[styles.item, active ? styles.active : ''].join(' ')}
              aria-current={active ? 'page' : undefined}
              aria-label={compact ? label : undefined}
              title={compact ? label : undefined}
              onClick={onNavigate}
            >
              <Icon size={18} aria-hidden="true" />
              {compact ? null : <span>{label}</span>}
            </Link>
          </li>
        );
      })}
    </ul>
  );
}

export function SettingsLink({ compact = false, onNavigate }: { compact?: boolean; onNavigate?: () => void }) {
  const t = useTranslations('nav');
  const { pathname } = useLocation();
  const active = isNavItemActive('/settings', pathname);
  return (
    <Link
      to="/settings"
      className={[styles.item, active ? styles.active : ''].join(' ')}
      aria-current={active ? 'page' : undefined}
      aria-label={compact ? t('settings') : undefined}
      title={compact ? t('settings') : undefined}
      onClick={onNavigate}
    >
      <Settings size={18} aria-hidden="true" />
      {compact ? null : <span>{t('settings')}</span>}
    </Link>
  );
}

export function BrandLink({ compact = false, onNavigate }: { compact?: boolean; onNavigate?: () => void }) {
  const common = useTranslations('common');
  return (
    <Link to="/sessions" className={styles.brand} aria-label={common('app_name')} onClick={onNavigate}>
      <BrandMark size={20} animation="idle" />
      {compact ? null : <Wordmark />}
    </Link>
  );
}

export function Sidebar({ collapsed, onToggle }: { collapsed: boolean; onToggle: () => void }) {
  const t = useTranslations('nav');
  const ToggleIcon = collapsed ? PanelLeftOpen : PanelLeftClose;
  return (
    <aside className={[styles.sidebar, collapsed ? styles.collapsed : ''].join(' ')} data-testid="sidebar">
      <div className={styles.header}>
        <BrandLink compact={collapsed} />
        <ScopeSwitcher compact={collapsed} />
      </div>
      <nav id="desktop-sidebar-nav" aria-label={t('navigation')} className={styles.nav}>
        <CaptureButton compact={collapsed} />
        <NavItems compact={collapsed} />
      </nav>
      <div className={styles.footer}>
        <SettingsLink compact={collapsed} />
        <button
          type="button"
          className={styles.item}
          onClick={onToggle}
          aria-label={collapsed ? t('expand_sidebar') : t('collapse_sidebar')}
          aria-expanded={!collapsed}
          aria-controls="desktop-sidebar-nav"
          title={collapsed ? t('expand_sidebar') : t('collapse_sidebar')}
        >
          <ToggleIcon size={18} aria-hidden="true" />
          {collapsed ? null : <span>{t('collapse')}</span>}
        </button>
      </div>
    </aside>
  );
}
