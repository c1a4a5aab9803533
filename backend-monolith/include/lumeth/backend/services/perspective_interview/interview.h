// The perspective interview: one question put to a chosen point of view inside a think
// session (an entity of the vault's graph, by id or by name; the user's claims of one
// kind; or the user's opinion profile). It gathers a bounded list of evidence for that
// point of view, asks the model to answer from that evidence alone as a small JSON record,
// and answers the synthesis with the evidence it rests on (a fixed text without evidence,
// and a fixed fallback when the model's answer cannot be read). Reads only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::perspective_interview {

inline constexpr std::size_t kMaxQuestionChars = 2000;
inline constexpr std::uint64_t kDefaultEvidence = 6;
inline constexpr std::uint64_t kMaxEvidence = 30;

// The point of view: {"type": tag, "data": {field: text}} ("opinion_profile" has no data).
struct PerspectiveAnchor {
    enum class Kind { Entity, EntityByName, ClaimCluster, OpinionProfile };
    Kind kind = Kind::OpinionProfile;
    std::string value;  // the entity id, the name or the claim kind as sent
};

struct InterviewRequest {
    std::string question;
    PerspectiveAnchor perspective;
    std::optional<std::uint64_t> max_evidence;
};

// One piece of evidence; doc_title is written as null when absent.
struct InterviewEvidence {
    std::string source_type;
    std::string source_id;
    std::string quoted_text;
    std::optional<std::string> doc_title;
    std::string relevance_note;
};
LUMETH_RECORD(InterviewEvidence, source_type, source_id, quoted_text, doc_title, relevance_note)

struct InterviewResponse {
    std::string session_id;
    std::string question;
    std::string perspective_label;
    std::string answer;
    std::vector<InterviewEvidence> evidence;
    std::string confidence;
    std::vector<std::string> caveats;
    std::string generated_at;
};
LUMETH_RECORD(InterviewResponse, session_id, question, perspective_label, answer, evidence, confidence, caveats,
              generated_at)

// The label "From '{name}' perspective (KG entity)" and the entity's quoted mentions
// (newest documents first), then its relations (newest first), at most `limit` in all.
// NotFound "Entity '{id}' not found"; Internal "Database error: {}".
Result<std::pair<std::string, std::vector<InterviewEvidence>>, AppError> collect_entity_evidence(
    db::Pool& pool, const VaultId& vault_id, const std::string& entity_id, std::int64_t limit);

// BadRequest "question is required" / "question too long (max 2000 chars)", NotFound
// "Session not found: {}", "No entity found matching name '{}'" or the entity's, the
// opinion profile's errors, Internal "Database error: {}", and a failed model call
// through app_error_from_llm.
Result<InterviewResponse, AppError> run_perspective_interview(const db::PoolHandle& pool, const VaultId& vault_id,
                                                              const UserId& user_id, const std::string& session_id,
                                                              const InterviewRequest& request,
                                                              const llm::LlmRouter& router, std::stop_token stop = {});

}  // namespace lumeth::perspective_interview

namespace lumeth {

// The anchor's JSON form: `type` and `data` in either order, other members ignored, the
// tag matched exactly, the variant's one text field required, a repeated member refused.
template <>
struct JsonCodec<perspective_interview::PerspectiveAnchor> {
    static Result<perspective_interview::PerspectiveAnchor, std::string> decode(const Json& j,
                                                                                const DecodeContext& ctx);
    static Json encode(const perspective_interview::PerspectiveAnchor& anchor);
};

}  // namespace lumeth

namespace lumeth::perspective_interview {
LUMETH_RECORD(InterviewRequest, question, perspective, max_evidence)
}
