/*
 * Spreads calls over several provider accounts and passes over those that are cooling down after a
 * failure. Every request runs through rotate, which asks next_available for a member, makes the
 * call and records the outcome in that member's state. States and the round-robin counter can live
 * in a process-wide store under string keys, so rotators built anew for the same accounts keep
 * both cooldowns and turn. Each state is guarded by its own mutex, while the counter is atomic.
 */
#include "lumeth/providers/rotation/rotating_provider.h"

#include <algorithm>

namespace lumeth::llm {

using namespace std::chrono_literals;

RotationStateStore& RotationStateStore::process() {
    static RotationStateStore store;
    return store;
}

// The caller shares ownership of the state, so a rotator goes on using it even after clear has
// dropped the entry.
std::shared_ptr<RotationMemberState> RotationStateStore::member(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = members_[key];
    if (!slot) slot = std::make_shared<RotationMemberState>();
    return slot;
}

std::shared_ptr<std::atomic<std::size_t>> RotationStateStore::counter(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = counters_[key];
    if (!slot) slot = std::make_shared<std::atomic<std::size_t>>(0);
    return slot;
}

void RotationStateStore::clear() {
    std::lock_guard lock(mutex_);
    members_.clear();
    counters_.clear();
}

RotatingProvider::RotatingProvider(std::string name, std::vector<RotationMember> members,
                                   std::optional<std::string> counter_key, SteadyClock clock)
    : name_(std::move(name)), clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {
    // The first member's model stands for the whole rotation. It has to be read here, before the
    // loop moves the providers out.
    if (!members.empty()) model_ = members.front().provider->model();
    for (auto& m : members) {
        supports_streaming_ = supports_streaming_ && m.provider->supports_streaming();
        // Without a state key the cooldown is private to this rotator and is forgotten with it.
        auto state = m.state_key ? RotationStateStore::process().member(*m.state_key) : std::make_shared<RotationMemberState>();
        members_.push_back({std::move(m.provider), std::move(state)});
    }
    next_index_ = counter_key ? RotationStateStore::process().counter(*counter_key)
                              : std::make_shared<std::atomic<std::size_t>>(0);
}

RotatingProvider::RotatingProvider(std::string name, std::vector<ProviderHandle> members)
    : RotatingProvider(std::move(name), [&] {
          std::vector<RotationMember> out;
          for (auto& p : members) out.push_back({std::move(p), std::nullopt});
          return out;
      }()) {}

bool RotatingProvider::supports_embeddings() const {
    return std::any_of(members_.begin(), members_.end(), [](const Member& m) { return m.provider->supports_embeddings(); });
}

// The one model that every member which embeds asks for; absent when they differ, as the
// member that answers then tells.
std::optional<std::string> RotatingProvider::embedding_model() const {
    std::optional<std::string> shared;
    for (const auto& m : members_) {
        if (!m.provider->supports_embeddings()) continue;
        auto model = m.provider->embedding_model();
        // A member that embeds but names no model also makes the answer absent.
        if (!model || (shared && *shared != *model)) return std::nullopt;
        shared = std::move(model);
    }
    return shared;
}

// Absent means that the error is no reason to try another member. A retry-after sent with a rate
// limit is used as it stands, without the doubling or the cap below.
std::optional<std::chrono::milliseconds> RotatingProvider::cooldown_for(const LlmError& error, std::uint32_t failures) {
    std::chrono::milliseconds base{};
    switch (error.kind()) {
        case LlmError::Kind::RateLimited:
            if (error.retry_after_ms()) return std::chrono::milliseconds(*error.retry_after_ms());
            base = 60s;
            break;
        case LlmError::Kind::AuthError:
        case LlmError::Kind::ServiceOverloaded:
            base = 60s;
            break;
        case LlmError::Kind::NetworkError:
            base = 5s;
            break;
        default:
            return std::nullopt;
    }
    // Doubles the pause with each failure in a row, up to 32 times the base. With 5s the third
    // failure gives 5 * 4 = 20s and the sixth and later 160s; with 60s the fifth gives 960s, which
    // is cut to 900s.
    const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 5);
    return std::min<std::chrono::milliseconds>(base * (1LL << exponent), 900s);
}

