import { useRef, type ReactNode } from 'react';
import type { FocusTarget } from '../lib/focus';
import { Button } from './Button';
import styles from './ConfirmDialog.module.css';
import { Modal } from './Modal';

export interface ConfirmDialogProps {
  isOpen: boolean;
  title: ReactNode;
  description: ReactNode;
  confirmLabel: ReactNode;
  cancelLabel: ReactNode;
  testIdBase?: string;
  variant?: 'default' | 'danger';
  loading?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  /** Where the focus goes on closing when the control that opened the dialog has gone (see `Modal`). */
  returnFocus?: FocusTarget;
  /** Where the focus goes when the dialog is cancelled, in place of where it was (when this finds an element). */
  cancelFocus?: FocusTarget;
}

export function ConfirmDialog({
  isOpen,
  title,
  description,
  confirmLabel,
  cancelLabel,
  testIdBase,
  variant = 'default',
  loading = false,
  onConfirm,
  onCancel,
  returnFocus,
  cancelFocus,
}: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  const cancelled = useRef(false);
  const cancel = () => {
    cancelled.current = true;
    onCancel();
  };
  return (
    <Modal
      open={isOpen}
      onOpenChange={(open) => {
        if (!open) cancel();
      }}
      locked={loading}
      returnFocus={returnFocus}
      title={title}
      description={description}
      width="md"
      data-testid={testIdBase}
      contentProps={{
        role: 'alertdialog',
        onOpenAutoFocus: (event) => {
          event.preventDefault();
          cancelled.current = false;
          cancelRef.current?.focus();
        },
        onCloseAutoFocus: (event) => {
          const target = cancelled.current ? cancelFocus?.() : null;
          cancelled.current = false;
          if (!target?.isConnected) return;
          event.preventDefault();
          target.focus();
        },
      }}
    >
      <div className={styles.actions}>
        <Button
          ref={cancelRef}
          onClick={cancel}
          disabled={loading}
          data-testid={testIdBase ? `${testIdBase}-cancel` : 'button'}
        >
          {cancelLabel}
        </Button>
        <Button
          variant={variant === 'danger' ? 'danger' : 'primary'}
          onClick={onConfirm}
          disabled={loading}
          loading={loading}
          data-testid={testIdBase ? `${testIdBase}-confirm` : 'button'}
        >
          {confirmLabel}
        </Button>
      </div>
    </Modal>
  );
}
