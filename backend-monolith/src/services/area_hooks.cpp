#include "lumeth/backend/services/area_hooks.h"

#include "lumeth/backend/services/anchors.h"
#include "lumeth/backend/services/annotations.h"
#include "lumeth/backend/services/derived_artifacts.h"
#include "lumeth/backend/services/entities/cleanup.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/backend/services/session_turn/memory.h"
#include "lumeth/backend/services/sessions/store.h"
#include "lumeth/backend/services/sources.h"
#include "lumeth/backend/services/sources_extraction.h"

namespace lumeth {
namespace {

AreaHooks build() {
    AreaHooks hooks;
    // The anchored rows go in one transaction: graph records first (they point at anchors
    // and decide which relations and entities lose their support), then annotations, then
    // the anchors themselves.
    hooks.cleanup.anchored = {entities::graph_cleanup_hook(), annotations::annotation_cleanup_hook(),
                              anchors::anchor_cleanup_hook()};
    hooks.cleanup.afterwards = {derived_artifacts::artifact_cleanup_hook(), sessions::session_cleanup_hook(),
                                session_snapshot::snapshot_cleanup_hook(),
                                session_turn::session_memory_cleanup_hook()};
    // A deleted source's stored file leaves the file store after its rows.
    hooks.after_deletion = {sources::remove_deleted_source_file};

    hooks.indexers.emplace("note", notes::index_note);
    hooks.indexers.emplace("source", sources::index_source);
    hooks.indexers.emplace("output", outputs::index_output);
    hooks.indexers.emplace("think_session", sessions::index_transcript);

    // A session whose summary job fails for good shows a failed summary.
    hooks.job_failures.push_back([](db::Connection& conn, const jobs::JobType& job) -> db::DbResult<void> {
        if (const auto* summary = std::get_if<jobs::GenerateSessionSummary>(&job))
            return sessions::mark_summary_failed(conn, summary->session_id);
        return {};
    });
    // An image whose text job failed for good no longer waits for it (no pipeline step
    // shows that job).
    hooks.job_failures.push_back([](db::Connection& conn, const jobs::JobType& job) -> db::DbResult<void> {
        if (const auto* image = std::get_if<jobs::ExtractImageText>(&job))
            return sources::mark_image_text_failed(conn, image->doc_id);
        return {};
    });

    hooks.project_removal.push_back(sessions::drop_project_from_scopes);
    return hooks;
}

}  // namespace

const AreaHooks& area_hooks() {
    static const AreaHooks hooks = build();
    return hooks;
}

}  // namespace lumeth
