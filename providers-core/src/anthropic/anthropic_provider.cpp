/*
 * Turns chat requests into Anthropic Messages API calls and reads the answers back, whole or as a
 * stream of events. A request is split by build_anthropic_messages, made into JSON by request_body
 * and given its URL and headers by messages_http_request. After a 200 status, complete decodes the
 * body with read_messages_answer, while stream leaves each payload to handle_anthropic_event,
 * which decodes it through read_stream_event. Another status goes through map_anthropic_error in
 * both cases. The calls only read the key, model and token limit held by the provider, so
 * with_model belongs before them.
 */
#include "lumeth/providers/anthropic/anthropic_provider.h"

#include <array>

#include <fmt/format.h>

#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/sse_stream.h"

namespace lumeth::llm {
namespace {

struct ContentBlock {
    std::string type;
    // Stays empty for a block that carries no text; read_messages_answer then passes over the
    // block instead of failing.
    std::optional<std::string> text;
};
LUMETH_RECORD(ContentBlock, type, text)

struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};
LUMETH_RECORD(Usage, input_tokens, output_tokens)

struct MessagesResponse {
    std::vector<ContentBlock> content;
    std::string model;
    // When this is absent, read_messages_answer reports "stop" as the finish reason.
    std::optional<std::string> stop_reason;
    Usage usage;
};
LUMETH_RECORD(MessagesResponse, content, model, stop_reason, usage)

struct ErrorDetail {
    std::string message;
    std::string type;
};
LUMETH_RECORD(ErrorDetail, message, type)

struct MessageStartInfo {
    std::string model;
};
LUMETH_RECORD(MessageStartInfo, model)
struct Delta {
    std::optional<std::string> type;
    std::optional<std::string> text;
};
LUMETH_RECORD(Delta, type, text)
struct MessageDeltaInfo {
    std::optional<std::string> stop_reason;
};
LUMETH_RECORD(MessageDeltaInfo, stop_reason)
struct StreamError {
    std::string message;
};
LUMETH_RECORD(StreamError, message)

constexpr std::array<std::string_view, 8> kEventTypes = {"message_start", "content_block_start", "content_block_delta",
                                                         "content_block_stop", "message_delta", "message_stop",
                                                         "ping", "error"};

// Decodes one top-level field of an event as T. Repeated keys are looked up by their path in the
// document, so for the name "delta" the test is for "/delta". The same path goes into the decode
// context, which lets the codec place fields nested below it, such as "/delta/text", against the
// same set of duplicates.
template <typename T>
Result<T, std::string> member(const ParsedJson& doc, const char* name) {
    auto it = doc.value.find(name);
    if (it == doc.value.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (doc.duplicates.count(std::string("/") + name)) return std::unexpected(std::string("duplicate field `") + name + "`");
    return JsonCodec<T>::decode(*it, DecodeContext{&doc.duplicates, std::string("/") + name});
}

}  // namespace

// Decodes one event payload in two steps: `type` selects the kind, then only the field that this
// kind needs is read through member. Broken JSON, a missing or repeated field and an unknown type
// all come back as an error text, and no partly filled event is returned.
Result<StreamEvent, std::string> read_stream_event(std::string_view payload) {
    auto doc = TRY(parse_json_document(payload));
    if (!doc.value.is_object()) return std::unexpected(std::string("expected an event object"));
    if (doc.duplicates.count("/type")) return std::unexpected(std::string("duplicate field `type`"));
    auto type_it = doc.value.find("type");
    if (type_it == doc.value.end()) return std::unexpected(std::string("missing field `type`"));
    if (!type_it->is_string()) return std::unexpected(std::string("invalid type for `type`"));
    const std::string type = type_it->get<std::string>();
    // The array size serves as the "not found" mark, since valid positions run from 0 to 7.
    std::size_t index = kEventTypes.size();
    for (std::size_t i = 0; i < kEventTypes.size(); ++i)
        if (kEventTypes[i] == type) index = i;
    // Must come before the cast below, which would otherwise turn the "not found" mark into a
    // kind. The error lists the accepted names in array order, each in backquotes.
    if (index == kEventTypes.size()) {
        std::string expected;
        for (std::size_t i = 0; i < kEventTypes.size(); ++i)
            expected += (i ? ", `" : "`") + std::string(kEventTypes[i]) + "`";
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", type, expected));
    }
    StreamEvent event;
    // The position in kEventTypes becomes the enum value, so that array and StreamEvent::Kind must
    // keep the same order. For example "content_block_delta" is at position 2, so
    // ContentBlockDelta has to have the value 2. Adding or moving an event type means changing
    // both together.
    event.kind = static_cast<StreamEvent::Kind>(index);
    switch (event.kind) {
        case StreamEvent::Kind::MessageStart:
            event.model = TRY(member<MessageStartInfo>(doc, "message")).model;
            break;
        case StreamEvent::Kind::ContentBlockStart:
            event.text = TRY(member<ContentBlock>(doc, "content_block")).text;
            break;
        case StreamEvent::Kind::ContentBlockDelta:
            // A delta without a `text` field is valid and leaves event.text empty; only a missing
            // or undecodable `delta` object is an error.
            event.text = TRY(member<Delta>(doc, "delta")).text;
            break;
        case StreamEvent::Kind::MessageDelta:
            event.stop_reason = TRY(member<MessageDeltaInfo>(doc, "delta")).stop_reason;
            break;
        case StreamEvent::Kind::Error:
            event.error_message = TRY(member<StreamError>(doc, "error")).message;
            break;
        // The remaining kinds, such as ping and message_stop, matter only by their kind, so none
        // of their other fields are looked at.
        default:
            break;
    }
    return event;
}

// Decides for one payload whether reading goes on. A payload that read_stream_event rejects is
// skipped, so an event type added by the service does not end a running answer. Text is forwarded
// as it arrives, and the stream ends on message_stop, on an error event, or when the sender no
// longer takes text.
PayloadAction handle_anthropic_event(std::string_view payload, StreamSender& sender) {
    auto event = read_stream_event(payload);
    if (!event) return PayloadAction::Continue;
    switch (event->kind) {
        case StreamEvent::Kind::ContentBlockDelta:
            // The test of event->text comes first, so a delta without text sends nothing and
            // reading continues. A false result from send_text is the signal to stop.
            if (event->text && !sender.send_text(std::move(*event->text))) return PayloadAction::Finish;
            return PayloadAction::Continue;
        case StreamEvent::Kind::MessageStop:
            return PayloadAction::Finish;
        case StreamEvent::Kind::Error:
            // The error goes to the sender before Finish is returned, so the consumer gets the
            // service's message and not just the end of the stream.
            sender.send_error(LlmError::provider(event->error_message));
            return PayloadAction::Finish;
        default:
            return PayloadAction::Continue;
    }
}

// Separates system text from the conversation, because the Messages API takes it as a top-level
// field and not as a message role. Without a message list, the prompt becomes a single user
// message beside request.system. With a list, system text comes only from its System messages, and
// prompt and system of the request are not read.
AnthropicBody build_anthropic_messages(const LlmRequest& request) {
    AnthropicBody out;
    if (!request.messages) {
        out.messages.push_back({request.prompt, ChatRole::User});
        out.system = request.system;
        return out;
    }
    std::vector<std::string> systems;
    for (const auto& m : *request.messages) {
        if (m.role == ChatRole::System)
            systems.push_back(m.content);
        else
            out.messages.push_back(m);
    }
    // With no System message, out.system stays unset and request_body leaves the field out.
    // Several are joined in their order with a blank line between them: "A" and "B" give "A\n\nB".
    if (!systems.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < systems.size(); ++i) joined += (i ? "\n\n" : "") + systems[i];
        out.system = std::move(joined);
    }
    return out;
}

