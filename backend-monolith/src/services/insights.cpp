#include "lumeth/backend/services/insights.h"

#include "lumeth/backend/services/documents.h"
#include "lumeth/base/rows.h"

namespace lumeth::insights {

Result<std::vector<UnfinishedInsight>, AppError> unfinished_system_insights(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto rows = db::query_rows<UnfinishedInsight>(**conn, R"SQL(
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
)SQL");
    if (!rows) return lumeth::database_error(rows.error());
    return std::move(*rows);
}

Result<void, AppError> archive_session_insights(db::Connection& conn, const VaultId& vault_id,
                                                const std::string& session_id, const std::string& now) {
    // The insights a session gave: the session id is one element of their source list.
    auto linked = db::query_texts(conn, R"SQL(
SELECT i.doc_id
FROM insight i
JOIN document d ON d.doc_id = i.doc_id
JOIN note n ON n.doc_id = i.doc_id
WHERE d.vault_id = ?
  AND d.deleted_at IS NULL
  AND n.note_type = 'insight'
  AND i.origin IN ('session', 'system')
  AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(i.source_session_ids_json)
                                           THEN i.source_session_ids_json ELSE '[]' END) j
              WHERE j.value = ?)
)SQL",
                                  vault_id.str(), session_id);
    if (!linked) return lumeth::internal_error("Failed to archive linked session insights: ", linked.error());
    for (const auto& doc_id : *linked)
        if (auto r = conn.execute(
                "UPDATE insight SET status = 'archived', updated_at = ? WHERE doc_id = ? AND status != 'archived'", now,
                doc_id);
            !r)
            return lumeth::internal_error("Failed to archive linked session insights: ", r.error());
    for (const auto& doc_id : *linked)
        if (auto r = documents::touch_document(conn, doc_id, now); !r)
            return lumeth::internal_error("Failed to sync linked session insight timestamps: ", r.error());
    return {};
}

}  // namespace lumeth::insights
