/*
 * Turns requests into JSON bodies for upstream services and their answers and error statuses into
 * the library's own results. Structured output by prompt runs from structured_prompt_request
 * through the provider to parse_structured_answer. Embedding answers first go through a streaming
 * reader that fills the vectors directly, and through the general document reader if that one
 * gives up. Failures reported by the readers come back as LlmError values, and the functions keep
 * no state between calls.
 */
#include "lumeth/providers/lib/wire.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/json_text.h"

namespace lumeth::llm {

LlmError non_json_error(long status) {
    return LlmError::provider(fmt::format("HTTP {}: upstream returned non-JSON error", status));
}

LlmError error_by_status(std::span<const StatusRule> table, long status, std::string_view message,
                         std::string_view base_url) {
    // Used when no row matches: a provider error with the default text of StatusRule.
    StatusRule rule{status, status, LlmError::Kind::ProviderError};
    // The first matching row wins and both ends of its range count, so a row for one status must
    // stand before a wider range that contains it.
    for (const auto& row : table) {
        if (status >= row.from && status <= row.to) {
            rule = row;
            break;
        }
    }
    std::string text =
        fmt::format(fmt::runtime(rule.text), fmt::arg("message", message), fmt::arg("base_url", base_url));
    switch (rule.kind) {
        case LlmError::Kind::InvalidRequest:
            return LlmError::invalid_request(std::move(text));
        case LlmError::Kind::AuthError:
            return LlmError::auth(std::move(text));
        case LlmError::Kind::ModelUnavailable:
            return LlmError::model_unavailable(std::move(text));
        case LlmError::Kind::RateLimited:
            // This kind takes no text, so the formatted message is dropped here.
            return LlmError::rate_limited();
        case LlmError::Kind::ServiceOverloaded:
            return LlmError::overloaded(std::move(text));
        default:
            return LlmError::provider(std::move(text));
    }
}

LlmError error_for_status(long status, std::string message) {
    return error_by_status(kOpenAiStatusRules, status, message);
}

Result<LlmResponse, LlmError> read_chat_completion(std::string_view body) {
    auto answer = read_record<ChatCompletion>(body);
    if (!answer) return std::unexpected(LlmError::parse(answer.error()));
    if (answer->choices.empty()) return std::unexpected(LlmError::parse(std::string(kNoChoicesText)));
    // Only the first choice is read. Missing content becomes an empty string and a missing finish
    // reason becomes "stop".
    auto& choice = answer->choices.front();
    LlmResponse out;
    out.content = choice.message.content.value_or("");
    out.model = std::move(answer->model);
    out.finish_reason = choice.finish_reason.value_or("stop");
    if (answer->usage) out.usage = {answer->usage->prompt_tokens, answer->usage->completion_tokens, answer->usage->total_tokens};
    return out;
}

Json wire_messages(const std::vector<ChatMessage>& messages) {
    // Starting from an explicit array makes an empty conversation come out as [] rather than null.
    Json out = Json::array();
    for (const auto& m : messages) {
        Json item = Json::object();
        item["role"] = std::string(role_name(m.role));
        item["content"] = m.content;
        out.push_back(std::move(item));
    }
    return out;
}

// These model tests compare prefixes, so dated or sized variants such as gpt-5-mini match as well.
bool is_gpt5_family(std::string_view model) { return model.starts_with("gpt-5"); }
bool is_o_series(std::string_view model) {
    return model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4");
}
bool has_native_json_schema(std::string_view model) {
    return model.starts_with("gpt-5") || model.starts_with("gpt-4o");
}

Json chat_completions_body(std::string_view model, const LlmRequest& request, std::optional<bool> stream,
                           ModelFamilies families) {
    // Unless families are followed, the model name does not shape the body: even a gpt-5 name gets
    // max_tokens, keeps its temperature and loses reasoning_effort.
    const bool follow = families == ModelFamilies::Followed;
    const bool gpt5 = follow && is_gpt5_family(model);
    Json body = Json::object();
    body["model"] = std::string(model);
    body["messages"] = wire_messages(conversation_of(request));
    if (request.max_tokens) body[gpt5 ? "max_completion_tokens" : "max_tokens"] = *request.max_tokens;
    if (request.temperature && !(follow && is_o_series(model)))
        body["temperature"] = json_float32(*request.temperature);
    if (request.stop) body["stop"] = *request.stop;
    // The optional has three states: unset leaves the member out, while false is written as false.
    if (stream) body["stream"] = *stream;
    if (request.reasoning_effort && gpt5) body["reasoning_effort"] = *request.reasoning_effort;
    return body;
}

LlmRequest structured_prompt_request(const LlmRequest& request, const std::string& instruction) {
    LlmRequest out = request;
    const std::string system = request.system ? *request.system : std::string(kJsonSystemText);
    // Without a message list, the instruction goes after the prompt, separated by a blank line,
    // and the system text is set in its own field.
    if (!request.messages) {
        out.prompt = request.prompt + "\n\n" + instruction;
        out.system = system;
        return out;
    }
    std::vector<ChatMessage> messages = *request.messages;
    // A blank system message does not count, so the system text is then still put in front of it.
    const bool has_system = std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) {
        return m.role == ChatRole::System && !is_blank(m.content);
    });
    if (!has_system) messages.insert(messages.begin(), ChatMessage{system, ChatRole::System});
    // The instruction goes last as a user turn: a lone user message becomes system, user,
    // instruction. The caller's request is not changed, since the work is done on copies.
    messages.push_back(ChatMessage{instruction, ChatRole::User});
    out.messages = std::move(messages);
    return out;
}

