import { BookOpen, Check, FileText, Info, MessagesSquare, Pin, PinOff, Plus, Sparkles, X } from 'lucide-react';
import { useId, useState } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import type { ContextCard } from '../../../api/records';
import { Badge, Button, buttonClassName, IconButton } from '../../../components';
import { MarkdownContent } from '../../../components/markdown/MarkdownContent';
import { cardKey, cardLink, cardTier, cardTypeKey, cardWhyFacts, cleanCardSnippet, isInsightCard, offersSaveInsight, relationText, tierReason } from '../../../features/sessions';
import { useRelationLabel } from '../../../lib/graph/useRelationLabel';
import { isCompositionKey } from '../../../lib/keys';
import styles from './ContextPanel.module.css';

export interface ContextCardItemProps {
  card: ContextCard;
  sessionId: string;
  pinned: boolean;
  pinBusy: boolean;
  onTogglePin: (card: ContextCard) => void;
  onOpen: (card: ContextCard, link: string | undefined) => void;
  onSaveInsight: (card: ContextCard) => void;
  /** The page of the insight saved from this card, when one was: the card says so and opens it. */
  savedInsightHref?: string;
  /** Left out where cards cannot be excluded (the ended review). */
  onExclude?: (card: ContextCard) => void;
}

const TYPE_ICONS = { type_note: FileText, type_source: BookOpen, type_session: MessagesSquare } as const;
const TIER_TONES = { high: 'positive', medium: 'warn', low: 'muted' } as const;

