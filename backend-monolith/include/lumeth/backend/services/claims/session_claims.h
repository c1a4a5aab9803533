// The claims a think session feeds into the vault's ledger: the model's answer read as a
// list of claims, the normalised key that tells two statements apart, and the two writers
// (the claims extracted from a conversation, with their evidence; the items of the
// session's insight triplet promoted into claims). Each writer compares with the stored
// keys inside its IMMEDIATE transaction, so two concurrent runs store a claim once.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::claims {

inline constexpr std::size_t kMaxStatementBytes = 5000;

struct LlmClaim {
    std::string claim_kind;
    std::string statement;
    std::string reasoning;
    std::string confidence;
    std::string evidence_snippet;
};
LUMETH_RECORD(LlmClaim, claim_kind, statement, reasoning, confidence, evidence_snippet)

// ASCII letters lower-cased, every character that is no letter or number a space, white
// space collapsed and trimmed; empty when the text has no letter or digit.
std::string normalize_claim_key(std::string_view statement);
// "high" or "low" (trimmed, any ASCII case), else "medium".
std::string normalize_confidence(std::string_view confidence);
// The stored kind of a model's kind word; "belief" for an unknown or empty word.
std::string normalize_claim_kind(std::string_view kind);
// An object with a "claims" list, or an array whose first element is that list; white
// space may follow. A bare array of claims is refused. The reader's error text otherwise.
Result<std::vector<LlmClaim>, std::string> parse_claims_response(std::string_view text);

// Stores the claims whose key neither the session's stored claims nor an earlier claim of
// the list has, each with its evidence snippet, all or none. Gives the number stored.
// "Failed to begin transaction: {}", "Failed to insert claim: {}", "Failed to insert claim
// evidence: {}", "Failed to commit transaction: {}".
Result<std::size_t, std::string> store_session_claims(db::Pool& pool, const VaultId& vault_id,
                                                      const SessionId& session_id, const UserId& user_id,
                                                      const std::vector<LlmClaim>& claims);

struct TripletClaimItem {
    std::string text;        // trimmed, not blank
    std::string confidence;  // as found, "medium" when absent
};
// The items of one member ("assumptions", "tensions", "next_steps") of a raw triplet payload.
std::vector<TripletClaimItem> triplet_section_items(const Json& payload, std::string_view member);

struct TripletClaims {
    std::vector<TripletClaimItem> assumptions;
    std::vector<TripletClaimItem> tensions;
    std::vector<TripletClaimItem> next_steps;
};
// Promotes the items whose key none of the user's claims in the vault has (assumptions and
// next steps as hypotheses, tensions as beliefs), all or none. Gives the number stored.
Result<std::size_t, std::string> promote_triplet_claims(db::Pool& pool, const VaultId& vault_id,
                                                        const SessionId& session_id, const UserId& user_id,
                                                        const TripletClaims& items);

}  // namespace lumeth::claims
