/*
 * Speaks the OpenAI-style HTTP protocol for chat, structured output, streaming and embeddings,
 * both to OpenAI and to local servers. What differs between the two sits in one table row per
 * kind, which the constructor selects and the methods consult through dialect_. A request is built
 * as JSON, wrapped by post() and sent; a transport failure goes through unreachable(), a status
 * other than 200 through error_answer(), and a good body to a reader. Setters change the base URL
 * and the HTTP client after construction.
 */
#include "lumeth/providers/lib/openai_wire.h"

#include <fmt/format.h>

#include "lumeth/providers/lib/sse_stream.h"

namespace lumeth::llm {
namespace {

// The OpenAI form of a chat answer: the message may carry a refusal, and usage is required.
struct ChatMessageResponse {
    // Optional because an answer may come without text; the reader below turns that into an empty
    // string.
    std::optional<std::string> content;
    std::optional<std::string> refusal;
};
LUMETH_RECORD(ChatMessageResponse, content, refusal)

struct ChatChoice {
    ChatMessageResponse message;
    std::optional<std::string> finish_reason;
};
LUMETH_RECORD(ChatChoice, message, finish_reason)

struct ChatResponse {
    std::vector<ChatChoice> choices;
    std::string model;
    ChatUsage usage;
};
LUMETH_RECORD(ChatResponse, choices, model, usage)

Result<LlmResponse, LlmError> read_openai_chat_answer(std::string_view body) {
    auto answer = read_record<ChatResponse>(body);
    if (!answer) return std::unexpected(LlmError::parse(answer.error()));
    // Tested before front(), which is undefined on an empty vector.
    if (answer->choices.empty()) return std::unexpected(LlmError::parse(std::string(kNoChoicesText)));
    auto& choice = answer->choices.front();
    // A refusal is looked at before the content, so it ends as an error even if some text came
    // with it.
    if (choice.message.refusal)
        return std::unexpected(LlmError::structured_output("Model refused: " + *choice.message.refusal));
    LlmResponse out;
    out.content = choice.message.content.value_or("");
    out.model = std::move(answer->model);
    // A missing reason counts as a normal end, so complete_structured does not take it for a
    // truncated answer.
    out.finish_reason = choice.finish_reason.value_or("stop");
    out.usage = {answer->usage.prompt_tokens, answer->usage.completion_tokens, answer->usage.total_tokens};
    return out;
}

// A streamed chunk (record names as the readers' error texts give them).
struct StreamDelta {
    // Chunks without text, such as one that only carries a finish reason, are legal;
    // handle_chat_chunk passes over them.
    std::optional<std::string> content;
};
LUMETH_RECORD(StreamDelta, content)

struct StreamChoice {
    StreamDelta delta;
    std::optional<std::string> finish_reason;
};
LUMETH_RECORD(StreamChoice, delta, finish_reason)

struct StreamChunkResponse {
    std::vector<StreamChoice> choices;
};
LUMETH_RECORD(StreamChunkResponse, choices)

// The error details the kinds read: a checked member of the wrong type makes the body
// unreadable, so each names the members it checks.
struct ErrorDetail {
    std::string message;
    std::optional<std::string> type;
    std::optional<std::string> code;
};
LUMETH_RECORD(ErrorDetail, message, type, code)

struct LocalErrorDetail {
    std::string message;
    std::optional<std::string> type;
};
// There is no code member here, so a local server that sends its code as a number, such as 400,
// still has its message read.
LUMETH_RECORD(LocalErrorDetail, message, type)

template <typename Detail>
std::optional<std::string> error_message_of(std::string_view body) {
    auto detail = read_error_detail<Detail>(body);
    // An empty result tells error_answer that the body holds no usable error object, which selects
    // the row's unreadable text and status table.
    if (!detail) return std::nullopt;
    return std::move(detail->message);
}

// The local servers' own status table: the texts name the server, any other 5xx is a
// server error. A 401 or 403 is the server refusing its credentials (servers started with
// an API key, or behind a proxy that asks for one or turns the caller away), whatever the
// body: vLLM answers {"error": "Unauthorized"}, which is not an error object.
constexpr StatusRule kLocalStatusRules[] = {
    {400, 400, LlmError::Kind::InvalidRequest, "Local provider ({base_url}): {message}"},
    {401, 401, LlmError::Kind::AuthError, "Local provider ({base_url}): {message}"},
    {403, 403, LlmError::Kind::AuthError, "Local provider ({base_url}): {message}"},
    {404, 404, LlmError::Kind::ModelUnavailable, "Local provider ({base_url}): {message}"},
    {429, 429, LlmError::Kind::RateLimited, ""},
    {503, 503, LlmError::Kind::ServiceOverloaded, "Local server overloaded: {message}"},
    {529, 529, LlmError::Kind::ServiceOverloaded, "Local server overloaded: {message}"},
    {500, 599, LlmError::Kind::ProviderError, "Local server error: {message}"},
    {0, 999, LlmError::Kind::ProviderError, "Local provider ({base_url}): {message}"},
};
// Used when the body could not be read as an error object. The rows carry no text because
// error_answer passes a finished one; they only keep 401 and 403 as authentication errors.
constexpr StatusRule kLocalUnreadableStatusRules[] = {
    {401, 401, LlmError::Kind::AuthError},
    {403, 403, LlmError::Kind::AuthError},
};

// One row per kind, in WireKind order.
constexpr WireDialect kWireDialects[] = {
    {
        .kind = WireKind::OpenAi,
        .name = "openai",
        .model = "gpt-5.4",
        .embedding_model = "text-embedding-3-small",
        .embedding_dimensions = 1536,
        .local = false,
        .bearer_key = true,
        .model_families = ModelFamilies::Followed,
        .native_json_schema = true,
        .sends_dimensions = true,
        .embeddings_disabled_text = "",
        .read_answer = read_openai_chat_answer,
        .error_message = error_message_of<ErrorDetail>,
        .unreadable_error_text = "HTTP {status}: upstream returned non-JSON error",
        .unreadable_statuses = {},
        .statuses = kOpenAiStatusRules,
        .unreachable_text = "{error}",
        .embeddings_unreachable_text = "{error}",
        .embeddings_not_found_text = "",
    },
    {
        .kind = WireKind::Local,
        .name = "local",
        .model = "llama3.2",
        .embedding_model = "nomic-embed-text",
        .embedding_dimensions = 768,
        .local = true,
        .bearer_key = false,
        .model_families = ModelFamilies::Ignored,
        .native_json_schema = false,
        .sends_dimensions = false,
        .embeddings_disabled_text = "Local embeddings are disabled. Configure an embedding provider in Settings.",
        .read_answer = read_chat_completion,
        .error_message = error_message_of<LocalErrorDetail>,
        .unreadable_error_text = "Local provider ({base_url}) HTTP {status}: upstream returned non-JSON error",
        .unreadable_statuses = kLocalUnreadableStatusRules,
        .statuses = kLocalStatusRules,
        .unreachable_text =
            "Cannot connect to local provider at {base_url}: {error}. Is your local LLM server running?",
        .embeddings_unreachable_text = "Cannot connect to local provider for embeddings at {base_url}: {error}",
        .embeddings_not_found_text = "Local embedding model '{model}' not found. Pull an embedding model (e.g., "
                                     "'ollama pull nomic-embed-text') or disable local embeddings in Settings.",
    },
};

// The texts of a row with their fields filled in.
struct TextFields {
    // The views only borrow their text. That is enough because fill() builds its string before the
    // call ends.
    std::string_view base_url;
    long status = 0;
    std::string_view error;
    std::string_view model;
};

// The text is chosen at run time, hence fmt::runtime, and its placeholders are not checked by the
// compiler: a name other than these four makes fmt throw. Arguments the text does not use are
// ignored. Inserted values are not scanned again, so braces inside an error message do no harm.
// Texts with {message} belong to the status tables and must not be passed here.
std::string fill(std::string_view text, const TextFields& f) {
    return fmt::format(fmt::runtime(text), fmt::arg("base_url", f.base_url), fmt::arg("status", f.status),
                       fmt::arg("error", f.error), fmt::arg("model", f.model));
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// wire_dialect uses the kind as an index, so swapped rows would give one kind the behaviour of the
// other; this stops the build instead. A new kind needs its row at the matching place and a test
// here.
static_assert(kWireDialects[0].kind == WireKind::OpenAi && kWireDialects[1].kind == WireKind::Local);

// The table has static storage, so the reference, and the dialect_ pointer taken from it, stay
// valid for the whole run.
const WireDialect& wire_dialect(WireKind kind) { return kWireDialects[static_cast<std::size_t>(kind)]; }

// embedding_model_ is read through dialect_, and members are initialised in the order the class
// declares them, so dialect_ has to be declared before it. Both model names begin as the row's
// defaults.
OpenAiWireClient::OpenAiWireClient(WireKind kind, std::string base_url, std::string api_key,
                                   net::http::ClientOptions options)
    : name_(wire_dialect(kind).name),
      model_(wire_dialect(kind).model),
      dialect_(&wire_dialect(kind)),
      base_url_(without_trailing_slashes(std::move(base_url))),
      api_key_(std::move(api_key)),
      embedding_model_(dialect_->embedding_model),
      client_(net::http::HttpClient::create(std::move(options))) {}

void OpenAiWireClient::set_base_url(std::string base_url) { base_url_ = without_trailing_slashes(std::move(base_url)); }

void OpenAiWireClient::set_client_options(net::http::ClientOptions options) {
    // Options are given to a client when it is created, so changing them replaces the client.
    client_ = net::http::HttpClient::create(std::move(options));
}

net::http::Request OpenAiWireClient::post(std::string_view path, const Json& body) const {
    std::vector<net::http::Header> headers;
    // The key is sent only if the row asks for it. For a local server api_key_ goes unused here,
    // and a credential can travel in extra_headers_ instead.
    if (dialect_->bearer_key) headers.push_back({"Authorization", "Bearer " + api_key_});
    headers.push_back({"Content-Type", "application/json"});
    for (const auto& [name, value] : extra_headers_) headers.push_back({name, value});
    return net::http::Request{"POST", base_url_ + std::string(path), std::move(headers), dump_json(body)};
}

// Turns an HTTP failure into an error in two ways. With a readable error object, the row's status
// table gets the server's message and the base URL. Without one, the text is filled in first from
// the status, for example "HTTP 502: upstream returned non-JSON error", and the smaller table gets
// it as it is.
LlmError OpenAiWireClient::error_answer(long status, std::string_view body) const {
    auto message = dialect_->error_message(body);
    if (!message)
        return error_by_status(dialect_->unreadable_statuses, status,
                               fill(dialect_->unreadable_error_text, {.base_url = base_url_, .status = status}));
    return error_by_status(dialect_->statuses, status, *message, base_url_);
}

// For failures without any HTTP answer. The caller picks the text, as chat and embeddings word it
// differently; a text of "{error}" passes the transport's message through unchanged.
LlmError OpenAiWireClient::unreachable(std::string_view text, const net::http::Error& error) const {
    return LlmError::network(fill(text, {.base_url = base_url_, .error = error.message}));
}

Json OpenAiWireClient::chat_body(const LlmRequest& request, bool stream) const {
    // A plain request passes an unset option and not false, which keeps "not asked for" distinct
    // from "switched off".
    return chat_completions_body(model_, request, stream ? std::optional<bool>(true) : std::nullopt,
                                 dialect_->model_families);
}

Result<LlmResponse, LlmError> OpenAiWireClient::send_chat(const Json& body, std::stop_token stop) const {
    auto response = client_->send(post("/chat/completions", body), stop);
    if (!response) return std::unexpected(unreachable(dialect_->unreachable_text, response.error()));
    // Only 200 counts as success, so another 2xx status is reported as an error too.
    if (response->status != 200) return std::unexpected(error_answer(response->status, response->body));
    return dialect_->read_answer(response->body);
}

Result<LlmResponse, LlmError> OpenAiWireClient::complete(LlmRequest request, std::stop_token stop) {
    return send_chat(chat_body(request, false), stop);
}

Result<Json, LlmError> OpenAiWireClient::complete_structured(LlmRequest request, std::string_view schema,
                                                             std::stop_token stop) {
    // The native route needs both the dialect and the current model to support schemas. Otherwise
    // the schema goes into the prompt as an instruction and the helper gets this client to work
    // with. The local row has native_json_schema off, so local servers take the prompt route
    // whatever the model.
    if (!dialect_->native_json_schema || !has_native_json_schema(model_))
        return complete_by_prompt(*this, request, schema_instruction(schema), stop);
    // Parsed before anything is sent, so a malformed schema fails without costing a request.
    auto parsed_schema = parse_json(schema);
    if (!parsed_schema)
        return std::unexpected(LlmError::structured_output("Invalid schema JSON: " + parsed_schema.error()));
    Json body = chat_body(request, false);
    Json format = Json::object();
    format["type"] = "json_schema";
    Json json_schema = Json::object();
    json_schema["name"] = "structured_response";
    // OpenAI's strict mode accepts only a subset of JSON Schema. With it off, an answer may stray
    // from the schema, and the code below checks only that it is valid JSON.
    json_schema["strict"] = false;
    json_schema["schema"] = std::move(*parsed_schema);
    format["json_schema"] = std::move(json_schema);
    body["response_format"] = std::move(format);
    auto answer = TRY(send_chat(body, stop));
    // Tested before parsing, because a cut-off answer would otherwise show up as a puzzling JSON
    // syntax error.
    if (answer.finish_reason == "length")
        return std::unexpected(LlmError::structured_output("Response truncated (finish_reason: length)"));
    auto value = parse_json(answer.content);
    if (!value) return std::unexpected(LlmError::structured_output(value.error()));
    return std::move(*value);
}

// Handles one event of the stream and says whether to go on. With skip_empty set, empty pieces of
// text are dropped; stream() passes false and so forwards them.
PayloadAction handle_chat_chunk(std::string_view payload, StreamSender& sender, bool skip_empty) {
    if (payload == "[DONE]") return PayloadAction::Finish;
    auto chunk = read_record<StreamChunkResponse>(payload);
    // A chunk that cannot be read or has no choices is skipped, so one odd event does not end the
    // answer.
    if (!chunk || chunk->choices.empty()) return PayloadAction::Continue;
    auto& content = chunk->choices.front().delta.content;
    if (!content || (skip_empty && content->empty())) return PayloadAction::Continue;
    // When the sender does not take the text, reading stops, as further chunks would have nowhere
    // to go.
    return sender.send_text(std::move(*content)) ? PayloadAction::Continue : PayloadAction::Finish;
}

Result<LlmStream, LlmError> OpenAiWireClient::stream(LlmRequest request, std::stop_token stop) {
    // The callback captures nothing, so it holds no reference to this client while the stream
    // runs.
    auto start = start_sse_stream(
        *client_, post("/chat/completions", chat_body(request, true)), kStreamCapacity,
        [](std::string_view payload, StreamSender& sender) { return handle_chat_chunk(payload, sender, false); }, stop);
    if (!start) return std::unexpected(unreachable(dialect_->unreachable_text, start.error()));
    // The stream is dereferenced only after this test; with another status the body to read is in
    // error_body.
    if (start->status != 200) return std::unexpected(error_answer(start->status, start->error_body));
    return std::move(*start->stream);
}

Result<EmbeddingResult, LlmError> OpenAiWireClient::embed(EmbeddingRequest request, std::stop_token stop) {
    // A non-empty text is what makes the switch count. The OpenAI row leaves it empty, so
    // embeddings_enabled_ has no effect there.
    if (!dialect_->embeddings_disabled_text.empty() && !embeddings_enabled_)
        return std::unexpected(LlmError::provider(std::string(dialect_->embeddings_disabled_text)));
    // A model named in the request replaces the configured one for this call, but the dimensions
    // used below still come from the row, 768 for local.
    const std::string model = request.model ? *request.model : embedding_model_;
    Json body = Json::object();
    body["model"] = model;
    body["input"] = request.texts;
    if (dialect_->sends_dimensions) body["dimensions"] = dialect_->embedding_dimensions;
    auto response = client_->send(post("/embeddings", body), stop);
    if (!response) return std::unexpected(unreachable(dialect_->embeddings_unreachable_text, response.error()));
    // Comes before the general error path to give advice on the missing model. A row with an empty
    // text, as for OpenAI, lets its 404 go on to error_answer.
    if (response->status == 404 && !dialect_->embeddings_not_found_text.empty())
        return std::unexpected(LlmError::provider(fill(dialect_->embeddings_not_found_text, {.model = model})));
    if (response->status != 200) return std::unexpected(error_answer(response->status, response->body));
    // The reader gets the number of input texts and the row's vector size along with the body, so
    // it knows what was asked for.
    return read_embedding_answer(response->body, request.texts.size(), dialect_->embedding_dimensions);
}

}  // namespace lumeth::llm
