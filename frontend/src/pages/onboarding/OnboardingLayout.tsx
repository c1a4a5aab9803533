import { useEffect } from 'react';
import { Link, Outlet, useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { buildLoginUrl } from '../../api/login';
import { useAuth } from '../../app/AuthProvider';
import { BrandMark, Wordmark } from '../../components/Brand';
import { Spinner } from '../../components/Spinner';
import styles from './OnboardingLayout.module.css';

export default function OnboardingLayout() {
  const t = useTranslations('common');
  const { isLoading, isAuthenticated, needsOnboarding } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const here = `${location.pathname}${location.search}${location.hash}`;

  useEffect(() => {
    if (isLoading) return;
    if (!isAuthenticated) navigate(buildLoginUrl(here), { replace: true });
    else if (!needsOnboarding) navigate('/sessions', { replace: true });
  }, [isLoading, isAuthenticated, needsOnboarding, navigate, here]);

  if (isLoading || !isAuthenticated || !needsOnboarding) {
    return (
      <div role="status" aria-label={t('loading')} className={styles.loading}>
        <BrandMark size={72} animation="seek" ariaLabel={t('app_name')} />
        <Wordmark />
        <Spinner size={20} />
      </div>
    );
  }

  return (
    <div className={styles.frame}>
      <header className={styles.header}>
        <Link to="/" className={styles.brand} aria-label={t('app_name')}>
          <BrandMark size={24} animation="idle" />
          <Wordmark />
        </Link>
      </header>
      <main id="main-content" tabIndex={-1} className={styles.main}>
        <Outlet />
      </main>
    </div>
  );
}
