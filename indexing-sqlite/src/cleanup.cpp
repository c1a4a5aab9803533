/*
 * Removes the data derived from one version or from a whole document: what the hooks own, keyword
 * rows, vectors, and last the references and chunk rows. Vectors are found through the reference
 * and chunk rows, so those rows must go after the vectors; the other way round the vectors could
 * no longer be found. Each step works on its own connection and commits by itself, so an error
 * leaves the earlier steps done.
 */
#include "lumeth/indexing/cleanup.h"

#include "lumeth/indexing/keyword_index.h"

namespace lumeth::indexing {
namespace {

// The vector references and chunk rows of one version.
db::DbResult<void> delete_version_chunks(db::Connection& conn, const std::string& doc_version_id) {
    // References go first, because the subquery finds them through the chunk rows that the next
    // statement deletes.
    TRY(conn.execute("DELETE FROM vector_ref WHERE chunk_id IN (SELECT chunk_id FROM chunk WHERE doc_version_id = ?)",
                     doc_version_id));
    TRY(conn.execute("DELETE FROM chunk WHERE doc_version_id = ?", doc_version_id));
    return {};
}

// Runs `work` on a pooled connection of its own; a database error reads as the
// database's own message.
template <typename Work>
Status on_connection(db::Pool& pool, Work work) {
    // The connection is held only while `work` runs, so steps that take the pool themselves do not
    // have to wait for this one.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().to_error());
    if (auto done = work(**conn); !done) return std::unexpected(done.error().to_error());
    return {};
}

// Runs one side (`version` or `document`) of each hook that has it, in order.
template <typename Side, typename... Args>
db::DbResult<void> run_hooks(db::Connection& conn, const std::vector<CleanupHook>& hooks, Side side,
                             const Args&... args) {
    // `side` is a pointer to a member of the hook. A hook that leaves that side empty is skipped,
    // and the first failing hook stops the rest.
    for (const auto& hook : hooks)
        if (const auto& fn = hook.*side) TRY(fn(conn, args...));
    return {};
}

// The anchored hooks inside one IMMEDIATE transaction.
template <typename Side, typename... Args>
db::DbResult<void> run_in_transaction(db::Connection& conn, const std::vector<CleanupHook>& hooks, Side side,
                                      const Args&... args) {
    // The commit is reached only when each hook has succeeded. SQLite does not nest BEGIN, so an
    // anchored hook must not start a transaction of its own.
    auto tx = TRY(conn.begin_immediate());
    TRY(run_hooks(conn, hooks, side, args...));
    TRY(tx.commit());
    return {};
}

}  // namespace

Status clean_up_version(db::Pool& pool, const EmbeddingStore* store, const CleanupHooks& hooks,
                        const std::string& doc_id, const std::string& doc_version_id) {
    TRY(on_connection(pool, [&](db::Connection& conn) -> db::DbResult<void> {
        TRY(run_in_transaction(conn, hooks.anchored, &CleanupHook::version, doc_id, doc_version_id));
        // Runs after the anchored transaction has committed, so a failure here does not undo it.
        return run_hooks(conn, hooks.afterwards, &CleanupHook::version, doc_id, doc_version_id);
    }));
    const std::string versions[] = {doc_version_id};
    TRY(delete_chunk_fts(pool, versions));
    if (store) TRY(delete_chunk_vectors(*store, versions));
    return on_connection(pool, [&](db::Connection& conn) { return delete_version_chunks(conn, doc_version_id); });
}

Status delete_document_derived_data(db::Pool& pool, const EmbeddingStore* store, const CleanupHooks& hooks,
                                    const std::string& doc_id, const std::string& vault_id,
                                    const std::vector<std::string>& version_ids) {
    // One call covers all versions, before the loop below deletes the chunk rows that lead to the
    // vectors.
    if (!version_ids.empty() && store) TRY(delete_chunk_vectors(*store, version_ids));
    TRY(on_connection(pool, [&](db::Connection& conn) {
        return run_in_transaction(conn, hooks.anchored, &CleanupHook::document, doc_id, vault_id);
    }));
    for (const auto& version : version_ids) {
        const std::string one[] = {version};
        (void)delete_chunk_fts(pool, one);  // a failure here is ignored
        TRY(on_connection(pool, [&](db::Connection& conn) { return delete_version_chunks(conn, version); }));
    }
    // These hooks run once the rows of each listed version are gone. With no versions listed, the
    // two sets of hooks are all that runs.
    return on_connection(pool, [&](db::Connection& conn) {
        return run_hooks(conn, hooks.afterwards, &CleanupHook::document, doc_id, vault_id);
    });
}

}  // namespace lumeth::indexing
