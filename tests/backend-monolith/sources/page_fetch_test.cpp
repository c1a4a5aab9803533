// Page fetching below the route: body size limits, content types and character sets over
// the fake web server; the WHATWG labels and decoders; the refusals that a request cannot
// reach through the route's own checks; YouTube video ids and X hosts.
#include <gtest/gtest.h>

#include "lumeth/backend/services/urls/encoding.h"
#include "lumeth/backend/services/urls/page_fetch.h"
#include "lumeth/backend/services/urls/x_posts.h"
#include "lumeth/backend/services/youtube.h"
#include "web_fixture.h"

namespace lumeth::sources_test {
namespace {

using WebFetch = WebFixture;

// Validates the URL and then fetches it, as fetch_page takes a validated target and not a string.
// A URL that fails validation is recorded as a test failure, so an empty result without such a
// failure means that fetch_page itself gave no page.
std::optional<urls::FetchedPage> fetch(const std::string& url) {
    auto target = urls::validate_url_target(url);
    // error() may be read only when there is no target, hence the condition inside the message.
    EXPECT_TRUE(target) << url << ": " << (target ? "" : target.error());
    if (!target) return std::nullopt;
    return urls::fetch_page(*target);
}

TEST_F(WebFetch, BodySizeLimit) {
    // 10 MiB is 10,485,760 bytes, and the limit is inclusive: a body of exactly this size is read,
    // one byte more is refused.
    const std::size_t limit = 10 * 1024 * 1024;
    struct Case {
        std::string name;
        std::size_t bytes;
        bool chunked;  // no declared length
        bool read;
    };
    // Both sizes are sent with and without a declared length. Without one the size cannot be known
    // from the headers, so the limit has to hold while the body is being read.
    const Case cases[] = {
        {"exactly 10 MiB", limit, false, true},
        {"one byte more", limit + 1, false, false},
        {"exactly 10 MiB undeclared", limit, true, true},
        {"one byte more undeclared", limit + 1, true, false},
    };
    for (const auto& c : cases) {
        // The handler refers to c, which is enough because the fetch finishes within the same
        // pass. The next pass registers a new handler for the same path before it fetches.
        web.route("GET", "/big", [&c](const fakes::RecordedRequest&) {
            fakes::Reply reply = fakes::Reply::text(200, "", "text/plain");
            const std::string body(c.bytes, 'a');
            if (c.chunked)
                reply.chunks = fakes::split_pieces(body, {1 << 20});
            else
                reply.body = body;
            return reply;
        });
        auto page = fetch("http://news.fake.test/big");
        EXPECT_EQ(page.has_value(), c.read) << c.name;
        // A wrong outcome was already reported by the line above, so the size is compared only
        // when there is a page. The body is ASCII, so decoding leaves its byte count unchanged.
        if (page) {
            EXPECT_EQ(page->text.size(), c.bytes) << c.name;
        }
    }
}

TEST_F(WebFetch, ContentTypesAndCharsets) {
    struct Case {
        std::string name;
        std::string content_type;
        std::string body;
        std::optional<std::string> text;
    };
    // The opening tags take 12 bytes and the spaces 1,100, so the meta element starts at offset
    // 1,112, outside the 1,024 bytes that are searched for a charset.
    const std::string late_meta = "<html><head>" + std::string(1100, ' ') + "<meta charset=\"windows-1251\"></head>";
    // An empty text means the page is refused. The label iso-8859-1 is read as windows-1252, so
    // byte 80 becomes the euro sign. An unknown or empty charset is accepted only if the bytes are
    // valid UTF-8, whereas a page that names no charset falls back to windows-1252. In the late
    // meta case byte CF therefore becomes U+00CF; under windows-1251 it would be a Cyrillic
    // letter. The byte-order mark case gives its length because the string holds zero bytes.
    const Case cases[] = {
        {"mixed-case header naming iso-8859-1", "Text/HTML; Charset=\"ISO-8859-1\"", "caf\xE9 \x80 \x81",
         "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81"},
        {"xhtml", "application/xhtml+xml", "<p>ok</p>", "<p>ok</p>"},
        {"plain text", "text/plain", "plain", "plain"},
        {"pdf refused", "application/pdf", "%PDF", std::nullopt},
        {"json refused", "application/json", "{}", std::nullopt},
        {"meta charset in the first 1024 bytes", "text/html",
         "<meta charset=\"windows-1251\"><p>\xCF\xF0\xE8\xE2\xE5\xF2</p>",
         "<meta charset=\"windows-1251\"><p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82</p>"},
        {"meta charset after byte 1024 is not seen", "text/html", late_meta + "\xCF",
         late_meta + "\xC3\x8F"},
        {"unknown charset over UTF-8", "text/html; charset=klingon", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"unknown charset over other bytes", "text/html; charset=klingon", "\xE9t\xE9", std::nullopt},
        {"empty header charset over other bytes", "text/html; charset=", "\xE9", std::nullopt},
        {"no charset, not UTF-8: windows-1252", "text/html", "\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"shift_jis", "text/html; charset=Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"a byte-order mark wins over the label", "text/html; charset=windows-1252", std::string("\xFF\xFEh\0i\0", 6), "hi"},
    };
    for (const auto& c : cases) {
        web.route("GET", "/page", [&c](const fakes::RecordedRequest&) { return fakes::Reply::text(200, c.body, c.content_type); });
        auto page = fetch("http://news.fake.test/page");
        // Reduces the page to an optional text, so that one comparison covers both refusal and
        // decoding.
        EXPECT_EQ(page ? std::optional<std::string>(page->text) : std::nullopt, c.text) << c.name;
    }
    // An error status gives no page, even with an HTML body of an accepted type.
    web.route("GET", "/missing", [](const fakes::RecordedRequest&) { return fakes::Reply::text(404, "<p>x</p>", "text/html"); });
    EXPECT_FALSE(fetch("http://news.fake.test/missing"));
    // Where the page was finally read.
    redirect("/moved", "/page");
    // /page still has the handler of the loop's last case, and that handler refers to an element
    // of cases, so this part must stay in the same function. The page must report the address
    // after the redirect, not the one requested.
    auto moved = fetch("http://news.fake.test/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->url.href(), "http://news.fake.test/page");
}

TEST(PageCharsets, Labels) {
    struct Case {
        std::string label;
        std::optional<std::string> encoding;
    };
    // Labels are matched without regard to case or surrounding white space and give the standard's
    // name for the encoding, which can differ from the label: ascii and latin1 both mean
    // windows-1252. Close variants such as latin-1 are no labels and give nothing.
    const Case cases[] = {
        {"utf8", "UTF-8"},          {" Latin1\t", "windows-1252"}, {"ascii", "windows-1252"},
        {"iso-8859-9", "windows-1254"}, {"tis-620", "windows-874"}, {"gb2312", "GBK"},
        {"big5-hkscs", "Big5"},     {"ms932", "Shift_JIS"},        {"ks_c_5601-1987", "EUC-KR"},
        {"utf-16", "UTF-16LE"},     {"unicodefffe", "UTF-16BE"},   {"iso-2022-kr", "replacement"},
        {"x-user-defined", "x-user-defined"}, {"koi8-ru", "KOI8-U"}, {"logical", "ISO-8859-8-I"},
        {"utf-7", std::nullopt},    {"", std::nullopt},            {"latin-1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = urls::encoding_for_label(c.label);
        EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.encoding) << c.label;
    }
}

TEST(PageCharsets, Decoders) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string encoding;
        std::string text;
    };
    // In x-user-defined the bytes from 80 up map to U+F780 onwards, so FF becomes U+F7FF. The
    // replacement encoding turns a whole non-empty input into one U+FFFD and an empty one into
    // nothing. A byte-order mark overrides the encoding passed in. The literal with FF is split
    // before b because b would otherwise be read as another hex digit, and strings with zero bytes
    // carry an explicit length.
    const Case cases[] = {
        {"windows-1252 holes are C1 controls", "\x80\x81\x8D\x9F", "windows-1252", "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8"},
        {"x-user-defined", "a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
        {"replacement", "anything", "replacement", "\xEF\xBF\xBD"},
        {"replacement of nothing", "", "replacement", ""},
        {"malformed UTF-8", "a\xFF" "b", "UTF-8", "a\xEF\xBF\xBD" "b"},
        {"UTF-8 BOM over a label", "\xEF\xBB\xBF\xC3\xA9", "windows-1252", "\xC3\xA9"},
        {"UTF-16BE BOM", std::string("\xFE\xFF\0h", 4), "UTF-8", "h"},
        {"odd UTF-16 byte", std::string("h\0i", 3), "UTF-16LE", "h\xEF\xBF\xBD"},
        {"EUC-KR", "\xC7\xD1", "EUC-KR", "\xED\x95\x9C"},
        {"gb18030", "\xD6\xD0", "gb18030", "\xE4\xB8\xAD"},
        {"ISO-8859-2", "\xB1", "ISO-8859-2", "\xC4\x85"},
        {"KOI8-R", "\xC1", "KOI8-R", "\xD0\xB0"},
        {"macintosh", "\x8E", "macintosh", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(urls::decode_bytes(c.bytes, c.encoding), c.text) << c.name;
}

TEST(HostCheck, RefusalsBeforeResolution) {
    struct Case {
        std::string url;
        std::string message;
    };
    // The order of the checks shows in the messages. The metadata address lies in the same
    // link-local range as the address after it, so it has to be recognised before the general
    // private-range check to get its own message.
    const Case cases[] = {
        {"not a url", "Invalid URL format"},
        {"ftp://example.com/", "Only HTTP/HTTPS URLs allowed"},
        {"file:///etc/passwd", "Only HTTP/HTTPS URLs allowed"},
        {"https://169.254.169.254:8443/", "Cloud metadata endpoints not allowed"},
        {"http://169.254.1.1/", "Private/local IP addresses not allowed"},
    };
    for (const auto& c : cases) {
        auto target = urls::check_url_target(c.url);
        // Must stop the test when a target comes back, since error() is meaningful only for a
        // refusal.
        ASSERT_FALSE(target) << c.url;
        EXPECT_EQ(target.error(), c.message) << c.url;
    }
    // A public literal is taken as it stands, with the scheme's port.
    auto literal = urls::check_url_target("https://93.184.216.34/x");
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->address.to_string(), "93.184.216.34");
    // The URL names no port, so 443 follows from https.
    EXPECT_EQ(literal->port, 443);
}

TEST(YouTubeLinks, VideoIds) {
    struct Case {
        std::string url;
        std::optional<std::string> id;
    };
    // The first v parameter wins. Ids are percent-decoded before their characters are checked, so
    // a%2Db is accepted as a-b while x%26y is refused for its ampersand. An embed link takes the
    // first path segment and ignores the rest, but a shorts link takes all that follows, so a
    // further segment makes it invalid. An id of 65 characters is too long.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://www.youtube.com/watch?feature=x&v=first&v=second", "first"},
        {"https://youtube.com/watch?v=", std::nullopt},  // an empty id is no id
        {"https://m.youtube.com/watch?v=a%2Db", "a-b"},
        {"https://www.youtube.com/embed/abc123/extra", "abc123"},
        {"https://www.youtube.com/v/abc123?version=3", "abc123"},
        {"https://www.youtube.com/embed/", std::nullopt},
        {"https://www.youtube.com/shorts/abc123", "abc123"},
        {"https://www.youtube.com/shorts/abc123/more", std::nullopt},  // "/" is not an id character
        {"https://youtu.be/abc123?t=4", "abc123"},
        {"https://youtu.be/abc123&feature=share", "abc123"},
        {"https://youtu.be/", std::nullopt},
        {"https://youtu.be/../../etc/passwd", std::nullopt},
        {"https://www.youtube.com/watch?v=x%26y", std::nullopt},
        {"https://www.youtube.com/watch?v=" + std::string(65, 'a'), std::nullopt},
        {"https://music.youtube.com/watch?v=abc", "abc"},
        {"https://notyoutube.com/watch?v=abc", std::nullopt},
        {"https://www.youtube.com/channel/xyz", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(youtube::extract_youtube_video_id(c.url), c.id) << c.url;

    // Subdomains count at any depth, as a.b shows.
    for (const char* host : {"youtube.com", "www.youtube.com", "m.youtube.com", "youtu.be", "a.b.youtube.com"})
        EXPECT_TRUE(youtube::is_youtube_host(host)) << host;
    // The name has to match at the end of the host and at a dot: notyoutube.com merely ends in the
    // same letters, and the second host merely begins with the name.
    for (const char* host : {"notyoutube.com", "youtube.com.evil.test", "youtu.be.example", "tube.com"})
        EXPECT_FALSE(youtube::is_youtube_host(host)) << host;
}

TEST(XPosts, Hosts) {
    struct Case {
        std::string url;
        bool x;
    };
    // Unlike the YouTube check, subdomains are not accepted in general: www and mobile pass, but
    // api and m do not. Upper-case host names pass as well.
    const Case cases[] = {
        {"https://x.com/a/status/1", true},         {"https://www.x.com/a", true},
        {"https://twitter.com/a", true},            {"https://WWW.Twitter.com/a", true},
        {"https://mobile.twitter.com/a", true},     {"https://api.twitter.com/a", false},
        {"https://m.x.com/a", false},               {"https://notx.com/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(urls::is_x_host(net::parse_url(c.url).value()), c.x) << c.url;
}

}  // namespace
}  // namespace lumeth::sources_test
