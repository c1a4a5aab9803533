import { Check, Circle } from 'lucide-react';
import { useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Button } from '../../../components/Button';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { Badge } from '../../../components/Badge';
import { Notice, Skeleton } from '../../../components/Controls';
import {
  readinessBanner,
  SUBSCRIPTION_PROVIDERS,
  toProviderRecords,
  TRANSLATED_PROVIDER_NAMES,
  useDisconnectSubscriptionMutation,
  useGetProvidersQuery,
  useGetReadinessQuery,
  useGetSubscriptionStatusQuery,
  useSetRoutingPresetMutation,
  type ProviderRecord,
  type SubscriptionProvider,
} from '../../../features/providers';
import { LoadError, SettingsSection, useSettingsAlert } from '../frame';
import { Card } from '../../../components/Card';
import { CardList } from '../../../components/ItemCard';
import { useFocusReturn } from '../../../components/useFocusReturn';
import { restingPlace } from '../../../lib/focus';
import styles from '../settings.module.css';
import type { SectionToggle } from './AccountSection';
import { ProviderDialog } from './ProviderDialog';
import { SubscriptionDialog, type SubscriptionKind } from './SubscriptionDialog';

const SUBSCRIPTION_KIND: Record<SubscriptionProvider, SubscriptionKind> = {
  chatgpt_subscription: 'chatgpt',
  claude_max: 'claude-max',
};

export function useProviderName() {
  const t = useTranslations('settings');
  return (provider: ProviderRecord | { name: string; display_name: string }) => {
    const key = TRANSLATED_PROVIDER_NAMES[provider.name];
    return key && t.has(key) ? t(key) : provider.display_name;
  };
}

