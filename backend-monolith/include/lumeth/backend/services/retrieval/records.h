// Retrieval records: the shared RetrievalService (the process-wide search permits, the
// embedding access, the tuning of the fused score), the request of one hybrid retrieval,
// the search filters of the search and answer requests with their JSON form, the result
// of one retrieved document and the per-document candidate of one call.
// Plain values, except RetrievalPermits, which is thread-safe; a RetrievalService is
// built once and then shared read-only by every caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/backend/lib/app_state.h"
#include "lumeth/base/semaphore.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/semaphore.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::retrieval {

// ---------------------------------------------------------------------------------------
// JSON member shapes the request records need beyond std::optional.

// A member that may be left out (then `value` is empty) but must not be null.
template <typename T>
struct NonNull {
    std::optional<T> value;
};

// A member whose absence and whose null are told apart.
template <typename T>
struct Nullable {
    bool present = false;    // the member was given (null or a value)
    std::optional<T> value;  // the value when it was not null
};

}  // namespace lumeth::retrieval

namespace lumeth {
namespace json_detail {
template <typename T>
inline constexpr bool is_optional_v<retrieval::NonNull<T>> = true;
template <typename T>
inline constexpr bool is_optional_v<retrieval::Nullable<T>> = true;
}  // namespace json_detail

template <typename T>
struct JsonCodec<retrieval::NonNull<T>> {
    static Result<retrieval::NonNull<T>, std::string> decode(const Json& j, const DecodeContext& ctx) {
        if (j.is_null()) return std::unexpected(json_detail::invalid_type(j, expected_text()));
        auto v = JsonCodec<T>::decode(j, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        return retrieval::NonNull<T>{std::move(*v)};
    }
    static Json encode(const retrieval::NonNull<T>& v) { return v.value ? JsonCodec<T>::encode(*v.value) : Json(); }

private:
    static std::string expected_text() {
        if constexpr (std::is_same_v<T, bool>) return "a boolean";
        if constexpr (std::is_same_v<T, std::string>) return "a string";
        return "a sequence";
    }
};

template <typename T>
struct JsonCodec<retrieval::Nullable<T>> {
    static Result<retrieval::Nullable<T>, std::string> decode(const Json& j, const DecodeContext& ctx) {
        if (j.is_null()) return retrieval::Nullable<T>{true, std::nullopt};
        auto v = JsonCodec<T>::decode(j, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        return retrieval::Nullable<T>{true, std::move(*v)};
    }
    static Json encode(const retrieval::Nullable<T>& v) { return v.value ? JsonCodec<T>::encode(*v.value) : Json(); }
};
}  // namespace lumeth

namespace lumeth::retrieval {

// ---------------------------------------------------------------------------------------
// Limits and constants of the pipeline.

inline constexpr std::size_t kMaxQueryBytes = 2000;
inline constexpr std::size_t kMaxSessionContextBytes = 2000;
inline constexpr std::size_t kMaxPinnedDocs = 50;
inline constexpr std::size_t kMaxExcludedDocs = 200;
inline constexpr std::size_t kMaxResults = 100;
inline constexpr std::size_t kSearchPermits = 4;
inline constexpr std::uint32_t kDiversityCap = 1;

// The nine settings of the fused score, in their fixed order.
struct Tuning {
    float rrf_k = 60.0f;
    float semantic_weight = 1.2f;
    float graph_weight = 0.8f;
    float default_half_life_days = 14.0f;
    float session_half_life_days = 14.0f;
    float source_half_life_days = 90.0f;
    float recency_weight = 0.15f;
    float verified_weight = 0.6f;
    float pinned_boost = 1.3f;
};

// Connections of a retrieval read pool: the permits' searches and the requests about to
// take a permit.
inline constexpr std::size_t kReadConnections = 2 * kSearchPermits;

// The counting semaphore that bounds concurrent hybrid retrievals.
using RetrievalPermits = CountingSemaphore;

// The one semaphore of the process (kSearchPermits permits), shared by every retrieval
// service however many are made.
std::shared_ptr<RetrievalPermits> process_retrieval_permits();

// What the semantic step needs to embed a query as the vault's owner.
struct EmbeddingAccess {
    std::shared_ptr<llm::RegistryCell> providers;
    db::PoolHandle pool;
    std::string secret;
    bool local_providers_enabled = false;
};

// Opens the pool retrieval reads `pool`'s database with: a pool of its own over the same
// file (kReadConnections connections), so a search never waits for a connection behind the
// main pool's writers; readers and the writer of a write-ahead log do not block each
// other. The backend opens one beside its main pool (AppState::retrieval_reads). None for
// an in-memory database or a closed pool, or when it cannot be opened: searches then read
// with the main pool.
db::PoolHandle open_retrieval_read_pool(const db::PoolHandle& pool);

struct RetrievalService {
    std::shared_ptr<RetrievalPermits> permits;
    // The connections the pipeline reads with; none: the pool its caller passes.
    db::PoolHandle reads;
    std::optional<EmbeddingAccess> embedding;  // absent: no vector search at all
    std::uint32_t diversity_cap = kDiversityCap;
    Tuning tuning;
};

// The service of a backend: the process-wide permits, the state's retrieval read pool (its
// main pool when it has none), embedding access over the state's registry when the
// database has a vector table. Every caller (routes, jobs) may make one.
std::shared_ptr<const RetrievalService> make_retrieval_service(const AppState& state);

// ---------------------------------------------------------------------------------------
// Filters and requests.

// The filters of a search or answer request. All members may be left out; null counts as
// absent except for verified_only, which must be a boolean when given. Other members of
// the JSON object are ignored.
struct SearchFilters {
    std::optional<std::vector<std::string>> doc_types;
    std::optional<std::vector<std::string>> language_codes;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> source_type;
    std::optional<std::string> exclude_source_type;
    std::optional<std::string> project_id;
    std::optional<std::string> scope_mode;
    std::optional<std::vector<std::string>> project_ids;
    NonNull<bool> verified_only;

