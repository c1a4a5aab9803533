import * as Dialog from '@radix-ui/react-dialog';
import { useLayoutEffect, useRef, type ComponentPropsWithoutRef, type ReactNode } from 'react';
import styles from './Modal.module.css';

// Modal dialogs share one primitive: it traps Tab, closes on Escape only when
// it is the topmost dialog, locks page scrolling and returns the focus to the
// element that had it. The dialogs here open from buttons, menus and shortcuts
// rather than from a dialog trigger, so the element to return to is noted when
// the dialog opens.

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
  children?: ReactNode;
  contentProps?: Omit<ComponentPropsWithoutRef<typeof Dialog.Content>, 'children' | 'className'>;
  'data-testid'?: string;
}

export function Modal({
  open,
  onOpenChange,
  title,
  description,
  hideHeader,
  width = 'md',
  locked,
  children,
  contentProps,
  'data-testid': testId,
}: ModalProps) {
  const opener = useRef<HTMLElement | null>(null);
  // runs before the dialog moves the focus inside itself
  useLayoutEffect(() => {
    if (!open) return;
    const active = document.activeElement;
    opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
  }, [open]);
  const { onCloseAutoFocus, ...otherContentProps } = contentProps ?? {};

  return (
    <Dialog.Root open={open} onOpenChange={(next) => (locked && !next ? undefined : onOpenChange(next))}>
      <Dialog.Portal>
        <Dialog.Overlay className={styles.overlay} />
        <Dialog.Content
          aria-modal="true"
          data-testid={testId}
          className={[styles.content, styles[width]].join(' ')}
          {...(description ? {} : { 'aria-describedby': undefined })}
          {...otherContentProps}
          onCloseAutoFocus={(event) => {
            onCloseAutoFocus?.(event);
            if (event.defaultPrevented) return;
            event.preventDefault();
            if (opener.current?.isConnected) opener.current.focus();
            opener.current = null;
          }}
        >
          <Dialog.Title className={hideHeader ? 'sr-only' : styles.title}>{title}</Dialog.Title>
          {description ? (
            <Dialog.Description className={hideHeader ? 'sr-only' : styles.description}>{description}</Dialog.Description>
          ) : null}
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export const ModalClose = Dialog.Close;

/** True while any modal dialog is open in the page. */
export function isModalOpen(): boolean {
  return typeof document !== 'undefined' && document.querySelector('[aria-modal="true"]') !== null;
}
