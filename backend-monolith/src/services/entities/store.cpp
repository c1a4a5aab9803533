/*
 * Loads an entity with its aliases and mentions, switches its hidden flag, and deletes it together
 * with the rows that depend on it. Loading and hiding work on a connection from read_connection,
 * while deletion does its changes inside one graph write that must be committed at the end.
 * Failures come back as AppError, with a missing entity reported as not found. Quotes from
 * mentions are cleaned before they leave load_entity_detail.
 */
#include "lumeth/backend/services/entities/store.h"

#include "lumeth/backend/services/claims/entity_links.h"
#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::entities {
namespace {

// Holds the row as stored until load_entity_detail moves it into an EntityDetail; entity_type is
// still plain text here and is converted on the way.
struct EntityRow {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::string vault_id;
    std::string created_at;
    std::int32_t revision = 1;
};
// The fields stand in the order of the columns in load_entity_detail's SELECT; a change to one
// needs the same change in the other.
LUMETH_RECORD(EntityRow, entity_id, canonical_name, entity_type, vault_id, created_at, revision)

constexpr std::string_view kMentions =
    "SELECT em.mention_id, em.doc_id, d.doc_type, em.doc_version_id, em.anchor_id, "
    "COALESCE(n.title, s.title, ts.topic, o.title, s.file_name, s.url) AS doc_title, a.quote AS quote_snippet "
    "FROM entity_mention em JOIN document d ON em.doc_id = d.doc_id "
    "LEFT JOIN note n ON n.doc_id = d.doc_id LEFT JOIN source s ON s.doc_id = d.doc_id "
    "LEFT JOIN think_session ts ON ts.doc_id = d.doc_id LEFT JOIN output o ON o.doc_id = d.doc_id "
    "LEFT JOIN anchor a ON a.anchor_id = em.anchor_id "
    "WHERE em.entity_id = ? AND d.deleted_at IS NULL ORDER BY em.rowid DESC LIMIT ?";

// hide_entity (hidden) and unhide_entity: a conditional update, and only when it changed
// nothing, the check that the entity is in the vault.
Result<void, AppError> set_hidden(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id, bool hidden) {
    auto conn = TRY(read_connection(pool));
    // The last condition binds the opposite of the new value: hiding sets 1 where the flag is 0,
    // so a row that is already hidden counts as unchanged.
    auto changed = conn->execute("UPDATE entity SET is_hidden = ? WHERE entity_id = ? AND vault_id = ? AND is_hidden = ?",
                                 hidden ? 1 : 0, entity_id.str(), vault_id.str(), hidden ? 0 : 1);
    if (!changed)
        return lumeth::internal_error(hidden ? "Failed to hide entity: " : "Failed to unhide entity: ", changed.error());
    if (*changed > 0) return {};
    // Zero changed rows has two meanings, already in the wanted state or not in this vault. Only
    // the second is an error, so hiding an entity twice succeeds.
    auto exists = conn->exists("SELECT entity_id FROM entity WHERE entity_id = ? AND vault_id = ?", entity_id.str(),
                               vault_id.str());
    if (!exists) return lumeth::database_error(exists.error());
    if (!*exists) return std::unexpected(AppError::not_found("Entity not found: " + entity_id.str()));
    return {};
}

}  // namespace

// Turns backticks into spaces, collapses white space and cuts the rest to kMaxQuoteSnippetChars.
// The result is null for a missing quote and for one made only of backticks and blanks.
std::optional<std::string> clean_quote_snippet(const std::optional<std::string>& quote) {
    if (!quote) return std::nullopt;
    std::string text;
    text.reserve(quote->size());
    for (std::size_t i = 0; i < quote->size();) {
        // A run of three becomes one space, as does a single backtick, so "a```b`c" gives "a b c"
        // in text. Near the end compare sees fewer than three characters and simply doesn't match.
        if (quote->compare(i, 3, "```") == 0) {
            text += ' ';
            i += 3;
        } else {
            text += (*quote)[i] == '`' ? ' ' : (*quote)[i];
            ++i;
        }
    }
    const std::string joined = retrieval::join(retrieval::split_white_space(text));
    if (joined.empty()) return std::nullopt;
    // Cut after the collapsing, so the limit is spent on text that is kept and not on runs of
    // blanks.
    return std::string(take_chars(joined, kMaxQuoteSnippetChars));
}

