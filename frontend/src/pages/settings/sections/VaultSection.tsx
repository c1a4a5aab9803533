import { FolderOpen, Plus, RefreshCw, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslations } from 'use-intl';
import { pickLocalVaultDirectory } from '../../../api/desktop';
import { isDesktop } from '../../../api/runtime';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { Badge } from '../../../components/Badge';
import { Skeleton, TextInput } from '../../../components/Controls';
import { FormField } from '../../../components/Form';
import {
  flavorLabelKey,
  VAULT_LIST_POLL_MS,
  vaultErrorDetail,
  vaultRefusal,
  vaultStatusBadge,
  useCreateVaultConnectionMutation,
  useDeleteVaultConnectionMutation,
  useGetVaultConnectionsQuery,
  useScanVaultConnectionMutation,
  type VaultConnection,
} from '../../../features/local-vault';
import { useLocale } from '../../../i18n';
import { useRegisterUnsavedChanges, useSaveInFlight } from '../../../layout';
import { formatDateTime } from '../../../lib/time';
import { LoadError, SettingsSection, useSettingsAlert } from '../frame';
import { Card } from '../../../components/Card';
import { CardList } from '../../../components/ItemCard';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';

export function VaultSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const desktop = isDesktop();
  return (
    <SettingsSection id="vault-connections" title={t('vault_title')} description={t('vault_description')} open={open} onToggle={onToggle}>
      {desktop ? <VaultConnections /> : <p className={styles.statusLine}>{t('vault_desktop_only')}</p>}
    </SettingsSection>
  );
}

function VaultConnections() {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const toast = useToast();
  const list = useGetVaultConnectionsQuery(undefined, {
    pollingInterval: VAULT_LIST_POLL_MS,
    refetchOnFocus: true,
    refetchOnReconnect: true,
  });
  const [create, { isLoading: creating }] = useCreateVaultConnectionMutation();
  const [path, setPath] = useState('');
  const pathField = useRef<HTMLInputElement>(null);
  // a folder typed or picked is unsaved until its connection is added (the field empties then);
  // a move while it is added waits for it, and after "Stay" the focus is back in the field
  const inFlight = useSaveInFlight();
  useRegisterUnsavedChanges(path.trim() !== '', () => pathField.current, inFlight.wait);

  // What the form could not do shows beside it, with the service's reason, and takes the focus,
  // where one more key changes nothing, unless the person typed on in the field meanwhile: the
  // caret stays with their keys. A new folder typed or picked clears it.
  const [refusal, setRefusal] = useState<{ text: string; focus: boolean } | null>(null);
  const refusalRef = useRef<HTMLParagraphElement>(null);
  const refuse = (text: string, focus = true) => setRefusal({ text, focus });
  useEffect(() => {
    if (refusal?.focus) refusalRef.current?.focus();
  }, [refusal]);
  const reasonOf = (error: unknown) => {
    const refused = vaultRefusal(error);
    if (!refused) return t('vault_create_failed');
    const reason = 'reason' in refused ? refused.reason : 'path' in refused ? t(refused.key, { path: refused.path }) : t(refused.key);
    return t('vault_create_failed_reason', { reason });
  };
  const changePath = (next: string) => {
    setPath(next);
    setRefusal(null);
  };

  const onBrowse = async () => {
    setRefusal(null);
    try {
      const chosen = await pickLocalVaultDirectory();
      if (chosen) changePath(chosen);
    } catch {
      refuse(t('vault_create_failed'));
    }
  };

  // The field takes keys while the connection is added, and empties once it is added only when
  // it still holds the folder sent: another folder typed meanwhile stays in it, unsaved.
  const onAdd = async (event: FormEvent) => {
    event.preventDefault();
    if (creating) return;
    setRefusal(null);
    const folder = path.trim();
    if (!folder) {
      refuse(t('pick_folder_first'));
      return;
    }
    let failure: unknown = null;
    const added = await inFlight.track(
      create({ vault_path: folder })
        .unwrap()
        .catch((error: unknown) => {
          failure = error;
          throw error;
        }),
    );
    if (!added) {
      refuse(reasonOf(failure), (pathField.current?.value ?? '').trim() === folder);
      return;
    }
    if ((pathField.current?.value ?? '').trim() === folder) setPath('');
    toast.success(t('vault_saved'));
    void list.refetch();
  };

  let connections;
  if (list.isLoading) {
    connections = <Skeleton height={96} />;
  } else if (list.isError) {
    connections = <LoadError title={t('vault_load_failed')} onRetry={() => void list.refetch()} />;
  } else if (!list.data || list.data.length === 0) {
    connections = (
      <Card as="div" tone="bare" radius="md" dashed className={styles.emptyBlock}>
        <p className={styles.actionTitle}>{t('vault_empty_title')}</p>
        <p className={styles.muted}>{t('vault_empty_description')}</p>
      </Card>
    );
  } else {
    connections = (
      <CardList>
        {list.data.map((connection) => (
          <VaultCard key={connection.connection_id} connection={connection} onChanged={() => void list.refetch()} />
        ))}
      </CardList>
    );
  }

  return (
    <>
      <form className={styles.vaultForm} onSubmit={(event) => void onAdd(event)} noValidate>
        <FormField label={t('vault_folder')} htmlFor="vault-folder" hint={t('vault_folder_hint')} error={refusal?.text} errorRef={refusalRef}>
          <div className={styles.inputRow}>
            <TextInput
              id="vault-folder"
              ref={pathField}
              placeholder={t('vault_folder_placeholder')}
              value={path}
              onChange={(event) => changePath(event.target.value)}
            />
            <Button onClick={() => void onBrowse()} disabled={creating}>
              <FolderOpen size={14} aria-hidden="true" /> {t('browse')}
            </Button>
          </div>
        </FormField>
        <div className={styles.buttons}>
          <Button type="submit" variant="primary" loading={creating}>
            {creating ? (
              common('loading')
            ) : (
              <>
                <Plus size={14} aria-hidden="true" /> {t('add_connection')}
              </>
            )}
          </Button>
        </div>
      </form>
      {connections}
    </>
  );
}

