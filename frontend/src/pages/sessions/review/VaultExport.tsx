import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components';
import { useExportSessionMutation, useGetVaultConnectionsQuery } from '../../../features/local-vault';
import styles from './review.module.css';

/** Writes the session into the one connected markdown vault (desktop only). */
export function VaultExport({ sessionId }: { sessionId: string }) {
  const t = useTranslations('session_review');
  const toast = useToast();
  const connections = useGetVaultConnectionsQuery();
  const [exportSession, { isLoading }] = useExportSessionMutation();
  const list = connections.data ?? [];
  const only = list.length === 1 ? list[0] : null;

  const run = async () => {
    if (!only) return;
    try {
      const result = await exportSession({ id: only.connection_id, session_id: sessionId }).unwrap();
      toast.success(t('exported_to', { path: result.relative_path }));
    } catch {
      toast.error(t('export_failed'));
    }
  };

  return (
    <div className={styles.exportBody} data-testid="vault-export">
      <Button variant="secondary" disabled={!only || isLoading} loading={isLoading} onClick={() => void run()} data-testid="vault-export-button">
        {isLoading ? t('exporting') : t('export_vault')}
      </Button>
      {list.length > 1 ? <p className={styles.muted}>{t('export_many')}</p> : null}
      {!connections.isLoading && list.length === 0 ? <p className={styles.muted}>{t('export_none')}</p> : null}
    </div>
  );
}
