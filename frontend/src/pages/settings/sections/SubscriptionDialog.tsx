import { Copy, ExternalLink, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { openExternalUrl } from '../../../api/external';
import { Button, IconButton } from '../../../components/Button';
import { Notice, TextInput } from '../../../components/Controls';
import { FormField } from '../../../components/Form';
import { Modal, ModalClose } from '../../../components/Modal';
import type { FocusTarget } from '../../../lib/focus';
import { Spinner } from '../../../components/Spinner';
import { useRegisterUnsavedChanges, useSaveInFlight } from '../../../layout';
import {
  classifyPollFailure,
  startChatGptPolling,
  subscriptionErrorKey,
  useExchangeClaudeMaxAuthMutation,
  usePollChatGptAuthMutation,
  useStartChatGptAuthMutation,
  useStartClaudeMaxAuthMutation,
  type ChatGptStartResponse,
  type ClaudeStartResponse,
} from '../../../features/providers';
import styles from '../settings.module.css';

export type SubscriptionKind = 'chatgpt' | 'claude-max';

const CLOSE_AFTER_SUCCESS_MS = 2000;
const COPIED_MS = 2000;
const COPY_FAILED_MS = 4000;

interface Run {
  alive: boolean;
  cleanups: (() => void)[];
}

type Phase =
  | { step: 'starting' }
  | { step: 'chatgpt'; start: ChatGptStartResponse }
  | { step: 'claude'; start: ClaudeStartResponse }
  | { step: 'connected' }
  | { step: 'failed'; key: string };

export interface SubscriptionDialogProps {
  kind: SubscriptionKind;
  onClose(): void;
  /** Where the focus goes on closing when the control that opened the dialog has gone. */
  returnFocus?: FocusTarget;
}

export function SubscriptionDialog({ kind, onClose, returnFocus }: SubscriptionDialogProps) {
  const t = useTranslations('settings');
  const common = useTranslations('common');
  const [phase, setPhase] = useState<Phase>({ step: 'starting' });
  const [code, setCode] = useState('');
  const [exchangeError, setExchangeError] = useState(false);
  const [copy, setCopy] = useState<'idle' | 'copied' | 'failed'>('idle');
  const [startChatGpt] = useStartChatGptAuthMutation();
  const [pollChatGpt] = usePollChatGptAuthMutation();
  const [startClaude] = useStartClaudeMaxAuthMutation();
  const [exchange, { isLoading: exchanging }] = useExchangeClaudeMaxAuthMutation();
  const codeRef = useRef<HTMLElement>(null);
  const codeField = useRef<HTMLInputElement>(null);
  // Everything one opening of the dialog started; closing it stops all of it and nothing
  // changes afterwards.
  const run = useRef<Run>({ alive: false, cleanups: [] });
  // a code pasted and not exchanged yet is unsaved; a move while it is exchanged waits for it,
  // and after "Stay" the focus is back in the code's field
  const inFlight = useSaveInFlight();
  useRegisterUnsavedChanges(phase.step === 'claude' && code.trim() !== '', () => codeField.current, inFlight.wait);

  const later = (callback: () => void, ms: number) => {
    const current = run.current;
    const timer = setTimeout(() => current.alive && callback(), ms);
    current.cleanups.push(() => clearTimeout(timer));
  };
  const succeed = () => {
    if (!run.current.alive) return;
    setPhase({ step: 'connected' });
    later(onClose, CLOSE_AFTER_SUCCESS_MS);
  };

  useEffect(() => {
    const current: Run = { alive: true, cleanups: [] };
    run.current = current;
    const starting = kind === 'chatgpt' ? startChatGpt() : startClaude();
    current.cleanups.push(() => starting.abort());
    starting
      .unwrap()
      .then((answer) => {
        if (!current.alive) return;
        if (kind === 'claude-max') {
          setPhase({ step: 'claude', start: answer as ClaudeStartResponse });
          return;
        }
        const start = answer as ChatGptStartResponse;
        setPhase({ step: 'chatgpt', start });
        const stop = startChatGptPolling({
          intervalSeconds: start.interval,
          poll: async (signal) => {
            const request = pollChatGpt({ device_auth_id: start.device_auth_id, user_code: start.user_code });
            const abort = () => request.abort();
            signal.addEventListener('abort', abort);
            try {
              const answer = await request.unwrap();
              return { kind: 'answer', status: answer.status };
            } catch (error) {
              return classifyPollFailure(error);
            } finally {
              signal.removeEventListener('abort', abort);
            }
          },
          onConnected: succeed,
          onFailed: (reason) => {
            if (!current.alive) return;
            setPhase({
              step: 'failed',
              key: reason.timeout ? 'authorization_timed_out' : subscriptionErrorKey('chatgpt', reason.error),
            });
          },
        });
        current.cleanups.push(stop);
      })
      .catch((error: unknown) => {
        if (current.alive) setPhase({ step: 'failed', key: subscriptionErrorKey(kind, error) });
      });
    return () => {
      current.alive = false;
      for (const cleanup of current.cleanups.splice(0)) cleanup();
    };
    // one login per opening of the dialog
  }, [kind]);

  const onCopy = async (value: string) => {
    try {
      await navigator.clipboard.writeText(value);
      setCopy('copied');
      later(() => setCopy('idle'), COPIED_MS);
    } catch {
      if (codeRef.current) window.getSelection()?.selectAllChildren(codeRef.current);
      setCopy('failed');
      later(() => setCopy('idle'), COPY_FAILED_MS);
    }
  };

  const onConnectClaude = async (start: ClaudeStartResponse) => {
    setExchangeError(false);
    const connected = await inFlight.track(exchange({ code: code.trim(), session_id: start.session_id }).unwrap());
    if (connected) succeed();
    else if (run.current.alive) setExchangeError(true);
  };

  const title = kind === 'chatgpt' ? t('connect_chatgpt_title') : t('connect_claude_title');
  return (
    <Modal
      open
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
      title={title}
      width="xl"
      returnFocus={returnFocus}
      data-testid="subscription-dialog"
    >
      <ModalClose asChild>
        <IconButton className={styles.dialogClose} label={common('close')} icon={<X size={16} aria-hidden="true" />} />
      </ModalClose>
      <div className={styles.dialogBody}>
        {phase.step === 'starting' ? (
          <p className={styles.inline} role="status">
            <Spinner size={14} /> {common('loading')}
          </p>
        ) : null}
        {phase.step === 'failed' ? (
          <Notice tone="error" role="alert">
            {t(phase.key)}
          </Notice>
        ) : null}
        {phase.step === 'connected' ? (
          <Notice tone="success" role="status">
            {kind === 'chatgpt' ? t('chatgpt_connected') : t('claude_connected')}
          </Notice>
        ) : null}
        {phase.step === 'chatgpt' ? (
          <>
            <p>{t('chatgpt_instructions')}</p>
            <code ref={codeRef} className={styles.deviceCode} aria-label={t('device_code_label', { code: phase.start.user_code })}>
              {phase.start.user_code}
            </code>
            <div className={styles.dialogActions}>
              <Button onClick={() => void onCopy(phase.start.user_code)}>
                <Copy size={14} aria-hidden="true" /> {copy === 'copied' ? t('copied') : t('copy_code')}
              </Button>
              <Button onClick={() => void openExternalUrl(phase.start.verification_url, { httpsOnly: true })}>
                <ExternalLink size={14} aria-hidden="true" /> {t('open_openai')}
              </Button>
            </div>
            {copy === 'failed' ? (
              <p className={styles.muted} role="status">
                {t('copy_failed')}
              </p>
            ) : null}
            <p className={styles.inline} role="status">
              <Spinner size={14} /> {t('waiting_authorization')}
            </p>
          </>
        ) : null}
        {phase.step === 'claude' ? (
          <>
            <Notice tone="warn">{t('claude_note')}</Notice>
            <p>{t('claude_instructions')}</p>
            <div className={styles.dialogActions}>
              <Button onClick={() => void openExternalUrl(phase.start.auth_url, { httpsOnly: true })}>
                <ExternalLink size={14} aria-hidden="true" /> {t('open_anthropic')}
              </Button>
            </div>
            <FormField label={t('authorization_code')} htmlFor="claude-code">
              <TextInput
                id="claude-code"
                ref={codeField}
                autoComplete="off"
                placeholder={t('authorization_code_placeholder')}
                value={code}
                onChange={(event) => {
                  setCode(event.target.value);
                  setExchangeError(false);
                }}
              />
            </FormField>
            {exchangeError ? (
              <Notice tone="error" role="alert">
                {t('provider_save_failed')}
              </Notice>
            ) : null}
          </>
        ) : null}
      </div>
      <div className={styles.dialogFooter}>
        <Button onClick={onClose}>{common('cancel')}</Button>
        {phase.step === 'claude' ? (
          <Button
            variant="primary"
            disabled={!code.trim() || exchanging}
            loading={exchanging}
            onClick={() => void onConnectClaude(phase.start)}
          >
            {t('connect')}
          </Button>
        ) : null}
      </div>
    </Modal>
  );
}
