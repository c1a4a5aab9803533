import { useEffect, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { buildLoginUrl, unlessRedirectingToLogin } from '../api/login';
import { useAuth } from '../app/AuthProvider';
import { AppShellSkeleton } from '../components/AppShellSkeleton';

/** Admits only signed-in, onboarded users to the application. */
export function AuthGate({ children }: { children: ReactNode }) {
  const t = useTranslations('common');
  const { isLoading, isAuthenticated, needsOnboarding } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const here = `${location.pathname}${location.search}${location.hash}`;

  // Each move takes the place of the page that was refused, so that Back does not return to
  // it (and from there to sign-in again). After a 401 of a request the full-page redirect
  // takes the page to sign-in; the gate moves only when nothing else does.
  useEffect(() => {
    if (isLoading) return;
    if (!isAuthenticated) return unlessRedirectingToLogin(() => navigate(buildLoginUrl(here), { replace: true }));
    if (needsOnboarding) navigate('/onboarding', { replace: true });
  }, [isLoading, isAuthenticated, needsOnboarding, navigate, here]);

  if (isLoading || !isAuthenticated || needsOnboarding) return <AppShellSkeleton label={t('loading')} />;
  return <>{children}</>;
}
