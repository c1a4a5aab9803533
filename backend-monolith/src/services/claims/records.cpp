#include "lumeth/backend/services/claims/records.h"

#include <array>

#include "lumeth/base/unicode.h"

namespace lumeth::claims {
namespace {

constexpr std::array kKinds = {ClaimKind::Fact,       ClaimKind::Belief,     ClaimKind::Principle,
                               ClaimKind::Preference, ClaimKind::Constraint, ClaimKind::Hypothesis,
                               ClaimKind::Decision};
constexpr std::array kStates = {VerificationState::Verified, VerificationState::Unverified, VerificationState::Disputed,
                                VerificationState::Superseded};

}  // namespace

std::string_view claim_kind_name(ClaimKind kind) { return kClaimKinds[static_cast<std::size_t>(kind)]; }

std::string_view verification_state_name(VerificationState state) {
    return kVerificationStates[static_cast<std::size_t>(state)];
}

Result<ClaimKind, std::string> parse_claim_kind(std::string_view text) {
    const std::string lowered = to_lower_root(text);
    for (ClaimKind kind : kKinds)
        if (claim_kind_name(kind) == lowered) return kind;
    return std::unexpected("Unknown claim kind: " + std::string(text));
}

Result<VerificationState, std::string> parse_verification_state(std::string_view text) {
    const std::string lowered = to_lower_root(text);
    for (VerificationState state : kStates)
        if (verification_state_name(state) == lowered) return state;
    return std::unexpected("Unknown verification state: " + std::string(text));
}

}  // namespace lumeth::claims

namespace lumeth {

Result<claims::ClaimKind, std::string> JsonCodec<claims::ClaimKind>::decode(const Json& j, const DecodeContext& ctx) {
    auto text = JsonCodec<std::string>::decode(j, ctx);
    if (!text) return std::unexpected(std::move(text).error());
    return claims::parse_claim_kind(*text);
}

Result<claims::VerificationState, std::string> JsonCodec<claims::VerificationState>::decode(const Json& j,
                                                                                            const DecodeContext& ctx) {
    auto text = JsonCodec<std::string>::decode(j, ctx);
    if (!text) return std::unexpected(std::move(text).error());
    return claims::parse_verification_state(*text);
}

}  // namespace lumeth
