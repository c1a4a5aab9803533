import { X } from 'lucide-react';
import { useTranslations } from 'use-intl';
import { Modal, ModalClose } from '../components/Modal';
import { ScopeSwitcher } from './project/ScopeSwitcher';
import { BrandLink, CaptureButton, NavItems, SettingsLink } from './Sidebar';
import styles from './MobileNav.module.css';

/** The navigation drawer of narrow windows. */
export function MobileNav({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useTranslations('nav');
  const close = () => onOpenChange(false);
  return (
    <Modal open={open} onOpenChange={onOpenChange} title={t('navigation')} hideHeader width="drawer" data-testid="mobile-nav">
      <div className={styles.header}>
        <BrandLink onNavigate={close} />
        <ModalClose className={styles.close} aria-label={t('close_navigation')}>
          <X size={18} aria-hidden="true" />
        </ModalClose>
      </div>
      <ScopeSwitcher />
      <nav aria-label={t('navigation')} className={styles.nav}>
        <CaptureButton onActivate={close} />
        <NavItems onNavigate={close} />
        <SettingsLink onNavigate={close} />
      </nav>
    </Modal>
  );
}