Result<Json, LlmError> parse_structured_answer(std::string_view content) {
    auto value = parse_json(extract_json_text(content));
    if (!value) return std::unexpected(LlmError::structured_output(value.error()));
    return std::move(*value);
}

std::string schema_instruction(std::string_view schema) {
    return "You must respond with valid JSON that matches this schema:\n" + std::string(schema);
}

Result<Json, LlmError> complete_by_prompt(LlmProvider& provider, const LlmRequest& request,
                                          const std::string& instruction, std::stop_token stop) {
    // A provider error returns from here at once; otherwise just the content of the answer is
    // parsed, and its model and usage are dropped.
    auto answer = TRY(provider.complete(structured_prompt_request(request, instruction), std::move(stop)));
    return parse_structured_answer(answer.content);
}

namespace {

// Reads an embeddings answer without building a document: numbers go straight into the
// vectors. Anything it does not expect (a wrong type, a duplicate member, a missing one,
// a syntax error) makes it give up; the document reader then reports the problem.
class EmbeddingSax : public JsonSaxTypes {
public:
    // Holds partial data until the parse succeeds, so it must not be read after a callback has
    // returned false.
    EmbeddingResponse out;

    bool null() { return scalar(Kind::Null, 0); }
    bool boolean(bool) { return scalar(Kind::Other, 0); }
    bool number_integer(number_integer_t v) { return scalar(Kind::Integer, static_cast<double>(v), v); }
    bool number_unsigned(number_unsigned_t v) {
        // An integer above INT64_MAX is passed as -1, which the index check refuses; as a vector
        // component it still counts, through the double value.
        return scalar(Kind::Integer, static_cast<double>(v),
                      v <= static_cast<number_unsigned_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : -1);
    }
    bool number_float(number_float_t v, const string_t&) { return scalar(Kind::Float, v); }
    bool string(string_t& v) {
        // The model name is taken only straight after the root's model key. Other strings go to
        // scalar, which accepts them just inside ignored values.
        if (skip_ == 0 && expect_ == Expect::Model && where() == Where::Root) {
            out.model = std::move(v);
            expect_ = Expect::None;
            return true;
        }
        return scalar(Kind::Other, 0);
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) {
        // An object under an unknown key is skipped whole, by depth, instead of being put on the
        // stack.
        if (skip_ > 0 || expect_ == Expect::Ignore) return enter_skip();
        if (stack_.empty()) {
            stack_.push_back(Where::Root);
            return true;
        }
        if (where() == Where::Data && expect_ == Expect::None) {
            stack_.push_back(Where::Item);
            out.data.emplace_back();
            // The duplicate and presence flags belong to one item, so they start afresh for each.
            item_embedding_ = item_index_ = false;
            return true;
        }
        return false;
    }
    bool end_object() {
        if (skip_ > 0) return leave_skip();
        const Where w = where();
        stack_.pop_back();
        // Returning false stops the parse. An item needs its embedding but not its index; the root
        // needs both data and model.
        if (w == Where::Item) return item_embedding_;
        if (w == Where::Root) return root_data_ && root_model_;
        return false;
    }
    bool start_array(std::size_t) {
        if (skip_ > 0 || expect_ == Expect::Ignore) return enter_skip();
        if (expect_ == Expect::Data) {
            stack_.push_back(Where::Data);
            expect_ = Expect::None;
            return true;
        }
        if (expect_ == Expect::Embedding) {
            stack_.push_back(Where::Embedding);
            // A size hint to save regrowth; vectors of other lengths work too.
            out.data.back().embedding.reserve(1536);
            expect_ = Expect::None;
            return true;
        }
        return false;
    }
    bool end_array() {
        if (skip_ > 0) return leave_skip();
        stack_.pop_back();
        return true;
    }
    bool key(string_t& k) {
        if (skip_ > 0) return true;
        const Where w = where();
        if (w == Where::Root) {
            if (k == "data") return claim(root_data_, Expect::Data);
            if (k == "model") return claim(root_model_, Expect::Model);
        } else if (w == Where::Item) {
            if (k == "embedding") return claim(item_embedding_, Expect::Embedding);
            if (k == "index") return claim(item_index_, Expect::Index);
        }
        // Unknown members are accepted, and the value that follows is ignored whatever its type.
        expect_ = Expect::Ignore;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Where { Root, Data, Item, Embedding };
    enum class Expect { None, Data, Model, Embedding, Index, Ignore };
    enum class Kind { Null, Integer, Float, Other };

    Where where() const { return stack_.back(); }
    bool claim(bool& seen, Expect next) {
        if (seen) return false;  // a member given twice
        seen = true;
        expect_ = next;
        return true;
    }
    bool enter_skip() {
        // Counts nesting inside an ignored value: for {"usage":{"a":[1]}} the depth goes 1, 2, 1,
        // 0, and normal reading resumes at 0.
        ++skip_;
        expect_ = Expect::None;
        return true;
    }
    bool leave_skip() {
        --skip_;
        return true;
    }
    bool scalar(Kind kind, double value, std::int64_t integer = -1) {
        if (skip_ > 0) return true;
        if (stack_.empty()) return false;
        if (where() == Where::Embedding) {
            // Null, text and booleans in a vector make the fast reader give up rather than store a
            // made-up number.
            if (kind != Kind::Integer && kind != Kind::Float) return false;
            out.data.back().embedding.push_back(static_cast<float>(value));
            return true;
        }
        const Expect expect = expect_;
        // The expectation is used up by one value, so it cannot leak to the next.
        expect_ = Expect::None;
        switch (expect) {
            case Expect::Ignore:
                return true;
            case Expect::Index:
                // A null index is treated as absent and leaves the field empty, while a fraction
                // or a negative number is refused.
                if (kind == Kind::Null) return true;
                if (kind != Kind::Integer || integer < 0) return false;
                out.data.back().index = integer;
                return true;
            default:
                return false;
        }
    }

    // The containers now open, outermost first; ignored ones are counted in skip_ instead. expect_
    // says what the last key announced.
    std::vector<Where> stack_;
    int skip_ = 0;
    Expect expect_ = Expect::None;
    bool root_data_ = false, root_model_ = false, item_embedding_ = false, item_index_ = false;
};

std::optional<EmbeddingResponse> read_embeddings_fast(std::string_view body) {
    EmbeddingSax sax;
    try {
        // The last two arguments make trailing text after the document an error and refuse
        // comments.
        if (!Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true, false))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(sax.out);
}

}  // namespace

Result<EmbeddingResult, LlmError> read_embedding_answer(std::string_view body, std::size_t input_count,
                                                        std::size_t empty_dimensions) {
    auto answer = [&]() -> Result<EmbeddingResponse, std::string> {
        // A failed fast read is not yet an error: the body is read again from the start, and the
        // second reader decides and supplies the message.
        if (auto fast = read_embeddings_fast(body)) return std::move(*fast);
        return read_record<EmbeddingResponse>(body);
    }();
    if (!answer) return std::unexpected(LlmError::parse(answer.error()));
    auto& data = answer->data;
    // A count that differs is passed on as it came: the caller, which knows what it asked
    // for, refuses it in its own words (and the indexes could not place the vectors anyway).
    const bool indexed = data.size() == input_count && !data.empty() &&
                         std::all_of(data.begin(), data.end(), [](const EmbeddingData& d) { return d.index.has_value(); });
    if (indexed) {
        // Each entry claims the slot of its index: indexes 1, 0 swap two vectors, while 0, 0 or 0,
        // 2 are refused. As there are as many entries as slots, passing these checks fills every
        // slot, so no pointer is null in the loop below.
        std::vector<EmbeddingData*> slots(data.size(), nullptr);
        for (auto& d : data) {
            if (*d.index < 0 || static_cast<std::size_t>(*d.index) >= data.size() || slots[static_cast<std::size_t>(*d.index)])
                return std::unexpected(LlmError::parse("Embedding response indexes do not match the inputs"));
            slots[static_cast<std::size_t>(*d.index)] = &d;
        }
        std::vector<EmbeddingData> ordered;
        ordered.reserve(data.size());
        for (auto* d : slots) ordered.push_back(std::move(*d));
        // The slot pointers refer to the old elements, so they must not be used after this
        // assignment.
        data = std::move(ordered);
    }
    EmbeddingResult result;
    result.model = std::move(answer->model);
    // The dimension comes from the first vector; with no vectors the caller's value stands in.
    result.dimensions = data.empty() ? empty_dimensions : data.front().embedding.size();
    result.embeddings.reserve(data.size());
    for (auto& d : data) result.embeddings.push_back(std::move(d.embedding));
    return result;
}

std::string error_excerpt(std::string_view body) {
    std::string clean;
    for (char c : take_chars(body, 500)) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes, line breaks included, are removed and not replaced, so "a\nb" becomes
        // "ab". This follows the cut to 500 characters, so the excerpt can be shorter than that.
        if ((u < 0x20 && c != ' ') || u == 0x7F) continue;
        clean += c;
    }
    return sanitize_utf8(clean);
}

}  // namespace lumeth::llm
