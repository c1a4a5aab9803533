// Drafting evidence: the passages of the user's documents that outline and draft prompts
// show as numbered quoted blocks, and from which a draft's citations are made. Evidence
// comes from documents the user picked (their ids) or from one hybrid retrieval over the
// vault for the output's title and goal; the evidence route also judges whether the vault
// holds enough strong material. Reads only. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/outputs/records.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::outputs {

inline constexpr std::size_t kMaxPickedEvidence = 50;
inline constexpr std::size_t kDefaultEvidenceLimit = 20;
inline constexpr std::size_t kMaxEvidenceLimit = 100;
// Evidence is sufficient when at least kSufficientEvidenceCount entries score above
// kStrongEvidenceScore. Fused scores are reciprocal-rank sums (1/(60 + rank) per search,
// the semantic one weighted 1.2), so a hit of one search alone scores about 0.016 to 0.02
// and one found by both the keyword and the semantic search about 0.036: the bar is a hit
// that two searches agree on.
inline constexpr float kStrongEvidenceScore = 0.03f;
inline constexpr std::size_t kSufficientEvidenceCount = 3;
inline constexpr std::string_view kLimitedEvidenceWarning =
    "Limited evidence found. Consider adding more notes or sources about this topic.";

// One piece of evidence. anchor_id is written as null when absent; doc_version_id and
// chunk_id are left out.
struct EvidenceItem {
    std::string doc_id;
    std::string doc_type;
    std::string title;
    std::string snippet;
    float score = 0;
    std::string source;  // "provided" for picked documents, else retrieval's own label
    std::optional<std::string> anchor_id;
    Omittable<std::string> doc_version_id;
    Omittable<std::string> chunk_id;
};
LUMETH_RECORD(EvidenceItem, doc_id, doc_type, title, snippet, score, source, anchor_id, doc_version_id, chunk_id)

// The picked documents of the vault, at most the first kMaxPickedEvidence ids, in the order
// of the ids (a repeated id once; unknown, deleted and foreign ids left out), each with
// score 1.0 and source "provided". No ids: none, and nothing is read. Internal "Failed to
// fetch evidence docs: {}".
Result<std::vector<EvidenceItem>, AppError> fetch_evidence_for_doc_ids(db::Pool& pool, const VaultId& vault_id,
                                                                       const std::vector<std::string>& doc_ids);

// The search text: the query when it is not blank (as given), else the title, one blank
// and the goal when the goal is not blank, else the title.
std::string evidence_query_text(const std::optional<std::string>& query, const OutputWithLatestVersion& output);
// The given limit (kDefaultEvidenceLimit when none) within 1..kMaxEvidenceLimit.
std::size_t evidence_limit(std::optional<std::uint64_t> limit);

// One hybrid retrieval for the output in its vault ("writer" mode, the output itself left
// out), each result an item in the order given. Internal "Retrieval service unavailable"
// without a service; retrieval's errors as they are.
Result<std::vector<EvidenceItem>, AppError> retrieve_draft_evidence(const retrieval::RetrievalService* service,
                                                                    const db::PoolHandle& pool, const UserId& user_id,
                                                                    const OutputWithLatestVersion& output,
                                                                    std::optional<std::uint64_t> limit,
                                                                    const std::optional<std::string>& query);

struct RetrieveEvidenceRequest {
    std::optional<std::string> query;
    std::optional<std::uint64_t> limit;
};
LUMETH_RECORD(RetrieveEvidenceRequest, query, limit)

struct RetrieveEvidenceResponse {
    std::vector<EvidenceItem> evidence;
    bool has_sufficient_evidence = false;
    std::optional<std::string> warning;  // written as null when there is enough
};
LUMETH_RECORD(RetrieveEvidenceResponse, evidence, has_sufficient_evidence, warning)

// The evidence with its judgement.
RetrieveEvidenceResponse judge_evidence(std::vector<EvidenceItem> evidence);

// The evidence route: the vault's output (NotFound "Output not found: {id}" otherwise), one
// retrieval for it, the judgement.
Result<RetrieveEvidenceResponse, AppError> retrieve_evidence(const retrieval::RetrievalService* service,
                                                             const db::PoolHandle& pool, const UserId& user_id,
                                                             const VaultId& vault_id, const DocId& output_id,
                                                             const RetrieveEvidenceRequest& request);

}  // namespace lumeth::outputs
