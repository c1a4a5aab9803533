import { ArrowLeft, CheckCircle2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useTranslations } from 'use-intl';
import { useAppDispatch, useAppSelector } from '../../app/store';
import { Button } from '../../components/Button';
import { Badge } from '../../components/Badge';
import { Notice, SecretInput, TextInput } from '../../components/Controls';
import { FormField } from '../../components/Form';
import { Spinner } from '../../components/Spinner';
import { useUpdateUserPreferencesMutation } from '../../features/analytics';
import { useCompleteOnboardingMutation } from '../../features/auth';
import { resetOnboarding, setApiKey } from '../../features/onboarding';
import {
  PROVIDER_DISPLAY_NAMES,
  useConfigureProviderMutation,
  useSetRoutingPresetMutation,
  useTestProviderMutation,
} from '../../features/providers';
import { useLocale } from '../../i18n';
import { Card } from '../../components/Card';
import styles from './onboarding.module.css';

/** Where Ollama and most local model servers answer. */
const DEFAULT_LOCAL_URL = 'http://localhost:11434/v1';

export function OnboardingProviderPage() {
  const t = useTranslations('onboarding');
  const common = useTranslations('common');
  const navigate = useNavigate();
  const dispatch = useAppDispatch();
  const { locale } = useLocale();
  const onboarding = useAppSelector((state) => state.onboarding);
  const language = onboarding.language ?? locale;

  const [key, setKey] = useState(() => onboarding.apiKey ?? '');
  /** The key the provider accepted; the field shows it validated while it holds that key. */
  const [validatedKey, setValidatedKey] = useState<string | null>(null);
  const validated = validatedKey !== null && validatedKey === key.trim();
  const [fieldError, setFieldError] = useState(false);
  const [requestError, setRequestError] = useState(false);
  const [validating, setValidating] = useState(false);
  const [completing, setCompleting] = useState(false);
  const [localUrl, setLocalUrl] = useState(DEFAULT_LOCAL_URL);
  const [localModel, setLocalModel] = useState('');
  const [localUnreachable, setLocalUnreachable] = useState(false);

  // The fields take keys while the provider is set up. The onboarding completes with the fields
  // as they were when pressed: a field changed meanwhile keeps the page, with its words, and
  // pressing again sets up what it holds.
  type Fields = { key: string; localUrl: string; localModel: string };
  const shown = useRef<Fields>({ key, localUrl, localModel });
  shown.current = { key, localUrl, localModel };
  const unchangedSince = (pressed: Fields) => {
    const now = shown.current;
    return now.key === pressed.key && now.localUrl === pressed.localUrl && now.localModel === pressed.localModel;
  };

  const [testProvider] = useTestProviderMutation();
  const [configureProvider] = useConfigureProviderMutation();
  const [completeOnboarding] = useCompleteOnboardingMutation();
  const [updatePreferences] = useUpdateUserPreferencesMutation();
  const [setRoutingPreset] = useSetRoutingPresetMutation();

  /** True when the provider accepted the key, and the field still holds it. */
  const validate = async (): Promise<boolean> => {
    const trimmed = key.trim();
    // an answer about another key than the field holds now is old
    const stillInField = () => shown.current.key.trim() === trimmed;
    setValidating(true);
    try {
      const answer = await testProvider({ name: 'openai', api_key: trimmed }).unwrap();
      if (!stillInField()) return false;
      if (answer.success === true) {
        setValidatedKey(trimmed);
        return true;
      }
      setFieldError(true);
      return false;
    } catch {
      if (stillInField()) setFieldError(true);
      return false;
    } finally {
      setValidating(false);
    }
  };

  /** Completes the onboarding, unless a field changed since the press: then the page stays. */
  const finish = async (pressed: Fields) => {
    if (language) {
      await updatePreferences({ preferred_language: language })
        .unwrap()
        .catch(() => undefined);
    }
    if (!unchangedSince(pressed)) {
      setCompleting(false);
      return;
    }
    await completeOnboarding().unwrap();
    dispatch(resetOnboarding());
    navigate('/sessions', { replace: true });
  };

  const onContinue = async () => {
    const pressed = shown.current;
    setRequestError(false);
    if (!validated && !(await validate())) return;
    setCompleting(true);
    try {
      await configureProvider({ name: 'openai', api_key: pressed.key.trim() }).unwrap();
      dispatch(setApiKey(pressed.key));
      await finish(pressed);
    } catch {
      setRequestError(true);
      setCompleting(false);
    }
  };

  /** The local path: a server that answers becomes the provider of every task. */
  const onUseLocal = async () => {
    const pressed = shown.current;
    setRequestError(false);
    setLocalUnreachable(false);
    const endpoint = localUrl.trim();
    setCompleting(true);
    try {
      const probe = await testProvider({ name: 'local', endpoint_url: endpoint }).unwrap();
      if (probe.success !== true) {
        setLocalUnreachable(true);
        setCompleting(false);
        return;
      }
      await configureProvider({ name: 'local', endpoint_url: endpoint, model: localModel.trim() || null }).unwrap();
      // Only the privacy-first preset routes work to a local server: without it sessions,
      // meaning search and concept extraction would find no provider.
      await setRoutingPreset({ preset: 'privacy_first' }).unwrap();
      await finish(pressed);
    } catch {
      setRequestError(true);
      setCompleting(false);
    }
  };

  const onSkip = async () => {
    const pressed = { ...shown.current, key: '' };
    setRequestError(false);
    setKey('');
    setValidatedKey(null);
    setFieldError(false);
    dispatch(setApiKey(null));
    setCompleting(true);
    try {
      await finish(pressed);
    } catch {
      setRequestError(true);
      setCompleting(false);
    }
  };

  const busy = validating || completing;
  return (
    <div className={styles.page}>
      <header className={styles.stepHeader}>
        <h1 className={styles.stepTitle}>{t('provider_title')}</h1>
        <p className={styles.stepText}>{t('provider_description')}</p>
      </header>

      <Card as="section" tone="paper" className={styles.providerCard} aria-labelledby="openai-card-title">
        <div className={styles.providerHead}>
          <div>
            <h2 id="openai-card-title" className={styles.providerName}>
              {PROVIDER_DISPLAY_NAMES.openai}
            </h2>
            <p className={styles.providerText}>{t('openai_card_description')}</p>
          </div>
          {validated ? (
            <Badge tone="positive">
              <CheckCircle2 size={14} aria-hidden="true" /> {t('validated_badge')}
            </Badge>
          ) : null}
        </div>
        <FormField
          label={t('api_key_label')}
          htmlFor="onboarding-api-key"
          optional
          hint={t('api_key_hint')}
          error={fieldError ? t('key_invalid') : undefined}
        >
          <SecretInput
            id="onboarding-api-key"
            autoComplete="off"
            placeholder={t('api_key_placeholder')}
            showLabel={t('show_api_key')}
            hideLabel={t('hide_api_key')}
            value={key}
            onChange={(event) => {
              setKey(event.target.value);
              setFieldError(false);
              setRequestError(false);
            }}
            onBlur={() => {
              if (key.trim() && !validated && !validating) void validate();
            }}
          />
        </FormField>
        {validating ? (
          <p className={styles.inline} role="status">
            <Spinner size={14} /> {t('validating')}
          </p>
        ) : null}
        {validated ? (
          <Notice tone="success" role="status">
            {t('key_validated')}
          </Notice>
        ) : null}
        <p className={styles.note}>{t('key_note')}</p>
      </Card>

      <Card as="section" tone="paper" className={styles.providerCard} aria-labelledby="local-card-title" data-testid="local-provider-card">
        <div className={styles.providerHead}>
          <div>
            <h2 id="local-card-title" className={styles.providerName}>
              {t('local_card_title')}
            </h2>
            <p className={styles.providerText}>{t('local_card_description')}</p>
          </div>
        </div>
        <FormField
          label={t('local_url_label')}
          htmlFor="onboarding-local-url"
          error={localUnreachable ? t('local_unreachable') : undefined}
        >
          <TextInput
            id="onboarding-local-url"
            inputMode="url"
            autoComplete="off"
            value={localUrl}
            onChange={(event) => {
              setLocalUrl(event.target.value);
              setLocalUnreachable(false);
              setRequestError(false);
            }}
          />
        </FormField>
        <FormField label={t('local_model_label')} htmlFor="onboarding-local-model" optional hint={t('local_model_hint')}>
          <TextInput
            id="onboarding-local-model"
            autoComplete="off"
            placeholder="llama3.2"
            value={localModel}
            onChange={(event) => setLocalModel(event.target.value)}
          />
        </FormField>
        <div>
          <Button onClick={() => void onUseLocal()} disabled={busy || !localUrl.trim()}>
            {t('use_local')}
          </Button>
        </div>
      </Card>
      {requestError ? (
        <Notice tone="error" role="alert">
          {common('error_request_failed')}
        </Notice>
      ) : null}

      <div className={styles.stepActions}>
        <Button variant="secondary" onClick={() => navigate('/onboarding')} disabled={completing}>
          <ArrowLeft size={16} aria-hidden="true" /> {common('back')}
        </Button>
        <div className={styles.stepActionsEnd}>
          {/* Pressing these keeps the focus in the key field: its blur would start a validation
              that disables the buttons before the click lands; both buttons decide themselves. */}
          <Button variant="secondary" onMouseDown={(event) => event.preventDefault()} onClick={() => void onSkip()} disabled={busy}>
            {completing ? common('loading') : t('continue_without_ai')}
          </Button>
          <Button
            variant="primary"
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => void onContinue()}
            disabled={!key || busy || fieldError}
          >
            {t('continue')}
          </Button>
        </div>
      </div>
    </div>
  );
}
