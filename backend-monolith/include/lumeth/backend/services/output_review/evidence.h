// Evidence references, coaching questions and conflict judgements: the one definition of
// how an EvidenceRef and a CoachingQuestion are written (compact JSON, declared member
// order, absent ids as null) and read back (any member order, unknown members skipped, a
// repeated member refused, the positional array form accepted, only white space after the
// value), the model's verdict on a pair of evidence with its schema and acceptance test, and
// the request both conflict detectors (outputs and sessions) send for one judgement.
// Pure functions apart from judge_conflict, which calls the LLM; thread-safe.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::output_review {

using retrieval::CoachingQuestion;
using retrieval::EvidenceRef;

// The intents a coaching question may carry (exact, case-sensitive).
inline constexpr std::string_view kCoachingIntents[] = {"assumption_test", "scope_clarification", "constraint_check"};
// The policy name every judgement prompt opens with ("Policy: conflict_policy_v1").
inline constexpr std::string_view kConflictPolicyName = "conflict_policy_v1";
// Bytes of a model answer quoted in a parse failure (cut back to a character boundary).
inline constexpr std::size_t kAnswerPrefixBytes = 300;

// --- writers ----------------------------------------------------------------------------

// {"source_type":…,"source_id":…,"chunk_id":…|null,"doc_version_id":…|null,"snippet_text":…}
std::string serialize_evidence_ref(const EvidenceRef& ref);
// {"intent":…,"question":…,"expected_outcome":…}
std::string serialize_coaching_question(const CoachingQuestion& question);
// The same objects as values, for response bodies (the `coaching` member is null for none).
Json evidence_ref_value(const EvidenceRef& ref);
Json coaching_value(const std::optional<CoachingQuestion>& question);

// --- readers ----------------------------------------------------------------------------
// Errors are the JSON reader's: missing field, duplicate field, invalid type, invalid
// length, trailing characters or malformed JSON, with the place where it applies.

// One EvidenceRef from a parsed value (duplicates as recorded by the reader, when known).
Result<EvidenceRef, std::string> deserialize_evidence_ref(const Json& value, const DecodeContext& context = {});
// One record from a whole text.
Result<EvidenceRef, std::string> parse_evidence_ref(std::string_view text);
Result<CoachingQuestion, std::string> parse_coaching_question(std::string_view text);

// The model's verdict on whether two pieces of evidence contradict each other.
struct LlmConflictResponse {
    bool contradiction = false;
    std::string confidence;  // the schema asks for "low", "medium" or "high"; any text is read
    std::string summary;
    EvidenceRef evidence_a;  // for output conflicts: the draft
    EvidenceRef evidence_b;  // the knowledge-base item
    std::optional<CoachingQuestion> coaching_question;
};
LUMETH_RECORD(LlmConflictResponse, contradiction, confidence, summary, evidence_a, evidence_b, coaching_question)

// One verdict from a whole text (fences already stripped). In the array form all six
// values must be there, the coaching question as a value or null.
Result<LlmConflictResponse, std::string> parse_conflict_response(std::string_view text);

// --- schema and checks ------------------------------------------------------------------

// The JSON Schema of the verdict, built in code.
Json conflict_judgement_schema();
// A schema as the prompts carry it: two-space indentation, one member or element a line,
// the members of every object in ascending byte order of their names.
std::string render_schema(const Json& schema);

// The trimmed snippet has 20 to 500 characters and the trimmed source id and type are not
// empty; the ids of chunk and version play no part.
bool is_valid_evidence_ref(const EvidenceRef& ref);
// "high" for "note" and "insight", "low" for everything else (exact, case-sensitive),
// by the evidence tier table of retrieval.
std::string evidence_ref_tier(std::string_view source_type);
// The question as it came when its intent is one of kCoachingIntents and its question and
// expected outcome are not blank; otherwise none.
std::optional<CoachingQuestion> validate_coaching_question(std::optional<CoachingQuestion> question);
// The assumption test that asks which evidence supports `claim` (trimmed).
CoachingQuestion fallback_coaching_question(std::string_view claim);
// Contradiction true, confidence exactly "high", a summary that is not blank, and both
// evidence references valid.
bool accept_conflict_verdict(const LlmConflictResponse& verdict);

// --- the judgement call -----------------------------------------------------------------

// The fixed system prompt of a judgement (thirteen lines, no final line feed).
std::string conflict_judgement_system_prompt();
// The request of one judgement: the system prompt and `user_prompt`, 1200 tokens at most,
// temperature 0.2.
llm::LlmRequest conflict_judgement_request(std::string user_prompt);
// Sends the request through routing as structured work for `user`; the answer's text.
Result<std::string, llm::LlmError> judge_conflict(const llm::LlmRouter& router, const UserId& user,
                                                  std::string user_prompt);

// The first kAnswerPrefixBytes bytes of a model answer, never splitting a character.
std::string answer_prefix(std::string_view answer);

// The prompt builders' pieces: lines joined by line feeds, and {"type":"string","maxLength":n}.
std::string join_lines(std::initializer_list<std::string_view> lines);
Json string_schema(int max_length);

}  // namespace lumeth::output_review
