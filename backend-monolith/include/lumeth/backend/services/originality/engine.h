// The originality engine: inside a think session it proposes candidate theses (from the
// session's recent conversation, the user's stances, the stored insight triplet, the
// reasoning snapshot and full-text evidence of the vault), or drafts one thesis the user
// hands in as titled sections labelled by their grounding. One model call per request;
// the model points at evidence by its position in a numbered list. Reads only (the
// snapshot loader may drop a stale snapshot); thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::originality {

using session_snapshot::ExpansionEvidence;

inline constexpr std::size_t kMaxThesisChars = 5000;
inline constexpr std::size_t kMaxEvidenceItems = 12;

struct DraftThesisInput {
    std::string thesis;
    std::optional<std::string> source_type;
    std::optional<std::vector<std::string>> supporting_evidence_snippets;
};
LUMETH_RECORD(DraftThesisInput, thesis, source_type, supporting_evidence_snippets)

// The body of POST /think-sessions/:session_id/synthesize; {} asks for candidates.
struct SynthesizeInput {
    std::optional<std::string> topic;
    std::optional<std::uint64_t> max_theses;
    std::optional<DraftThesisInput> draft_thesis;
};
LUMETH_RECORD(SynthesizeInput, topic, max_theses, draft_thesis)

struct CandidateThesis {
    std::string id;
    std::string thesis;
    std::string source_type;  // tension_resolution, cross_domain_analogy, principle_driven, pattern_synthesis
    std::vector<ExpansionEvidence> supporting_evidence;
    std::string confidence;  // high, medium or low
};

struct DraftSection {
    std::string content;
    std::string grounding;  // cited_fact, synthesis, hypothesis or recommendation
};
LUMETH_RECORD(DraftSection, content, grounding)

struct ThesisDraft {
    std::string title;
    std::vector<DraftSection> sections;
    std::vector<std::string> principles_applied;
};
LUMETH_RECORD(ThesisDraft, title, sections, principles_applied)

struct OriginalityResult {
    std::string session_id;
    std::vector<CandidateThesis> candidate_theses;
    std::optional<ThesisDraft> draft;
    std::string generated_at;
};

// The kind when the text is exactly one of the four names.
std::optional<std::string> parse_thesis_source_type(const std::optional<std::string>& text);

// Up to 12 chunks of live documents of the vault matching the topic's words, each with an
// excerpt of its text; none without a searchable word. Internal "FTS retrieval error: {}".
Result<std::vector<ExpansionEvidence>, AppError> search_originality_evidence(db::Pool& pool, const VaultId& vault_id,
                                                                            std::string_view topic);
// One item per snippet the user sent: no document, kind "user_provided", "Evidence {n}".
std::vector<ExpansionEvidence> user_evidence_items(const std::vector<std::string>& snippets);
// The snapshot's evidence, then the hits, the first 12 of them.
std::vector<ExpansionEvidence> candidate_evidence(const std::optional<session_snapshot::ReasoningSnapshot>& snapshot,
                                                  const std::vector<ExpansionEvidence>& hits);

enum class EvidenceLineForm { Candidate, Draft };
// One cleaned line per item, numbered from 0, joined with line breaks; empty for none.
std::string render_evidence_block(const std::vector<ExpansionEvidence>& items, EvidenceLineForm form);

// Candidates (no draft_thesis) or the draft of one thesis. NotFound "Session not found:
// {}", BadRequest "draft_thesis.thesis cannot be empty" / "draft_thesis.thesis too long
// (max 5000 chars)", Internal for the loads, the search and unreadable answers, and a
// failed model call through app_error_from_llm.
Result<OriginalityResult, AppError> originality_engine(const SynthesizeInput& input, const db::PoolHandle& pool,
                                                       const VaultId& vault_id, const UserId& user_id,
                                                       const SessionId& session_id, const llm::LlmRouter& router,
                                                       std::stop_token stop = {});

// The answer object, members in their fixed order (draft null in candidate mode).
Json originality_response_json(const OriginalityResult& result);

}  // namespace lumeth::originality
