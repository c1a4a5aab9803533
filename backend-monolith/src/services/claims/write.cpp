/*
 * Creates, updates and soft-deletes claims, and swaps out their evidence and entity links. Changes
 * of several statements share one path: begin_write opens a transaction, ownership and references
 * are checked on that same connection, the rows are written and commit ends it. TRY hands the
 * first error straight to the caller, and the WriteTx then goes out of scope uncommitted, so no
 * half of a change is kept. A change to an existing claim has to pass claim_owned_by before its
 * first write. Insert and update finish by reading the claim back through load_claim.
 */
#include "lumeth/backend/services/claims/write.h"

#include <set>

#include <fmt/format.h>

#include "lumeth/backend/services/claims/checks.h"
#include "lumeth/backend/services/claims/read.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::claims {
namespace {

// A pooled connection with an IMMEDIATE transaction on it; the transaction is declared
// last so it ends (rolled back unless committed) before the connection goes back.
struct WriteTx {
    db::PooledConnection conn;
    db::Transaction tx;
    db::Connection& c() const { return *conn; }
};

// IMMEDIATE takes the write lock here and not at the first INSERT or UPDATE, so what is read
// through the returned WriteTx cannot be changed by another writer before commit. Other writers
// are held off for as long as the WriteTx lives, so keep work that needs no database outside it.
Result<WriteTx, AppError> begin_write(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    return WriteTx{std::move(*conn), std::move(*tx)};
}

// Nothing written through w is kept until this succeeds, so it has to be the last database step,
// and its error must reach the caller before any result does.
Result<void, AppError> commit(WriteTx& w) {
    if (auto r = w.tx.commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

// Runs a statement that must succeed; its failure is Internal "{context}{database error}".
template <typename... Args>
Result<void, AppError> run(db::Connection& conn, std::string_view context, std::string_view sql, const Args&... args) {
    // Only failure to run counts as an error. The number of rows touched is not looked at, so an
    // UPDATE that matches no row is still a success.
    if (auto r = conn.execute(sql, args...); !r) return lumeth::internal_error(context, r.error());
    return {};
}

// What a caller may need of the row as it was before the change: apply_claim_update compares this
// state with the new one, while the other callers use claim_owned_by for its checks alone.
struct OwnedClaim {
    std::string verification_state;
};

// The claim as its owner may change it: NotFound when the caller cannot see it, Forbidden
// with `not_owner` when the caller is not its owner.
Result<OwnedClaim, AppError> claim_owned_by(db::Connection& conn, const VaultId& vault_id, const UserId& caller,
                                            const ClaimId& claim_id, std::string_view not_owner) {
    auto stmt = conn.prepare(
        "SELECT c.verification_state, c.owner_user_id FROM claim c WHERE c.claim_id = ? AND c.vault_id = ? AND "
        "c.deleted_at IS NULL AND " +
        std::string(kVisibleToCaller));
    if (!stmt) return lumeth::database_error(stmt.error());
    // Values are bound in the order of the placeholders. The first two belong to the text above
    // and the caller's id to kVisibleToCaller, which therefore has to stay at the end of the
    // query.
    stmt->bind_all(claim_id.str(), vault_id.str(), caller.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    // Visibility is settled before ownership, so a hidden claim, a deleted one and an id that
    // never existed all give the same NotFound. Forbidden is reached only for a claim the caller
    // can already see.
    if (!*row) return std::unexpected(AppError::not_found("Claim not found: " + claim_id.str()));
    if (stmt->text(1) != caller.str()) return std::unexpected(AppError::forbidden(std::string(not_owner)));
    return OwnedClaim{stmt->text(0)};
}

// Expects trimmed text, which is what both callers pass. A statement of three spaces arrives here
// empty and is refused, while untrimmed it would get past the first test. The upper limit is
// measured with char_count and not with size(), and a statement of exactly kMaxStatementChars is
// accepted.
Result<void, AppError> check_statement(std::string_view statement) {
    if (statement.empty()) return std::unexpected(AppError::bad_request("Statement cannot be empty"));
    if (char_count(statement) > kMaxStatementChars)
        return std::unexpected(
            AppError::bad_request(fmt::format("Statement too long (max {} characters)", kMaxStatementChars)));
    return {};
}

// Absent and empty reasoning both pass, unlike an empty statement. The limit is the one for
// statements, so a change to kMaxStatementChars moves both.
Result<void, AppError> check_reasoning(const std::optional<std::string>& reasoning) {
    if (reasoning && char_count(*reasoning) > kMaxStatementChars)
        return std::unexpected(
            AppError::bad_request(fmt::format("Reasoning too long (max {} characters)", kMaxStatementChars)));
    return {};
}

// Gives back the normalized spelling, and callers store that in place of the raw input, so the
// column holds only values found in kConfidences.
Result<std::string, AppError> checked_confidence(std::string_view text) {
    std::string confidence = normalize_choice(text);
    if (!is_one_of(confidence, kConfidences))
        return std::unexpected(AppError::bad_request("confidence must be one of: high, medium, low"));
    return confidence;
}

// The nine placeholders are filled by position in write_evidence. A column added or moved here
// needs the same change in the argument list there.
constexpr std::string_view kInsertEvidence =
    "INSERT INTO claim_evidence (evidence_id, claim_id, source_type, source_id, chunk_id, doc_version_id, "
    "snippet_text, ordinal, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertLink =
    "INSERT INTO claim_entity_link (link_id, claim_id, entity_id, role, created_at) VALUES (?, ?, ?, ?, ?)";

// Writes the items in order with ordinals from 0; gives them with their new ids.
Result<std::vector<ClaimEvidence>, AppError> write_evidence(db::Connection& conn, const std::string& claim_id,
                                                            const std::vector<CreateClaimEvidenceInput>& items,
                                                            const std::string& now, std::string_view context) {
    std::vector<ClaimEvidence> written;
    written.reserve(items.size());
    std::int32_t ordinal = 0;
    for (const auto& item : items) {
        // The id is made here and not by the database, so the returned item and its stored row
        // carry the same one.
        ClaimEvidence evidence{new_uuid_v4(), item.source_type,    item.source_id,
                               item.chunk_id, item.doc_version_id, item.snippet_text};
        // The increment yields the old value, so three items are stored with ordinals 0, 1 and 2,
        // and an empty list writes nothing.
        TRY(run(conn, context, kInsertEvidence, evidence.evidence_id, claim_id, item.source_type, item.source_id,
                item.chunk_id, item.doc_version_id, item.snippet_text, ordinal++, now));
        // The move has to follow the insert, which still reads evidence.evidence_id.
        written.push_back(std::move(evidence));
    }
    return written;
}

// Tests each item's role and entity, then writes it; gives the links written.
Result<std::vector<ClaimEntityLink>, AppError> write_links(db::Connection& conn, const VaultId& vault_id,
                                                           const std::string& claim_id,
                                                           const std::vector<ClaimEntityLinkInput>& items,
                                                           const std::string& now, std::string_view context) {
    std::vector<ClaimEntityLink> written;
    written.reserve(items.size());
    // Checks and inserts alternate, so if the third item is refused the first two are already in
    // the table. Callers must run this inside a transaction they abandon on error.
    for (const auto& item : items) {
        std::string role = TRY(normalize_link_role(item.role));
        // The inner TRY returns a failed lookup as its own error. Only a lookup that worked and
        // found no such entity in the vault becomes the bad request.
        if (!TRY(entity_in_vault(conn, item.entity_id, vault_id)))
            return std::unexpected(AppError::bad_request("Invalid entity_id: " + item.entity_id));
        ClaimEntityLink link{new_uuid_v4(), item.entity_id, std::move(role)};
        // The role has been moved into link by now, so the insert has to read link.role.
        TRY(run(conn, context, kInsertLink, link.link_id, claim_id, link.entity_id, link.role, now));
        written.push_back(std::move(link));
    }
    return written;
}

}  // namespace

// Tests everything that needs no database before the write lock is taken, then checks references
// and inserts the claim, its evidence and its links in one transaction. A bad link found at the
// very end therefore leaves no claim behind.
Result<Claim, AppError> insert_claim(db::Pool& pool, const VaultId& vault_id, const UserId& owner,
                                     const CreateClaimInput& input) {
    const std::string kind = normalize_choice(input.claim_kind);
    if (!is_one_of(kind, kClaimKinds))
        return std::unexpected(AppError::bad_request("Invalid claim_kind: " + input.claim_kind));
    const std::string statement(trim_white_space(input.statement));
    TRY(check_statement(statement));
    TRY(check_reasoning(input.reasoning));
    static const std::vector<CreateClaimEvidenceInput> kNoEvidence;
    static const std::vector<ClaimEntityLinkInput> kNoLinks;
    const auto& evidence = input.evidence ? *input.evidence : kNoEvidence;
    const auto& links = input.entity_ids ? *input.entity_ids : kNoLinks;
    TRY(validate_evidence_inputs(evidence));
    const std::string confidence = TRY(checked_confidence(input.confidence.value_or("medium")));
    const std::string scope = normalize_choice(input.scope.value_or("workspace"));
    if (!is_one_of(scope, kScopes))
        return std::unexpected(AppError::bad_request("scope must be one of: workspace, personal, project"));
    auto project_id = trim_optional(input.project_id);
    // Together with the next test this keeps one rule: project_id is set exactly when scope is
    // 'project'. With scope left out, the default 'workspace' applies, so sending a project_id
    // alone is refused.
    if (scope == "project" && !project_id)
        return std::unexpected(AppError::bad_request("project_id is required when scope is 'project'"));
    if (scope != "project" && project_id)
        return std::unexpected(AppError::bad_request("project_id can only be set when scope is 'project'"));
    const auto source_type = trim_optional(input.source_type);
    const auto source_id = trim_optional(input.source_id);

    // The id and the time are fixed before the transaction so that all the rows share them:
    // asserted_at, created_at and updated_at of a new claim are equal, and its evidence and links
    // carry the same created_at.
    const std::string claim_id = new_uuid_v4();
    const std::string now = now_rfc3339();
    {
        auto w = TRY(begin_write(pool));
        db::Connection& c = w.c();
        // The project and the evidence must belong to the vault; both are read inside the
        // transaction so that what was checked is what the rows point at.
        if (project_id) project_id = TRY(notes::validate_project_assignment(c, vault_id, project_id));
        TRY(check_evidence_references(c, vault_id, evidence));

        // Fifteen columns take fourteen bound values, because verification_state is written as a
        // literal: a new claim starts as 'unverified' whatever the input. The claim row goes in
        // ahead of the evidence and link rows that refer to it.
        TRY(run(
            c, "Failed to create claim: ",
            "INSERT INTO claim (claim_id, vault_id, claim_kind, statement, reasoning, confidence, verification_state, "
            "scope, project_id, source_type, source_id, asserted_at, owner_user_id, created_at, updated_at) VALUES "
            "(?, ?, ?, ?, ?, ?, 'unverified', ?, ?, ?, ?, ?, ?, ?, ?)",
            claim_id, vault_id.str(), kind, statement, input.reasoning, confidence, scope, project_id, source_type,
            source_id, now, owner.str(), now, now));
        TRY(write_evidence(c, claim_id, evidence, now, "Failed to create claim evidence: "));
        TRY(write_links(c, vault_id, claim_id, links, now, "Failed to create claim entity link: "));
        TRY(commit(w));
    }
    // The block above has ended, so its transaction is closed and its connection is back in the
    // pool before load_claim is given that pool.
    return load_claim(pool, vault_id, owner, ClaimId(claim_id));
}

// Each field present in the input gets its own UPDATE, and an absent field keeps its stored value.
// Fields are validated one after another inside the transaction, so a bad confidence also undoes a
// statement already written. The order matters for the last two groups: superseded_by_id is
// applied after verification_state and can override it.
Result<Claim, AppError> apply_claim_update(db::Pool& pool, const VaultId& vault_id, const UserId& caller,
                                           const ClaimId& claim_id, const UpdateClaimInput& input) {
    const std::string now = now_rfc3339();
    const std::string& id = claim_id.str();
    {
        auto w = TRY(begin_write(pool));
        db::Connection& c = w.c();
        // The current state is read under the write lock, so the supersede columns below
        // follow the state this update replaces, not one read before another update.
        const auto current =
            TRY(claim_owned_by(c, vault_id, caller, claim_id, "Only the claim owner can update this claim"));

        if (input.statement) {
            const std::string statement(trim_white_space(*input.statement));
            TRY(check_statement(statement));
            TRY(run(c, "Failed to update statement: ", "UPDATE claim SET statement = ? WHERE claim_id = ?", statement,
                    id));
        }
        if (input.reasoning) {
            TRY(check_reasoning(input.reasoning));
            TRY(run(c, "Failed to update reasoning: ", "UPDATE claim SET reasoning = ? WHERE claim_id = ?",
                    *input.reasoning, id));
        }
        if (input.confidence) {
            const std::string confidence = TRY(checked_confidence(*input.confidence));
            TRY(run(c, "Failed to update confidence: ", "UPDATE claim SET confidence = ? WHERE claim_id = ?",
                    confidence, id));
        }
        if (input.verification_state) {
            const std::string state = normalize_choice(*input.verification_state);
            if (!is_one_of(state, kVerificationStates))
                return std::unexpected(AppError::bad_request(
                    "verification_state must be one of: verified, unverified, disputed, superseded"));
            TRY(run(c, "Failed to update verification_state: ",
                    "UPDATE claim SET verification_state = ? WHERE claim_id = ?", state, id));
            // Compares with the state read before the UPDATE just above; reading the row again
            // here would always show the new state.
            const bool was_superseded = current.verification_state == "superseded";
            // Only a change into or out of 'superseded' touches the supersede columns. Going from
            // 'verified' to 'superseded' stamps the time, going from 'superseded' to 'disputed'
            // clears both time and successor, and 'superseded' to 'superseded' leaves them alone.
            // COALESCE keeps a time that is already there.
            if (!was_superseded && state == "superseded")
                TRY(run(c, "Failed to set superseded_at: ",
                        "UPDATE claim SET superseded_at = COALESCE(superseded_at, ?) WHERE claim_id = ?", now, id));
            else if (was_superseded && state != "superseded")
                TRY(run(c, "Failed to clear superseded_at: ",
                        "UPDATE claim SET superseded_at = NULL, superseded_by_id = NULL WHERE claim_id = ?", id));
        }
        if (input.outcome_notes)
            TRY(run(c, "Failed to update outcome_notes: ", "UPDATE claim SET outcome_notes = ? WHERE claim_id = ?",
                    *input.outcome_notes, id));
        if (input.superseded_by_id) {
            const std::string successor(trim_white_space(*input.superseded_by_id));
            // A blank successor means removal, and it has two cases. A claim in state 'superseded'
            // falls back to 'unverified' and loses its time, even if this same input just set that
            // state. A claim in any other state keeps it and only loses the successor.
            if (successor.empty()) {
                TRY(run(c, "Failed to clear superseded_by_id: ",
                        "UPDATE claim SET superseded_by_id = NULL, superseded_at = NULL, verification_state = "
                        "'unverified' WHERE claim_id = ? AND verification_state = 'superseded'",
                        id));
                // After the statement above has matched, the state is 'unverified', so this one
                // matches too and merely writes NULL over NULL.
                TRY(run(c, "Failed to clear superseded_by_id: ",
                        "UPDATE claim SET superseded_by_id = NULL WHERE claim_id = ? AND verification_state != "
                        "'superseded'",
                        id));
            } else {
                if (successor == id)
                    return std::unexpected(AppError::bad_request("superseded_by_id cannot reference the same claim"));
                // Another member's personal claim is as unknown here as it is to a read.
                auto exists = c.exists(
                    "SELECT 1 FROM claim c WHERE c.claim_id = ? AND c.vault_id = ? AND "
                    "c.deleted_at IS NULL AND " +
                        std::string(kVisibleToCaller),
                    successor, vault_id.str(), caller.str());
                if (!exists) return lumeth::database_error(exists.error());
                if (!*exists) return std::unexpected(AppError::bad_request("Invalid superseded_by_id: " + successor));
                // Naming a successor forces the state to 'superseded', so an input with both
                // 'verified' and a successor ends as 'superseded'. The first supersede time
                // survives a later change of successor.
                TRY(run(c, "Failed to update superseded_by_id: ",
                        "UPDATE claim SET superseded_by_id = ?, verification_state = 'superseded', superseded_at = "
                        "COALESCE(superseded_at, ?) WHERE claim_id = ?",
                        successor, now, id));
            }
        }
        // Runs even when the input holds no field at all, so an accepted update always moves
        // updated_at.
        TRY(run(c, "Failed to update timestamp: ", "UPDATE claim SET updated_at = ? WHERE claim_id = ?", now, id));
        TRY(commit(w));
    }
    return load_claim(pool, vault_id, caller, claim_id);
}

// Soft delete: the row stays with deleted_at set, and its evidence and links are not touched.
// Since claim_owned_by skips rows with deleted_at, deleting the same claim again gives NotFound.
Result<void, AppError> delete_claim(db::Pool& pool, const VaultId& vault_id, const UserId& caller,
                                    const ClaimId& claim_id) {
    const std::string now = now_rfc3339();
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    TRY(claim_owned_by(**conn, vault_id, caller, claim_id, "Only the claim owner can delete this claim"));
    TRY(run(**conn, "Failed to delete claim: ",
            "UPDATE claim SET deleted_at = ?, updated_at = ? WHERE claim_id = ? AND vault_id = ?", now, now,
            claim_id.str(), vault_id.str()));
    return {};
}

// Replaces the whole list and does not merge: new ids are made, ordinals restart at 0, and an
// empty list leaves the claim without evidence. Ownership and references are checked before the
// DELETE, and the old rows return if a later step fails.
Result<std::vector<ClaimEvidence>, AppError> replace_claim_evidence(
    db::Pool& pool, const VaultId& vault_id, const UserId& caller, const ClaimId& claim_id,
    const std::vector<CreateClaimEvidenceInput>& items) {
    TRY(validate_evidence_inputs(items));
    auto w = TRY(begin_write(pool));
    db::Connection& c = w.c();
    TRY(claim_owned_by(c, vault_id, caller, claim_id, "Only the claim owner can replace claim evidence"));
    TRY(check_evidence_references(c, vault_id, items));
    TRY(run(c, "Failed to delete existing claim evidence: ", "DELETE FROM claim_evidence WHERE claim_id = ?",
            claim_id.str()));
    const std::string now = now_rfc3339();
    auto written = TRY(write_evidence(c, claim_id.str(), items, now, "Failed to insert claim evidence: "));
    TRY(run(c, "Failed to update claim timestamp: ", "UPDATE claim SET updated_at = ? WHERE claim_id = ?", now,
            claim_id.str()));
    TRY(commit(w));
    return written;
}

// Replaces all links of the claim; an empty list removes them. Duplicates are refused before the
// write lock is taken, while roles and entities are tested by write_links after the DELETE, which
// the rollback undoes if one is refused.
Result<std::vector<ClaimEntityLink>, AppError> replace_claim_entity_links(
    db::Pool& pool, const VaultId& vault_id, const UserId& caller, const ClaimId& claim_id,
    const std::vector<ClaimEntityLinkInput>& items) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& item : items) {
        // The key is entity plus normalized role, with a missing role read as 'related'. One
        // entity listed once without a role and once as 'related' is therefore a duplicate, while
        // the same entity under two different roles is allowed.
        const std::string role = normalize_choice(item.role.value_or("related"));
        if (!seen.emplace(item.entity_id, role).second)
            return std::unexpected(AppError::bad_request(
                fmt::format("Duplicate entity link: entity_id={} role={}", item.entity_id, role)));
    }
    auto w = TRY(begin_write(pool));
    db::Connection& c = w.c();
    TRY(claim_owned_by(c, vault_id, caller, claim_id, "Only the claim owner can replace claim entity links"));
    TRY(run(c, "Failed to delete existing claim entity links: ", "DELETE FROM claim_entity_link WHERE claim_id = ?",
            claim_id.str()));
    const std::string now = now_rfc3339();
    auto written = TRY(write_links(c, vault_id, claim_id.str(), items, now, "Failed to insert claim entity link: "));
    TRY(run(c, "Failed to update claim timestamp: ", "UPDATE claim SET updated_at = ? WHERE claim_id = ?", now,
            claim_id.str()));
    TRY(commit(w));
    return written;
}

}  // namespace lumeth::claims
