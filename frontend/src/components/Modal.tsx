import type * as Dialog from '@radix-ui/react-dialog';
import { useEffect, useLayoutEffect, useRef, useState, type ComponentPropsWithoutRef, type ReactNode } from 'react';
import { lazyModule } from '../lib/lazyModule';
import type { FocusTarget } from '../lib/focus';

// Modal dialogs share one primitive: it traps Tab, closes on Escape only when
// it is the topmost dialog, locks page scrolling and returns the focus to the
// element that had it. The dialogs here open from buttons, menus and shortcuts
// rather than from a dialog trigger, so the element to return to is noted when
// the dialog opens; a dialog that opened with no control focused (from the
// address) or whose control has gone names where the focus goes instead
// (`returnFocus`). The primitive (ModalDialog.tsx) is a chunk of its own: it
// loads when the page is idle after it shows, or when a dialog opens first.

export interface ModalProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  /** Hide the title and description visually; they still label the dialog. */
  hideHeader?: boolean;
  width?: 'sm' | 'md' | 'lg' | 'xl' | 'sheet' | 'drawer';
  /** Escape and outside presses do nothing while set. */
  locked?: boolean;
  /** Where the focus goes on closing when no control had it as the dialog opened, or that control has gone. */
  returnFocus?: FocusTarget;
  children?: ReactNode;
  contentProps?: Omit<ComponentPropsWithoutRef<typeof Dialog.Content>, 'children' | 'className'>;
  'data-testid'?: string;
}

type DialogModule = typeof import('./ModalDialog');

const dialogModule = lazyModule(() => import('./ModalDialog'));

/** Loads the dialog primitive; dialogs rendered after it resolves open at once. */
export const loadDialog = dialogModule.load;

// Loaded ahead once the page is idle, so that a dialog opens at once.
if (typeof window !== 'undefined') {
  const idle = (window as { requestIdleCallback?: (run: () => void, options?: { timeout: number }) => number }).requestIdleCallback;
  if (idle) idle(() => void loadDialog(), { timeout: 3000 });
  else window.setTimeout(() => void loadDialog(), 1500);
}

export function Modal(props: ModalProps) {
  const { open } = props;
  const [fetched, setFetched] = useState<DialogModule | null>(() => dialogModule.loaded());
  // loaded ahead since this dialog first rendered, or on its first opening
  const dialog = fetched ?? dialogModule.loaded();
  const opener = useRef<HTMLElement | null>(null);
  // runs before the dialog moves the focus inside itself
  useLayoutEffect(() => {
    if (!open) return;
    const active = document.activeElement;
    opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
  }, [open]);
  useEffect(() => {
    if (!open || dialog) return;
    let current = true;
    void loadDialog().then((module) => {
      if (current) setFetched(module);
    });
    return () => {
      current = false;
    };
  }, [open, dialog]);
  if (!dialog) return null;
  return <dialog.ModalDialog {...props} opener={opener} />;
}

/** Closes the dialog it sits in; it renders only inside an open dialog, so the primitive has loaded. */
export function ModalClose(props: ComponentPropsWithoutRef<typeof Dialog.Close>) {
  const loaded = dialogModule.loaded();
  if (!loaded) return null;
  return <loaded.ModalClose {...props} />;
}

/** True while any modal dialog is open in the page. */
export function isModalOpen(): boolean {
  return typeof document !== 'undefined' && document.querySelector('[aria-modal="true"]') !== null;
}
