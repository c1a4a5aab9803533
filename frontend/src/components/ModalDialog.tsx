import * as Dialog from '@radix-ui/react-dialog';
import type { RefObject } from 'react';
import type { ModalProps } from './Modal';
import styles from './Modal.module.css';

// The dialog primitive behind `Modal` (see Modal.tsx), a chunk of its own that
// loads when a dialog first opens.

export function ModalDialog({
  open,
  onOpenChange,
  title,
  description,
  hideHeader,
  width = 'md',
  locked,
  returnFocus,
  children,
  contentProps,
  'data-testid': testId,
  opener,
}: ModalProps & { opener: RefObject<HTMLElement | null> }) {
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
            const target = opener.current?.isConnected ? opener.current : returnFocus?.();
            opener.current = null;
            target?.focus();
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
