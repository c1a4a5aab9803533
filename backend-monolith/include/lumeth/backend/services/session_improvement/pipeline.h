// The improvement pipeline: looks back over one think session in fixed stages (context,
// evidence, reasoned synthesis, insight triplet, conflicts, memory suggestions, concept-map
// candidates, principle candidates) and returns the staged ImprovementBundle, stored as the
// session's newest bundle when asked (stage S8). Every stage after the context records its
// own failure in the bundle instead of failing the run. Stages run one after another in the
// caller's thread; no connection is held across a model call and nothing is locked, so
// two runs for one session each make their own bundle. Thread-safe.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/session_improvement/bundle.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::session_improvement {

inline constexpr std::int32_t kContextMessages = 100;
inline constexpr std::size_t kMaxCardReferences = 40;
inline constexpr std::size_t kGraphWindowMessages = 8;
inline constexpr std::size_t kGraphLineChars = 500;

// What stage S0 gathers for the later stages.
struct ImprovementContext {
    std::string topic;
    std::string purpose;
    std::vector<sessions::SessionMessage> messages;  // the newest 100, oldest first
    std::vector<retrieval::EvidenceRef> evidence_references;
    std::string reasoning_query;
    bool opinion_profile_available = false;
    std::vector<sessions::SessionMapNode> graph_nodes;  // visible nodes of the concept map
};

// Stage S0. Fails only when the session or its pinned assumptions cannot be loaded.
Result<ImprovementContext, AppError> gather_improvement_context(db::Pool& pool, const VaultId& vault_id,
                                                                const UserId& user_id, const SessionId& session_id);

// The evidence of S0: every pinned assumption's references, in order, then one "card"
// reference per distinct card the messages referenced (first seen first, at most 40).
std::vector<retrieval::EvidenceRef> collect_evidence_references(
    const std::vector<sessions::PinnedAssumption>& assumptions, const std::vector<sessions::SessionMessage>& messages);

// The display text a failed stage records; an Internal error's own message is never kept
// (the bundle is answered to the client): "Internal server error: An internal error occurred".
std::string stage_failure_text(const AppError& error);

// One run: the bundle with nine stage entries (S8 reports the storing), or the error of S0.
Result<ImprovementBundle, AppError> run_improvement_pipeline(const db::PoolHandle& pool, const VaultId& vault_id,
                                                             const UserId& user_id, const SessionId& session_id,
                                                             const retrieval::RetrievalService& retrieval,
                                                             const llm::LlmRouter& router, bool persist_bundle,
                                                             std::stop_token stop = {});

}  // namespace lumeth::session_improvement
