// Handlers of the knowledge-graph jobs: ExtractEntities (entities and relations of one
// document) and VerifyRelations (the check of its inferred relations; the dispatcher
// queues the graph refactor after it succeeds). Run on the worker that claimed the job.
// An extraction runs in two steps, so that a worker can write the runs of several
// documents in one transaction: the reads and the model's answer, then the graph writes.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/backend/kg/llm.h"
#include "lumeth/backend/kg/provider_choice.h"
#include "lumeth/backend/services/relations/extraction.h"
#include "lumeth/base/sqlite.h"
#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {

// One document's extraction, answered by the model and not yet written.
struct PreparedExtraction {
    relations::ExtractionTarget target;  // the vault, the document, its newest version
    std::string text;                    // the cleaned extraction text the anchors point into
    std::string language;
    std::vector<std::string> known_entities;
    kg::KgExtraction extraction;
};

// The reads and the model call of an ExtractEntities job; none when there is nothing to
// extract (the document is gone or its text blank), which completes the job. The provider
// comes from `providers`, which keeps each vault's for the jobs of one batch; without it,
// it is chosen for this job alone.
Result<std::optional<PreparedExtraction>, JobError> prepare_extraction(const WorkerContext& ctx,
                                                                       const ExtractEntities& job,
                                                                       kg::GraphProviders& providers);
Result<std::optional<PreparedExtraction>, JobError> prepare_extraction(const WorkerContext& ctx,
                                                                       const ExtractEntities& job);
// The run's graph writes on `conn`, inside the caller's IMMEDIATE transaction, under the
// graph lock of the run's vault (entities::lock_vault_graph), held by the caller until it
// commits: the previous run's traces cleared, entities, aliases and mentions, the run's
// artifact, anchors, relations and evidence. Gives whether it created relations.
Result<bool, JobError> write_extraction(db::Connection& conn, const PreparedExtraction& run);
// What follows a committed run: the check of the relations it created, when enabled.
void after_extraction_written(const WorkerContext& ctx, const PreparedExtraction& run, bool created_relations);

// How one run of write_extractions_together ended: written (and whether it created
// relations), or its error.
struct WrittenExtraction {
    std::optional<JobError> error;
    bool created_relations = false;
};
// The runs of one vault written in one IMMEDIATE transaction under the vault's graph lock,
// each under its own savepoint: a run whose writes fail is rolled back alone and ends with
// its error. `finish(conn, i)` runs inside the transaction after run i is written (the
// worker marks the run's job completed there); its failure fails the run too. When the
// transaction does not commit every run ends with that error.
std::vector<WrittenExtraction> write_extractions_together(
    db::Pool& pool, std::span<const PreparedExtraction* const> runs,
    const std::function<db::DbResult<void>(db::Connection&, std::size_t)>& finish);

// Both steps, the writes in one transaction.
JobResult handle_extract_entities(const WorkerContext& ctx, const ExtractEntities& job);
JobResult handle_verify_relations(const WorkerContext& ctx, const VerifyRelations& job);

}  // namespace lumeth::jobs
