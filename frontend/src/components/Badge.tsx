import type { ComponentPropsWithoutRef, ElementType } from 'react';
import styles from './Badge.module.css';

/** The colour of a badge: neutral, the accent, or one of the signals. */
export type BadgeTone = 'plain' | 'muted' | 'accent' | 'positive' | 'warn' | 'alert';

interface BadgeOwnProps<T extends ElementType> {
  /** A `span` unless told: a router `Link` for a tag chip that opens something, a `li` in a list of tags. */
  as?: T;
  tone?: BadgeTone;
  /**
   * `outline`: an edged pill on the paper (kinds, states and labels beside a title);
   * `filled`: a pill on a tint and no edge (tag chips, severities, counts in a row of chips).
   */
  variant?: 'outline' | 'filled';
  /** `sm` for the meta size of text, `md` for the small size of text (chips among body text). */
  size?: 'sm' | 'md';
}

export type BadgeProps<T extends ElementType = 'span'> = BadgeOwnProps<T> & Omit<ComponentPropsWithoutRef<T>, keyof BadgeOwnProps<T>>;

/** A badge or tag chip. Every tone keeps its text at AA contrast on its own tint. */
export function Badge<T extends ElementType = 'span'>({
  as,
  tone = 'plain',
  variant = 'outline',
  size = 'sm',
  className,
  ...rest
}: BadgeProps<T>) {
  const Tag: ElementType = as ?? 'span';
  return (
    <Tag
      className={[styles.badge, styles[variant], styles[`size_${size}`], styles[`${variant}_${tone}`], className].filter(Boolean).join(' ')}
      {...rest}
    />
  );
}
