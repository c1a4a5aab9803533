import { Link } from 'react-router';
import styles from './Brand.module.css';

export type BrandAnimation = 'none' | 'idle' | 'seek' | 'entry';
export type BrandVariant = 'ink' | 'ivory' | 'seal';

export interface BrandMarkProps {
  size?: number;
  animation?: BrandAnimation;
  variant?: BrandVariant;
  ariaLabel?: string;
}

/** Line width, ring radius and disc radius for a rendered size. */
export function brandGeometry(size: number): { line: number; ring: number; disc: number } {
  if (size <= 16) return { line: 10, ring: 78, disc: 28 };
  if (size <= 24) return { line: 7, ring: 75, disc: 22 };
  if (size <= 40) return { line: 4, ring: 75, disc: 18 };
  if (size <= 72) return { line: 2.2, ring: 75, disc: 14 };
  return { line: 1.4, ring: 75, disc: 14 };
}

export function BrandMark({ size = 20, animation = 'none', variant = 'ink', ariaLabel }: BrandMarkProps) {
  const { line, ring, disc } = brandGeometry(size);
  const labelled = Boolean(ariaLabel);
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 200 200"
      className={[styles.mark, styles[variant]].join(' ')}
      role={labelled ? 'img' : undefined}
      aria-label={labelled ? ariaLabel : undefined}
      aria-hidden={labelled ? undefined : true}
      focusable="false"
    >
      {variant === 'seal' ? <rect width="200" height="200" rx="44" ry="44" className={styles.sealBackground} /> : null}
      <circle cx="100" cy="100" r={ring} fill="none" strokeWidth={line} className={styles.ring} />
      <g className={[styles.needle, styles[`anim_${animation}`]].join(' ')}>
        <line x1="100" y1="100" x2="100" y2="50" strokeWidth={line} strokeLinecap="round" className={styles.ring} />
        <circle cx="100" cy="50" r={disc} className={styles.disc} />
      </g>
    </svg>
  );
}

export function Wordmark({ variant = 'horizontal' }: { variant?: 'horizontal' | 'stacked' }) {
  return <span className={variant === 'stacked' ? styles.wordmarkStacked : styles.wordmark}>Lumeth</span>;
}

/** The mark and the name as a link to the start page, at the top of the sign-in and first-run screens. */
export function BrandHomeLink({ label, animation = 'none' }: { label: string; animation?: BrandAnimation }) {
  return (
    <Link to="/" className={styles.homeLink} aria-label={label}>
      <BrandMark size={24} animation={animation} />
      <Wordmark />
    </Link>
  );
}
