/*
 * Runs the three reviews of a completed output (claims, conflicts, voice) and reports their
 * counts. A trigger first hashes the review input and answers from the stored state when that hash
 * is unchanged. Otherwise it passes the rate limit, runs the reviews in parallel, and stores
 * claims and voice findings under the hash and version taken before the run. Conflicts are not
 * part of that cache update: their count comes from the conflicts pending in the database, on the
 * cached path, after a run and in the summary alike.
 */
#include "lumeth/backend/services/output_review/trigger.h"

#include <functional>
#include <system_error>
#include <thread>

#include "lumeth/backend/services/output_conflicts.h"
#include "lumeth/backend/services/output_review/claims.h"
#include "lumeth/backend/services/output_review/conflicts.h"
#include "lumeth/backend/services/output_review/state.h"
#include "lumeth/backend/services/output_review/voice.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::output_review {
namespace {

// Runs the jobs side by side, each on a thread of its own; a job whose thread cannot start
// runs here, after the others started. Returns when all are done.
void run_together(const std::vector<std::function<void()>>& jobs) {
    // The destructors of these jthreads do the joining when the function ends, so the caller's
    // locals that the jobs write to stay alive until then. A job has to hand back its failures as
    // values: an exception that escapes on a thread ends the process.
    std::vector<std::jthread> threads;
    std::vector<const std::function<void()>*> inline_jobs;
    for (const auto& job : jobs) {
        try {
            threads.emplace_back(job);
        } catch (const std::system_error&) {
            inline_jobs.push_back(&job);
        }
    }
    for (const auto* job : inline_jobs) (*job)();
}

Result<std::int64_t, AppError> pending_count(db::Pool& pool, const VaultId& vault_id, const DocId& output_id) {
    auto pending = TRY(output_conflicts::list_output_conflicts(pool, vault_id, output_id, std::string("pending")));
    return static_cast<std::int64_t>(pending.size());
}

}  // namespace

Json trigger_result_json(const TriggerResult& result) {
    Json j = Json::object();
    j["triggered"] = result.triggered;
    j["review_input_hash"] = result.review_input_hash;
    j["claims_count"] = result.claims_count;
    j["conflicts_count"] = result.conflicts_count;
    j["voice_findings_count"] = result.voice_findings_count;
    // The key is left out when the list is empty, as on the cached path, which adds no names.
    if (!result.failed_reviews.empty()) j["failed_reviews"] = result.failed_reviews;
    return j;
}

Result<TriggerResult, AppError> trigger_output_review(db::Pool& pool, const llm::LlmRouter& router,
                                                      const VaultId& vault_id, const UserId& user_id,
                                                      const DocId& output_id, bool force) {
    const auto output = TRY(outputs::load_vault_output(pool, vault_id, output_id));
    if (output.status != outputs::OutputStatus::Complete)
        return std::unexpected(AppError::bad_request("Review is only available for completed outputs."));
    // Has to stay ahead of the latest_version access below, which has no check of its own.
    const std::string hash = TRY(require_review_version(compute_review_input_hash(output)));
    const std::string version_id = output.latest_version->version_id;

    TriggerResult result;
    result.review_input_hash = hash;
    if (!force) {
        const auto state = TRY(load_review_state(pool, output_id));
        // An equal hash means the review input is the one already reviewed, so the stored results
        // stand and triggered is not set. Cached claims are filtered again, so their count can be
        // lower than the number stored.
        if (state && state->review_input_hash == hash) {
            result.conflicts_count = TRY(pending_count(pool, vault_id, output_id));
            if (state->review_claims_cache)
                result.claims_count = static_cast<std::int64_t>(
                    TRY(filter_claim_candidates(pool, vault_id, *state->review_claims_cache)).size());
            if (state->review_voice_cache)
                result.voice_findings_count = static_cast<std::int64_t>(state->review_voice_cache->size());
            return result;
        }
    }

    // force skips the cache but not the limit; it changes the kind of run and the time window that
    // are checked. A refused trigger starts no review.
    TRY(check_review_rate_limit(pool, version_id, hash, user_id, force ? kRunManual : kRunAuto,
                                force ? kManualWindowSeconds : kAutoWindowSeconds));

    // Each job writes its own optional, so the threads need no lock. run_together returns after
    // all three are filled, which makes the unchecked dereferences below valid.
    std::optional<Result<std::vector<OutputClaimCandidate>, AppError>> claims;
    std::optional<Result<VoiceReview, AppError>> voice;
    std::optional<Result<std::vector<output_conflicts::OutputConflict>, AppError>> conflicts;
    run_together({
        [&] { claims = review_output_claims(pool, router, vault_id, user_id, output_id); },
        [&] { conflicts = detect_output_conflicts(pool, router, vault_id, user_id, output_id); },
        [&] { voice = review_output_voice(pool, router, vault_id, user_id, output_id); },
    });
    if (!*claims) result.failed_reviews.push_back("claims");
    if (!*voice) result.failed_reviews.push_back("voice");
    if (!*conflicts) result.failed_reviews.push_back("conflicts");
    // Nothing usable came back: an empty cache would pass for a clean draft.
    if (result.failed_reviews.size() == 3)
        return std::unexpected(AppError::bad_gateway("Review failed: the model could not be reached"));

    ReviewCacheUpdate update;
    update.review_input_hash = hash;
    // A failed review leaves its field unset rather than storing an empty list. If voice alone
    // fails, failed_reviews is ["voice"], the claims are still stored and voice_findings_count is
    // 0.
    if (*claims) update.claims = TRY(filter_claim_candidates(pool, vault_id, std::move(**claims)));
    if (*voice) {
        update.voice = std::move((*voice)->findings);
        update.voice_principles_hash = std::move((*voice)->principles_hash);
    }
    update.triggered_at = now_rfc3339();
    // The results go to the version that was reviewed, whatever is latest by now; a failed
    // store is not the run's failure.
    static_cast<void>(store_review_cache(pool, version_id, update));

    result.triggered = true;
    result.claims_count = update.claims ? static_cast<std::int64_t>(update.claims->size()) : 0;
    result.voice_findings_count = update.voice ? static_cast<std::int64_t>(update.voice->size()) : 0;
    // Takes what is pending now, not the size of the detection's result. A failed count gives 0
    // here because the run itself is done; on the cached path it is an error.
    result.conflicts_count = pending_count(pool, vault_id, output_id).value_or(0);
    return result;
}

Result<ReviewSummary, AppError> get_output_review(db::Pool& pool, const VaultId& vault_id, const DocId& output_id) {
    // Loaded for its error alone: the state below is looked up by output id without the vault.
    TRY(outputs::load_vault_output(pool, vault_id, output_id));
    const auto state = TRY(load_review_state(pool, output_id));
    ReviewSummary summary;
    summary.output_id = output_id.str();
    summary.conflicts_count = TRY(pending_count(pool, vault_id, output_id));
    // Without a stored state the summary holds the output id and the pending conflicts; the other
    // fields keep their initial values.
    if (!state) return summary;
    summary.review_input_hash = state->review_input_hash;
    summary.review_auto_triggered_at = state->review_auto_triggered_at;
    if (state->review_claims_cache)
        summary.claims_count =
            static_cast<std::int64_t>(TRY(filter_claim_candidates(pool, vault_id, *state->review_claims_cache)).size());
    if (state->review_voice_cache) summary.voice_findings_count = static_cast<std::int64_t>(state->review_voice_cache->size());
    return summary;
}

}  // namespace lumeth::output_review
