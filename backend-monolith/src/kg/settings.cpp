/*
 * Reads the numeric and on/off settings for graph extraction and derives time limits from them.
 * Missing or malformed numbers fall back to defaults, and settings used as divisors are lifted
 * from 0 to 1. The job timeout is an estimate from text size, chunk size and concurrency unless an
 * override is set, and budget_for turns a limit in seconds into a deadline.
 */
#include "lumeth/backend/kg/settings.h"

#include <limits>

#include "lumeth/base/settings.h"
#include "lumeth/base/unicode.h"

namespace lumeth::kg {

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the largest 64-bit value, 18446744073709551615, is accepted
        // and the same number ending in 6 is refused instead of wrapping.
        if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        out = out * 10 + d;
    }
    return out;
}

std::uint64_t read_count_setting(std::string_view name, std::uint64_t fallback, ZeroMeans zero) {
    const std::uint64_t value = parse_count(setting(name)).value_or(fallback);
    // Applies to the fallback as well as to a configured 0. compute_job_timeout_secs divides by
    // the chunk size and the concurrency, so both need ZeroMeans::One.
    if (value == 0 && zero == ZeroMeans::One) return 1;
    return value;
}

std::uint64_t chunk_max_chars() { return read_count_setting(kChunkMaxCharsVar, kDefaultChunkMaxChars, ZeroMeans::One); }
std::uint64_t chunk_min_chars() { return read_count_setting(kChunkMinCharsVar, kDefaultChunkMinChars, ZeroMeans::One); }
std::uint64_t chunk_overlap_chars() {
    return read_count_setting(kChunkOverlapCharsVar, kDefaultChunkOverlapChars, ZeroMeans::Zero);
}
std::uint64_t chunk_timeout_secs() {
    return read_count_setting(kChunkTimeoutSecsVar, kDefaultChunkTimeoutSecs, ZeroMeans::Zero);
}
std::uint64_t max_concurrent_chunks() {
    return read_count_setting(kMaxConcurrentChunksVar, kDefaultMaxConcurrentChunks, ZeroMeans::One);
}

std::optional<std::uint64_t> parse_job_timeout_override(const std::optional<std::string>& value) {
    return parse_count(value);
}

std::optional<std::uint64_t> job_timeout_override() { return parse_job_timeout_override(setting(kJobTimeoutSecsVar)); }

std::uint64_t compute_job_timeout_secs(std::optional<std::uint64_t> override_secs, std::size_t text_bytes) {
    // An override is returned as it is, without the cap, and 0 counts as a value.
    if (override_secs) return *override_secs;
    const std::uint64_t max_chars = chunk_max_chars();
    const std::uint64_t per_call = chunk_timeout_secs();
    const std::uint64_t concurrency = max_concurrent_chunks();
    const std::uint64_t length = text_bytes;
    // Both divisions round up. With 25000 bytes, 10000 per chunk, 2 at once and 60 seconds per
    // call, there are 3 chunks in 2 rounds, giving 60 x 2 x 3 + 180 = 540 seconds before the cap.
    const std::uint64_t chunks = length / max_chars + (length % max_chars != 0 ? 1 : 0);
    const std::uint64_t rounds = chunks / concurrency + (chunks % concurrency != 0 ? 1 : 0);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // t x r x 3 + 180, saturating: an absurd setting gives the cap.
    if (rounds != 0 && per_call > (kMax - kJobTimeoutBaseSecs) / 3 / rounds) return kMaxComputedJobTimeoutSecs;
    return std::min(per_call * rounds * 3 + kJobTimeoutBaseSecs, kMaxComputedJobTimeoutSecs);
}

bool verification_enabled() {
    const auto value = setting(kVerifyRelationsVar);
    if (!value) return true;
    const std::string trimmed = ascii_lower(trim_white_space(*value));
    // Only these three words switch verification off, in any case and with spaces around them; an
    // empty or unknown value leaves it on.
    return !(trimmed == "false" || trimmed == "no" || trimmed == "0");
}

CallBudget budget_for(std::uint64_t limit_secs, std::stop_token stop) {
    CallBudget budget{std::move(stop), std::nullopt};
    const auto now = SteadyClock::now();
    using Rep = SteadyClock::duration::rep;
    // Seconds left before the clock type runs out. A limit at or beyond that would overflow the
    // addition, so the budget then has no deadline and only the stop token remains.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - now).count();
    if (limit_secs < static_cast<std::uint64_t>(room))
        budget.deadline =
            now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(static_cast<Rep>(limit_secs)));
    return budget;
}

}  // namespace lumeth::kg
