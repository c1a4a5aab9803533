// The vault export: the vault's live notes, sources and think sessions as one JSON
// document, at most kExportListLimit of each. The document is written to a file while the
// rows are read (all three lists in one read transaction, so it is one snapshot), and
// only a row at a time is held in memory. A read model over the documents', notes',
// sources' and sessions' tables; it writes no table. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::analytics {

inline constexpr std::size_t kExportListLimit = 10'000;

// Where export documents wait to be sent: beside the file store, in the data directory.
std::filesystem::path export_spool_directory(std::string_view files_dir);
// Removes the export files a stopped process left in `directory` (exports being written or
// sent when it stopped); called at start-up, before any request.
void clear_export_spool(const std::filesystem::path& directory);

struct ExportFile {
    std::filesystem::path path;  // the finished document; the caller removes it
    bool truncated = false;      // a list had more than kExportListLimit rows
};

// Writes the export document of the vault to a new file in `directory` (made when
// missing). Its members, and those of every object in it, are in ascending name order:
// export_version "1.0", exported_at, notes (newest change first), sessions (newest change
// first), sources (newest first) and truncated. On failure no file is left behind.
// Internal "Export failed: {}".
Result<ExportFile, AppError> write_vault_export(db::Pool& pool, const VaultId& vault_id,
                                                const std::filesystem::path& directory);

}  // namespace lumeth::analytics
