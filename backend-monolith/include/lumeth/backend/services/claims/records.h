// The claim ledger's records: a claim (one statement a user holds) with its evidence items
// and entity links as every claims answer writes it, the kinds and verification states with
// their stored names, the inputs of the writing routes and the list query. Every record's
// JSON members follow its field order; optional fields are written as null, never left out.
// Pure values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::claims {

inline constexpr std::size_t kMaxStatementChars = 10000;  // statement and reasoning
inline constexpr std::size_t kMaxEvidenceItems = 20;
inline constexpr std::size_t kMaxSnippetChars = 5000;

enum class ClaimKind { Fact, Belief, Principle, Preference, Constraint, Hypothesis, Decision };
enum class VerificationState { Verified, Unverified, Disputed, Superseded };

// The stored (and answered) lower-case names.
std::string_view claim_kind_name(ClaimKind kind);
std::string_view verification_state_name(VerificationState state);

// The text lower-cased as a whole (full Unicode lower-casing, no trimming) must equal one
// of the names; else "Unknown claim kind: {text}" / "Unknown verification state: {text}".
Result<ClaimKind, std::string> parse_claim_kind(std::string_view text);
Result<VerificationState, std::string> parse_verification_state(std::string_view text);

// The allowed names of the texts held as plain strings.
inline constexpr std::string_view kClaimKinds[] = {"fact",       "belief",     "principle", "preference",
                                                   "constraint", "hypothesis", "decision"};
inline constexpr std::string_view kVerificationStates[] = {"verified", "unverified", "disputed", "superseded"};
inline constexpr std::string_view kConfidences[] = {"high", "medium", "low"};
inline constexpr std::string_view kScopes[] = {"workspace", "personal", "project"};
inline constexpr std::string_view kLinkRoles[] = {"subject", "object", "related"};

// One evidence item as answered (its ordinal and creation time stay in the table).
struct ClaimEvidence {
    std::string evidence_id;
    std::string source_type;
    std::string source_id;
    std::optional<std::string> chunk_id;
    std::optional<std::string> doc_version_id;
    std::string snippet_text;
};
LUMETH_RECORD(ClaimEvidence, evidence_id, source_type, source_id, chunk_id, doc_version_id, snippet_text)

// One entity link as answered; `role` is the stored text.
struct ClaimEntityLink {
    std::string link_id;
    std::string entity_id;
    std::string role;
};
LUMETH_RECORD(ClaimEntityLink, link_id, entity_id, role)

struct Claim {
    std::string claim_id;
    std::string vault_id;
    ClaimKind claim_kind = ClaimKind::Fact;
    std::string statement;
    std::optional<std::string> reasoning;
    std::string confidence;  // as stored
    VerificationState verification_state = VerificationState::Unverified;
    std::string scope;  // as stored
    std::optional<std::string> project_id;
    std::optional<std::string> source_type;
    std::optional<std::string> source_id;
    std::string asserted_at;
    std::optional<std::string> superseded_at;
    std::optional<std::string> superseded_by_id;
    std::optional<std::string> outcome_at;
    std::optional<std::string> outcome_notes;
    std::string owner_user_id;
    std::vector<ClaimEvidence> evidence;        // by ordinal
    std::vector<ClaimEntityLink> entity_links;  // by creation time
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(Claim, claim_id, vault_id, claim_kind, statement, reasoning, confidence, verification_state, scope,
              project_id, source_type, source_id, asserted_at, superseded_at, superseded_by_id, outcome_at,
              outcome_notes, owner_user_id, evidence, entity_links, created_at, updated_at)

// --- inputs --------------------------------------------------------------------------------

// An evidence item as the writers receive it; nothing of it is trimmed.
struct CreateClaimEvidenceInput {
    std::string source_type;
    std::string source_id;
    std::optional<std::string> chunk_id;
    std::optional<std::string> doc_version_id;
    std::string snippet_text;
};
LUMETH_RECORD(CreateClaimEvidenceInput, source_type, source_id, chunk_id, doc_version_id, snippet_text)

// An entity link as the writers receive it; no role means "related".
struct ClaimEntityLinkInput {
    std::string entity_id;
    std::optional<std::string> role;
};
LUMETH_RECORD(ClaimEntityLinkInput, entity_id, role)

struct CreateClaimInput {
    std::string claim_kind;
    std::string statement;
    std::optional<std::string> reasoning;
    std::optional<std::string> confidence;  // none: "medium"
    std::optional<std::string> scope;       // none: "workspace"
    std::optional<std::string> project_id;
    std::optional<std::string> source_type;
    std::optional<std::string> source_id;
    std::optional<std::vector<CreateClaimEvidenceInput>> evidence;
    // The entity links (named entity_ids on the wire although each item is a link).
    std::optional<std::vector<ClaimEntityLinkInput>> entity_ids;
};
LUMETH_RECORD(CreateClaimInput, claim_kind, statement, reasoning, confidence, scope, project_id, source_type, source_id,
              evidence, entity_ids)

// A change of a claim: each member given (not null) sets its column; none can clear one.
struct UpdateClaimInput {
    std::optional<std::string> statement;
    std::optional<std::string> reasoning;
    std::optional<std::string> confidence;
    std::optional<std::string> verification_state;
    std::optional<std::string> outcome_notes;
    std::optional<std::string> superseded_by_id;  // blank: remove the link
};
LUMETH_RECORD(UpdateClaimInput, statement, reasoning, confidence, verification_state, outcome_notes, superseded_by_id)

// The filters and the page of the claim list.
struct ClaimListQuery {
    std::optional<std::string> kind;
    std::optional<std::string> scope;
    std::optional<std::string> project_id;
    std::optional<std::string> verification_state;
    std::optional<std::int32_t> limit;   // 50 when absent, brought into 1..200
    std::optional<std::int32_t> offset;  // negative counts as 0
};
LUMETH_RECORD(ClaimListQuery, kind, scope, project_id, verification_state, limit, offset)

struct ClaimPage {
    std::vector<Claim> items;
    std::int64_t total = 0;  // every match, whatever the page
};
LUMETH_RECORD(ClaimPage, items, total)

}  // namespace lumeth::claims

namespace lumeth {

template <>
struct JsonCodec<claims::ClaimKind> {
    static Result<claims::ClaimKind, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(claims::ClaimKind v) { return std::string(claims::claim_kind_name(v)); }
};

template <>
struct JsonCodec<claims::VerificationState> {
    static Result<claims::VerificationState, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(claims::VerificationState v) { return std::string(claims::verification_state_name(v)); }
};

}  // namespace lumeth