function VaultCard({ connection, onChanged }: { connection: VaultConnection; onChanged(): void }) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const { locale } = useLocale();
  const toast = useToast();
  const alert = useSettingsAlert();
  const [scan, { isLoading: starting }] = useScanVaultConnectionMutation();
  const [remove, { isLoading: removing }] = useDeleteVaultConnectionMutation();
  const [confirmDelete, setConfirmDelete] = useState(false);
  const badge = vaultStatusBadge(connection.status);
  const scanning = badge === 'scanning';
  const detail = vaultErrorDetail(connection);

  const onScan = async () => {
    alert.clear();
    try {
      await scan(connection.connection_id).unwrap();
      toast.success(t('vault_scan_started'));
    } catch {
      alert.report(t('vault_scan_failed'));
    }
  };

  const onDelete = async () => {
    alert.clear();
    try {
      await remove(connection.connection_id).unwrap();
      setConfirmDelete(false);
      toast.success(t('vault_removed'));
      onChanged();
    } catch {
      setConfirmDelete(false);
      alert.report(t('vault_delete_failed'));
    }
  };

  return (
    <Card as="li" tone="paper" padding="row" radius="md" className={styles.vaultCard} data-connection={connection.connection_id}>
      <div className={styles.providerMain}>
        <span className={styles.providerName}>
          {connection.vault_name}{' '}
          <span role={scanning ? 'status' : undefined} aria-live={scanning ? 'polite' : undefined}>
            <Badge tone={badge === 'error' ? 'accent' : 'plain'}>{t(`vault_status_${badge}`)}</Badge>
          </span>
        </span>
        <span className={styles.path}>{connection.vault_path}</span>
        <span className={styles.muted}>
          {t('vault_flavor', { flavor: t(flavorLabelKey(connection.vault_flavor)) })} ·{' '}
          {t('vault_note_count', { count: connection.note_count })} ·{' '}
          {connection.last_scan_at
            ? t('vault_last_scan', { date: formatDateTime(connection.last_scan_at, locale) })
            : t('vault_never_scanned')}
        </span>
        {detail ? (
          <span className={styles.vaultError}>
            {t('vault_scan_failed')}
            {/* the stored failure is shown as text, never as markup */}
            <span className={styles.muted}>{t('vault_error_detail', { detail })}</span>
          </span>
        ) : null}
      </div>
      <div className={styles.buttons}>
        <Button size="sm" onClick={() => void onScan()} disabled={scanning || starting} loading={starting}>
          <RefreshCw size={14} aria-hidden="true" /> {scanning ? t('vault_status_scanning') : t('scan_now')}
        </Button>
        <Button size="sm" variant="danger" onClick={() => setConfirmDelete(true)}>
          <Trash2 size={14} aria-hidden="true" /> {t('delete')}
        </Button>
      </div>
      <ConfirmDialog
        isOpen={confirmDelete}
        title={t('vault_delete_title')}
        description={t('vault_delete_description')}
        confirmLabel={t('delete')}
        cancelLabel={common('cancel')}
        variant="danger"
        loading={removing}
        onConfirm={() => void onDelete()}
        onCancel={() => setConfirmDelete(false)}
      />
    </Card>
  );
}
