// The records that travel with every LLM call: the request and its messages, the answer
// of a plain completion with its token counts, the embedding request and answer, the
// error every provider operation returns, and the kinds of work a caller asks for.
// Plain values; safe to copy and move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::llm {

enum class ChatRole : std::uint8_t { System, User, Assistant };
// "system", "user", "assistant".
std::string_view role_name(ChatRole role);

struct ChatMessage {
    std::string content;
    ChatRole role = ChatRole::User;
};

// One request for complete, complete_structured and stream. When `messages` is present it
// is the whole conversation and `system`/`prompt` are not sent.
struct LlmRequest {
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::vector<ChatMessage>> messages;
    std::optional<std::vector<std::string>> stop;
    std::optional<std::string> reasoning_effort;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
};

struct TokenUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
};

struct LlmResponse {
    std::string content;
    std::string model;
    std::string finish_reason;
    TokenUsage usage;
};

struct EmbeddingRequest {
    std::vector<std::string> texts;
    std::optional<std::string> model;
};

struct EmbeddingResult {
    std::vector<std::vector<float>> embeddings;
    std::string model;
    std::size_t dimensions = 0;
};

// The error of every provider operation and of the router. The payload members that do
// not belong to a kind stay at their defaults.
class LlmError {
public:
    enum class Kind : std::uint8_t {
        Timeout,
        RateLimited,
        AuthError,
        ModelUnavailable,
        InvalidRequest,
        ContentFiltered,
        ContextLengthExceeded,
        NetworkError,
        ServiceOverloaded,
        ProviderError,
        ParseError,
        StructuredOutputError,
        AllChunksStructuredOutputFailure,
    };

    static LlmError timeout(std::uint64_t ms);
    static LlmError rate_limited(std::optional<std::uint64_t> retry_after_ms = std::nullopt);
    static LlmError auth(std::string text) { return {Kind::AuthError, std::move(text)}; }
    static LlmError model_unavailable(std::string text) { return {Kind::ModelUnavailable, std::move(text)}; }
    static LlmError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
    static LlmError content_filtered() { return {Kind::ContentFiltered, {}}; }
    static LlmError context_length_exceeded(std::uint32_t max, std::uint32_t got);
    static LlmError network(std::string text) { return {Kind::NetworkError, std::move(text)}; }
    static LlmError overloaded(std::string text) { return {Kind::ServiceOverloaded, std::move(text)}; }
    static LlmError provider(std::string text) { return {Kind::ProviderError, std::move(text)}; }
    static LlmError parse(std::string text) { return {Kind::ParseError, std::move(text)}; }
    static LlmError structured_output(std::string text) { return {Kind::StructuredOutputError, std::move(text)}; }
    static LlmError all_chunks_failed(std::size_t failed_chunks, std::size_t total_chunks);

    Kind kind() const { return kind_; }
    // The text payload of the text-carrying kinds (empty for the others).
    const std::string& text() const { return text_; }
    std::optional<std::uint64_t> retry_after_ms() const { return retry_after_ms_; }
    std::uint64_t timeout_ms() const { return number_a_; }
    std::uint32_t max_tokens() const { return static_cast<std::uint32_t>(number_a_); }
    std::uint32_t got_tokens() const { return static_cast<std::uint32_t>(number_b_); }
    std::size_t failed_chunks() const { return static_cast<std::size_t>(number_a_); }
    std::size_t total_chunks() const { return static_cast<std::size_t>(number_b_); }

    // The text the system shows ("Rate limited: retry after 1500ms", ...).
    std::string display() const;
    // Variant name and payload: NetworkError("refused"), RateLimited { retry_after: None }.
    std::string debug() const;

    bool operator==(const LlmError&) const = default;

private:
    LlmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<std::uint64_t> retry_after_ms_;
    std::uint64_t number_a_ = 0;
    std::uint64_t number_b_ = 0;
};

std::string_view kind_name(LlmError::Kind kind);

// The text of the error that ends an operation whose stop token was triggered.
inline constexpr std::string_view kCancelledText = "request cancelled";

enum class TaskType : std::uint8_t {
    Chat,
    Realtime,
    Speech,
    Embedding,
    Structured,
    Summary,
    Translation,
    Extraction,
    GraphExtraction,
    Insight,
};
inline constexpr std::size_t kTaskTypeCount = 10;

std::string_view task_name(TaskType task);
// Exact, case-sensitive match against the ten names; no trimming.
std::optional<TaskType> parse_task_type(std::string_view text);
// The task a provider is asked to serve for `task`: structured for graph_extraction and
// insight, the task itself otherwise.
TaskType task_capability(TaskType task);

// The conversation of a request without `messages`: [system?, user prompt].
std::vector<ChatMessage> conversation_of(const LlmRequest& request);

}  // namespace lumeth::llm
