/*
 * Turns query text into a vector and returns the nearest chunks of one vault, scored by distance.
 * QueryEmbedder remembers the vault's owner and can hold vectors fetched in one batch; calling
 * prepare first is optional, since embed requests whatever is not held. The search then tries the
 * index beside the vector table and runs the SQL statement only if the index gives no answer. Both
 * routes filter after the neighbours are chosen, so fewer hits than the limit may come back even
 * when more chunks would match.
 */
#include "lumeth/backend/services/retrieval/semantic.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "lumeth/backend/db/db_error.h"
#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/embedding.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/vector_index.h"

namespace lumeth::retrieval {
namespace {

// semantic_search reads these columns by position, so reordering them means changing its indexes
// too. The model id is NULL when no vector_ref row exists for the vector.
constexpr std::string_view kNearest =
    "SELECT chunk_id, doc_version_id, text, doc_type, language_code, project_id, distance, "
    "(SELECT vr.embedding_model_id FROM vector_ref vr WHERE vr.vector_rowid = chunk_vectors.rowid) "
    "FROM chunk_vectors WHERE embedding MATCH ? AND k = ? AND vault_id = ?";

// The map of a read connection, and none (setting the size a connection already has
// changes nothing).
constexpr std::string_view kMapFile = "PRAGMA mmap_size = 2147418112";
constexpr std::string_view kUnmapFile = "PRAGMA mmap_size = 0";

// Maps the file for a connection of a read pool while the database is quiet: when no other
// connection has committed since its previous search (its PRAGMA data_version unchanged).
// SQLite drops a connection's map at its first read after another connection's commit,
// and unmapping the pages a search touched costs the whole process more than the copies
// it saves; so under steady writes the connection reads with copies, and maps again once
// the writes stop.
void choose_page_reads(db::Connection& conn) {
    static std::mutex mutex;
    static std::unordered_map<const db::Connection*, std::int64_t> seen;  // data_version at the last search
    auto version = conn.query_int("PRAGMA data_version");
    // Without a version there is nothing to compare, so the connection keeps its current setting.
    if (!version || !*version) return;
    bool quiet = false;
    {
        std::lock_guard lock(mutex);
        if (seen.size() > 1024) seen.clear();  // connections come and go; a lost entry costs one copied search
        // Suppose versions 5, 5, 6, 6 are seen on one connection. The first search adds the entry
        // and copies, the second maps, the third copies because of the commit, and the fourth maps
        // again.
        auto [it, added] = seen.try_emplace(&conn, **version);
        quiet = !added && it->second == **version;
        it->second = **version;
    }
    (void)conn.exec(quiet ? kMapFile : kUnmapFile);
}

// An absent list and an empty one both mean no restriction. Otherwise the match is exact,
// including case.
bool admitted(const std::optional<std::vector<std::string>>& allowed, const std::string& value) {
    if (!allowed || allowed->empty()) return true;
    return std::find(allowed->begin(), allowed->end(), value) != allowed->end();
}

}  // namespace

llm::LlmRouter embedding_router(const EmbeddingAccess& access) {
    llm::LlmRouter router(access.providers, access.pool, access.secret);
    router.local_providers_enabled = access.local_providers_enabled;
    return router;
}

Result<llm::RoutedEmbedding, std::string> QueryEmbedder::request(std::vector<std::string> texts, std::stop_token stop) {
    // The outer optional records whether the lookup has succeeded, the inner one whether an owner
    // exists. A missing owner is therefore remembered, while a failed lookup is tried again on the
    // next request.
    if (!owner_) {
        auto owner = vault_embedding_owner(*pool_, vault_id_);
        if (!owner) return std::unexpected(owner.error().message());
        owner_ = std::move(*owner);
    }
    if (!*owner_) return std::unexpected("Failed to embed query: Vault " + vault_id_ + " has no owner");
    auto routed = embedding_router(access_).route_embedding(**owner_, llm::EmbeddingRequest{std::move(texts), std::nullopt},
                                                            stop);
    if (!routed) return std::unexpected("Failed to embed query: " + routed.error().display());
    return std::move(*routed);
}

// Failure is silent: nothing is stored, and embed later requests each text by itself and reports
// any error then.
void QueryEmbedder::prepare(const std::vector<std::string>& texts, std::stop_token stop) {
    if (texts.size() < 2) return;  // one text gains nothing from a batch
    auto batch = request(texts, stop);
    // Vectors are paired with texts by position, so a batch of a different size cannot be used.
    if (!batch || batch->vectors.size() != texts.size()) return;
    for (std::size_t i = 0; i < texts.size(); ++i)
        prepared_.insert_or_assign(texts[i], QueryVector{std::move(batch->vectors[i]), batch->model});
}

Result<QueryVector, std::string> QueryEmbedder::embed(std::string_view text, std::stop_token stop) {
    // Extracting moves the vector out, so a prepared entry serves one call; embedding the same
    // text again makes a new request.
    if (auto found = prepared_.find(text); found != prepared_.end()) return std::move(prepared_.extract(found).mapped());
    auto routed = TRY(request({std::string(text)}, stop));
    if (routed.vectors.empty()) return std::unexpected(std::string("Embedding provider returned no embedding for query"));
    if (routed.vectors.size() != 1)
        return std::unexpected("Embedding provider returned " + std::to_string(routed.vectors.size()) +
                               " embeddings but expected 1");
    return QueryVector{std::move(routed.vectors.front()), std::move(routed.model)};
}

// Asks for eight times the limit, because filtering later removes rows: a limit of 10 asks for 80,
// unless kMaxNeighbours is lower. Dividing first avoids overflow in the multiplication.
std::size_t neighbour_count(std::size_t limit) {
    const std::size_t eight = limit > std::numeric_limits<std::size_t>::max() / 8 ? std::numeric_limits<std::size_t>::max()
                                                                                 : limit * 8;
    return std::min(eight, kMaxNeighbours);
}

// Maps distances 0, 1 and 3 to scores 1, 0.5 and 0.25, so nearer chunks score higher.
float distance_score(double distance) { return 1.0f / (1.0f + static_cast<float>(distance)); }

Result<std::vector<SemanticHit>, std::string> semantic_search(QueryEmbedder& embedder, db::Pool& pool,
                                                              const std::string& vault_id, std::string_view text,
                                                              const std::optional<SemanticFilter>& filter,
                                                              std::size_t limit, std::stop_token stop,
                                                              PageReads page_reads) {
    // Done before a connection is taken from the search pool, so none is held there while the
    // provider answers.
    auto vector = TRY(embedder.embed(text, stop));
    auto failed = [](const std::string& message) { return std::unexpected("Failed to search sqlite-vec: " + message); };
    if (stop.stop_requested()) return failed(kCancelledText);
    auto conn = pool.acquire();
    if (!conn) return failed(db::database_error_text(conn.error()));
    // Declared after the connection, so it is destroyed before the connection goes back to the
    // pool.
    StatementInterrupt interrupt(stop, **conn);
    if (page_reads == PageReads::Mapped) choose_page_reads(**conn);
    const std::size_t k = neighbour_count(limit);
    auto keep = [&](const std::string& doc_type, const std::string& language_code, const std::string& project_id,
                    const std::optional<std::string>& model) {
        if (filter) {
            if (!admitted(filter->doc_types, doc_type)) return false;
            if (!admitted(filter->language_codes, language_code)) return false;
            if (!admitted(filter->project_ids, project_id)) return false;
        }
        // Distances between vectors from different models are not comparable, so rows of another
        // model are skipped. Rows with no recorded model are kept.
        return !model || *model == vector.model;
    };

    // The index beside the vector table answers when it can, with the same rows and
    // distances as the statement below.
    auto indexed = indexing::nearest_from_index(**conn, {vault_id, vector.values, k, std::nullopt, {}}, stop);
    if (!indexed) return failed(db::database_error_text(indexed.error()));
    // An empty list from the index is still an answer and is returned as such; only an absent one
    // leads to the statement below.
    if (*indexed) {
        std::vector<SemanticHit> hits;
        for (auto& row : **indexed) {
            if (hits.size() >= limit) break;
            if (!keep(row.doc_type, row.language_code, row.project_id, row.model)) continue;
            hits.push_back(SemanticHit{std::move(row.chunk_id), std::move(row.doc_version_id), std::move(row.text),
                                       distance_score(row.distance)});
        }
        return hits;
    }

    auto vector_text = indexing::vector_to_json_text(vector.values);
    if (!vector_text) return failed(vector_text.error().message());
    std::optional<indexing::MappedVectorPages> mapped;  // a mapped connection stays mapped
    // Declared before the statement so that it outlives it, staying in place for every step of the
    // loop.
    if (page_reads == PageReads::Copied) mapped.emplace(**conn);
    auto stmt = (*conn)->prepare(kNearest);
    if (!stmt) return failed(db::database_error_text(stmt.error()));
    stmt->bind_all(*vector_text, static_cast<std::int64_t>(k), vault_id);

    std::vector<SemanticHit> hits;
    // Stepping ends as soon as enough rows pass the filter. Cancellation returns an error, not the
    // hits gathered so far.
    while (hits.size() < limit) {
        if (stop.stop_requested()) return failed(kCancelledText);
        auto row = stmt->step();
        if (!row) return failed(db::database_error_text(row.error()));
        if (!*row) break;
        if (!keep(stmt->text(3), stmt->text(4), stmt->text(5), stmt->optional_text(7))) continue;
        hits.push_back(SemanticHit{stmt->text(0), stmt->text(1), stmt->text(2), distance_score(stmt->real(6))});
    }
    return hits;
}

}  // namespace lumeth::retrieval
