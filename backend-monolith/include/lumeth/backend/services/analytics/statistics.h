// Figures about a vault for the analytics routes: counts and the latest change, the feed of
// recently changed documents, storage and index coverage, and the quality of its think
// sessions. A read model: each figure is one statement over the documents', graph's,
// indexing's and sessions' tables, read-only, and each answer is read in one read
// transaction, so its figures come from one moment. Job times come through jobs/queue.h.
// Functions take the shared pool; safe from any thread.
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

namespace lumeth::analytics {

struct VaultStats {
    std::int64_t notes_count = 0;
    std::int64_t sessions_count = 0;
    std::int64_t entities_count = 0;   // every entity row of the vault, hidden ones too
    std::int64_t relations_count = 0;  // every relation row, whatever its status
    std::optional<std::string> last_activity;  // updated_at of the latest live document, as stored
};
LUMETH_RECORD(VaultStats, notes_count, sessions_count, entities_count, relations_count, last_activity)

// Internal "Database error: {}".
Result<VaultStats, AppError> vault_stats(db::Pool& pool, const VaultId& vault_id);

struct ActivityItem {
    std::string activity_id;  // the document's id
    std::string event_type;   // "note_activity", "session_activity" or "document_activity"
    std::string description;
    Json metadata;            // always null
    std::string created_at;   // the document's updated_at, as stored
};
LUMETH_RECORD(ActivityItem, activity_id, event_type, description, metadata, created_at)

struct ActivityFeed {
    std::vector<ActivityItem> items;
};
LUMETH_RECORD(ActivityFeed, items)

// The feed's length: a requested limit clamped to 1..100, 20 when none was asked for.
std::int32_t clamp_activity_limit(std::optional<std::int32_t> requested);

// The vault's most recently changed live documents, newest first, at most `limit` (already
// clamped). Internal "Database error: {}".
Result<ActivityFeed, AppError> activity_feed(db::Pool& pool, const VaultId& vault_id, std::int32_t limit);

struct StorageStats {
    std::int64_t total_documents = 0;
    std::int64_t total_notes = 0;
    std::int64_t total_sources = 0;
    std::int64_t total_sessions = 0;
    std::int64_t total_chunks = 0;   // chunks of every version of the live documents
    std::int64_t vector_chunks = 0;  // distinct ones among them with an embedding
    double vector_coverage_pct = 0.0;  // vector_chunks / total_chunks, a fraction from 0 to 1
    std::int64_t storage_used_bytes = 0;  // (notes + sources) * 1024 + chunks * 512, an estimate
    std::optional<std::string> last_indexed_at;         // the latest completed indexing job
    std::optional<std::string> last_vector_indexed_at;  // the latest embedding of a live document
};
LUMETH_RECORD(StorageStats, total_documents, total_notes, total_sources, total_sessions, total_chunks, vector_chunks,
              vector_coverage_pct, storage_used_bytes, last_indexed_at, last_vector_indexed_at)

// The job types whose completion counts as indexing the vault.
inline constexpr std::string_view kIndexingJobTypes[] = {"ReindexVault", "IndexNote", "IndexDocument",
                                                         "EmbedChunks"};

// Internal "Database error: {}".
Result<StorageStats, AppError> storage_stats(db::Pool& pool, const VaultId& vault_id);

struct QualityMetrics {
    double session_completion_rate = 0.0;  // completed / total, 0 without sessions
    std::int64_t total_sessions = 0;       // live think sessions
    std::int64_t completed_sessions = 0;   // those ended
    double avg_messages_per_session = 0.0; // over live sessions with at least one message
    double coaching_alignment_score = 0.0; // the mean reply score over assistant messages
};
LUMETH_RECORD(QualityMetrics, session_completion_rate, total_sessions, completed_sessions, avg_messages_per_session,
              coaching_alignment_score)

// How well one assistant reply follows the coaching style, 0 to 1: a part for its question
// marks ("?" and full-width, one is best), one for its length in characters after trimming
// (short is best) and one for using none of the directive phrases ("you should", "추천",
// ...). A blank reply scores 0.
double score_coaching_reply(std::string_view text);
// The mean reply score of `texts` clamped to 0..1; 0 for none.
double score_coaching_alignment(const std::vector<std::string>& texts);

// The vault's session figures; the assistant replies are scored one by one as they are
// read, never held together. Internal "Database error: {}".
Result<QualityMetrics, AppError> quality_metrics(db::Pool& pool, const VaultId& vault_id);

}  // namespace lumeth::analytics
