import { HeartPulse, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Link, useLocation, useSearchParams } from 'react-router';
import { useTranslations } from 'use-intl';
import { ButtonLink, IconButton } from '../../components/Button';
import { PageFrame, PageHeader } from '../../components/Page';
import { settingsSetupOnly, useGetReadinessQuery } from '../../features/providers';
import { isSafeReturnPath } from '../../lib/returnPath';
import { CORE_SETUP_SECTIONS, isSectionId, SECTION_IDS, SettingsAlertContext, type SectionId, type SettingsAlert } from './frame';
import { AccountSection } from './sections/AccountSection';
import { AppearanceSection } from './sections/AppearanceSection';
import { LanguageSection } from './sections/LanguageSection';
import { ModelRoutingSection } from './sections/ModelRoutingSection';
import { ProvidersSection } from './sections/ProvidersSection';
import { RoutingPresetsSection } from './sections/RoutingPresetsSection';
import { ShortcutsSection } from './sections/ShortcutsSection';
import { StorageSection } from './sections/StorageSection';
import { UpdatesSection } from './sections/UpdatesSection';
import { VaultSection } from './sections/VaultSection';
import { Card } from '../../components/Card';
import styles from './settings.module.css';

const SECTIONS: Record<SectionId, typeof AccountSection> = {
  account: AccountSection,
  appearance: AppearanceSection,
  language: LanguageSection,
  providers: ProvidersSection,
  'routing-presets': RoutingPresetsSection,
  'model-routing': ModelRoutingSection,
  storage: StorageSection,
  updates: UpdatesSection,
  'vault-connections': VaultSection,
  'keyboard-shortcuts': ShortcutsSection,
};

const OPEN_BY_DEFAULT: readonly SectionId[] = ['account', 'appearance'];

export function SettingsPage() {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const nav = useTranslations('nav');
  const health = useTranslations('health');
  const [params] = useSearchParams();
  const location = useLocation();
  const returnTo = params.get('returnTo');
  const linked = params.get('section');
  const readiness = useGetReadinessQuery();
  const coreMissing = readiness.data?.core_ready === false;
  // Until something serves chat, the page is about setting a provider up.
  const setupOnly = settingsSetupOnly(readiness.data);
  const extrasMissing = (readiness.data?.missing_for_full_experience?.length ?? 0) > 0;

  const [open, setOpen] = useState<Set<SectionId>>(() => {
    const initial = new Set<SectionId>(OPEN_BY_DEFAULT);
    if (isSectionId(linked)) initial.add(linked);
    return initial;
  });
  const [alert, setAlert] = useState<string | null>(null);
  const alertApi = useMemo<SettingsAlert>(() => ({ report: setAlert, clear: () => setAlert(null) }), []);

  const setSectionOpen = useCallback((id: SectionId, next: boolean) => {
    setOpen((current) => {
      if (current.has(id) === next) return current;
      const copy = new Set(current);
      if (next) copy.add(id);
      else copy.delete(id);
      return copy;
    });
  }, []);

  // The providers section opens by itself while something required or extra is missing.
  useEffect(() => {
    if (coreMissing || extrasMissing) setSectionOpen('providers', true);
  }, [coreMissing, extrasMissing, setSectionOpen]);

  // A link may name one section: open it, bring it to the top and focus it.
  const focusedFor = useRef<string | null>(null);
  useEffect(() => {
    if (!isSectionId(linked) || focusedFor.current === location.key) return;
    focusedFor.current = location.key;
    setSectionOpen(linked, true);
    const frame = requestAnimationFrame(() => {
      const element = document.getElementById(linked);
      if (!element) return;
      element.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
      element.focus({ preventScroll: true });
    });
    return () => cancelAnimationFrame(frame);
  }, [linked, location.key, setSectionOpen]);

  const shown = setupOnly ? SECTION_IDS.filter((id) => CORE_SETUP_SECTIONS.includes(id)) : SECTION_IDS;
  const here = `${location.pathname}${location.search}${location.hash}`;
  const healthCard = (
    <Card as="section" padding="md" className={styles.healthCard} aria-labelledby="health-card-title" data-testid="health-card">
      <HeartPulse size={20} aria-hidden="true" className={styles.healthIcon} />
      <div className={styles.healthText}>
        <h2 id="health-card-title" className={styles.healthTitle}>
          {nav('health')}
        </h2>
        <p className={styles.sectionDescription}>{t('health_link_description')}</p>
        <Link to={`/health?returnTo=${encodeURIComponent(here)}`} className={styles.textLink}>
          {t('health_open')}
        </Link>
        <p className={styles.muted}>{health('subtitle')}</p>
      </div>
    </Card>
  );

  return (
    <SettingsAlertContext.Provider value={alertApi}>
      <PageFrame width="narrow">
        <PageHeader
          title={t('title')}
          subtitle={t('subtitle')}
          actions={
            isSafeReturnPath(returnTo) ? (
              <ButtonLink to={returnTo}>{common('back')}</ButtonLink>
            ) : undefined
          }
        />
        {alert ? (
          <div role="alert" className={styles.alertLine} data-testid="settings-alert">
            <span>{alert}</span>
            <IconButton
              className={styles.alertDismiss}
              label={common('dismiss_item', { message: alert })}
              icon={<X size={14} aria-hidden="true" />}
              onClick={() => setAlert(null)}
            />
          </div>
        ) : null}
        <div className={styles.sections}>
          {setupOnly ? null : healthCard}
          {shown.map((id) => {
            const Section = SECTIONS[id];
            return <Section key={id} open={open.has(id)} onToggle={(next) => setSectionOpen(id, next)} />;
          })}
          {setupOnly ? healthCard : null}
        </div>
      </PageFrame>
    </SettingsAlertContext.Provider>
  );
}
