// Records that more than one area of the backend answers with. A member
// typed `T | null` is always present and null when unset; an optional member
// may be left out of the answer.

/** Any JSON value: members the backend passes through without a fixed shape. */
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };

/** The answer of routes that only report that they did what was asked. */
export interface SuccessResponse {
  success: boolean;
}

/** A pointer from generated text back to the document, version and chunk it rests on. */
export interface EvidenceRef {
  source_type: string;
  source_id: string;
  chunk_id: string | null;
  doc_version_id: string | null;
  snippet_text: string;
}

/** An evidence reference as requests send it: the optional members may be left out. */
export type EvidenceRefInput = Omit<EvidenceRef, 'chunk_id' | 'doc_version_id'> & {
  chunk_id?: string | null;
  doc_version_id?: string | null;
};

export interface CoachingQuestion {
  intent: string;
  question: string;
  expected_outcome: string;
}

export interface CardAnchor {
  chunk_id: string | null;
  start_offset: number | null;
  end_offset: number | null;
}

export interface CardWhy {
  fts?: { matched_terms?: string[]; phrase_match?: boolean; snippet?: string; highlighted_snippet?: string };
  vector?: { similarity_score?: number };
  boosts?: { verified_level?: number; recency_factor?: number; type_factor?: number };
  graph_boost_entity?: string;
  graph?: { entity_id?: string; relation_path?: string[]; hop_distance?: number; verified_status?: string };
}

export interface CardConflictPayload {
  conflict_type: string;
  evidence_a: EvidenceRef;
  evidence_b: EvidenceRef;
  status: string;
  coaching: CoachingQuestion | null;
}

export interface CardDirectRelation {
  from: string;
  relation_type: string;
  to: string;
  status: string;
  confidence?: number;
}

export interface CardRelationship {
  shared_entities: string[];
  direct_relations: CardDirectRelation[];
}

export type EvidenceTierLevel = 'high' | 'medium' | 'low';

/** One retrieved item as the search and the session cards answer it. */
export interface ContextCard {
  card_id: string;
  /** "chunk" or "document"; conflict cards carry "conflict". */
  result_type: string;
  doc_id: string;
  doc_type: string;
  decision_id?: string;
  title: string;
  snippet: string;
  /** Null when the score is not a finite number. */
  score: number | null;
  source: string;
  is_pinned: boolean;
  /** Sent only for documents the user verified. */
  is_verified?: boolean;
  doc_version_id?: string;
  chunk_id?: string;
  note_type?: string;
  evidence_tier?: EvidenceTierLevel;
  evidence_tier_reason?: string;
  evidence_tier_version?: string;
  anchors?: CardAnchor[];
  /** Null on conflict cards. */
  why?: CardWhy | null;
  /** Milliseconds since the epoch. */
  created_at?: number;
  conflict_payload?: CardConflictPayload;
  relationship?: CardRelationship;
}

export interface CardsResponse {
  cards: ContextCard[];
  query_id: string;
}

export type InsightStatus = 'draft' | 'active' | 'archived';
export type InsightOrigin = 'manual' | 'session' | 'system';

/** An insight note: the insight routes answer it, and so does a session's file-back. */
export interface Insight {
  doc_id: string;
  title: string;
  body: string | null;
  tags: string[];
  status: InsightStatus;
  origin: InsightOrigin | null;
  source_session_ids: string[];
  source_doc_ids: string[];
  evidence_snippets: string[];
  created_at: string;
  updated_at: string;
}
