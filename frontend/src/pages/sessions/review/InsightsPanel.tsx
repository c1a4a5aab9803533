import { useEffect, useId, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useLocale, useTranslations } from 'use-intl';
import type { EvidenceRef } from '../../../api/records';
import { useToast } from '../../../api/toast';
import { Badge, Button, Card, FieldError, fieldErrorAttributes, Modal, Spinner, TextArea } from '../../../components';
import { useRecordEventMutation } from '../../../features/analytics';
import {
  useUpdatePainSignalTextMutation,
  type PainSignal,
  type SessionTriplet,
  type SessionTripletItem,
  candidateName,
  evidenceTypeKey,
  policyKey,
  principleDraft,
  strengthKey,
} from '../../../features/sessions';
import { documentPath } from '../../../lib/documents';
import { DISMISSED_INSIGHT_CANDIDATE_PREFIX, NOTE_DRAFT_STORAGE_PREFIX, readString, writeSessionString, writeString } from '../../../lib/storage';
import { useRegisterUnsavedChanges } from '../../../layout';
import { sameWords, useDraft } from '../../../lib/useDrafts';
import styles from './review.module.css';

const PAIN_MAX = 500;

export interface InsightsPanelProps {
  sessionId: string;
  triplet: SessionTriplet;
  saving: boolean;
  onSaveInsights: () => void;
  onJumpToMessage: (messageId: string) => void;
}

interface OpenEvidence {
  ref: EvidenceRef;
  href: string | undefined;
}

function withReturnTo(href: string, returnTo: string): string {
  if (href.startsWith('#') || href.startsWith('/sessions/')) return href;
  const [path = '', hash = ''] = href.split('#');
  const joined = `${path}${path.includes('?') ? '&' : '?'}returnTo=${encodeURIComponent(returnTo)}`;
  return hash ? `${joined}#${hash}` : joined;
}

function EvidenceButtons({ refs, sessionId, onOpen }: { refs: EvidenceRef[]; sessionId: string; onOpen: (open: OpenEvidence) => void }) {
  const t = useTranslations('session_review');
  const usable = (refs ?? []).filter((ref) => ref.source_type && documentPath(ref.source_type, ref.source_id, { sessionId }));
  if (!usable.length) return <span className={styles.inference}>{t('ai_inference')}</span>;
  return (
    <>
      {usable.map((ref, i) => {
        const type = t(evidenceTypeKey(ref.source_type));
        return (
          <button
            key={i}
            type="button"
            className={styles.evidenceButton}
            title={ref.snippet_text}
            aria-label={t('view_evidence', { type })}
            onClick={() => onOpen({ ref, href: documentPath(ref.source_type, ref.source_id, { sessionId }) })}
          >
            {type}
          </button>
        );
      })}
    </>
  );
}

function FrictionText({ sessionId, signal }: { sessionId: string; signal: PainSignal }) {
  const t = useTranslations('session_review');
  const [update] = useUpdatePainSignalTextMutation();
  // The box follows the stored text until it is edited; words typed while a save runs
  // stay in it and are saved when it is left again. A save that fails keeps the words in
  // the box with the error beside it, ready to be sent again.
  const draft = useDraft(signal.text, sameWords);
  const text = draft.value;
  const [failed, setFailed] = useState(false);
  const errorId = useId();
  const box = useRef<HTMLTextAreaElement>(null);

  const save = async (): Promise<boolean> => {
    const next = text.trim();
    if (!next) {
      draft.discard();
      setFailed(false);
      return true;
    }
    // unchanged, unless a save is on its way that this one must follow
    if (next === signal.text.trim() && !draft.saving) return true;
    try {
      await draft.save((value) => update({ id: sessionId, signal_id: signal.id, text: value.trim() }).unwrap());
      setFailed(false);
      return true;
    } catch {
      setFailed(true);
      return false;
    }
  };
  // words not stored yet keep the page: a reload asks, an in-app move saves them first (a
  // blank box is only reset), and after a failure and "Stay" the focus is back in the box
  const edited = text.trim() !== '' && text.trim() !== signal.text.trim();
  const unsaved = draft.saving || (draft.unsaved && edited);
  useRegisterUnsavedChanges(unsaved, () => box.current, save);
  const showError = failed && unsaved;

  return (
    <div className={styles.friction}>
      <TextArea
        ref={box}
        rows={2}
        value={text}
        maxLength={PAIN_MAX}
        aria-label={t('friction_label')}
        {...fieldErrorAttributes(errorId, showError)}
        data-testid="friction-text"
        onChange={(e) => draft.set(e.target.value.slice(0, PAIN_MAX))}
        onBlur={() => void save()}
      />
      <span className={styles.counter}>
        {draft.saving ? <Spinner size={12} /> : null}
        {`${text.length}/${PAIN_MAX}`}
      </span>
      {showError ? <FieldError id={errorId}>{t('save_failed')}</FieldError> : null}
    </div>
  );
}

