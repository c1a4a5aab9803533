import { PlaceholderPage } from '../../app/PlaceholderPage';
import { useSignedInRedirect } from './useSignedInRedirect';

export function SignInPage() {
  useSignedInRedirect();
  return <PlaceholderPage namespace="auth" titleKey="sign_in_title" />;
}

export function RegisterPage() {
  useSignedInRedirect();
  return <PlaceholderPage namespace="auth" titleKey="register_title" />;
}
