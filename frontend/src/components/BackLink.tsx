import { ArrowLeft } from 'lucide-react';
import type { ReactNode } from 'react';
import { Link } from 'react-router';
import { useTranslations } from 'use-intl';
import styles from './BackLink.module.css';

/** A quiet link back to where the page was opened from ("Back"). */
export function BackLink({ to, children, className }: { to: string; children?: ReactNode; className?: string }) {
  const t = useTranslations('common');
  return (
    <Link to={to} className={[styles.back, className].filter(Boolean).join(' ')}>
      <ArrowLeft size={14} aria-hidden="true" />
      {children ?? t('back')}
    </Link>
  );
}
