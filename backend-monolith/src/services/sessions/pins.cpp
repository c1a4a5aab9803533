/*
 * Lists, adds and removes the cards pinned to a think session, kept as rows in
 * session_pinned_card. Adding and removing first confirm that the session is live in the vault,
 * then write on the same connection. Listing makes no such check and puts the vault and deletion
 * conditions into its query instead.
 */
#include "lumeth/backend/services/sessions/pins.h"

#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"

namespace lumeth::sessions {
namespace {

// A session that is missing, deleted, in another vault or of another document type gives the same
// not-found error, so callers cannot tell these cases apart.
Result<void, AppError> require_think_session(db::Connection& conn, const SessionId& session_id,
                                             const VaultId& vault_id) {
    auto found = conn.exists(
        "SELECT 1 FROM document WHERE doc_id = ? AND vault_id = ? AND doc_type = 'think_session' AND deleted_at IS "
        "NULL",
        session_id.str(), vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    if (!*found) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
    return {};
}

}  // namespace

Result<std::vector<std::string>, AppError> list_pinned_card_ids(db::Pool& pool, const SessionId& session_id,
                                                                const VaultId& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // Both ends of the pin are joined to their documents, so a pin to a deleted document drops out
    // of the list while its row remains. An unknown session gives an empty list, not an error.
    // With more pins than the limit, the latest ones are left out.
    auto ids = db::query_texts(
        **conn,
        "SELECT spc.doc_id FROM session_pinned_card spc JOIN document session_doc ON session_doc.doc_id = "
        "spc.session_id JOIN document pinned_doc ON pinned_doc.doc_id = spc.doc_id WHERE spc.session_id = ? AND "
        "session_doc.vault_id = ? AND session_doc.deleted_at IS NULL AND pinned_doc.vault_id = ? AND "
        "pinned_doc.deleted_at IS NULL ORDER BY spc.pinned_at ASC LIMIT ?",
        session_id.str(), vault_id.str(), vault_id.str(), static_cast<std::int64_t>(kMaxListedPins));
    if (!ids) return lumeth::database_error(ids.error());
    return std::move(*ids);
}

Result<void, AppError> pin_card(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                const std::string& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_think_session(c, session_id, vault_id));
    auto document = c.exists("SELECT 1 FROM document WHERE doc_id = ? AND vault_id = ? AND deleted_at IS NULL", doc_id,
                             vault_id.str());
    if (!document) return lumeth::database_error(document.error());
    if (!*document) return std::unexpected(AppError::not_found("Document not found: " + doc_id));
    // On a uniqueness conflict OR IGNORE succeeds without writing, so the existing row keeps its
    // pinned_at and thus its place in the list.
    if (auto r = c.execute("INSERT OR IGNORE INTO session_pinned_card (session_id, doc_id, pinned_at) VALUES (?, ?, ?)",
                           session_id.str(), doc_id, now_rfc3339());
        !r)
        return lumeth::internal_error("Failed to pin card: ", r.error());
    return {};
}

Result<void, AppError> unpin_card(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                  const std::string& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_think_session(c, session_id, vault_id));
    // The number of deleted rows is not looked at, so removing a card that is not pinned succeeds.
    // The card's own document is not checked either, which lets a pin to a deleted document be
    // removed.
    if (auto r = c.execute("DELETE FROM session_pinned_card WHERE session_id = ? AND doc_id = ?", session_id.str(),
                           doc_id);
        !r)
        return lumeth::internal_error("Failed to unpin card: ", r.error());
    return {};
}

}  // namespace lumeth::sessions
