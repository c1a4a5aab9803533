// Knowledge health: the items of a vault that need attention before they can be trusted —
// manual insights still in draft, and sources whose text extraction failed. Issues are
// computed from the current rows on every call (through the insights and sources headers),
// newest first, leaving out the ids dismissed in that vault; the dismissals are the one
// stored part and this file the only writer of `knowledge_health_issue_dismissal`.
// Functions take the shared pool; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::knowledge_health {

enum class HealthIssueType : std::uint8_t { MemoryDrift, StaleArtifact, ReviewPending, ReprocessCandidate };
enum class HealthIssueSeverity : std::uint8_t { High, Medium, Low };
enum class HealthIssueStatus : std::uint8_t { Open, Resolved, Dismissed };

std::string_view wire_name(HealthIssueType type);
std::string_view wire_name(HealthIssueSeverity severity);
std::string_view wire_name(HealthIssueStatus status);

}  // namespace lumeth::knowledge_health

namespace lumeth {

template <>
struct JsonCodec<knowledge_health::HealthIssueType> {
    static Json encode(knowledge_health::HealthIssueType v) { return std::string(knowledge_health::wire_name(v)); }
};
template <>
struct JsonCodec<knowledge_health::HealthIssueSeverity> {
    static Json encode(knowledge_health::HealthIssueSeverity v) { return std::string(knowledge_health::wire_name(v)); }
};
template <>
struct JsonCodec<knowledge_health::HealthIssueStatus> {
    static Json encode(knowledge_health::HealthIssueStatus v) { return std::string(knowledge_health::wire_name(v)); }
};

}  // namespace lumeth

namespace lumeth::knowledge_health {

inline constexpr std::int64_t kDefaultPage = 20;
inline constexpr std::int64_t kMaxPage = 100;

// Ids stable per item: "insight:manual:{doc_id}" and "source:{doc_id}".
struct KnowledgeHealthIssue {
    std::string issue_id;
    HealthIssueType issue_type = HealthIssueType::MemoryDrift;
    HealthIssueSeverity severity = HealthIssueSeverity::Medium;
    HealthIssueStatus status = HealthIssueStatus::Open;
    std::optional<std::string> source_doc_id;
    std::optional<std::string> source_doc_type;
    std::string title;
    std::string detail;
    std::optional<std::string> remediation_action;
    std::optional<std::string> remediation_target;  // "insight" or "source"
    std::string created_at;                         // of the item, as stored
};
LUMETH_RECORD(KnowledgeHealthIssue, issue_id, issue_type, severity, status, source_doc_id, source_doc_type, title,
              detail, remediation_action, remediation_target, created_at)

// The query string of the issue list.
struct HealthIssueQuery {
    std::optional<std::string> issue_type;
    std::optional<std::string> severity;
    std::optional<std::string> status;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};
LUMETH_RECORD(HealthIssueQuery, issue_type, severity, status, limit, offset)

struct HealthIssueFilters {
    std::optional<HealthIssueType> issue_type;
    std::optional<HealthIssueSeverity> severity;
    std::optional<HealthIssueStatus> status;
};

// A filter value trimmed (Unicode white space), ASCII letters lowered, then matched exactly
// against the wire names. BadRequest "Invalid status filter: {trimmed, lowered value}".
Result<HealthIssueStatus, AppError> parse_issue_status_filter(std::string_view text);
// The three filters in the order issue_type, severity, status; the first invalid one is the
// error ("Invalid issue_type filter: {}", "Invalid severity filter: {}", then status).
Result<HealthIssueFilters, AppError> parse_health_filters(const HealthIssueQuery& query);

struct HealthIssuePage {
    std::vector<KnowledgeHealthIssue> items;
    std::int64_t total = 0;  // issues that pass the filters
    std::int64_t limit = kDefaultPage;
    std::int64_t offset = 0;
};
LUMETH_RECORD(HealthIssuePage, items, total, limit, offset)

struct KnowledgeHealthSummary {
    std::int64_t drift = 0;
    std::int64_t stale = 0;
    std::int64_t review_pending = 0;
    std::int64_t reprocess_candidate = 0;
};
LUMETH_RECORD(KnowledgeHealthSummary, drift, stale, review_pending, reprocess_candidate)

struct DismissedIssue {
    std::string issue_id;
    HealthIssueStatus status = HealthIssueStatus::Dismissed;
};
LUMETH_RECORD(DismissedIssue, issue_id, status)

// The vault's open issues, by created_at greatest first (stable: insights before sources,
// each in the database's order), without the ids dismissed in this vault. Internal
// "Database error: {}".
Result<std::vector<KnowledgeHealthIssue>, AppError> collect_health_issues(db::Pool& pool, const VaultId& vault_id);

// The page of the issues that pass every filter; limit clamped into 1..100, offset to 0 or more.
Result<HealthIssuePage, AppError> list_health_issues(db::Pool& pool, const VaultId& vault_id,
                                                     const HealthIssueFilters& filters, std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset);

// The open issues counted by type.
Result<KnowledgeHealthSummary, AppError> knowledge_health_summary(db::Pool& pool, const VaultId& vault_id);

// Records the dismissal of the id (stored as given, whether or not it names a current
// issue) in the vault, or refreshes its time. Internal "Database error: {}".
Result<DismissedIssue, AppError> dismiss_health_issue(db::Pool& pool, const VaultId& vault_id,
                                                      const std::string& issue_id);

}  // namespace lumeth::knowledge_health
