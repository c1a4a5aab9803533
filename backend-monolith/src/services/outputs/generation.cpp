/*
 * Streams one model answer to a client and brings the output's status back from 'generating' to
 * 'draft' when it ends. run_generation_stream forwards the chunks, stores the finished answer and
 * sends the closing events. RunningGeneration arbitrates between that loop and a stop request:
 * from Running it goes either to Storing or to Stopped, so an answer is stored or stopped, not
 * both. GenerationRegistry finds the running generations of an output by id. The stamp given with
 * a reset ties it to one state of the document, so a late reset leaves a newer generation alone.
 */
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

// False is no error: the status had already changed, or the document carries another stamp.
Result<bool, AppError> reset_generation_status(db::Pool& pool, const DocId& output_id, std::string_view stamp) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto changed = (*conn)->execute(kResetStatus, output_id.str(), std::string(stamp));
    if (!changed) return lumeth::database_error(changed.error());
    return *changed > 0;
}

// Checks no stamp and so resets every generating output, including one still being written. Call
// it only when no generation is running. Returns the number of outputs reset.
Result<std::int64_t, AppError> reset_interrupted_generations(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto changed = (*conn)->execute("UPDATE output SET status = 'draft' WHERE status = 'generating'");
    if (!changed) return lumeth::database_error(changed.error());
    return *changed;
}

GenerationStatusGuard::~GenerationStatusGuard() {
    // The closure owns its pool handle, id and stamp, because a posted reset can run after the
    // guard is gone.
    std::move_only_function<void()> reset = [pool = std::move(pool_), output_id = output_id_, stamp = stamp_] {
        if (pool) static_cast<void>(reset_generation_status(*pool, output_id, stamp));
    };
    // When the post is refused the reset runs on this thread, so try_post must leave the function
    // intact when it returns false.
    if (blocking_ && blocking_->try_post(reset)) return;
    reset();
}

bool RunningGeneration::stopped() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Stopped;
}

// The test and the change share one lock, so a concurrent stop() either comes first and makes this
// return false, or waits until end().
bool RunningGeneration::begin_storing() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Running) return false;
    state_ = State::Storing;
    return true;
}

void RunningGeneration::end() {
    {
        std::lock_guard lock(mutex_);
        // Stopped is kept, so stopped() still answers true after end(). That also makes a second
        // call harmless, and run_generation_stream does call it twice on the storing path.
        if (state_ != State::Stopped) state_ = State::Over;
    }
    changed_.notify_all();
}

bool RunningGeneration::stop() {
    std::unique_lock lock(mutex_);
    // Waits out a store in progress. If that store ends in Over, the stop came too late and
    // returns false; so does a second stop of the same generation.
    changed_.wait(lock, [&] { return state_ != State::Storing; });
    if (state_ != State::Running) return false;
    state_ = State::Stopped;
    // request_stop runs the registered callbacks on this thread, so the mutex is released first; a
    // callback that takes it would otherwise deadlock.
    lock.unlock();
    stopped_.request_stop();
    return true;
}

std::shared_ptr<RunningGeneration> GenerationRegistry::enter(const DocId& output_id, std::string stamp) {
    auto running = std::make_shared<RunningGeneration>(std::move(stamp));
    std::lock_guard lock(mutex_);
    // The registry holds only weak references and the caller owns the generation. Entries whose
    // owner has gone are swept here, on the next enter.
    std::erase_if(running_, [](const auto& entry) { return entry.second.expired(); });
    running_.emplace(output_id.str(), running);
    return running;
}

// Returns the stamps of only those generations that this call itself stopped; ones already stored,
// over or stopped are left out.
std::vector<std::string> GenerationRegistry::stop(const DocId& output_id) {
    std::vector<std::shared_ptr<RunningGeneration>> of_output;
    {
        std::lock_guard lock(mutex_);
        auto [first, last] = running_.equal_range(output_id.str());
        for (auto it = first; it != last; ++it)
            if (auto running = it->second.lock()) of_output.push_back(std::move(running));
    }
    // Outside the registry's lock: a stop waits for a store that runs.
    std::vector<std::string> stamps;
    for (const auto& running : of_output)
        if (running->stop()) stamps.push_back(running->stamp());
    return stamps;
}

void run_generation_stream(GenerationRun& run, GenerationEventSink& sink, std::chrono::milliseconds keep_alive) {
    std::string answer;
    auto quiet_until = Clock::now() + keep_alive;
    bool answered = false;  // the stream's last event is out
    auto fail = [&](std::string_view message) {
        // The status is reset before the error goes out, so a client that reloads the output on
        // that event does not race the reset.
        static_cast<void>(reset_generation_status(*run.pool, run.output_id, run.stamp));
        sink.event("error", message);
        answered = true;
    };
    // The reading stops when the client goes away or the generation is stopped.
    std::stop_source ending;
    // Both callbacks refer to ending, so they are declared after it and destroyed before it.
    // Without run.running the second gets an empty token and never fires.
    std::stop_callback client_gone(sink.stop_token(), [&ending] { ending.request_stop(); });
    std::stop_callback stop_asked(run.running ? run.running->stop_token() : std::stop_token(),
                                  [&ending] { ending.request_stop(); });
    bool reading = true;
    while (reading) {
        auto [receipt, item] = run.stream.next_until(quiet_until, ending.get_token());
        switch (receipt) {
            case llm::Receipt::Item:
                if (!*item) {
                    // A stop ends the provider's transfer too: its failure then is the stop.
                    if (!run.running || !run.running->stopped()) fail(run.stream_failure);
                    reading = false;
                    break;
                }
                answer += **item;
                // A failed send means the client is gone: reading ends and the partial answer is
                // not stored.
                if (!sink.event("chunk", **item)) reading = false;
                quiet_until = Clock::now() + keep_alive;
                break;
            case llm::Receipt::TimedOut:
                if (!sink.keep_alive()) reading = false;
                // The quiet period restarts after each chunk and each keep-alive, so keep-alives
                // go out only while the model is silent.
                quiet_until = Clock::now() + keep_alive;
                break;
            case llm::Receipt::Stopped:
                reading = false;
                break;
            case llm::Receipt::Ended: {
                reading = false;
                // The provider's transfer is over; nothing more to read from it.
                run.stream.close();
                // A generation stopped meanwhile stores nothing; one that stores now is
                // stored before a stop is answered.
                if (run.running && !run.running->begin_storing()) break;
                auto finished = run.finish(answer);
                // Ends the storing state before any event is sent, so a waiting stop() is not held
                // up by a slow client.
                if (run.running) run.running->end();
                if (!finished) {
                    fail(finished.error());
                    break;
                }
                // Uses the new version's time as the stamp, not run.stamp: the reset matches only
                // a document whose updated_at equals it.
                static_cast<void>(reset_generation_status(*run.pool, run.output_id, finished->version_created_at));
                answered = true;
                for (const auto& event : finished->events)
                    if (!sink.event(event.name, event.data)) break;
                break;
            }
        }
    }
    // Covers the ways out that did not reach Ended. After Ended this is a second close, which the
    // stream must accept.
    run.stream.close();
    if (run.running) {
        // The stop route has put the status back already.
        if (!answered && run.running->stopped()) sink.event("error", kGenerationStopped);
        run.running->end();
    }
    // The guard is dropped last, once the stream is closed and any waiting stop has been released.
    run.guard.reset();
}

}  // namespace lumeth::outputs
