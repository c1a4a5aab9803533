/*
 * Sends the chunks of a text to a language model provider and gathers one result per chunk, in
 * sequence on the calling thread or on several threads at once. Two limits apply: a call that
 * passes its own time limit becomes an error result for that chunk, while an elapsed budget ends
 * the whole run and drops the results gathered so far. Threads share a mutex and a condition
 * variable with the coordinating loop, which alone starts, collects and removes calls. Stopping is
 * cooperative, so the run still waits for a stopped call to return.
 */
#include "lumeth/backend/kg/chunk_calls.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lumeth/base/stop_timer.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::kg {
namespace {

// One call in flight. The thread writes `answer` and `done` under the shared mutex.
struct Call {
    ExtractionChunk chunk;
    // Copies of a stop_source share one state, so a request made here reaches the copy held by the
    // thread.
    std::stop_source stop;
    // Meaningful only while has_deadline is true.
    SteadyClock::time_point deadline;
    bool has_deadline = false;
    bool timed_out = false;  // its result was already recorded as a time-out
    bool done = false;
    std::optional<Result<Json, llm::LlmError>> answer;
    // Declared last so that it is destroyed first: its destructor joins the thread while the
    // members the thread writes to still exist.
    std::jthread thread;
};

// Keeps a provider error as it is, and turns JSON of the wrong shape into a structured output
// error with the reader's message.
Result<KgExtractOutput, llm::LlmError> read_answer(Result<Json, llm::LlmError> answer) {
    if (!answer) return std::unexpected(std::move(answer).error());
    auto output = read_extract_output(*answer);
    if (!output) return std::unexpected(llm::LlmError::structured_output(std::move(output).error()));
    return std::move(*output);
}

// The provider's answer to one request; a thrown exception is a provider error.
Result<Json, llm::LlmError> ask(const ChunkCallContext& context, llm::LlmRequest request, std::stop_token stop) {
    // An exception that left a thread's function would end the process, so it becomes an ordinary
    // error result at this point.
    try {
        return context.provider->complete_structured(std::move(request), context.schema, std::move(stop));
    } catch (const std::exception& e) {
        return std::unexpected(llm::LlmError::provider(e.what()));
    }
}

// When a call started now must stop: its own limit, none when that lies beyond the clock.
std::optional<SteadyClock::time_point> call_deadline(SteadyClock::duration per_call) {
    const auto now = SteadyClock::now();
    // Compares the time left on the clock instead of adding first, because now + per_call could
    // overflow.
    if (SteadyClock::time_point::max() - now > per_call) return now + per_call;
    return std::nullopt;
}

// An empty value means "no limit". Comparing the optionals directly would be wrong, since an empty
// optional sorts before every time point and would win.
std::optional<SteadyClock::time_point> earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

// A chunk with a label is introduced by that label, others by their position counted from one:
// index 0 of 3 gives "Chunk: 1/3".
std::string chunk_prompt(const ExtractionChunk& chunk, const ChunkCallContext& context) {
    const std::string header = chunk.label ? fmt::format("{}; extract only from the Text shown\n", *chunk.label)
                                           : fmt::format("Chunk: {}/{}\n", chunk.index + 1, context.total_chunks);
    std::string text = llm::sanitize_prompt_markers(chunk.text);
    // The text is placed between lines of three angle brackets, so such runs inside it are
    // escaped; otherwise the text could appear to end early.
    text = replace_all(text, ">>>", "&gt;&gt;&gt;");
    text = replace_all(text, "<<<", "&lt;&lt;&lt;");
    return fmt::format(
        "Task: Extract entities and relations following the explanatory/causal priority described in the system "
        "prompt.\nFirst, identify the text's main argument and causal claims, then extract.\nPrompt Version: "
        "{}\n{}{}\n{}\nOutput Limits:\n- Return at most 30 entities\n- Return at most 50 relations\n- Keep aliases "
        "short and only when clearly present in Text\n- Prioritise explanatory and causal relations; omit trivial "
        "background facts unless central to the argument\n\nText:\n<<<\n{}\n>>>\n",
        kKgPromptVersion, header, context.language_line, context.context_block, text);
}

llm::LlmRequest chunk_request(const ExtractionChunk& chunk, const ChunkCallContext& context) {
    llm::LlmRequest request;
    request.prompt = chunk_prompt(chunk, context);
    request.system = context.system_prompt;
    request.reasoning_effort = context.reasoning_effort;
    request.max_tokens = kKgMaxTokens;
    return request;
}

Bounded<std::vector<ChunkExtractionResult>> run_chunk_extractions(std::vector<ExtractionChunk> chunks,
                                                                  const ChunkCallContext& context,
                                                                  const CallBudget& budget) {
    // Results come in chunk order when calls run one by one, but in order of completion or
    // time-out when they run side by side. The index in each result tells which chunk it belongs
    // to.
    std::vector<ChunkExtractionResult> results;
    results.reserve(chunks.size());
    // A concurrency of 0 counts as 1; otherwise the loop below could never start a call.
    const std::size_t limit = std::max<std::size_t>(context.concurrency, 1);
    // Capped at half of what the clock's duration can hold, so that converting seconds to clock
    // ticks cannot overflow. The message below still shows the configured number.
    const auto per_call = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(
        context.timeout_secs,
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::duration::max()).count() / 2)));
    const std::string timeout_text = fmt::format("KG chunk timed out after {}s", context.timeout_secs);

    // Nothing to run side by side (one chunk, or one call at a time): each call runs on
    // this thread, under the same limits. An answer counts when it came before the call's
    // limit and the budget's deadline; past the budget's deadline nothing more is asked.
    if (std::min(limit, chunks.size()) <= 1) {
        for (auto& chunk : chunks) {
            // Results of earlier chunks are dropped here as well: an elapsed budget gives no
            // partial list.
            if (budget.elapsed(SteadyClock::now())) return std::unexpected(TimeLimitElapsed{});
            const auto own_deadline = call_deadline(per_call);
            std::stop_source source;
            // The worker's stop (shutdown) stops the call too.
            std::stop_callback relay(budget.stop, [&source] { source.request_stop(); });
            // The lambda bounds the timer's life: it exists only during the request and is gone
            // before the answer is judged.
            auto answer = [&] {
                std::optional<StopTimer> timer;
                if (const auto deadline = earlier(own_deadline, budget.deadline)) timer.emplace(source, *deadline);
                return ask(context, chunk_request(chunk, context), source.get_token());
            }();
            const auto now = SteadyClock::now();
            // The budget is checked before the call's own limit, so when both have passed the run
            // ends instead of recording a time-out for this chunk.
            if (budget.elapsed(now)) return std::unexpected(TimeLimitElapsed{});
            if (own_deadline && now >= *own_deadline)
                results.push_back({std::move(chunk.text), chunk.index,
                                   std::unexpected(llm::LlmError::structured_output(timeout_text))});
            else
                results.push_back({std::move(chunk.text), chunk.index, read_answer(std::move(answer))});
        }
        return results;
    }

    std::mutex mutex;
    std::condition_variable_any changed;
    std::list<Call> calls;  // stable addresses for the threads
    std::size_t next = 0;

    // The deadline is taken before the request is built and the thread starts, so both count
    // towards the call's time. The thread gets its own request and reads nothing from call.chunk,
    // which leaves the loop free to move or copy the text. It does refer to context, so every
    // thread has to end before this function returns.
    auto start = [&](ExtractionChunk chunk) {
        Call& call = calls.emplace_back();
        call.chunk = std::move(chunk);
        if (const auto deadline = call_deadline(per_call)) {
            call.deadline = *deadline;
            call.has_deadline = true;
        }
        llm::LlmRequest request = chunk_request(call.chunk, context);
        call.thread = std::jthread([&call, &mutex, &changed, &context, request = std::move(request), source = call.stop,
                                    outer = budget.stop]() mutable {
            // The worker's stop (shutdown) stops the call too.
            std::stop_callback relay(outer, [source]() mutable { source.request_stop(); });
            Result<Json, llm::LlmError> answer = ask(context, std::move(request), source.get_token());
            // The provider was asked without the lock, so calls overlap; only posting the answer
            // is serialised. The loop reads answer only after it sees done under the same mutex.
            std::lock_guard lock(mutex);
            call.answer = std::move(answer);
            call.done = true;
            changed.notify_all();
        });
    };

    // Stops every call still running and waits for all threads.
    auto abandon_all = [&] {
        // All calls are told to stop before the first join, so their endings overlap instead of
        // adding up. Must run without the lock, which each thread needs to post its answer.
        for (auto& call : calls) call.stop.request_stop();
        for (auto& call : calls)
            if (call.thread.joinable()) call.thread.join();
    };

    std::unique_lock lock(mutex);
    while (next < chunks.size() || !calls.empty()) {
        // Timed-out calls stay in the list until their thread ends and so keep their slot. This
        // holds the number of running requests to the limit, at the price that a call slow to stop
        // delays the next chunk.
        while (calls.size() < limit && next < chunks.size()) {
            lock.unlock();
            start(std::move(chunks[next++]));
            lock.lock();
        }
        // Wait for a call to finish, a call's own deadline, or the budget's deadline.
        std::optional<SteadyClock::time_point> wake = budget.deadline;
        // Calls already timed out are left out: their deadline lies in the past and would make
        // every wait return at once.
        for (const auto& call : calls)
            if (!call.timed_out && call.has_deadline && (!wake || call.deadline < *wake)) wake = call.deadline;
        auto any_done = [&] { return std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.done; }); };
        if (!any_done()) {
            if (wake)
                changed.wait_until(lock, *wake, any_done);
            else
                changed.wait(lock, any_done);
        }

        // Finished calls first: an answer that arrived counts even when a deadline passed.
        for (auto it = calls.begin(); it != calls.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            // A late answer to a timed-out call is discarded, since that chunk already has its
            // result.
            if (!it->timed_out)
                results.push_back({std::move(it->chunk.text), it->chunk.index, read_answer(std::move(*it->answer))});
            // Lets other calls post their answers while this thread ends. The iterator stays valid
            // because only this loop changes the list.
            lock.unlock();
            it->thread.join();
            lock.lock();
            it = calls.erase(it);
        }
        const auto now = SteadyClock::now();
        for (auto& call : calls) {
            if (call.timed_out || !call.has_deadline || now < call.deadline) continue;
            call.timed_out = true;
            call.stop.request_stop();
            // The text is copied because the call stays in the list; a later pass removes it once
            // its thread is done.
            results.push_back(
                {call.chunk.text, call.chunk.index, std::unexpected(llm::LlmError::structured_output(timeout_text))});
        }
        // Applies only while calls are still open. If the last ones were collected above, their
        // results are returned even when the budget ran out meanwhile.
        if (!calls.empty() && budget.elapsed(now)) {
            lock.unlock();
            abandon_all();
            return std::unexpected(TimeLimitElapsed{});
        }
    }
    return results;
}

}  // namespace lumeth::kg
