import { Check, X } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { Link, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { isLocalRuntime } from '../../api/runtime';
import { Button } from '../../components/Button';
import { SecretInput, TextInput } from '../../components/Controls';
import { Form, FormField } from '../../components/Form';
import {
  authLink,
  continuesSetup,
  emailError,
  meetsPasswordRequirements,
  passwordChecks,
  readLastEmail,
  STRENGTH_SEGMENTS,
  strengthSegments,
  useSignupMutation,
} from '../../features/auth';
import styles from './auth.module.css';
import { DesktopSignIn, EmailField, FormHeader, ServerAlert, useAlertDescribes, useMounted, useTokenLogin } from './parts';
import { useSignedInRedirect } from './useSignedInRedirect';

const ALERT_ID = 'register-error';

export function RegisterPage() {
  useSignedInRedirect();
  const mounted = useMounted();
  if (!mounted) return <div className={styles.placeholder} />;
  if (isLocalRuntime()) return <DesktopSignIn />;
  return <RegisterForm />;
}

type PasswordProblem = 'password_required' | 'req_all_password' | null;
type ConfirmProblem = 'password_required' | 'passwords_mismatch' | null;

function RegisterForm() {
  const t = useTranslations('auth');
  const [params] = useSearchParams();
  const returnUrl = params.get('returnUrl');
  const setup = continuesSetup(returnUrl);
  const [signup, { isLoading }] = useSignupMutation();

  const [email, setEmail] = useState(() => readLastEmail() ?? '');
  const [displayName, setDisplayName] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [emailChecked, setEmailChecked] = useState(false);
  const [passwordProblem, setPasswordProblem] = useState<PasswordProblem>(null);
  const [confirmProblem, setConfirmProblem] = useState<ConfirmProblem>(null);
  const [serverError, setServerError] = useState<string | null>(null);
  const loginWith = useTokenLogin(setServerError);
  const emailRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const confirmRef = useRef<HTMLInputElement>(null);

  const emailProblem = emailChecked ? emailError(email) : null;
  const checks = passwordChecks(password);
  const filled = strengthSegments(password);
  const matches = confirm !== '' && confirm === password;
  // a differing confirmation shows at once; an empty one only after submitting
  const shownConfirmProblem: ConfirmProblem = confirm !== '' && confirm !== password ? 'passwords_mismatch' : confirmProblem;
  useAlertDescribes(ALERT_ID, serverError !== null, ['register-email', 'register-name', 'register-password', 'register-confirm']);

  const onSubmit = async (event: FormEvent) => {
    event.preventDefault();
    setServerError(null);
    setEmailChecked(true);
    const emailFails = emailError(email) !== null;
    const nextPassword: PasswordProblem = !password ? 'password_required' : meetsPasswordRequirements(password) ? null : 'req_all_password';
    const nextConfirm: ConfirmProblem = !confirm ? 'password_required' : confirm !== password ? 'passwords_mismatch' : null;
    setPasswordProblem(nextPassword);
    setConfirmProblem(nextConfirm);
    if (emailFails) return emailRef.current?.focus();
    if (nextPassword) return passwordRef.current?.focus();
    if (nextConfirm) return confirmRef.current?.focus();
    const trimmed = email.trim();
    const name = displayName.trim();
    await loginWith(signup({ email: trimmed, password, ...(name ? { display_name: name } : {}) }).unwrap(), trimmed);
  };

  return (
    <>
      <FormHeader
        badge={setup ? t('continue_setup') : t('register_title')}
        title={t('register_heading')}
        subtitle={setup ? t('register_subtitle_setup') : t('register_subtitle')}
      />
      <Form onSubmit={onSubmit} aria-label={t('register_title')}>
        <ServerAlert id={ALERT_ID} message={serverError} />
        <EmailField
          id="register-email"
          inputRef={emailRef}
          value={email}
          problem={emailProblem}
          onChange={(value) => {
            setEmail(value);
            setServerError(null);
          }}
          onBlur={() => setEmailChecked(true)}
        />
        <FormField label={t('display_name_label')} htmlFor="register-name" optional>
          <TextInput
            id="register-name"
            inputSize="lg"
            autoComplete="name"
            placeholder={t('display_name_placeholder')}
            value={displayName}
            onChange={(event) => {
              setDisplayName(event.target.value);
              setServerError(null);
            }}
          />
        </FormField>
        <FormField
          label={t('password_label')}
          htmlFor="register-password"
          error={passwordProblem ? t(passwordProblem) : undefined}
        >
          <SecretInput
            ref={passwordRef}
            id="register-password"
            inputSize="lg"
            autoComplete="new-password"
            placeholder={t('new_password_placeholder')}
            showLabel={t('show_password')}
            hideLabel={t('hide_password')}
            value={password}
            onChange={(event) => {
              setPassword(event.target.value);
              setPasswordProblem(null);
              setServerError(null);
            }}
          />
        </FormField>
        {password ? (
          <div className={styles.strength}>
            <div className={styles.bar} role="img" aria-label={`${t('password_strength')}: ${filled}/${STRENGTH_SEGMENTS}`}>
              {Array.from({ length: STRENGTH_SEGMENTS }, (_, index) => (
                <span key={index} className={index < filled ? styles.segmentFilled : styles.segment} data-filled={index < filled} />
              ))}
            </div>
            <ul className={styles.requirements}>
              {checks.map((check) => (
                <li key={check.key} className={check.met ? styles.met : styles.unmet}>
                  {check.met ? <Check size={14} aria-hidden="true" /> : <X size={14} aria-hidden="true" />}
                  <span className="sr-only">{check.met ? t('req_met', { label: t(check.key) }) : t('req_not_met', { label: t(check.key) })}</span>
                  <span aria-hidden="true">{t(check.key)}</span>
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        <FormField
          label={t('confirm_password_label')}
          htmlFor="register-confirm"
          error={shownConfirmProblem ? t(shownConfirmProblem) : undefined}
        >
          <SecretInput
            ref={confirmRef}
            id="register-confirm"
            inputSize="lg"
            autoComplete="new-password"
            placeholder={t('confirm_password_placeholder')}
            showLabel={t('show_password_confirmation')}
            hideLabel={t('hide_password_confirmation')}
            value={confirm}
            onChange={(event) => {
              setConfirm(event.target.value);
              setConfirmProblem(null);
              setServerError(null);
            }}
          />
        </FormField>
        {matches ? (
          <p role="status" className={styles.match}>
            <Check size={14} aria-hidden="true" /> {t('passwords_match')}
          </p>
        ) : null}
        <Button type="submit" variant="primary" size="lg" loading={isLoading} className={styles.wide}>
          {isLoading ? t('creating_account') : t('create_account_button')}
        </Button>
      </Form>
      <p className={styles.footer}>
        {t('have_account')} <Link to={authLink('/auth/login', returnUrl)}>{t('sign_in_link')}</Link>
      </p>
    </>
  );
}