// Turns an answer with an error status into an LlmError. If the body does not decode as an error
// detail, `unreadable` chooses between quoting the body after the status and the general non-JSON
// error, which is built from the status alone.
LlmError map_anthropic_error(long status, std::string_view body, UnreadableErrorBody unreadable) {
    auto detail = read_error_detail<ErrorDetail>(body);
    if (!detail) {
        if (unreadable == UnreadableErrorBody::Quoted) return LlmError::provider(fmt::format("HTTP {}: {}", status, body));
        return non_json_error(status);
    }
    // The error type decides first; the status table only when the type is not known.
    std::string message = std::move(detail->message);
    const std::string& type = detail->type;
    if (type == "not_found_error") return LlmError::model_unavailable(std::move(message));
    // This kind takes no message, so the text sent by the service is dropped here.
    if (type == "rate_limit_error") return LlmError::rate_limited();
    if (type == "overloaded_error") return LlmError::overloaded(std::move(message));
    if (type == "authentication_error") return LlmError::auth(std::move(message));
    if (type == "invalid_request_error") return LlmError::invalid_request(std::move(message));
    return error_for_status(status, std::move(message));
}

AnthropicProvider::AnthropicProvider(std::string api_key, std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)), client_(net::http::HttpClient::create(net::http::ClientOptions{timeout})) {}