    bool only_verified() const { return verified_only.value.value_or(false); }
};
LUMETH_RECORD(SearchFilters, doc_types, language_codes, date_from, date_to, tags, source_type, exclude_source_type,
              project_id, scope_mode, project_ids, verified_only)

struct RetrievalRequest {
    std::string query;                        // at most kMaxQueryBytes bytes
    std::vector<std::string> pinned_doc_ids;  // the first kMaxPinnedDocs count
    std::vector<std::string> excluded_doc_ids;  // the first kMaxExcludedDocs count
    std::optional<std::vector<std::string>> query_rewrites;
    std::optional<std::string> session_context;  // at most kMaxSessionContextBytes bytes
    std::optional<std::string> session_mode;
    std::string mode = "hybrid";  // "hybrid" (any other text too), "keyword" or "semantic"
    std::optional<SearchFilters> filters;
    std::size_t limit = 20;
    // Filled by callers, not read by hybrid retrieval.
    std::optional<std::string> user_id;
    bool include_memory = false;
    bool include_personal_memory = false;
};

// One retrieved document.
struct RetrievalResult {
    std::string doc_id;
    std::string doc_type;
    std::string title;
    std::string snippet;
    float score = 0;
    std::string source;  // "hybrid", "keyword", "semantic", "graph", "unknown" or "pinned"
    bool is_pinned = false;
    std::optional<std::int64_t> created_at;  // Unix seconds
    std::optional<std::string> decision_id;
    std::optional<std::string> anchor_id;
    std::optional<std::string> doc_version_id;
    std::optional<std::string> chunk_id;
    std::optional<std::vector<std::string>> matched_terms;
    std::optional<std::string> keyword_snippet;
    std::optional<std::string> highlighted_snippet;
    std::optional<std::string> top_entity_name;
    std::optional<std::string> top_entity_id;
    std::optional<std::vector<std::string>> relation_path;
    std::optional<std::string> note_type;
    std::optional<std::string> memory_category;
    std::optional<std::string> memory_status;
    std::optional<std::string> verification_state;
    std::optional<std::string> source_type_inner;
    std::optional<float> semantic_score;
    std::optional<std::uint32_t> hop_distance;
    std::optional<bool> phrase_match;
};

// The per-document entry of one call's candidate table.
struct DocumentCandidate {
    RetrievalResult result;  // doc_id, doc_type, title, snippet and the optional fields
    std::optional<std::size_t> keyword_rank;
    std::optional<float> keyword_score;
    std::optional<std::size_t> semantic_rank;
    std::optional<std::size_t> graph_rank;
    std::optional<float> graph_score;
    std::optional<std::string> language_code;
    std::optional<std::string> project_id;
    std::optional<std::string> note_source_type;
    std::optional<std::string> memory_confidence;
    std::optional<std::string> memory_scope;
    std::optional<std::string> memory_owner_user_id;
    std::int64_t verified_rank = 0;  // 0, 1 or 2
    std::optional<std::string> loaded_doc_id;
};

}  // namespace lumeth::retrieval