export function InsightsPanel({ sessionId, triplet, saving, onSaveInsights, onJumpToMessage }: InsightsPanelProps) {
  const t = useTranslations('session_review');
  const locale = useLocale();
  const toast = useToast();
  const navigate = useNavigate();
  const location = useLocation();
  const [recordEvent] = useRecordEventMutation();
  const [details, setDetails] = useState(false);
  const [evidence, setEvidence] = useState<OpenEvidence | null>(null);
  const dismissKey = `${DISMISSED_INSIGHT_CANDIDATE_PREFIX}${sessionId}`;
  const [dismissed, setDismissed] = useState(() => readString(dismissKey) === 'true');
  useEffect(() => setDismissed(readString(dismissKey) === 'true'), [dismissKey]);
  const returnTo = `${location.pathname}${location.search}${location.hash}`;
  const candidate = triplet.principle_candidate;

  const event = (type: 'principle_candidate_converted' | 'principle_candidate_dismissed') => {
    // fire and forget: an event that is not recorded changes nothing for the user
    void recordEvent({ event_type: type, metadata: { session_id: sessionId, language: locale, scope: 'workspace' } })
      .unwrap()
      .catch(() => undefined);
  };

  const dismissCandidate = () => {
    event('principle_candidate_dismissed');
    writeString(dismissKey, 'true');
    setDismissed(true);
    toast.info(t('dismiss'));
  };

  const createNote = () => {
    if (!candidate) return;
    const draft = principleDraft(sessionId, candidate, Date.now(), (ref) => t(evidenceTypeKey(ref.source_type)));
    if (!writeSessionString(`${NOTE_DRAFT_STORAGE_PREFIX}${draft.draftId}`, JSON.stringify({ body: draft.body, tags: draft.tags }))) {
      toast.error(t('save_failed'));
      return;
    }
    event('principle_candidate_converted');
    const query = new URLSearchParams({ title: draft.title, draft_id: draft.draftId, from_session: sessionId, returnTo });
    navigate(`/notes/new?${query.toString()}`);
  };

  const strength = strengthKey(triplet.output_evidence_strength);
  const generated = new Date(triplet.generated_at);
  const card = (tag: string | null, tone: 'warn' | 'alert' | 'accent', item: { text: string; refs: EvidenceRef[] }, key: string, extra?: React.ReactNode, textNode?: React.ReactNode) => (
    <li key={key} className={styles.insightCard} data-testid="insight-card">
      <div className={styles.insightHead}>
        {tag ? <Badge tone={tone}>{tag}</Badge> : null}
        <EvidenceButtons refs={item.refs} sessionId={sessionId} onOpen={setEvidence} />
      </div>
      {textNode ?? <p className={styles.plainText}>{item.text}</p>}
      {extra}
    </li>
  );
  const item = (entry: SessionTripletItem) => ({ text: entry.text, refs: entry.evidence_links ?? [] });

  return (
    <div className={styles.insightsPanel} data-testid="insights-panel">
      <div className={styles.panelHead}>
        <Button size="sm" variant="ghost" aria-expanded={details} onClick={() => setDetails(!details)}>
          {t('details')}
        </Button>
        <Button size="sm" variant="secondary" disabled={saving} onClick={onSaveInsights} data-testid="save-insights">
          {saving ? t('saving') : t('save_insights')}
        </Button>
      </div>
      {details ? (
        <div className={styles.details}>
          {!Number.isNaN(generated.getTime()) ? (
            <span className={styles.muted}>{new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }).format(generated)}</span>
          ) : null}
          <Badge tone="muted">{t(policyKey(triplet.evidence_policy))}</Badge>
          {strength ? <Badge tone="accent">{t(strength)}</Badge> : null}
          {triplet.output_evidence_strength !== 'high'
            ? (triplet.output_evidence_notes ?? []).map((note, i) => (
                <p key={i} className={styles.muted}>
                  {note}
                </p>
              ))
            : null}
        </div>
      ) : null}

      <h4 className={styles.toolTitle}>{t('key_takeaways')}</h4>
      <ul className={styles.cards}>
        {(triplet.assumptions ?? []).map((entry, i) => card(t('tag_needs_verification'), 'warn', item(entry), `a${i}`))}
        {(triplet.tensions ?? []).map((entry, i) => card(t('tag_conflict'), 'alert', item(entry), `t${i}`))}
        {(triplet.pain_signals ?? []).map((signal, i) =>
          card(
            t('tag_friction'),
            'accent',
            { text: signal.text, refs: signal.evidence_refs ?? [] },
            `p${i}`,
            signal.origin_ref?.type === 'message' && signal.origin_ref.id ? (
              <Button size="sm" variant="link" className={styles.jump} onClick={() => onJumpToMessage(signal.origin_ref.id)}>
                {t('jump_to_message')}
              </Button>
            ) : null,
            <FrictionText sessionId={sessionId} signal={signal} />,
          ),
        )}
      </ul>

      {triplet.next_steps?.length ? (
        <>
          <h4 className={styles.toolTitle}>{t('try_next')}</h4>
          <ul className={styles.cards}>{triplet.next_steps.map((entry, i) => card(null, 'accent', item(entry), `n${i}`))}</ul>
        </>
      ) : null}

      {candidate && candidate.text && !dismissed ? (
        <Card tone="wash" padding="md" className={styles.candidate} data-testid="principle-candidate">
          <p>
            <strong>{t('principle_found')}</strong>: {candidate.text}
          </p>
          <div className={styles.formRow}>
            <Button size="sm" variant="ghost" aria-label={`${t('dismiss')}: ${candidateName(candidate.text)}`} onClick={dismissCandidate}>
              {t('dismiss')}
            </Button>
            <Button size="sm" variant="primary" aria-label={`${t('create_principle_note')}: ${candidateName(candidate.text)}`} onClick={createNote}>
              {t('create_principle_note')}
            </Button>
          </div>
        </Card>
      ) : null}

      <Modal open={evidence !== null} onOpenChange={(open) => !open && setEvidence(null)} title={t('evidence_source_title')} width="sm" data-testid="evidence-dialog">
        {evidence ? (
          <div className={styles.evidenceDialog}>
            <Badge tone="muted">{t(evidenceTypeKey(evidence.ref.source_type))}</Badge>
            <p className={styles.plainText}>{evidence.ref.snippet_text}</p>
            <div className={styles.formRow}>
              <Button
                variant="primary"
                disabled={!evidence.href}
                aria-label={t('view_evidence', { type: t(evidenceTypeKey(evidence.ref.source_type)) })}
                onClick={() => {
                  if (!evidence.href) return;
                  const target = withReturnTo(evidence.href, returnTo);
                  setEvidence(null);
                  navigate(target);
                }}
              >
                {t('open')}
              </Button>
              <Button onClick={() => setEvidence(null)}>{t('close')}</Button>
            </div>
          </div>
        ) : null}
      </Modal>
    </div>
  );
}

export type { SessionTriplet };
