// Exports into a connected folder: a think session's summary, a decision insight or an
// insight as a memory, each written as a markdown file with front matter under
// "Lumeth/Sessions", "Lumeth/Decisions" or "Lumeth/Memory". The folders are opened one by
// one without following links, and the file is written whole under a temporary name and
// renamed, so a repeated export replaces the earlier file. Nothing is stored in the
// database. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::local_vault {

struct VaultExportResponse {
    std::string relative_path;  // "Lumeth/<sub-folder>/<file>"
    std::string vault_path;     // the connection's folder as stored
};
LUMETH_RECORD(VaultExportResponse, relative_path, vault_path)

struct DecisionSections {
    std::optional<std::string> background;
    std::optional<std::string> goal;
    std::vector<std::string> options;
    std::vector<std::string> assumptions;
    std::vector<std::string> risks;
    std::vector<std::string> next_actions;
    std::optional<std::string> review_date;
};

// Lower-case ASCII letters, digits and single hyphens from the transliterated title.
std::string slugify_title(std::string_view title);
// "{date}-{slug}-{id prefix}.md"; the date is the first ten bytes of `created_at` when they
// read as a date, else "unknown". A slug that would make the name longer than 255 bytes is
// cut at its end, with no hyphen left last.
std::string export_file_name(std::string_view created_at, std::string_view title, std::string_view id);

DecisionSections parse_decision_sections(const std::optional<std::string>& body);
std::vector<std::string> parse_section_list(const std::optional<std::string>& text);

std::string render_session_export(std::string_view id, std::string_view created_at, std::string_view topic,
                                  const std::optional<std::string>& output_summary);
std::string render_decision_export(std::string_view id, std::string_view created_at, std::string_view title,
                                   const DecisionSections& sections);
std::string render_memory_export(std::string_view id, std::string_view created_at, std::string_view title,
                                 const std::optional<std::string>& body, const std::vector<std::string>& evidence);

// Writes `content` as `<vault_path>/Lumeth/<sub_folder>/<file_name>` (the folders made when
// missing) and gives the relative path. Internal "Failed to create export dir: {}" or
// "Failed to write export file: {}"; a symbolic link on the way is refused.
Result<std::string, AppError> write_vault_export(const std::string& vault_path, std::string_view sub_folder,
                                                 const std::string& file_name, const std::string& content);

Result<VaultExportResponse, AppError> export_session(db::Pool& pool, const VaultId& vault_id,
                                                     const std::string& connection_id, const std::string& session_id);
Result<VaultExportResponse, AppError> export_decision(db::Pool& pool, const VaultId& vault_id,
                                                      const std::string& connection_id, const std::string& decision_id);
Result<VaultExportResponse, AppError> export_memory(db::Pool& pool, const VaultId& vault_id,
                                                    const std::string& connection_id, const std::string& memory_id);

}  // namespace lumeth::local_vault
