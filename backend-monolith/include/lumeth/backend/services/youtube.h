// YouTube links: which hosts are YouTube's, and the video id a link names (watch, embed,
// /v/, shorts and short links). An id is only ever letters, digits, '-' and '_' (at most
// 64), since it travels into file names, program arguments and query strings. Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeth::youtube {

// The main domain, its www and mobile forms, the short-link domain, and every subdomain
// of the main and short-link domains ("notyoutube.com" is not one).
bool is_youtube_host(std::string_view host);

// Whether `id` is a video id in its safe form: [A-Za-z0-9_-]{1,64}.
bool is_valid_video_id(std::string_view id);

// None for a URL that does not parse, is not a YouTube link, names no id, or names one
// outside [A-Za-z0-9_-]{1,64}.
std::optional<std::string> extract_youtube_video_id(std::string_view url);

}  // namespace lumeth::youtube
