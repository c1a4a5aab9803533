/*
 * Reads a vault's counts, recent activity, storage figures and session quality from the database,
 * and scores assistant replies for coaching style. The four pool-based functions hand a reader to
 * in_snapshot, which runs it on one connection in one read transaction, so the figures of one
 * answer describe the same state. Readers pass database errors up through TRY, and in_snapshot
 * turns them into the application error. The reply scoring needs no database; read_quality applies
 * it to each stored assistant message.
 */
#include "lumeth/backend/services/analytics/statistics.h"

#include <algorithm>
#include <array>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/base/unicode.h"

namespace lumeth::analytics {
namespace {

// The single whole number of a count statement.
db::DbResult<std::int64_t> count(db::Connection& conn, std::string_view sql, const VaultId& vault_id) {
    // The vault ID is the only bound value, so each statement passed in must have exactly one
    // placeholder.
    auto value = TRY(conn.query_int(sql, vault_id.str()));
    return value.value_or(0);
}

// Runs `read` on one connection inside one read transaction and maps a database failure
// to Internal "Database error: {}".
template <typename T, typename Read>
Result<T, AppError> in_snapshot(db::Pool& pool, Read&& read) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // Ratios such as vector coverage divide two separate counts, and they only fit together if no
    // write lands between the statements.
    auto tx = (*conn)->begin_read();
    if (!tx) return lumeth::database_error(tx.error());
    // A TRY inside the reader returns to this point, so a failed statement ends the reader early
    // and no half-filled result gets out.
    db::DbResult<T> value = read(**conn);
    if (!value) return lumeth::database_error(value.error());
    return std::move(*value);
}

// Notes and sessions count only through a document that is not marked deleted. Entities and
// relations are counted by vault alone, with no such filter.
db::DbResult<VaultStats> read_vault_stats(db::Connection& conn, const VaultId& vault_id) {
    VaultStats stats;
    stats.notes_count = TRY(count(conn,
                                  "SELECT COUNT(*) AS count FROM document d JOIN note n ON d.doc_id = n.doc_id WHERE "
                                  "d.vault_id = ? AND d.deleted_at IS NULL",
                                  vault_id));
    stats.sessions_count = TRY(count(conn,
                                     "SELECT COUNT(*) AS count FROM document d JOIN think_session ts ON d.doc_id = "
                                     "ts.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL",
                                     vault_id));
    stats.entities_count = TRY(count(conn, "SELECT COUNT(*) AS count FROM entity WHERE vault_id = ?", vault_id));
    stats.relations_count = TRY(count(conn, "SELECT COUNT(*) AS count FROM relation WHERE vault_id = ?", vault_id));
    // The newest update time among live documents; a vault without any gives no row here, which is
    // not an error.
    stats.last_activity = TRY(conn.query_text(
        "SELECT updated_at FROM document WHERE vault_id = ? AND deleted_at IS NULL ORDER BY updated_at DESC LIMIT 1",
        vault_id.str()));
    return stats;
}

// Turns a document row into a feed entry. The document ID serves as the activity ID, and a missing
// title becomes "Untitled" for notes and sessions.
ActivityItem activity_item(std::string doc_id, const std::string& doc_type, const std::optional<std::string>& title,
                           std::string updated_at) {
    ActivityItem item{std::move(doc_id), {}, {}, nullptr, std::move(updated_at)};
    const std::string named = title.value_or("Untitled");
    if (doc_type == "note") {
        item.event_type = "note_activity";
        item.description = "Note: " + named;
    } else if (doc_type == "think_session") {
        item.event_type = "session_activity";
        item.description = "Session: " + named;
    } else {
        item.event_type = "document_activity";
        // The ID is read back from the item because doc_id was moved into it above and no longer
        // holds the text.
        item.description = "Document updated: " + item.activity_id;
    }
    return item;
}

// Each LEFT JOIN also tests doc_type, so the title comes from the table that fits the document.
// Other types get no title, which does no harm because activity_item describes them by ID.
db::DbResult<ActivityFeed> read_activity(db::Connection& conn, const VaultId& vault_id, std::int32_t limit) {
    auto stmt = TRY(conn.prepare(
        "SELECT d.doc_id, d.doc_type, d.created_at, d.updated_at, COALESCE(n.title, ts.topic) AS title FROM document d "
        "LEFT JOIN note n ON d.doc_id = n.doc_id AND d.doc_type = 'note' LEFT JOIN think_session ts ON d.doc_id = "
        "ts.doc_id AND d.doc_type = 'think_session' WHERE d.vault_id = ? AND d.deleted_at IS NULL ORDER BY "
        "d.updated_at DESC LIMIT ?"));
    stmt.bind_all(vault_id.str(), limit);
    ActivityFeed feed;
    while (TRY(stmt.step()))
        feed.items.push_back(activity_item(stmt.text(0), stmt.text(1), stmt.optional_text(4), stmt.text(3)));
    return feed;
}

// The chunks of the vault's live documents (every version), after a FROM or JOIN.
#define LIVE_CHUNKS                                                                                      \
    "chunk c JOIN document_version dv ON c.doc_version_id = dv.doc_version_id JOIN document d ON dv.doc_id = " \
    "d.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL"
// Yields one row per vector reference, so a chunk with several references appears several times
// and must be counted with DISTINCT. The text already ends in a WHERE clause, so a further
// condition has to start with AND.
#define EMBEDDED_LIVE_CHUNKS                                                                                    \
    "vector_ref vr JOIN chunk c ON vr.chunk_id = c.chunk_id JOIN document_version dv ON c.doc_version_id = "      \
    "dv.doc_version_id JOIN document d ON dv.doc_id = d.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL"

db::DbResult<StorageStats> read_storage(db::Connection& conn, const VaultId& vault_id) {
    StorageStats s;
    s.total_documents =
        TRY(count(conn, "SELECT COUNT(*) FROM document WHERE vault_id = ? AND deleted_at IS NULL", vault_id));
    s.total_notes = TRY(count(conn,
                              "SELECT COUNT(*) FROM note n JOIN document d ON n.doc_id = d.doc_id WHERE d.vault_id = ? "
                              "AND d.deleted_at IS NULL",
                              vault_id));
    s.total_sources = TRY(count(conn,
                                "SELECT COUNT(*) FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE "
                                "d.vault_id = ? AND d.deleted_at IS NULL",
                                vault_id));
    s.total_sessions = TRY(count(conn,
                                 "SELECT COUNT(*) FROM think_session ts JOIN document d ON ts.doc_id = d.doc_id WHERE "
                                 "d.vault_id = ? AND d.deleted_at IS NULL",
                                 vault_id));
    s.total_chunks = TRY(count(conn, "SELECT COUNT(*) FROM " LIVE_CHUNKS, vault_id));
    s.vector_chunks = TRY(count(conn, "SELECT COUNT(DISTINCT c.chunk_id) FROM " EMBEDDED_LIVE_CHUNKS, vault_id));
    s.last_vector_indexed_at =
        TRY(conn.query_text("SELECT MAX(vr.created_at) FROM " EMBEDDED_LIVE_CHUNKS, vault_id.str()));
    const std::vector<std::string_view> indexing(std::begin(kIndexingJobTypes), std::end(kIndexingJobTypes));
    s.last_indexed_at = TRY(jobs::latest_completed_at(conn, vault_id.str(), indexing));
    // An estimate from row counts, not a measured size: 2 notes, 1 source and 10 chunks give 3 *
    // 1024 + 10 * 512 = 8192.
    s.storage_used_bytes = (s.total_notes + s.total_sources) * 1024 + s.total_chunks * 512;
    // A fraction from 0 to 1: 3 embedded chunks out of 4 give 0.75. A vault without chunks gives
    // 0.0 instead of a division by zero.
    s.vector_coverage_pct =
        s.total_chunks < 1 ? 0.0 : static_cast<double>(s.vector_chunks) / static_cast<double>(s.total_chunks);
    return s;
}

#undef LIVE_CHUNKS
#undef EMBEDDED_LIVE_CHUNKS

// Phrases that hand down advice instead of asking, tested in this order.
constexpr std::array<std::string_view, 10> kDirectivePhrases = {
    "you should", "i recommend", "my recommendation", "the answer is", "i think you should",
    "결론은",     "정답은",      "추천",              "해야 합니다",   "하는 게 좋",
};

// Counts both the ASCII and the full-width question mark. Counting the ASCII one bytewise works in
// UTF-8, where its byte never occurs inside a longer character; the full-width one takes three
// bytes, hence the step of 3.
std::size_t question_marks(std::string_view text) {
    constexpr std::string_view kFullWidth = "\xEF\xBC\x9F";  // U+FF1F
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '?'));
    for (auto at = text.find(kFullWidth); at != std::string_view::npos; at = text.find(kFullWidth, at + 3)) ++n;
    return n;
}

