// Outline generation, draft generation and polishing of an output, up to the start of the
// model's stream: the checks, the evidence, the author's session context, the switch to
// the generating status, the prompt and the streaming call; the run they give carries the
// finisher that turns the complete answer into a stored version and the closing events.
// A refused request changes nothing; once the status is generating, every way out (no
// stream starts, the stream fails or is dropped) puts it back through the status guard.
// A run is known to the deps' registry until it ends, so that stop_generation can stop it.
// Thread-safe; a run is driven by one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/outputs/generation.h"
#include "lumeth/backend/services/outputs/records.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"

namespace lumeth::outputs {

inline constexpr std::size_t kDraftEvidenceLimit = 30;
inline constexpr std::size_t kDraftEvidenceLimitWithSession = 15;
inline constexpr std::uint32_t kGenerationMaxTokens = 4000;
inline constexpr float kOutlineTemperature = 0.7f;
inline constexpr float kDraftTemperature = 0.7f;
inline constexpr float kPolishTemperature = 0.35f;

// Absent and null mean the same; an empty list means no evidence at all.
struct GenerateOutlineRequest {
    std::optional<std::vector<std::string>> evidence_doc_ids;
};
LUMETH_RECORD(GenerateOutlineRequest, evidence_doc_ids)

struct GenerateDraftRequest {
    std::optional<std::vector<OutlineItem>> outline;  // replaces the stored one, even when empty
    std::optional<std::vector<std::string>> evidence_doc_ids;
    std::optional<std::string> session_id;
};
LUMETH_RECORD(GenerateDraftRequest, outline, evidence_doc_ids, session_id)

struct PolishDraftRequest {
    std::string body;
    std::optional<std::string> instruction;
    std::optional<std::vector<Citation>> citations;
};
LUMETH_RECORD(PolishDraftRequest, body, instruction, citations)

// What the three generations use of the backend: the state (pool, providers), the one
// retrieval service and the generations that run.
struct DraftingDeps {
    AppState state;
    const retrieval::RetrievalService* retrieval = nullptr;
    std::shared_ptr<GenerationRegistry> running = std::make_shared<GenerationRegistry>();
};

// The answer of the stop route: whether a generation of the output was stopped (false when
// none ran, or the one that ran had stored its version already), and the output's status now.
struct StopGenerationResponse {
    std::string output_id;
    bool stopped = false;
    OutputStatus status = OutputStatus::Draft;
};
LUMETH_RECORD(StopGenerationResponse, output_id, stopped, status)

// The request's outline when it has one (even empty), else the latest version's, else none.
std::optional<std::vector<OutlineItem>> choose_draft_outline(const std::optional<std::vector<OutlineItem>>& requested,
                                                             const std::optional<OutputVersion>& latest);

// Each of these works for the caller `user_id` in the vault `vault_id` (the caller resolved
// it) on the output `output_id`: NotFound "Output not found: {id}" for an output that is
// missing, deleted or of another vault; the errors of the evidence loaders and of the
// status update as they are; the provider error's answer when no stream starts.
Result<GenerationRun, AppError> start_outline_generation(const DraftingDeps& deps, const UserId& user_id,
                                                         const VaultId& vault_id, const DocId& output_id,
                                                         const GenerateOutlineRequest& request);
// Also BadRequest "Outline is required to generate a draft".
Result<GenerationRun, AppError> start_draft_generation(const DraftingDeps& deps, const UserId& user_id,
                                                       const VaultId& vault_id, const DocId& output_id,
                                                       const GenerateDraftRequest& request);
// Also BadRequest "Draft body is required to polish a draft" and "Draft contains citation
// markers that are not available for polishing".
Result<GenerationRun, AppError> start_polish(const DraftingDeps& deps, const UserId& user_id, const VaultId& vault_id,
                                             const DocId& output_id, const PolishDraftRequest& request);

// Stops every generation of the output that runs and has stored nothing yet: none of them
// stores anything from now on, and the status goes back to draft (under each one's stamp,
// as the status guard would) before the answer. A generation that stores its version as
// the stop comes is waited for and left stored. NotFound as start_outline_generation.
[[nodiscard]] Result<StopGenerationResponse, AppError> stop_generation(const DraftingDeps& deps,
                                                                       const VaultId& vault_id,
                                                                       const DocId& output_id);

}  // namespace lumeth::outputs
