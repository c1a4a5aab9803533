/*
 * Builds a vault's list of knowledge health issues on demand from draft manual insights and from
 * sources needing attention. Issues are not stored; only dismissals are, keyed by vault and issue
 * id. collect_health_issues turns the rows into issues, drops the dismissed ones and sorts the
 * rest, and both the paged list and the summary start from its result. Filter text from a request
 * becomes enum values through the same name tables that give the enums their wire names.
 */
#include "lumeth/backend/services/context/knowledge_health.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/sources.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::knowledge_health {
namespace {

// Position is meaning in these three tables: wire_name indexes them by enum value and parse_filter
// casts the index back. They must keep the order of the enumerators, and a new enumerator needs a
// name at its own position, since the lookup has no bounds check.
constexpr std::array<std::string_view, 4> kTypeNames = {"memory_drift", "stale_artifact", "review_pending",
                                                        "reprocess_candidate"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"high", "medium", "low"};
constexpr std::array<std::string_view, 3> kStatusNames = {"open", "resolved", "dismissed"};

// The enum value whose wire name equals the filter text once trimmed and lowered (ASCII).
template <typename Enum, std::size_t N>
Result<Enum, AppError> parse_filter(std::string_view text, const std::array<std::string_view, N>& names,
                                    std::string_view label) {
    // For severity, ' High ' becomes 'high', matches index 0 and gives the enum value 0. Blank
    // text equals no name and is refused like any unknown word; the error shows the cleaned text,
    // not the raw one.
    const std::string value = ascii_lower(trim_white_space(text));
    for (std::size_t i = 0; i < N; ++i)
        if (value == names[i]) return static_cast<Enum>(i);
    return std::unexpected(AppError::bad_request("Invalid " + std::string(label) + " filter: " + value));
}

KnowledgeHealthIssue draft_insight_issue(insights::DraftManualInsight row) {
    KnowledgeHealthIssue issue;
    // The id is built from the document id alone, so the same draft gets the same id on each call,
    // and that is what lets a stored dismissal find it again. Changing the prefix would bring
    // dismissed issues back. It has to be built before doc_id is moved out below.
    issue.issue_id = "insight:manual:" + row.doc_id;
    issue.issue_type = HealthIssueType::MemoryDrift;
    issue.severity = HealthIssueSeverity::Medium;
    issue.status = HealthIssueStatus::Open;
    issue.source_doc_id = std::move(row.doc_id);
    issue.source_doc_type = std::move(row.doc_type);
    issue.title = std::move(row.title);
    issue.detail =
        "This manual insight is still in draft state and may need review before it becomes trusted reference "
        "material.";
    issue.remediation_action = "Review the insight and either activate it or archive it.";
    issue.remediation_target = "insight";
    issue.created_at = std::move(row.created_at);
    return issue;
}

// An absent status equals neither literal, so it gets the general text at the end, as does any
// status not named here.
std::string source_detail(const std::optional<std::string>& extraction_status) {
    if (extraction_status == "extraction_failed")
        return "This source could not be processed and may need to be retried.";
    if (extraction_status == "no_text_content")
        return "This source did not produce readable text and may need to be reviewed or replaced.";
    return "This source needs attention and may need to be retried.";
}

KnowledgeHealthIssue source_issue(sources::SourceNeedingAttention row) {
    KnowledgeHealthIssue issue;
    issue.issue_id = "source:" + row.doc_id;
    issue.issue_type = HealthIssueType::ReprocessCandidate;
    // The whole condition before the question mark decides. A row with extraction_error set is
    // High whatever its status, while 'no_text_content' without an error is Medium.
    issue.severity = row.extraction_error || row.extraction_status == "extraction_failed" ? HealthIssueSeverity::High
                                                                                           : HealthIssueSeverity::Medium;
    issue.status = HealthIssueStatus::Open;
    issue.detail = source_detail(row.extraction_status);
    issue.source_doc_id = std::move(row.doc_id);
    issue.source_doc_type = std::move(row.doc_type);
    issue.title = std::move(row.title);
    issue.remediation_action = "Retry processing or delete the problematic source.";
    issue.remediation_target = "source";
    issue.created_at = std::move(row.created_at);
    return issue;
}

}  // namespace

