// The generating status of an output and the streams that work under it. An output is set
// to generating before its outline, draft or polish stream starts, and set back to draft
// by one conditional update that applies only while the status is still generating and
// the output's document still carries the stamp the caller names: a later edit, version or
// generation makes an older reset a no-op. Every stream holds a GenerationStatusGuard,
// whose reset runs when the stream is dropped however it ends; outputs a crash left
// generating return to draft at start-up. run_generation_stream drives one stream: it
// forwards the model's pieces as chunk events, keeps the connection alive in silences,
// and hands the whole answer to the stream's finisher, which stores the version. The
// GenerationRegistry knows the streams that run, so that a person who leaves one can have it
// stopped: a stopped stream stores nothing, whatever its model still sends.
// Functions take the shared pool; thread-safe. A stream is driven by one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/outputs/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/blocking_pool.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/llm_stream.h"

namespace lumeth::outputs {

// A comment goes out after this long without an event.
inline constexpr std::chrono::milliseconds kGenerationKeepAlive{15'000};

// An output just set to generating, and the stamp its document carries since.
struct GenerationStart {
    OutputWithLatestVersion output;
    std::string stamp;
};
// Sets the output's status to generating, stamps its document and queues IndexDocument in
// one transaction, then reloads the output; the stamp is the one this call wrote. The
// errors of update_output.
[[nodiscard]] Result<GenerationStart, AppError> begin_generation(db::Pool& pool, const DocId& output_id);

// The output goes back to draft if it is still generating and its document's updated_at
// is still `stamp`. Gives whether it changed.
[[nodiscard]] Result<bool, AppError> reset_generation_status(db::Pool& pool, const DocId& output_id,
                                                             std::string_view stamp);

// Every output still generating goes back to draft (nothing can be generating when the
// backend starts). Gives how many changed.
[[nodiscard]] Result<std::int64_t, AppError> reset_interrupted_generations(db::Pool& pool);

// Does nothing while it lives; when destroyed it puts reset_generation_status with its
// stamp on `blocking` and returns at once (its result is dropped), so whoever drops the
// stream is not held up and the backend's stop waits for the reset. Without a blocking
// pool, or when it has no thread to give, the reset runs in the destructor.
class GenerationStatusGuard {
public:
    GenerationStatusGuard(db::PoolHandle pool, BlockingPool* blocking, DocId output_id, std::string stamp)
        : pool_(std::move(pool)), blocking_(blocking), output_id_(std::move(output_id)), stamp_(std::move(stamp)) {}
    ~GenerationStatusGuard();
    GenerationStatusGuard(const GenerationStatusGuard&) = delete;
    GenerationStatusGuard& operator=(const GenerationStatusGuard&) = delete;

private:
    db::PoolHandle pool_;
    BlockingPool* blocking_;
    DocId output_id_;
    std::string stamp_;
};

// The error event's text of a stream stopped by the stop route.
inline constexpr std::string_view kGenerationStopped = "Generation stopped.";

// One running generation as the stop route sees it. Its stream asks to store the answer once
// the answer is whole (`begin_storing`); a stop before that (`stop`) ends the stream with
// nothing stored, and a stop while it stores waits for the store and finds it stored: the
// one decision is taken under this object's lock, so no version is stored after a stop was
// answered. Thread-safe.
class RunningGeneration {
public:
    explicit RunningGeneration(std::string stamp) : stamp_(std::move(stamp)) {}
    RunningGeneration(const RunningGeneration&) = delete;
    RunningGeneration& operator=(const RunningGeneration&) = delete;

    // The stamp the output's document carries since this generation set it generating.
    const std::string& stamp() const { return stamp_; }
    // Requested once the generation is stopped.
    std::stop_token stop_token() const { return stopped_.get_token(); }
    bool stopped() const;
    // The answer is whole: true when the stream may store it, false when it was stopped.
    [[nodiscard]] bool begin_storing();
    // The stream is over (stored or not): a stop from now on finds nothing to stop.
    void end();
    // Stops the generation unless it has begun storing (then waits for that store) or is
    // over. True when it stopped it here.
    bool stop();

private:
    enum class State { Running, Stopped, Storing, Over };
    const std::string stamp_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Running;  // guarded by mutex_
    std::stop_source stopped_;
};

// The generations that run, by output. An entry goes when its last holder lets it go.
// Thread-safe.
class GenerationRegistry {
public:
    std::shared_ptr<RunningGeneration> enter(const DocId& output_id, std::string stamp);
    // Stops every generation of the output that has stored nothing yet (see
    // RunningGeneration::stop); gives the stamps of those it stopped.
    std::vector<std::string> stop(const DocId& output_id);

private:
    std::mutex mutex_;
    std::multimap<std::string, std::weak_ptr<RunningGeneration>> running_;  // by output id; guarded by mutex_
};

// One server-sent event: its name and data text.
struct StreamEvent {
    std::string name;
    std::string data;
};

// Where a stream's events go (the HTTP layer's writer). Each call returns false once the
// client is gone; stop_token() is requested then too.
class GenerationEventSink {
public:
    virtual ~GenerationEventSink() = default;
    virtual bool event(std::string_view name, std::string_view data) = 0;
    virtual bool keep_alive() = 0;
    virtual std::stop_token stop_token() const = 0;
};

// What a complete answer became: the stamp of the stored version (the document's new
// updated_at) and the events that close the stream.
struct FinishedGeneration {
    std::string version_created_at;
    std::vector<StreamEvent> events;
};
// Turns the whole answer into a stored version, or into the fixed message of an error event.
using GenerationFinisher = std::function<Result<FinishedGeneration, std::string>(const std::string& answer)>;

// A started generation: the output under its stamp, the provider's registry name, the
// model's stream, the guard, what to do with the answer, and its entry in the registry of
// running generations (absent: nothing can stop it but its client going away).
struct GenerationRun {
    db::PoolHandle pool;
    DocId output_id;
    std::string stamp;
    std::optional<std::string> model;  // the model routing reported with the stream
    llm::LlmStream stream;
    std::unique_ptr<GenerationStatusGuard> guard;
    std::string stream_failure;  // the error event's text when the model's stream fails
    GenerationFinisher finish;
    std::shared_ptr<RunningGeneration> running;
};

// Drives the run to its end: a chunk event per piece (the answer kept whole meanwhile), a
// keep-alive after every `keep_alive` without an event; at the end of the model's stream
// the finisher's result: on success the status reset with the version's stamp and the
// finisher's events, on failure the reset with the run's stamp and one error event. A
// client that goes away ends it wherever it is; a stop ends it with the error event
// kGenerationStopped and nothing stored. Drops the stream and the guard before it returns.
void run_generation_stream(GenerationRun& run, GenerationEventSink& sink,
                           std::chrono::milliseconds keep_alive = kGenerationKeepAlive);

}  // namespace lumeth::outputs
