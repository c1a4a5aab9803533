#include "lumeth/backend/http/extract.h"

#include "lumeth/base/unicode.h"

namespace lumeth::http {
namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    auto semi = value.find(';');
    std::string_view essence = trim_ascii(value.substr(0, semi));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!ascii_iequals(type, "application")) return false;
    if (ascii_iequals(subtype, "json")) return true;
    return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

Result<ParsedJson, Rejection> json_document(const Request& request) {
    auto ct = request.headers.get("content-type");
    if (!ct || !is_json_content_type(*ct))
        return std::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
    auto doc = parse_json_document(request.body);
    if (!doc) return std::unexpected(Rejection{400, "Failed to parse the request body as JSON: " + doc.error()});
    return std::move(*doc);
}

Result<std::vector<std::pair<std::string, std::string>>, std::string> parse_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string key = form_decode(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
            if (!is_valid_utf8(key) || !is_valid_utf8(value)) return std::unexpected(std::string("invalid UTF-8"));
            out.emplace_back(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return out;
}

namespace query_detail {
std::string int_error(std::errc ec, std::string_view text) {
    if (text.empty()) return "cannot parse integer from empty string";
    if (ec == std::errc::result_out_of_range)
        return text.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
    return "invalid digit found in string";
}
}  // namespace query_detail

}  // namespace lumeth::http
