import { useTranslations } from 'use-intl';
import styles from './SkipLink.module.css';

export function SkipLink() {
  const t = useTranslations('common');
  return (
    <a href="#main-content" className={styles.skip}>
      {t('skip_to_content')}
    </a>
  );
}
