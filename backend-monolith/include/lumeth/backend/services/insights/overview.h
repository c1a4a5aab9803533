// What other areas read of a vault's live insights as short lists: the open key decisions
// (draft or active insights whose note is tagged "key-decision", letter case ignored), the
// review queue of drafts, the manual drafts that knowledge health reports, whether an
// insight carries a given tag, and the memories and decisions a draft is held against.
// Each read is one statement on the caller's connection; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::insights {

struct OpenDecision {
    std::string doc_id;
    std::string decision_statement;  // the note's title
    std::string status;              // "draft" or "active"
    std::string created_at;          // the document's, as stored
};
LUMETH_RECORD(OpenDecision, doc_id, decision_statement, status, created_at)

// Draft and active insights tagged as key decisions, newest document first, at most `limit`.
db::DbResult<std::vector<OpenDecision>> open_key_decisions(db::Connection& conn, const VaultId& vault_id,
                                                           std::int64_t limit);

struct ReviewQueueItem {
    std::string doc_id;
    std::string title;       // the note's title
    std::string category;    // the insight's origin, "insight" without one
    std::string status;      // "draft"
    std::string updated_at;  // the insight's, as stored
};
LUMETH_RECORD(ReviewQueueItem, doc_id, title, category, status, updated_at)

// Draft insights, latest update first, at most `limit`.
db::DbResult<std::vector<ReviewQueueItem>> draft_review_queue(db::Connection& conn, const VaultId& vault_id,
                                                              std::int64_t limit);

struct DraftManualInsight {
    std::string doc_id;
    std::string doc_type;  // the document's, as stored
    std::string title;     // the insight's title
    std::string created_at;  // the insight's, as stored
};
LUMETH_RECORD(DraftManualInsight, doc_id, doc_type, title, created_at)

// Drafts of origin "manual", in the database's order.
db::DbResult<std::vector<DraftManualInsight>> draft_manual_insights(db::Connection& conn, const VaultId& vault_id);

// True when a live insight of the vault (any status) carries exactly `tag` among the tags
// of its `tags_json` (a quoted element of the array). Confirmed output-review claims and
// promoted session candidates are found this way.
db::DbResult<bool> insight_with_tag_exists(db::Connection& conn, const VaultId& vault_id, std::string_view tag);

// An insight a draft is compared with: its id, its note's title and its body (NULL kept).
struct ComparedInsight {
    std::string doc_id;
    std::string title;
    std::optional<std::string> body;
};
LUMETH_RECORD(ComparedInsight, doc_id, title, body)

// Every active insight of the vault, latest insight update first; with `key_decisions_only`
// only those whose note tags text contains "key-decision" (ASCII letter case ignored).
db::DbResult<std::vector<ComparedInsight>> active_insights_for_comparison(db::Connection& conn,
                                                                         const VaultId& vault_id,
                                                                         bool key_decisions_only);

// Active insights that are not decisions (no tag "decision" or "key-decision", letter case
// ignored), latest insight update first, at most `limit`.
db::DbResult<std::vector<ComparedInsight>> active_memory_insights(db::Connection& conn, const VaultId& vault_id,
                                                                  std::int64_t limit);
// Draft and active insights tagged "decision" or "key-decision" (letter case ignored), latest
// document update first, at most `limit`.
db::DbResult<std::vector<ComparedInsight>> open_decision_insights(db::Connection& conn, const VaultId& vault_id,
                                                                  std::int64_t limit);

// True when a live insight note of the vault of origin "session" or "system" names the
// session as a whole element of its source session list.
db::DbResult<bool> session_has_session_insight(db::Connection& conn, const VaultId& vault_id,
                                               const SessionId& session_id);

}  // namespace lumeth::insights