db::DbResult<QualityMetrics> read_quality(db::Connection& conn, const VaultId& vault_id) {
    QualityMetrics q;
    {
        auto stmt = TRY(conn.prepare(
            "SELECT COUNT(*) AS total, SUM(CASE WHEN ts.status = 'ended' THEN 1 ELSE 0 END) AS completed FROM document "
            "d JOIN think_session ts ON d.doc_id = ts.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL"));
        stmt.bind_all(vault_id.str());
        if (TRY(stmt.step())) {
            q.total_sessions = stmt.int64(0);
            // SUM over no rows is NULL rather than 0, so a vault without sessions needs the
            // fallback.
            q.completed_sessions = stmt.optional_int64(1).value_or(0);
        }
    }
    q.session_completion_rate = q.total_sessions < 1 ? 0.0
                                                     : static_cast<double>(q.completed_sessions) /
                                                           static_cast<double>(q.total_sessions);
    {
        // Grouping starts from the messages, so a session without messages forms no group and does
        // not lower the average. Two sessions with 4 and 8 messages give 6.0; with no messages at
        // all AVG is NULL and the result is 0.0.
        auto stmt = TRY(conn.prepare(
            "SELECT AVG(msg_count) AS avg_msgs FROM (SELECT COUNT(*) AS msg_count FROM think_session_message tsm JOIN "
            "document d ON tsm.session_doc_id = d.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL GROUP BY "
            "tsm.session_doc_id)"));
        stmt.bind_all(vault_id.str());
        if (TRY(stmt.step())) q.avg_messages_per_session = stmt.optional_real(0).value_or(0.0);
    }
    {
        // Each reply is scored as it is stepped: only the sum and the count are kept.
        auto stmt = TRY(conn.prepare(
            "SELECT tsm.content FROM think_session_message tsm JOIN document d ON tsm.session_doc_id = d.doc_id WHERE "
            "d.vault_id = ? AND d.deleted_at IS NULL AND tsm.role = 'assistant'"));
        stmt.bind_all(vault_id.str());
        double sum = 0.0;
        std::int64_t replies = 0;
        while (TRY(stmt.step())) {
            sum += score_coaching_reply(stmt.text(0));
            ++replies;
        }
        // The same mean as in score_coaching_alignment, so a change to one has to be made in the
        // other too.
        q.coaching_alignment_score = replies == 0 ? 0.0 : std::clamp(sum / static_cast<double>(replies), 0.0, 1.0);
    }
    return q;
}

}  // namespace

