/*
 * Gives the chunks of a version their vectors, keeps those vectors in step with the document, and
 * answers nearest-neighbour queries from them. An embedding run drops stale vectors, reads which
 * texts are already embedded and by which model, calls the provider with no connection held, then
 * writes in one IMMEDIATE transaction after asking the version check. A vector is reached through
 * the rowid kept in vector_ref, and a change to chunk_vectors is repeated on its index copy in the
 * same transaction. Several versions can share requests and one final transaction.
 */
#include "lumeth/indexing/embeddings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "lumeth/indexing/chunks_store.h"
#include "lumeth/indexing/db_errors.h"
#include "lumeth/base/ids.h"
#include "lumeth/indexing/vector_index.h"
#include "index_writes.h"
#include "vector_copy.h"
#include "lumeth/base/unicode.h"

namespace lumeth::indexing {
namespace {

using detail::with_context;

// One chunk to embed, with the vector that came back for it.
struct Pending {
    // Points into the caller's chunk list, which must neither move nor shrink until the rows are
    // written.
    const Chunk* chunk = nullptr;
    bool replaces = false;  // the version holds a vector of this text from another model
    // The vector that came back, as the tables hold it (made before the write transaction).
    detail::EncodedVector encoded;
    // Taken from the provider's answer and stored with the reference; searches drop neighbours
    // whose model differs from the query's.
    std::string model;
    // The size before padding, so it can be smaller than the stored vector.
    std::size_t dimensions = 0;
};

// The floats as raw bytes in the machine's own byte order, so 3 floats give 12 bytes. An empty
// span skips the copy, because its data pointer may be null.
std::string vector_blob(std::span<const float> vector) {
    std::string blob(vector.size() * sizeof(float), '\0');
    if (!vector.empty()) std::memcpy(blob.data(), vector.data(), blob.size());
    return blob;
}

// The integers of the first column of every row (through the caller's connection).
template <typename... Args>
db::DbResult<std::vector<std::int64_t>> int64_column(db::Connection& conn, std::string_view sql, const Args&... args) {
    // Reads every row into memory before returning, so the caller can change the listed rows with
    // no cursor still open on them.
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(args...);
    std::vector<std::int64_t> values;
    while (TRY(stmt.step())) values.push_back(stmt.int64(0));
    return values;
}

// Models that already embed each text of the version: content hash -> models.
db::DbResult<std::map<std::string, std::set<std::string>>> embedded_models(db::Connection& conn,
                                                                           const std::string& doc_version_id) {
    // Keyed by content hash and not by chunk id, so chunks of the version with equal text share
    // one entry.
    auto stmt = TRY(conn.prepare(
        "SELECT c.content_hash, vr.embedding_model_id FROM chunk c JOIN vector_ref vr ON c.chunk_id = vr.chunk_id "
        "WHERE c.doc_version_id = ?"));
    stmt.bind(1, doc_version_id);
    std::map<std::string, std::set<std::string>> models;
    while (TRY(stmt.step())) models[stmt.text(0)].insert(stmt.text(1));
    return models;
}

// Asks the embedder for the vectors of `items`, in one request, and stores each answer
// in its item.
Status embed_into(const VaultEmbedder& embedder, const EmbeddingRoute& route, std::span<Pending*> items) {
    // An empty list makes no request, so callers need not check for it.
    if (items.empty()) return {};
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const auto* item : items) texts.push_back(item->chunk->text);
    auto batch = embedder.embed(route, std::move(texts));
    if (!batch) return std::unexpected(std::move(batch).error().context("Failed to get embeddings from provider"));
    // Answers are matched to texts by position only. With a different count, a text could be
    // stored with the vector of another.
    if (batch->vectors.size() != items.size())
        return fail(fmt::format("Embedding provider returned {} embeddings but expected {}", batch->vectors.size(),
                                items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto& vector = batch->vectors[i];
        // Must come before the next line, which moves the vector away and pads it. A provider that
        // reports 0 dimensions gets the length of the vector itself: 384 floats are recorded as
        // 384 even though the stored form is longer.
        items[i]->dimensions = batch->dimensions ? batch->dimensions : vector.size();
        // A vector that is too long ends the call with some items filled and others not; the
        // callers then discard the whole pending list.
        items[i]->encoded = detail::encode_for_index(TRY(fit_vector(std::move(vector))));
        // The model of the provider that answered, which may differ from the route's when
        // the settings changed in between; the next re-index then sees the difference.
        items[i]->model = batch->model;
    }
    return {};
}

// One version's chunks to embed, the models that already embed each of its texts, and the
// chunks embedded for it.
struct EmbedGroup {
    // A view of chunks owned by the caller. Their addresses are kept in the pending items and
    // compared later, so the view must refer to the same objects throughout.
    std::span<const Chunk> chunks;
    const std::map<std::string, std::set<std::string>>* existing;
    // Owned by the caller and expected to be empty at the start, since items are collected from
    // position 0.
    std::vector<Pending>* pending;
};

// Which chunks of the groups to embed and with what: the chunks whose text has no vector
// from the current model, asked for in one request (two when the model is learnt). When the
// route does not know its model, the first answer tells it: first the chunks that have no
// vector at all (or, when every chunk has one, the first chunk alone), then the chunks
// whose vectors came from another model than the one the service reported.
Status embed_missing(const VaultEmbedder& embedder, const EmbeddingRoute& route, std::span<EmbedGroup> groups) {
    auto has_vector_of = [](const EmbedGroup& g, const Chunk& chunk, const std::string& model) {
        auto it = g.existing->find(chunk.content_hash);
        return it != g.existing->end() && it->second.contains(model);
    };
    auto has_any_vector = [](const EmbedGroup& g, const Chunk& chunk) { return g.existing->contains(chunk.content_hash); };
    // The pending items from position `from` of each group on (pointers taken once the
    // lists stop growing).
    auto items_from = [&](const std::vector<std::size_t>& from) {
        // Flattens the groups in order into one list, which is what lets a single request serve
        // several versions.
        std::vector<Pending*> items;
        for (std::size_t i = 0; i < groups.size(); ++i)
            for (std::size_t k = from[i]; k < groups[i].pending->size(); ++k) items.push_back(&(*groups[i].pending)[k]);
        return items;
    };
    // Room for one item per chunk is enough: a chunk is added either for having no vector, as the
    // probe, or as stale, and never twice.
    for (auto& g : groups) g.pending->reserve(g.pending->size() + g.chunks.size());
    const std::vector<std::size_t> start(groups.size(), 0);

    if (route.model) {
        // With current model B, h1 embedded by A, h2 by B and h3 by none: h1 is asked for with
        // `replaces` set, h2 is skipped, and h3 is asked for with `replaces` unset.
        for (auto& g : groups)
            for (const auto& chunk : g.chunks)
                if (!has_vector_of(g, chunk, *route.model))
                    g.pending->push_back(Pending{.chunk = &chunk, .replaces = has_any_vector(g, chunk)});
        auto items = items_from(start);
        return embed_into(embedder, route, items);
    }

    // The model is unknown here, so only texts without a vector are certain to need one. Texts
    // with vectors wait until the answer names the model.
    for (auto& g : groups)
        for (const auto& chunk : g.chunks)
            if (!has_any_vector(g, chunk)) g.pending->push_back(Pending{.chunk = &chunk, .replaces = false});
    EmbedGroup* probed = nullptr;
    // No text lacks a vector, so no request would be made and the model would stay unknown. One
    // chunk is sent as a probe to learn it.
    if (std::all_of(groups.begin(), groups.end(), [](const EmbedGroup& g) { return g.pending->empty(); })) {
        auto first = std::find_if(groups.begin(), groups.end(), [](const EmbedGroup& g) { return !g.chunks.empty(); });
        // No group has a chunk, so there is nothing to probe with.
        if (first == groups.end()) return {};
        probed = &*first;
        // The probe's text already has a vector, perhaps from another model, so writing the new
        // one must remove those of other models.
        probed->pending->push_back(Pending{.chunk = &probed->chunks.front(), .replaces = true});
    }
    {
        auto items = items_from(start);
        TRY(embed_into(embedder, route, items));
    }
    std::string model;
    // All items so far were filled from one answer and carry the same model, so the first one
    // found is enough. At least one exists, because an empty list would have led to a probe or an
    // early return.
    for (const auto& g : groups)
        if (!g.pending->empty()) {
            model = g.pending->front().model;
            break;
        }
    // A probe whose text already has a vector of that model is written again for nothing.
    if (probed && has_vector_of(*probed, probed->chunks.front(), model)) probed->pending->clear();
    // Marks where the second request starts in each group, so items already embedded are not sent
    // again.
    std::vector<std::size_t> first_stale;
    for (auto& g : groups) {
        first_stale.push_back(g.pending->size());
        for (const auto& chunk : g.chunks) {
            // The probe is settled: it is either pending with its new vector or was just found up
            // to date. Compared by address, since another chunk may hold the same text.
            if (probed == &g && &chunk == &g.chunks.front()) continue;
            // Say h1 was embedded by A, h2 by B and h3 by none. The first request sends h3 and the
            // answer names B, so h1 is added here and h2 is left alone. Without h3, h1 is the
            // probe; it stays pending as the replacement, and no second request follows.
            if (has_any_vector(g, chunk) && !has_vector_of(g, chunk, model))
                g.pending->push_back(Pending{.chunk = &chunk, .replaces = true});
        }
    }
    auto stale = items_from(first_stale);
    return embed_into(embedder, route, stale);
}

// Removes the version's vectors of `content_hash` from models other than `model`, with
// their references (inside the caller's transaction).
db::DbResult<void> drop_other_model_vectors(db::Connection& conn, const std::string& doc_version_id,
                                            const std::string& content_hash, const std::string& model) {
    // The references are collected first and the statement is closed at the end of the block, so
    // the deletes below do not change tables that a cursor is still reading.
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> refs;
    {
        auto stmt = TRY(conn.prepare(
            "SELECT vr.vector_ref_id, vr.vector_rowid FROM vector_ref vr JOIN chunk c ON c.chunk_id = vr.chunk_id "
            "WHERE c.doc_version_id = ? AND c.content_hash = ? AND vr.embedding_model_id != ?"));
        stmt.bind_all(doc_version_id, content_hash, model);
        while (TRY(stmt.step())) refs.emplace_back(stmt.text(0), stmt.optional_int64(1));
    }
    for (const auto& [ref_id, rowid] : refs) {
        // A reference may have no vector row left; then only the reference itself is removed.
        if (rowid) {
            TRY(conn.execute("DELETE FROM chunk_vectors WHERE rowid = ?", *rowid));
            TRY(detail::delete_vector_copy(conn, *rowid));
        }
        TRY(conn.execute("DELETE FROM vector_ref WHERE vector_ref_id = ?", ref_id));
    }
    return {};
}

// The (chunk, model) pairs that already have a vector in the version, read inside the
// writer's transaction.
db::DbResult<std::set<std::pair<std::string, std::string>>> vectors_in_version(db::Connection& conn,
                                                                              const std::string& doc_version_id) {
    // No other writer can commit while the caller holds the write lock, so this set stays true
    // until the commit, apart from what the caller itself adds.
    auto stmt = TRY(conn.prepare(
        "SELECT vr.chunk_id, vr.embedding_model_id FROM vector_ref vr JOIN chunk c ON c.chunk_id = vr.chunk_id "
        "WHERE c.doc_version_id = ?"));
    stmt.bind(1, doc_version_id);
    std::set<std::pair<std::string, std::string>> pairs;
    while (TRY(stmt.step())) pairs.emplace(stmt.text(0), stmt.text(1));
    return pairs;
}

// For each embedded chunk, inside the caller's transaction: its chunk row (with the token
// estimate), its vector (under the project of the version's document as it stands now)
// and its vector_ref row. A chunk that got a vector of the same model since the existing
// vectors were read (another run of the same version that wrote first) keeps that one:
// a chunk holds one vector per model.
Status write_pending_rows(db::Connection& conn, const std::string& doc_version_id, const std::string& vault_id,
                          const std::string& doc_type, const std::string& language_code,
                          const std::vector<Pending>& pending) {
    if (pending.empty()) return {};
    auto present = vectors_in_version(conn, doc_version_id);
    if (!present) return std::unexpected(with_context("Failed to read the version's vectors", present.error()));
    // Read here and not before the provider call, because the document may have moved to another
    // project meanwhile. The move takes a write transaction too: one that commits earlier is seen
    // by this query, and one that comes later finds the new rows through vector_ref.
    auto project = conn.query_text(
        "SELECT d.project_id FROM document_version dv JOIN document d ON d.doc_id = dv.doc_id "
        "WHERE dv.doc_version_id = ?",
        doc_version_id);
    if (!project) return std::unexpected(with_context("Failed to read the document's project", project.error()));
    const std::string scope = project_scope_text(*project);
    // Asked once for the whole list. Without the index tables the vector goes to chunk_vectors
    // alone.
    auto copies = detail::has_index_tables(conn);
    if (!copies) return std::unexpected(with_context("Failed to insert vector into chunk_vectors", copies.error()));

    for (const auto& item : pending) {
        const Chunk& chunk = *item.chunk;
        const auto chunk_id = compute_chunk_id(doc_version_id, chunk.ordinal, chunk.content_hash);
        const auto preview = text_preview(chunk.text);
        // Written before the check for an existing vector, so the chunk row gets its token
        // estimate even when the vector is skipped.
        auto row = detail::write_chunk_row(conn, doc_version_id, language_code, chunk,
                                           static_cast<std::int64_t>(token_count_estimate(chunk.text)));
        if (!row) return std::unexpected(with_context("Failed to insert chunk record", row.error()));
        // The insert is the test: it fails when the pair is already there. It also records the
        // pairs written by this loop, so a chunk and model listed twice get one vector.
        if (!present->emplace(chunk_id, item.model).second) continue;
        // Done only after the check above, when a new vector is sure to follow. The delete goes by
        // text and spares the item's own model, so vectors written earlier in this loop remain.
        if (item.replaces) {
            if (auto dropped = drop_other_model_vectors(conn, doc_version_id, chunk.content_hash, item.model); !dropped)
                return std::unexpected(with_context("Failed to replace vectors of another model", dropped.error()));
        }
        auto vector = conn.execute(
            "INSERT INTO chunk_vectors (chunk_id, embedding, doc_version_id, vault_id, doc_type, language_code, "
            "project_id, text) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            chunk_id, db::Blob{item.encoded.blob}, doc_version_id, vault_id, doc_type, language_code, scope,
            preview);
        if (!vector) return std::unexpected(with_context("Failed to insert vector into chunk_vectors", vector.error()));
        // Must be read before the next insert on this connection, which would change it. The copy
        // and the reference are both tied to the vector by this number.
        const auto vector_rowid = conn.last_insert_rowid();
        // The copy gets the same encoding and the same field values, so filters and distances
        // agree between the two.
        if (*copies)
            if (auto copied = detail::insert_encoded_vector_copy(
                    conn, vector_rowid,
                    detail::VectorCopy{chunk_id, doc_version_id, vault_id, doc_type, language_code, scope, preview},
                    item.encoded);
                !copied)
                return std::unexpected(with_context("Failed to insert vector into chunk_vectors", copied.error()));
        // The chunk id also serves as the point id. `vector_rowid` is what later deletes, project
        // moves and the model lookup of a search follow to the vector.
        auto ref = conn.execute(
            "INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, embedding_dim, "
            "vector_rowid) VALUES (?, ?, ?, ?, ?, ?)",
            new_uuid_v4(), chunk_id, chunk_id, item.model, static_cast<std::int64_t>(item.dimensions), vector_rowid);
        if (!ref) return std::unexpected(with_context("Failed to insert vector_ref", ref.error()));
    }
    return {};
}

Result<std::size_t, Error> write_vectors(db::Pool& pool, const std::string& doc_version_id, const std::string& vault_id,
                                         const std::string& doc_type, const std::string& language_code,
                                         const std::vector<Pending>& pending, const VersionCheck& check) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(with_context("Failed to begin embedding transaction", conn.error()));
    // Declared between connection and transaction: locals are destroyed in reverse order, so it
    // outlives the transaction and is gone before the connection is given back.
    MappedVectorPages mapped(**conn);
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(with_context("Failed to begin embedding transaction", tx.error()));
    // The embedding call took a while: the version may have been edited away or deleted
    // since, and its clean-up may already have run.
    auto state = detail::version_state(check, **conn, doc_version_id);
    if (!state) return std::unexpected(with_context("Failed to read the version's state", state.error()));
    // A superseded version is left as it is, while a version that is gone also loses the rows
    // written earlier. Both end with 0, which means that nothing was stored and is not an error.
    if (*state != VersionState::Current) {
        if (*state == VersionState::Gone)
            if (auto dropped = detail::drop_version_rows(**conn, doc_version_id); !dropped)
                return std::unexpected(with_context("Failed to remove the rows of a deleted version", dropped.error()));
        if (auto done = tx->commit(); !done)
            return std::unexpected(with_context("Failed to commit embedding transaction", done.error()));
        return 0;
    }
    // An error returns before the commit, so a version does not end up with only part of its
    // pending vectors.
    TRY(write_pending_rows(**conn, doc_version_id, vault_id, doc_type, language_code, pending));
    if (auto done = tx->commit(); !done)
        return std::unexpected(with_context("Failed to commit embedding transaction", done.error()));
    // Counts the chunks embedded by this call, including those whose vector was skipped because
    // another run had stored one.
    return pending.size();
}

// Removes the version's vectors of chunks that its text no longer yields (a version indexed
// again from another reading of the same stored text), and every vector but one of a chunk
// and model (left by two runs of the version that once wrote side by side), with their
// references, so that they neither answer searches nor count as embedded. Writes nothing
// when there are none.
db::DbResult<std::uint64_t> delete_stale_vectors(db::Connection& conn, const std::string& doc_version_id,
                                                 std::span<const Chunk> chunks) {
    // A chunk whose ordinal or text has changed gets a different id, so its old id is missing from
    // this set. An empty chunk list makes every reference of the version stale.
    std::set<std::string> current;
    for (const auto& chunk : chunks) current.insert(compute_chunk_id(doc_version_id, chunk.ordinal, chunk.content_hash));
    // A reference that has its vector comes first among those of its chunk and model.
    constexpr std::string_view kRefs =
        "SELECT vr.vector_ref_id, vr.vector_rowid, vr.chunk_id, vr.embedding_model_id FROM vector_ref vr "
        "JOIN chunk c ON c.chunk_id = vr.chunk_id WHERE c.doc_version_id = ? "
        "ORDER BY vr.chunk_id, vr.embedding_model_id, vr.vector_rowid IS NULL, vr.rowid";
    // Called twice: once without a transaction, so the usual case of nothing stale takes no write
    // lock, and again under the lock, because the rows may have changed in between.
    auto stale_refs = [&]() -> db::DbResult<std::vector<std::pair<std::string, std::optional<std::int64_t>>>> {
        std::vector<std::pair<std::string, std::optional<std::int64_t>>> refs;
        std::set<std::pair<std::string, std::string>> kept;
        auto stmt = TRY(conn.prepare(kRefs));
        stmt.bind(1, doc_version_id);
        while (TRY(stmt.step())) {
            std::string chunk_id = stmt.text(2);
            // Suppose one chunk and model has three references: one without a vector, then ones
            // with vectors 7 and 9. The ordering puts 7 first, so it is kept and the other two are
            // listed. The id is moved only after the first test has used it.
            if (!current.contains(chunk_id) || !kept.emplace(std::move(chunk_id), stmt.text(3)).second)
                refs.emplace_back(stmt.text(0), stmt.optional_int64(1));
        }
        return refs;
    };
    if (TRY(stale_refs()).empty()) return 0;
    MappedVectorPages mapped(conn);
    auto tx = TRY(conn.begin_immediate());
    std::uint64_t removed = 0;
    for (const auto& [ref_id, rowid] : TRY(stale_refs())) {
        if (rowid) {
            // Counts the vectors actually deleted; a reference without one adds nothing to the
            // total.
            removed += static_cast<std::uint64_t>(TRY(conn.execute("DELETE FROM chunk_vectors WHERE rowid = ?", *rowid)));
            TRY(detail::delete_vector_copy(conn, *rowid));
        }
        TRY(conn.execute("DELETE FROM vector_ref WHERE vector_ref_id = ?", ref_id));
    }
    TRY(tx.commit());
    return removed;
}

// Serves as a test for whether a version holds vectors and as the list of them. It goes through
// the chunk rows, so those must still exist.
constexpr std::string_view kVersionVectorRowids =
    "SELECT vr.vector_rowid FROM chunk c JOIN vector_ref vr ON vr.chunk_id = c.chunk_id "
    "WHERE c.doc_version_id = ? AND vr.vector_rowid IS NOT NULL";

db::DbResult<std::uint64_t> delete_version_vectors(db::Connection& conn, std::span<const std::string> doc_version_ids) {
    // Versions already stripped are found without a write transaction.
    std::vector<const std::string*> holding;
    // Keeps pointers into the caller's list, which stays in place for the length of this call.
    for (const auto& id : doc_version_ids)
        if (TRY(conn.exists(kVersionVectorRowids, id))) holding.push_back(&id);
    if (holding.empty()) return 0;
    MappedVectorPages mapped(conn);
    auto tx = TRY(conn.begin_immediate());
    std::uint64_t removed = 0;
    for (const auto* id : holding) {
        // The rowids are read again under the write lock, as the check above ran before it was
        // taken.
        for (auto rowid : TRY(int64_column(conn, kVersionVectorRowids, *id))) {
            removed += static_cast<std::uint64_t>(TRY(conn.execute("DELETE FROM chunk_vectors WHERE rowid = ?", rowid)));
            TRY(detail::delete_vector_copy(conn, rowid));
            // The reference stays but no longer points to a vector, so a second run finds nothing
            // left to delete for it.
            TRY(conn.execute("UPDATE vector_ref SET vector_rowid = NULL WHERE vector_rowid = ?", rowid));
        }
    }
    // One commit for all versions: either each of them loses its vectors or none does.
    TRY(tx.commit());
    return removed;
}

db::DbResult<std::uint64_t> move_document_vectors(db::Connection& conn, const std::string& doc_id) {
    // Taken before the project is read, so that no other writer can change the project or add
    // vectors between the read and the updates.
    auto tx = TRY(conn.begin_immediate());
    std::optional<std::string> project;
    {
        auto stmt = TRY(conn.prepare("SELECT project_id FROM document WHERE doc_id = ? AND deleted_at IS NULL"));
        stmt.bind(1, doc_id);
        // A document that is missing or marked as deleted is not an error; its vectors keep their
        // project and the count is 0.
        if (!TRY(stmt.step())) return 0;
        project = stmt.optional_text(0);
    }
    // Covers the vectors of all the document's versions, not just the newest.
    const auto rowids = TRY(int64_column(conn,
                                         "SELECT vr.vector_rowid FROM vector_ref vr JOIN chunk c ON c.chunk_id = vr.chunk_id "
                                         "JOIN document_version dv ON dv.doc_version_id = c.doc_version_id "
                                         "WHERE dv.doc_id = ? AND vr.vector_rowid IS NOT NULL",
                                         doc_id));
    const std::string scope = project_scope_text(project);
    std::uint64_t updated = 0;
    for (auto rowid : rowids) {
        updated += static_cast<std::uint64_t>(
            TRY(conn.execute("UPDATE chunk_vectors SET project_id = ? WHERE rowid = ?", scope, rowid)));
        // The copy must change with its vector, or a search through the index would filter by the
        // old project.
        TRY(detail::update_vector_copy_project(conn, rowid, scope));
    }
    TRY(tx.commit());
    return updated;
}

}  // namespace

