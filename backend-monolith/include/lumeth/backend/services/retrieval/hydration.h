// The reads of hybrid retrieval that are not searches: document versions to documents,
// the batch load of the candidates' document fields, the tag filter, the wikilink counts
// among imported local-vault notes, and the load of one pinned document. Each is one
// statement with bound IN lists; none writes. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

// What the loads give for one document.
struct DocumentFields {
    std::string doc_id;
    std::string doc_type;
    std::optional<std::int64_t> created_at;  // Unix seconds; absent when not RFC 3339
    std::optional<std::string> project_id;
    std::optional<std::string> decision_id;
    std::optional<std::string> language_code;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> note_type;
    std::optional<std::string> note_source_type;
    std::optional<std::string> memory_category;
    std::optional<std::string> memory_status;
    std::optional<std::string> memory_confidence;
    std::optional<std::string> memory_scope;
    std::optional<std::string> memory_owner_user_id;
    std::optional<std::string> verification_state;
    std::optional<std::string> source_type_inner;
    std::int64_t verified_rank = 0;
};

// The Unix seconds, rounded down, of an RFC 3339 time (with `allow_space`, a blank may
// stand for the "T"); none when the text is not one.
std::optional<std::int64_t> unix_seconds(std::string_view text, bool allow_space = false);

// The verified rank of a document from the verification state its load reads: 2 for the
// strongest state ("verified"), 1 for a confirmed one ("active" or "confirmed": an insight
// the user kept), 0 for anything else (draft, archived, none). Case and white space of the
// stored text are ignored.
std::int64_t verified_rank_of(const std::optional<std::string>& verification_state);

Result<std::unordered_map<std::string, std::string>, AppError> lookup_doc_ids_by_version(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& doc_version_ids,
    std::stop_token stop = {});

// One entry per live document of the vault among `doc_ids` (archived insights and draft
// insights that came from a session are never loaded).
Result<std::vector<DocumentFields>, AppError> load_candidate_documents(db::Pool& pool,
                                                                             const std::string& vault_id,
                                                                             const std::vector<std::string>& doc_ids,
                                                                             std::stop_token stop = {});

// The documents among `doc_ids` whose note tags hold one of `tags` as a whole element.
Result<std::set<std::string>, AppError> filter_by_tags(db::Pool& pool, const std::string& vault_id,
                                                             const std::vector<std::string>& doc_ids,
                                                             const std::vector<std::string>& tags,
                                                             std::stop_token stop = {});

// For each document of the list, how many other documents of the list link to it by a
// wikilink (imported local-vault notes only).
Result<std::map<std::string, std::size_t>, AppError> count_wikilink_mentions(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& doc_ids, std::stop_token stop = {});

// One document's fields as load_candidate_documents loads them; none when it is not loaded.
Result<std::optional<DocumentFields>, AppError> load_pinned_document(db::Pool& pool,
                                                                           const std::string& vault_id,
                                                                           const std::string& doc_id,
                                                                           std::stop_token stop = {});

// Step 16 of hybrid retrieval: the loaded fields into a candidate.
void apply_document_fields(DocumentCandidate& candidate, const DocumentFields& fields);

// The LIKE pattern of a wanted tag: the tag as a whole JSON string element, with "%" and
// "_" escaped by "\".
std::string tag_pattern(std::string_view tag);

}  // namespace lumeth::retrieval
