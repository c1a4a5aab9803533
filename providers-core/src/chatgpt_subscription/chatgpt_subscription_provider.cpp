/*
 * Sends requests to the ChatGPT Responses endpoint with a bearer token and turns its server-sent
 * events into one answer or a live stream. Each request starts the same way:
 * build_responses_request maps it to a record, encode_responses_body writes that as JSON, and
 * apply_chatgpt_headers adds the token. complete and complete_structured go on through
 * send_responses_request, which reads the whole reply before folding its events into an
 * LlmResponse, while stream passes handle_chatgpt_event as a callback. Both paths interpret the
 * same event types separately, so a change to one needs the other checked. Replies other than 200
 * go through map_chatgpt_error.
 */
#include "lumeth/providers/chatgpt_subscription/chatgpt_subscription_provider.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/json_text.h"
#include "lumeth/providers/lib/sse_stream.h"
#include "lumeth/providers/lib/subscription_clients.h"
#include "lumeth/providers/lib/wire.h"
#include "lumeth/providers/routing/token_refresh.h"

namespace lumeth::llm {
namespace {

// The shape read_error_detail reads an error reply into. map_chatgpt_error takes the message
// alone; type and code are optional and do not affect its result.
struct ErrorDetail {
    std::string message;
    std::optional<std::string> type;
    std::optional<std::string> code;
};
LUMETH_RECORD(ErrorDetail, message, type, code)

constexpr std::string_view kCapacityTexts[] = {"selected model is at capacity",
                                               "model is at capacity. please try a different model"};

// The member at a path of object members; null when any step is missing or no object.
const Json* member_at(const Json& value, std::initializer_list<const char*> path) {
    // The result points into `value` and lives no longer than it does. An empty path gives `value`
    // itself, and a member holding JSON null gives a non-null pointer.
    const Json* at = &value;
    for (const char* name : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(name);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::optional<std::string> string_member(const Json& value, std::initializer_list<const char*> path) {
    const Json* at = member_at(value, path);
    if (!at || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

std::optional<std::int64_t> as_i64(const Json* value) {
    if (!value) return std::nullopt;
    // Unsigned is tested first because is_number_integer is true for unsigned numbers as well, and
    // one above the int64 maximum would not survive the cast. Fractions and quoted numbers give no
    // value.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto v = value->get<std::int64_t>();
    // A negative number gives no value instead of wrapping: -1 would otherwise become
    // 18446744073709551615.
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

std::uint64_t millis_saturating(std::uint64_t seconds) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing the limit first avoids overflow in the test itself. 18446744073709551 seconds are
    // still multiplied; one second more gives the cap.
    return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

std::string refusal_text(const Json& part) {
    if (auto it = part.find("refusal"); it != part.end() && it->is_string()) return it->get<std::string>();
    // A refusal part without readable text still counts as a refusal, so the caller gets this
    // fixed sentence.
    return "Content refused by model";
}

std::string failure_text(const Json& response) {
    if (auto message = string_member(response, {"error", "message"})) return *message;
    return "unknown error";
}

// A missing or non-string type gives an empty string, which matches no handled event, so such
// events are passed over.
std::string event_type(const Json& event) { return string_member(event, {"type"}).value_or(""); }

// The first refusal part of a completed message item, if any.
std::optional<std::string> find_refusal(const Json& event, std::string* text) {
    const Json* item = member_at(event, {"item"});
    // An item without a type compares unequal to "message" and is passed over like the other kinds
    // of item.
    if (!item || !item->is_object() || string_member(*item, {"type"}) != "message") return std::nullopt;
    const Json* content = member_at(*item, {"content"});
    if (!content || !content->is_array()) return std::nullopt;
    for (const auto& part : *content) {
        if (!part.is_object()) continue;
        const auto type = string_member(part, {"type"});
        if (type == "refusal") return refusal_text(part);
        // Text met before a refusal stays in *text even though the refusal is returned, so the
        // caller has to drop it then. A null `text` asks for the refusal check alone.
        if (text && (type == "text" || type == "output_text"))
            if (auto piece = string_member(part, {"text"})) *text += *piece;
    }
    return std::nullopt;
}

// The fallback applies when the member is missing, negative or not an integer; a reported 0 stays
// 0.
std::uint32_t count_of(const Json& usage, const char* name, std::optional<std::uint64_t> fallback = std::nullopt) {
    if (auto v = as_u64(member_at(usage, {name}))) return static_cast<std::uint32_t>(*v);
    return static_cast<std::uint32_t>(fallback.value_or(0));
}

}  // namespace

// Instructions start as request.system or the default text, and each non-blank system message
// replaces them, so the last one wins: with system text "A" and system messages "B" and "C", "C"
// is sent.
ResponsesRequest build_responses_request(std::string_view model, const LlmRequest& request) {
    ResponsesRequest out;
    out.model = std::string(model);
    out.instructions = request.system ? *request.system : std::string(kChatGptDefaultInstructions);
    if (request.messages) {
        for (const auto& m : *request.messages) {
            if (m.role == ChatRole::System) {
                if (!is_blank(m.content)) out.instructions = m.content;
                // System messages do not enter the input, and a blank one leaves the instructions
                // as they were.
                continue;
            }
            out.input.push_back({m.role == ChatRole::Assistant ? "assistant" : "user", {{"input_text", m.content}}});
        }
    }
    // The prompt is used only when the messages gave no input item, so a history of system
    // messages alone still sends one user turn.
    if (out.input.empty()) out.input.push_back({"user", {{"input_text", request.prompt}}});
    out.temperature = request.temperature;
    out.stop = request.stop;
    out.reasoning_effort = request.reasoning_effort;
    return out;
}

// Members are added in alphabetical order, and the schema goes through sorted_members; a new
// member should keep that order. Unset options are left out altogether.
Result<std::string, LlmError> encode_responses_body(const ResponsesRequest& request) {
    Json input = Json::array();
    for (const auto& item : request.input) {
        Json parts = Json::array();
        for (const auto& part : item.content) parts.push_back(Json{{"text", part.text}, {"type", part.type}});
        input.push_back(Json{{"content", std::move(parts)}, {"role", item.role}});
    }
    Json body = Json::object();
    body["input"] = std::move(input);
    body["instructions"] = request.instructions;
    body["model"] = request.model;
    if (request.reasoning_effort) body["reasoning"] = Json{{"effort", *request.reasoning_effort}};
    if (request.stop) body["stop"] = *request.stop;
    body["store"] = request.store;
    body["stream"] = request.stream;
    if (request.temperature) {
        const float t = *request.temperature;
        // JSON has no form for NaN or infinity, so these become null. Widening keeps the float's
        // exact value, which makes 0.7f about 0.69999999 as a double.
        body["temperature"] = std::isfinite(t) ? Json(static_cast<double>(t)) : Json(nullptr);
    }
    if (request.json_schema)
        body["text"] = Json{{"format", Json{{"name", "structured_output"},
                                            {"schema", sorted_members(*request.json_schema)},
                                            {"strict", true},
                                            {"type", "json_schema"}}}};
    return dump_json(body);
}

// The checks run from the most specific to the least: a usage limit with a known wait, capacity
// wording under any status, the service's own message, then the raw body. Reading the message
// earlier would leave the capacity case to the plain status mapping.
LlmError map_chatgpt_error(long status, std::string_view body) {
    auto parsed = parse_json(body);
    if (parsed && status == 429 && string_member(*parsed, {"error", "type"}) == "usage_limit_reached") {
        const std::int64_t now = now_epoch_seconds();
        // The reset time must lie in the future, which keeps the difference positive for the
        // unsigned cast. With now at 1000 and resets_at at 1090 the wait is 90000 ms; a past time
        // falls through to resets_in_seconds.
        if (auto resets_at = as_i64(member_at(*parsed, {"error", "resets_at"})); resets_at && *resets_at > now)
            return LlmError::rate_limited(millis_saturating(static_cast<std::uint64_t>(*resets_at - now)));
        // Zero is not taken as a wait; the reply goes on to the general checks below.
        if (auto in = as_u64(member_at(*parsed, {"error", "resets_in_seconds"})); in && *in > 0)
            return LlmError::rate_limited(millis_saturating(*in));
    }
    if (parsed) {
        std::vector<std::string> candidates;
        if (auto m = string_member(*parsed, {"error", "message"})) candidates.push_back(*m);
        if (auto m = string_member(*parsed, {"message"})) candidates.push_back(*m);
        // The whole body comes last, so capacity wording under some other member, such as
        // "detail", is found too.
        candidates.emplace_back(body);
        for (const auto& candidate : candidates) {
            // The capacity texts are written in lower case, so each candidate is lowered before
            // the search. The resulting error is given no wait time.
            const std::string lower = to_lower_root(candidate);
            for (auto text : kCapacityTexts)
                if (lower.find(text) != std::string::npos) return LlmError::rate_limited();
        }
    }
    if (auto detail = read_error_detail<ErrorDetail>(body)) return error_for_status(status, std::move(detail->message));
    return LlmError::provider(fmt::format("HTTP {}: {}", status, body));
}

// Finish ends the reading and Continue asks for the next payload. Payloads that are not JSON
// objects and event types not named here are skipped, so an unknown event does not break a running
// answer.
PayloadAction handle_chatgpt_event(std::string_view payload, StreamSender& sender) {
    if (payload == "[DONE]") return PayloadAction::Finish;
    auto event = parse_json(payload);
    if (!event || !event->is_object()) return PayloadAction::Continue;
    const std::string type = event_type(*event);
    if (type == "response.output_text.delta") {
        auto delta = string_member(*event, {"delta"});
        // Empty deltas are not sent on, and a false result from send_text ends the reading.
        if (delta && !delta->empty() && !sender.send_text(std::move(*delta))) return PayloadAction::Finish;
        return PayloadAction::Continue;
    }
    if (type == "response.output_item.done") {
        // The null argument leaves the finished item's text alone, because the deltas already
        // carried it to the receiver.
        if (auto refusal = find_refusal(*event, nullptr)) {
            sender.send_error(LlmError::invalid_request("Model refused request: " + *refusal));
            return PayloadAction::Finish;
        }
        return PayloadAction::Continue;
    }
    if (type == "response.completed" || type == "response.done") {
        const Json* response = member_at(*event, {"response"});
        // A failed response puts an error into the stream before it ends. Other statuses,
        // "incomplete" among them, end it without one.
        if (response && response->is_object() && string_member(*response, {"status"}) == "failed")
            sender.send_error(LlmError::provider("Codex response failed: " + failure_text(*response)));
        return PayloadAction::Finish;
    }
    return PayloadAction::Continue;
}

ChatGptSubscriptionProvider::ChatGptSubscriptionProvider(std::string access_token,
                                                         std::optional<std::string> account_id)
    : access_token_(std::move(access_token)),
      model_(kChatGptDefaultModel),
      account_id_(std::move(account_id)),
      client_(net::http::HttpClient::create(net::http::ClientOptions{kChatGptTimeout})) {}

// Callable only on a temporary or moved provider. It moves the whole object out, token and client
// included, so the source must not be used afterwards.
ChatGptSubscriptionProvider ChatGptSubscriptionProvider::with_model(std::string model) && {
    model_ = std::move(model);
    return std::move(*this);
}

void ChatGptSubscriptionProvider::apply_chatgpt_headers(net::http::Request& request) const {
    request.headers.push_back({"Authorization", "Bearer " + access_token_});
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "text/event-stream"});
    // Without an account id the header is left out rather than sent empty.
    if (account_id_) request.headers.push_back({"Chatgpt-Account-Id", *account_id_});
}

// Waits for the full reply, splits it into payloads and folds them in order. A refusal, a failed
// response or a missing end event returns an error, and the text gathered so far is discarded.
Result<LlmResponse, LlmError> ChatGptSubscriptionProvider::send_responses_request(const ResponsesRequest& request,
                                                                                  std::stop_token stop) const {
    net::http::Request http{"POST", std::string(kChatGptResponsesUrl), {}, TRY(encode_responses_body(request))};
    apply_chatgpt_headers(http);
    auto response = client_->send(http, stop);
    if (!response) return std::unexpected(network_error(response.error()));
    if (response->status != 200) return std::unexpected(map_chatgpt_error(response->status, response->body));

    std::string text = std::move(response->body);
    // Events end at a blank line. A body that stops right after its last data line gets one added,
    // or that last event would not be taken.
    if (!text.ends_with("\n\n")) text += "\n\n";
    std::vector<std::string> payloads;
    while (auto event = take_sse_event(text))
        for (auto& payload : sse_data_payloads(*event)) payloads.push_back(std::move(payload));

    LlmResponse out;
    out.model = model_;
    out.finish_reason = "stop";
    bool saw_delta = false;
    bool terminal = false;
    for (const auto& payload : payloads) {
        if (payload == "[DONE]") {
            terminal = true;
            break;
        }
        auto event = parse_json(payload);
        if (!event || !event->is_object()) continue;
        // The last event that names a model at its top level wins; without one the configured
        // model stands.
        if (auto model = string_member(*event, {"model"})) out.model = *model;
        const std::string type = event_type(*event);
        if (type == "response.output_text.delta") {
            if (auto delta = string_member(*event, {"delta"})) {
                out.content += *delta;
                saw_delta = true;
            }
        } else if (type == "response.output_item.done") {
            // A finished item repeats the text its deltas spelled out. After "Hel" and "lo",
            // adding the item "Hello" would give "HelloHello", so items are read only while no
            // delta has come.
            if (saw_delta) continue;
            if (auto refusal = find_refusal(*event, &out.content))
                return std::unexpected(LlmError::invalid_request("Model refused request: " + *refusal));
        } else if (type == "response.completed" || type == "response.done") {
            terminal = true;
            const Json* response = member_at(*event, {"response"});
            if (response && response->is_object() && response->contains("status")) {
                const Json& status = (*response)["status"];
                if (status == "failed")
                    return std::unexpected(LlmError::provider("Codex response failed: " + failure_text(*response)));
                if (status == "incomplete") {
                    const std::string reason =
                        string_member(*response, {"incomplete_details", "reason"}).value_or("unknown");
                    // Hitting the token limit becomes "length". Other reasons keep their name:
                    // "content_filter" gives "incomplete:content_filter", and a missing reason
                    // gives "incomplete:unknown".
                    out.finish_reason = reason == "max_output_tokens" ? "length" : "incomplete:" + reason;
                } else {
                    out.finish_reason = "stop";
                }
            }
            const Json* usage = response && response->is_object() ? member_at(*response, {"usage"}) : nullptr;
            // Usage inside the response is preferred; the event's own member is the second place
            // to look.
            if (!usage) usage = member_at(*event, {"usage"});
            if (usage) {
                const auto input = as_u64(member_at(*usage, {"input_tokens"})).value_or(0);
                const auto output = as_u64(member_at(*usage, {"output_tokens"})).value_or(0);
                out.usage.prompt_tokens = static_cast<std::uint32_t>(input);
                out.usage.completion_tokens = static_cast<std::uint32_t>(output);
                // When no total is reported the sum stands in for it: 120 input and 30 output
                // tokens give 150.
                out.usage.total_tokens = count_of(*usage, "total_tokens", input + output);
            }
        }
    }
    // An answer cut off before its end is no answer.
    if (!terminal) return std::unexpected(LlmError::network(std::string(kCodexStreamEndedText)));
    return out;
}

Result<LlmResponse, LlmError> ChatGptSubscriptionProvider::complete(LlmRequest request, std::stop_token stop) {
    return send_responses_request(build_responses_request(model_, request), stop);
}

Result<Json, LlmError> ChatGptSubscriptionProvider::complete_structured(LlmRequest request, std::string_view schema,
                                                                        std::stop_token stop) {
    // A schema that parses is sent as a strict output format. One that does not is written into
    // the prompt as text, and the request takes the ordinary complete path.
    if (auto parsed_schema = parse_json(schema)) {
        auto record = build_responses_request(model_, request);
        record.json_schema = std::move(*parsed_schema);
        auto answer = TRY(send_responses_request(record, stop));
        // An answer that is already valid JSON is returned as it is; anything else is left to
        // parse_structured_answer.
        if (auto value = parse_json(answer.content)) return std::move(*value);
        return parse_structured_answer(answer.content);
    }
    auto answer = TRY(complete(structured_prompt_request(request, schema_instruction(schema)), stop));
    return parse_structured_answer(answer.content);
}

Result<LlmStream, LlmError> ChatGptSubscriptionProvider::stream(LlmRequest request, std::stop_token stop) {
    net::http::Request http{"POST",
                            std::string(kChatGptResponsesUrl),
                            {},
                            TRY(encode_responses_body(build_responses_request(model_, request)))};
    apply_chatgpt_headers(http);
    auto start = start_sse_stream(*client_, std::move(http), kChatGptStreamCapacity, handle_chatgpt_event, stop,
                                  kCodexStreamEndedText);
    if (!start) return std::unexpected(network_error(start.error()));
    // The status is checked before the stream is taken, because for a reply other than 200 the
    // text to report is in error_body.
    if (start->status != 200) return std::unexpected(map_chatgpt_error(start->status, start->error_body));
    return std::move(*start->stream);
}

// Fails at once, without a network call.
Result<EmbeddingResult, LlmError> ChatGptSubscriptionProvider::embed(EmbeddingRequest, std::stop_token) {
    return std::unexpected(LlmError::model_unavailable(std::string(kChatGptNoEmbeddingsText)));
}

}  // namespace lumeth::llm
