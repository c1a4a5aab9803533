// The hooks through which one area's event reaches the rows of others, filled once from
// every area's registration: what goes when a document version is rewritten or a document
// deleted (each area removes its own rows, then what it keeps on disk), which indexer
// reads each kind of document, what happens to an area's rows when a job fails for good,
// and what a project's deletion does to the sessions scoped to it. Built on first use; read-only and thread-safe after.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/indexers.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/domain/jobs/payload.h"
#include "lumeth/indexing/cleanup.h"

namespace lumeth {

// Called when a job fails for good: just before a worker marks it failed after its last
// try, or inside the start-up reset's transaction for a job left running with no retry
// left. A hook acts only on the job kinds it knows; its errors are ignored (the job fails
// all the same).
using JobFailureHook = std::function<db::DbResult<void>(db::Connection&, const jobs::JobType&)>;

// Called inside the transaction that deletes a project; gives the documents it moved.
using ProjectRemovalHook = std::function<Result<std::vector<documents::DocumentMove>, AppError>(
    db::Connection&, const VaultId&, const std::string& project_id, const std::string& now)>;

// Called by the DeleteDocument job once the derived rows of a deleted document are gone,
// with the file store directory of the worker: an area removes what it keeps outside the
// database (a source's stored file). An error fails the job's attempt; a hook must be
// safe to run again.
using DeletedDocumentHook = std::function<Result<void, AppError>(
    db::Pool&, const std::string& files_dir, const std::string& doc_id, const std::string& vault_id)>;

struct AreaHooks {
    indexing::CleanupHooks cleanup;
    std::vector<DeletedDocumentHook> after_deletion;
    std::map<std::string, jobs::DocumentIndexer, std::less<>> indexers;  // by doc_type
    std::vector<JobFailureHook> job_failures;
    std::vector<ProjectRemovalHook> project_removal;
};

const AreaHooks& area_hooks();

}  // namespace lumeth