export function ContextCardItem({ card, sessionId, pinned, pinBusy, onTogglePin, onOpen, onSaveInsight, savedInsightHref, onExclude }: ContextCardItemProps) {
  const t = useTranslations('session_context');
  const relationLabel = useRelationLabel();
  const [whyShown, setWhyShown] = useState(false);
  const [tierShown, setTierShown] = useState(false);
  const whyId = useId();
  const tierId = useId();
  const typeKey = cardTypeKey(card.doc_type);
  const TypeIcon = TYPE_ICONS[typeKey];
  const tier = cardTier(card);
  const link = cardLink(card, sessionId);
  const snippet = cleanCardSnippet(card);
  const facts = cardWhyFacts(card, relationLabel);
  const shared = (card.relationship?.shared_entities ?? []).slice(0, 6);
  const relations = card.relationship?.direct_relations ?? [];
  const title = card.title || t('type_note');
  const reasonOf = tierReason(card.evidence_tier_reason);
  const reason = reasonOf ? ('key' in reasonOf ? t(reasonOf.key) : reasonOf.text) : null;

  return (
    <li className={styles.card} data-testid="context-card" data-doc-id={card.doc_id} data-card-key={cardKey(card)} data-pinned={pinned ? 'true' : 'false'}>
      <div className={styles.cardHead}>
        <span className={styles.type}>
          <TypeIcon size={14} aria-hidden="true" />
          {t(typeKey)}
        </span>
        {pinned ? (
          <Badge tone="accent" variant="filled">
            {t('badge_pinned')}
          </Badge>
        ) : null}
        {isInsightCard(card) ? <Badge tone="plain">{t('badge_insight')}</Badge> : null}
        {/* a badge is no Tab stop: the keyboard reaches its reason through "Why this card" */}
        <span
          className={styles.tooltipHost}
          onMouseEnter={() => setTierShown(true)}
          onMouseLeave={() => setTierShown(false)}
        >
          <Badge tone={TIER_TONES[tier]} aria-describedby={reason ? tierId : undefined}>
            {t(`tier_${tier}`)}
          </Badge>
          {reason ? (
            <span id={tierId} role="tooltip" className={tierShown ? styles.tooltip : 'sr-only'}>
              {reason}
            </span>
          ) : null}
        </span>
      </div>

      <button
        type="button"
        className={styles.cardTitle}
        disabled={!link}
        title={link ? undefined : t('cannot_open')}
        onClick={() => onOpen(card, link)}
      >
        {title}
      </button>
      {card.is_verified ? <span className={styles.verified}>{t('verified')}</span> : null}
      <MarkdownContent text={snippet ?? t('session_snippet_empty')} variant="compact" mode="plain" className={styles.snippet} />

      {shared.length || relations.length ? (
        <div className={styles.relationship}>
          {shared.length ? (
            <p>
              {t('shared')} {shared.join(', ')}
            </p>
          ) : null}
          {relations.length ? (
            <div className={styles.chips}>
              {relations.slice(0, 2).map((relation, index) => (
                <span key={index} className={styles.chip}>
                  {relationText(relation, relationLabel)}
                </span>
              ))}
              {relations.length > 2 ? (
                <span
                  className={styles.chip}
                  title={relations
                    .slice(2, 8)
                    .map((relation) => relationText(relation, relationLabel))
                    .join(' | ')}
                >
                  {t('more_relations', { count: relations.length - 2 })}
                </span>
              ) : null}
            </div>
          ) : null}
        </div>
      ) : null}

      <div className={styles.actions}>
        <Button
          size="sm"
          variant={pinned ? 'secondary' : 'ghost'}
          aria-pressed={pinned}
          aria-label={t(pinned ? 'unpin_name' : 'add_name', { title })}
          disabled={pinBusy}
          onClick={() => onTogglePin(card)}
        >
          {pinned ? <PinOff size={14} aria-hidden="true" /> : <Plus size={14} aria-hidden="true" />}
          {t(pinned ? 'unpin' : 'add')}
        </Button>
        <Button size="sm" variant="ghost" aria-label={t('open_name', { title })} disabled={!link} onClick={() => onOpen(card, link)}>
          {t('open')}
        </Button>
        {savedInsightHref ? (
          <>
            {/* where the focus rests once the insight is saved: one more key saves nothing again */}
            <span className={styles.insightSaved} tabIndex={-1} data-testid="card-insight-saved">
              <Check size={14} aria-hidden="true" />
              {t('insight_saved')}
            </span>
            <Link className={buttonClassName('ghost', 'sm')} to={savedInsightHref} aria-label={t('open_insight_name', { title })}>
              {t('open_insight')}
            </Link>
          </>
        ) : offersSaveInsight(card) ? (
          <Button size="sm" variant="ghost" aria-label={t('save_insight_name', { title })} onClick={() => onSaveInsight(card)}>
            <Sparkles size={14} aria-hidden="true" />
            {t('save_insight')}
          </Button>
        ) : null}
        <span className={styles.actionsEnd}>
          {onExclude ? <IconButton label={t('exclude_name', { title })} icon={<X size={14} />} onClick={() => onExclude(card)} /> : null}
          <span className={styles.tooltipHost} onMouseEnter={() => setWhyShown(true)} onMouseLeave={() => setWhyShown(false)}>
            <IconButton
              label={t('why')}
              title=""
              icon={<Info size={14} />}
              aria-expanded={whyShown}
              aria-describedby={whyShown ? whyId : undefined}
              onFocus={() => setWhyShown(true)}
              onBlur={() => setWhyShown(false)}
              onClick={() => setWhyShown(true)}
              onKeyDown={(event) => {
                if (event.key === 'Escape' && !isCompositionKey(event)) setWhyShown(false);
              }}
            />
            {whyShown ? (
              <span id={whyId} role="tooltip" className={[styles.tooltip, styles.whyTooltip].join(' ')} data-testid="card-why">
                <span>
                  {t('why_type')} {t(facts.typeKey)}
                </span>
                <span>
                  {t('why_source')} {t(facts.sourceKey)}
                </span>
                {facts.matched ? (
                  <span>
                    {t('why_matched')} {facts.matched}
                  </span>
                ) : null}
                {facts.similarity ? (
                  <span>
                    {t('why_semantic')} {t(facts.similarity)}
                  </span>
                ) : null}
                {facts.entity ? (
                  <span>
                    {t('why_entity')} {facts.entity}
                    {facts.hop ? ` · ${t(facts.hop)}` : ''}
                  </span>
                ) : null}
                {facts.shared ? (
                  <span>
                    {t('why_shared')} {facts.shared}
                  </span>
                ) : null}
                {facts.relations ? (
                  <span>
                    {t('why_relations')} {facts.relations}
                  </span>
                ) : null}
                {reason ? (
                  <span>
                    {t('why_evidence')} {reason}
                  </span>
                ) : null}
              </span>
            ) : null}
          </span>
        </span>
      </div>
      {pinned ? <Pin size={12} aria-hidden="true" className={styles.pinMark} /> : null}
    </li>
  );
}
