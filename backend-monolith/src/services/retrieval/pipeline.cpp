/*
 * Answers one retrieval request by running keyword, semantic, graph and metadata searches over a
 * few variants of the query and joining their hits in a table with one candidate per document. The
 * candidates are then loaded, filtered and scored, and pinned documents come first in the result,
 * a diversified pick after them. The order matters: the filters read fields that loading fills in,
 * and scoring works on what the filters leave. A failed keyword, graph or metadata search brings
 * no hits, while a stop found between steps ends the call. hybrid_retrieve_within puts the run
 * under a time budget.
 */
#include "lumeth/backend/services/retrieval/pipeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/fusion.h"
#include "lumeth/backend/services/retrieval/graph.h"
#include "lumeth/backend/services/retrieval/hydration.h"
#include "lumeth/backend/services/retrieval/keyword.h"
#include "lumeth/backend/services/retrieval/metadata.h"
#include "lumeth/backend/services/retrieval/semantic.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {


// Indexed by the position of the variant: the later a variant, the less its hits weigh. Loops that
// use these arrays must stop at kSearchedVariants.
constexpr std::array<float, kSearchedVariants> kKeywordWeights = {1.0f, 0.86f, 0.72f};
constexpr std::array<float, kSearchedVariants> kSemanticWeights = {1.0f, 0.88f, 0.82f};
constexpr std::size_t kSmallLimit = 16;
constexpr std::size_t kSmallPool = 50;
constexpr std::size_t kMinVariantLimit = 20;
constexpr std::size_t kAliasRows = 20;

// Chooses between the keyword and semantic steps; the graph and metadata steps run in each mode.
enum class Mode { Hybrid, Keyword, Semantic };

// Case and outer blanks do not matter, and an unknown or empty text means Hybrid instead of an
// error.
Mode parse_mode(std::string_view text) {
    const std::string mode = ascii_lower(trim_white_space(text));
    if (mode == "semantic") return Mode::Semantic;
    if (mode == "keyword") return Mode::Keyword;
    return Mode::Hybrid;
}

// The candidate table in insertion order.
class CandidateTable {
public:
    // Finds the candidate or adds an empty one with its doc_id set. The reference is good until
    // the next call that adds a document, since the vector may then move its entries.
    DocumentCandidate& at(const std::string& doc_id) {
        auto found = index_.find(doc_id);
        if (found != index_.end()) return entries_[found->second];
        index_.emplace(doc_id, entries_.size());
        entries_.emplace_back();
        entries_.back().result.doc_id = doc_id;
        return entries_.back();
    }
    // Fields may be changed through this, but not the doc_id or the number of entries, as index_
    // would no longer agree.
    std::vector<DocumentCandidate>& entries() { return entries_; }
    std::vector<std::string> doc_ids() const {
        std::vector<std::string> ids;
        ids.reserve(entries_.size());
        for (const auto& c : entries_) ids.push_back(c.result.doc_id);
        return ids;
    }
    // Keeps the candidates for which `keep` holds, in order.
    template <typename Keep>
    void retain(Keep keep) {
        std::vector<DocumentCandidate> kept;
        for (auto& c : entries_)
            if (keep(c)) kept.push_back(std::move(c));
        entries_ = std::move(kept);
        // Positions shift when candidates are dropped, so the index is built again from the kept
        // ones.
        index_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].result.doc_id, i);
    }

private:
    std::vector<DocumentCandidate> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Merges weighted hits by chunk id (the higher weighted score stays) and sorts them.
template <typename Hit>
void merge_hits(std::vector<Hit>& merged, std::unordered_map<std::string, std::size_t>& by_chunk,
                std::vector<Hit> hits, float weight) {
    // Calls for one search share merged and by_chunk, so a chunk found by two variants stays once.
    // With 0.9 from the first keyword variant and 1.0 * 0.86 = 0.86 from the second, the 0.9 hit
    // stays. A better hit replaces the old one in place, which keeps the stored indexes valid.
    for (auto& hit : hits) {
        hit.score *= weight;
        auto found = by_chunk.find(hit.chunk_id);
        if (found == by_chunk.end()) {
            by_chunk.emplace(hit.chunk_id, merged.size());
            merged.push_back(std::move(hit));
        } else if (hit.score > merged[found->second].score) {
            merged[found->second] = std::move(hit);
        }
    }
}

