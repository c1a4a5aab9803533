import { Download, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { useTranslations } from 'use-intl';
import { checkForDesktopUpdate, installDesktopUpdate, relaunchDesktop } from '../../../api/desktop';
import { isDesktop } from '../../../api/runtime';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { SettingsSection, useSettingsAlert } from '../frame';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';

type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; version: string }
  | { kind: 'current' }
  | { kind: 'installing' }
  | { kind: 'installed' }
  | { kind: 'error'; message: string | null };

const errorText = (error: unknown): string | null =>
  error instanceof Error && error.message ? error.message : typeof error === 'string' && error ? error : null;

export function UpdatesSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const toast = useToast();
  const alert = useSettingsAlert();
  const desktop = isDesktop();
  const [state, setState] = useState<UpdateState>({ kind: 'idle' });
  const [confirmInstall, setConfirmInstall] = useState(false);

  const onCheck = async () => {
    alert.clear();
    setState({ kind: 'checking' });
    try {
      const update = await checkForDesktopUpdate();
      if (update) {
        setState({ kind: 'available', version: update.version });
        toast.info(t('update_available_toast', { version: update.version }));
      } else {
        setState({ kind: 'current' });
        toast.info(t('up_to_date_toast'));
      }
    } catch (error) {
      setState({ kind: 'error', message: errorText(error) });
      toast.error(t('check_failed_toast'));
    }
  };

  const onInstall = async () => {
    alert.clear();
    setConfirmInstall(false);
    setState({ kind: 'installing' });
    try {
      await installDesktopUpdate();
      setState({ kind: 'installed' });
      toast.success(t('installed_toast'));
      await relaunchDesktop();
    } catch (error) {
      setState({ kind: 'error', message: errorText(error) });
      toast.error(t('install_failed_toast'));
    }
  };

  let status: string;
  if (!desktop) status = t('updates_desktop_only');
  else if (state.kind === 'idle') status = t('update_idle');
  else if (state.kind === 'checking') status = t('update_checking');
  else if (state.kind === 'available') status = t('update_available', { version: state.version });
  else if (state.kind === 'current') status = t('update_current');
  // the shell's updater reports no download progress, so no percentage is known
  else if (state.kind === 'installing') status = t('update_installing');
  else if (state.kind === 'installed') status = t('update_installed');
  else status = state.message ? t('update_error', { message: state.message }) : t('update_check_failed');

  const busy = state.kind === 'checking' || state.kind === 'installing';
  return (
    <SettingsSection id="updates" title={t('updates_title')} description={t('updates_description')} open={open} onToggle={onToggle}>
      <p className={styles.statusLine} role="status" data-testid="update-status">
        {status}
      </p>
      <div className={styles.buttons}>
        <Button onClick={() => void onCheck()} disabled={!desktop || busy} loading={state.kind === 'checking'}>
          <RefreshCw size={14} aria-hidden="true" /> {t('check_updates')}
        </Button>
        {desktop && state.kind === 'available' ? (
          <Button variant="primary" onClick={() => setConfirmInstall(true)}>
            <Download size={14} aria-hidden="true" /> {t('install_update')}
          </Button>
        ) : null}
      </div>
      <ConfirmDialog
        isOpen={confirmInstall}
        title={t('install_title')}
        description={t('install_description')}
        confirmLabel={t('install_update')}
        cancelLabel={common('cancel')}
        onConfirm={() => void onInstall()}
        onCancel={() => setConfirmInstall(false)}
      />
    </SettingsSection>
  );
}
