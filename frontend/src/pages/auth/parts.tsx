import { useEffect, useState, type Ref } from 'react';
import { useTranslations } from 'use-intl';
import { mapAuthError } from '../../api/errors';
import { useAuth } from '../../app/AuthProvider';
import { Badge } from '../../components/Badge';
import { Button } from '../../components/Button';
import { Card } from '../../components/Card';
import { Notice, TextInput } from '../../components/Controls';
import { FormField, mergeDescribedBy } from '../../components/Form';
import { rememberLastEmail, type EmailError } from '../../features/auth';
import styles from './auth.module.css';

/** "Lumeth · Private workspace" with the form's badge, the title and the subtitle. */
export function FormHeader({ badge, title, subtitle }: { badge: string; title: string; subtitle: string }) {
  const t = useTranslations('auth');
  return (
    <header className={styles.header}>
      <p className={styles.kicker}>
        <span>{t('brand_line')}</span>
        <Badge className={styles.badge}>{badge}</Badge>
      </p>
      <h1 className={styles.title}>{title}</h1>
      <p className={styles.subtitle}>{subtitle}</p>
    </header>
  );
}

/** Inside the desktop nobody types a password: the shell signs the local user in. */
export function DesktopSignIn() {
  const t = useTranslations('auth');
  const common = useTranslations('common');
  const { isLoading, isAuthenticated, retryDesktopBootstrap } = useAuth();
  const preparing = isLoading || isAuthenticated;
  return (
    <section className={styles.desktop} data-testid="desktop-sign-in">
      <h1 className={styles.title}>{t('desktop_title')}</h1>
      <p className={styles.subtitle} role="status">
        {preparing ? t('desktop_preparing') : t('desktop_failed')}
      </p>
      <Card as="p" padding="md" radius="md" className={styles.card}>
        {t('desktop_card')}
      </Card>
      {preparing ? null : (
        <Button variant="primary" size="lg" onClick={retryDesktopBootstrap} className={styles.wide}>
          {common('try_again')}
        </Button>
      )}
    </section>
  );
}

/** True from the first effect on; the forms draw nothing before, so that the remembered e-mail is there at once. */
export function useMounted(): boolean {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return mounted;
}

/** Adds the form's alert id to the fields' descriptions while the alert shows, keeping ids the fields put there. */
export function useAlertDescribes(alertId: string, shown: boolean, fieldIds: readonly string[]): void {
  const key = fieldIds.join(' ');
  useEffect(() => {
    const ids = key.split(' ');
    for (const id of ids) {
      const control = document.getElementById(id);
      if (!control) continue;
      const merged = mergeDescribedBy(control.getAttribute('aria-describedby'), [alertId], shown ? [alertId] : []);
      if (merged) control.setAttribute('aria-describedby', merged);
      else control.removeAttribute('aria-describedby');
    }
  }, [alertId, shown, key]);
}

/** The form's error line from the server, which the fields name in their descriptions. */
export function ServerAlert({ id, message }: { id: string; message: string | null }) {
  return message ? (
    <Notice tone="error" role="alert" id={id}>
      {message}
    </Notice>
  ) : null;
}

/** The e-mail field of both forms: its problem shows once it was left or the form sent. */
export function EmailField({
  id,
  inputRef,
  value,
  problem,
  onChange,
  onBlur,
}: {
  id: string;
  inputRef: Ref<HTMLInputElement>;
  value: string;
  problem: EmailError | null;
  onChange: (value: string) => void;
  onBlur: () => void;
}) {
  const t = useTranslations('auth');
  return (
    <FormField label={t('email_label')} htmlFor={id} error={problem ? t(problem) : undefined}>
      <TextInput
        ref={inputRef}
        id={id}
        type="email"
        inputSize="lg"
        autoComplete="email"
        placeholder={t('email_placeholder')}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onBlur={onBlur}
      />
    </FormField>
  );
}

/**
 * Signs in with the token that sign-in or sign-up answers, remembering the e-mail for the
 * next visit; a refusal becomes the form's error text.
 */
export function useTokenLogin(setServerError: (message: string) => void) {
  const tr = useTranslations();
  const { login } = useAuth();
  return async (answer: Promise<{ token: string }>, email: string) => {
    try {
      const { token } = await answer;
      rememberLastEmail(email);
      login(token);
    } catch (error) {
      const ref = mapAuthError(error);
      setServerError(tr(`${ref.namespace}.${ref.key}`));
    }
  };
}
