#include "lumeth/base/json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace lumeth {
namespace {

// Escapes a member name for use inside a JSON pointer (RFC 6901).
std::string pointer_token(std::string_view key) {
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

// The member name a pointer token stands for; none when the token has a stray '~'.
std::optional<std::string> unescape_pointer_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '~') {
            out += token[i];
            continue;
        }
        if (i + 1 == token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return std::nullopt;
        out += token[++i] == '0' ? '~' : '/';
    }
    return out;
}

// Builds the document like nlohmann's own DOM parser, and notes every object member that
// occurs twice. Its cost follows the length of the text: members are found through a
// sorted index rather than the object's own linear lookup, the depth is bounded, and a
// container gets its place in the duplicate tree only once a duplicate appears inside.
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

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& k) {
        auto& top = stack_.back();
        auto [it, fresh] = top.members.try_emplace(std::move(k), top.members.size());
        if (!fresh) out_.duplicates.insert(node_of(stack_.size() - 1), it->first);
        top.pending = it;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }
    bool too_deep() const { return too_deep_; }

private:
    using Members = std::map<std::string, std::size_t, std::less<>>;  // name -> place in the object
    struct Frame {
        Json value;
        Members members;
        Members::const_iterator pending;  // the member whose value comes next
        std::optional<JsonPointerSet::Node> node;
    };

    bool open(Json value) {
        if (stack_.size() >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        stack_.push_back(Frame{std::move(value), {}, {}, std::nullopt});
        return true;
    }

    // The duplicate-tree node of the open container stack_[i], added on first need.
    JsonPointerSet::Node node_of(std::size_t i) {
        if (stack_[i].node) return *stack_[i].node;
        JsonPointerSet::Node node = JsonPointerSet::kRoot;
        if (i > 0) {
            const JsonPointerSet::Node parent_node = node_of(i - 1);
            const Frame& parent = stack_[i - 1];
            node = parent.value.is_object() ? out_.duplicates.child(parent_node, parent.pending->first)
                                            : out_.duplicates.child(parent_node, std::to_string(parent.value.size()));
        }
        stack_[i].node = node;
        return node;
    }

    bool put(Json v) {
        if (stack_.empty()) {
            out_.value = std::move(v);
            return true;
        }
        auto& top = stack_.back();
        if (!top.value.is_object()) {
            top.value.push_back(std::move(v));
            return true;
        }
        auto& slots = static_cast<Json::object_t::Container&>(top.value.get_ref<Json::object_t&>());
        const std::size_t place = top.pending->second;
        if (place == slots.size())
            slots.emplace_back(top.pending->first, std::move(v));
        else
            slots[place].second = std::move(v);  // a repeated member keeps its first place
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
    bool too_deep_ = false;
};

// The message for a document nested deeper than kMaxJsonDepth, placed at the bracket that
// opens one level too many. The reader stopped there, so the text before it is valid JSON.
std::string nesting_error(std::string_view text) {
    std::size_t depth = 0, line = 1, line_start = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '\n') {
            ++line;
            line_start = i + 1;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return fmt::format("parse error at line {}, column {}: nesting deeper than {} levels", line,
                                   i - line_start + 1, kMaxJsonDepth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return fmt::format("parse error: nesting deeper than {} levels", kMaxJsonDepth);
}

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

bool JsonPointerSet::contains(std::string_view pointer) const {
    if (pointer.empty() || pointer.front() != '/') return false;
    Node node = kRoot;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the '/'
        const auto end = std::min(pointer.find('/'), pointer.size());
        const auto segment = unescape_pointer_token(pointer.substr(0, end));
        if (!segment) return false;
        const auto& children = nodes_[node].children;
        const auto it = children.find(*segment);
        if (it == children.end()) return false;
        node = it->second;
        pointer.remove_prefix(end);
    }
    return nodes_[node].member;
}

std::set<std::string> JsonPointerSet::pointers() const {
    std::set<std::string> out;
    std::vector<std::pair<Node, std::string>> pending{{kRoot, std::string()}};
    while (!pending.empty()) {
        auto [node, path] = std::move(pending.back());
        pending.pop_back();
        if (nodes_[node].member) out.insert(path);
        for (const auto& [segment, next] : nodes_[node].children)
            pending.emplace_back(next, path + "/" + pointer_token(segment));
    }
    return out;
}

JsonPointerSet::Node JsonPointerSet::child(Node parent, std::string_view segment) {
    auto& children = nodes_[parent].children;
    if (auto it = children.find(segment); it != children.end()) return it->second;
    const Node node = nodes_.size();
    nodes_.emplace_back();
    nodes_[parent].children.emplace(std::string(segment), node);  // `children` may have moved
    return node;
}

void JsonPointerSet::insert(Node parent, std::string_view name) {
    const Node node = child(parent, name);
    if (!nodes_[node].member) ++members_;
    nodes_[node].member = true;
}

Result<ParsedJson, std::string> parse_json_document(std::string_view text) {
    ParsedJson out;
    StrictSax sax(out);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return std::unexpected(clean_parse_message(e.what()));
    }
    if (!ok) return std::unexpected(sax.too_deep() ? nesting_error(text) : clean_parse_message(sax.error()));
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
