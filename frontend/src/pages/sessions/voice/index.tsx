import { Headphones, Loader2, Mic, MicOff, MessageSquareText, Square } from 'lucide-react';
import type { ReactNode } from 'react';
import { useTranslations } from 'use-intl';
import { Button } from '../../../components';
import { voiceSupported, type SessionViewState } from '../../../features/sessions';
import styles from './voice.module.css';
import { useVoiceConversation } from './useVoiceConversation';

export interface VoiceToggleProps {
  view: SessionViewState;
  active: boolean;
  onActiveChange: (active: boolean) => void;
  /** A text turn is streaming. */
  busy: boolean;
}

export interface VoicePanelProps {
  view: SessionViewState;
  onActiveChange: (active: boolean) => void;
  /** Automatic references: the voice model hears of the anchors and pinned cards only while on. */
  autoRefs?: boolean;
  /** The automatic-references chip of the composer. */
  autoRefsChip?: ReactNode;
}

const UNAVAILABLE_NOTE_ID = 'session-voice-unavailable';

/** The composer's switch between text and voice; disabled, with the reason, where the window has no WebRTC. */
export function VoiceToggle({ active, onActiveChange }: VoiceToggleProps) {
  const t = useTranslations('session_voice');
  if (!voiceSupported()) {
    return (
      <Button variant="ghost" disabled aria-describedby={UNAVAILABLE_NOTE_ID} title={t('unavailable')} data-testid="voice-toggle">
        <MicOff size={16} aria-hidden="true" />
        {t('voice')}
      </Button>
    );
  }
  return (
    <Button variant={active ? 'secondary' : 'ghost'} aria-pressed={active} onClick={() => onActiveChange(!active)} data-testid="voice-toggle">
      {active ? <MessageSquareText size={16} aria-hidden="true" /> : <Mic size={16} aria-hidden="true" />}
      {active ? t('text') : t('voice')}
    </Button>
  );
}

/** Why voice is off in this window; nothing where voice works. */
export function VoiceUnavailableNote() {
  const t = useTranslations('session_voice');
  if (voiceSupported()) return null;
  return (
    <p id={UNAVAILABLE_NOTE_ID} className={styles.unavailable} data-testid="voice-unavailable">
      {t('unavailable')}
    </p>
  );
}

/** The voice composer: what is being said, the microphone, headphones mode and the interrupt. */
export function VoicePanel({ view, autoRefs = true, autoRefsChip }: VoicePanelProps) {
  const t = useTranslations('session_voice');
  const voice = useVoiceConversation(view, autoRefs);
  const { status, speaking, partial } = voice.snapshot;
  const statusText =
    status === 'connecting'
      ? t('connecting')
      : status === 'error'
        ? t('status_lost')
        : status === 'active' && speaking
          ? t('status_speaking')
          : status === 'active'
            ? t('status_listening')
            : t('status_ready');

  return (
    <div className={styles.panel} data-testid="voice-panel" data-voice-status={status}>
      <div role="log" aria-live="polite" aria-label={t('log_label')} className={styles.log} data-testid="voice-log">
        {partial ? (
          <p>
            <strong>{partial.side === 'user' ? t('you') : t('ai')}</strong> <span>{partial.text}</span>
          </p>
        ) : null}
      </div>
      <div className={styles.controls}>
        {autoRefsChip}
        <Button
          variant={voice.natural ? 'secondary' : 'ghost'}
          aria-pressed={voice.natural}
          title={t('headphones_hint')}
          onClick={voice.toggleNatural}
          data-testid="voice-headphones"
        >
          <Headphones size={16} aria-hidden="true" />
          {t('headphones')}
        </Button>
        {voice.canInterrupt ? (
          <Button variant="secondary" title={t('interrupt_hint')} onClick={voice.interrupt} data-testid="voice-interrupt">
            <Square size={14} aria-hidden="true" />
            {t('interrupt')}
          </Button>
        ) : null}
        <Button
          variant={status === 'error' ? 'danger' : status === 'active' ? 'secondary' : 'primary'}
          disabled={status === 'connecting'}
          onClick={voice.toggleMicrophone}
          data-testid="voice-mic"
        >
          {status === 'connecting' ? (
            <Loader2 size={16} aria-hidden="true" className={styles.spin} />
          ) : status === 'active' ? (
            <MicOff size={16} aria-hidden="true" />
          ) : (
            <Mic size={16} aria-hidden="true" />
          )}
          {status === 'connecting' ? t('connecting') : status === 'active' ? t('stop') : t('start')}
        </Button>
        <span className={[styles.status, status === 'error' ? styles.statusError : ''].join(' ')} role="status" data-testid="voice-status">
          {statusText}
        </span>
      </div>
    </div>
  );
}
