/*
 * Gathers evidence for an output in two ways: from documents named by id, or from a hybrid search
 * of the output's vault. retrieve_evidence chains the second way: it loads the output, has
 * retrieve_draft_evidence search with a query and limit that fall back to defaults, and passes the
 * items to judge_evidence, which adds a warning when too few score high. Failures come back as an
 * AppError, and TRY hands them on to the caller.
 */
#include "lumeth/backend/services/outputs/evidence.h"

#include <algorithm>
#include <unordered_map>

#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/base/unicode.h"

namespace lumeth::outputs {

Result<std::vector<EvidenceItem>, AppError> fetch_evidence_for_doc_ids(db::Pool& pool, const VaultId& vault_id,
                                                                       const std::vector<std::string>& doc_ids) {
    std::vector<EvidenceItem> items;
    // No ids means an empty list, without taking a connection from the pool.
    if (doc_ids.empty()) return items;
    // Only the first kMaxPickedEvidence ids are used and the others are dropped without an error.
    // The min keeps the end iterator inside the list.
    const std::vector<std::string> used(doc_ids.begin(),
                                        doc_ids.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(doc_ids.size(), kMaxPickedEvidence)));
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to fetch evidence docs: ", conn.error());
    auto rows = documents::evidence_documents(**conn, vault_id.str(), used);
    if (!rows) return lumeth::internal_error("Failed to fetch evidence docs: ", rows.error());
    std::unordered_map<std::string, documents::EvidenceDocumentRow> found;
    // Keyed by id so that the loop below can follow the caller's order, whatever order the rows
    // came in. The pair builds its key before its value, so doc_id is copied before the row is
    // moved.
    for (auto& row : *rows) found.emplace(row.doc_id, std::move(row));
    for (const auto& id : used) {
        auto it = found.find(id);
        // An id without a row is skipped and leaves no gap, so later items move up one position.
        if (it == found.end()) continue;
        EvidenceItem item;
        item.doc_id = id;
        item.doc_type = std::move(it->second.doc_type);
        item.title = std::move(it->second.title);
        item.snippet = std::move(it->second.snippet);
        // No search ranked these items, so each gets the same fixed score.
        item.score = 1.0f;
        item.source = "provided";
        items.push_back(std::move(item));
        // The row's strings were moved out above. Erasing it means a repeated id finds nothing and
        // is skipped, instead of adding a second item with emptied fields.
        found.erase(it);
    }
    return items;
}

// The first usable text wins: a query that is not blank, then title and goal together, then the
// title alone.
std::string evidence_query_text(const std::optional<std::string>& query, const OutputWithLatestVersion& output) {
    if (query && !is_blank(*query)) return *query;
    if (output.goal && !is_blank(*output.goal)) return output.title + " " + *output.goal;
    return output.title;
}

std::size_t evidence_limit(std::optional<std::uint64_t> limit) {
    // No limit gives the default, 0 becomes 1, and anything above kMaxEvidenceLimit is cut to it.
    // The clamp works on 64 bits, before the value is narrowed to size_t.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(kDefaultEvidenceLimit), 1,
                                                              kMaxEvidenceLimit));
}

Result<std::vector<EvidenceItem>, AppError> retrieve_draft_evidence(const retrieval::RetrievalService* service,
                                                                    const db::PoolHandle& pool, const UserId& user_id,
                                                                    const OutputWithLatestVersion& output,
                                                                    std::optional<std::uint64_t> limit,
                                                                    const std::optional<std::string>& query) {
    // The service is dereferenced below, so a null one must end here with an error.
    if (!service) return std::unexpected(AppError::internal("Retrieval service unavailable"));
    retrieval::RetrievalRequest request;
    request.query = evidence_query_text(query, output);
    // The output's own document is excluded, so a draft is not offered its own text as evidence.
    request.excluded_doc_ids = {output.doc_id};
    request.session_mode = "writer";
    request.user_id = user_id.str();
    request.mode = "hybrid";
    request.limit = evidence_limit(limit);
    auto results = TRY(retrieval::hybrid_retrieve(*service, pool, output.vault_id, std::move(request)));
    std::vector<EvidenceItem> items;
    items.reserve(results.size());
    // The items keep the order of the search results; the strings are moved, so results must not
    // be read afterwards.
    for (auto& r : results) {
        EvidenceItem item;
        item.doc_id = std::move(r.doc_id);
        item.doc_type = std::move(r.doc_type);
        item.title = std::move(r.title);
        item.snippet = std::move(r.snippet);
        item.score = r.score;
        item.source = std::move(r.source);
        item.anchor_id = std::move(r.anchor_id);
        item.doc_version_id = std::move(r.doc_version_id);
        item.chunk_id = std::move(r.chunk_id);
        items.push_back(std::move(item));
    }
    return items;
}

RetrieveEvidenceResponse judge_evidence(std::vector<EvidenceItem> evidence) {
    // The comparison is strict: an item that scores exactly kStrongEvidenceScore does not count as
    // strong.
    const auto strong = std::count_if(evidence.begin(), evidence.end(),
                                      [](const EvidenceItem& item) { return item.score > kStrongEvidenceScore; });
    RetrieveEvidenceResponse response;
    response.has_sufficient_evidence = static_cast<std::size_t>(strong) >= kSufficientEvidenceCount;
    if (!response.has_sufficient_evidence) response.warning = std::string(kLimitedEvidenceWarning);
    // Moved only after the count above has read it. The items are returned even when they are too
    // few; the flag and the warning carry the verdict.
    response.evidence = std::move(evidence);
    return response;
}

Result<RetrieveEvidenceResponse, AppError> retrieve_evidence(const retrieval::RetrievalService* service,
                                                             const db::PoolHandle& pool, const UserId& user_id,
                                                             const VaultId& vault_id, const DocId& output_id,
                                                             const RetrieveEvidenceRequest& request) {
    // The output is loaded first because the search needs its title, goal, vault and document id;
    // if that fails, no search is run.
    auto output = TRY(load_vault_output(*pool, vault_id, output_id));
    auto evidence = TRY(retrieve_draft_evidence(service, pool, user_id, output, request.limit, request.query));
    return judge_evidence(std::move(evidence));
}

}  // namespace lumeth::outputs
