import { X } from 'lucide-react';
import { useCallback, useMemo, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { useToast } from '../../../api/toast';
import { Button, IconButton } from '../../../components/Button';
import { Notice, SecretInput, TextInput } from '../../../components/Controls';
import { FormField } from '../../../components/Form';
import { Modal, ModalClose } from '../../../components/Modal';
import { useRegisterUnsavedChanges, useSaveInFlight, useWordsField } from '../../../layout';
import {
  canSubmitProvider,
  hasServerUrl,
  keyHint,
  providerDialogError,
  providerKind,
  urlHint,
  useConfigureProviderMutation,
  useTestProviderMutation,
  type ProviderRecord,
} from '../../../features/providers';
import styles from '../settings.module.css';

// Placeholder addresses of the server URL fields.
const URL_PLACEHOLDERS: Readonly<Record<string, string>> = {
  ollama: 'http://127.0.0.1:11434',
  local: 'http://127.0.0.1:1234/v1',
  api: 'https://api.example.com/v1',
  openrouter: 'https://openrouter.ai/api/v1',
};
const URL_HINTS: Readonly<Record<string, string>> = {
  ollama: 'ollama_url_hint',
  local: 'local_url_hint',
  api: 'api_url_hint',
  openrouter: 'openrouter_url_hint',
};
const MODEL_EXAMPLES: Readonly<Record<string, string>> = {
  ollama: 'model_example_ollama',
  local: 'model_example_local',
  openai: 'model_example_openai',
  anthropic: 'model_example_anthropic',
  openrouter: 'model_example_openrouter',
  api: 'model_example_api',
};

type Outcome = { tone: 'success' | 'error'; text: string } | null;

export interface ProviderDialogProps {
  provider: ProviderRecord;
  displayName: string;
  onClose(): void;
}

export function ProviderDialog({ provider, displayName, onClose }: ProviderDialogProps) {
  const t = useTranslations('settings');
  const tr = useTranslations();
  const common = useTranslations('common');
  const toast = useToast();
  const kind = providerKind(provider.name);
  const withUrl = hasServerUrl(provider.name);
  const withEmbeddings = kind === 'custom' || kind === 'local';

  const [endpointUrl, setEndpointUrl] = useState(provider.endpoint_url ?? '');
  const [model, setModel] = useState(provider.model ?? '');
  const [apiKey, setApiKey] = useState('');
  const [embeddings, setEmbeddings] = useState<boolean | undefined>(provider.embeddings_enabled);
  const [keyTouched, setKeyTouched] = useState(false);
  const [urlTouched, setUrlTouched] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [test, { isLoading: testing }] = useTestProviderMutation();
  const [configure, { isLoading: saving }] = useConfigureProviderMutation();
  const body = useRef<HTMLDivElement | null>(null);
  // a key typed, or a server or model changed, is unsaved until the dialog stores it and closes;
  // a move (Back) while it is stored waits for it, and after "Stay" the focus is back in the
  // field last written in
  const inFlight = useSaveInFlight();
  const words = useWordsField();
  const { part } = words;
  const bodyRef = useCallback(
    (element: HTMLDivElement | null) => {
      body.current = element;
      return part(element);
    },
    [part],
  );
  useRegisterUnsavedChanges(
    apiKey.trim() !== '' ||
      model.trim() !== (provider.model ?? '').trim() ||
      endpointUrl.trim() !== (provider.endpoint_url ?? '').trim() ||
      embeddings !== provider.embeddings_enabled,
    words.field,
    inFlight.wait,
  );

  // the fields as they stand, for a save that answers after keys changed them
  const shown = useRef({ endpointUrl, model, apiKey, embeddings });
  shown.current = { endpointUrl, model, apiKey, embeddings };

  const ready = canSubmitProvider({ name: provider.name, configured: provider.configured, apiKey, endpointUrl });
  const keyCheck = keyTouched ? keyHint(provider.name, apiKey) : null;
  const urlCheck = urlTouched ? urlHint(endpointUrl, provider.name) : null;
  const dialogError = (error: unknown, fallback: string) => {
    const ref = providerDialogError(error, fallback);
    return tr(`${ref.namespace}.${ref.key}`);
  };

  const onTest = async () => {
    setOutcome(null);
    const key = apiKey.trim();
    try {
      const answer = await test({
        name: provider.name,
        ...(key ? { api_key: key } : {}),
        ...(withUrl ? { endpoint_url: endpointUrl.trim() } : {}),
      }).unwrap();
      setOutcome(answer.success === true ? { tone: 'success', text: t('connection_ok') } : { tone: 'error', text: t('connection_failed') });
    } catch (error) {
      setOutcome({ tone: 'error', text: dialogError(error, 'connection_failed') });
    }
  };

  // The fields take keys while the save runs. The dialog closes when its save succeeds, with
  // the fields as they were sent; a change made meanwhile stays in it, unsaved.
  const onSave = async () => {
    if (saving) return;
    setOutcome(null);
    const sent = shown.current;
    const key = apiKey.trim();
    const name = model.trim();
    const url = endpointUrl.trim();
    const request = configure({
      name: provider.name,
      ...(key ? { api_key: key } : {}),
      ...(name ? { model: name } : {}),
      ...(withUrl && url ? { endpoint_url: url } : {}),
      ...(withEmbeddings && embeddings !== undefined ? { embeddings_enabled: embeddings } : {}),
    }).unwrap();
    void inFlight.track(request);
    try {
      await request;
    } catch (error) {
      setOutcome({ tone: 'error', text: dialogError(error, 'provider_save_failed') });
      return;
    }
    toast.success(common('saved'));
    const now = shown.current;
    if (now.endpointUrl === sent.endpointUrl && now.model === sent.model && now.apiKey === sent.apiKey && now.embeddings === sent.embeddings) onClose();
  };

  const busy = testing || saving;
  const urlId = `provider-${provider.name}-url`;
  const keyId = `provider-${provider.name}-key`;
  const modelId = `provider-${provider.name}-model`;
  const urlHintText = useMemo(() => (URL_HINTS[provider.name] ? t(URL_HINTS[provider.name]!) : undefined), [provider.name, t]);

  return (
    <Modal
      open
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
      title={t('dialog_title', { provider: displayName })}
      width="xl"
      data-testid="provider-dialog"
      contentProps={{
        onOpenAutoFocus: (event) => {
          event.preventDefault();
          body.current?.querySelector<HTMLInputElement>('input:not(:disabled)')?.focus();
        },
      }}
    >
      <ModalClose asChild>
        <IconButton className={styles.dialogClose} label={common('close')} icon={<X size={16} aria-hidden="true" />} />
      </ModalClose>
      <div ref={bodyRef} className={styles.dialogBody}>
        {withUrl ? (
          <FormField
            label={t('server_url')}
            htmlFor={urlId}
            hint={urlCheck ? t(urlCheck) : urlHintText}
          >
            <TextInput
              id={urlId}
              type="url"
              inputMode="url"
              placeholder={URL_PLACEHOLDERS[provider.name]}
              value={endpointUrl}
              onChange={(event) => setEndpointUrl(event.target.value)}
              onBlur={() => setUrlTouched(true)}
            />
          </FormField>
        ) : null}
        {kind !== 'local' ? (
          <FormField
            label={t('api_key')}
            htmlFor={keyId}
            hint={keyCheck ? t(keyCheck) : provider.name === 'api' ? t('api_key_hint_api') : undefined}
          >
            <SecretInput
              id={keyId}
              autoComplete="off"
              placeholder={t('api_key_placeholder')}
              showLabel={t('show_api_key')}
              hideLabel={t('hide_api_key')}
              value={apiKey}
              onChange={(event) => setApiKey(event.target.value)}
              onBlur={() => setKeyTouched(true)}
            />
          </FormField>
        ) : null}
        <FormField label={t('model_name')} htmlFor={modelId}>
          <TextInput
            id={modelId}
            placeholder={MODEL_EXAMPLES[provider.name] ? t(MODEL_EXAMPLES[provider.name]!) : undefined}
            value={model}
            onChange={(event) => setModel(event.target.value)}
          />
        </FormField>
        {provider.name === 'api' ? (
          <label className={styles.checkbox}>
            <input type="checkbox" checked={embeddings ?? false} onChange={(event) => setEmbeddings(event.target.checked)} />
            {t('embeddings_optional')}
          </label>
        ) : null}
        {outcome ? (
          <Notice tone={outcome.tone} role={outcome.tone === 'error' ? 'alert' : 'status'} data-testid="provider-dialog-outcome">
            {outcome.text}
          </Notice>
        ) : null}
      </div>
      <div className={styles.dialogFooter}>
        <Button onClick={onClose} disabled={saving}>
          {common('cancel')}
        </Button>
        <Button onClick={() => void onTest()} disabled={!ready || busy} loading={testing}>
          {testing ? t('testing') : t('test_connection')}
        </Button>
        <Button variant="primary" onClick={() => void onSave()} disabled={!ready || busy} loading={saving}>
          {saving ? t('saving') : t('save')}
        </Button>
      </div>
    </Modal>
  );
}
