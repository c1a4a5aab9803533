import { Link, Outlet } from 'react-router';
import { useTranslations } from 'use-intl';
import { BrandMark, Wordmark } from '../../components/Brand';
import styles from './AuthLayout.module.css';

// Frame of the sign-in group; the full sign-in design arrives with its pages.
export default function AuthLayout() {
  const t = useTranslations('common');
  return (
    <main id="main-content" tabIndex={-1} className={styles.main}>
      <Link to="/" className={styles.brand} aria-label={t('app_name')}>
        <BrandMark size={24} />
        <Wordmark />
      </Link>
      <div className={styles.surface}>
        <Outlet />
      </div>
    </main>
  );
}
