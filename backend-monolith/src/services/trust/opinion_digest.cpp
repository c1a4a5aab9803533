/*
 * Loads a user's recent principles, beliefs and preferences and formats such lists as text for a
 * prompt. load_opinion_digest fills the digest from the claim table, and format_opinion_digest
 * works on a digest from any source, including one that thought expansion builds from a profile.
 */
#include "lumeth/backend/services/trust/opinion_digest.h"

#include "lumeth/providers/lib/prompt_guard.h"
#include "lumeth/base/unicode.h"

namespace lumeth::trust {
namespace {

// Newest claims first, leaving out deleted and superseded ones. The limit of 180 is shared by the
// three kinds, so a kind whose claims are all older than the newest 180 comes out empty.
constexpr std::string_view kDigestQuery = R"(
        SELECT claim_kind, statement
        FROM claim
        WHERE vault_id = ?
          AND owner_user_id = ?
          AND deleted_at IS NULL
          AND verification_state != 'superseded'
          AND superseded_at IS NULL
          AND claim_kind IN ('principle', 'belief', 'preference')
        ORDER BY asserted_at DESC
        LIMIT 180
        )";

std::string block(const std::vector<std::string>& statements) {
    // An empty list still gets a line, so its heading in the digest is never left bare.
    if (statements.empty()) return "- (none)";
    std::string out;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (i) out += '\n';
        out += "- " + llm::sanitize_prompt_line(statements[i], kDigestStatementChars);
    }
    return out;
}

}  // namespace

Result<OpinionDigest, AppError> load_opinion_digest(db::Pool& pool, const VaultId& vault_id, const UserId& user_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare(kDigestQuery);
    if (!stmt) return lumeth::database_error(stmt.error());
    // The order follows the placeholders: vault first, then owner.
    stmt->bind_all(vault_id.str(), user_id.str());
    OpinionDigest digest;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        const std::string kind = stmt->text(0);
        const std::string statement(trim_white_space(stmt->text(1)));
        // Blank statements are skipped before the cap is checked, so they do not use up a place.
        if (statement.empty()) continue;
        std::vector<std::string>* list = kind == "principle"    ? &digest.principles
                                         : kind == "belief"     ? &digest.beliefs
                                         : kind == "preference" ? &digest.preferences
                                                                : nullptr;
        // Rows arrive newest first, so a full list already holds the latest statements and older
        // ones are dropped. Reading goes on because the other kinds may still have room.
        if (list && list->size() < kDigestItemsPerKind) list->push_back(statement);
    }
    return digest;
}

std::string format_opinion_digest(const OpinionDigest& digest) {
    return "Principles:\n" + block(digest.principles) + "\n\nBeliefs:\n" + block(digest.beliefs) +
           "\n\nPreferences:\n" + block(digest.preferences);
}

}  // namespace lumeth::trust
