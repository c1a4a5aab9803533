// The review state of an output: what its reviews found, kept in the metadata object of
// the output version that was reviewed (through the outputs service), keyed by the review
// input hash of that version, with the run log that limits how often one user may run one
// kind of review. Also the guards every review shares (a version to review, a body that is
// not blank) and the cut of the draft that enters a prompt.
// Every write names the version it reviewed and is one guarded read-modify-write of that
// version's metadata, so a late review of an older version never touches a newer one, and
// two runs never pass the limit together or drop each other's cache. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/outputs/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::output_review {

// Metadata members of the review.
inline constexpr std::string_view kInputHashKey = "review_input_hash";
inline constexpr std::string_view kTriggeredAtKey = "review_auto_triggered_at";
inline constexpr std::string_view kRunLogKey = "review_run_log";
inline constexpr std::string_view kClaimsCacheKey = "review_claims_cache";
inline constexpr std::string_view kVoiceCacheKey = "review_voice_cache";
// The hash of the opinion digest the voice cache was computed from (read on the voice path only).
inline constexpr std::string_view kVoicePrinciplesHashKey = "review_voice_principles_hash";

inline constexpr std::size_t kRunLogLimit = 50;
inline constexpr std::size_t kReviewBodyChars = 12000;

// Kinds of run and their windows.
inline constexpr std::string_view kRunClaimsGet = "claims_get";
inline constexpr std::string_view kRunVoiceGet = "voice_get";
inline constexpr std::string_view kRunManual = "manual";
inline constexpr std::string_view kRunAuto = "auto";
inline constexpr std::int64_t kGetWindowSeconds = 900;
inline constexpr std::int64_t kManualWindowSeconds = 300;
inline constexpr std::int64_t kAutoWindowSeconds = 900;

inline constexpr const char* kRateLimitedMessage =
    "Review was run recently for this output. Please wait before trying again.";

// One claim the draft makes in the author's own voice.
struct OutputClaimCandidate {
    std::string candidate_id;
    std::string kind;  // "principle", "belief" or "preference"
    std::string statement;
    std::string draft_span_quote;
    std::string author_ownership_rationale;
    std::vector<std::int32_t> evidence_citation_numbers;
    std::string signature;
    bool already_suppressed = false;
};
LUMETH_RECORD(OutputClaimCandidate, candidate_id, kind, statement, draft_span_quote, author_ownership_rationale,
              evidence_citation_numbers, signature, already_suppressed)

// One place where the draft departs from the author's principles or beliefs.
struct VoiceFinding {
    std::string finding_id;
    std::string severity;  // "info" or "warning"
    std::string finding;
    std::string draft_span_quote;
    std::optional<std::string> conflicting_principle_label;  // null when none is named
    bool general_signal_only = false;
};
LUMETH_RECORD(VoiceFinding, finding_id, severity, finding, draft_span_quote, conflicting_principle_label,
              general_signal_only)

// One review run the limit let through, recorded before the run starts.
struct ReviewRunLogEntry {
    std::string user_id;
    std::string kind;
    std::string review_input_hash;
    std::string attempted_at;
};
LUMETH_RECORD(ReviewRunLogEntry, user_id, kind, review_input_hash, attempted_at)

// The cached review of a version.
struct ReviewState {
    std::string review_input_hash;
    std::optional<std::string> review_auto_triggered_at;
    std::optional<std::vector<OutputClaimCandidate>> review_claims_cache;
    std::optional<std::vector<VoiceFinding>> review_voice_cache;
    std::optional<std::string> voice_principles_hash;
    std::vector<ReviewRunLogEntry> review_run_log;
};

// --- pure pieces ------------------------------------------------------------------------

// SHA-256 (64 lower-case hex digits) of version id, "::", body, "::" and the citations as
// citations_to_json writes them ("[]" when that fails); none without a version.
std::optional<std::string> compute_review_input_hash(const outputs::OutputWithLatestVersion& output);
// The hash, or BadRequest "Output has no version to review".
Result<std::string, AppError> require_review_version(std::optional<std::string> hash);
// The latest version's body as it is, or BadRequest "Output body is empty" for none or a
// blank one.
Result<std::string, AppError> require_output_body(const outputs::OutputWithLatestVersion& output);
// The first kReviewBodyChars characters of `body`.
std::string truncate_review_body(std::string_view body);

Json claim_candidates_to_value(const std::vector<OutputClaimCandidate>& candidates);
Json voice_findings_to_value(const std::vector<VoiceFinding>& findings);
// Strict readers of stored lists: every element an object with every field of its type
// ("conflicting_principle_label" may be missing), the kinds and severities exactly their
// words, citation numbers 32-bit integers. One bad element makes the whole list unreadable.
std::optional<std::vector<OutputClaimCandidate>> read_claim_candidates(const Json& value);
std::optional<std::vector<VoiceFinding>> read_voice_findings(const Json& value);
std::optional<std::vector<ReviewRunLogEntry>> read_run_log(const Json& value);
// The state held in a metadata object; none without a string "review_input_hash".
std::optional<ReviewState> review_state_from_metadata(const Json& metadata);

// --- state on the database --------------------------------------------------------------

// The state of the output's latest version; none without a version or a stored hash.
[[nodiscard]] Result<std::optional<ReviewState>, AppError> load_review_state(db::Pool& pool, const DocId& output_id);

// What one review stores; an absent list leaves the stored one (unless it is stale).
struct ReviewCacheUpdate {
    std::string review_input_hash;
    std::string triggered_at;
    std::optional<std::vector<OutputClaimCandidate>> claims;
    std::optional<std::vector<VoiceFinding>> voice;
    std::optional<std::string> voice_principles_hash;  // stored with `voice`
};
// Writes the results into the metadata of `version_id`: the caches of another input hash
// that this update does not replace are dropped, the hash and time set, the given lists
// replace the stored ones whole; the run log and other members pass through. Nothing is
// written when the version is gone.
[[nodiscard]] Result<void, AppError> store_review_cache(db::Pool& pool, const std::string& version_id,
                                                        const ReviewCacheUpdate& update);

// Lets a run of `kind` by `user_id` go ahead and records it in the run log of `version_id`
// (the last kRunLogLimit entries kept), unless the same user ran the same kind on that
// version less than `window_seconds` ago: TooManyRequests kRateLimitedMessage, nothing
// written. BadRequest "Output has no version to review" when the version is gone.
[[nodiscard]] Result<void, AppError> check_review_rate_limit(db::Pool& pool, const std::string& version_id,
                                                             const std::string& review_input_hash,
                                                             const UserId& user_id, std::string_view kind,
                                                             std::int64_t window_seconds);

}  // namespace lumeth::output_review
