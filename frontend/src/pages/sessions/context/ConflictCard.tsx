import { AlertTriangle, ExternalLink } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import type { ContextCard, EvidenceRef } from '../../../api/records';
import { Badge, Button, IconButton, Notice, TextArea } from '../../../components';
import {
  conflictStatus,
  evidenceLabelKey,
  evidenceLink,
  isSettledConflict,
  resolutionChoices,
  type ResolutionChoice,
  type ResolutionChoiceId,
} from '../../../features/sessions';
import styles from './ContextPanel.module.css';

export interface ConflictCardProps {
  card: ContextCard;
  sessionId: string;
  onOpenEvidence: (card: ContextCard, evidence: EvidenceRef, link: string | undefined) => void;
  onDismiss: (card: ContextCard) => void;
  onDefer: (card: ContextCard) => void;
  /**
   * Resolves with true when the resolution was stored; `again` when it stores the note typed
   * while the same resolution was stored.
   */
  onResolve: (card: ContextCard, choice: ResolutionChoiceId, note: string, again: boolean) => Promise<boolean>;
  /** Whether the panel holds words not stored yet (a resolution on its way, a note whose send failed): the card stays in place meanwhile. */
  onHolding?: (docId: string, holding: boolean) => void;
}

const STATUS_KEYS: Record<string, string> = {
  pending: 'status_pending',
  resolved: 'status_resolved',
  dismissed: 'status_dismissed',
  deferred: 'status_deferred',
};

