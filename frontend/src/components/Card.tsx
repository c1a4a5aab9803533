import type { ComponentPropsWithRef, ElementType } from 'react';
import styles from './Card.module.css';

/** The paper a card or panel sits on: a step up from the page (`raised`), the page's own paper, white, none, or the accent wash. */
export type CardTone = 'raised' | 'paper' | 'rail' | 'bare' | 'wash';
/** Inner space: none, 12 px, 16 px, or a list row's 12 px by 16 px. */
export type CardPadding = 'none' | 'sm' | 'md' | 'row';

interface CardOwnProps<T extends ElementType> {
  /** The element to render: an `article` unless told (a `li`, a `section`, a router `Link`, a `button`). */
  as?: T;
  tone?: CardTone;
  padding?: CardPadding;
  /** Corner radius: `lg` for cards and panels, `md` for rows and small blocks. */
  radius?: 'md' | 'lg';
  /** A dashed edge: a placeholder, an empty area or an archived item. */
  dashed?: boolean;
  /** How the edge answers the pointer: darker (`edge`) or in the accent with a lift (`accent`). */
  hover?: 'edge' | 'accent';
  /**
   * One choice among several (a radio card on a `button`): full-ink text set
   * left and a pointer; `data-checked="true"` draws the chosen one's darker edge.
   */
  choice?: boolean;
}

export type CardProps<T extends ElementType = 'article'> = CardOwnProps<T> & Omit<ComponentPropsWithRef<T>, keyof CardOwnProps<T>>;

/** The class names of a card surface, for an element that cannot be rendered through `Card`. */
export function cardClassName({
  tone = 'raised',
  padding = 'md',
  radius = 'lg',
  dashed = false,
  hover,
  choice = false,
}: Pick<CardOwnProps<ElementType>, 'tone' | 'padding' | 'radius' | 'dashed' | 'hover' | 'choice'> = {}): string {
  return [
    styles.card,
    styles[`tone_${tone}`],
    styles[`padding_${padding}`],
    styles[`radius_${radius}`],
    dashed ? styles.dashed : '',
    hover ? styles[`hover_${hover}`] : '',
    choice ? styles.choice : '',
  ]
    .filter(Boolean)
    .join(' ');
}

/**
 * A card or panel: a bordered surface on the tokens. It draws the surface only
 * (edge, corners, paper, inner space); the page's own class gives the layout
 * inside it (flex or grid, gaps).
 */
export function Card<T extends ElementType = 'article'>({
  as,
  tone,
  padding,
  radius,
  dashed,
  hover,
  choice,
  className,
  ...rest
}: CardProps<T>) {
  const Tag: ElementType = as ?? 'article';
  return <Tag className={[cardClassName({ tone, padding, radius, dashed, hover, choice }), className].filter(Boolean).join(' ')} {...rest} />;
}