Result<std::size_t, Error> embed_document_chunks(const EmbeddingStore& store, db::Pool& pool,
                                                 const std::string& doc_version_id, const std::string& vault_id,
                                                 const std::string& doc_type, const std::string& language_code,
                                                 std::span<const Chunk> chunks, const VersionCheck& check) {
    std::map<std::string, std::set<std::string>> existing;
    {
        constexpr std::string_view kMissing = "chunk_vectors vec0 table is missing";
        // Reading and clean-up use the store's pool, while the final write uses the `pool`
        // argument.
        auto conn = store.pool()->acquire();
        if (!conn) return std::unexpected(with_context(kMissing, conn.error()));
        auto found = has_vector_table(**conn);
        if (!found) return std::unexpected(with_context(kMissing, found.error()));
        if (!*found) return fail(std::string(kMissing));
        // Comes before the query for embedded models, so that removed vectors do not count as
        // present. It also comes before the test for an empty list, so a text that no longer
        // yields chunks loses its old vectors.
        if (auto stale = delete_stale_vectors(**conn, doc_version_id, chunks); !stale)
            return std::unexpected(with_context("Failed to delete the vectors of replaced chunks", stale.error()));
        if (chunks.empty()) return 0;
        auto models = embedded_models(**conn, doc_version_id);
        if (!models) return std::unexpected(with_context("Failed to query existing chunks with embeddings", models.error()));
        existing = std::move(*models);
    }
    // Shortened only after the stale check, which needs the full list: chunks past the limit are
    // not embedded here, but vectors they already hold are not treated as stale.
    chunks = chunks.first(std::min(chunks.size(), kMaxEmbeddedChunks));

    auto route = store.embedder().route(vault_id);
    if (!route) return std::unexpected(std::move(route).error().context("Failed to get embeddings from provider"));
    if (!*route) return 0;  // no embedding provider: vectors are skipped, not an error

    // The provider call runs with no pooled connection held.
    std::vector<Pending> pending;
    EmbedGroup group{chunks, &existing, &pending};
    TRY(embed_missing(store.embedder(), **route, std::span<EmbedGroup>(&group, 1)));
    // Each text already has a vector of the current model, so no write transaction is opened.
    if (pending.empty()) return 0;
    return write_vectors(pool, doc_version_id, vault_id, doc_type, language_code, pending, check);
}

