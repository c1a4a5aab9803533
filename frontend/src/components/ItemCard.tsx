import type { CSSProperties, HTMLAttributes, ReactNode, Ref } from 'react';
import { Link } from 'react-router';
import { cardClassName, type CardTone } from './Card';
import styles from './ItemCard.module.css';

export interface ItemCardProps extends Omit<HTMLAttributes<HTMLElement>, 'title'> {
  /** `li` inside a list (the usual case), else an `article` or a `div`. */
  as?: 'li' | 'article' | 'div';
  /** Where the card leads: its icon, title and body are one link. */
  to?: string;
  icon?: ReactNode;
  title: ReactNode;
  /** Buttons on the right (wrapping under the body on a narrow window); they never follow the link. */
  actions?: ReactNode;
  tone?: CardTone;
  radius?: 'md' | 'lg';
  /** Under the title: meta lines, a preview, notes. */
  children?: ReactNode;
  [data: `data-${string}`]: string | undefined;
}

/**
 * One item of a list (a note, a source, an insight, a queued source): an
 * icon, a title with lines under it, and the item's actions. Off-screen cards
 * skip layout and paint, so long lists scroll smoothly.
 */
export function ItemCard({ as: Tag = 'li', to, icon, title, actions, tone = 'rail', radius = 'lg', className, children, ...rest }: ItemCardProps) {
  const inner = (
    <>
      {icon ? (
        <span className={styles.icon} aria-hidden="true">
          {icon}
        </span>
      ) : null}
      <span className={styles.main}>
        <span className={styles.title} data-testid="card-title">
          {title}
        </span>
        {children}
      </span>
    </>
  );
  return (
    <Tag className={[cardClassName({ tone, padding: 'row', radius, hover: to ? 'edge' : undefined }), styles.item, className].filter(Boolean).join(' ')} {...rest}>
      {to ? (
        <Link to={to} className={styles.body}>
          {inner}
        </Link>
      ) : (
        <div className={styles.body}>{inner}</div>
      )}
      {actions ? (
        <span className={styles.actions} data-card-actions="">
          {actions}
        </span>
      ) : null}
    </Tag>
  );
}

/** A line of small, quiet facts (a date, a count, a badge), wrapping as needed. */
export function MetaLine({ className, ...rest }: HTMLAttributes<HTMLSpanElement>) {
  return <span className={[styles.meta, className].filter(Boolean).join(' ')} {...rest} />;
}

export interface PreviewTextProps extends HTMLAttributes<HTMLSpanElement> {
  /** How many lines show before the text is cut. */
  lines?: 2 | 3;
  /** `danger` for a warning about the item. */
  tone?: 'body' | 'muted' | 'danger';
}

/** A few lines of an item's text, cut with an ellipsis. */
export function PreviewText({ lines = 2, tone = 'body', className, style, ...rest }: PreviewTextProps) {
  return (
    <span
      className={[styles.preview, styles[`preview_${tone}`], className].filter(Boolean).join(' ')}
      style={{ WebkitLineClamp: lines, ...style } as CSSProperties}
      {...rest}
    />
  );
}

export interface CardListProps extends HTMLAttributes<HTMLElement> {
  /** A `ul` unless told (`ol` for numbered items). */
  as?: 'ul' | 'ol';
  /** The space between the cards: 8 px (`2`) or 12 px (`3`). */
  gap?: '2' | '3';
  ref?: Ref<HTMLElement>;
  [data: `data-${string}`]: string | undefined;
}

/** A column of cards without list marks. */
export function CardList({ as: Tag = 'ul', gap = '2', className, ref, ...rest }: CardListProps) {
  return <Tag ref={ref as Ref<HTMLUListElement & HTMLOListElement>} className={[styles.list, styles[`gap_${gap}`], className].filter(Boolean).join(' ')} {...rest} />;
}

/** A row of short items (tags, chips, links) that wraps, without list marks. */
export function InlineList({ className, ...rest }: HTMLAttributes<HTMLUListElement>) {
  return <ul className={[styles.inline, className].filter(Boolean).join(' ')} {...rest} />;
}
