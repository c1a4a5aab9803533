// The reasoning snapshot of a think session: what the latest thought expansion found (its
// sub-queries, the evidence it kept, tensions, open assumptions, thesis hints and the
// stances that shaped it), stored as JSON, at most one per session, in
// `session_reasoning_snapshot` (written only in this folder). A snapshot is valid while
// the session has no more messages than it records and, when the reader names the
// expansion's query, while it was built for that query; the loader deletes one that fails
// either test. Also the query hash and the writers of evidence lists and of the opinion
// influence in the snapshot's shape. Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/indexing/cleanup.h"

namespace lumeth::session_snapshot {

// One sub-query the expansion ran for a perspective.
struct SubQuery {
    std::string perspective;
    std::string query_text;
    std::uint64_t result_count = 0;
};
LUMETH_RECORD(SubQuery, perspective, query_text, result_count)

// One piece of evidence the expansion kept; chunk_id is left out when absent.
struct ExpansionEvidence {
    std::string doc_id;
    std::string doc_type;
    std::string title;
    std::string snippet;
    Omittable<std::string> chunk_id;
};
LUMETH_RECORD(ExpansionEvidence, doc_id, doc_type, title, snippet, chunk_id)

// The principles and preferences that shaped an expansion.
struct OpinionInfluence {
    std::vector<std::string> principles_applied;
    std::vector<std::string> preferences_considered;
};
LUMETH_RECORD(OpinionInfluence, principles_applied, preferences_considered)

// Written compact in this member order (absent optional members as null); read strictly:
// one object, unknown members skipped, a member given twice or a required member missing
// or null refused, integers in their ranges.
struct ReasoningSnapshot {
    std::string session_id;
    std::vector<SubQuery> sub_queries;
    std::vector<ExpansionEvidence> top_evidence;
    std::vector<std::string> tensions;
    std::vector<std::string> open_assumptions;
    std::vector<std::string> candidate_thesis_hints;
    std::optional<OpinionInfluence> opinion_influence;
    std::int32_t message_count = 0;
    std::optional<std::string> expansion_query_hash;
    std::string generated_at;
};
LUMETH_RECORD(ReasoningSnapshot, session_id, sub_queries, top_evidence, tensions, open_assumptions,
              candidate_thesis_hints, opinion_influence, message_count, expansion_query_hash, generated_at)

// The stored text of a snapshot, and its reading (the reader's message on failure).
std::string serialize_snapshot(const ReasoningSnapshot& snapshot);
Result<ReasoningSnapshot, std::string> parse_snapshot(std::string_view text);

// 64-bit FNV-1 (multiply, then XOR) over the UTF-8 bytes, lowercase hexadecimal without
// leading zeros.
std::string compute_query_hash(std::string_view text);

// The session's valid snapshot, or none (never saved, or stale and now deleted). With an
// `expansion_query`, a snapshot built for another query is stale; without one only the
// message count is tested. Internal "Database error: {}", "Failed to parse snapshot JSON:
// {}" (the row stays) or "Message count conversion error: {}".
Result<std::optional<ReasoningSnapshot>, AppError> load_reasoning_snapshot(
    db::Pool& pool, const SessionId& session_id, const std::optional<std::string>& expansion_query = std::nullopt);

// Creates or replaces the session's snapshot (a replaced row keeps its created_at).
// Internal "Failed to serialize snapshot: {}" or "Database error: {}".
Result<void, AppError> save_reasoning_snapshot(db::Pool& pool, const ReasoningSnapshot& snapshot);

// Deletes the session's snapshot if it still carries `updated_at` (a newer save survives);
// deleting nothing is success. Internal "Database error: {}".
Result<void, AppError> delete_stale_snapshot(db::Pool& pool, const SessionId& session_id, std::string_view updated_at);

// Adds the member `key` to `object`: an array of evidence objects in the snapshot's form.
void write_evidence_list_field(Json& object, std::string_view key, const std::vector<ExpansionEvidence>& items);
// Adds "opinion_influence": null, or the object with its two string arrays.
void write_opinion_influence_field(Json& object, const std::optional<OpinionInfluence>& influence);

// The clean-up of a deleted session document: its snapshot goes.
indexing::CleanupHook snapshot_cleanup_hook();

}  // namespace lumeth::session_snapshot
