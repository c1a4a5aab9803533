/*
 * Fetches the captions of a YouTube video by reading its watch page. fetch_youtube_transcript
 * loads the page, find_caption_track_url pulls the address of a caption track out of the page's
 * embedded JSON, and parse_caption_xml turns the downloaded track into timed segments and one
 * joined text. Both downloads go through get, and is_fetchable_track_url limits the track address
 * and every followed redirect to https on YouTube hosts. The page and the track are searched with
 * regular expressions, not parsed in full, so they depend on the exact spelling of keys and
 * attributes.
 */
#include "lumeth/backend/services/youtube_captions.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lumeth/backend/services/youtube.h"
#include "lumeth/base/percent.h"
#include "lumeth/base/unicode.h"
#include "lumeth/base/url.h"

namespace lumeth::youtube {
namespace {

// Unicode White_Space as RE2 writes it (RE2's own \s is ASCII only).
#define LUMETH_WS "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]"

// first_track captures the baseUrl of the first entry in captionTracks; second_track is the
// fallback and takes a baseUrl that follows a "timedtext" string within the same braces. element
// needs start and then dur as the first two attributes, and its text ends at the next '<', so an
// element with nested tags does not match.
struct Patterns {
    RE2 first_track{"\"captionTracks\":" LUMETH_WS "*\\[" LUMETH_WS "*\\{\"baseUrl\":" LUMETH_WS "*\"([^\"]+)\""};
    RE2 second_track{"timedtext[^\"]*\"[^}]*\"baseUrl\":" LUMETH_WS "*\"([^\"]+)\""};
    RE2 element{"<text start=\"([^\"]+)\" dur=\"([^\"]+)\"[^>]*>([^<]*)</text>"};
};
#undef LUMETH_WS

const Patterns& patterns() {
    static const Patterns compiled;  // thread-safe initialisation, once per process
    return compiled;
}

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "youtube_named_references.inc"
};

// Names in the table are looked up with their closing semicolon, which the caller adds. The table
// is copied and sorted once on first use, so the binary search does not depend on the order of the
// included entries.
std::optional<std::string_view> named_reference(std::string_view name) {
    static const auto sorted = [] {
        std::vector<NamedReference> table(std::begin(kNamedReferences), std::end(kNamedReferences));
        std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return table;
    }();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const NamedReference& r, std::string_view n) { return r.name < n; });
    if (it != sorted.end() && it->name == name) return it->text;
    return std::nullopt;
}

// Expects a valid code point; decode_html_references rules out surrogates and values above
// 0x10FFFF before calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Milliseconds of a seconds attribute: truncated; 0 for text that is no number, negative or
// NaN; the largest value for one too large.
std::uint64_t milliseconds_of(std::string_view text) {
    std::string_view number = text;
    // from_chars accepts no plus sign, so one is dropped. In "+-5" it is kept, which makes the
    // parse fail and give 0 instead of reading -5.
    if (number.starts_with('+') && !number.starts_with("+-")) number.remove_prefix(1);
    double seconds = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    if (ec == std::errc::result_out_of_range) return number.starts_with('-') ? 0 : std::numeric_limits<std::uint64_t>::max();
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return 0;
    // "1.5" becomes 1500. The NaN test below is needed because from_chars reads "nan" as a number
    // and every comparison with it is false.
    const double ms = seconds * 1000.0;
    if (std::isnan(ms) || ms <= 0) return 0;
    // Converting a double that does not fit the integer is undefined behaviour, so large values,
    // including a parsed "inf", are capped first.
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

YouTubeError network(std::string detail) { return YouTubeError(YouTubeError::Kind::NetworkError, std::move(detail)); }

// The watch page is fetched with Follow and the caption track with Refuse.
enum class Redirects { Follow, Refuse };

// A GET of `url`. With Follow, redirects are followed (at most 10) while they stay on https
// YouTube addresses; any other answer is given back as it is.
Result<net::http::Response, YouTubeError> get(const net::http::HttpClient& client, std::string url, Redirects redirects,
                                              std::stop_token stop) {
    // Hop 0 is the first request, so up to eleven are sent; if the eleventh answer is again a
    // redirect that could be followed, the loop ends in the error below.
    for (int hop = 0; hop <= 10; ++hop) {
        net::http::Request request;
        request.method = "GET";
        request.url = url;
        request.headers = {{"User-Agent", std::string(kUserAgent)}};
        auto response = client.send(request, stop);
        if (!response) return std::unexpected(network(response.error().message));
        const long status = response->status;
        // 304 lies in the 3xx range but names no new place, so it is returned like any final
        // answer.
        if (redirects == Redirects::Refuse || status < 300 || status >= 400 || status == 304)
            return std::move(*response);
        const auto location = response->header("location");
        if (!location) return std::move(*response);
        auto base = net::parse_url(url);
        if (!base) return std::move(*response);
        // The location may be relative, so it is resolved against the address just requested, not
        // the first one.
        auto next = net::parse_url(*location, *base);
        // A redirect leading elsewhere is not an error here: the 3xx answer goes back to the
        // caller, which accepts only status 200.
        if (!next || !is_fetchable_track_url(next->href())) return std::move(*response);
        url = next->href();
    }
    return std::unexpected(network("too many redirects"));
}

}  // namespace

