/*
 * Creates and updates entities, adds and deletes aliases, and sets or clears the graph anchor
 * flag. Creation stores the entity and its first alias in one graph write; the other operations
 * each change data with a single statement on a connection from read_connection. Creating,
 * updating and adding an alias also record a user override afterwards and ignore its result, so
 * the change stands even if the recording fails. Updates are guarded by a revision number, which
 * alias and anchor changes leave alone.
 */
#include "lumeth/backend/services/entities/write.h"

#include <fmt/format.h>

#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/backend/services/trust/user_override.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::entities {

using trust::OverrideTargetType;

namespace {

// is_revision_conflict recognises errors by these two texts. The first is a prefix followed by the
// revision numbers; the second is the whole message.
constexpr std::string_view kRevisionMismatch = "Entity revision mismatch: ";
constexpr std::string_view kModifiedMeanwhile = "Entity was modified by another request. Please retry.";

}  // namespace

Result<std::string, AppError> create_entity(db::Pool& pool, const VaultId& vault_id, std::string_view canonical_name,
                                            EntityType entity_type) {
    std::string entity_id = new_uuid_v4();
    const std::string alias_id = new_uuid_v4();
    const std::string created_at = now_rfc3339();
    // Trimmed once and used for both the entity and its alias, so the two match. A name of blanks
    // only is turned away before the database is touched.
    const std::string name(trim_white_space(canonical_name));
    if (name.empty()) return std::unexpected(AppError::bad_request("Entity name cannot be empty"));
    {
        auto conn = TRY(read_connection(pool));
        // A vault with deleted_at set is treated like a missing one, so nothing can be created in
        // it.
        auto live = conn->exists("SELECT vault_id FROM vault WHERE vault_id = ? AND deleted_at IS NULL", vault_id.str());
        if (!live) return lumeth::database_error(live.error());
        if (!*live) return std::unexpected(AppError::not_found("Vault not found: " + vault_id.str()));
    }
    const std::string_view type = entity_type_word(entity_type);
    {
        // Both inserts share this write, so no entity is committed without its alias. The block
        // also ends the write before the override is recorded, which gets the pool and not this
        // transaction.
        auto write = TRY(begin_graph_write(pool));
        TRY(run_step(write.c(), "Failed to create entity: ",
                     "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, created_at) VALUES (?, ?, "
                     "?, ?, ?)",
                     entity_id, name, type, vault_id.str(), created_at));
        // promote_session_map finds entities by alias only, so the name has to be stored here as
        // well for it to be matched there.
        TRY(run_step(write.c(), "Failed to create initial alias: ",
                     "INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code, is_verified) VALUES (?, "
                     "?, ?, 'en', 1)",
                     alias_id, entity_id, name));
        TRY(commit_graph_write(write));
    }
    (void)trust::record_user_override(pool, OverrideTargetType::Entity, entity_id,
                                      Json{{"action", "create"}, {"canonical_name", name}, {"entity_type", type}});
    return entity_id;
}

// Returns the revision after the call: the next one after a change, or the current one when
// neither field is given. Without expected_revision a caller accepts whatever revision is stored,
// yet is still protected against a change made during the call.
Result<std::int32_t, AppError> apply_entity_update(db::Pool& pool, const EntityId& entity_id,
                                                   const std::optional<std::string>& canonical_name,
                                                   std::optional<EntityType> entity_type,
                                                   std::optional<std::int32_t> expected_revision) {
    std::int32_t next = 0;
    {
        auto conn = TRY(read_connection(pool));
        auto stored = conn->query_int("SELECT revision FROM entity WHERE entity_id = ?", entity_id.str());
        if (!stored) return lumeth::database_error(stored.error());
        if (!*stored) return std::unexpected(AppError::not_found("Entity not found: " + entity_id.str()));
        const auto revision = static_cast<std::int32_t>(**stored);
        // Checked before the return for an empty update, so a stale revision is a conflict even
        // when there is nothing to change.
        if (expected_revision && *expected_revision != revision)
            return std::unexpected(AppError::conflict(
                fmt::format("{}expected {}, actual {}", kRevisionMismatch, *expected_revision, revision)));
        // Nothing is written here: the revision doesn't rise and no override is recorded.
        if (!canonical_name && !entity_type) return revision;
        next = revision + 1;
        db::DbResult<std::int64_t> changed = 0;
        // Three statements, so that a field that wasn't given is not written. Each repeats the
        // revision read above as a condition: if two requests both read 4, the first stores 5 and
        // the second matches no row.
        if (canonical_name && entity_type)
            changed = conn->execute(
                "UPDATE entity SET canonical_name = ?, entity_type = ?, revision = ? WHERE entity_id = ? AND revision = ?",
                *canonical_name, entity_type_word(*entity_type), next, entity_id.str(), revision);
        else if (canonical_name)
            changed = conn->execute("UPDATE entity SET canonical_name = ?, revision = ? WHERE entity_id = ? AND revision = ?",
                                    *canonical_name, next, entity_id.str(), revision);
        else
            changed = conn->execute("UPDATE entity SET entity_type = ?, revision = ? WHERE entity_id = ? AND revision = ?",
                                    entity_type_word(*entity_type), next, entity_id.str(), revision);
        if (!changed) return lumeth::internal_error("Failed to update entity: ", changed.error());
        // The entity existed a moment ago, so zero rows means that its revision moved on or it was
        // deleted meanwhile.
        if (*changed == 0) return std::unexpected(AppError::conflict(std::string(kModifiedMeanwhile)));
    }
    // A null in the record marks a field that this update left alone.
    const Json name = canonical_name ? Json(*canonical_name) : Json(nullptr);
    const Json type = entity_type ? Json(std::string(entity_type_word(*entity_type))) : Json(nullptr);
    (void)trust::record_user_override(pool, OverrideTargetType::Entity, entity_id.str(),
                                      Json{{"action", "update"}, {"canonical_name", name}, {"entity_type", type}});
    return next;
}

