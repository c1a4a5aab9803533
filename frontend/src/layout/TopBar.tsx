import { Menu, Search } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { FOCUS_SEARCH_EVENT, onWindowEvent } from '../api/windowEvents';
import { Button } from '../components/Button';
import { Modal } from '../components/Modal';
import { useMediaQuery } from '../lib/useMediaQuery';
import { QuickSearch } from './QuickSearch';
import { useScopeLabel } from './project/useScopeLabel';
import styles from './TopBar.module.css';

const NARROW_SEARCH_QUERY = '(max-width: 640px)';

export function TopBar({ narrow, onOpenMenu }: { narrow: boolean; onOpenMenu: () => void }) {
  const t = useTranslations('topbar');
  const nav = useTranslations('nav');
  const common = useTranslations('common');
  const narrowSearch = useMediaQuery(NARROW_SEARCH_QUERY);
  const [dialogOpen, setDialogOpen] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const dialogInputRef = useRef<HTMLInputElement>(null);
  const { label, Icon, mode } = useScopeLabel();

  useEffect(
    () =>
      onWindowEvent(FOCUS_SEARCH_EVENT, () => {
        if (narrowSearch) {
          setDialogOpen(true);
          return;
        }
        inputRef.current?.focus();
        inputRef.current?.select();
      }),
    [narrowSearch],
  );

  return (
    <header className={styles.topbar}>
      {narrow ? (
        <button type="button" className={styles.menu} aria-label={nav('open_navigation')} onClick={onOpenMenu}>
          <Menu size={18} aria-hidden="true" />
        </button>
      ) : null}
      {narrowSearch ? (
        <button
          type="button"
          className={styles.searchTrigger}
          onClick={() => setDialogOpen(true)}
          aria-label={t('search_label')}
          data-testid="quick-search-trigger"
        >
          <Search size={16} aria-hidden="true" />
          <span>{t('search_placeholder')}</span>
        </button>
      ) : (
        <QuickSearch inputRef={inputRef} />
      )}
      {mode !== 'all' ? (
        <span className={styles.scopeChip} aria-label={t('scoped_to', { label })} title={t('scoped_to', { label })}>
          <Icon size={14} aria-hidden="true" />
          <span>{label}</span>
        </span>
      ) : null}
      <Modal
        open={dialogOpen}
        onOpenChange={setDialogOpen}
        title={t('search_dialog')}
        hideHeader
        width="xl"
        contentProps={{
          onOpenAutoFocus: (event) => {
            event.preventDefault();
            dialogInputRef.current?.focus();
            dialogInputRef.current?.select();
          },
        }}
      >
        <QuickSearch inDialog inputRef={dialogInputRef} onRequestClose={() => setDialogOpen(false)} />
        <div className={styles.dialogFooter}>
          <Button onClick={() => setDialogOpen(false)}>{common('cancel')}</Button>
        </div>
      </Modal>
    </header>
  );
}
