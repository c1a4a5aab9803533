import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { matchPath, useLocation, useNavigate } from 'react-router';
import {
  dispatchWindowEvent,
  FOCUS_SEARCH_EVENT,
  FORCE_SAVE_EVENT,
  onWindowEvent,
  OPEN_CAPTURE_EVENT,
  OPEN_SHORTCUTS_EVENT,
} from '../api/windowEvents';
import { isModalOpen } from '../components/Modal';
import { isCompositionKey } from '../lib/keys';
import { readString, SIDEBAR_COLLAPSED_STORAGE_KEY, writeString } from '../lib/storage';
import { NARROW_QUERY, useMediaQuery } from '../lib/useMediaQuery';
import { CaptureSheet } from './CaptureSheet';
import { MobileNav } from './MobileNav';
import { isEditable, matchShortcut } from './shortcuts';
import { ShortcutsDialog } from './ShortcutsDialog';
import { Sidebar } from './Sidebar';
import { ToastViewport } from './ToastViewport';
import { TopBar } from './TopBar';
import { useConfirmIfDirty } from './unsaved/UnsavedChangesProvider';
import styles from './AppFrame.module.css';

function useGlobalShortcuts() {
  const navigate = useNavigate();
  const location = useLocation();
  const confirmIfDirty = useConfirmIfDirty();

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      // no shortcut over a dialog, nor from a key of an input method's composition
      if (isModalOpen() || isCompositionKey(event)) return;
      const action = matchShortcut(event, {
        targetEditable: isEditable(event.target),
        focusEditable: isEditable(document.activeElement),
        pathname: location.pathname,
      });
      if (!action) return;
      event.preventDefault();
      switch (action) {
        case 'open-shortcuts':
          dispatchWindowEvent(OPEN_SHORTCUTS_EVENT, {});
          break;
        case 'focus-search':
          dispatchWindowEvent(FOCUS_SEARCH_EVENT, {});
          break;
        case 'open-capture':
          dispatchWindowEvent(OPEN_CAPTURE_EVENT, {});
          break;
        case 'force-save':
          dispatchWindowEvent(FORCE_SAVE_EVENT, {});
          break;
        case 'new-session':
          void confirmIfDirty().then((ok) => {
            if (ok) navigate('/sessions?start=1');
          });
          break;
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [location.pathname, navigate, confirmIfDirty]);
}

export function AppFrame({ children }: { children: ReactNode }) {
  const narrow = useMediaQuery(NARROW_QUERY);
  const { pathname } = useLocation();
  const [collapsed, setCollapsed] = useState(() => readString(SIDEBAR_COLLAPSED_STORAGE_KEY) === 'true');
  const [menuOpen, setMenuOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const wide = matchPath('/sessions/:id', pathname) !== null && pathname !== '/sessions/new';

  useGlobalShortcuts();

  useEffect(() => onWindowEvent(OPEN_SHORTCUTS_EVENT, () => setShortcutsOpen(true)), []);

  // Widening the window past the breakpoint closes the drawer.
  useEffect(() => {
    if (!narrow) setMenuOpen(false);
  }, [narrow]);

  const toggleSidebar = useCallback(() => {
    setCollapsed((current) => {
      writeString(SIDEBAR_COLLAPSED_STORAGE_KEY, current ? 'false' : 'true');
      return !current;
    });
  }, []);

  return (
    <div
      className={[styles.frame, narrow ? styles.narrow : '', collapsed ? styles.collapsed : ''].join(' ')}
      data-testid="app-frame"
    >
      {narrow ? null : <Sidebar collapsed={collapsed} onToggle={toggleSidebar} />}
      <div className={styles.column}>
        <TopBar narrow={narrow} onOpenMenu={() => setMenuOpen(true)} />
        <main id="main-content" tabIndex={-1} className={[styles.main, wide ? styles.wide : ''].join(' ')} data-wide={wide || undefined}>
          {children}
        </main>
      </div>
      {narrow ? <MobileNav open={menuOpen} onOpenChange={setMenuOpen} /> : null}
      <ShortcutsDialog open={shortcutsOpen} onOpenChange={setShortcutsOpen} />
      <CaptureSheet />
      <ToastViewport />
    </div>
  );
}
