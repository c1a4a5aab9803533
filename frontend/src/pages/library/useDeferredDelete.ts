import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslations } from 'use-intl';
import { useToast } from '../../api/toast';
import { deleteInsightDetached, useDeleteInsightMutation } from '../../features/insights';
import { deleteNoteDetached, useDeleteNoteMutation } from '../../features/notes';
import { deleteSourceDetached, useDeleteSourceMutation } from '../../features/sources';

// The library's delete with undo: the item leaves its list at once, and the
// request goes out five seconds later unless "Undo" comes first. One delete
// waits at a time; a second one sends the first at once. Leaving the page,
// closing or reloading the window sends a waiting delete at once, with a
// request that outlives the page and reports nothing.

export const UNDO_WINDOW_MS = 5000;

export type DeleteKind = 'note' | 'source' | 'insight';

export interface PendingDelete {
  kind: DeleteKind;
  id: string;
  name: string;
}

const DETACHED: Record<DeleteKind, (id: string) => Promise<void>> = {
  note: deleteNoteDetached,
  source: deleteSourceDetached,
  insight: deleteInsightDetached,
};

export function useDeferredDelete() {
  const t = useTranslations('library');
  const toast = useToast();
  const [deleteNote] = useDeleteNoteMutation();
  const [deleteSource] = useDeleteSourceMutation();
  const [deleteInsight] = useDeleteInsightMutation();
  const [pending, setPending] = useState<PendingDelete | null>(null);
  const pendingRef = useRef<PendingDelete | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const leaving = useRef<number | undefined>(undefined);

  const send = useCallback(
    async (item: PendingDelete) => {
      try {
        if (item.kind === 'note') await deleteNote(item.id).unwrap();
        else if (item.kind === 'source') await deleteSource(item.id).unwrap();
        else await deleteInsight(item.id).unwrap();
      } catch {
        toast.error(item.kind === 'insight' ? t('delete_insight_failed') : t('delete_failed'));
      }
    },
    [deleteNote, deleteSource, deleteInsight, toast, t],
  );

  const clear = () => {
    window.clearTimeout(timer.current);
    timer.current = undefined;
    pendingRef.current = null;
    setPending(null);
  };

  const start = useCallback(
    (item: PendingDelete) => {
      const waiting = pendingRef.current;
      if (waiting && waiting.kind === item.kind && waiting.id === item.id) return;
      window.clearTimeout(timer.current);
      if (waiting) void send(waiting);
      pendingRef.current = item;
      setPending(item);
      timer.current = window.setTimeout(() => {
        if (pendingRef.current !== item) return;
        pendingRef.current = null;
        timer.current = undefined;
        setPending(null);
        void send(item);
      }, UNDO_WINDOW_MS);
    },
    [send],
  );

  const undo = useCallback(() => clear(), []);

  // Leaving the page (in the app, or the window closing or reloading) sends a waiting delete at once.
  // In the app it goes out on the next turn: the development build's second mount of every
  // effect takes the page back before then, and a real unmount does not.
  useEffect(() => {
    window.clearTimeout(leaving.current);
    const flush = () => {
      const waiting = pendingRef.current;
      if (!waiting) return;
      window.clearTimeout(timer.current);
      timer.current = undefined;
      pendingRef.current = null;
      void DETACHED[waiting.kind](waiting.id);
    };
    const onPageHide = () => {
      flush();
      setPending(null);
    };
    window.addEventListener('pagehide', onPageHide);
    return () => {
      window.removeEventListener('pagehide', onPageHide);
      leaving.current = window.setTimeout(flush, 0);
    };
  }, []);

  return { pending, start, undo };
}
