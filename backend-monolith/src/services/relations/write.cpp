/*
 * Creates, changes and deletes relations between entities of a vault, and attaches evidence to
 * them. Existence checks answer not_found with the id, which keeps a missing row apart from a
 * database error. Deletion spans several statements and so goes through begin_graph_write,
 * run_step and commit_graph_write. The revision column ties the two update paths together: both
 * raise it by one, so a type change makes an older expected revision fail in
 * update_relation_status.
 */
#include "lumeth/backend/services/relations/write.h"

#include <fmt/format.h>

#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::relations {
namespace {

using entities::read_connection;

constexpr std::string_view kRelationInVault = "SELECT relation_id FROM relation WHERE relation_id = ? AND vault_id = ?";

// NotFound "Relation not found: {id}" unless the relation is in the vault.
Result<void, AppError> require_relation(db::Connection& conn, const VaultId& vault_id, const std::string& relation_id) {
    auto found = conn.exists(kRelationInVault, relation_id, vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    if (!*found) return std::unexpected(AppError::not_found("Relation not found: " + relation_id));
    return {};
}

// The argument missing is the message prefix, which lets the caller see which end of the relation
// was absent. An entity of another vault counts as absent too.
Result<void, AppError> require_entity(db::Connection& conn, const VaultId& vault_id, const std::string& entity_id,
                                      std::string_view missing) {
    auto found =
        conn.exists("SELECT entity_id FROM entity WHERE entity_id = ? AND vault_id = ?", entity_id, vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    if (!*found) return std::unexpected(AppError::not_found(std::string(missing) + entity_id));
    return {};
}

}  // namespace

Result<std::string, AppError> create_relation(db::Pool& pool, const VaultId& vault_id, const std::string& from_entity_id,
                                              std::string_view relation_type, const std::string& to_entity_id,
                                              std::optional<float> confidence) {
    // Checked before a connection is taken, so a self-loop request never touches the pool. The
    // overload below repeats the check for callers that bring their own connection.
    if (from_entity_id == to_entity_id)
        return std::unexpected(AppError::bad_request("Self-loop relation is not allowed"));
    auto conn = TRY(read_connection(pool));
    return create_relation(*conn, vault_id, from_entity_id, relation_type, to_entity_id, confidence);
}

Result<std::string, AppError> create_relation(db::Connection& conn, const VaultId& vault_id,
                                              const std::string& from_entity_id, std::string_view relation_type,
                                              const std::string& to_entity_id, std::optional<float> confidence) {
    if (from_entity_id == to_entity_id)
        return std::unexpected(AppError::bad_request("Self-loop relation is not allowed"));
    // The trimmed copy is what gets stored: " cites " is saved as "cites", and a type of only
    // white space is rejected as empty.
    const std::string type(trim_white_space(relation_type));
    if (type.empty()) return std::unexpected(AppError::bad_request("relation_type cannot be empty"));
    TRY(require_entity(conn, vault_id, from_entity_id, "From entity not found: "));
    TRY(require_entity(conn, vault_id, to_entity_id, "To entity not found: "));
    std::string relation_id = new_uuid_v4();
    const std::string now = now_rfc3339();
    auto inserted = conn.execute(
        "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, vault_id, "
        "created_at, asserted_at) VALUES (?, ?, ?, ?, 'inferred', ?, ?, ?, ?)",
        relation_id, from_entity_id, type, to_entity_id, confidence, vault_id.str(), now, now);
    if (!inserted) return lumeth::internal_error("Failed to create relation: ", inserted.error());
    return relation_id;
}

// Optimistic update: with revision 4 stored, an expected revision of 3 gives a conflict, while 4
// or no expectation at all writes and returns revision 5.
Result<std::int32_t, AppError> update_relation_status(db::Pool& pool, const VaultId& vault_id,
                                                      const std::string& relation_id, entities::RelationStatus status,
                                                      std::optional<std::int32_t> expected_revision) {
    auto conn = TRY(read_connection(pool));
    auto stored = conn->query_int("SELECT revision FROM relation WHERE relation_id = ? AND vault_id = ?", relation_id,
                                  vault_id.str());
    if (!stored) return lumeth::database_error(stored.error());
    if (!*stored) return std::unexpected(AppError::not_found("Relation not found: " + relation_id));
    const auto revision = static_cast<std::int32_t>(**stored);
    if (expected_revision && *expected_revision != revision)
        return std::unexpected(AppError::conflict(
            fmt::format("Relation revision mismatch: expected {}, actual {}", *expected_revision, revision)));
    const std::int32_t next = revision + 1;
    // The revision read above is matched again because another writer may have come in between. If
    // that writer moved the row from 4 to 5, this statement changes no row and the caller gets a
    // conflict instead of overwriting the other change, even when no expected revision was given.
    auto changed = conn->execute(
        "UPDATE relation SET status = ?, revision = ? WHERE relation_id = ? AND vault_id = ? AND revision = ?",
        entities::relation_status_word(status), next, relation_id, vault_id.str(), revision);
    if (!changed) return lumeth::database_error(changed.error());
    if (*changed == 0)
        return std::unexpected(AppError::conflict("Relation was modified by another request. Please retry."));
    return next;
}

Result<void, AppError> delete_relation(db::Pool& pool, const VaultId& vault_id, const std::string& relation_id) {
    {
        // The inner block ends this connection's life before begin_graph_write draws on the same
        // pool.
        auto conn = TRY(read_connection(pool));
        TRY(require_relation(*conn, vault_id, relation_id));
    }
    auto write = TRY(entities::begin_graph_write(pool));
    db::Connection& c = write.c();
    // Evidence goes before the relation it refers to. This statement has no vault filter and
    // relies on the require_relation check above.
    TRY(entities::run_step(c, "Failed to delete evidence: ", "DELETE FROM relation_evidence WHERE relation_id = ?",
                           relation_id));
    // Relations superseded by this one lose the link, so that none is left pointing at a deleted
    // id. The relation's own row is left out because the next step deletes it.
    TRY(entities::run_step(c, "Database error: ",
                           "UPDATE relation SET superseded_by_id = NULL WHERE superseded_by_id = ? AND relation_id <> ?",
                           relation_id, relation_id));
    TRY(entities::run_step(c, "Database error: ", "DELETE FROM relation WHERE relation_id = ? AND vault_id = ?",
                           relation_id, vault_id.str()));
    TRY(entities::commit_graph_write(write));
    return {};
}

Result<std::string, AppError> insert_relation_evidence(db::Pool& pool, const VaultId& vault_id,
                                                       const std::string& relation_id, const std::string& anchor_id) {
    auto conn = TRY(read_connection(pool));
    TRY(require_relation(*conn, vault_id, relation_id));
    // An anchor's vault is found through its document, so an anchor of another vault, or of a
    // document with deleted_at set, is reported as not found.
    auto anchor = conn->exists(
        "SELECT a.anchor_id FROM anchor a JOIN document d ON a.doc_id = d.doc_id WHERE a.anchor_id = ? AND "
        "d.vault_id = ? AND d.deleted_at IS NULL",
        anchor_id, vault_id.str());
    if (!anchor) return lumeth::database_error(anchor.error());
    if (!*anchor) return std::unexpected(AppError::not_found("Anchor not found: " + anchor_id));
    std::string evidence_id = new_uuid_v4();
    auto inserted = conn->execute(
        "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)", evidence_id,
        relation_id, anchor_id);
    if (!inserted) return lumeth::internal_error("Failed to add evidence: ", inserted.error());
    return evidence_id;
}

// Returns false rather than an error when no row changed: the relation is absent, in another vault
// or already superseded. The context text goes into the error if the database fails.
Result<bool, AppError> set_relation_type(db::Pool& pool, const VaultId& vault_id, const std::string& relation_id,
                                         std::string_view relation_type, std::string_view context) {
    auto conn = pool.acquire();
    if (!conn) return internal_error(context, conn.error());
    // Raising the revision inside the statement needs no earlier read, and it makes a concurrent
    // update_relation_status that read the old value miss its match.
    auto changed = (*conn)->execute(
        "UPDATE relation SET relation_type = ?, revision = revision + 1 WHERE relation_id = ? AND vault_id = ? AND "
        "superseded_at IS NULL",
        relation_type, relation_id, vault_id.str());
    if (!changed) return internal_error(context, changed.error());
    return *changed > 0;
}

}  // namespace lumeth::relations
