import { useState } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import { TextInput } from '../../components/Controls';
import { Modal } from '../../components/Modal';
import styles from './notes.module.css';

/** "Add a comment:" with a text field; Enter submits a text that is not blank. */
export function CommentDialog({ open, onCancel, onSubmit }: { open: boolean; onCancel: () => void; onSubmit: (comment: string) => void }) {
  const t = useTranslations('notes');
  const common = useTranslations('common');
  const [text, setText] = useState('');
  const submit = () => {
    const comment = text.trim();
    if (!comment) return;
    setText('');
    onSubmit(comment);
  };
  return (
    <Modal
      open={open}
      onOpenChange={(next) => {
        if (!next) {
          setText('');
          onCancel();
        }
      }}
      title={t('comment_prompt')}
      width="md"
      data-testid="comment-dialog"
    >
      <form
        className={styles.commentForm}
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        <TextInput value={text} onChange={(event) => setText(event.target.value)} aria-label={t('comment_prompt')} autoFocus />
        <div className={styles.dialogActions}>
          <Button
            onClick={() => {
              setText('');
              onCancel();
            }}
          >
            {common('cancel')}
          </Button>
          <Button type="submit" variant="primary" disabled={!text.trim()}>
            {t('add_comment')}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
