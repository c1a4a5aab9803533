import { useEffect } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { useAuth } from '../../app/AuthProvider';
import { signedInTarget } from '../../features/auth';

/** A signed-in visitor of the sign-in pages goes to the return path, else onboarding or sessions. */
export function useSignedInRedirect(): void {
  const { isLoading, isAuthenticated, needsOnboarding } = useAuth();
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const returnUrl = params.get('returnUrl');
  useEffect(() => {
    if (isLoading || !isAuthenticated) return;
    navigate(signedInTarget(returnUrl, needsOnboarding), { replace: true });
  }, [isLoading, isAuthenticated, needsOnboarding, returnUrl, navigate]);
}
