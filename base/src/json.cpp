#include "lumeth/base/json.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace lumeth {
namespace {

// Escapes a member name for use inside a JSON pointer (RFC 6901).
std::string pointer_token(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Builds the document like nlohmann's own DOM parser, and remembers every object member
// that occurs twice (by JSON pointer).
class StrictSax : public JsonSaxTypes {
public:
    explicit StrictSax(ParsedJson& out) : out_(out) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        Frame f;
        f.value = Json::object();
        f.pointer = child_pointer();
        stack_.push_back(std::move(f));
        return true;
    }
    bool key(string_t& k) {
        auto& top = stack_.back();
        if (!top.seen.insert(k).second) out_.duplicates.insert(top.pointer + "/" + pointer_token(k));
        top.pending_key = k;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        Frame f;
        f.value = Json::array();
        f.pointer = child_pointer();
        stack_.push_back(std::move(f));
        return true;
    }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        Json value;
        std::string pointer;
        std::set<std::string> seen;
        std::string pending_key;
    };

    std::string child_pointer() const {
        if (stack_.empty()) return {};
        const auto& top = stack_.back();
        if (top.value.is_object()) return top.pointer + "/" + pointer_token(top.pending_key);
        return top.pointer + "/" + std::to_string(top.value.size());
    }

    bool put(Json v) {
        if (stack_.empty()) {
            out_.value = std::move(v);
            return true;
        }
        auto& top = stack_.back();
        if (top.value.is_object())
            top.value[top.pending_key] = std::move(v);
        else
            top.value.push_back(std::move(v));
        return true;
    }

    bool close() {
        Json v = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(v));
    }

    ParsedJson& out_;
    std::vector<Frame> stack_;
    std::string error_;
};

// nlohmann's messages look like "[json.exception.parse_error.101] parse error at line 1,
// column 3: syntax error ..."; keep the part after the bracketed id.
std::string clean_parse_message(std::string message) {
    if (!message.empty() && message.front() == '[') {
        auto close = message.find("] ");
        if (close != std::string::npos) message.erase(0, close + 2);
    }
    return message;
}

}  // namespace

Result<ParsedJson, std::string> parse_json_document(std::string_view text) {
    ParsedJson out;
    StrictSax sax(out);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return std::unexpected(clean_parse_message(e.what()));
    }
    if (!ok) return std::unexpected(clean_parse_message(sax.error()));
    return out;
}

Result<Json, std::string> parse_json(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return std::move(doc->value);
}

std::string dump_json(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

Json json_float32(float value) {
    if (!std::isfinite(value)) return Json(nullptr);
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    if (ec != std::errc()) return Json(static_cast<double>(value));
    double d = 0;
    std::from_chars(buf.data(), end, d);
    return Json(d);
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case Json::value_t::string:
            return fmt::format("string {}", dump_json(value));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

namespace json_detail {
std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}
}  // namespace json_detail

}  // namespace lumeth
