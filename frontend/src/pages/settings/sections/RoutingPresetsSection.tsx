import { Check } from 'lucide-react';
import { useRef, useState, type KeyboardEvent } from 'react';
import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Skeleton } from '../../../components/Controls';
import { Spinner } from '../../../components/Spinner';
import { isCompositionKey, radioKeyTarget } from '../../../lib/keys';
import {
  currentPreset,
  privacyFirstNeedsLocal,
  ROUTING_PRESETS,
  toProviderRecords,
  useGetProvidersQuery,
  useGetRoutingPresetQuery,
  useSetRoutingPresetMutation,
  type RoutingPresetName,
} from '../../../features/providers';
import { LoadError, SettingsSection, useSettingsAlert } from '../frame';
import { Card } from '../../../components/Card';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';

export function RoutingPresetsSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const toast = useToast();
  const alert = useSettingsAlert();
  const preset = useGetRoutingPresetQuery();
  const providers = useGetProvidersQuery();
  const [setPreset] = useSetRoutingPresetMutation();
  const [pending, setPending] = useState<RoutingPresetName | null>(null);
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const current = pending ?? currentPreset(preset.data);

  const choose = async (name: RoutingPresetName) => {
    if (pending) return;
    alert.clear();
    setPending(name);
    try {
      await setPreset({ preset: name }).unwrap();
      toast.success(common('saved'));
      if (name === 'privacy_first' && privacyFirstNeedsLocal(toProviderRecords(providers.data))) {
        toast.info(t('privacy_first_warning'));
      }
    } catch {
      alert.report(t('preset_failed'));
    } finally {
      setPending(null);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    if (isCompositionKey(event)) return;
    const target = radioKeyTarget(event.key, index, ROUTING_PRESETS.length);
    if (target === null) return;
    event.preventDefault();
    refs.current[target]?.focus();
  };

  let body;
  if (preset.isLoading || providers.isLoading) {
    body = <Skeleton height={120} />;
  } else if (preset.isError || providers.isError) {
    body = (
      <LoadError
        title={t('presets_load_failed')}
        onRetry={() => {
          void preset.refetch();
          void providers.refetch();
        }}
      />
    );
  } else {
    body = (
      <>
        <div role="radiogroup" aria-label={t('presets_title')} className={styles.presets}>
          {ROUTING_PRESETS.map((name, index) => {
            const checked = name === current;
            return (
              <Card
                as="button"
                key={name}
                ref={(element) => {
                  refs.current[index] = element;
                }}
                type="button"
                role="radio"
                aria-checked={checked}
                tabIndex={checked ? 0 : -1}
                disabled={pending !== null}
                tone="paper"
                padding="row"
                radius="md"
                choice
                className={styles.preset}
                data-checked={checked}
                onClick={() => void choose(name)}
                onKeyDown={(event) => onKeyDown(event, index)}
              >
                <span className={styles.presetHead}>
                  <span className={styles.actionTitle}>{t(`preset_${name}`)}</span>
                  {checked ? pending ? <Spinner size={14} /> : <Check size={16} aria-hidden="true" /> : null}
                </span>
                <span className={styles.muted}>{t(`preset_${name}_description`)}</span>
              </Card>
            );
          })}
        </div>
        {pending ? (
          <p className={styles.saveStatus} role="status">
            {t('applying_preset')}
          </p>
        ) : null}
      </>
    );
  }

  return (
    <SettingsSection id="routing-presets" title={t('presets_title')} description={t('presets_description')} open={open} onToggle={onToggle}>
      {body}
    </SettingsSection>
  );
}
