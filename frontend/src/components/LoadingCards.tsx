import { Card } from './Card';
import { Skeleton } from './Controls';
import styles from './LoadingCards.module.css';

export interface LoadingCardsProps {
  /** Read out while the cards stand in for the list. */
  label: string;
  count?: number;
  /** The bars of each card, as [width, height]: a title and a line of text unless told. */
  lines?: readonly (readonly [number | string, number])[];
  /** A `ul` of `li` (for a list that will take its place), else `div`s. */
  list?: boolean;
  /** The cards' arrangement (a grid), when not one column. */
  className?: string;
  /** `md` for rows, `lg` for cards. */
  size?: 'md' | 'lg';
}

const TITLE_AND_LINE = [
  ['45%', 18],
  ['80%', 14],
] as const;

/** Skeleton cards shown while a list of cards loads. */
export function LoadingCards({ label, count = 3, lines = TITLE_AND_LINE, list = false, className, size = 'lg' }: LoadingCardsProps) {
  const Tag = list ? 'ul' : 'div';
  const item = list ? 'li' : 'div';
  return (
    <Tag role="status" aria-label={label} aria-busy="true" className={className ?? styles.cards}>
      {Array.from({ length: count }, (_, index) => (
        <Card key={index} as={item} tone="bare" padding={size === 'lg' ? 'md' : 'sm'} radius={size} className={styles.cardLines}>
          {lines.map(([width, height], line) => (
            <Skeleton key={line} width={width} height={height} />
          ))}
        </Card>
      ))}
    </Tag>
  );
}
