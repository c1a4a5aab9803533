#include "lumeth/backend/jobs/backfill.h"

#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/feature_flags.h"

namespace lumeth::jobs {
namespace {

// Ended live sessions that no session or system insight of their vault names and that
// have no compounding job pending or running, with the vault's first member (owners
// first, then by row order) and the number of the session's user messages.
constexpr std::string_view kSessionCandidates = R"SQL(
SELECT ts.doc_id AS session_id,
       d.vault_id AS vault_id,
       (SELECT uv.user_id FROM user_vault uv
         WHERE uv.vault_id = d.vault_id
         ORDER BY CASE uv.role WHEN 'owner' THEN 0 ELSE 1 END, uv.rowid ASC
         LIMIT 1) AS user_id,
       (SELECT COUNT(*) FROM think_session_message tsm
         WHERE tsm.session_doc_id = ts.doc_id AND tsm.role = 'user') AS user_message_count
FROM think_session ts
JOIN document d ON d.doc_id = ts.doc_id
WHERE ts.status = 'ended'
  AND d.deleted_at IS NULL
  AND NOT EXISTS (
      SELECT 1 FROM insight i
      JOIN document idoc ON idoc.doc_id = i.doc_id
      JOIN note n ON n.doc_id = i.doc_id
      WHERE idoc.vault_id = d.vault_id
        AND idoc.deleted_at IS NULL
        AND n.note_type = 'insight'
        AND i.origin IN ('session', 'system')
        AND instr(COALESCE(i.source_session_ids_json, '[]'), '"' || ts.doc_id || '"') > 0)
  AND NOT EXISTS (
      SELECT 1 FROM job j
      WHERE j.job_type = 'RunSessionCompounding'
        AND j.status IN ('pending', 'running')
        AND j.payload LIKE '%"session_id":"' || ts.doc_id || '"%')
)SQL";

// Live system-made draft insights that lack chunks or entity mentions. A missing part
// counts only while no job of that kind for the document is pending, running or
// completed (a completed job that produced nothing is not queued again).
constexpr std::string_view kInsightCandidates = R"SQL(
SELECT doc_id, vault_id, needs_entities, needs_index FROM (
  SELECT i.doc_id AS doc_id,
         d.vault_id AS vault_id,
         (NOT EXISTS (SELECT 1 FROM entity_mention em WHERE em.doc_id = i.doc_id)
          AND NOT EXISTS (SELECT 1 FROM job j
                          WHERE j.job_type = 'ExtractEntities'
                            AND j.status IN ('pending', 'running', 'completed')
                            AND json_extract(j.payload, '$.data.doc_id') = i.doc_id)) AS needs_entities,
         (NOT EXISTS (SELECT 1 FROM chunk c
                      JOIN document_version dv ON dv.doc_version_id = c.doc_version_id
                      WHERE dv.doc_id = i.doc_id)
          AND NOT EXISTS (SELECT 1 FROM job j
                          WHERE j.job_type = 'IndexNote'
                            AND j.status IN ('pending', 'running', 'completed')
                            AND json_extract(j.payload, '$.data.doc_id') = i.doc_id)) AS needs_index
  FROM insight i
  JOIN document d ON d.doc_id = i.doc_id
  JOIN note n ON n.doc_id = i.doc_id
  WHERE d.deleted_at IS NULL
    AND n.note_type = 'insight'
    AND i.origin = 'system'
    AND i.status = 'draft'
)
WHERE needs_entities OR needs_index
)SQL";

struct SessionRow {
    std::string session_id;
    std::string vault_id;
    std::optional<std::string> user_id;
    std::int64_t user_messages = 0;
};

struct InsightRow {
    std::string doc_id;
    std::string vault_id;
    bool needs_entities = false;
    bool needs_index = false;
};

// Reads every row of `sql` (the statement is finished before any job is queued).
template <typename Row, typename Fn>
std::optional<std::vector<Row>> fetch_all(db::Pool& pool, std::string_view sql, Fn read) {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::nullopt;
    std::vector<Row> rows;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        rows.push_back(read(*stmt));
    }
    return rows;
}

}  // namespace

BackfillReport run_startup_backfill(db::Pool& pool, std::stop_token stop) {
    BackfillReport report;
    auto flag = feature_flags::flag_is_enabled(pool, feature_flags::kSessionCompounding, std::nullopt, std::nullopt);
    if (!flag || !*flag) return report;
    report.flag_on = true;

    auto sessions = fetch_all<SessionRow>(pool, kSessionCandidates, [](const db::Stmt& s) {
        return SessionRow{s.text(0), s.text(1), s.optional_text(2), s.int64(3)};
    });
    if (!sessions) return report;
    for (const auto& row : *sessions) {
        if (stop.stop_requested()) return report;
        if (report.sessions_queued >= kBackfillSessionLimit) break;
        if (!row.user_id) continue;
        if (row.user_messages <= 5) continue;
        auto queued =
            enqueue_job(pool, RunSessionCompounding{row.session_id, row.vault_id, *row.user_id}, row.vault_id);
        if (queued) ++report.sessions_queued;
    }

    auto insights = fetch_all<InsightRow>(pool, kInsightCandidates, [](const db::Stmt& s) {
        return InsightRow{s.text(0), s.text(1), s.boolean(2), s.boolean(3)};
    });
    if (!insights) return report;
    for (const auto& row : *insights) {
        if (stop.stop_requested()) return report;
        if (report.insights_handled >= kBackfillInsightLimit) break;
        if (row.needs_index && enqueue_job(pool, IndexNote{row.doc_id}, row.vault_id)) ++report.index_jobs;
        if (row.needs_entities && enqueue_job(pool, ExtractEntities{row.doc_id}, row.vault_id)) ++report.extract_jobs;
        ++report.insights_handled;
    }
    return report;
}

}  // namespace lumeth::jobs
