/*
 * Reads typed input out of a request. json_document checks the content type, then parses the body,
 * and reports failure as a plain-text Rejection. parse_query_pairs splits and decodes a query
 * string, and int_error words the failure of a number conversion.
 */
#include "lumeth/backend/http/extract.h"

#include "lumeth/base/percent.h"
#include "lumeth/base/unicode.h"

namespace lumeth::http {
namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    auto semi = value.find(';');
    // Parameters are cut off first; without a ';' the whole value is kept, because substr accepts
    // npos as a length.
    std::string_view essence = trim_ascii(value.substr(0, semi));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (!ascii_iequals(type, "application")) return false;
    if (ascii_iequals(subtype, "json")) return true;
    // Accepts suffixed types such as "application/problem+json". The size test demands something
    // before the suffix, so a bare "+json" is refused.
    return subtype.size() > 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

Result<ParsedJson, Rejection> json_document(const Request& request) {
    auto ct = request.headers.get("content-type");
    // Checked before parsing, so a missing header gives 415 even if the body is malformed.
    if (!ct || !is_json_content_type(*ct))
        return std::unexpected(Rejection{415, "Expected request with `Content-Type: application/json`"});
    auto doc = parse_json_document(request.body);
    if (!doc) return std::unexpected(Rejection{400, "Failed to parse the request body as JSON: " + doc.error()});
    return std::move(*doc);
}

Result<std::vector<std::pair<std::string, std::string>>, std::string> parse_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // The "<=" admits an empty last piece, as after "a=1&", which is then skipped; start becomes
    // size + 1 and ends the loop.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            // Splitting comes before decoding, so an encoded "%26" or "%3D" stays data. "a=b=c"
            // gives "b=c" for a, "flag" gives an empty value, and repeated keys stay in order.
            auto eq = piece.find('=');
            std::string key = TRY(net::percent_decode_utf8(piece.substr(0, eq), net::PlusSign::Space));
            std::string value;
            if (eq != std::string_view::npos)
                value = TRY(net::percent_decode_utf8(piece.substr(eq + 1), net::PlusSign::Space));
            out.emplace_back(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return out;
}

namespace query_detail {
std::string int_error(std::errc ec, std::string_view text) {
    // Must come first, since front() below needs a non-empty text.
    if (text.empty()) return "cannot parse integer from empty string";
    if (ec == std::errc::result_out_of_range)
        return text.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
    return "invalid digit found in string";
}
}  // namespace query_detail

}  // namespace lumeth::http
