// The job dispatcher: `execute_job` runs the handler of a claimed job's payload variant on
// the calling worker's thread and gives back its outcome unchanged. The match over the
// 24 variants is exhaustive (a missing arm does not compile). Its own steps: the
// membership check of jobs that act for a user and the follow-up of a successful
// `VerifyRelations` job (the worker pool turns any exception of a dispatcher into an
// ordinary failure). Also the helpers the handler groups share. Stateless; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/job_error.h"
#include "lumeth/backend/jobs/queue.h"

namespace lumeth::llm {
class LlmRouter;
}  // namespace lumeth::llm

namespace lumeth::jobs {

// The shape of a dispatcher: the worker pool calls execute_job through it (tests hand in
// their own).
using Dispatcher = std::function<JobResult(const WorkerContext&, const JobRecord&)>;

JobResult execute_job(const WorkerContext& ctx, const JobRecord& job);

// The failure of an arm whose handler has not landed: "Handler not yet available: <type>".
JobError handler_not_available(std::string_view job_type);

// Success when `user_id` is a member of `vault_id`; otherwise Forbidden "User {} is not a
// member of vault {}" (a database error fails the same way, with its text). Jobs that
// use a user's provider credentials run it first.
JobResult require_vault_member(db::Pool& pool, const std::string& user_id, const std::string& vault_id);

// After a successful `VerifyRelations` job: queues `IncrementalGraphRefactor` {the
// document's vault, the document} into that vault when the document is live and has a
// vault; when one is already pending for the vault it is widened to the whole vault
// instead (widen_waiting_graph_refactor). Every failure here is dropped.
void verify_relations_follow_up(const WorkerContext& ctx, const std::string& doc_id);

// The model router of a job's handler: the worker's pool, registry and secret, with the
// local-providers switch of the app state.
llm::LlmRouter job_router(const WorkerContext& ctx);

}  // namespace lumeth::jobs
