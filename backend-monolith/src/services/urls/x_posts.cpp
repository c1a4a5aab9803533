/*
 * Recognises X post hosts and turns a post URL into an author handle and plain text. The text
 * comes from an oEmbed request made through one shared WebClient, whose JSON answer carries the
 * post as HTML. A failed request or an unusable answer yields an empty optional.
 */
#include "lumeth/backend/services/urls/x_posts.h"

#include <array>

#include "lumeth/backend/services/urls/page_content.h"
#include "lumeth/base/percent.h"
#include "lumeth/base/unicode.h"

namespace lumeth::urls {
namespace {

constexpr std::array<std::string_view, 5> kXHosts = {"x.com", "www.x.com", "twitter.com", "www.twitter.com",
                                                     "mobile.twitter.com"};
constexpr std::chrono::seconds kOembedTimeLimit{10};

}  // namespace

// Matches whole host names, so other subdomains are refused.
bool is_x_host(const net::Url& url) {
    if (!url.host) return false;
    const std::string host = url.host_text();
    for (auto name : kXHosts)
        if (host == name) return true;
    return false;
}

// Built on first use and then reused, so later lookups can share its connections and TLS sessions.
const WebClient& oembed_client() {
    static const WebClient client;
    return client;
}

Result<Json, std::string> read_json_body(const WebResponse& response) { return parse_json(response.body); }

std::optional<XPost> fetch_x_post(std::string_view post_url) {
    WebRequest request;
    // Encoding keeps any "?" or "&" inside the post URL from being read as parameters of the outer
    // query.
    request.url = std::string(kOembedEndpoint) + "?url=" + net::percent_encode(post_url, net::EncodeSet::Form) +
                  "&omit_script=true";
    request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}};
    request.timeout = kOembedTimeLimit;
    request.max_body_bytes = kMaxBodyBytes;
    auto response = oembed_client().get(request);
    if (!response) return std::nullopt;
    auto body = read_json_body(*response);
    if (!body || !body->is_object()) return std::nullopt;

    std::string author = "unknown";
    if (auto it = body->find("author_name"); it != body->end() && it->is_string()) author = it->get<std::string>();
    const auto html = body->find("html");
    // The html field is required, whereas a missing author only leaves "unknown".
    if (html == body->end() || !html->is_string()) return std::nullopt;
    std::string text = strip_html_tags(html->get<std::string>());
    // Markup without text still gives a result: author "ann" yields "Tweet by @ann: " plus the
    // URL.
    if (is_blank(text)) text = "Tweet by @" + author + ": " + std::string(post_url);
    return XPost{"@" + author, std::move(text)};
}

}  // namespace lumeth::urls
