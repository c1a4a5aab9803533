// The review run of a completed output and its summary. A run reviews the latest version's
// claims and voice and detects its conflicts side by side (each on a thread of its own, or
// inline when no thread can start), then caches what succeeded on that version. An
// unchanged version answers from the cache without any LLM call; runs are rate-limited per
// user and kind. The summary reports the cached state and counts without running anything.
// Thread-safe; no lock or connection is held across an LLM call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::output_review {

struct TriggerReviewRequest {
    std::optional<bool> force;  // true: a "manual" run even when the cache matches
};
LUMETH_RECORD(TriggerReviewRequest, force)

struct TriggerResult {
    bool triggered = false;
    std::string review_input_hash;
    std::int64_t claims_count = 0;
    std::int64_t conflicts_count = 0;
    std::int64_t voice_findings_count = 0;
    // The reviews of this run that failed ("claims", "voice", "conflicts"); written only
    // when there are some.
    std::vector<std::string> failed_reviews;
};
Json trigger_result_json(const TriggerResult& result);

// BadRequest "Review is only available for completed outputs." / "Output has no version to
// review"; TooManyRequests for a run of the same kind by the same user within its window;
// BadGateway "Review failed: the model could not be reached" when every review failed (the
// attempt stays in the run log, nothing is cached).
[[nodiscard]] Result<TriggerResult, AppError> trigger_output_review(db::Pool& pool, const llm::LlmRouter& router,
                                                                    const VaultId& vault_id, const UserId& user_id,
                                                                    const DocId& output_id, bool force);

struct ReviewSummary {
    std::string output_id;
    std::optional<std::string> review_input_hash;
    std::optional<std::string> review_auto_triggered_at;
    std::int64_t claims_count = 0;
    std::int64_t conflicts_count = 0;
    std::int64_t voice_findings_count = 0;
};
LUMETH_RECORD(ReviewSummary, output_id, review_input_hash, review_auto_triggered_at, claims_count, conflicts_count,
              voice_findings_count)
[[nodiscard]] Result<ReviewSummary, AppError> get_output_review(db::Pool& pool, const VaultId& vault_id,
                                                                const DocId& output_id);

}  // namespace lumeth::output_review
