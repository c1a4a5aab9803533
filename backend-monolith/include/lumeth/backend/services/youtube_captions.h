// The captions of a YouTube video: its watch page, the first caption track named in the
// page's embedded data (found with patterns on the plain text, no HTML parsing), and the
// track's timed text elements decoded into one transcript. The track is fetched only
// from an https address on a YouTube host; neither request follows a redirect off
// YouTube, and both answers are read up to a size cap. Also the decoding of HTML
// character references. Patterns compile once per process; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/base/result.h"

namespace lumeth::youtube {

inline constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Lumeth/1.0)";
inline constexpr std::string_view kWatchOrigin = "https://www.youtube.com";
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::size_t kMaxAnswerBytes = 10u << 20;  // a watch page is a few MB

struct CaptionSegment {
    std::string text;
    std::uint64_t start_ms = 0;
    std::uint64_t duration_ms = 0;
};

struct YouTubeTranscript {
    std::string video_id;
    std::string language = "en";
    std::vector<CaptionSegment> segments;
    std::string full_text;
};

class YouTubeError {
public:
    enum class Kind { VideoNotFound, NoCaptions, PrivateOrRestricted, NetworkError };
    YouTubeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "Video not found: {}", "No captions available for video: {}", "Video is private or
    // age-restricted: {}", "Network error: {}".
    std::string display() const;

private:
    Kind kind_;
    std::string detail_;
};

// The watch page address of a video id (the id percent-encoded in the query).
std::string watch_page_url(std::string_view video_id);

// 30 s per request, the user agent above, answers capped.
std::shared_ptr<net::http::HttpClient> new_youtube_client();

Result<YouTubeTranscript, YouTubeError> fetch_youtube_transcript(const net::http::HttpClient& client,
                                                                 const std::string& video_id,
                                                                 std::stop_token stop = {});

// The first caption track address of a page (with \u0026 and \/ unescaped), or NoCaptions /
// PrivateOrRestricted.
Result<std::string, YouTubeError> find_caption_track_url(std::string_view page);

// The timed text elements of a track document; NoCaptions (the video id) without any.
Result<YouTubeTranscript, YouTubeError> parse_caption_xml(const std::string& video_id, std::string_view document);

// Named (HTML5 list, ending with ';'), decimal and hexadecimal references replaced once;
// anything unknown or naming no valid character stays as written.
std::string decode_html_references(std::string_view text);

// Whether a caption track address may be fetched: https on a YouTube host.
bool is_fetchable_track_url(std::string_view url);

}  // namespace lumeth::youtube
