// The vector side of indexing: the sqlite-vec table `chunk_vectors` (one row per embedded
// chunk, with the metadata that vector search filters on) and `vector_ref` (which chunk has
// a vector, from which model, of which real dimension, and the vector's rowid, through
// which vectors are deleted and updated). The EmbeddingStore is created once at start-up
// and shared by handle; it asks a VaultEmbedder, the embedding side of the program, for
// the vectors of a vault's vector space. All functions are thread-safe; none holds a
// pooled connection across an embedding call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/indexing/version_guard.h"

namespace lumeth::indexing {

// Width of the vector column: shorter vectors are zero-padded to it, longer ones refused.
inline constexpr std::size_t kVectorDimensions = 1536;
// Most chunks of one version that are ever embedded (the first ones, in chunk order).
inline constexpr std::size_t kMaxEmbeddedChunks = 500;

// Who embeds for a vault at the moment.
struct EmbeddingRoute {
    std::string user_id;  // the vault's owner, as whom the provider is resolved
    std::string provider_name;
    // The model the provider embeds with, when it is known without asking the provider (the
    // model it asks for); it decides which chunks still need vectors.
    std::optional<std::string> model;
};

// The answer of one embedding request: one vector per text, in the order of the texts.
struct EmbeddingBatch {
    std::vector<std::vector<float>> vectors;
    std::string model;           // the model the vectors are recorded under (the route's when it names one)
    std::size_t dimensions = 0;  // the vectors' real length, before any padding
};

// The embedding side of the program (the backend implements it over LLM routing). A vault
// has one vector space: one provider and model, used for documents and queries alike.
class VaultEmbedder {
public:
    virtual ~VaultEmbedder() = default;
    // The vault's embedding provider as configured now; none when the vault has none.
    virtual Result<std::optional<EmbeddingRoute>, Error> route(const std::string& vault_id) const = 0;
    // Embeds `texts` in one request. A failure is not retried here.
    virtual Result<EmbeddingBatch, Error> embed(const EmbeddingRoute& route, std::vector<std::string> texts) const = 0;
};

class EmbeddingStore {
public:
    EmbeddingStore(db::PoolHandle pool, std::shared_ptr<const VaultEmbedder> embedder)
        : pool_(std::move(pool)), embedder_(std::move(embedder)) {}

    const db::PoolHandle& pool() const { return pool_; }
    const VaultEmbedder& embedder() const { return *embedder_; }

private:
    db::PoolHandle pool_;
    std::shared_ptr<const VaultEmbedder> embedder_;
};

// Embeds the chunks of one version (the first kMaxEmbeddedChunks) and writes, for each
// chunk embedded, its chunk row (with the token estimate), its vector and its vector_ref
// row, all in one IMMEDIATE transaction on `pool`. A chunk is skipped when a chunk of the
// same version with the same text already has a vector from the vault's current model; a
// vector from another model is replaced. A chunk holds one vector per model: one that
// another run of the same version wrote while this run's embedding call was out is kept.
// The vectors carry the project of the version's document as it stands inside the write
// transaction ("global" for none). Gives the number of chunks written; 0 when nothing was
// missing or the vault has no embedding provider. `check` is asked inside the write
// transaction, after the embedding call: a superseded version gets no vectors, and a
// version that is gone loses every index row it has (0 written either way). First the
// version's vectors of chunks that `chunks` no longer holds (the same stored text read
// another way), and all but one of a chunk and model, go, with their references, in a
// transaction of their own. Errors carry the step as their message ("Failed to get
// embeddings from provider", "Embedding provider returned 2 embeddings but expected 3",
// ...) and the cause.
Result<std::size_t, Error> embed_document_chunks(const EmbeddingStore& store, db::Pool& pool,
                                                 const std::string& doc_version_id, const std::string& vault_id,
                                                 const std::string& doc_type, const std::string& language_code,
                                                 std::span<const Chunk> chunks, const VersionCheck& check = {});

// Deletes the vectors of the listed versions (by rowid, in one transaction) and gives the
// number removed; their vector_ref rows stay, marked as having no vector. Versions already
// stripped cost one index probe. Error: "Failed to delete vectors".
Result<std::uint64_t, Error> delete_chunk_vectors(const EmbeddingStore& store,
                                                  std::span<const std::string> doc_version_ids);

// Gives every vector of the document (all its versions) the document's current project
// ("global" for none), read inside the same transaction, so the vectors follow a move
// whatever order the moves' jobs run in. A deleted or unknown document is left alone.
// Gives the number of vectors updated. Error: "Failed to update chunk_vectors project_id".
Result<std::uint64_t, Error> update_document_vectors_project(const EmbeddingStore& store, const std::string& doc_id);

// True when the database has the vector table `chunk_vectors` (it exists only when the
// vector extension loaded as the migrations ran).
db::DbResult<bool> has_vector_table(db::Connection& conn);

// The project scope text of a vector: the trimmed project id, or "global" when there is
// none or it is blank.
std::string project_scope_text(const std::optional<std::string>& project_id);

// "[n,n,...]" with each number in the shortest form that reads back as the same float
// ("0.1", "1.0"), NaN and infinities as null, no spaces. Never fails for a list of floats.
Result<std::string, Error> vector_to_json_text(std::span<const float> vector);

// A vector of the vault's space as the table stores it: zero-padded to kVectorDimensions;
// a longer one fails ("Embedding has 2048 dimensions; at most 1536 are supported").
Result<std::vector<float>, Error> fit_vector(std::vector<float> vector);

// While one lives, its connection reads the database through a memory map. sqlite-vec walks
// its 6 MB chunk blobs page by page on every insert, delete and KNN scan, and a read() per
// page was most of an indexing job's time. Only vector work maps the file: SQLite drops a
// map whenever another connection has written, and for the many small transactions of the
// rest of the program remapping costs more than it saves. Make it before the transaction it
// serves, so it ends after it.
class MappedVectorPages {
public:
    explicit MappedVectorPages(db::Connection& conn) : conn_(conn) {
        (void)conn_.exec("PRAGMA mmap_size = 2147418112");
    }
    ~MappedVectorPages() { (void)conn_.exec("PRAGMA mmap_size = 0"); }
    MappedVectorPages(const MappedVectorPages&) = delete;
    MappedVectorPages& operator=(const MappedVectorPages&) = delete;

private:
    db::Connection& conn_;
};

// --- search ------------------------------------------------------------------------------

struct VectorQuery {
    std::string vault_id;
    std::vector<float> embedding;  // the query's vector (fit_vector applied by the search)
    std::string model;             // the model that embedded the query: hits of another model are dropped
    std::size_t k = 20;
    // When set: only vectors of these projects and of documents in no project ("global").
    std::optional<std::vector<std::string>> project_ids;
    std::vector<std::string> doc_types;  // empty: every type
};

struct VectorHit {
    std::string chunk_id;
    std::string doc_version_id;
    std::string doc_type;
    std::string language_code;
    std::string project_id;
    std::string text;  // the chunk's preview
    double distance = 0;
};

// The k nearest vectors of the vault under the filters, nearest first, without those
// recorded for another model than the query's (a re-index replaces them). The vector index
// of the database answers when it can (vector_index.h: the same rows and distances), else
// the KNN statement of chunk_vectors.
Result<std::vector<VectorHit>, Error> vector_search(db::Pool& pool, const VectorQuery& query);

}  // namespace lumeth::indexing
