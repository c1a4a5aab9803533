import { Pin } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { getErrorStatus, NETWORK_FAILURE, TIMEOUT_FAILURE } from '../../../api/errors';
import { useToast } from '../../../api/toast';
import { useCreatePinnedAssumptionMutation, type SessionViewState } from '../../../features/sessions';
import { isApplePlatform } from '../../../lib/platform';
import { isCompositionKey } from '../../../lib/keys';
import styles from '../sessions.module.css';

interface Selected {
  text: string;
  messageId: string;
  left: number;
  top: number;
  below: boolean;
}

function bubbleOf(node: Node | null): HTMLElement | null {
  const element = node instanceof HTMLElement ? node : (node?.parentElement ?? null);
  return element?.closest<HTMLElement>('[data-bubble="true"]') ?? null;
}

function readSelection(): Selected | null {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const text = selection.toString().trim();
  if (!text) return null;
  const start = bubbleOf(selection.anchorNode);
  const end = bubbleOf(selection.focusNode);
  if (!start || start !== end) return null;
  const messageId = start.closest<HTMLElement>('[data-message-id]')?.dataset.messageId;
  if (!messageId) return null;
  const rect = selection.getRangeAt(0).getBoundingClientRect();
  const centre = rect.left + rect.width / 2;
  const left = Math.min(Math.max(centre, 16), window.innerWidth - 16);
  const below = rect.top < 72;
  return { text, messageId, left, top: below ? rect.bottom + 8 : rect.top - 8, below };
}

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}

/** The floating "Pin as assumption" button over a passage selected in one message. */
export function PinSelection({ view }: { view: SessionViewState }) {
  const t = useTranslations('sessions');
  const toast = useToast();
  const [selected, setSelected] = useState<Selected | null>(null);
  const [pin] = useCreatePinnedAssumptionMutation();
  const busy = useRef(false);
  const latest = useRef(selected);
  latest.current = selected;

  useEffect(() => {
    const update = () => setSelected(readSelection());
    document.addEventListener('selectionchange', update);
    window.addEventListener('scroll', update, true);
    window.addEventListener('resize', update);
    return () => {
      document.removeEventListener('selectionchange', update);
      window.removeEventListener('scroll', update, true);
      window.removeEventListener('resize', update);
    };
  }, []);

  const submit = useCallback(async () => {
    const current = latest.current;
    if (!current || busy.current) return;
    busy.current = true;
    try {
      await pin({
        id: view.sessionId,
        text: current.text,
        origin_ref: { type: 'message', id: current.messageId },
        evidence_refs: [{ source_type: 'message', source_id: current.messageId, snippet_text: current.text }],
      }).unwrap();
      toast.success(t('assumption_pinned'));
      void view.ops.reloadSession();
      window.getSelection()?.removeAllRanges();
      setSelected(null);
    } catch (error) {
      const status = getErrorStatus(error);
      const raw = (error as { status?: unknown } | null)?.status;
      const global = raw === NETWORK_FAILURE || raw === TIMEOUT_FAILURE || (status !== null && status >= 500);
      if (!global) toast.error(t('pin_failed'));
    } finally {
      busy.current = false;
    }
  }, [pin, toast, t, view.sessionId, view.ops]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isCompositionKey(event)) return;
      if (!(event.metaKey || event.ctrlKey) || !event.shiftKey || event.key.toLowerCase() !== 'p') return;
      if (isTyping(event.target) || !latest.current) return;
      event.preventDefault();
      void submit();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [submit]);

  if (!selected) return null;
  return (
    <button
      type="button"
      className={styles.pinButton}
      style={{ left: selected.left, top: selected.top, transform: selected.below ? 'translate(-50%, 0)' : 'translate(-50%, -100%)' }}
      onMouseDown={(event) => event.preventDefault()}
      onClick={() => void submit()}
      data-testid="pin-assumption"
    >
      <Pin size={14} aria-hidden="true" />
      {t('pin_assumption')}
      <kbd>{isApplePlatform() ? '⌘⇧P' : 'Ctrl+Shift+P'}</kbd>
    </button>
  );
}
