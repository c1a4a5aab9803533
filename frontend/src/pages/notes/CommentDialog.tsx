import type { Ref } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../components/Button';
import { Notice, TextInput } from '../../components/Controls';
import { Modal } from '../../components/Modal';
import type { CommentDraft, KeptComment } from './useComments';
import styles from './notes.module.css';

/** "Add a comment:" with a text field; Enter submits a text that is not blank. */
export function CommentDialog({
  fieldRef,
  draft,
  onChange,
  onCancel,
  onSubmit,
}: {
  fieldRef?: Ref<HTMLInputElement>;
  draft: CommentDraft | null;
  onChange: (text: string) => void;
  onCancel: () => void;
  onSubmit: () => void;
}) {
  const t = useTranslations('notes');
  const common = useTranslations('common');
  const text = draft?.text ?? '';
  return (
    <Modal
      open={draft !== null}
      onOpenChange={(next) => {
        if (!next) onCancel();
      }}
      title={t('comment_prompt')}
      width="md"
      data-testid="comment-dialog"
    >
      <form
        className={styles.commentForm}
        onSubmit={(event) => {
          event.preventDefault();
          onSubmit();
        }}
      >
        <TextInput ref={fieldRef} value={text} onChange={(event) => onChange(event.target.value)} aria-label={t('comment_prompt')} autoFocus />
        <div className={styles.dialogActions}>
          <Button onClick={onCancel}>{common('cancel')}</Button>
          <Button type="submit" variant="primary" disabled={!text.trim()}>
            {t('add_comment')}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

/** The comments whose save failed, each with its passage, to send again or discard. */
export function KeptComments({
  ref,
  kept,
  onRetry,
  onDiscard,
}: {
  ref?: Ref<HTMLDivElement>;
  kept: KeptComment[];
  onRetry: (key: number) => void;
  onDiscard: (key: number) => void;
}) {
  const t = useTranslations('notes');
  const common = useTranslations('common');
  if (kept.length === 0) return null;
  return (
    <div ref={ref} className={styles.keptComments} data-testid="kept-comments">
      {kept.map((entry) => (
        <Notice key={entry.key} tone="error" title={<span role="alert">{t('comment_not_saved')}</span>} data-testid="kept-comment">
          <span className={styles.keptQuote}>{t('comment_on', { quote: entry.selection.text })}</span>
          <span className={styles.keptText}>{entry.text}</span>
          <span className={styles.keptActions}>
            <Button size="sm" variant="primary" loading={entry.sending} onClick={() => onRetry(entry.key)}>
              {entry.sending ? t('saving') : common('try_again')}
            </Button>
            <Button size="sm" variant="ghost" disabled={entry.sending} onClick={() => onDiscard(entry.key)}>
              {t('discard_comment')}
            </Button>
          </span>
        </Notice>
      ))}
    </div>
  );
}