std::string_view wire_name(HealthIssueType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
std::string_view wire_name(HealthIssueSeverity severity) { return kSeverityNames[static_cast<std::size_t>(severity)]; }
std::string_view wire_name(HealthIssueStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

Result<HealthIssueStatus, AppError> parse_issue_status_filter(std::string_view text) {
    return parse_filter<HealthIssueStatus>(text, kStatusNames, "status");
}

// A filter missing from the query stays unset, which list_health_issues takes as no restriction.
// The first bad filter ends the parse.
Result<HealthIssueFilters, AppError> parse_health_filters(const HealthIssueQuery& query) {
    HealthIssueFilters filters;
    if (query.issue_type)
        filters.issue_type = TRY(parse_filter<HealthIssueType>(*query.issue_type, kTypeNames, "issue_type"));
    if (query.severity)
        filters.severity = TRY(parse_filter<HealthIssueSeverity>(*query.severity, kSeverityNames, "severity"));
    if (query.status) filters.status = TRY(parse_issue_status_filter(*query.status));
    return filters;
}

// Works on one connection and gives up on the first failed query, so callers never get a partial
// list. An issue disappears by itself once its document is no longer returned by the query behind
// it.
Result<std::vector<KnowledgeHealthIssue>, AppError> collect_health_issues(db::Pool& pool, const VaultId& vault_id) {
    auto conn = TRY(entities::read_connection(pool));
    auto dismissed_ids =
        db::query_texts(*conn, "SELECT issue_id FROM knowledge_health_issue_dismissal WHERE vault_id = ?", vault_id.str());
    if (!dismissed_ids) return lumeth::database_error(dismissed_ids.error());
    const std::unordered_set<std::string> dismissed(dismissed_ids->begin(), dismissed_ids->end());

    auto drafts = insights::draft_manual_insights(*conn, vault_id);
    if (!drafts) return lumeth::database_error(drafts.error());
    std::vector<KnowledgeHealthIssue> issues;
    for (auto& row : *drafts) {
        auto issue = draft_insight_issue(std::move(row));
        // The dismissal test needs the finished issue, because the id it looks up is made during
        // the conversion.
        if (!dismissed.contains(issue.issue_id)) issues.push_back(std::move(issue));
    }
    auto failed = sources::sources_needing_attention(*conn, vault_id);
    if (!failed) return lumeth::database_error(failed.error());
    for (auto& row : *failed) {
        auto issue = source_issue(std::move(row));
        if (!dismissed.contains(issue.issue_id)) issues.push_back(std::move(issue));
    }
    // Puts the greatest created_at first. The sort is stable, so among equal times drafts stay
    // ahead of sources and each group keeps its query order, which stops entries from trading
    // places between pages.
    std::stable_sort(issues.begin(), issues.end(), [](const KnowledgeHealthIssue& a, const KnowledgeHealthIssue& b) {
        return a.created_at > b.created_at;
    });
    return issues;
}

Result<HealthIssuePage, AppError> list_health_issues(db::Pool& pool, const VaultId& vault_id,
                                                     const HealthIssueFilters& filters, std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) {
    HealthIssuePage page;
    // A limit of 0 or below becomes 1, one above kMaxPage is cut to it, and a negative offset
    // becomes 0. The page returns the values really used, not the ones asked for.
    page.limit = std::clamp<std::int64_t>(limit.value_or(kDefaultPage), 1, kMaxPage);
    page.offset = std::max<std::int64_t>(offset.value_or(0), 0);
    auto issues = TRY(collect_health_issues(pool, vault_id));
    // Filters combine: an issue stays only if it matches each one that is set. Collected issues
    // all carry Open, so a filter on another status gives an empty page.
    std::erase_if(issues, [&](const KnowledgeHealthIssue& issue) {
        return (filters.issue_type && issue.issue_type != *filters.issue_type) ||
               (filters.severity && issue.severity != *filters.severity) ||
               (filters.status && issue.status != *filters.status);
    });
    // Counted after filtering but before paging, so it is the size of the whole matching list.
    page.total = static_cast<std::int64_t>(issues.size());
    // An offset at or past the end leaves items empty and skips forming an iterator beyond the
    // list. With 25 matches, offset 20 and limit 10, the end is min(25, 30), so items 20 to 24 are
    // returned and total stays 25.
    if (static_cast<std::uint64_t>(page.offset) < issues.size()) {
        const auto first = issues.begin() + static_cast<std::ptrdiff_t>(page.offset);
        const auto last = issues.begin() + static_cast<std::ptrdiff_t>(
                                               std::min<std::uint64_t>(issues.size(), page.offset + page.limit));
        page.items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    }
    return page;
}

// Counts per type over the full undismissed list, with no filters or paging, so the numbers do not
// depend on any page limit.
Result<KnowledgeHealthSummary, AppError> knowledge_health_summary(db::Pool& pool, const VaultId& vault_id) {
    KnowledgeHealthSummary summary;
    for (const auto& issue : TRY(collect_health_issues(pool, vault_id))) {
        if (issue.status != HealthIssueStatus::Open) continue;
        switch (issue.issue_type) {
            case HealthIssueType::MemoryDrift: ++summary.drift; break;
            case HealthIssueType::StaleArtifact: ++summary.stale; break;
            case HealthIssueType::ReviewPending: ++summary.review_pending; break;
            case HealthIssueType::ReprocessCandidate: ++summary.reprocess_candidate; break;
        }
    }
    return summary;
}

// Changes neither the insight nor the source; it records the id so that collect_health_issues
// leaves the issue out from then on. The upsert relies on a unique key over issue_id and vault_id,
// which also lets another vault hold the same id separately.
Result<DismissedIssue, AppError> dismiss_health_issue(db::Pool& pool, const VaultId& vault_id,
                                                      const std::string& issue_id) {
    auto conn = TRY(entities::read_connection(pool));
    // One dismissal per vault and id: a second one only refreshes the time.
    auto stored = conn->execute(
        "INSERT INTO knowledge_health_issue_dismissal (issue_id, vault_id, dismissed_at) VALUES (?, ?, ?) ON CONFLICT "
        "(issue_id, vault_id) DO UPDATE SET vault_id = excluded.vault_id, dismissed_at = excluded.dismissed_at",
        issue_id, vault_id.str(), now_rfc3339());
    if (!stored) return lumeth::database_error(stored.error());
    return DismissedIssue{issue_id, HealthIssueStatus::Dismissed};
}

}  // namespace lumeth::knowledge_health