std::vector<ChunkIndexOutcome> index_text_chunks_together(db::Pool& pool, const EmbeddingStore* store,
                                                          std::span<const ChunkIndexItem> items) {
    struct Work {
        // Points into the caller's items, which must outlive the call.
        const ChunkIndexItem* item;
        // Pending items and embedding groups point into this list, so it must not change once they
        // are made.
        std::vector<Chunk> chunks;
        std::map<std::string, std::set<std::string>> existing;
        std::vector<Pending> pending;
        std::optional<Error> failure;  // of its vault's embedding call
    };
    // One outcome per item, left at its defaults. Used instead of an error whenever the common
    // write is given up.
    const auto nothing_written = [&] { return std::vector<ChunkIndexOutcome>(items.size()); };
    // Does not grow after the first loop. The vault lists, groups and pending items hold addresses
    // inside its elements, which growth could invalidate.
    std::vector<Work> work;
    work.reserve(items.size());
    std::size_t total = 0;
    for (const auto& item : items) {
        work.push_back(Work{&item, chunk_text(item.text), {}, {}, std::nullopt});
        total += work.back().chunks.size();
    }
    // The limit applies to the whole batch and is checked before the database is touched.
    if (total > kMaxChunksTogether) return nothing_written();

    if (store) {
        {
            auto conn = store->pool()->acquire();
            if (!conn) return nothing_written();
            auto found = has_vector_table(**conn);
            if (!found || !*found) return nothing_written();
            for (auto& w : work) {
                // Commits by itself for each version, ahead of the common transaction further
                // down.
                if (!delete_stale_vectors(**conn, w.item->target.doc_version_id, w.chunks)) return nothing_written();
                // A version without chunks needs no vectors, but it still takes part in the write
                // below, where its keyword rows are handled.
                if (w.chunks.empty()) continue;
                auto models = embedded_models(**conn, w.item->target.doc_version_id);
                if (!models) return nothing_written();
                w.existing = std::move(*models);
            }
        }
        // One request per vault, the provider call with no pooled connection held. A vault
        // whose call fails (its model server is down) keeps the failure to its own versions.
        std::map<std::string, std::vector<Work*>> by_vault;
        // Routes are looked up by vault, so versions of one vault can share a provider and a
        // request.
        for (auto& w : work)
            if (!w.chunks.empty()) by_vault[w.item->target.vault_id].push_back(&w);
        for (auto& [vault_id, members] : by_vault) {
            const auto fail_vault = [&members](const Error& error) {
                for (auto* w : members) {
                    w->failure = error;
                    // Clearing the list keeps partly filled items out of the write. The chunk and
                    // keyword rows of these versions are still written, without new vectors.
                    w->pending.clear();
                }
            };
            auto route = store->embedder().route(vault_id);
            if (!route) {
                fail_vault(std::move(route).error().context("Failed to get embeddings from provider"));
                continue;
            }
            if (!*route) continue;  // no embedding provider: no vectors
            std::vector<EmbedGroup> groups;
            groups.reserve(members.size());
            // The spans refer to the chunks inside `work` and are not copies; the write loop
            // relies on that when it looks up chunks by address.
            for (auto* w : members)
                groups.push_back(EmbedGroup{std::span<const Chunk>(w->chunks).first(std::min(w->chunks.size(), kMaxEmbeddedChunks)),
                                            &w->existing, &w->pending});
            if (auto embedded = embed_missing(store->embedder(), **route, groups); !embedded)
                fail_vault(embedded.error());
        }
    }

    auto conn = pool.acquire();
    if (!conn) return nothing_written();
    std::optional<MappedVectorPages> mapped;
    if (store) mapped.emplace(**conn);
    // One transaction covers all versions, so an error in any of them leaves the whole batch
    // unwritten.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return nothing_written();
    for (auto& w : work) {
        const auto& target = w.item->target;
        // Each version is asked through its own check, inside the write transaction, because the
        // provider calls may have taken a while.
        auto state = detail::version_state(target.check, **conn, target.doc_version_id);
        if (!state) return nothing_written();
        // Rows of a deleted version are removed and the loop goes on; the other versions are not
        // affected.
        if (*state == VersionState::Gone) {
            if (!detail::drop_version_rows(**conn, target.doc_version_id)) return nothing_written();
            continue;
        }
        if (*state != VersionState::Current) continue;
        // Holds the chunks that write_pending_rows will store along with a token estimate. The
        // loop below writes only the others, without an estimate, so no row is written twice.
        std::set<const Chunk*> embedded;
        for (const auto& p : w.pending) embedded.insert(p.chunk);
        for (const auto& chunk : w.chunks)
            if (!embedded.contains(&chunk) &&
                !detail::write_chunk_row(**conn, target.doc_version_id, target.language_code, chunk, std::nullopt))
                return nothing_written();
        if (!detail::write_keyword_rows(**conn, target, w.chunks)) return nothing_written();
        if (!write_pending_rows(**conn, target.doc_version_id, target.vault_id, target.doc_type, target.language_code,
                                w.pending))
            return nothing_written();
    }
    if (!tx->commit()) return nothing_written();
    std::vector<ChunkIndexOutcome> outcomes;
    outcomes.reserve(work.size());
    // In the order of the items. The flag is true for superseded and deleted versions too, since
    // they were dealt with in the committed transaction; an embedding failure of the vault is
    // passed on beside it.
    for (auto& w : work) outcomes.push_back(ChunkIndexOutcome{true, std::move(w.failure)});
    return outcomes;
}

