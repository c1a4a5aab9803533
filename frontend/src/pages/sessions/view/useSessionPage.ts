import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { READ_STORED_NOW, useStoredNow } from '../../../api/storedNow';
import { useTranslations } from 'use-intl';
import { refetchFromNow } from '../../../api/cache';
import { isNotFoundError, storedNowOf } from '../../../api/errors';
import { useToast } from '../../../api/toast';
import { useAppDispatch } from '../../../app/store';
import {
  applyDelta,
  EMPTY_GRAPH,
  graphSignature,
  isEntityNodeId,
  mergeMessageLists,
  outputDraftPath,
  removeNode as removeFromGraph,
  renameNode as renameInGraph,
  replaceGraph as graphFrom,
  withRenames,
  useDeleteSessionMutation,
  useEndSessionMutation,
  useExtractGraphMutation,
  useGenerateInsightsMutation,
  useGenerateSummaryMutation,
  useGetSessionCardsQuery,
  useGetSessionGraphQuery,
  useGetSessionQuery,
  useHideSessionGraphNodeMutation,
  useLazyGetMessagesQuery,
  useUpdateSessionMutation,
  type GraphDelta,
  type GraphStatus,
  type LiveGraph,
  type SessionMessage,
  type SessionPageOps,
  type SessionViewState,
  type StoredConcept,
} from '../../../features/sessions';
import { graphApi, useUpdateEntityMutation } from '../../../features/graph';
import { useAddressWriter } from '../../../lib/queryState';

const BOOTSTRAP_RETRIES = 3;
const BOOTSTRAP_DELAY_MS = 250;
const FIRST_PAGE = 100;

/**
 * The state of the session page: the session with its first message page
 * (retried after creation), older pages, the live map, the cards and the
 * operations the page hands to its views.
 */
