import { LogOut, RotateCcw } from 'lucide-react';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { useAuth } from '../../../app/AuthProvider';
import { useAppDispatch } from '../../../app/store';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { useRestartOnboardingMutation, useSignoutMutation } from '../../../features/auth';
import { resetOnboarding } from '../../../features/onboarding';
import { ActionRow, SettingsSection, useSettingsAlert } from '../frame';
import styles from '../settings.module.css';

export interface SectionToggle {
  open: boolean;
  onToggle(open: boolean): void;
}

export function AccountSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const { user, logout } = useAuth();
  const alert = useSettingsAlert();
  const navigate = useNavigate();
  const dispatch = useAppDispatch();
  const [confirming, setConfirming] = useState(false);
  const [restart, { isLoading: restarting }] = useRestartOnboardingMutation();
  const [signout] = useSignoutMutation();
  const [signingOut, setSigningOut] = useState(false);

  const emailName = user?.email?.split('@')[0];
  const name = user?.display_name || emailName || t('user_fallback');

  const onRestart = async () => {
    alert.clear();
    try {
      await restart().unwrap();
      dispatch(resetOnboarding());
      setConfirming(false);
      navigate('/onboarding');
    } catch {
      setConfirming(false);
      alert.report(t('restart_onboarding_failed'));
    }
  };

  const onSignOut = async () => {
    alert.clear();
    setSigningOut(true);
    try {
      await signout().unwrap();
    } catch {
      // signing out here never depends on the server
    }
    logout();
    navigate('/auth/login');
  };

  return (
    <SettingsSection id="account" title={t('account_title')} description={t('account_description')} open={open} onToggle={onToggle}>
      <dl className={styles.facts}>
        <div>
          <dt>{t('account_name')}</dt>
          <dd data-testid="account-name">{name}</dd>
        </div>
        <div>
          <dt>{t('account_email')}</dt>
          <dd data-testid="account-email">{user?.email || '—'}</dd>
        </div>
      </dl>
      <ActionRow
        title={t('restart_onboarding')}
        description={t('restart_onboarding_description')}
        action={
          <Button onClick={() => setConfirming(true)}>
            <RotateCcw size={14} aria-hidden="true" /> {t('restart_onboarding')}
          </Button>
        }
      />
      <ActionRow
        title={common('sign_out')}
        action={
          <Button variant="danger" loading={signingOut} onClick={() => void onSignOut()}>
            {signingOut ? (
              common('loading')
            ) : (
              <>
                <LogOut size={14} aria-hidden="true" /> {common('sign_out')}
              </>
            )}
          </Button>
        }
      />
      <ConfirmDialog
        isOpen={confirming}
        title={t('restart_onboarding')}
        description={t('restart_onboarding_description')}
        confirmLabel={t('restart_onboarding')}
        cancelLabel={common('cancel')}
        loading={restarting}
        testIdBase="restart-onboarding"
        onConfirm={() => void onRestart()}
        onCancel={() => setConfirming(false)}
      />
    </SettingsSection>
  );
}