Result<std::uint64_t, Error> delete_chunk_vectors(const EmbeddingStore& store,
                                                  std::span<const std::string> doc_version_ids) {
    // Returns before a connection is taken, so an empty list succeeds even when the pool has none
    // to give.
    if (doc_version_ids.empty()) return 0;
    constexpr std::string_view kWhat = "Failed to delete vectors";
    auto conn = store.pool()->acquire();
    if (!conn) return std::unexpected(with_context(kWhat, conn.error()));
    auto removed = delete_version_vectors(**conn, doc_version_ids);
    if (!removed) return std::unexpected(with_context(kWhat, removed.error()));
    return *removed;
}

Result<std::uint64_t, Error> update_document_vectors_project(const EmbeddingStore& store, const std::string& doc_id) {
    constexpr std::string_view kWhat = "Failed to update chunk_vectors project_id";
    auto conn = store.pool()->acquire();
    if (!conn) return std::unexpected(with_context(kWhat, conn.error()));
    auto updated = move_document_vectors(**conn, doc_id);
    if (!updated) return std::unexpected(with_context(kWhat, updated.error()));
    return *updated;
}

// The vector table may be absent from a database, so this is asked before it is used. Looking in
// the schema avoids a failing query on a missing table.
db::DbResult<bool> has_vector_table(db::Connection& conn) {
    return conn.exists("SELECT 1 FROM sqlite_master WHERE name = 'chunk_vectors' LIMIT 1");
}

