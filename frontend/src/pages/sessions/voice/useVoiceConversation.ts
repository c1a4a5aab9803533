import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useAppDispatch } from '../../../app/store';
import { useLocale, useTranslations } from 'use-intl';
import { postRealtimeOffer } from '../../../api/realtime';
import { useToast } from '../../../api/toast';
import {
  invalidateSessionList,
  REALTIME_VOICE,
  spaceInterrupts,
  transcriptionLanguage,
  useCreateMessageMutation,
  visibleCards,
  voiceInstructions,
  voiceSupported,
  VoiceConnection,
  writeSessionMessages,
  type SessionViewState,
  type VoiceDeps,
  type VoicePeer,
  type VoiceStream,
} from '../../../features/sessions';
import { useCreateRealtimeSessionMutation } from '../../../features/skills';
import { NATURAL_VOICE_MODE_KEY, readString, writeString } from '../../../lib/storage';
import { isCompositionKey } from '../../../lib/keys';

/** The voice call of the session page, made when voice mode opens and ended when it closes. */
export function useVoiceConversation(view: SessionViewState, autoRefs: boolean) {
  const t = useTranslations('session_voice');
  const toast = useToast();
  const locale = useLocale();
  const dispatch = useAppDispatch();
  const [createRealtimeSession] = useCreateRealtimeSessionMutation();
  const [createMessage] = useCreateMessageMutation();
  const [natural, setNatural] = useState(() => readString(NATURAL_VOICE_MODE_KEY) === '1');
  const { sessionId, session, ops } = view;

  // the latest of everything the callbacks of the call read
  const latest = useRef({ sessionId, ops, t, toast });
  latest.current = { sessionId, ops, t, toast };
  const saving = useRef<Promise<void>>(Promise.resolve());

  const language = transcriptionLanguage(session.language_code, locale);
  const anchors = useMemo(() => {
    const origin = new Set(session.origin_context?.context_doc_ids ?? []);
    return visibleCards(view.cards.cards, sessionId, false)
      .active.filter((card) => card.is_pinned || origin.has(card.doc_id))
      .map((card) => ({ title: card.title, snippet: card.snippet }));
  }, [view.cards.cards, sessionId, session.origin_context]);
  const instructions = useMemo(
    () =>
      voiceInstructions({
        language,
        purpose: session.purpose,
        mode: session.session_mode,
        topic: session.topic,
        autoReferences: autoRefs,
        origin: session.origin_context,
        anchors,
      }),
    [language, session.purpose, session.session_mode, session.topic, session.origin_context, autoRefs, anchors],
  );

  const connection = useMemo(() => {
    const deps: VoiceDeps = {
      requestSecret: async () => (await createRealtimeSession({ voice: REALTIME_VOICE }).unwrap()).token,
      createPeer: () => new RTCPeerConnection() as unknown as VoicePeer,
      getMicrophone: () =>
        navigator.mediaDevices.getUserMedia({
          audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        }) as Promise<unknown> as Promise<VoiceStream>,
      postOffer: postRealtimeOffer,
      createAudio: () => document.createElement('audio'),
      now: () => performance.now(),
      onUtterance: (role, text) => {
        // stored one after another, in the order the service finished them
        saving.current = saving.current.then(async () => {
          const { sessionId: id, ops: pageOps, t: tr, toast: toasts } = latest.current;
          try {
            const stored = await createMessage({ id, role, content: text }).unwrap();
            dispatch(
              writeSessionMessages(id, [
                {
                  message_id: stored.message_id,
                  role,
                  content: text,
                  referenced_card_ids: [],
                  model_id: null,
                  coaching_intent: null,
                  coaching_question_text: null,
                  created_at: stored.created_at,
                },
              ]),
            );
            dispatch(invalidateSessionList());
            void pageOps.extractAfterTranscript(text, role);
          } catch {
            toasts.error(tr('save_failed'));
          }
        });
      },
    };
    return new VoiceConnection(deps, { language, instructions, natural });
    // one call per voice mode: the configuration follows through configure()
  }, []);

  const snapshot = useSyncExternalStore(connection.subscribe, connection.getSnapshot, connection.getSnapshot);

  useEffect(() => {
    connection.configure({ language, instructions, natural });
  }, [connection, language, instructions, natural]);

  // voice mode opens with a call and closes it when left (the page going away too)
  useEffect(() => {
    if (voiceSupported()) void connection.start();
    return () => connection.stop();
  }, [connection]);

  const toggleMicrophone = useCallback(() => {
    if (connection.busy) connection.stop();
    else if (voiceSupported()) void connection.start();
  }, [connection]);

  const toggleNatural = useCallback(() => {
    setNatural((current) => {
      writeString(NATURAL_VOICE_MODE_KEY, current ? '0' : '1');
      return !current;
    });
  }, []);

  const interrupt = useCallback(() => connection.interrupt(), [connection]);

  // Space interrupts the model outside natural mode
  const canInterrupt = !natural && snapshot.status === 'active' && snapshot.interruptible;
  useEffect(() => {
    if (!canInterrupt) return;
    const onKey = (event: KeyboardEvent) => {
      if (isCompositionKey(event) || !spaceInterrupts(event, event.target instanceof Element ? event.target : null)) return;
      event.preventDefault();
      connection.interrupt();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [canInterrupt, connection]);

  return { snapshot, natural, toggleNatural, toggleMicrophone, interrupt, canInterrupt };
}
