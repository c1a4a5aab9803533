import { FileQuestion } from 'lucide-react';
import { isRouteErrorResponse, useLocation, useParams, useRouteError, Navigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { ErrorState } from '../components/ErrorState';
import { LoadingState } from '../components/LoadingState';
import { useLocale } from '../i18n/LocaleProvider';
import { NOT_FOUND_TITLES } from '../i18n/locales';
import { useAuth } from './AuthProvider';
import styles from './NotFound.module.css';

/** Label key of a back link, chosen by its target. */
export function backLabelKey(target: string): 'back_to_sign_in' | 'back_to_onboarding' | 'back_to_sessions' {
  if (target.startsWith('/auth')) return 'back_to_sign_in';
  if (target.startsWith('/onboarding')) return 'back_to_onboarding';
  return 'back_to_sessions';
}

export function NotFoundPage({ backHref = '/sessions' }: { backHref?: string }) {
  const t = useTranslations('common');
  const { locale } = useLocale();
  return (
    <ErrorState
      level={1}
      icon={<FileQuestion size={40} aria-hidden="true" />}
      title={NOT_FOUND_TITLES[locale] ?? NOT_FOUND_TITLES.en}
      message={t('not_found_description')}
      backHref={backHref}
      backLabel={t(backLabelKey(backHref))}
    />
  );
}

export function CatchAllNotFound() {
  const t = useTranslations('common');
  const { isLoading, isAuthenticated, needsOnboarding } = useAuth();
  const target = !isAuthenticated ? '/auth/login' : needsOnboarding ? '/onboarding' : '/sessions';
  return (
    <main id="main-content" tabIndex={-1} className={styles.standalone}>
      {isLoading ? <LoadingState label={t('loading')} /> : <NotFoundPage backHref={target} />}
    </main>
  );
}

export function RouteErrorPage({ backHref }: { backHref: string }) {
  const t = useTranslations('common');
  const error = useRouteError();
  const notFound = isRouteErrorResponse(error) && error.status === 404;
  return (
    <main id="main-content" tabIndex={-1} className={styles.standalone}>
      <ErrorState
        level={1}
        title={notFound ? t('page_not_found') : t('error_title')}
        message={notFound ? t('not_found_description') : t('error_server')}
        backHref={backHref}
        backLabel={t(backLabelKey(backHref))}
      />
    </main>
  );
}

/** Old insight addresses (/memory/:id, /decisions/:id) lead to the insight page. */
export function LegacyInsightRedirect() {
  const { id } = useParams();
  const location = useLocation();
  if (!id) return <Navigate to="/library?tab=insights" replace />;
  return <Navigate to={`/insights/${encodeURIComponent(id)}${location.search}${location.hash}`} replace />;
}
