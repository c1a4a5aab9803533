#include "lumeth/backend/services/outputs/generation.h"

namespace lumeth::outputs {
namespace {

using Clock = std::chrono::steady_clock;

// One statement; the status changes only while generating and while the document still
// carries the stamp.
constexpr std::string_view kResetStatus =
    "UPDATE output SET status = 'draft' WHERE doc_id = ? AND status = 'generating' AND EXISTS (SELECT 1 FROM "
    "document WHERE document.doc_id = output.doc_id AND document.updated_at = ?)";

}  // namespace

Result<bool, AppError> reset_generation_status(db::Pool& pool, const DocId& output_id, std::string_view stamp) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto changed = (*conn)->execute(kResetStatus, output_id.str(), std::string(stamp));
    if (!changed) return lumeth::database_error(changed.error());
    return *changed > 0;
}

Result<std::int64_t, AppError> reset_interrupted_generations(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto changed = (*conn)->execute("UPDATE output SET status = 'draft' WHERE status = 'generating'");
    if (!changed) return lumeth::database_error(changed.error());
    return *changed;
}

GenerationStatusGuard::~GenerationStatusGuard() {
    std::move_only_function<void()> reset = [pool = std::move(pool_), output_id = output_id_, stamp = stamp_] {
        if (pool) static_cast<void>(reset_generation_status(*pool, output_id, stamp));
    };
    if (blocking_ && blocking_->try_post(reset)) return;
    reset();
}

void run_generation_stream(GenerationRun& run, GenerationEventSink& sink, std::chrono::milliseconds keep_alive) {
    std::string answer;
    auto quiet_until = Clock::now() + keep_alive;
    auto fail = [&](std::string_view message) {
        static_cast<void>(reset_generation_status(*run.pool, run.output_id, run.stamp));
        sink.event("error", message);
    };
    bool reading = true;
    while (reading) {
        auto [receipt, item] = run.stream.next_until(quiet_until, sink.stop_token());
        switch (receipt) {
            case llm::Receipt::Item:
                if (!*item) {
                    fail(run.stream_failure);
                    reading = false;
                    break;
                }
                answer += **item;
                if (!sink.event("chunk", **item)) reading = false;
                quiet_until = Clock::now() + keep_alive;
                break;
            case llm::Receipt::TimedOut:
                if (!sink.keep_alive()) reading = false;
                quiet_until = Clock::now() + keep_alive;
                break;
            case llm::Receipt::Stopped:
                reading = false;
                break;
            case llm::Receipt::Ended: {
                reading = false;
                // The provider's transfer is over; nothing more to read from it.
                run.stream.close();
                auto finished = run.finish(answer);
                if (!finished) {
                    fail(finished.error());
                    break;
                }
                static_cast<void>(reset_generation_status(*run.pool, run.output_id, finished->version_created_at));
                for (const auto& event : finished->events)
                    if (!sink.event(event.name, event.data)) break;
                break;
            }
        }
    }
    run.stream.close();
    run.guard.reset();
}

}  // namespace lumeth::outputs