// The kind alone isn't enough: delete_entity also returns a conflict, for an entity linked by
// claims, and that one has nothing to do with revisions.
bool is_revision_conflict(const AppError& error) {
    return error.kind() == AppError::Kind::Conflict &&
           (error.message().starts_with(kRevisionMismatch) || error.message() == kModifiedMeanwhile);
}

// Checks the entity first, so an unknown id is reported as not found and not as a failed insert.
// The override is recorded against the new alias's id, not the entity's.
Result<std::string, AppError> add_alias(db::Pool& pool, const EntityId& entity_id, const std::string& alias_text,
                                        const std::string& language_code, bool is_verified) {
    std::string alias_id = new_uuid_v4();
    {
        auto conn = TRY(read_connection(pool));
        auto exists = conn->exists("SELECT entity_id FROM entity WHERE entity_id = ?", entity_id.str());
        if (!exists) return lumeth::database_error(exists.error());
        if (!*exists) return std::unexpected(AppError::not_found("Entity not found: " + entity_id.str()));
        auto inserted = conn->execute(
            "INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code, is_verified) VALUES (?, ?, ?, "
            "?, ?)",
            alias_id, entity_id.str(), alias_text, language_code, is_verified);
        if (!inserted) return lumeth::internal_error("Failed to add alias: ", inserted.error());
    }
    (void)trust::record_user_override(pool, OverrideTargetType::EntityAlias, alias_id,
                                      Json{{"action", "add_alias"},
                                           {"alias_text", alias_text},
                                           {"is_verified", is_verified},
                                           {"language_code", language_code}});
    return alias_id;
}

// Both ids must match: an alias that belongs to another entity is reported as not found and stays.
Result<void, AppError> delete_alias(db::Pool& pool, const EntityId& entity_id, const std::string& alias_id) {
    auto conn = TRY(read_connection(pool));
    auto deleted =
        conn->execute("DELETE FROM entity_alias WHERE alias_id = ? AND entity_id = ?", alias_id, entity_id.str());
    if (!deleted) return lumeth::database_error(deleted.error());
    if (*deleted == 0) return std::unexpected(AppError::not_found("Alias not found: " + alias_id));
    return {};
}

// Succeeds even when no row matches, so the result doesn't tell whether the entity is in the
// vault. Setting the anchor again replaces graph_anchored_at with the current UTC time.
Result<void, AppError> set_graph_anchor(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id) {
    auto conn = TRY(read_connection(pool));
    auto done = conn->execute(
        "UPDATE entity SET is_graph_anchor = 1, graph_anchored_at = datetime('now') WHERE entity_id = ? AND vault_id = ?",
        entity_id.str(), vault_id.str());
    if (!done) return lumeth::database_error(done.error());
    return {};
}

// Clears the time along with the flag, so an entity without an anchor keeps no old date. Like
// set_graph_anchor, it reports success when nothing matched.
Result<void, AppError> clear_graph_anchor(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id) {
    auto conn = TRY(read_connection(pool));
    auto done = conn->execute(
        "UPDATE entity SET is_graph_anchor = 0, graph_anchored_at = NULL WHERE entity_id = ? AND vault_id = ?",
        entity_id.str(), vault_id.str());
    if (!done) return lumeth::database_error(done.error());
    return {};
}

}  // namespace lumeth::entities
