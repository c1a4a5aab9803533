/*
 * Stores at most one reasoning snapshot per session as JSON text in session_reasoning_snapshot and
 * discards it once the session has moved on. Loading parses the row, then checks it against the
 * hash of the current query and against the number of messages; failing either check deletes the
 * row and reports no snapshot. Saving replaces the session's row. The table is the only shared
 * state, and updated_at serves as the version that ties a deletion to the row that was read.
 */
#include "lumeth/backend/services/session_snapshot/snapshot.h"

#include <limits>

#include <fmt/format.h>

#include "lumeth/backend/services/sessions/excerpt.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"

namespace lumeth::session_snapshot {
namespace {

// Fields follow the column order of the SELECT in load_reasoning_snapshot. updated_at is kept so
// that a later delete can name exactly this version of the row.
struct SnapshotRow {
    std::string snapshot_json;
    std::optional<std::string> last_message_hash;
    std::string updated_at;
};
LUMETH_RECORD(SnapshotRow, snapshot_json, last_message_hash, updated_at)

constexpr std::string_view kUpsert =
    "INSERT INTO session_reasoning_snapshot (session_id, snapshot_json, message_count, last_message_hash, "
    "created_at, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(session_id) DO UPDATE SET\n"
    "snapshot_json = excluded.snapshot_json,\n"
    "message_count = excluded.message_count,\n"
    "last_message_hash = excluded.last_message_hash,\n"
    "updated_at = excluded.updated_at";

}  // namespace

std::string serialize_snapshot(const ReasoningSnapshot& snapshot) { return dump_json(encode_json(snapshot)); }

// Errors are plain text, which load_reasoning_snapshot wraps in an AppError. The object check
// comes before decoding so that a valid document of another kind, such as an array, is reported by
// its type.
Result<ReasoningSnapshot, std::string> parse_snapshot(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!doc->value.is_object())
        return std::unexpected("invalid type: " + describe_json_value(doc->value) + ", expected an object");
    return decode_json<ReasoningSnapshot>(*doc);
}

// This is 64-bit FNV-1, which multiplies before the xor. Swapping the two steps gives FNV-1a, and
// hashes already stored would stop matching. The hex text is not zero-padded, so its length can
// vary.
std::string compute_query_hash(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    // Reading bytes as unsigned keeps those from 0x80 up from being sign-extended into the high
    // bits of the hash.
    for (unsigned char byte : text) {
        hash *= 1099511628211ULL;
        hash ^= byte;
    }
    return fmt::format("{:x}", hash);
}

// An empty optional means there is no usable snapshot, either because none was stored or because
// it was stale and has been deleted. Database failures and unreadable JSON come back as errors,
// and unreadable JSON leaves the row in place.
Result<std::optional<ReasoningSnapshot>, AppError> load_reasoning_snapshot(
    db::Pool& pool, const SessionId& session_id, const std::optional<std::string>& expansion_query) {
    std::optional<SnapshotRow> row;
    std::int64_t messages = 0;
    {
        // The inner scope ends the use of this connection before delete_stale_snapshot acquires
        // its own, so one load never holds two at a time.
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        auto found = db::query_row<SnapshotRow>(
            **conn, "SELECT snapshot_json, last_message_hash, updated_at FROM session_reasoning_snapshot WHERE "
                    "session_id = ?",
            session_id.str());
        if (!found) return lumeth::database_error(found.error());
        if (!*found) return std::optional<ReasoningSnapshot>{};
        row = std::move(**found);
    }
    auto snapshot = parse_snapshot(row->snapshot_json);
    if (!snapshot) return std::unexpected(AppError::internal("Failed to parse snapshot JSON: " + snapshot.error()));

    if (expansion_query) {
        // The hash inside the JSON takes precedence and the column is the fallback. If neither is
        // set, the query check is skipped and only the message count decides.
        const std::optional<std::string>& stored =
            snapshot->expansion_query_hash ? snapshot->expansion_query_hash : row->last_message_hash;
        if (stored && *stored != compute_query_hash(*expansion_query)) {
            TRY(delete_stale_snapshot(pool, session_id, row->updated_at));
            return std::optional<ReasoningSnapshot>{};
        }
    }

    {
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        auto count = sessions::count_session_messages(**conn, session_id);
        if (!count) return lumeth::database_error(count.error());
        messages = *count;
    }
    // Must come before the cast below, which would otherwise cut an oversized count to an
    // unrelated number.
    if (messages < std::numeric_limits<std::int32_t>::min() || messages > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(AppError::internal(
            fmt::format("Message count conversion error: {} does not fit a 32-bit integer", messages)));
    // Only growth makes a snapshot stale. One taken at 6 messages is deleted when there are 7, but
    // is still returned when there are 6 or 5.
    if (static_cast<std::int32_t>(messages) > snapshot->message_count) {
        TRY(delete_stale_snapshot(pool, session_id, row->updated_at));
        return std::optional<ReasoningSnapshot>{};
    }
    return std::optional<ReasoningSnapshot>(std::move(*snapshot));
}

// Both timestamps are set to now, but the conflict branch of kUpsert leaves created_at out, so a
// replaced row keeps its first creation time. The query hash goes into last_message_hash as well
// as into the JSON, which is where the load falls back to.
Result<void, AppError> save_reasoning_snapshot(db::Pool& pool, const ReasoningSnapshot& snapshot) {
    const std::string text = serialize_snapshot(snapshot);
    const std::string now = now_rfc3339();
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto done = (*conn)->execute(kUpsert, snapshot.session_id, text, static_cast<std::int64_t>(snapshot.message_count),
                                 snapshot.expansion_query_hash, now, now);
    if (!done) return lumeth::database_error(done.error());
    return {};
}

// Matching on updated_at protects a snapshot that was saved after the caller read the row: its
// timestamp differs, so it survives. Deleting no row counts as success.
Result<void, AppError> delete_stale_snapshot(db::Pool& pool, const SessionId& session_id, std::string_view updated_at) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto done = (*conn)->execute("DELETE FROM session_reasoning_snapshot WHERE session_id = ? AND updated_at = ?",
                                 session_id.str(), std::string(updated_at));
    if (!done) return lumeth::database_error(done.error());
    return {};
}

void write_evidence_list_field(Json& object, std::string_view key, const std::vector<ExpansionEvidence>& items) {
    object[std::string(key)] = encode_json(items);
}

void write_opinion_influence_field(Json& object, const std::optional<OpinionInfluence>& influence) {
    object["opinion_influence"] = influence ? encode_json(*influence) : Json(nullptr);
}

// The document id is used directly as the session id. The hook runs on the connection it is
// handed, so it takes none from the pool.
indexing::CleanupHook snapshot_cleanup_hook() {
    return {"session_snapshot", {},
            [](db::Connection& conn, const std::string& doc_id, const std::string&) -> db::DbResult<void> {
                TRY(conn.execute("DELETE FROM session_reasoning_snapshot WHERE session_id = ?", doc_id));
                return {};
            }};
}

}  // namespace lumeth::session_snapshot