// The detail is the video id in some errors and a sentence or status in others, depending on where
// the error arose.
std::string YouTubeError::display() const {
    switch (kind_) {
        case Kind::VideoNotFound: return "Video not found: " + detail_;
        case Kind::NoCaptions: return "No captions available for video: " + detail_;
        case Kind::PrivateOrRestricted: return "Video is private or age-restricted: " + detail_;
        case Kind::NetworkError: return "Network error: " + detail_;
    }
    return detail_;
}

// Encoding the id keeps characters such as '&' or '#' from changing the rest of the address.
std::string watch_page_url(std::string_view video_id) {
    return std::string(kWatchOrigin) + "/watch?v=" + net::percent_encode(video_id, net::EncodeSet::Unreserved);
}

// The timeout and answer size cap set here apply to both the page and the track when this client
// is used.
std::shared_ptr<net::http::HttpClient> new_youtube_client() {
    net::http::ClientOptions options;
    options.timeout = kRequestTimeout;
    options.max_body_bytes = kMaxAnswerBytes;
    return net::http::HttpClient::create(options);
}

// A text that does not parse or has no host is refused as well.
bool is_fetchable_track_url(std::string_view text) {
    auto url = net::parse_url(text);
    return url && url->scheme == "https" && url->host && is_youtube_host(url->host_text());
}

// Page failures and track failures are told apart: a 404 page means the video was not found and
// other page statuses are network errors, while a track that cannot be had is reported as no
// captions.
Result<YouTubeTranscript, YouTubeError> fetch_youtube_transcript(const net::http::HttpClient& client,
                                                                 const std::string& video_id, std::stop_token stop) {
    auto page = TRY(get(client, watch_page_url(video_id), Redirects::Follow, stop));
    if (page.status == 404) return std::unexpected(YouTubeError(YouTubeError::Kind::VideoNotFound, video_id));
    if (page.status != 200) return std::unexpected(network(fmt::format("HTTP {}", page.status)));
    // RE2 reads its input as UTF-8 by default, so the body goes through sanitize_utf8 before any
    // pattern sees it.
    const std::string body = sanitize_utf8(page.body);
    const std::string track_url = TRY(find_caption_track_url(body));
    // Only YouTube's own caption service is asked for the track the page names.
    if (!is_fetchable_track_url(track_url)) return std::unexpected(YouTubeError(YouTubeError::Kind::NoCaptions, video_id));
    // With redirects refused, a 3xx answer for the track fails the status check below and ends as
    // NoCaptions.
    auto track = TRY(get(client, track_url, Redirects::Refuse, stop));
    if (track.status != 200) return std::unexpected(YouTubeError(YouTubeError::Kind::NoCaptions, video_id));
    return parse_caption_xml(video_id, sanitize_utf8(track.body));
}

