/*
 * Keeps the state of an output review in the metadata of the output's version: cached claims,
 * cached voice findings, a log of runs and the hash of the input they belong to.
 * compute_review_input_hash fingerprints what is reviewed, store_review_cache saves results under
 * that hash, and load_review_state reads them back. check_review_rate_limit uses the same metadata
 * to limit how often a user may start one kind of run. Readers treat a damaged cache as absent,
 * while writers change the metadata inside an update callback.
 */
#include "lumeth/backend/services/output_review/state.h"

#include <chrono>

#include "lumeth/backend/services/outputs.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::output_review {
namespace {

// Every element an object that reads as T and passes `ok`; none otherwise.
template <typename T, typename Check>
std::optional<std::vector<T>> read_strict_list(const Json& value, Check ok) {
    if (!value.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // Checked separately because the record reader can also take an array, which these lists
        // must not contain.
        if (!element.is_object()) return std::nullopt;
        auto record = decode_json<T>(element);
        // One bad element rejects the list: three findings with an unknown severity in the second
        // give nothing, not two findings. An empty array is valid and gives an empty list.
        if (!record || !ok(element, *record)) return std::nullopt;
        out.push_back(std::move(*record));
    }
    return out;
}

template <typename T>
Json list_value(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(encode_json(item));
    return out;
}

// Returns a pointer into the object, or null if the key is absent. It must not be used after that
// member is erased or overwritten.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Fingerprints the version id, body and citations, so a change to one of them marks cached results
// as outdated. Version "v1" with the body "Hello" and citations "[]" hashes "v1::Hello::[]". A
// missing body hashes like an empty one, and only a missing version gives no hash.
std::optional<std::string> compute_review_input_hash(const outputs::OutputWithLatestVersion& output) {
    if (!output.latest_version) return std::nullopt;
    const auto& version = *output.latest_version;
    const std::string citations = outputs::citations_to_json(version.citations).value_or("[]");
    return sha256_hex(version.version_id + "::" + version.body.value_or("") + "::" + citations);
}

Result<std::string, AppError> require_review_version(std::optional<std::string> hash) {
    if (!hash) return std::unexpected(AppError::bad_request("Output has no version to review"));
    return std::move(*hash);
}

// The blank test decides only whether there is a body; the text is returned untrimmed.
Result<std::string, AppError> require_output_body(const outputs::OutputWithLatestVersion& output) {
    if (!output.latest_version || !output.latest_version->body || is_blank(*output.latest_version->body))
        return std::unexpected(AppError::bad_request("Output body is empty"));
    return *output.latest_version->body;
}

std::string truncate_review_body(std::string_view body) { return std::string(take_chars(body, kReviewBodyChars)); }

Json claim_candidates_to_value(const std::vector<OutputClaimCandidate>& candidates) { return list_value(candidates); }

Json voice_findings_to_value(const std::vector<VoiceFinding>& findings) { return list_value(findings); }

// Accepts just these three kinds, and a candidate of another kind makes the whole cache
// unreadable.
std::optional<std::vector<OutputClaimCandidate>> read_claim_candidates(const Json& value) {
    return read_strict_list<OutputClaimCandidate>(value, [](const Json&, const OutputClaimCandidate& c) {
        return c.kind == "principle" || c.kind == "belief" || c.kind == "preference";
    });
}

std::optional<std::vector<VoiceFinding>> read_voice_findings(const Json& value) {
    return read_strict_list<VoiceFinding>(
        value, [](const Json&, const VoiceFinding& f) { return f.severity == "info" || f.severity == "warning"; });
}

std::optional<std::vector<ReviewRunLogEntry>> read_run_log(const Json& value) {
    return read_strict_list<ReviewRunLogEntry>(value, [](const Json&, const ReviewRunLogEntry&) { return true; });
}

std::optional<ReviewState> review_state_from_metadata(const Json& metadata) {
    if (!metadata.is_object()) return std::nullopt;
    const Json* hash = member(metadata, kInputHashKey);
    // Without a hash the cached results cannot be tied to an input, so the whole state counts as
    // absent. The other members are optional, and a bad one does not discard the rest.
    if (!hash || !hash->is_string()) return std::nullopt;
    ReviewState state;
    state.review_input_hash = hash->get<std::string>();
    if (const Json* at = member(metadata, kTriggeredAtKey); at && at->is_string())
        state.review_auto_triggered_at = at->get<std::string>();
    // An unreadable cache ends up the same as a missing one.
    if (const Json* claims = member(metadata, kClaimsCacheKey)) state.review_claims_cache = read_claim_candidates(*claims);
    if (const Json* voice = member(metadata, kVoiceCacheKey)) state.review_voice_cache = read_voice_findings(*voice);
    if (const Json* principles = member(metadata, kVoicePrinciplesHashKey); principles && principles->is_string())
        state.voice_principles_hash = principles->get<std::string>();
    if (const Json* log = member(metadata, kRunLogKey))
        state.review_run_log = read_run_log(*log).value_or(std::vector<ReviewRunLogEntry>{});
    return state;
}

// An empty result means either no version or metadata without a usable hash; a failed read is an
// error instead.
Result<std::optional<ReviewState>, AppError> load_review_state(db::Pool& pool, const DocId& output_id) {
    auto latest = TRY(outputs::read_latest_version_metadata(pool, output_id));
    if (!latest) return std::optional<ReviewState>{};
    return review_state_from_metadata(latest->metadata);
}

Result<void, AppError> store_review_cache(db::Pool& pool, const std::string& version_id,
                                          const ReviewCacheUpdate& update) {
    TRY(outputs::update_version_metadata(pool, version_id, [&](Json& metadata) -> Result<void, AppError> {
        // Has to run before the new hash is written below, as it compares with the old one. If the
        // input changed, results not supplied now belong to the old text and are removed. With
        // "h1" stored and an update for "h2" that holds only claims, the voice cache and its
        // principles hash go; with "h1" again they stay.
        if (const Json* stored = member(metadata, kInputHashKey);
            stored && stored->is_string() && stored->get<std::string>() != update.review_input_hash) {
            if (!update.claims) metadata.erase(std::string(kClaimsCacheKey));
            if (!update.voice) {
                metadata.erase(std::string(kVoiceCacheKey));
                metadata.erase(std::string(kVoicePrinciplesHashKey));
            }
        }
        metadata[std::string(kInputHashKey)] = update.review_input_hash;
        metadata[std::string(kTriggeredAtKey)] = update.triggered_at;
        if (update.claims) metadata[std::string(kClaimsCacheKey)] = claim_candidates_to_value(*update.claims);
        if (update.voice) {
            metadata[std::string(kVoiceCacheKey)] = voice_findings_to_value(*update.voice);
            // The principles hash describes the voice findings stored with it, so new findings
            // without one must also remove the old hash.
            if (update.voice_principles_hash)
                metadata[std::string(kVoicePrinciplesHashKey)] = *update.voice_principles_hash;
            else
                metadata.erase(std::string(kVoicePrinciplesHashKey));
        }
        return {};
    }));
    return {};
}

// Checks the limit and records the attempt in one metadata update. Entries count only for the same
// user and kind. The input hash is logged but not compared, so a changed hash does not lift the
// limit.
Result<void, AppError> check_review_rate_limit(db::Pool& pool, const std::string& version_id,
                                               const std::string& review_input_hash, const UserId& user_id,
                                               std::string_view kind, std::int64_t window_seconds) {
    // Read once, so the cutoff and the logged time come from the same moment.
    const auto now = std::chrono::system_clock::now();
    const Instant cutoff = to_instant(now - std::chrono::seconds(window_seconds));
    const bool found = TRY(outputs::update_version_metadata(pool, version_id, [&](Json& metadata) -> Result<void, AppError> {
        std::vector<ReviewRunLogEntry> log;
        if (const Json* stored = member(metadata, kRunLogKey))
            log = read_run_log(*stored).value_or(std::vector<ReviewRunLogEntry>{});
        for (const auto& entry : log) {
            if (entry.user_id != user_id.str() || entry.kind != kind) continue;
            const auto at = parse_rfc3339(entry.attempted_at);
            // With a window of 60 seconds and an entry at 12:00:00, a try at 12:00:59 is refused
            // and one at 12:01:00 passes, as the entry is then no longer later than the cutoff. A
            // refusal returns before the log is changed, so it does not prolong the wait.
            if (at && *at > cutoff) return std::unexpected(AppError::too_many_requests(kRateLimitedMessage));
        }
        log.push_back(ReviewRunLogEntry{user_id.str(), std::string(kind), review_input_hash, format_rfc3339(now)});
        // New entries are appended, so the oldest are at the front and are dropped first; the
        // attempt just added stays.
        if (log.size() > kRunLogLimit) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kRunLogLimit));
        metadata[std::string(kRunLogKey)] = list_value(log);
        return {};
    }));
    if (!found) return std::unexpected(AppError::bad_request("Output has no version to review"));
    return {};
}

}  // namespace lumeth::output_review
