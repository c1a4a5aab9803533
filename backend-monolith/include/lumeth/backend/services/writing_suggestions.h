// Writing suggestions: up to six outputs worth writing, drawn from think sessions with a
// real exchange, entities that many documents mention and the strongest relations of the
// graph, leaving out subjects that the vault's recent outputs already cover. Reads only;
// no model call. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/outputs.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::writing_suggestions {

inline constexpr std::int64_t kRecentOutputs = 50;
inline constexpr std::int64_t kSessions = 10;
inline constexpr std::int64_t kEntities = 10;
inline constexpr std::int64_t kRelations = 15;
inline constexpr std::size_t kAnswered = 6;

enum class SuggestionType : std::uint8_t { UnexploredSession, KnowledgeGap, Connection };
// "unexplored_session", "knowledge_gap", "connection".
std::string_view suggestion_type_text(SuggestionType type);

struct SuggestionSourceRef {
    std::string ref_type;  // "session" or "entity"
    std::string ref_id;
    std::string label;
};

struct WritingSuggestion {
    std::string id;  // "session:{id}", "entity:{id}" or "relation:{id}"
    std::string title;
    std::string description;
    std::string suggested_type;  // "short" or "standard"
    std::vector<std::string> suggested_tags;
    std::vector<SuggestionSourceRef> source_refs;
    std::optional<std::string> suggested_goal;
    double score = 0;
    SuggestionType suggestion_type = SuggestionType::UnexploredSession;
};

// A recent output's title, goal and tags, lower-cased (full Unicode lower-casing).
struct CoveredTerms {
    std::string title;
    std::string goal;  // empty when the output has none
    std::vector<std::string> tags;
};
CoveredTerms covered_terms(const outputs::RecentOutput& output);

// True when the lower-cased name has more than 2 bytes and some recent output's title or
// goal contains it, or one of its tags equals it.
bool is_already_covered(std::string_view name, const std::vector<CoveredTerms>& covered);

struct SuggestionLists {
    std::vector<WritingSuggestion> sessions;
    std::vector<WritingSuggestion> entities;
    std::vector<WritingSuggestion> relations;
};
// The candidates of the three sources, each in its query's order, covered subjects left
// out. Internal with the database's own text when a query fails.
[[nodiscard]] Result<SuggestionLists, AppError> compute_writing_suggestions(db::Pool& pool, const VaultId& vault_id,
                                                                            const std::vector<CoveredTerms>& covered);

// The answer: the candidates of every source, best score first (ties keep sessions, then
// entities, then relations, each in its own order), at most six.
[[nodiscard]] Result<std::vector<WritingSuggestion>, AppError> suggest(db::Pool& pool, const VaultId& vault_id);

// One suggestion as a JSON object, members in ascending key order.
Json suggestion_json(const WritingSuggestion& suggestion);

}  // namespace lumeth::writing_suggestions