// Finds the entity by id alone: there is no vault to match, and a hidden entity loads like others.
Result<EntityDetail, AppError> load_entity_detail(db::Pool& pool, const EntityId& entity_id) {
    auto conn = TRY(read_connection(pool));
    auto row = db::query_row<EntityRow>(
        *conn,
        "SELECT entity_id, canonical_name, entity_type, vault_id, created_at, revision FROM entity WHERE entity_id = ?",
        entity_id.str());
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Entity not found: " + entity_id.str()));
    EntityDetail detail;
    detail.entity_id = std::move((*row)->entity_id);
    detail.canonical_name = std::move((*row)->canonical_name);
    detail.entity_type = entity_type_or_other((*row)->entity_type);
    detail.vault_id = std::move((*row)->vault_id);
    detail.created_at = std::move((*row)->created_at);
    detail.revision = (*row)->revision;

    auto aliases = db::query_rows<EntityAlias>(
        *conn, "SELECT alias_id, alias_text, language_code, is_verified FROM entity_alias WHERE entity_id = ?",
        entity_id.str());
    if (!aliases) return lumeth::database_error(aliases.error());
    detail.aliases = std::move(*aliases);

    // Counts mentions under the same deleted_at condition as kMentions but without its limit, so
    // mention_count can be larger than the list. With kMaxDetailMentions reached, the list holds
    // the rows with the highest rowids.
    auto count = conn->query_int(
        "SELECT COUNT(*) FROM entity_mention em JOIN document d ON em.doc_id = d.doc_id WHERE em.entity_id = ? AND "
        "d.deleted_at IS NULL",
        entity_id.str());
    if (!count) return lumeth::database_error(count.error());
    detail.mention_count = static_cast<std::int32_t>(count->value_or(0));

    auto mentions = db::query_rows<EntityMention>(*conn, kMentions, entity_id.str(), kMaxDetailMentions);
    if (!mentions) return lumeth::database_error(mentions.error());
    detail.mentions = std::move(*mentions);
    for (auto& mention : detail.mentions) mention.quote_snippet = clean_quote_snippet(mention.quote_snippet);
    return detail;
}

Result<void, AppError> hide_entity(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id) {
    return set_hidden(pool, entity_id, vault_id, true);
}

Result<void, AppError> unhide_entity(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id) {
    return set_hidden(pool, entity_id, vault_id, false);
}

// Refuses while claims link to the entity, then removes what refers to it before the entity
// itself. The refusals come before the first delete, and an error in a later step returns before
// commit_graph_write.
Result<void, AppError> delete_entity(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id) {
    constexpr std::string_view kInVault = "SELECT entity_id FROM entity WHERE entity_id = ? AND vault_id = ?";
    {
        // Answers a missing entity without starting a graph write. The block ends the connection's
        // scope before the write begins.
        auto conn = TRY(read_connection(pool));
        auto exists = conn->exists(kInVault, entity_id.str(), vault_id.str());
        if (!exists) return lumeth::database_error(exists.error());
        if (!*exists) return std::unexpected(AppError::not_found("Entity not found: " + entity_id.str()));
    }
    auto write = TRY(begin_graph_write(pool));
    db::Connection& c = write.c();
    // Gone between the check and the transaction: nothing to delete, and nothing deleted.
    auto still = c.exists(kInVault, entity_id.str(), vault_id.str());
    if (!still) return lumeth::database_error(still.error());
    if (!*still) return std::unexpected(AppError::not_found("Entity not found: " + entity_id.str()));
    // The user's claims refer to it: they are unlinked by hand first (a merge moves them).
    auto linked = claims::entity_is_linked(c, entity_id);
    if (!linked) return lumeth::database_error(linked.error());
    if (*linked) return std::unexpected(AppError::conflict("Entity is linked by claims"));

    const std::string& id = entity_id.str();
    // The numbered ?1 lets one bound id serve both ends, and also the further uses of ?1 in the
    // statements built around this text.
    constexpr std::string_view kItsRelations =
        "SELECT relation_id FROM relation WHERE entity_id_from = ?1 OR entity_id_to = ?1";
    TRY(run_step(c, "Failed to delete mentions: ", "DELETE FROM entity_mention WHERE entity_id = ?", id));
    TRY(run_step(c, "Failed to delete aliases: ", "DELETE FROM entity_alias WHERE entity_id = ?", id));
    // Deleted claims keep their links; those go with the entity.
    if (auto unlinked = claims::remove_deleted_claim_links(c, entity_id); !unlinked)
        return lumeth::internal_error("Failed to delete claim links: ", unlinked.error());
    // Must run while the relations still exist, because the subquery finds the evidence through
    // them.
    TRY(run_step(c, "Failed to delete relation evidence: ",
                 "DELETE FROM relation_evidence WHERE relation_id IN (" + std::string(kItsRelations) + ")", id));
    // Relations that name one of these as their successor keep their own row.
    TRY(run_step(c, "Failed to delete relations: ",
                 "UPDATE relation SET superseded_by_id = NULL WHERE superseded_by_id IN (" +
                     std::string(kItsRelations) + ") AND entity_id_from <> ?1 AND entity_id_to <> ?1",
                 id));
    // Successor references from other relations were cleared just before, so removing these rows
    // leaves no superseded_by_id pointing at them.
    TRY(run_step(c, "Failed to delete relations: ", "DELETE FROM relation WHERE entity_id_from = ?1 OR entity_id_to = ?1",
                 id));
    // Goes last, once the mentions, aliases and relations that carry its id are gone.
    TRY(run_step(c, "Failed to delete entity: ", "DELETE FROM entity WHERE entity_id = ?", id));
    TRY(commit_graph_write(write));
    return {};
}

}  // namespace lumeth::entities
