import type { ElementType, HTMLAttributes, ReactNode } from 'react';
import styles from './Card.module.css';

export type CardAccent = 'none' | 'bearing' | 'archived';

export interface CardProps extends HTMLAttributes<HTMLElement> {
  as?: ElementType;
  href?: string;
  accent?: CardAccent;
  children?: ReactNode;
}

function CardRoot({ as: Tag = 'article', href, accent = 'none', className, children, ...rest }: CardProps) {
  const interactive = Tag === 'a' && Boolean(href);
  return (
    <Tag
      href={Tag === 'a' ? href : undefined}
      className={[styles.card, styles[`accent_${accent}`], interactive ? styles.interactive : '', className]
        .filter(Boolean)
        .join(' ')}
      {...rest}
    >
      {children}
    </Tag>
  );
}

function Body({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={[styles.body, className].filter(Boolean).join(' ')} {...rest} />;
}

function Media({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={[styles.media, className].filter(Boolean).join(' ')} {...rest} />;
}

function Actions({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div data-card-actions="" className={[styles.actions, className].filter(Boolean).join(' ')} {...rest} />;
}

export const Card = Object.assign(CardRoot, { Body, Media, Actions });
