/*
 * Holds the plain values that pass between callers and model providers: errors with their two
 * printed forms, task names and the message list of a request. An error is built by a factory that
 * fills only the fields its kind uses, and display() and debug() read the same fields back by
 * kind. The name tables are indexed by enum value, so their order is tied to the enums.
 */
#include "lumeth/providers/lib/llm_types.h"

#include <array>

#include <fmt/format.h>

namespace lumeth::llm {

std::string_view role_name(ChatRole role) {
    switch (role) {
        case ChatRole::System:
            return "system";
        case ChatRole::User:
            return "user";
        case ChatRole::Assistant:
            return "assistant";
    }
    // Reached only by a value outside the enumerators, which is then treated as a user message.
    return "user";
}

LlmError LlmError::timeout(std::uint64_t ms) {
    LlmError e(Kind::Timeout, {});
    // number_a_ and number_b_ have no fixed meaning; the kind gives them one. Here the first holds
    // milliseconds, so a factory and both printing methods must agree on the slots.
    e.number_a_ = ms;
    return e;
}

LlmError LlmError::rate_limited(std::optional<std::uint64_t> retry_after_ms) {
    LlmError e(Kind::RateLimited, {});
    // An unset value is kept as unset, not turned into 0, so the printed forms can tell "retry
    // later" from a known wait.
    e.retry_after_ms_ = retry_after_ms;
    return e;
}

LlmError LlmError::context_length_exceeded(std::uint32_t max, std::uint32_t got) {
    LlmError e(Kind::ContextLengthExceeded, {});
    e.number_a_ = max;
    e.number_b_ = got;
    return e;
}

LlmError LlmError::all_chunks_failed(std::size_t failed_chunks, std::size_t total_chunks) {
    LlmError e(Kind::AllChunksStructuredOutputFailure, {});
    e.number_a_ = failed_chunks;
    e.number_b_ = total_chunks;
    return e;
}

std::string_view kind_name(LlmError::Kind kind) {
    // The kind's value is the index, so the names must follow the order of Kind. A kind inserted
    // there without its name here would shift the later ones, and debug() would print wrong names.
    static constexpr std::array<std::string_view, 13> names = {
        "Timeout",           "RateLimited",      "AuthError",
        "ModelUnavailable",  "InvalidRequest",   "ContentFiltered",
        "ContextLengthExceeded", "NetworkError", "ServiceOverloaded",
        "ProviderError",     "ParseError",       "StructuredOutputError",
        "AllChunksStructuredOutputFailure",
    };
    return names[static_cast<std::size_t>(kind)];
}

// The readable form. Kinds with a text put a fixed prefix before text_, the others format their
// numbers: 3 failed chunks of 3 start with "All 3/3".
std::string LlmError::display() const {
    switch (kind_) {
        case Kind::Timeout:
            return fmt::format("Request timeout after {}ms", number_a_);
        case Kind::RateLimited:
            if (retry_after_ms_) return fmt::format("Rate limited: retry after {}ms", *retry_after_ms_);
            return "Rate limited: retry later";
        case Kind::AuthError:
            return "Authentication failed: " + text_;
        case Kind::ModelUnavailable:
            return "Model unavailable: " + text_;
        case Kind::InvalidRequest:
            return "Invalid request: " + text_;
        case Kind::ContentFiltered:
            // Any text_ the error might hold is left out for this kind.
            return "Content filtered";
        case Kind::ContextLengthExceeded:
            return fmt::format("Context length exceeded: max {}, got {}", number_a_, number_b_);
        case Kind::NetworkError:
            return "Network error: " + text_;
        case Kind::ServiceOverloaded:
            return "Service overloaded: " + text_;
        case Kind::ProviderError:
            return "Provider error: " + text_;
        case Kind::ParseError:
            return "Parse error: " + text_;
        case Kind::StructuredOutputError:
            return "Structured output error: " + text_;
        case Kind::AllChunksStructuredOutputFailure:
            return fmt::format("All {}/{} KG chunks failed structured output extraction", number_a_, number_b_);
    }
    return text_;
}

namespace {
// Wraps the text in quotes and escapes the quote, the backslash, newline, carriage return and tab.
// Other bytes are copied unchanged, so UTF-8 text stays readable.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}
}  // namespace

// The structural form, made of the kind's name and its fields. Doubled braces in the formats print
// as single ones: a wait of 1500 gives RateLimited { retry_after: Some(1500) }.
std::string LlmError::debug() const {
    const std::string name(kind_name(kind_));
    switch (kind_) {
        case Kind::Timeout:
            return fmt::format("{}({})", name, number_a_);
        case Kind::RateLimited:
            return retry_after_ms_ ? fmt::format("{} {{ retry_after: Some({}) }}", name, *retry_after_ms_)
                                   : fmt::format("{} {{ retry_after: None }}", name);
        case Kind::ContentFiltered:
            return name;
        case Kind::ContextLengthExceeded:
            return fmt::format("{} {{ max: {}, got: {} }}", name, number_a_, number_b_);
        case Kind::AllChunksStructuredOutputFailure:
            return fmt::format("{} {{ failed_chunks: {}, total_chunks: {} }}", name, number_a_, number_b_);
        default:
            // Takes the kinds that carry only a text, for example ParseError("bad").
            return name + "(" + quoted_text(text_) + ")";
    }
}

namespace {
// Indexed by TaskType, so the order must match the enum. With kTaskTypeCount as the size, too many
// names fail to compile, but too few would leave empty names at the end.
constexpr std::array<std::string_view, kTaskTypeCount> kTaskNames = {
    "chat",    "realtime",    "speech",     "embedding",        "structured",
    "summary", "translation", "extraction", "graph_extraction", "insight",
};
}  // namespace

std::string_view task_name(TaskType task) { return kTaskNames[static_cast<std::size_t>(task)]; }

// The inverse of task_name: the position of the match is cast back to the enum. The match is exact
// and case-sensitive, and an unknown name gives nullopt.
std::optional<TaskType> parse_task_type(std::string_view text) {
    for (std::size_t i = 0; i < kTaskNames.size(); ++i)
        if (kTaskNames[i] == text) return static_cast<TaskType>(i);
    return std::nullopt;
}

TaskType task_capability(TaskType task) {
    // These two tasks ask for the structured capability; the others, Extraction among them, stand
    // for themselves.
    if (task == TaskType::GraphExtraction || task == TaskType::Insight) return TaskType::Structured;
    return task;
}

std::vector<ChatMessage> conversation_of(const LlmRequest& request) {
    // A message list that is set wins entirely, even when empty; system and prompt are then
    // ignored.
    if (request.messages) return *request.messages;
    std::vector<ChatMessage> out;
    // The system message has to come before the prompt, since the order of the list is the order
    // of the conversation.
    if (request.system) out.push_back({*request.system, ChatRole::System});
    out.push_back({request.prompt, ChatRole::User});
    return out;
}

}  // namespace lumeth::llm