export function ConflictCard({ card, sessionId, onOpenEvidence, onDismiss, onDefer, onResolve, onHolding }: ConflictCardProps) {
  const t = useTranslations('session_context');
  const payload = card.conflict_payload;
  const status = conflictStatus(card);
  const [panelOpen, setPanelOpen] = useState(false);
  const [chosen, setChosen] = useState<ResolutionChoice | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [note, setNote] = useState('');
  const [resolving, setResolving] = useState(false);
  // the note as typed last: it takes keys while the resolution is stored
  const noteNow = useRef('');
  // the resolution is stored, and the note typed while it was has not been: the panel keeps it
  const resolvedOnce = useRef(false);
  const [noteUnsent, setNoteUnsent] = useState(false);
  const title = card.title || t('conflict');
  const holding = resolving || noteUnsent;
  useEffect(() => {
    if (!onHolding || !holding) return;
    onHolding(card.doc_id, true);
    return () => onHolding(card.doc_id, false);
  }, [onHolding, holding, card.doc_id]);

  const closePanel = () => {
    setPanelOpen(false);
    setChosen(null);
    setConfirming(false);
    setNote('');
    noteNow.current = '';
    resolvedOnce.current = false;
    setNoteUnsent(false);
  };
  // The note takes keys while the resolution is stored: what was typed meanwhile is stored with
  // it (the same resolution, sent again with the note as it stands) before the panel closes.
  const apply = async () => {
    if (!chosen || resolving) return;
    setResolving(true);
    let sent = noteNow.current;
    let done = await onResolve(card, chosen.id, sent, resolvedOnce.current);
    if (done) resolvedOnce.current = true;
    while (done && noteNow.current !== sent) {
      sent = noteNow.current;
      done = await onResolve(card, chosen.id, sent, true);
    }
    setResolving(false);
    setNoteUnsent(!done && resolvedOnce.current);
    if (done) closePanel();
  };

  const evidence = (which: 'a' | 'b', ref: EvidenceRef | undefined) => {
    if (!ref) return null;
    const link = evidenceLink(ref, sessionId);
    const label = t(evidenceLabelKey(ref.source_type));
    return (
      <div className={styles.evidence}>
        <span className={styles.evidenceTitle}>{t(which === 'a' ? 'evidence_a' : 'evidence_b')}</span>
        <p className={styles.evidenceText}>{ref.snippet_text}</p>
        <div className={styles.evidenceFoot}>
          <span>{label}</span>
          <IconButton
            label={link ? `${t('open_source')} · ${label}` : t('cannot_open')}
            icon={<ExternalLink size={14} />}
            disabled={!link}
            onClick={() => onOpenEvidence(card, ref, link)}
          />
        </div>
      </div>
    );
  };

  return (
    <li className={[styles.card, styles.conflictCard].join(' ')} data-testid="conflict-card" data-doc-id={card.doc_id}>
      <div className={styles.cardHead}>
        <span className={styles.type}>
          <AlertTriangle size={14} aria-hidden="true" />
          {t('conflict')}
        </span>
        <Badge tone={status === 'pending' ? 'warn' : 'muted'}>{t(STATUS_KEYS[status] ?? 'status_pending')}</Badge>
      </div>
      <p className={styles.conflictSummary}>{card.snippet}</p>
      {/* a settled card keeps its panel while the words typed in its note are not stored yet */}
      {isSettledConflict(card) && !resolving && !noteUnsent ? null : (
        <>
          <div className={styles.evidencePair}>
            {evidence('a', payload?.evidence_a)}
            <span className={styles.vs}>{t('vs')}</span>
            {evidence('b', payload?.evidence_b)}
          </div>
          {panelOpen ? (
            <div className={styles.resolution} role="group" aria-label={t('how_resolve')}>
              <div className={styles.resolutionHead}>
                <span>{t('how_resolve')}</span>
                <Button size="sm" variant="ghost" onClick={closePanel} disabled={resolving}>
                  {t('cancel')}
                </Button>
              </div>
              {confirming && chosen ? (
                <>
                  <Notice tone="warn" role="alert">
                    {t('confirm_alert')}
                  </Notice>
                  <p>
                    {t('choice_label')} {t(chosen.labelKey)}
                  </p>
                  <label className={styles.noteField}>
                    <span>{t('note_label')}</span>
                    <TextArea
                      rows={2}
                      value={note}
                      placeholder={t('note_placeholder')}
                      onChange={(event) => {
                        setNote(event.target.value);
                        noteNow.current = event.target.value;
                      }}
                    />
                  </label>
                  <div className={styles.actions}>
                    <Button size="sm" variant="ghost" onClick={() => setConfirming(false)} disabled={resolving}>
                      {t('back')}
                    </Button>
                    <Button size="sm" variant="danger" onClick={() => void apply()} disabled={resolving}>
                      {resolving ? t('resolving') : t('confirm')}
                    </Button>
                  </div>
                </>
              ) : (
                <>
                  <div className={styles.choices} role="radiogroup" aria-label={t('how_resolve')}>
                    {resolutionChoices(payload?.conflict_type).map((option) => (
                      <button
                        key={option.id}
                        type="button"
                        role="radio"
                        aria-checked={chosen?.id === option.id}
                        disabled={resolving}
                        className={[styles.choice, option.destructive ? styles.choiceDanger : ''].join(' ')}
                        onClick={() => {
                          setChosen(option);
                          setConfirming(option.destructive);
                        }}
                      >
                        <strong>{t(option.labelKey)}</strong>
                        <span>{t(option.descriptionKey)}</span>
                      </button>
                    ))}
                  </div>
                  {chosen ? (
                    <div className={styles.actions}>
                      <Button size="sm" variant="ghost" onClick={closePanel} disabled={resolving}>
                        {t('cancel')}
                      </Button>
                      <Button size="sm" variant="primary" onClick={() => void apply()} disabled={resolving}>
                        {resolving ? t('resolving') : t('apply')}
                      </Button>
                    </div>
                  ) : null}
                </>
              )}
            </div>
          ) : (
            <div className={styles.actions}>
              <Button size="sm" variant="secondary" aria-label={t('resolve_name', { title })} onClick={() => setPanelOpen(true)}>
                {t('resolve_now')}
              </Button>
              <Button size="sm" variant="ghost" aria-label={t('not_conflict_name', { title })} onClick={() => onDismiss(card)}>
                {t('not_conflict')}
              </Button>
              <Button size="sm" variant="ghost" aria-label={t('defer_name', { title })} onClick={() => onDefer(card)}>
                {t('defer')}
              </Button>
            </div>
          )}
        </>
      )}
    </li>
  );
}
