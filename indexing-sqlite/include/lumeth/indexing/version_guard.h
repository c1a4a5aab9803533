// Whether a version's text may still be written to the indexes. An indexing job writes in
// steps (chunk rows, keyword rows, vectors after a slow embedding call); between them the
// user may edit the document (a newer version's job strips this one) or delete it (the
// deletion job sweeps its rows). Each write transaction asks the caller's check first: a
// superseded version gets nothing more written, and a version whose document is gone also
// loses what this job already wrote, so nothing of deleted text stays. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::indexing {

enum class VersionState {
    Current,     // still the text the document shows
    Superseded,  // a newer version of the document exists
    Gone,        // the version or its document is deleted
};

// Asked inside the write transaction on its connection. Empty: every version is current.
using VersionCheck = std::function<db::DbResult<VersionState>(db::Connection&, const std::string& doc_version_id)>;

namespace detail {

// The state of `doc_version_id` by `check` (Current without one).
db::DbResult<VersionState> version_state(const VersionCheck& check, db::Connection& conn,
                                         const std::string& doc_version_id);

// Removes, inside the caller's transaction, everything the indexes hold of one version:
// its vectors (when the vector table exists), vector references, keyword rows and chunks.
db::DbResult<void> drop_version_rows(db::Connection& conn, const std::string& doc_version_id);

// The keyword rows of one version, by rowid, inside the caller's transaction; gives the
// number removed.
db::DbResult<std::uint64_t> delete_keyword_rows(db::Connection& conn, const std::string& doc_version_id);

}  // namespace detail
}  // namespace lumeth::indexing
