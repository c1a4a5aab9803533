import { Fragment } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../components/Button';
import { Modal, ModalClose } from '../components/Modal';
import { modifierKeyLabel } from '../lib/platform';
import { SHORTCUT_TABLE, type ShortcutRow } from './shortcuts';
import styles from './ShortcutsDialog.module.css';

export function ShortcutKeys({ row }: { row: ShortcutRow }) {
  const t = useTranslations('topbar');
  const mod = modifierKeyLabel();
  return (
    <span className={styles.keys}>
      {row.keys.map((combo, index) => (
        <Fragment key={index}>
          {index > 0 ? <span className={styles.or}>{t('keys_or')}</span> : null}
          {combo.map((key) => (
            <kbd key={key} className={styles.kbd}>
              {key === 'Mod' ? mod : key}
            </kbd>
          ))}
        </Fragment>
      ))}
    </span>
  );
}

/** The shortcut reference, grouped by section. */
export function ShortcutTable() {
  const t = useTranslations('topbar');
  const sections = Array.from(new Set(SHORTCUT_TABLE.map((row) => row.section)));
  return (
    <div className={styles.table}>
      {sections.map((section) => (
        <section key={section}>
          <h3 className={styles.section}>{t(section)}</h3>
          <dl className={styles.rows}>
            {SHORTCUT_TABLE.filter((row) => row.section === section).map((row) => (
              <div key={row.item} className={styles.row}>
                <dt>
                  {t(row.item)}
                  {row.hint ? <span className={styles.hint}>{t(row.hint)}</span> : null}
                </dt>
                <dd>
                  <ShortcutKeys row={row} />
                </dd>
              </div>
            ))}
          </dl>
        </section>
      ))}
    </div>
  );
}

export function ShortcutsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useTranslations('topbar');
  const common = useTranslations('common');
  return (
    <Modal
      open={open}
      onOpenChange={onOpenChange}
      title={t('shortcuts_title')}
      description={t('shortcuts_description')}
      width="lg"
      data-testid="shortcuts-dialog"
    >
      <ShortcutTable />
      <div className={styles.footer}>
        <ModalClose asChild>
          <Button>{common('close')}</Button>
        </ModalClose>
      </div>
    </Modal>
  );
}