// Callable only on a temporary or a moved provider: the model is set and the object itself is
// moved into the result, so the source must not be used afterwards.
AnthropicProvider AnthropicProvider::with_model(std::string model) && {
    model_ = std::move(model);
    return std::move(*this);
}

// Builds the JSON body. Optional settings are written only when present, so that the service
// applies its own defaults, but max_tokens is always sent because the API requires it; the
// provider's own limit stands in when the request has none.
Json AnthropicProvider::request_body(const LlmRequest& request, bool stream) const {
    auto parts = build_anthropic_messages(request);
    Json body = Json::object();
    body["model"] = model_;
    body["messages"] = wire_messages(parts.messages);
    body["max_tokens"] = request.max_tokens.value_or(max_tokens_);
    if (parts.system) body["system"] = *parts.system;
    if (request.temperature) body["temperature"] = json_float32(*request.temperature);
    if (request.stop) body["stop_sequences"] = *request.stop;
    if (stream) body["stream"] = true;
    return body;
}

// Takes the credential as an argument and uses no provider state, so an API key and an OAuth token
// can share one request form. They differ in headers only: a key goes into x-api-key, while a
// token goes into Authorization and also needs the beta header.
net::http::Request messages_http_request(std::string_view credential, MessagesAuth auth, std::string body) {
    net::http::Request request{"POST",
                               std::string(kAnthropicBaseUrl) + "/messages",
                               {{"anthropic-version", std::string(kAnthropicVersion)}, {"Content-Type", "application/json"}},
                               std::move(body)};
    if (auth == MessagesAuth::OAuth) {
        request.headers.push_back({"Authorization", "Bearer " + std::string(credential)});
        request.headers.push_back({"anthropic-beta", std::string(kAnthropicOAuthBeta)});
    } else {
        request.headers.push_back({"x-api-key", std::string(credential)});
    }
    return request;
}

net::http::Request AnthropicProvider::http_request(const LlmRequest& request, bool stream) const {
    return messages_http_request(api_key_, MessagesAuth::ApiKey, dump_json(request_body(request, stream)));
}

// Joins the text blocks in order without a separator and ignores blocks of other types. The total
// is computed here, as the API reports only the two parts: 12 input and 30 output tokens give 42.
Result<LlmResponse, LlmError> read_messages_answer(std::string_view body) {
    auto answer = read_record<MessagesResponse>(body);
    if (!answer) return std::unexpected(LlmError::parse(answer.error()));
    LlmResponse out;
    for (const auto& block : answer->content)
        if (block.type == "text" && block.text) out.content += *block.text;
    out.model = std::move(answer->model);
    out.finish_reason = answer->stop_reason.value_or("stop");
    out.usage.prompt_tokens = answer->usage.input_tokens;
    out.usage.completion_tokens = answer->usage.output_tokens;
    out.usage.total_tokens = answer->usage.input_tokens + answer->usage.output_tokens;
    return out;
}

// Three failures stay distinct for the caller: no answer at all becomes a network error, a status
// other than 200 is mapped from its body, and a 200 body that does not decode is a parse error.
Result<LlmResponse, LlmError> AnthropicProvider::complete(LlmRequest request, std::stop_token stop) {
    auto response = client_->send(http_request(request, false), stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(map_anthropic_error(response->status, response->body));
    return read_messages_answer(response->body);
}

Result<Json, LlmError> AnthropicProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                              std::stop_token stop) {
    // The Messages API's own wording of the instruction.
    return complete_by_prompt(*this, request, "Respond with valid JSON matching this schema:\n" + std::string(schema),
                              stop);
}

// Failures up to the status line are returned from here; later ones reach the consumer through the
// stream. The stream member is taken only after the status has proved to be 200, since for other
// statuses the answer is in error_body.
Result<LlmStream, LlmError> AnthropicProvider::stream(LlmRequest request, std::stop_token stop) {
    auto start = start_sse_stream(*client_, http_request(request, true), 32, handle_anthropic_event, stop);
    if (!start) return std::unexpected(network_error(start.error()));
    if (start->status != 200) return std::unexpected(map_anthropic_error(start->status, start->error_body));
    return std::move(*start->stream);
}

// Fails at once without sending a request.
Result<EmbeddingResult, LlmError> AnthropicProvider::embed(EmbeddingRequest, std::stop_token) {
    return std::unexpected(LlmError::model_unavailable("Anthropic does not provide embedding models"));
}

}  // namespace lumeth::llm
