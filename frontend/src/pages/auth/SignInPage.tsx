import { ArrowRight } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { Link, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { isLocalRuntime } from '../../api/runtime';
import { Button } from '../../components/Button';
import { SecretInput } from '../../components/Controls';
import { Form, FormField } from '../../components/Form';
import {
  authLink,
  continuesSetup,
  emailError,
  readLastEmail,
  useSigninMutation,
  type EmailError,
} from '../../features/auth';
import styles from './auth.module.css';
import { DesktopSignIn, EmailField, FormHeader, ServerAlert, useAlertDescribes, useMounted, useTokenLogin } from './parts';
import { useSignedInRedirect } from './useSignedInRedirect';

const ALERT_ID = 'login-error';

export function SignInPage() {
  useSignedInRedirect();
  const mounted = useMounted();
  if (!mounted) return <div className={styles.placeholder} />;
  if (isLocalRuntime()) return <DesktopSignIn />;
  return <SignInForm />;
}

function SignInForm() {
  const t = useTranslations('auth');
  const [params] = useSearchParams();
  const returnUrl = params.get('returnUrl');
  const setup = continuesSetup(returnUrl);
  const [signin, { isLoading }] = useSigninMutation();

  const [email, setEmail] = useState(() => readLastEmail() ?? '');
  const [password, setPassword] = useState('');
  const [emailChecked, setEmailChecked] = useState(false);
  const [passwordChecked, setPasswordChecked] = useState(false);
  const [serverError, setServerError] = useState<string | null>(null);
  const loginWith = useTokenLogin(setServerError);
  const emailRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);

  const emailProblem: EmailError | null = emailChecked ? emailError(email) : null;
  const passwordProblem = passwordChecked && !password.trim() ? 'password_required' : null;
  useAlertDescribes(ALERT_ID, serverError !== null, ['login-email', 'login-password']);

  const onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    setServerError(null);
    setEmailChecked(true);
    setPasswordChecked(true);
    if (emailError(email)) {
      emailRef.current?.focus();
      return;
    }
    if (!password.trim()) {
      passwordRef.current?.focus();
      return;
    }
    const trimmed = email.trim();
    await loginWith(signin({ email: trimmed, password }).unwrap(), trimmed);
  };

  return (
    <>
      <FormHeader
        badge={setup ? t('continue_setup') : t('sign_in_title')}
        title={t('welcome_title')}
        subtitle={setup ? t('welcome_subtitle_setup') : t('welcome_subtitle')}
      />
      <Form onSubmit={onSubmit} aria-label={t('sign_in_title')}>
        <ServerAlert id={ALERT_ID} message={serverError} />
        <EmailField
          id="login-email"
          inputRef={emailRef}
          value={email}
          problem={emailProblem}
          onChange={(value) => {
            setEmail(value);
            setServerError(null);
          }}
          onBlur={() => setEmailChecked(true)}
        />
        <FormField
          label={t('password_label')}
          htmlFor="login-password"
          error={passwordProblem ? t(passwordProblem) : undefined}
        >
          <SecretInput
            ref={passwordRef}
            id="login-password"
            inputSize="lg"
            autoComplete="current-password"
            placeholder={t('password_placeholder')}
            showLabel={t('show_password')}
            hideLabel={t('hide_password')}
            value={password}
            onChange={(event) => {
              setPassword(event.target.value);
              setServerError(null);
            }}
            onBlur={() => setPasswordChecked(true)}
          />
        </FormField>
        <Button type="submit" variant="primary" size="lg" loading={isLoading} className={styles.wide}>
          {isLoading ? (
            t('signing_in')
          ) : (
            <>
              {t('sign_in_button')}
              <ArrowRight size={16} aria-hidden="true" />
            </>
          )}
        </Button>
      </Form>
      <p className={styles.footer}>
        {t('no_account')} <Link to={authLink('/auth/register', returnUrl)}>{t('create_account_link')}</Link>
      </p>
    </>
  );
}
