import type { CardsResponse, ContextCard } from '../../api/records';
import type { SessionDetail, SessionGraphEdge, SessionGraphNode, SessionMessage, UpdateSessionRequest } from './api';
import type { GraphDelta, GraphStatus, LiveGraph } from './liveGraph';

// What the session page hands to its views (conversation, context panel,
// map, voice, ended review): the state it keeps and the operations on it.

export interface SessionPageOps {
  /** Sends one change of the session; answers the session as stored then; throws on failure. */
  updateSession(body: UpdateSessionRequest): Promise<SessionDetail>;
  /** Ends the session, then reloads it (the page then shows the review). */
  endSession(): Promise<void>;
  /** Generates the summary; the session reloads afterwards whatever the outcome. Throws on failure. */
  generateSummary(): Promise<void>;
  /** Generates the insights; throws on failure. */
  generateInsights(): Promise<void>;
  /** Deletes the session and leaves the page; throws on failure. */
  deleteSession(): Promise<void>;
  /** Reloads the session; answers the fresh detail, or null when the reload failed. */
  reloadSession(): Promise<SessionDetail | null>;
  /** Reloads the session graph; answers it, or null when the request failed. */
  reloadGraph(): Promise<{ nodes: SessionGraphNode[]; edges: SessionGraphEdge[] } | null>;
  /** Asks for the context cards again. */
  loadCards(): Promise<void>;
  /** Loads the next page of older messages (ignored while one loads or none remain). */
  loadOlderMessages(): Promise<void>;
  applyGraphDelta(delta: GraphDelta): void;
  replaceGraph(graph: GraphDelta | null): void;
  /** Removes a node from the map (quietly undone when the service refuses). */
  removeNode(nodeId: string): Promise<void>;
  /** The rename of a node opens: the page reads the concept its words build on (a node of the map's own has none). */
  openRename(nodeId: string): void;
  /**
   * Renames a node of the map for the rest of the visit; a node that is a vault entity renames
   * the entity too, built on the concept as the page knows it stored: its own last rename of it,
   * else the read taken as the rename opened, or `over` ("Save my version": the concept as a
   * refusal said it is stored now). A rename the service does not take is undone in the map.
   */
  renameNode(nodeId: string, name: string, over?: StoredConcept): Promise<NodeRename>;
  /** Opens the writer with a draft made from the session. */
  createOutput(): void;
  /** Extracts the map additions of a voice transcript; only the latest request counts. */
  extractAfterTranscript(message: string, role: 'user' | 'assistant'): Promise<void>;
  /** Excludes a document from the cards for this visit. */
  excludeDocument(docId: string): void;
  /** Takes an exclusion back. */
  includeDocument(docId: string): void;
}

/** A vault concept as the service stores it now, as far as a rename of its node needs it. */
export interface StoredConcept {
  canonical_name: string;
  revision: number;
}

/**
 * What became of a node's rename: stored (a node of the map's own always is), refused as built
 * on an older state of its concept (`current`: the concept as stored now), or failed.
 */
export type NodeRename = { outcome: 'stored' } | { outcome: 'failed' } | { outcome: 'refused'; current: StoredConcept };

export interface SessionCardsState {
  cards: ContextCard[];
  loading: boolean;
  /** A load runs after the first answer (the panel's progress bar). */
  refreshing: boolean;
  /** The last cards request failed. */
  error: boolean;
  data: CardsResponse | undefined;
}

export interface SessionViewState {
  sessionId: string;
  session: SessionDetail;
  /** The merged message list: the detail's page and every older page loaded. */
  messages: SessionMessage[];
  hasOlderMessages: boolean;
  loadingOlder: boolean;
  graph: LiveGraph;
  /** The page's own map status (extraction after voice turns, recovery). */
  graphStatus: GraphStatus | null;
  cards: SessionCardsState;
  /** Documents excluded from the cards during this visit. */
  excluded: string[];
  /** `/sessions/:id` with the current query and fragment: the return path of every page opened from here. */
  returnPath: string;
  /** The query as the page was opened (read before `bootstrap` is dropped). */
  openedWith: URLSearchParams;
  ops: SessionPageOps;
}
