// The chunk calls of one document's extraction: one structured-output request per chunk
// to the document's provider, at most a given number in flight, each under its own time
// limit, every answer read into a KgExtractOutput. Calls that run side by side each have a
// thread of their own, the caller's thread waiting for them; with nothing to run side by
// side (one chunk, or one call at a time) they run on the caller's thread, a shared timer
// (StopTimer) keeping their limits. Results are recorded in the order the calls finished; a
// failed call never stops the others. A call that passes its time limit, and every call
// when the budget's deadline passes or its stop token is requested, is stopped through its
// stop token, which aborts the transfer; its slot is free only once the call has returned.
// Nothing is retried and nothing is written. Thread-safe; the provider is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/kg/answer.h"
#include "lumeth/backend/kg/settings.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::kg {

inline constexpr std::string_view kKgPromptVersion = "kg-llm/2026-03-08a";
inline constexpr std::uint32_t kKgMaxTokens = 16384;

struct ExtractionChunk {
    std::string text;
    std::size_t index = 0;             // in the document's first cut (a piece: within its split chunk)
    std::optional<std::string> label;  // the pieces of a split chunk carry one
};

// The prompt parts every chunk of one document shares.
struct ChunkCallContext {
    llm::ProviderHandle provider;
    std::string system_prompt;
    std::string_view schema = kKgExtractionSchema;
    std::string language_line;  // empty, or "Language Hint: {}\n"
    std::string context_block;  // guidance and known entities
    std::string reasoning_effort;
    std::size_t total_chunks = 0;
    std::size_t concurrency = 1;  // at least 1
    std::uint64_t timeout_secs = kDefaultChunkTimeoutSecs;
};

struct ChunkExtractionResult {
    std::string text;
    std::size_t index = 0;
    Result<KgExtractOutput, llm::LlmError> outcome;
};

// The user prompt of one chunk: header ("Chunk: i/N" or the label), language line,
// context block and the chunk text behind the prompt guard with "<<<" and ">>>" escaped.
std::string chunk_prompt(const ExtractionChunk& chunk, const ChunkCallContext& context);

// The request of one chunk (system prompt, reasoning effort, 16384 tokens).
llm::LlmRequest chunk_request(const ExtractionChunk& chunk, const ChunkCallContext& context);

// Runs every chunk call and gives one result per chunk in the order the calls finished;
// TimeLimitElapsed when the budget's deadline passed while calls were still waiting (all
// of them stopped first). A call over its own limit ends as StructuredOutputError "KG
// chunk timed out after {}s".
Bounded<std::vector<ChunkExtractionResult>> run_chunk_extractions(std::vector<ExtractionChunk> chunks,
                                                                  const ChunkCallContext& context,
                                                                  const CallBudget& budget);

}  // namespace lumeth::kg
