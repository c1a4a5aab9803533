// Posts on X: which hosts are X's, and a post's author and text from X's public oEmbed
// endpoint (one shared client for the process, 10 s per request, no redirects, no
// proxy, at most 10 MiB of answer). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/backend/services/urls/web_client.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"
#include "lumeth/base/url.h"

namespace lumeth::urls {

inline constexpr std::string_view kOembedEndpoint = "https://publish.twitter.com/oembed";

// The X domain and its www form, and the former domain with its www and mobile forms;
// exactly these names.
bool is_x_host(const net::Url& url);

struct XPost {
    std::string title;  // "@" and the author ("unknown" when the answer names none)
    std::string text;   // the post's text, or "Tweet by @{author}: {url}" when it has none
};

// Nothing when the lookup fails, the answer is not JSON or it has no `html` text. The
// answer's status is not looked at.
std::optional<XPost> fetch_x_post(std::string_view post_url);

// The shared client of the oEmbed lookup, built on first use.
const WebClient& oembed_client();

// The body of a response as one JSON value, whatever its status.
Result<Json, std::string> read_json_body(const WebResponse& response);

}  // namespace lumeth::urls