// Stable, so hits with equal scores keep the order in which the variants brought them.
template <typename Hit>
void sort_hits(std::vector<Hit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
}

// No value means no bound, and passes_filters then skips that date check.
std::optional<std::int64_t> bound_seconds(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return unix_seconds(trim_white_space(*text));
}

// The source_type and exclude_source_type filters, which pinned documents obey too.
bool passes_source_filters(const std::optional<std::string>& note_source_type, const SearchFilters& filters) {
    // A note without a source type fails a wanted type but passes an unwanted one, because an
    // empty optional differs from one with a value. A filter that trim_optional gives no value for
    // is not applied.
    if (auto wanted = trim_optional(filters.source_type); wanted && note_source_type != wanted) return false;
    if (auto unwanted = trim_optional(filters.exclude_source_type); unwanted && note_source_type == unwanted)
        return false;
    return true;
}

// A candidate must pass each filter that is set. For `tagged`, no value means that tags were not
// asked for, whereas an empty set means that no document has them and drops everyone.
bool passes_filters(const DocumentCandidate& c, const SearchFilters& filters, const scope::ScopeFilter& scope_filter,
                    const std::optional<std::set<std::string>>& tagged) {
    const auto& r = c.result;
    if (filters.doc_types && !filters.doc_types->empty()) {
        if (r.doc_type.empty() ||
            std::find(filters.doc_types->begin(), filters.doc_types->end(), r.doc_type) == filters.doc_types->end())
            return false;
    }
    if (!passes_source_filters(c.note_source_type, filters)) return false;
    // Documents without a project belong to each scope: Global takes those alone, Project and
    // Projects take them beside their own. This is the rule the keyword SQL applies, repeated here
    // because candidates also come from the other steps.
    const bool scope_ok = std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, scope::Global>) return !c.project_id.has_value();
            else if constexpr (std::is_same_v<S, scope::Project>) return !c.project_id || *c.project_id == s.project_id;
            else if constexpr (std::is_same_v<S, scope::Projects>)
                return !c.project_id ||
                       std::find(s.project_ids.begin(), s.project_ids.end(), *c.project_id) != s.project_ids.end();
            else return true;
        },
        scope_filter);
    if (!scope_ok) return false;
    if (tagged && !tagged->contains(r.doc_id)) return false;
    if (filters.only_verified() && c.verified_rank == 0) return false;
    // Both bounds are inclusive, and a document without a creation time fails as soon as either is
    // set.
    if (auto from = bound_seconds(filters.date_from)) {
        if (!r.created_at || *r.created_at < *from) return false;
    }
    if (auto to = bound_seconds(filters.date_to)) {
        if (!r.created_at || *r.created_at > *to) return false;
    }
    return true;
}

// No filters at all means the whole vault. With filters, the project ids are handed on as one text
// such as "a,b", and parse_scope may refuse the combination, which ends the request.
Result<scope::ScopeFilter, AppError> request_scope(const std::optional<SearchFilters>& filters) {
    if (!filters) return scope::ScopeFilter{scope::All{}};
    std::optional<std::string> ids;
    if (filters->project_ids) ids = join(*filters->project_ids, ",");
    return scope::parse_scope(filters->scope_mode, filters->project_id, ids);
}

// The metadata step also sets keyword_rank, so a document found by metadata alone is labelled
// "keyword", and one found by metadata and semantic search "hybrid". "graph" is left for those
// with neither rank.
std::string source_label(const DocumentCandidate& c) {
    if (c.keyword_rank && c.semantic_rank) return "hybrid";
    if (c.keyword_rank) return "keyword";
    if (c.semantic_rank) return "semantic";
    if (c.graph_rank) return "graph";
    return "unknown";
}

}  // namespace

std::size_t effective_limit(std::size_t limit) { return std::min(limit, kMaxResults); }

// Takes more candidates than results, since merging, filters and diversity remove some: a limit of
// 16 gives 50, 17 gives 51 and 20 gives 60.
std::size_t candidate_pool_size(std::size_t effective) { return effective <= kSmallLimit ? kSmallPool : 3 * effective; }

// The first variant searches the full pool, later ones half of it but at least kMinVariantLimit: a
// pool of 60 gives 60 and then 30, one of 30 gives 30 and then 20.
std::size_t variant_limit(std::size_t pool, std::size_t variant_index) {
    return variant_index == 0 ? pool : std::max(pool / 2, kMinVariantLimit);
}

