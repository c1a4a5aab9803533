// The settings of graph extraction, read from the process settings (the environment) on
// every call, never cached: the chunk sizes and overlap, the per-call time limit and the
// number of calls in flight, the job time limit with its override, and the switch of the
// verification job. Also the time budget that bounds the extraction step: a monotonic
// deadline and the worker's stop token, which every waiting step of the extraction checks.
// Pure reads; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumeth::kg {

inline constexpr std::string_view kChunkMaxCharsVar = "KG_LLM_CHUNK_MAX_CHARS";
inline constexpr std::string_view kChunkMinCharsVar = "KG_LLM_CHUNK_MIN_CHARS";
inline constexpr std::string_view kChunkOverlapCharsVar = "KG_LLM_CHUNK_OVERLAP_CHARS";
inline constexpr std::string_view kChunkTimeoutSecsVar = "KG_LLM_CHUNK_TIMEOUT_SECS";
inline constexpr std::string_view kMaxConcurrentChunksVar = "KG_LLM_MAX_CONCURRENT_CHUNKS";
inline constexpr std::string_view kJobTimeoutSecsVar = "KG_EXTRACTION_JOB_TIMEOUT_SECS";
inline constexpr std::string_view kVerifyRelationsVar = "KG_VERIFY_RELATIONS";

inline constexpr std::uint64_t kDefaultChunkMaxChars = 15000;
inline constexpr std::uint64_t kDefaultChunkMinChars = 1500;
inline constexpr std::uint64_t kDefaultChunkOverlapChars = 400;
inline constexpr std::uint64_t kDefaultChunkTimeoutSecs = 240;
inline constexpr std::uint64_t kDefaultMaxConcurrentChunks = 3;
// The concurrency of the retry and split passes never exceeds this.
inline constexpr std::uint64_t kRetryConcurrencyCap = 2;
// The computed job time limit never exceeds this (an override may).
inline constexpr std::uint64_t kMaxComputedJobTimeoutSecs = 7200;
inline constexpr std::uint64_t kJobTimeoutBaseSecs = 180;

// What a value of 0 means for a setting.
enum class ZeroMeans { Zero, One };

// An unsigned 64-bit decimal number: an optional single leading "+", then one or more
// ASCII digits, nothing else (no blanks, no "-", no separators); none for anything else,
// an absent value or one above 2^64 - 1.
std::optional<std::uint64_t> parse_count(const std::optional<std::string>& value);

// The setting `name` by parse_count, `fallback` when unset or unparsable, 0 raised to 1
// when `zero` says so.
std::uint64_t read_count_setting(std::string_view name, std::uint64_t fallback, ZeroMeans zero);

std::uint64_t chunk_max_chars();        // 15000, 0 becomes 1
std::uint64_t chunk_min_chars();        // 1500, 0 becomes 1
std::uint64_t chunk_overlap_chars();    // 400, 0 stays 0
std::uint64_t chunk_timeout_secs();     // 240, 0 stays 0
std::uint64_t max_concurrent_chunks();  // 3, 0 becomes 1

// The job time limit override: parse_count of the value; 0 is an override too.
std::optional<std::uint64_t> parse_job_timeout_override(const std::optional<std::string>& value);
std::optional<std::uint64_t> job_timeout_override();

// The override when present; else chunk_timeout_secs() x ceil(ceil(bytes / max chars) /
// concurrency) x 3 + 180, at most 7200 (saturating at 7200 on overflow).
std::uint64_t compute_job_timeout_secs(std::optional<std::uint64_t> override_secs, std::size_t text_bytes);

// KG_VERIFY_RELATIONS: off when, trimmed, it is "false" or "no" (ASCII letters in any case)
// or "0"; on otherwise, unset included.
bool verification_enabled();

// --- the time budget --------------------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

// The marker of a step abandoned because its time limit passed.
struct TimeLimitElapsed {};
template <typename T>
using Bounded = std::expected<T, TimeLimitElapsed>;

// What bounds the waits of one extraction: the worker's stop token (shutdown) and the
// deadline of the job time limit (none: unbounded).
struct CallBudget {
    std::stop_token stop;
    std::optional<SteadyClock::time_point> deadline;

    bool elapsed(SteadyClock::time_point now) const { return deadline && now >= *deadline; }
};

// A budget whose deadline is `limit_secs` from now on the monotonic clock; a limit beyond
// the clock's range gives no deadline.
CallBudget budget_for(std::uint64_t limit_secs, std::stop_token stop);

// Runs `step` with a budget of `limit_secs` seconds: the step's own result, or
// TimeLimitElapsed when the deadline passed while it waited (the step has then abandoned
// every call in flight).
template <typename Step>
auto with_extraction_time_limit(std::uint64_t limit_secs, std::stop_token stop, Step&& step) {
    const CallBudget budget = budget_for(limit_secs, std::move(stop));
    return step(budget);
}

}  // namespace lumeth::kg
