// The claim records: the stored names of kinds and verification states, and how a claim is
// written as JSON.
#include <gtest/gtest.h>

#include "lumeth/backend/services/claims/records.h"

namespace lumeth::claims {
namespace {

// Converts kind and state names both ways and writes a filled-in claim as JSON, without a server
// or database. Parsing ignores letter case but nothing else, and failures carry the text that was
// given.
TEST(ClaimRecords, KindsAndStatesParseByTheirLowerCaseNames) {
    struct Case {
        std::string text;
        std::string parsed;  // the name, or the error text
    };
    // Names are not trimmed here. " fact" fails, and its message has two blanks after the colon,
    // one from the message and one from the input. Callers that accept padded values must trim
    // them first.
    const Case kinds[] = {
        {"Belief", "belief"},
        {"DECISION", "decision"},
        {"hypothesis", "hypothesis"},
        {" fact", "Unknown claim kind:  fact"},
        {"opinion", "Unknown claim kind: opinion"},
        {"", "Unknown claim kind: "},
    };
    for (const auto& c : kinds) {
        auto kind = parse_claim_kind(c.text);
        // The name or the error ends up in one string, so a single column of the table covers both
        // outcomes.
        EXPECT_EQ(kind ? std::string(claim_kind_name(*kind)) : kind.error(), c.parsed) << c.text;
    }
    const Case states[] = {
        {"Superseded", "superseded"},
        {"VERIFIED", "verified"},
        {"pending", "Unknown verification state: pending"},
        {"disputed ", "Unknown verification state: disputed "},
    };
    for (const auto& c : states) {
        auto state = parse_verification_state(c.text);
        EXPECT_EQ(state ? std::string(verification_state_name(*state)) : state.error(), c.parsed) << c.text;
    }
}

// Comparing the whole text fixes the order of members and the form of unset ones.
TEST(ClaimRecords, EveryMemberIsWrittenInOrder) {
    Claim claim;
    claim.claim_id = "c";
    claim.claim_kind = ClaimKind::Preference;
    claim.verification_state = VerificationState::Disputed;
    // The two missing ids must appear as null rather than be left out.
    claim.evidence.push_back(ClaimEvidence{"e", "note", "d", std::nullopt, std::nullopt, "q"});
    claim.entity_links.push_back(ClaimEntityLink{"l", "n", "subject"});
    // Unset optional fields are written as null, while plain strings that were never set come out
    // as "".
    EXPECT_EQ(dump_json(encode_json(claim)),
              R"({"claim_id":"c","vault_id":"","claim_kind":"preference","statement":"","reasoning":null,)"
              R"("confidence":"","verification_state":"disputed","scope":"","project_id":null,"source_type":null,)"
              R"("source_id":null,"asserted_at":"","superseded_at":null,"superseded_by_id":null,"outcome_at":null,)"
              R"("outcome_notes":null,"owner_user_id":"","evidence":[{"evidence_id":"e","source_type":"note",)"
              R"("source_id":"d","chunk_id":null,"doc_version_id":null,"snippet_text":"q"}],)"
              R"("entity_links":[{"link_id":"l","entity_id":"n","role":"subject"}],"created_at":"","updated_at":""})");
}

}  // namespace
}  // namespace lumeth::claims
