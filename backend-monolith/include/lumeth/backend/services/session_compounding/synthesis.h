// Compounding a finished session: when its improvement run (not stored) reasoned and found
// insights with few conflicts, the session gets one draft synthesis insight of origin
// "system". The pure parts build the note; filing it checks, inside the same IMMEDIATE
// write, that the session has no session or system insight yet, so two concurrent runs
// file one note. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "lumeth/backend/services/session_improvement/bundle.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::session_compounding {

inline constexpr std::int64_t kMinUserMessages = 6;
inline constexpr std::size_t kMaxConflicts = 3;

// Reasoning and triplet stages ok or partial, a non-blank summary, fewer than 3 conflicts.
bool synthesis_note_allowed(const session_improvement::ImprovementBundle& bundle);
// "## {title}\n\n", "- {text}\n" per item and an empty line; nothing for no items.
void append_markdown_section(std::string& out, std::string_view title,
                             const std::vector<session_insights::SessionTripletItem>& items);
// The summary and the triplet's three sections, trimmed.
std::string build_synthesis_markdown(const session_improvement::ImprovementBundle& bundle);
// A compact JSON array, each reference with its six members in ascending key order.
std::string evidence_refs_to_json(const std::vector<retrieval::EvidenceRef>& refs);
// The non-blank source ids in order of first occurrence.
std::vector<std::string> distinct_evidence_source_ids(const std::vector<retrieval::EvidenceRef>& refs);

// Files the synthesis note unless the session already has a session or system insight;
// true when a note was written. The insight service's errors; Internal "Database error: {}".
Result<bool, AppError> file_session_synthesis(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                              const std::string& topic,
                                              const session_improvement::ImprovementBundle& bundle);

}  // namespace lumeth::session_compounding
