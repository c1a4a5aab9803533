import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useBlocker, useNavigate, type Location } from 'react-router';
import { useTranslations } from 'use-intl';
import { CONFIRM_AUTH_NAVIGATION_EVENT, onWindowEvent } from '../../api/windowEvents';
import { ConfirmDialog } from '../../components/ConfirmDialog';

// Guards unsaved work. In-app navigations (links, programmatic moves, the
// browser's back and forward buttons) are held by the router's blocker and
// asked about; leaving or reloading the page triggers the browser's own
// confirmation; the 401 redirect asks through "lumeth:confirm-auth-navigation".

interface UnsavedChangesState {
  setDirty: (dirty: boolean) => void;
  confirmIfDirty: (target?: string) => Promise<boolean>;
}

const UnsavedChangesContext = createContext<UnsavedChangesState | null>(null);

function useUnsavedChanges(): UnsavedChangesState {
  const value = useContext(UnsavedChangesContext);
  if (!value) throw new Error('useUnsavedChanges must be used within an UnsavedChangesProvider');
  return value;
}

/** A page reports whether it holds unsaved changes; leaving the page reports false. */
export function useRegisterUnsavedChanges(dirty: boolean): void {
  const { setDirty } = useUnsavedChanges();
  useEffect(() => {
    setDirty(dirty);
    return () => setDirty(false);
  }, [dirty, setDirty]);
}

/** Resolves true at once when nothing is dirty, else asks the user. */
export function useConfirmIfDirty(): (target?: string) => Promise<boolean> {
  return useUnsavedChanges().confirmIfDirty;
}

const differs = (a: Location, b: Location) => a.pathname !== b.pathname || a.search !== b.search || a.hash !== b.hash;

interface Question {
  resolve: (answer: boolean) => void;
  target?: string;
}

export function UnsavedChangesProvider({ children }: { children: ReactNode }) {
  const t = useTranslations('common');
  const navigate = useNavigate();
  const dirtyRef = useRef(false);
  const [question, setQuestion] = useState<Question | null>(null);
  const questionRef = useRef<Question | null>(null);

  const setDirty = useCallback((dirty: boolean) => {
    dirtyRef.current = dirty;
  }, []);

  const blocker = useBlocker(({ currentLocation, nextLocation }) => dirtyRef.current && differs(currentLocation, nextLocation));

  const confirmIfDirty = useCallback((target?: string) => {
    if (!dirtyRef.current) return Promise.resolve(true);
    questionRef.current?.resolve(false);
    return new Promise<boolean>((resolve) => {
      const next = { resolve, target };
      questionRef.current = next;
      setQuestion(next);
    });
  }, []);

  useEffect(() => {
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (!dirtyRef.current) return;
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, []);

  useEffect(
    () =>
      onWindowEvent(CONFIRM_AUTH_NAVIGATION_EVENT, (detail, event) => {
        event.preventDefault();
        void confirmIfDirty().then((answer) => detail.resolve?.(answer));
      }),
    [confirmIfDirty],
  );

  const finishQuestion = (answer: boolean) => {
    const current = questionRef.current;
    questionRef.current = null;
    setQuestion(null);
    current?.resolve(answer);
    return current;
  };

  const onLeave = () => {
    dirtyRef.current = false;
    if (questionRef.current) {
      const current = finishQuestion(true);
      if (current?.target) navigate(current.target);
      return;
    }
    if (blocker.state === 'blocked') blocker.proceed();
  };

  const onStay = () => {
    if (questionRef.current) finishQuestion(false);
    if (blocker.state === 'blocked') blocker.reset();
  };

  const value = useMemo(() => ({ setDirty, confirmIfDirty }), [setDirty, confirmIfDirty]);

  return (
    <UnsavedChangesContext.Provider value={value}>
      {children}
      <ConfirmDialog
        isOpen={question !== null || blocker.state === 'blocked'}
        title={t('unsaved_changes_title')}
        description={t('unsaved_changes_description')}
        confirmLabel={t('leave')}
        cancelLabel={t('stay')}
        variant="danger"
        testIdBase="unsaved-changes"
        onConfirm={onLeave}
        onCancel={onStay}
      />
    </UnsavedChangesContext.Provider>
  );
}
