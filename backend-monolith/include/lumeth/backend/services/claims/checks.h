// The checks the claim writers share: the evidence limits, the link role rule, the entity
// test, and the test that an evidence item's document, version and chunk are what it says.
// Enumerated texts are normalised one way everywhere: trimmed of Unicode white space, ASCII
// letters lower-cased. Pure functions, or reads on the caller's connection; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/claims/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::claims {

// Trimmed of Unicode white space at both ends, ASCII letters A-Z lowered.
std::string normalize_choice(std::string_view text);
bool is_one_of(std::string_view text, std::span<const std::string_view> allowed);

// At most kMaxEvidenceItems items ("Too many evidence items (max 20)"), then each snippet
// at most kMaxSnippetChars characters ("Evidence snippet too long (max 5000 characters)").
Result<void, AppError> validate_evidence_inputs(const std::vector<CreateClaimEvidenceInput>& items);

// The role to store: none gives "related"; otherwise normalised and one of subject, object,
// related, else BadRequest "entity role must be one of: subject, object, related".
Result<std::string, AppError> normalize_link_role(const std::optional<std::string>& role);

// Whether an entity of that exact id belongs to the vault.
Result<bool, AppError> entity_in_vault(db::Connection& conn, const std::string& entity_id, const VaultId& vault_id);

// Evidence source types that name a document of the vault (compared normalised).
inline constexpr std::string_view kDocumentSourceTypes[] = {"note",    "source",   "session", "output",
                                                            "insight", "decision", "memory"};

// Every item must point where it says: a source type naming a document kind, or any item
// with a version or chunk, names a live document of the vault in `source_id`; a version
// belongs to that document; a chunk belongs to the item's version (and needs one). Free
// text source types without version and chunk are not looked up. The first item that
// fails gives BadRequest "Invalid evidence reference: {id}" with the id that names nothing
// of the vault.
Result<void, AppError> check_evidence_references(db::Connection& conn, const VaultId& vault_id,
                                                 const std::vector<CreateClaimEvidenceInput>& items);

}  // namespace lumeth::claims
