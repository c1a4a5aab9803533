#include "lumeth/backend/services/claims/checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumeth/backend/services/documents.h"
#include "lumeth/base/unicode.h"
#include "lumeth/indexing/chunks_store.h"

namespace lumeth::claims {
namespace {

std::unexpected<AppError> invalid_reference(const std::string& id) {
    return std::unexpected(AppError::bad_request("Invalid evidence reference: " + id));
}

}  // namespace

std::string normalize_choice(std::string_view text) { return ascii_lower(trim_white_space(text)); }

bool is_one_of(std::string_view text, std::span<const std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

Result<void, AppError> validate_evidence_inputs(const std::vector<CreateClaimEvidenceInput>& items) {
    if (items.size() > kMaxEvidenceItems)
        return std::unexpected(
            AppError::bad_request(fmt::format("Too many evidence items (max {})", kMaxEvidenceItems)));
    for (const auto& item : items)
        if (char_count(item.snippet_text) > kMaxSnippetChars)
            return std::unexpected(
                AppError::bad_request(fmt::format("Evidence snippet too long (max {} characters)", kMaxSnippetChars)));
    return {};
}

Result<std::string, AppError> normalize_link_role(const std::optional<std::string>& role) {
    std::string normalized = normalize_choice(role.value_or("related"));
    if (!is_one_of(normalized, kLinkRoles))
        return std::unexpected(AppError::bad_request("entity role must be one of: subject, object, related"));
    return normalized;
}

Result<bool, AppError> entity_in_vault(db::Connection& conn, const std::string& entity_id, const VaultId& vault_id) {
    auto found =
        conn.exists("SELECT 1 FROM entity WHERE entity_id = ? AND vault_id = ? LIMIT 1", entity_id, vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    return *found;
}

Result<void, AppError> check_evidence_references(db::Connection& conn, const VaultId& vault_id,
                                                 const std::vector<CreateClaimEvidenceInput>& items) {
    for (const auto& item : items) {
        const bool names_document = is_one_of(normalize_choice(item.source_type), kDocumentSourceTypes);
        if (!names_document && !item.doc_version_id && !item.chunk_id) continue;

        auto document = TRY(documents::find_live_document(conn, item.source_id));
        if (!document || document->vault_id != vault_id.str()) return invalid_reference(item.source_id);

        if (item.doc_version_id) {
            auto owners = documents::doc_ids_of_versions(conn, vault_id.str(), {*item.doc_version_id});
            if (!owners) return lumeth::database_error(owners.error());
            if (owners->empty() || owners->front().second != document->doc_id)
                return invalid_reference(*item.doc_version_id);
        }
        if (item.chunk_id) {
            if (!item.doc_version_id) return invalid_reference(*item.chunk_id);
            auto in_version = indexing::chunk_in_version(conn, *item.chunk_id, *item.doc_version_id);
            if (!in_version) return lumeth::database_error(in_version.error());
            if (!*in_version) return invalid_reference(*item.chunk_id);
        }
    }
    return {};
}

}  // namespace lumeth::claims
