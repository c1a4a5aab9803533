/*
 * Keeps a set of JSON pointers as a tree of name segments, and wraps the reader that fills it
 * during a parse. Tree nodes are indices into one vector, and a node counts as in the set only
 * when its member flag is on. Parsing checks the encoding first, reads one value, then demands the
 * end of the text. The remaining functions turn values into compact text, sorted form or short
 * descriptions for type errors.
 */
#include "lumeth/base/json.h"

#include "lumeth/base/json_reader.h"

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
        // The length test comes first so that token[i + 1] stays inside the token. "a~1b" gives
        // "a/b", while "a~2" and "a~" give none.
        if (i + 1 == token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return std::nullopt;
        out += token[++i] == '0' ? '~' : '/';
    }
    return out;
}

}  // namespace

bool JsonPointerSet::contains(std::string_view pointer) const {
    if (pointer.empty() || pointer.front() != '/') return false;
    Node node = kRoot;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the '/'
        // find gives npos on the last segment, and min turns that into the rest of the text.
        // "/a/b" is taken as "a", leaving "/b", then as "b", leaving nothing.
        const auto end = std::min(pointer.find('/'), pointer.size());
        const auto segment = unescape_pointer_token(pointer.substr(0, end));
        if (!segment) return false;
        const auto& children = nodes_[node].children;
        const auto it = children.find(*segment);
        if (it == children.end()) return false;
        node = it->second;
        pointer.remove_prefix(end);
    }
    // A node may exist only as a step towards a deeper one: after inserting just /a/b, the node
    // for /a is found here but is not a member.
    return nodes_[node].member;
}

std::set<std::string> JsonPointerSet::pointers() const {
    std::set<std::string> out;
    // An explicit stack replaces recursion. The order of visits does not matter, because the
    // result set sorts the pointers.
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
    // The count goes up only on the first insert, so a name that occurs three times in one object
    // still counts once.
    if (!nodes_[node].member) ++members_;
    nodes_[node].member = true;
}

Result<ParsedJson, std::string> parse_json_document(std::string_view text) {
    // This must come before reading, since the reader copies string bytes without checking their
    // encoding.
    if (auto bad = JsonReader::invalid_utf8(text)) return std::unexpected(JsonReader::located(*bad, text));
    ParsedJson out;
    JsonReader reader(text);
    auto value = reader.value(&out.duplicates);
    if (!value) return std::unexpected(JsonReader::located(value.error(), text));
    reader.skip_ws();
    if (!reader.eof()) return std::unexpected(JsonReader::located(reader.peek_err("trailing characters").error(), text));
    out.value = std::move(*value);
    return out;
}

Result<Json, std::string> parse_json(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return std::move(doc->value);
}

std::string dump_json(const Json& value) {
    try {
        // With the replace handler, invalid UTF-8 in a string becomes U+FFFD instead of an
        // exception.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

Json sorted_members(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_members(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());  // std::string compares bytes as unsigned char
    Json out = Json::object();
    // Json objects keep insertion order, so adding the names in sorted order is what sorts the
    // result. Values are sorted recursively, while array items keep their places.
    for (const auto& key : keys) out[key] = sorted_members(value.at(key));
    return out;
}

Json json_float32(float value) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return Json(nullptr);
    std::array<char, 64> buf{};
    // The shortest text that identifies the float is read back as a double. 0.1f passes through
    // "0.1" and becomes 0.1, where a plain cast would give 0.10000000149011612.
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
            // Dumping the string adds the quotes and escapes, so a line break in it cannot split
            // the message.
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
