import { useCallback, useEffect, useMemo, useRef } from 'react';
import { Outlet, useLocation, useNavigate, useOutletContext } from 'react-router';
import { useTranslations } from 'use-intl';
import { buildLoginUrl, unlessRedirectingToLogin } from '../../api/login';
import { useAuth } from '../../app/AuthProvider';
import { BrandHomeLink, BrandMark, Wordmark } from '../../components/Brand';
import { Spinner } from '../../components/Spinner';
import { ONBOARDING_CATALOGUES } from '../../i18n/pageCatalogues';
import { PageMessages } from '../../i18n/PageMessages';
import styles from './OnboardingLayout.module.css';

const STEPS = [
  { path: '/onboarding', key: 'step_start' },
  { path: '/onboarding/provider', key: 'step_provider' },
] as const;

/** The step a path belongs to: the sample step counts as the start, readiness as the provider step. */
export function progressStepIndex(pathname: string): number {
  const path = pathname.replace(/\/+$/, '') || '/';
  if (path === '/onboarding/provider' || path === '/onboarding/readiness') return 1;
  return 0;
}

function Progress() {
  const t = useTranslations('onboarding');
  const { pathname } = useLocation();
  const current = progressStepIndex(pathname);
  return (
    <nav aria-label={t('progress_label')} className={styles.progress}>
      <ol>
        {STEPS.map((step, index) => {
          const state = index < current ? 'past' : index === current ? 'active' : 'idle';
          return (
            <li key={step.path} className={styles.step} data-state={state} aria-current={index === current ? 'step' : undefined}>
              <span className={styles.dot} aria-hidden="true">
                {index + 1}
              </span>
              <span>{t(step.key)}</span>
              {index < STEPS.length - 1 ? (
                <span className={styles.connector} data-state={index < current ? 'past' : 'idle'} aria-hidden="true" />
              ) : null}
            </li>
          );
        })}
      </ol>
    </nav>
  );
}

interface OnboardingOutletContext {
  /** Where to go once the onboarding is completed (before completing it); "/sessions" when unset. */
  setExitPath(path: string): void;
}

export function useOnboardingExit(): OnboardingOutletContext {
  return useOutletContext<OnboardingOutletContext>();
}

/** The onboarding frame, with the onboarding pages' messages. */
export default function OnboardingLayoutWithMessages() {
  return (
    <PageMessages loaders={ONBOARDING_CATALOGUES}>
      <OnboardingLayout />
    </PageMessages>
  );
}

function OnboardingLayout() {
  const t = useTranslations('common');
  const onboarding = useTranslations('onboarding');
  const { isLoading, isAuthenticated, needsOnboarding } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const here = `${location.pathname}${location.search}${location.hash}`;
  const exitPath = useRef<string | null>(null);
  const setExitPath = useCallback((path: string) => {
    exitPath.current = path;
  }, []);
  const context = useMemo<OnboardingOutletContext>(() => ({ setExitPath }), [setExitPath]);

  useEffect(() => {
    if (isLoading) return;
    // after a 401 of a request the full-page redirect takes the page to sign-in
    if (!isAuthenticated) return unlessRedirectingToLogin(() => navigate(buildLoginUrl(here), { replace: true }));
    if (!needsOnboarding) navigate(exitPath.current ?? '/sessions', { replace: true });
  }, [isLoading, isAuthenticated, needsOnboarding, navigate, here]);

  if (isLoading || !isAuthenticated || !needsOnboarding) {
    return (
      <div role="status" aria-live="polite" aria-label={t('loading')} className={styles.loading}>
        <BrandMark size={72} animation="seek" ariaLabel={t('app_name')} />
        <Wordmark />
        <span className={styles.loadingSpinner} aria-hidden="true">
          <Spinner size={28} />
          <Spinner size={16} className={styles.innerSpinner} />
        </span>
      </div>
    );
  }

  return (
    <div className={styles.frame}>
      <div className={styles.glowOne} aria-hidden="true" />
      <div className={styles.glowTwo} aria-hidden="true" />
      <header className={styles.header}>
        <BrandHomeLink label={t('app_name')} animation="idle" />
        <Progress />
      </header>
      <main id="main-content" tabIndex={-1} className={styles.main}>
        <Outlet context={context} />
      </main>
      <footer className={styles.footer}>{onboarding('footer')}</footer>
    </div>
  );
}
