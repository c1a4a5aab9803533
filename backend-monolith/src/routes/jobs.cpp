#include "lumeth/backend/routes/jobs.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/notes.h"

namespace lumeth {
namespace {


struct ListJobsQuery {
    std::optional<std::int32_t> limit;
    std::optional<std::string> vault_id;  // accepted, not used: the list is always the caller's vault
    std::optional<std::string> status;
};
LUMETH_RECORD(ListJobsQuery, limit, vault_id, status)

constexpr std::int32_t kDefaultLimit = 50;
constexpr std::int32_t kMaxLimit = 100;

AppError job_not_found(const std::string& job_id) { return AppError::not_found("Job not found: " + job_id); }

// The job with that id when it belongs to `vault_id`; NotFound otherwise.
Result<jobs::JobListing, AppError> visible_job(db::Pool& pool, const std::string& job_id,
                                               const std::string& vault_id) {
    auto job = TRY(jobs::get_job_listing(pool, job_id));
    if (!job || !job->vault_id || *job->vault_id != vault_id) return std::unexpected(job_not_found(job_id));
    return std::move(*job);
}

Result<Json, AppError> list_jobs(db::Pool& pool, const std::string& vault_id, const ListJobsQuery& query) {
    std::optional<jobs::JobStatus> status;
    if (query.status) {
        status = jobs::parse_job_status(*query.status);
        if (!status) return std::unexpected(AppError::bad_request("Unknown job status: " + *query.status));
    }
    const std::int32_t limit = query.limit ? std::clamp(*query.limit, 1, kMaxLimit) : kDefaultLimit;
    Json list = Json::array();
    for (const auto& job : TRY(jobs::list_vault_jobs(pool, vault_id, status, limit))) list.push_back(jobs::job_json(job));
    Json out = Json::object();
    out["jobs"] = std::move(list);
    return out;
}

Result<Json, AppError> cancel_job(db::Pool& pool, const std::string& job_id, const std::string& vault_id) {
    if (!TRY(jobs::cancel_vault_job(pool, job_id, vault_id))) {
        // Not cancelled: either not visible here (NotFound) or already finished.
        TRY(visible_job(pool, job_id, vault_id));
        return std::unexpected(AppError::bad_request("Job cannot be cancelled (already completed or failed)"));
    }
    Json out = Json::object();
    out["message"] = fmt::format("Job {} cancelled", job_id);
    return out;
}

// Relays the channel's events of one vault until the client leaves or the channel closes.
void relay_events(http::StreamWriter& writer, jobs::JobEventChannel::Receiver& receiver, const std::string& vault_id,
                  std::chrono::milliseconds keep_alive) {
    using Kind = jobs::JobEventChannel::Receiver::Item::Kind;
    auto quiet_until = std::chrono::steady_clock::now() + keep_alive;
    while (!writer.closed()) {
        auto item = receiver.recv(writer.stop_token(), quiet_until);
        switch (item.kind) {
            case Kind::Event: {
                const auto& event = *item.event;
                if (!event.vault_id || *event.vault_id != vault_id) break;
                if (!writer.data_then_event(dump_json(jobs::job_event_json(event)), "job_update")) return;
                quiet_until = std::chrono::steady_clock::now() + keep_alive;
                break;
            }
            case Kind::Lagged:
                break;  // the lost events are skipped without a marker
            case Kind::Timeout:
                if (!writer.comment("")) return;
                quiet_until = std::chrono::steady_clock::now() + keep_alive;
                break;
            case Kind::Closed:
            case Kind::Stopped:
                return;
        }
    }
}

}  // namespace

void bind_jobs_routes(http::Router& router, const AppState& state, std::shared_ptr<jobs::JobEventChannel> events,
                      JobsRouteOptions options) {
    if (!events) events = std::make_shared<jobs::JobEventChannel>();

    router.bind("list_jobs", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListJobsQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        return http::Response::json(TRY(list_jobs(*state.db, vault_id, query)));
    });

    router.bind("stream_job_events", [state, events, options](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto receiver = std::make_shared<jobs::JobEventChannel::Receiver>(events->subscribe());
        return http::Response::sse([receiver, vault_id, keep_alive = options.keep_alive](http::StreamWriter& writer) {
            relay_events(writer, *receiver, vault_id, keep_alive);
        });
    });

    router.bind("get_job", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto job = TRY(visible_job(*state.db, request.param("job_id"), vault_id));
        Json out = Json::object();
        out["job"] = jobs::job_json(job);
        return http::Response::json(out);
    });

    router.bind("cancel_job", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        return http::Response::json(TRY(cancel_job(*state.db, request.param("job_id"), vault_id)));
    });
}

}  // namespace lumeth
