#include "lumeth/backend/jobs/backfill.h"

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/feature_flags.h"
#include "lumeth/backend/services/insights.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/sessions/store.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth::jobs {

BackfillReport run_startup_backfill(db::Pool& pool, std::stop_token stop) {
    BackfillReport report;
    if (auto notes = notes::notes_indexed_as_markup(pool)) {
        for (const auto& note : *notes) {
            if (stop.stop_requested()) return report;
            if (enqueue_job(pool, IndexNote{note.doc_id}, note.vault_id)) ++report.notes_reindexed;
        }
    }

    auto flag = feature_flags::flag_is_enabled(pool, feature_flags::kSessionCompounding, std::nullopt, std::nullopt);
    if (!flag || !*flag) return report;
    report.flag_on = true;

    auto candidates = sessions::compounding_candidates(pool);
    if (!candidates) return report;
    for (const auto& row : *candidates) {
        if (stop.stop_requested()) return report;
        if (report.sessions_queued >= kBackfillSessionLimit) break;
        if (row.user_messages <= 5) continue;
        auto user = first_vault_member(pool, row.vault_id);
        if (!user || !*user) continue;
        auto queued = enqueue_job(pool, RunSessionCompounding{row.session_id, row.vault_id, **user}, row.vault_id);
        if (queued) ++report.sessions_queued;
    }

    auto unfinished = insights::unfinished_system_insights(pool);
    if (!unfinished) return report;
    for (const auto& row : *unfinished) {
        if (stop.stop_requested()) return report;
        if (report.insights_handled >= kBackfillInsightLimit) break;
        if (row.needs_index && enqueue_job(pool, IndexNote{row.doc_id}, row.vault_id)) ++report.index_jobs;
        if (row.needs_entities && enqueue_job(pool, ExtractEntities{row.doc_id}, row.vault_id)) ++report.extract_jobs;
        ++report.insights_handled;
    }
    return report;
}

}  // namespace lumeth::jobs