// A missing project and a blank one mean the same: "  p1 " gives "p1", while "   " and no value
// both give "global". Stored rows and moves both use this form, so the project filter of a search
// compares like with like.
std::string project_scope_text(const std::optional<std::string>& project_id) {
    if (project_id) {
        auto trimmed = trim_white_space(*project_id);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "global";
}

Result<std::string, Error> vector_to_json_text(std::span<const float> vector) {
    std::string out = "[";
    char buffer[64];
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i) out += ',';
        const float value = vector[i];
        // JSON has no way to write NaN or infinity, so they become null and the position of the
        // other numbers is kept.
        if (!std::isfinite(value)) {
            out += "null";
            continue;
        }
        // Writes the shortest digits that read back as the same float, whatever the locale.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        if (ec != std::errc()) return fail("Failed to serialize embedding vector");
        std::string_view number(buffer, static_cast<std::size_t>(end - buffer));
        out += number;
        // Whole numbers come out without a point, so 1 becomes "1.0", while "0.5" and forms with
        // an exponent stay as they are. The vector 1, 0.5, NaN gives [1.0,0.5,null].
        if (number.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
    out += ']';
    return out;
}

Result<std::vector<float>, Error> fit_vector(std::vector<float> vector) {
    // A vector that is too long is refused and not cut, since dropping components would change its
    // distances to others.
    if (vector.size() > kVectorDimensions)
        return fail(
            fmt::format("Embedding has {} dimensions; at most {} are supported", vector.size(), kVectorDimensions));
    // Shorter vectors are filled up with zeros. Zeros added to two vectors of the same model
    // change neither their lengths nor their dot product, so their distances stay the same.
    vector.resize(kVectorDimensions, 0.0f);
    return vector;
}

Result<std::vector<VectorHit>, Error> vector_search(db::Pool& pool, const VectorQuery& query) {
    constexpr std::string_view kWhat = "Vector search failed";
    // The query vector is padded by the same rule as the stored ones, so both have the size the
    // table expects.
    auto embedding = TRY(fit_vector(query.embedding));
    // The model of each neighbour comes with it, through its vector_ref row.
    std::string sql =
        "SELECT chunk_id, doc_version_id, doc_type, language_code, project_id, text, distance, "
        "(SELECT vr.embedding_model_id FROM vector_ref vr WHERE vr.vector_rowid = chunk_vectors.rowid) "
        "FROM chunk_vectors WHERE embedding MATCH ? AND k = ? AND vault_id = ?";
    std::vector<std::string> projects;
    if (query.project_ids) {
        projects = *query.project_ids;
        // Rows without a project are stored as "global" and match any project filter. An empty
        // project list therefore finds only those rows, while no list at all means no filter.
        projects.push_back("global");
        sql += " AND project_id IN (" + db::placeholders(projects.size()) + ")";
    }
    if (!query.doc_types.empty()) sql += " AND doc_type IN (" + db::placeholders(query.doc_types.size()) + ")";
    sql += " ORDER BY distance";

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(with_context(kWhat, conn.error()));
    std::optional<std::vector<std::string>> allowed_projects;
    if (query.project_ids) allowed_projects = projects;
    // Gets the same project list, "global" included, as the SQL query, so both ways of searching
    // apply the same filters.
    auto indexed = nearest_from_index(**conn, {query.vault_id, embedding, query.k, allowed_projects, query.doc_types});
    if (!indexed) return std::unexpected(with_context(kWhat, indexed.error()));
    // An error was dealt with above; an empty optional only means that the index cannot answer,
    // and the search goes on in chunk_vectors.
    if (*indexed) {
        std::vector<VectorHit> hits;
        for (auto& row : **indexed) {
            // Applied after the k nearest were chosen, so fewer than k hits can come back. A row
            // whose model is unknown is kept.
            if (row.model && *row.model != query.model) continue;
            hits.push_back(VectorHit{std::move(row.chunk_id), std::move(row.doc_version_id), std::move(row.doc_type),
                                     std::move(row.language_code), std::move(row.project_id), std::move(row.text),
                                     row.distance});
        }
        return hits;
    }
    MappedVectorPages mapped(**conn);
    // The text of the statement depends on how many projects and types are given.
    auto stmt = (*conn)->prepare_uncached(sql);
    if (!stmt) return std::unexpected(with_context(kWhat, stmt.error()));
    // A local that lives until the rows have been read, so the bound bytes stay valid through each
    // step.
    const std::string blob = vector_blob(embedding);
    // The values must be bound in the order of the placeholders: vector, k, vault, projects,
    // types. Without a project filter `projects` is empty and binds nothing.
    int index = 1;
    stmt->bind(index++, db::Blob{blob});
    stmt->bind(index++, static_cast<std::int64_t>(query.k));
    stmt->bind(index++, query.vault_id);
    for (const auto& project : projects) stmt->bind(index++, project);
    for (const auto& type : query.doc_types) stmt->bind(index++, type);
    std::vector<VectorHit> hits;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(with_context(kWhat, row.error()));
        if (!*row) break;
        // The same rule as for hits from the index, so the two ways agree on which models to leave
        // out.
        if (auto model = stmt->optional_text(7); model && *model != query.model) continue;
        hits.push_back(VectorHit{stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4),
                                 stmt->text(5), stmt->real(6)});
    }
    return hits;
}

}  // namespace lumeth::indexing
