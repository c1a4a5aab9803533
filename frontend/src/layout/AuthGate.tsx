import { useEffect, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { buildLoginUrl } from '../api/login';
import { useAuth } from '../app/AuthProvider';
import { AppShellSkeleton } from '../components/AppShellSkeleton';

/** Admits only signed-in, onboarded users to the application. */
export function AuthGate({ children }: { children: ReactNode }) {
  const t = useTranslations('common');
  const { isLoading, isAuthenticated, needsOnboarding } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const here = `${location.pathname}${location.search}${location.hash}`;

  useEffect(() => {
    if (isLoading) return;
    if (!isAuthenticated) navigate(buildLoginUrl(here));
    else if (needsOnboarding) navigate('/onboarding');
  }, [isLoading, isAuthenticated, needsOnboarding, navigate, here]);

  if (isLoading || !isAuthenticated || needsOnboarding) return <AppShellSkeleton label={t('loading')} />;
  return <>{children}</>;
}
