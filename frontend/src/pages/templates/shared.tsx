import { FileText, Scale, Sun } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { Skeleton } from '../../components/Controls';
import { templateAppearance } from '../../features/templates';
import styles from './templates.module.css';

export function TemplateIcon({ templateId, size = 20 }: { templateId: string; size?: number }) {
  const appearance = templateAppearance(templateId);
  const Icon = appearance === 'sun' ? Sun : appearance === 'scales' ? Scale : FileText;
  return (
    <span className={[styles.icon, styles[`icon_${appearance}`]].join(' ')} data-appearance={appearance} aria-hidden="true">
      <Icon size={size} />
    </span>
  );
}

export function TemplateLoading({ cards = 1 }: { cards?: number }) {
  const t = useTranslations('templates');
  return (
    <div role="status" aria-label={t('loading')} className={cards > 1 ? styles.grid : styles.loading}>
      {Array.from({ length: cards }, (_, index) => (
        <div key={index} className={styles.placeholder}>
          <Skeleton width={40} height={40} />
          <Skeleton width="60%" height={18} />
          <Skeleton width="90%" height={14} />
        </div>
      ))}
      <span className={styles.srOnly}>{t('loading')}</span>
    </div>
  );
}
