/*
 * Builds the document context for a session by over-fetching from hybrid retrieval and then
 * reordering what comes back. The requested limit is clamped to a target, the target is widened to
 * a pool size for the search, and the ordering step cuts the pool back to the target. Pinned
 * documents come first, then a bounded share of insights, then the rest. A separate query joins
 * the user's recent messages of a session into one text.
 */
#include "lumeth/backend/services/retrieval/session_context.h"

#include <algorithm>
#include <set>

#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {

std::string cut_session_context(std::string_view text) {
    return std::string(truncate_utf8_bytes(text, kMaxSessionContextBytes));
}

// A limit of zero is raised to kMinSessionTarget and an oversized one is lowered to kMaxResults,
// so the later steps work with a bounded target.
std::size_t session_target_size(std::size_t limit) { return std::clamp(limit, kMinSessionTarget, kMaxResults); }

// Asks for three candidates per wanted result, since duplicates of a document are dropped later; a
// target of 10 asks for 30 unless kMaxSessionPool is lower.
std::size_t session_pool_size(std::size_t target) { return std::min(target * 3, kMaxSessionPool); }

// Sorts results into three groups, each keeping the incoming order, then concatenates them up to
// the target. With a target of 10, at most 5 insights get the preferred place; the sixth goes to
// the rest and competes there.
std::vector<RetrievalResult> order_session_results(std::vector<RetrievalResult> results, std::size_t target) {
    const std::size_t half = target / 2;
    std::vector<RetrievalResult> pinned, insights, rest;
    std::set<std::string> taken;
    std::size_t principles = 0;
    for (auto& r : results) {
        // The first result of a document wins and must be checked before any move empties r. A
        // later hit of the same document is dropped even if only that one is pinned.
        if (!taken.insert(r.doc_id).second) continue;
        if (r.is_pinned) {
            pinned.push_back(std::move(r));
            continue;
        }
        if (insights.size() < half && r.note_type == "insight") {
            if (r.memory_category == "principles") {
                // A principle needs to be active, verified and within its own cap to count as an
                // insight; otherwise it is demoted to the rest, not discarded.
                const bool admitted = r.memory_status == "active" && r.verification_state == "verified" &&
                                      principles < kMaxAdmittedPrinciples;
                if (admitted) {
                    ++principles;
                    insights.push_back(std::move(r));
                } else {
                    rest.push_back(std::move(r));
                }
                continue;
            }
            insights.push_back(std::move(r));
            continue;
        }
        rest.push_back(std::move(r));
    }
    std::vector<RetrievalResult> out;
    for (auto* group : {&pinned, &insights, &rest})
        for (auto& r : *group) {
            // Pinned results also count against the target, so enough of them can fill the whole
            // answer.
            if (out.size() >= target) return out;
            out.push_back(std::move(r));
        }
    return out;
}

Result<std::vector<RetrievalResult>, AppError> retrieve_session_context(
    const RetrievalService& service, const db::PoolHandle& pool, const std::string& vault_id, RetrievalRequest request,
    std::optional<std::chrono::milliseconds> budget, std::stop_token stop) {
    const std::size_t target = session_target_size(request.limit);
    request.limit = session_pool_size(target);
    if (request.session_context) request.session_context = cut_session_context(*request.session_context);
    auto results = budget ? hybrid_retrieve_within(service, pool, vault_id, std::move(request), *budget, stop)
                          : hybrid_retrieve(service, pool, vault_id, std::move(request), stop);
    if (!results) return std::unexpected(std::move(results).error());
    return order_session_results(std::move(*results), target);
}

Result<std::string, AppError> recent_session_messages(db::Pool& pool, const std::string& session_id,
                                                            const std::string& vault_id, std::size_t limit) {
    auto conn = TRY(acquire_connection(pool));
    // The limit applies before the role check below, so 10 fetched rows with 4 from other roles
    // give 6 texts, newest first.
    auto stmt = conn->prepare(
        "SELECT tsm.content, tsm.role FROM think_session_message tsm "
        "JOIN document d ON tsm.session_doc_id = d.doc_id "
        "WHERE tsm.session_doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL "
        "ORDER BY tsm.created_at DESC LIMIT ?");
    if (!stmt) return std::unexpected(database_failure(stmt.error()));
    stmt->bind_all(session_id, vault_id, static_cast<std::int64_t>(std::min(limit, kMaxRecentMessages)));
    std::vector<std::string> texts;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(database_failure(row.error()));
        if (!*row) break;
        if (stmt->text(1) != "user") continue;
        texts.emplace_back(take_chars(stmt->text(0), kRecentMessageChars));
    }
    return join(texts);
}

}  // namespace lumeth::retrieval