Result<std::string, YouTubeError> find_caption_track_url(std::string_view page) {
    const re2::StringPiece input(page.data(), page.size());
    std::string raw;
    if (RE2::PartialMatch(input, patterns().first_track, &raw) || RE2::PartialMatch(input, patterns().second_track, &raw))
        return replace_all(replace_all(raw, "\\u0026", "&"), "\\/", "/");
    if (page.find("\"playabilityStatus\":{\"status\":\"LOGIN_REQUIRED\"") != std::string_view::npos)
        return std::unexpected(YouTubeError(YouTubeError::Kind::PrivateOrRestricted, "Video requires login"));
    if (page.find("\"playabilityStatus\":{\"status\":\"UNPLAYABLE\"") != std::string_view::npos)
        return std::unexpected(YouTubeError(YouTubeError::Kind::PrivateOrRestricted, "Video is unplayable"));
    return std::unexpected(YouTubeError(YouTubeError::Kind::NoCaptions, "No caption tracks found in page"));
}

// Segments keep document order, with times in milliseconds, and a successful result has at least
// one segment.
Result<YouTubeTranscript, YouTubeError> parse_caption_xml(const std::string& video_id, std::string_view document) {
    YouTubeTranscript transcript;
    transcript.video_id = video_id;
    re2::StringPiece input(document.data(), document.size());
    std::string start, duration, text;
    // Each match moves input past itself, and text between matches is skipped, so an element that
    // does not fit the pattern is left out without failing the rest.
    while (RE2::FindAndConsume(&input, patterns().element, &start, &duration, &text)) {
        // References are decoded only after the element was cut out, so an escaped '<' in a
        // caption cannot end its text early.
        CaptionSegment segment{decode_html_references(text), milliseconds_of(start), milliseconds_of(duration)};
        // The space goes in only once there is text before it: "Hello" and "world" give "Hello
        // world" with no leading blank.
        if (!transcript.full_text.empty()) transcript.full_text += ' ';
        transcript.full_text += segment.text;
        transcript.segments.push_back(std::move(segment));
    }
    if (transcript.segments.empty()) return std::unexpected(YouTubeError(YouTubeError::Kind::NoCaptions, video_id));
    return transcript;
}

// Makes a single pass and never decodes its own output: "&#38;lt;" becomes "&lt;" and stays that
// way. A reference that cannot be decoded is kept as written.
std::string decode_html_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        const std::size_t semicolon = text.find(';', i + 1);
        // At most 39 characters may stand between '&' and ';'. Otherwise the '&' is ordinary text,
        // and scanning resumes right after it, so a later reference is still found.
        if (semicolon == std::string_view::npos || semicolon - i > 40) {
            out.push_back(text[i++]);
            continue;
        }
        const std::string_view body = text.substr(i + 1, semicolon - i - 1);
        if (body.starts_with('#')) {
            // Both "&#39;" and "&#x27;" give an apostrophe: the first parses "39" in base 10, the
            // second skips the x and parses "27" in base 16.
            const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
            const std::string_view digits = body.substr(hex ? 2 : 1);
            std::uint32_t value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
            // Requires every character to be a digit of the base, and refuses zero, surrogates and
            // values past the last code point, which append_utf8 does not check.
            const bool valid = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                               value > 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
            if (valid) {
                append_utf8(out, static_cast<char32_t>(value));
                i = semicolon + 1;
                continue;
            }
        } else if (auto named = named_reference(std::string(body) + ";")) {
            out += *named;
            i = semicolon + 1;
            continue;
        }
        // Reached for an unknown name or an invalid number: only the '&' is copied, and the rest
        // follows as plain characters.
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace lumeth::youtube