Result<VaultStats, AppError> vault_stats(db::Pool& pool, const VaultId& vault_id) {
    return in_snapshot<VaultStats>(pool, [&](db::Connection& conn) { return read_vault_stats(conn, vault_id); });
}

// Absent becomes 20, 0 becomes 1 and 500 becomes 100. activity_feed passes its limit on unchanged,
// so the range holds only for callers that come through here first.
std::int32_t clamp_activity_limit(std::optional<std::int32_t> requested) {
    return std::clamp(requested.value_or(20), 1, 100);
}

Result<ActivityFeed, AppError> activity_feed(db::Pool& pool, const VaultId& vault_id, std::int32_t limit) {
    return in_snapshot<ActivityFeed>(pool, [&](db::Connection& conn) { return read_activity(conn, vault_id, limit); });
}

Result<StorageStats, AppError> storage_stats(db::Pool& pool, const VaultId& vault_id) {
    return in_snapshot<StorageStats>(pool, [&](db::Connection& conn) { return read_storage(conn, vault_id); });
}

double score_coaching_reply(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return 0.0;
    const std::size_t questions = question_marks(trimmed);
    // One question scores best and more questions lower the part again: a short reply with three
    // and no directive gets 0.2 + 0.1925 + 0.25 = 0.6425.
    const double question_part = questions == 0 ? 0.0 : questions == 1 ? 0.55 : questions == 2 ? 0.385 : 0.1925;
    const std::size_t chars = char_count(trimmed);
    // The limits are inclusive: 320 characters still earn 0.2, and 321 earn 0.13.
    const double length_part = chars <= 320 ? 0.2 : chars <= 520 ? 0.13 : 0.05;
    // The English phrases are stored in lower case, so the text must be lowered before the search
    // or "You should" would be missed.
    const std::string lowered = to_lower_root(trimmed);
    const bool directive = std::ranges::any_of(
        kDirectivePhrases, [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
    return (length_part + question_part) + (directive ? 0.0 : 0.25);
}

// The mean of the reply scores, where a blank reply counts as 0.0 and still enters the divisor:
// scores of 1.0 and 0.0 give 0.5.
double score_coaching_alignment(const std::vector<std::string>& texts) {
    if (texts.empty()) return 0.0;
    double sum = 0.0;
    for (const auto& text : texts) sum += score_coaching_reply(text);
    return std::clamp(sum / static_cast<double>(texts.size()), 0.0, 1.0);
}

Result<QualityMetrics, AppError> quality_metrics(db::Pool& pool, const VaultId& vault_id) {
    return in_snapshot<QualityMetrics>(pool, [&](db::Connection& conn) { return read_quality(conn, vault_id); });
}

}  // namespace lumeth::analytics
