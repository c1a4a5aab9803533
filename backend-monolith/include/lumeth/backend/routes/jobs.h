// The job routes under /api/v1/jobs, all behind the bearer check: the newest jobs of the
// caller's vault, one job, cancellation of a job that has not finished, and the stream of
// job events of the caller's vault (server-sent events named "job_update", a ":"
// keep-alive after each quiet interval). A job of another vault, or one without a vault,
// is invisible here. Handlers share only the AppState and the event channel.
#pragma once

#include <chrono>
#include <memory>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/jobs/events.h"
#include "lumeth/backend/lib/app_state.h"

namespace lumeth {

struct JobsRouteOptions {
    std::chrono::milliseconds keep_alive{15'000};
};

// Binds list_jobs, stream_job_events, get_job and cancel_job. Without a channel the event
// stream subscribes to one that never carries anything.
void bind_jobs_routes(http::Router& router, const AppState& state, std::shared_ptr<jobs::JobEventChannel> events,
                      JobsRouteOptions options = {});

}  // namespace lumeth
