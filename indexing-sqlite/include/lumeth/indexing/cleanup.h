// Removing what was derived from document text: the clean-up of one version that is
// about to be rewritten in place, and the clean-up of a deleted document. Both remove
// the graph records whose only support they take away (relations still "inferred" that
// lose their last evidence, entities left with no mention and no relation), and nothing
// else of the graph: hand-made relations and entities, and orphans from earlier, stay.
// Thread-safe; one pooled connection at a time.
#pragma once

#include <string>

#include "lumeth/indexing/embeddings.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::indexing {

// Removes everything derived from one document version: its anchors with their
// annotations, relation evidence, graph marks and entity mentions (and the graph records
// that only they supported), in one transaction; then its extraction artifacts, keyword
// rows, vectors (when `store` is given), vector references and chunks, each step on its
// own. The version row itself stays. The first failing step ends the run with its error;
// running it again completes the clean-up.
Status clean_up_version(db::Pool& pool, const EmbeddingStore* store, const std::string& doc_id,
                        const std::string& doc_version_id);

// Removes what was derived from a deleted document: the vectors of all its versions (when
// `store` is given), then in one transaction its entity mentions, the evidence on its
// anchors, its annotations, graph marks and anchors, and the graph records that only they
// supported; then per version its keyword rows (a failure here is ignored), vector
// references and chunks; then its extraction artifacts, the pinned cards of it or on it,
// and its session graph in `vault_id`. The document, version and kind rows stay. Database
// errors end the run with the database's own message.
Status delete_document_derived_data(db::Pool& pool, const EmbeddingStore* store, const std::string& doc_id,
                                    const std::string& vault_id);

}  // namespace lumeth::indexing
