import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import { CardList } from '../../components/ItemCard';
import { Badge } from '../../components/Badge';
import { Button, ButtonLink } from '../../components/Button';
import { Card } from '../../components/Card';
import { SectionHeader } from '../../components/SectionHeader';
import { MarkdownContent } from '../../components/markdown/MarkdownContent';
import {
  cardSignals,
  groupCardsShown,
  scorePercent,
  SEARCH_LIST_PAGES,
  searchItemPath,
  whyLines,
  type SearchCard,
  type SearchGroup,
  type SearchKind,
  type SearchSignals,
} from '../../features/search';
import { addQueryParam } from '../../lib/documents';
import { stripHtml } from '../../lib/text';
import { KIND_LABEL_KEYS, KindIcon } from './kinds';
import styles from './search.module.css';

const SIGNALS: { key: keyof SearchSignals; label: string }[] = [
  { key: 'keyword', label: 'signal_keyword' },
  { key: 'vector', label: 'signal_meaning' },
  { key: 'graph', label: 'signal_graph' },
];

export function SignalBadges({ signals, label }: { signals: SearchSignals; label: string }) {
  const t = useTranslations('search');
  return (
    <ul className={styles.signals} aria-label={label}>
      {SIGNALS.map(({ key, label: name }) => (
        <Badge key={key} as="li" tone={signals[key] ? 'accent' : 'muted'} data-active={signals[key] || undefined} data-signal={key}>
          {t(name)}
        </Badge>
      ))}
    </ul>
  );
}

function ResultCard({ card, kind, explain, returnTo }: { card: SearchCard; kind: SearchKind; explain: boolean; returnTo: string }) {
  const t = useTranslations('search');
  const common = useTranslations('common');
  const href = addQueryParam(searchItemPath(kind, card.doc_id), 'returnTo', returnTo);
  const percent = scorePercent(card.score);
  const lines = explain ? whyLines(card) : [];
  return (
    <Card as="li" padding="sm" radius="md" className={styles.card} data-testid="search-card" data-kind={kind}>
      <Link to={href} className={styles.cardLink}>
        <span className={styles.cardIcon}>
          <KindIcon kind={kind} />
        </span>
        <span className={styles.cardTitle}>{card.title?.trim() || common('untitled')}</span>
        <span className={styles.kindLabel}>{t(KIND_LABEL_KEYS[kind])}</span>
      </Link>
      {card.snippet ? <MarkdownContent text={stripHtml(card.snippet)} variant="compact" mode="plain" className={styles.snippet} /> : null}
      {explain ? (
        <div className={styles.explain} data-testid="card-explain">
          <p className={styles.relevance}>
            {t('relevance')}
            {percent !== null ? ` (${percent}%)` : ''}
          </p>
          <SignalBadges signals={cardSignals(card)} label={t('result_signals')} />
          <div className={styles.why}>
            <p className={styles.whyTitle}>{t('why_title')}</p>
            {lines.length > 0 ? (
              <ul>
                {lines.map((line) => (
                  <li key={line.key}>{t(line.key, line.values)}</li>
                ))}
              </ul>
            ) : (
              <p>{t('why_none')}</p>
            )}
          </div>
        </div>
      ) : null}
    </Card>
  );
}

export interface ResultGroupProps {
  group: SearchGroup;
  expanded: boolean;
  explain: boolean;
  onToggle: () => void;
  returnTo: string;
}

export function ResultGroup({ group, expanded, explain, onToggle, returnTo }: ResultGroupProps) {
  const t = useTranslations('search');
  const { shown, hidden, canExpand } = groupCardsShown(group, expanded, explain);
  const label = t(KIND_LABEL_KEYS[group.kind]);
  const headingId = `search-group-${group.kind}`;
  return (
    <section className={styles.group} aria-labelledby={headingId} data-testid="search-group" data-kind={group.kind}>
      <SectionHeader
        level={3}
        size="md"
        id={headingId}
        icon={<KindIcon kind={group.kind} />}
        title={label}
        count={t('found', { count: group.cards.length })}
        actions={
          <ButtonLink to={SEARCH_LIST_PAGES[group.kind]} variant="link">
            {group.kind === 'source' ? t('browse_library') : t('view_all', { type: label })}
          </ButtonLink>
        }
      />
      <CardList>
        {shown.map((card) => (
          <ResultCard key={card.card_id} card={card} kind={group.kind} explain={explain} returnTo={returnTo} />
        ))}
      </CardList>
      {canExpand ? (
        <Button variant="link" className={styles.expand} aria-expanded={expanded} onClick={onToggle} data-testid="group-expand">
          {expanded ? t('collapse') : t('expand')}
          {hidden > 0 ? ` +${hidden}` : ''}
        </Button>
      ) : null}
    </section>
  );
}