// Appends other names of the entities the query mentions. If "NYC" is a verified alias of New York
// City, which also has the alias "Big Apple", then "nyc hotels" gains both names. This is an extra
// and not a requirement: on a stop or a database error the query comes back unchanged, so the
// caller has to check for a stop itself.
std::string expand_query_aliases(db::Pool& pool, const std::string& vault_id, const std::string& query,
                                 std::stop_token stop) {
    std::vector<std::string> words;
    for (auto& word : split_white_space(query)) {
        if (words.size() >= kMaxAliasWords) break;
        // The size is in bytes, so one letter outside ASCII passes. Words dropped here do not
        // count towards kMaxAliasWords.
        if (word.size() >= 2) words.push_back(std::move(word));
    }
    if (words.empty() || stop.stop_requested()) return query;
    std::string sql =
        "SELECT DISTINCT e.entity_id, e.canonical_name, ea2.alias_text FROM entity e "
        "JOIN entity_alias ea ON ea.entity_id = e.entity_id "
        "JOIN entity_alias ea2 ON ea2.entity_id = e.entity_id "
        "WHERE e.vault_id = ? AND ea.is_verified = 1 AND (";
    // The number of words alone shapes the text; the words themselves are bound below.
    for (std::size_t i = 0; i < words.size(); ++i)
        sql += i ? " OR LOWER(ea.alias_text) = LOWER(?)" : "LOWER(ea.alias_text) = LOWER(?)";
    sql += ") AND ea2.alias_text != ea.alias_text LIMIT " + std::to_string(kAliasRows);

    auto conn = pool.acquire();
    if (!conn) return query;
    StatementInterrupt interrupt(stop, **conn);
    auto stmt = (*conn)->prepare(sql);  // one text per word count
    if (!stmt) return query;
    int index = 1;
    stmt->bind(index++, vault_id);
    for (const auto& word : words) stmt->bind(index++, word);
    const std::string lowered_query = to_lower_root(query);
    std::vector<std::string> terms;
    std::set<std::string> seen;
    while (true) {
        auto row = stmt->step();
        // Terms found before the error are dropped as well, so the expansion is whole or absent.
        if (!row) return query;
        if (!*row) break;
        // The canonical name comes again with each alias row of its entity, and `seen` keeps it to
        // one copy. Terms the query already contains, whatever their case, would add nothing.
        for (int column : {1, 2}) {
            std::string term = stmt->text(column);
            if (lowered_query.find(to_lower_root(term)) != std::string::npos) continue;
            if (seen.insert(term).second) terms.push_back(std::move(term));
        }
    }
    if (terms.empty()) return query;
    return query + " " + join(terms);
}