std::optional<std::pair<std::size_t, ProviderHandle>> RotatingProvider::next_available() {
    const std::size_t n = members_.size();
    if (n == 0) return std::nullopt;
    const auto now = clock_();
    // The shared counter moves on once per call, so successive calls start at different members.
    // With three members and a start of 7 the order tried is 1, 2, 0.
    const std::size_t start = next_index_->fetch_add(1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t index = (start + i) % n;
        auto& state = *members_[index].state;
        std::lock_guard lock(state.mutex);
        // A lapsed cooldown is not cleared here and the failure count stays, so another failure
        // brings a longer pause; only a success resets both.
        if (!state.cooldown_until || now >= *state.cooldown_until) return std::make_pair(index, members_[index].provider);
    }
    return std::nullopt;
}

void RotatingProvider::record_failure(std::size_t index, const LlmError& error) {
    auto& state = *members_[index].state;
    std::lock_guard lock(state.mutex);
    // Stops at the maximum, because wrapping round to 0 would restart the back-off at its shortest
    // pause.
    if (state.consecutive_failures != UINT32_MAX) ++state.consecutive_failures;
    auto cooldown = cooldown_for(error, state.consecutive_failures);
    if (cooldown) state.cooldown_until = clock_() + *cooldown;
}

void RotatingProvider::record_success(std::size_t index) {
    auto& state = *members_[index].state;
    std::lock_guard lock(state.mutex);
    state.cooldown_until.reset();
    state.consecutive_failures = 0;
}

template <typename T, typename Op>
Result<T, LlmError> RotatingProvider::rotate(Op op) {
    const std::size_t n = members_.size();
    if (n == 0) return std::unexpected(LlmError::provider("no accounts available for rotation"));
    std::optional<LlmError> last;
    // Bounds the number of attempts, not the choice of members: one whose retry-after is zero is
    // free again at once and may be picked twice.
    for (std::size_t attempt = 0; attempt < n; ++attempt) {
        auto chosen = next_available();
        if (!chosen) break;
        auto result = op(*chosen->second);
        if (result) {
            record_success(chosen->first);
            return result;
        }
        // The count of 1 is only a probe, as the kind of error alone decides whether there is a
        // cooldown. Without one, the error goes straight to the caller and the member's state is
        // left untouched.
        if (!cooldown_for(result.error(), 1)) return result;
        record_failure(chosen->first, result.error());
        last = std::move(result).error();
    }
    if (last) return std::unexpected(std::move(*last));
    return std::unexpected(LlmError::provider("all rotated accounts are exhausted"));
}

Result<LlmResponse, LlmError> RotatingProvider::complete(LlmRequest request, std::stop_token stop) {
    // The request is passed on without a move, so it is still whole when the next member needs it.
    return rotate<LlmResponse>([&](LlmProvider& p) { return p.complete(request, stop); });
}
Result<Json, LlmError> RotatingProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                             std::stop_token stop) {
    return rotate<Json>([&](LlmProvider& p) { return p.complete_structured(request, schema, stop); });
}
Result<LlmStream, LlmError> RotatingProvider::stream(LlmRequest request, std::stop_token stop) {
    // Rotation covers opening the stream only. The member is recorded as a success once it returns
    // one, so an error met while reading does not lead to another member.
    return rotate<LlmStream>([&](LlmProvider& p) { return p.stream(request, stop); });
}
Result<EmbeddingResult, LlmError> RotatingProvider::embed(EmbeddingRequest request, std::stop_token stop) {
    return rotate<EmbeddingResult>([&](LlmProvider& p) { return p.embed(request, stop); });
}

}  // namespace lumeth::llm
