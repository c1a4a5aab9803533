import { useId, useState, type FormEvent } from 'react';
import { useTranslations } from 'use-intl';
import type { ContextCard } from '../../../api/records';
import { Button, Form, FormField, Modal, Notice, TextArea, TextInput } from '../../../components';
import { cardInsightRequest, hasEvidence } from '../../../features/sessions';
import { useCreateInsightMutation } from '../../../features/insights';
import { useProject } from '../../../layout';
import styles from './ContextPanel.module.css';

export interface SaveInsightDialogProps {
  /** The card whose statement is saved; the dialog is closed while null. */
  card: ContextCard | null;
  onClose: () => void;
}

export function SaveInsightDialog({ card, onClose }: SaveInsightDialogProps) {
  const t = useTranslations('session_context');
  return (
    <Modal open={card !== null} onOpenChange={(open) => (open ? undefined : onClose())} title={t('dialog_title')} data-testid="save-insight-dialog">
      {card ? <SaveInsightForm key={card.card_id} card={card} onClose={onClose} /> : null}
    </Modal>
  );
}

function SaveInsightForm({ card, onClose }: { card: ContextCard; onClose: () => void }) {
  const t = useTranslations('session_context');
  const { scope } = useProject();
  const [title, setTitle] = useState(card.title ?? '');
  const [statement, setStatement] = useState(card.snippet ?? '');
  const [failed, setFailed] = useState(false);
  const [createInsight, { isLoading }] = useCreateInsightMutation();
  const titleId = useId();
  const statementId = useId();
  const evidence = hasEvidence(card);
  const ready = evidence && title.trim() !== '' && statement.trim() !== '' && !isLoading;

  // The dialog closes when the insight is saved: while the request runs the fields take no
  // input, so that nothing typed after the request was built is lost.
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!ready) return;
    setFailed(false);
    const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
    try {
      await createInsight(cardInsightRequest(card, title, statement, projectId)).unwrap();
      onClose();
    } catch {
      setFailed(true);
    }
  };

  return (
    <Form onSubmit={(event) => void submit(event)} className={styles.dialogForm}>
      <FormField label={t('field_title')} htmlFor={titleId} required>
        <TextInput id={titleId} value={title} required readOnly={isLoading} onChange={(event) => setTitle(event.target.value)} />
      </FormField>
      <FormField label={t('field_statement')} htmlFor={statementId} required>
        <TextArea id={statementId} rows={3} value={statement} required readOnly={isLoading} onChange={(event) => setStatement(event.target.value)} />
      </FormField>
      <p className={styles.evidenceFrom}>
        {t('evidence_from')} <strong>{card.title}</strong>
      </p>
      {evidence ? null : (
        <Notice tone="warn" role="alert">
          {t('missing_evidence')}
        </Notice>
      )}
      {failed ? (
        <Notice tone="error" role="alert">
          {t('save_failed')}
        </Notice>
      ) : null}
      <div className={styles.dialogActions}>
        <Button type="button" variant="ghost" onClick={onClose}>
          {t('cancel')}
        </Button>
        <Button type="submit" variant="primary" disabled={!ready}>
          {isLoading ? t('saving') : t('save_insight')}
        </Button>
      </div>
    </Form>
  );
}