// Runs the numbered steps below in order. Validation, scope, version lookup, document load, tag
// and link failures end the request. A failed semantic search ends it just when semantic mode has
// nothing else to show, and failures of the keyword, graph and metadata searches are passed over.
// The result holds at most the effective limit, pinned documents first.
Result<std::vector<RetrievalResult>, AppError> hybrid_retrieve(const RetrievalService& service,
                                                               const db::PoolHandle& pool_handle,
                                                               const std::string& vault_id, RetrievalRequest request,
                                                               std::stop_token stop) {
    // The service's own read pool is preferred; the caller's pool stands in when there is none or
    // it is closed. Mapped page reads are asked for on the own pool alone.
    const bool own_reads = service.reads && !service.reads->is_closed();
    const db::PoolHandle& reads = own_reads ? service.reads : pool_handle;
    db::Pool& pool = *reads;
    const PageReads page_reads = own_reads ? PageReads::Mapped : PageReads::Copied;

    // 1. Admission: one permit for the whole call.
    auto permit = service.permits->acquire(stop);
    // The permit is a local declared before the keyword thread, so on an early return that thread
    // is joined first and the permit let go afterwards. A closed semaphore is an internal error;
    // other refusals are reported as a cancelled request.
    if (!permit) {
        if (permit.error() == RetrievalPermits::Refusal::Closed)
            return std::unexpected(AppError::internal("Retrieval search semaphore closed"));
        return std::unexpected(cancelled_error());
    }

    // 2. Validation.
    if (request.query.size() > kMaxQueryBytes)
        return std::unexpected(
            AppError::bad_request("Query text too long (max " + std::to_string(kMaxQueryBytes) + " bytes)"));
    if (request.session_context && request.session_context->size() > kMaxSessionContextBytes)
        return std::unexpected(AppError::bad_request("Session context too long (max " +
                                                     std::to_string(kMaxSessionContextBytes) + " bytes)"));
    // Ids beyond the maximum are dropped without an error, for pinned and excluded alike. The list
    // keeps the caller's order for step 22, and the set serves the lookups.
    std::vector<std::string> pinned_list(request.pinned_doc_ids.begin(),
                                         request.pinned_doc_ids.begin() +
                                             static_cast<std::ptrdiff_t>(std::min(request.pinned_doc_ids.size(), kMaxPinnedDocs)));
    const std::set<std::string> pinned(pinned_list.begin(), pinned_list.end());
    const std::unordered_set<std::string> excluded(
        request.excluded_doc_ids.begin(),
        request.excluded_doc_ids.begin() +
            static_cast<std::ptrdiff_t>(std::min(request.excluded_doc_ids.size(), kMaxExcludedDocs)));

    // 3-5. Alias expansion, search text, variants.
    const std::string expanded = expand_query_aliases(pool, vault_id, request.query, stop);
    // The expansion answers a stop with the plain query, so it has to be noticed here.
    TRY(check_stop(stop));
    // The session context widens the search text; the query as typed is handed to the variants
    // separately.
    const std::string search_text =
        request.session_context ? expanded + " " + *request.session_context : expanded;
    auto variants = build_query_variants(search_text, request.query, request.query_rewrites).texts;
    if (variants.size() > kMaxVariants) variants.resize(kMaxVariants);
    // Makes sure that there is a variant to search with, even if it is empty.
    if (variants.empty()) variants.emplace_back(trim_white_space(request.query));

    // 6-7. Sizes, mode, scope and the search filters.
    const std::size_t limit = effective_limit(request.limit);
    // With a limit of 20 this is 60, and the three searched variants then ask for 60, 30 and 30
    // hits.
    const std::size_t pool_size = candidate_pool_size(limit);
    const Mode mode = parse_mode(request.mode);
    const scope::ScopeFilter scope_filter = TRY(request_scope(request.filters));
    const auto keyword_filter = normalize_keyword_filters(request.filters, scope_filter);
    const auto semantic_filter = normalize_semantic_filters(request.filters, scope_filter);

    // 8. Keyword step: beside the semantic step, on a thread of its own, when both run (they
    // read on connections of their own and share nothing until their hits are joined).
    std::vector<KeywordHit> keyword_hits;
    // Carries a stop out of the keyword step, which may run on another thread and cannot return
    // from this function. Like keyword_hits it must not be read before the join.
    std::optional<AppError> keyword_stopped;
    auto keyword_step = [&] {
        std::unordered_map<std::string, std::size_t> by_chunk;
        for (std::size_t i = 0; i < variants.size() && i < kSearchedVariants; ++i) {
            auto hits = keyword_search(pool, vault_id, variants[i], keyword_filter, variant_limit(pool_size, i), stop);
            // A stop also makes the search fail, but just with a text, so the token is asked first
            // to tell it from a plain failure.
            if (auto go_on = check_stop(stop); !go_on) {
                keyword_stopped = go_on.error();
                return;
            }
            // A failed variant is passed over and the others still count.
            if (hits) merge_hits(keyword_hits, by_chunk, std::move(*hits), kKeywordWeights[i]);
        }
        sort_hits(keyword_hits);
    };
    // The step captures locals by reference. They are declared before the thread, so its
    // destructor joins while they still exist; move none of them below this line.
    std::jthread keyword_thread;  // joined before the hits are read, or on an early return
    if (mode != Mode::Semantic) {
        // Without an embedding service there is nothing to run beside, so the step runs right
        // here.
        if (mode != Mode::Keyword && service.embedding)
            keyword_thread = std::jthread(keyword_step);
        else
            keyword_step();
    }

    // 9-10. Semantic step.
    std::vector<SemanticHit> semantic_hits;
    // Set when at least one variant failed, even if others brought hits.
    bool semantic_failed = false;
    if (mode != Mode::Keyword && service.embedding) {
        QueryEmbedder embedder(*service.embedding, reads, vault_id);
        const std::size_t searched = std::min(variants.size(), kSearchedVariants);
        // Hands over the searched variants together, before the loop needs them one by one.
        embedder.prepare({variants.begin(), variants.begin() + static_cast<std::ptrdiff_t>(searched)}, stop);
        TRY(check_stop(stop));
        std::unordered_map<std::string, std::size_t> by_chunk;
        for (std::size_t i = 0; i < searched; ++i) {
            auto hits = semantic_search(embedder, pool, vault_id, variants[i], semantic_filter,
                                        variant_limit(pool_size, i), stop, page_reads);
            TRY(check_stop(stop));
            if (hits)
                merge_hits(semantic_hits, by_chunk, std::move(*hits), kSemanticWeights[i]);
            else
                semantic_failed = true;
        }
        sort_hits(semantic_hits);
    }
    // From here on both hit lists are read by this thread; without the join that would be a data
    // race.
    if (keyword_thread.joinable()) keyword_thread.join();
    if (keyword_stopped) return std::unexpected(std::move(*keyword_stopped));
    // Hits from one variant are enough to go on despite a failure in another. In hybrid mode the
    // other steps can still answer, so the failure is not reported there.
    if (mode == Mode::Semantic && semantic_failed && semantic_hits.empty())
        return std::unexpected(AppError::service_unavailable(
            "Semantic retrieval is unavailable because the embedding provider failed at runtime."));

    // 11. Versions to documents.
    std::vector<std::string> versions;
    for (const auto& hit : keyword_hits) versions.push_back(hit.doc_version_id);
    for (const auto& hit : semantic_hits) versions.push_back(hit.doc_version_id);
    // Both searches often return the same version, and unique removes just neighbours, hence the
    // sort.
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    const auto doc_of_version = TRY(lookup_doc_ids_by_version(pool, vault_id, versions, stop));

    // 12-13. The candidate table from the chunk hits.
    CandidateTable table;
    // Ranks count from 1 over the chunk hits. A hit whose version has no document, or whose
    // document is excluded, still uses up its rank.
    for (std::size_t p = 1; p <= keyword_hits.size(); ++p) {
        auto& hit = keyword_hits[p - 1];
        auto doc = doc_of_version.find(hit.doc_version_id);
        if (doc == doc_of_version.end() || excluded.contains(doc->second)) continue;
        auto& c = table.at(doc->second);
        c.keyword_rank = p;
        c.keyword_score = hit.score;
        c.result.matched_terms = hit.matched_terms;
        c.result.keyword_snippet = hit.snippet;
        c.result.highlighted_snippet = hit.highlighted_snippet;
        c.result.phrase_match = hit.phrase_match;
        c.result.doc_version_id = hit.doc_version_id;
        c.result.chunk_id = hit.chunk_id;
        // The first snippet stays, so keyword text goes before semantic text and both before the
        // metadata snippet.
        if (c.result.snippet.empty()) c.result.snippet = truncate_with_ellipsis(hit.snippet);
    }
    for (std::size_t p = 1; p <= semantic_hits.size(); ++p) {
        auto& hit = semantic_hits[p - 1];
        auto doc = doc_of_version.find(hit.doc_version_id);
        if (doc == doc_of_version.end() || excluded.contains(doc->second)) continue;
        auto& c = table.at(doc->second);
        c.semantic_rank = p;
        c.result.semantic_score = hit.score;
        // When both steps found the document, the result points to the semantic chunk, while
        // keyword_snippet and the matched terms remain from the keyword hit.
        c.result.doc_version_id = hit.doc_version_id;
        c.result.chunk_id = hit.chunk_id;
        if (c.result.snippet.empty()) c.result.snippet = truncate_with_ellipsis(hit.text);
    }

    // 14. Graph step (best effort).
    if (auto graph = graph_alias_search(pool, vault_id, variants, pool_size, scope_filter, stop)) {
        for (auto& hit : *graph) {
            if (excluded.contains(hit.doc_id)) continue;
            // May add a document that no chunk search found; its snippet is then still empty.
            auto& c = table.at(hit.doc_id);
            c.graph_rank = hit.rank;
            c.graph_score = hit.graph_score;
            c.result.top_entity_name = hit.top_entity_name;
            c.result.top_entity_id = hit.top_entity_id;
            c.result.relation_path = hit.relation_path;
            c.result.hop_distance = hit.hop_distance;
        }
    }
    // A stop during a best-effort step looks like an ordinary failure there and would be passed
    // over without this check.
    TRY(check_stop(stop));

    // 15. Metadata step (best effort).
    if (auto metadata = document_metadata_search(pool, vault_id, variants, pool_size, scope_filter, stop)) {
        for (std::size_t q = 1; q <= metadata->size(); ++q) {
            auto& hit = (*metadata)[q - 1];
            if (excluded.contains(hit.doc_id)) continue;
            auto& c = table.at(hit.doc_id);
            if (!c.keyword_rank) {
                // Metadata hits rank behind the chunk hits: after 40 keyword hits, the third
                // metadata hit gets rank 43. A document that already has a keyword rank keeps it.
                c.keyword_rank = keyword_hits.size() + q;
                if (!c.keyword_score) c.keyword_score = hit.score;
            }
            // From here on just gaps are filled, so what the chunk and graph steps set is kept.
            if (c.result.doc_type.empty()) c.result.doc_type = "source";
            if (c.result.title.empty()) c.result.title = hit.title;
            if (c.result.snippet.empty()) c.result.snippet = hit.snippet;
            if (!c.result.created_at) c.result.created_at = hit.created_ts;
            if (!c.loaded_doc_id) c.loaded_doc_id = hit.doc_id;
            if (!c.language_code) c.language_code = hit.language_code;
            if (!c.result.source_type_inner) c.result.source_type_inner = hit.source_type;
        }
    }
    TRY(check_stop(stop));

    // 16. Document fields; a candidate whose document was not loaded (deleted, archived or
    // draft session insight) is dropped.
    const auto loaded = TRY(load_candidate_documents(pool, vault_id, table.doc_ids(), stop));
    std::unordered_set<std::string> loaded_ids;
    for (const auto& fields : loaded) {
        // The loaded documents were asked for by the ids in the table, so this finds existing
        // candidates and adds none.
        apply_document_fields(table.at(fields.doc_id), fields);
        loaded_ids.insert(fields.doc_id);
    }
    table.retain([&](const DocumentCandidate& c) { return loaded_ids.contains(c.result.doc_id); });

    // 17. Candidate filters.
    if (request.filters) {
        // Stays without a value when no tags were asked for, which passes_filters takes as no tag
        // filter.
        std::optional<std::set<std::string>> tagged;
        if (request.filters->tags && !request.filters->tags->empty())
            tagged = TRY(filter_by_tags(pool, vault_id, table.doc_ids(), *request.filters->tags, stop));
        // Has to follow step 16, since type, project, dates and verification are not known for a
        // candidate before its document is loaded.
        table.retain([&](const DocumentCandidate& c) { return passes_filters(c, *request.filters, scope_filter, tagged); });
    }

    // 18. Scoring.
    std::vector<std::string> requested_languages;
    if (request.filters && request.filters->language_codes)
        for (const auto& code : *request.filters->language_codes)
            if (auto label = normalize_label(code); !label.empty()) requested_languages.push_back(std::move(label));
    // Read once, so that the ages of the candidates are measured from the same moment.
    const std::int64_t now = now_epoch_seconds();
    const int mode_number = mode_code(request.session_mode);
    for (auto& c : table.entries())
        c.result.score = score_candidate(c, service.tuning, now, mode_number, pinned, requested_languages);

    // 19. Links between imported notes.
    const auto links = TRY(count_wikilink_mentions(pool, vault_id, table.doc_ids(), stop));
    // Works on the score of step 18, so it cannot run earlier; documents without an entry in links
    // keep theirs.
    for (auto& c : table.entries())
        if (auto found = links.find(c.result.doc_id); found != links.end())
            c.result.score = link_bonus(c.result.score, found->second);

    // 20. Pinned first, then the diversified pick of the others.
    std::vector<PickEntry> pinned_group, others;
    // Moves the candidates out, so the table must not be used after this loop.
    for (auto& c : table.entries()) {
        if (pinned.contains(c.result.doc_id))
            pinned_group.push_back(PickEntry{std::move(c), {}});
        else
            others.push_back(make_pick_entry(std::move(c)));
    }
    sort_by_score(pinned_group);
    // Applied before sorting, and to the unpinned alone: pinned documents keep their scores.
    for (auto& e : others) e.candidate.result.score *= feature_multiplier(e.candidate);
    sort_by_score(others);
    // The sizes are unsigned, so the test avoids a wrap below zero. A limit of 10 with 3 pinned
    // leaves 7 slots; with 12 pinned it leaves none.
    const std::size_t slots = limit > pinned_group.size() ? limit - pinned_group.size() : 0;
    auto picks = select_others(std::move(others), slots, service.diversity_cap);
    TRY(check_stop(stop));

    // 21. Results.
    std::vector<RetrievalResult> first, second;
    std::unordered_set<std::string> returned;
    // Moves the result out first and reads the ranks for the label afterwards, which works because
    // they lie in the candidate, outside its result.
    auto finish = [](PickEntry& e, bool is_pinned) {
        RetrievalResult r = std::move(e.candidate.result);
        r.source = source_label(e.candidate);
        r.is_pinned = is_pinned;
        return r;
    };
    for (auto& e : pinned_group) {
        // The id must be noted before finish moves the result away.
        returned.insert(e.candidate.result.doc_id);
        first.push_back(finish(e, true));
    }
    for (auto& e : picks) second.push_back(finish(e, false));

    // 22. Pinned documents the searches did not bring, loaded together (a failed load
    // brings none of them).
    std::vector<std::string> missing_pinned;
    // Also catches pinned documents that were excluded or that step 17 dropped: they come back
    // here, subject to the source filters alone.
    for (const auto& doc_id : pinned_list)
        if (!returned.contains(doc_id)) missing_pinned.push_back(doc_id);
    std::unordered_map<std::string, DocumentFields> pinned_fields;
    if (!missing_pinned.empty()) {
        TRY(check_stop(stop));
        if (auto fields = load_candidate_documents(pool, vault_id, missing_pinned, stop))
            for (auto& f : *fields) pinned_fields.emplace(f.doc_id, std::move(f));
    }
    for (const auto& doc_id : missing_pinned) {
        // The pinned list may name a document twice; the second time it has already been returned.
        if (returned.contains(doc_id)) continue;
        auto found = pinned_fields.find(doc_id);
        // A pinned document that could not be loaded is left out without an error.
        if (found == pinned_fields.end()) continue;
        const auto& f = found->second;
        if (request.filters && !passes_source_filters(f.note_source_type, *request.filters)) continue;
        RetrievalResult r;
        r.doc_id = doc_id;
        r.doc_type = f.doc_type;
        r.title = f.title.value_or("");
        r.snippet = truncate_with_ellipsis(f.body.value_or(""));
        // No search ranked this document, so it gets a fixed score; its place comes from being
        // appended to the pinned group.
        r.score = 1.0f;
        r.source = "pinned";
        r.is_pinned = true;
        r.decision_id = f.decision_id;
        r.note_type = f.note_type;
        r.memory_category = f.memory_category;
        r.memory_status = f.memory_status;
        r.verification_state = f.verification_state;
        r.source_type_inner = f.source_type_inner;
        returned.insert(doc_id);
        first.push_back(std::move(r));
    }
    TRY(check_stop(stop));

    // 23. Output.
    for (auto& r : second) first.push_back(std::move(r));
    // Step 22 may have added documents after the slots were counted. With a limit of 10, 3 pinned,
    // 7 picks and 2 pinned loaded later make 12, and the cut takes the last 2 picks, which stand
    // at the end.
    if (first.size() > limit) first.resize(limit);
    return first;
}

// Runs hybrid_retrieve so that either the caller's stop or the end of the budget ends it. Both
// lead to one inner stop source, whose token is the one the steps watch.
Result<std::vector<RetrievalResult>, AppError> hybrid_retrieve_within(const RetrievalService& service,
                                                                      const db::PoolHandle& pool,
                                                                      const std::string& vault_id,
                                                                      RetrievalRequest request,
                                                                      std::chrono::milliseconds budget,
                                                                      std::stop_token outer) {
    std::stop_source source;
    struct Forward {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };
    // If the outer token is already stopped, the callback runs inside this constructor and the
    // search starts out stopped. It is declared after source and so is removed before source is
    // destroyed.
    std::stop_callback<Forward> forward(outer, Forward{&source});
    Deadline deadline(source, budget);
    auto result = hybrid_retrieve(service, pool, vault_id, std::move(request), source.get_token());
    // Checked before the result is used, because a run ended by the deadline returns the same
    // error as one the caller stopped. A result that was ready but came after the deadline is
    // reported as timed out too.
    if (deadline.expired()) return std::unexpected(AppError::service_unavailable(kTimedOutText));
    return result;
}

}  // namespace lumeth::retrieval