export function useSessionPage(sessionId: string, backPath: string) {
  const t = useTranslations('sessions');
  const toast = useToast();
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const location = useLocation();

  // The query as the page was opened: `bootstrap` is read before it is dropped.
  const opened = useRef<{ id: string; params: URLSearchParams } | null>(null);
  if (!opened.current || opened.current.id !== sessionId) {
    opened.current = { id: sessionId, params: new URLSearchParams(location.search) };
  }
  const openedWith = opened.current.params;
  const bootstrap = openedWith.get('bootstrap') === '1';

  // the session as stored now (its title is edited here): read as the page opens and as the window comes back into focus
  const sessionQuery = useGetSessionQuery({ id: sessionId, message_limit: FIRST_PAGE, message_offset: 0 }, READ_STORED_NOW);
  const storedNow = useStoredNow(sessionQuery, sessionId);
  const session = storedNow?.session_id === sessionId ? storedNow : undefined;

  // Retries of a just-created session that is not found yet.
  const retries = useRef<{ id: string; count: number }>({ id: sessionId, count: 0 });
  if (retries.current.id !== sessionId) retries.current = { id: sessionId, count: 0 };
  const [retrying, setRetrying] = useState(false);
  const { refetch: refetchSession } = sessionQuery;
  useEffect(() => {
    if (!bootstrap || session || !sessionQuery.isError || !isNotFoundError(sessionQuery.error)) return;
    if (retries.current.count >= BOOTSTRAP_RETRIES) return;
    setRetrying(true);
    // a retry counts when it is sent: a render that cancels the wait spends none
    const timer = setTimeout(() => {
      retries.current.count += 1;
      setRetrying(false);
      void refetchSession();
    }, BOOTSTRAP_DELAY_MS);
    return () => clearTimeout(timer);
  }, [bootstrap, session, sessionQuery.isError, sessionQuery.error, sessionQuery.fulfilledTimeStamp, sessionQuery.startedTimeStamp, refetchSession]);

  // Once shown, `bootstrap` leaves the address (the rest and the fragment stay).
  const shown = Boolean(session);
  const writeAddress = useAddressWriter();
  useEffect(() => {
    if (!shown || !new URLSearchParams(location.search).has('bootstrap')) return;
    writeAddress((current) => {
      const params = new URLSearchParams(current.search);
      if (!params.has('bootstrap')) return null;
      params.delete('bootstrap');
      return { search: params.toString() };
    });
  }, [shown, location.search, writeAddress]);

  // Older messages: pages fetched beyond the first, dropped when the stored count changes.
  const [older, setOlder] = useState<{ key: string; messages: SessionMessage[]; offset: number }>({ key: '', messages: [], offset: 0 });
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [fetchMessages] = useLazyGetMessagesQuery();
  const olderKey = session ? `${sessionId}:${session.message_total}:${session.messages.length}` : '';
  const olderState = older.key === olderKey ? older : { key: olderKey, messages: [], offset: session?.messages.length ?? 0 };
  const messages = useMemo(() => mergeMessageLists(session?.messages ?? [], olderState.messages), [session?.messages, olderState.messages]);
  const hasOlderMessages = Boolean(session) && messages.length < (session?.message_total ?? 0);
  const loadingOlderRef = useRef(false);

  // The live map. Names given to its nodes during the visit stay over the
  // names of later answers: the session's stored map keeps the model's names.
  const renames = useRef<{ id: string; names: Map<string, string> }>({ id: sessionId, names: new Map() });
  if (renames.current.id !== sessionId) renames.current = { id: sessionId, names: new Map() };
  const [graph, setGraph] = useState<{ id: string; graph: LiveGraph }>({ id: sessionId, graph: EMPTY_GRAPH });
  const liveGraph = graph.id === sessionId ? graph.graph : EMPTY_GRAPH;
  const graphRef = useRef(liveGraph);
  graphRef.current = liveGraph;
  const setLiveGraph = useCallback(
    (update: (current: LiveGraph) => LiveGraph) =>
      setGraph((previous) => {
        const base = previous.id === sessionId ? previous.graph : EMPTY_GRAPH;
        const next = withRenames(update(base), renames.current.names);
        graphRef.current = next;
        return { id: sessionId, graph: next };
      }),
    [sessionId],
  );
  const lastSignature = useRef<{ id: string; signature: string | null }>({ id: sessionId, signature: null });
  if (lastSignature.current.id !== sessionId) lastSignature.current = { id: sessionId, signature: null };
  const graphQuery = useGetSessionGraphQuery(sessionId, { refetchOnMountOrArgChange: true, skip: !session });
  const active = session?.status === 'active';
  useEffect(() => {
    const answer = graphQuery.data;
    if (!answer || graphQuery.originalArgs !== sessionId) return;
    const signature = graphSignature(answer);
    if (signature === lastSignature.current.signature) return;
    lastSignature.current.signature = signature;
    setLiveGraph((current) => {
      if (!active || current.nodes.length === 0) return graphFrom(answer);
      return applyDelta(graphFrom(answer), current);
    });
  }, [graphQuery.data, graphQuery.originalArgs, sessionId, active, setLiveGraph]);

  const [graphStatus, setGraphStatus] = useState<{ id: string; status: GraphStatus | null }>({ id: sessionId, status: null });
  const pageGraphStatus = graphStatus.id === sessionId ? graphStatus.status : null;
  const extractionSeq = useRef(0);

  // Cards, with the documents excluded during this visit.
  const [excludedState, setExcluded] = useState<{ id: string; docs: string[] }>({ id: sessionId, docs: [] });
  const excluded = useMemo(
    () => (excludedState.id === sessionId && active ? excludedState.docs : []),
    [excludedState, sessionId, active],
  );
  const cardsQuery = useGetSessionCardsQuery({ id: sessionId, pinned_doc_ids: [], excluded_doc_ids: excluded }, { skip: !session });
  const { refetch: refetchCards } = cardsQuery;
  const seenRecord = useRef<unknown>(null);
  useEffect(() => {
    if (!session) return;
    if (seenRecord.current && seenRecord.current !== session) void refetchCards();
    seenRecord.current = session;
  }, [session, refetchCards]);

  const [updateSession] = useUpdateSessionMutation();
  const [endSession] = useEndSessionMutation();
  const [deleteSession] = useDeleteSessionMutation();
  const [generateSummary] = useGenerateSummaryMutation();
  const [generateInsights] = useGenerateInsightsMutation();
  const [hideNode] = useHideSessionGraphNodeMutation();
  const [renameEntity] = useUpdateEntityMutation();
  /** The revision of each entity as a rename of the map's stored it during the visit, with the name it stored. */
  const storedRevisions = useRef(new Map<string, { name: string; revision: number }>());
  /** The revision of each entity as read when a rename of its node last opened (null: the read failed). */
  const readRevisions = useRef(new Map<string, Promise<number | null>>());
  const [extractGraph] = useExtractGraphMutation();
  const { refetch: refetchGraph } = graphQuery;

  const latest = useRef({ session, olderState, hasOlderMessages, location });
  latest.current = { session, olderState, hasOlderMessages, location };

  const reloadSession = useCallback(async () => {
    try {
      const result = await refetchFromNow(refetchSession);
      return result.data ?? null;
    } catch {
      return null;
    }
  }, [refetchSession]);

  const reloadGraph = useCallback(async () => {
    try {
      const result = await refetchFromNow(refetchGraph);
      return result.data ? { nodes: result.data.nodes ?? [], edges: result.data.edges ?? [] } : null;
    } catch {
      return null;
    }
  }, [refetchGraph]);

  const ops: SessionPageOps = useMemo(
    () => ({
      updateSession: (body) => updateSession({ id: sessionId, ...body }).unwrap(),
      endSession: async () => {
        await endSession({ id: sessionId }).unwrap();
        await reloadSession();
      },
      generateSummary: async () => {
        try {
          await generateSummary(sessionId).unwrap();
        } finally {
          await reloadSession();
        }
      },
      generateInsights: async () => {
        await generateInsights(sessionId).unwrap();
      },
      deleteSession: async () => {
        await deleteSession(sessionId).unwrap();
        navigate(backPath);
      },
      reloadSession,
      reloadGraph,
      loadCards: async () => {
        // a reload asked for after the page has gone (a pin that answers late) has no query to refetch
        try {
          await refetchCards();
        } catch {
          // nothing to reload
        }
      },
      loadOlderMessages: async () => {
        const { session: current, olderState: state, hasOlderMessages: more } = latest.current;
        if (!current || !more || loadingOlderRef.current) return;
        loadingOlderRef.current = true;
        setLoadingOlder(true);
        try {
          const page = await fetchMessages({ id: sessionId, limit: current.message_limit || FIRST_PAGE, offset: state.offset }, false).unwrap();
          const received = page.messages ?? [];
          setOlder({ key: state.key, messages: [...state.messages, ...received], offset: state.offset + received.length });
        } catch {
          toast.error(t('request_failed'));
        } finally {
          loadingOlderRef.current = false;
          setLoadingOlder(false);
        }
      },
      applyGraphDelta: (delta: GraphDelta) => setLiveGraph((current) => applyDelta(current, delta)),
      replaceGraph: (answer) => setLiveGraph(() => graphFrom(answer)),
      removeNode: async (nodeId) => {
        const { removed } = removeFromGraph(graphRef.current, nodeId);
        setLiveGraph((current) => removeFromGraph(current, nodeId).graph);
        try {
          await hideNode({ id: sessionId, node_id: nodeId }).unwrap();
        } catch {
          setLiveGraph((current) => applyDelta(current, removed));
        }
      },
      openRename: (nodeId) => {
        if (!isEntityNodeId(nodeId)) return;
        const read = dispatch(graphApi.endpoints.getEntity.initiate(nodeId, { subscribe: false, forceRefetch: true }));
        readRevisions.current.set(
          nodeId,
          read.unwrap().then(
            (entity) => entity.revision ?? null,
            () => null,
          ),
        );
      },
      renameNode: async (nodeId, name, over) => {
        const before = graphRef.current.nodes.find((node) => node.entity_id === nodeId);
        if (!before) return { outcome: 'failed' };
        const { names } = renames.current;
        const earlier = names.get(nodeId);
        names.set(nodeId, name);
        setLiveGraph((current) => renameInGraph(current, nodeId, name));
        // A node of the model's own is renamed in the map alone; a node that is a
        // vault entity renames the entity too.
        if (!isEntityNodeId(nodeId)) return { outcome: 'stored' };
        // built on the entity as this page knows it stored: the refusal's state ("Save my
        // version"), its own last rename of it while the node shows the name it stored, else the
        // read taken as the rename opened. The service refuses the rename when the entity was
        // changed since.
        const known = storedRevisions.current.get(nodeId);
        const revision = over ? over.revision : known && known.name === before.canonical_name ? known.revision : await (readRevisions.current.get(nodeId) ?? null);
        const builtOn = revision !== null && revision !== undefined ? { expected_revision: revision } : {};
        try {
          const answer = await renameEntity({ id: nodeId, canonical_name: name, ...builtOn }).unwrap();
          if (answer.revision !== undefined) storedRevisions.current.set(nodeId, { name, revision: answer.revision });
          return { outcome: 'stored' };
        } catch (error) {
          if (names.get(nodeId) === name) {
            if (earlier === undefined) names.delete(nodeId);
            else names.set(nodeId, earlier);
            setLiveGraph((current) =>
              current.nodes.some((node) => node.entity_id === nodeId && node.canonical_name === name)
                ? renameInGraph(current, nodeId, before.canonical_name)
                : current,
            );
          }
          const current = storedNowOf<StoredConcept>(error);
          return current ? { outcome: 'refused', current } : { outcome: 'failed' };
        }
      },
      createOutput: () => {
        const { session: current, location: here } = latest.current;
        if (!current) return;
        navigate(outputDraftPath(current, `${here.pathname}${here.search}${here.hash}`));
      },
      extractAfterTranscript: async (message, role) => {
        const seq = ++extractionSeq.current;
        const before = graphRef.current.nodes.length;
        setGraphStatus({ id: sessionId, status: { status: 'running', node_count: before } });
        try {
          const answer = await extractGraph({
            id: sessionId,
            message: message.trim(),
            role,
            message_already_persisted: true,
            existing_node_ids: graphRef.current.nodes.map((node) => node.entity_id),
          }).unwrap();
          if (seq !== extractionSeq.current) return;
          setLiveGraph((current) => applyDelta(current, answer));
          setGraphStatus({
            id: sessionId,
            status: { status: 'done', node_count: before + (answer.nodes?.length ?? 0), reason: answer.reason ?? null },
          });
        } catch {
          if (seq !== extractionSeq.current) return;
          setGraphStatus({ id: sessionId, status: { status: 'done', node_count: graphRef.current.nodes.length, reason: 'extraction_failed' } });
          const fresh = await reloadGraph();
          if (fresh && seq === extractionSeq.current) setLiveGraph(() => graphFrom(fresh));
        }
      },
      excludeDocument: (docId) =>
        setExcluded((current) => {
          const docs = current.id === sessionId ? current.docs : [];
          return docs.includes(docId) ? current : { id: sessionId, docs: [...docs, docId] };
        }),
      includeDocument: (docId) =>
        setExcluded((current) => ({ id: sessionId, docs: (current.id === sessionId ? current.docs : []).filter((id) => id !== docId) })),
    }),
    [
      sessionId,
      backPath,
      updateSession,
      endSession,
      deleteSession,
      generateSummary,
      generateInsights,
      reloadSession,
      reloadGraph,
      refetchCards,
      fetchMessages,
      toast,
      t,
      navigate,
      setLiveGraph,
      hideNode,
      renameEntity,
      dispatch,
      extractGraph,
    ],
  );

  /** The page's own map status, set aside at the start of a turn and after a recovery. */
  const setPageGraphStatus = useCallback((status: GraphStatus | null) => setGraphStatus({ id: sessionId, status }), [sessionId]);
  /** Invalidates a running extraction (a turn started). */
  const invalidateExtraction = useCallback(() => {
    extractionSeq.current += 1;
  }, []);

  const returnPath = `${location.pathname}${location.search}${location.hash}`;
  const view: SessionViewState | null = session
    ? {
        sessionId,
        session,
        messages,
        hasOlderMessages,
        loadingOlder,
        graph: liveGraph,
        graphStatus: pageGraphStatus,
        cards: {
          cards: cardsQuery.data?.cards ?? [],
          loading: cardsQuery.isFetching && !cardsQuery.data,
          refreshing: cardsQuery.isFetching && Boolean(cardsQuery.data),
          error: cardsQuery.isError,
          data: cardsQuery.data,
        },
        excluded,
        returnPath,
        openedWith,
        ops,
      }
    : null;

  const failed = !session && sessionQuery.isError && !retrying && !(bootstrap && isNotFoundError(sessionQuery.error) && retries.current.count < BOOTSTRAP_RETRIES);
  return {
    view,
    failed,
    notFound: isNotFoundError(sessionQuery.error),
    retry: () => void refetchSession(),
    setPageGraphStatus,
    invalidateExtraction,
  };
}
