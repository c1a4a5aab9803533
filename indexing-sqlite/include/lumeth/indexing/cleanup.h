// Removing what was derived from document text: the clean-up of one version that is
// about to be rewritten in place, and the clean-up of a deleted document. This library
// removes what it owns (keyword rows, vectors, vector references and chunks); every other
// area removes its own rows through the hooks it registers (anchors with their
// annotations, graph records, extraction artifacts, session rows). Thread-safe; one
// pooled connection at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/indexing/embeddings.h"

namespace lumeth::indexing {

// One area's share of a clean-up. `version` removes the rows derived from one version of
// `doc_id`; `document` those derived from the whole deleted document of `vault_id`. Either
// may be empty. A hook only deletes its area's own rows and reports database errors.
struct CleanupHook {
    std::string_view area;
    std::function<db::DbResult<void>(db::Connection&, const std::string& doc_id, const std::string& doc_version_id)>
        version;
    std::function<db::DbResult<void>(db::Connection&, const std::string& doc_id, const std::string& vault_id)>
        document;
};

struct CleanupHooks {
    // Run in this order inside one transaction, before the chunks go: the rows anchored in
    // the text (graph records first, then annotations, then the anchors themselves).
    std::vector<CleanupHook> anchored;
    // Run each on its own connection: for a version right after the anchored rows, for a
    // deleted document after its chunks.
    std::vector<CleanupHook> afterwards;
};

// Removes everything derived from one document version: the anchored rows (one
// transaction), the `afterwards` rows, then its keyword rows, vectors (when `store` is
// given), vector references and chunks, each step on its own. The version row itself
// stays. The first failing step ends the run with its error; running it again completes
// the clean-up.
Status clean_up_version(db::Pool& pool, const EmbeddingStore* store, const CleanupHooks& hooks,
                        const std::string& doc_id, const std::string& doc_version_id);

// Removes what was derived from a deleted document: the vectors of all its versions (when
// `store` is given), then the anchored rows in one transaction, then per version its
// keyword rows (a failure here is ignored), vector references and chunks, then the
// `afterwards` rows. The document, version and kind rows stay. Database errors end the run
// with the database's own message.
Status delete_document_derived_data(db::Pool& pool, const EmbeddingStore* store, const CleanupHooks& hooks,
                                    const std::string& doc_id, const std::string& vault_id,
                                    const std::vector<std::string>& version_ids);

}  // namespace lumeth::indexing
