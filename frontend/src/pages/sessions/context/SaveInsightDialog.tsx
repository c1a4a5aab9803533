import { useEffect, useId, useRef, useState, type FormEvent, type RefObject } from 'react';
import { useTranslations } from 'use-intl';
import type { ContextCard } from '../../../api/records';
import { Button, Form, FormField, Modal, Notice, TextArea, TextInput } from '../../../components';
import { cardInsightRequest, hasEvidence } from '../../../features/sessions';
import { useCreateInsightMutation, useUpdateInsightMutation } from '../../../features/insights';
import { useConfirmReplacing, useProject, useRegisterUnsavedChanges, useSaveInFlight, useWordsField } from '../../../layout';
import type { FocusTarget } from '../../../lib/focus';
import styles from './ContextPanel.module.css';

export interface SaveInsightDialogProps {
  /** The card whose statement is saved; the dialog is closed while null. */
  card: ContextCard | null;
  onClose: () => void;
  /** The card's statement is stored as the insight `insightId` (once, as it is made). */
  onSaved?: (card: ContextCard, insightId: string) => void;
  /** Where the focus goes on closing when the control that opened the dialog has gone. */
  returnFocus?: FocusTarget;
}

export function SaveInsightDialog({ card, onClose, onSaved, returnFocus }: SaveInsightDialogProps) {
  const t = useTranslations('session_context');
  // Escape and a press outside close the dialog as Cancel does; the form asks first, as the
  // leave guard does, when it holds words not stored
  const closing = useRef<(() => void) | null>(null);
  return (
    <Modal
      open={card !== null}
      onOpenChange={(open) => (open ? undefined : (closing.current ?? onClose)())}
      title={t('dialog_title')}
      returnFocus={returnFocus}
      data-testid="save-insight-dialog"
    >
      {card ? <SaveInsightForm key={card.card_id} card={card} onClose={onClose} onSaved={onSaved} closing={closing} /> : null}
    </Modal>
  );
}

function SaveInsightForm({
  card,
  onClose,
  onSaved,
  closing,
}: {
  card: ContextCard;
  onClose: () => void;
  onSaved?: (card: ContextCard, insightId: string) => void;
  /** What Escape and a press outside do: close, asking first about words not stored. */
  closing: RefObject<(() => void) | null>;
}) {
  const t = useTranslations('session_context');
  const { scope } = useProject();
  const [title, setTitle] = useState(card.title ?? '');
  const [statement, setStatement] = useState(card.snippet ?? '');
  /** The insight as stored: none before its create; the words its last save stored, which the fields build on. */
  const [stored, setStored] = useState<{ id: string | null; title: string; statement: string }>(() => ({
    id: null,
    title: card.title ?? '',
    statement: card.snippet ?? '',
  }));
  const [failed, setFailed] = useState(false);
  const [createInsight, creating] = useCreateInsightMutation();
  const [updateInsight, updating] = useUpdateInsightMutation();
  const sending = creating.isLoading || updating.isLoading;
  const titleId = useId();
  const statementId = useId();
  const evidence = hasEvidence(card);
  const edited = title !== stored.title || statement !== stored.statement;
  const ready = evidence && title.trim() !== '' && statement.trim() !== '' && !sending && (stored.id === null || edited);
  const typed = useRef({ title, statement });
  typed.current = { title, statement };

  // Words edited here keep the page: a move asks about them, and one while the insight is sent
  // waits for it. After "Stay" the focus is back in the field last written in.
  const inFlight = useSaveInFlight();
  const words = useWordsField();
  useRegisterUnsavedChanges(edited, words.field, inFlight.wait);
  const confirmReplacing = useConfirmReplacing();
  useEffect(() => {
    closing.current = () => confirmReplacing(edited, onClose);
    return () => {
      closing.current = null;
    };
  }, [closing, confirmReplacing, edited, onClose]);

  // The fields take keys while the insight is sent. The dialog closes once it is stored, unless
  // words were typed meanwhile: those stay in the fields, unsaved, and the next press stores
  // them in the insight just made.
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!ready) return;
    setFailed(false);
    const projectId = scope.scopeMode === 'project' ? scope.projectId : null;
    const sent = { title, statement };
    const send = async () => {
      try {
        let id = stored.id;
        if (id === null) {
          id = (await createInsight(cardInsightRequest(card, sent.title, sent.statement, projectId)).unwrap()).doc_id;
          onSaved?.(card, id);
        } else await updateInsight({ id, title: sent.title.trim(), body: sent.statement.trim() }).unwrap();
        setStored({ id, ...sent });
        if (typed.current.title === sent.title && typed.current.statement === sent.statement) onClose();
        return true;
      } catch {
        setFailed(true);
        return false;
      }
    };
    void inFlight.track(send());
  };

  return (
    <Form onSubmit={submit} className={styles.dialogForm}>
      <FormField label={t('field_title')} htmlFor={titleId} required>
        <TextInput ref={words.part} id={titleId} value={title} required onChange={(event) => setTitle(event.target.value)} />
      </FormField>
      <FormField label={t('field_statement')} htmlFor={statementId} required>
        <TextArea ref={words.part} id={statementId} rows={3} value={statement} required onChange={(event) => setStatement(event.target.value)} />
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
          {sending ? t('saving') : t('save_insight')}
        </Button>
      </div>
    </Form>
  );
}