export function ProvidersSection({ open, onToggle }: SectionToggle) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const toast = useToast();
  const alert = useSettingsAlert();
  const nameOf = useProviderName();
  const readiness = useGetReadinessQuery();
  const providers = useGetProvidersQuery();
  const subscriptions = useGetSubscriptionStatusQuery();
  const [disconnect, { isLoading: disconnecting }] = useDisconnectSubscriptionMutation();
  const [setPreset, { isLoading: settingPreset }] = useSetRoutingPresetMutation();
  const [editing, setEditing] = useState<ProviderRecord | null>(null);
  const [connecting, setConnecting] = useState<SubscriptionKind | null>(null);
  const [confirmDisconnect, setConfirmDisconnect] = useState<SubscriptionProvider | null>(null);
  // A finished login turns the card's "Connect" into "Disconnect", a button of its own: the
  // focus the login dialog gives back goes to the card's status ("Connected") instead.
  const statusLines = useRef(new Map<SubscriptionProvider, HTMLElement>());
  const connectingFrom = useRef<SubscriptionProvider | null>(null);
  // The provider dialog gives the focus back to its card's own button. A save resets the
  // request cache: the list is drawn again once it has loaded anew, with new buttons (and
  // "Configure" read "Edit" by then), so the button is looked up only after that. A card that
  // is not there then leaves the focus on the section (its heading sits in the summary, where
  // Space and Enter would fold the section).
  const returnFocus = useFocusReturn();
  const cardButtons = useRef(new Map<string, HTMLButtonElement>());
  const listSettled = useRef(false);
  listSettled.current = !providers.isUninitialized && !providers.isFetching;
  const closeDialog = (name: string) => {
    setEditing(null);
    returnFocus(
      () => cardButtons.current.get(name) ?? restingPlace(document.getElementById('providers')),
      () => listSettled.current,
    );
  };

  const records = toProviderRecords(providers.data);
  const openai = records.find((provider) => provider.name === 'openai');
  const optional = records.filter(
    (provider) => provider.name !== 'openai' && !(SUBSCRIPTION_PROVIDERS as readonly string[]).includes(provider.name),
  );
  const coreReady = readiness.data?.core_ready;
  const missing = readiness.data?.missing_for_full_experience ?? [];
  const banner = readinessBanner(readiness.data);
  const configured = readiness.data?.configured_providers ?? [];
  // Providers are set up, yet routing reaches none of them for chat (the preset proposes
  // other kinds and no rule points at them).
  const unreached = readiness.data?.chat_ready === false && configured.length > 0;
  const localConfigured = configured.some((provider) => provider.provider_id === 'local' || provider.provider_id === 'ollama');

  const onUseLocalEverywhere = async () => {
    alert.clear();
    try {
      await setPreset({ preset: 'privacy_first' }).unwrap();
      toast.success(common('saved'));
    } catch {
      alert.report(t('preset_failed'));
    }
  };

  const onDisconnect = async (provider: SubscriptionProvider) => {
    alert.clear();
    try {
      await disconnect(provider === 'chatgpt_subscription' ? 'chatgpt' : provider).unwrap();
      setConfirmDisconnect(null);
      toast.success(common('saved'));
    } catch {
      setConfirmDisconnect(null);
      alert.report(t('provider_save_failed'));
    }
  };

  const card = (provider: ProviderRecord, core = false) => {
    const name = nameOf(provider);
    return (
      <Card as="li" key={provider.name} tone="paper" padding="row" radius="md" className={styles.providerCard} data-provider={provider.name}>
        <div className={styles.providerMain}>
          <span className={styles.providerName}>
            {name} {core ? <Badge tone="accent">{t('core_badge')}</Badge> : null}
          </span>
          <span className={provider.configured ? styles.statusOn : styles.statusOff}>
            {provider.configured ? <Check size={14} aria-hidden="true" /> : <Circle size={10} aria-hidden="true" />}
            {provider.configured ? t('configured') : t('not_configured')}
          </span>
          {provider.configured && provider.model ? <span className={styles.muted}>{t('model_line', { model: provider.model })}</span> : null}
        </div>
        <Button
          ref={(button) => {
            if (button) cardButtons.current.set(provider.name, button);
            else cardButtons.current.delete(provider.name);
          }}
          size="sm"
          aria-label={provider.configured ? t('edit_provider_label', { provider: name }) : t('configure_provider_label', { provider: name })}
          onClick={() => {
            alert.clear();
            setEditing(provider);
          }}
        >
          {provider.configured ? t('edit') : t('configure')}
        </Button>
      </Card>
    );
  };

  const subscriptionCard = (provider: SubscriptionProvider) => {
    const connected = subscriptions.data?.[provider]?.connected === true;
    const label = provider === 'chatgpt_subscription' ? 'ChatGPT Plus/Pro' : 'Claude Max';
    return (
      <Card as="li" key={provider} tone="paper" padding="row" radius="md" className={styles.providerCard} data-provider={provider}>
        <div className={styles.providerMain}>
          <span className={styles.providerName}>
            {label} <Badge>{t('no_embeddings')}</Badge>
          </span>
          <span
            ref={(line) => {
              if (line) statusLines.current.set(provider, line);
              else statusLines.current.delete(provider);
            }}
            tabIndex={-1}
            className={connected ? styles.statusOn : styles.statusOff}
          >
            {connected ? <Check size={14} aria-hidden="true" /> : <Circle size={10} aria-hidden="true" />}
            {connected ? t('connected') : t('not_connected')}
          </span>
          <span className={styles.muted}>{provider === 'chatgpt_subscription' ? t('chatgpt_subscription_hint') : t('claude_max_hint')}</span>
        </div>
        {connected ? (
          <Button key="disconnect" size="sm" variant="danger" onClick={() => setConfirmDisconnect(provider)}>
            {t('disconnect')}
          </Button>
        ) : (
          <Button
            key="connect"
            size="sm"
            onClick={() => {
              alert.clear();
              connectingFrom.current = provider;
              setConnecting(SUBSCRIPTION_KIND[provider]);
            }}
          >
            {t('connect')}
          </Button>
        )}
      </Card>
    );
  };

  let body;
  if (providers.isLoading) {
    body = (
      <div className={styles.skeletons} aria-busy="true">
        {[0, 1, 2].map((n) => (
          <Skeleton key={n} height={64} />
        ))}
      </div>
    );
  } else if (providers.isError) {
    body = <LoadError title={t('providers_load_failed')} onRetry={() => void providers.refetch()} />;
  } else if (records.length === 0) {
    body = (
      <Card as="div" tone="bare" radius="md" dashed className={styles.emptyBlock}>
        <p className={styles.actionTitle}>{t('no_providers')}</p>
        <p className={styles.muted}>{t('no_providers_hint')}</p>
        <Button onClick={() => void providers.refetch()}>{common('try_again')}</Button>
      </Card>
    );
  } else {
    body = (
      <>
        {coreReady !== false && openai && !openai.configured ? (
          <Notice tone="info" title={t('openai_alert_title')}>
            {t('openai_alert_text')}
          </Notice>
        ) : null}
        <div className={styles.group}>
          <h3 className={styles.groupTitle}>{t('core_providers')}</h3>
          <p className={styles.muted}>{t('core_providers_description')}</p>
          <CardList>{openai ? card(openai, true) : null}</CardList>
        </div>
        <div className={styles.group}>
          <h3 className={styles.groupTitle}>{t('optional_providers')}</h3>
          <p className={styles.muted}>{t('optional_providers_description')}</p>
          <CardList>
            {optional.map((provider) => card(provider))}
            {subscriptions.isError ? null : SUBSCRIPTION_PROVIDERS.map(subscriptionCard)}
          </CardList>
          {subscriptions.isError ? (
            <LoadError title={t('subscriptions_load_failed')} onRetry={() => void subscriptions.refetch()} />
          ) : null}
        </div>
      </>
    );
  }

  return (
    <SettingsSection id="providers" title={t('providers_title')} description={t('providers_description')} open={open} onToggle={onToggle}>
      {unreached ? (
        <Notice tone="warn" role="status" title={t('routing_unreached_title')} data-testid="routing-banner">
          <p>{localConfigured ? t('routing_unreached_local_text') : t('routing_unreached_text')}</p>
          {localConfigured ? (
            <Button size="sm" onClick={() => void onUseLocalEverywhere()} disabled={settingPreset}>
              {settingPreset ? common('loading') : t('use_local_everywhere')}
            </Button>
          ) : null}
        </Notice>
      ) : null}
      {banner === 'readiness_core_missing' ? (
        <Notice tone="warn" role="status" data-testid="readiness-banner">
          {t('readiness_core_missing')}
        </Notice>
      ) : banner === 'readiness_openai_adds' ? (
        <Notice tone="info" role="status" data-testid="readiness-banner">
          {t('readiness_openai_adds')}
        </Notice>
      ) : banner === 'readiness_extras_missing' ? (
        <Notice tone="info" title={t('readiness_extras_title')} data-testid="readiness-banner">
          {t('readiness_extras_missing', { items: missing.join(', ') })}
        </Notice>
      ) : banner === 'readiness_ready' ? (
        <Notice tone="success" data-testid="readiness-banner">
          {t('readiness_ready')}
        </Notice>
      ) : null}
      {body}
      {editing ? <ProviderDialog provider={editing} displayName={nameOf(editing)} onClose={() => closeDialog(editing.name)} /> : null}
      {connecting ? (
        <SubscriptionDialog
          kind={connecting}
          onClose={() => setConnecting(null)}
          returnFocus={() => (connectingFrom.current ? statusLines.current.get(connectingFrom.current) : null)}
        />
      ) : null}
      <ConfirmDialog
        isOpen={confirmDisconnect !== null}
        title={t('disconnect_title')}
        description={t('disconnect_description')}
        confirmLabel={t('disconnect')}
        cancelLabel={common('cancel')}
        variant="danger"
        loading={disconnecting}
        onConfirm={() => confirmDisconnect && void onDisconnect(confirmDisconnect)}
        onCancel={() => setConfirmDisconnect(null)}
      />
    </SettingsSection>
  );
}
