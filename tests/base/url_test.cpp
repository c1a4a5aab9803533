// The URL parser against node's URL class, host classification, and references resolved
// against a base URL.
#include <gtest/gtest.h>

#include "lumeth/base/url.h"

namespace lumeth::net {
namespace {

#include "base/node_url_cases.inc"

TEST(Url, MatchesNode) {
    for (const auto& c : kNodeUrlCases) {
        auto url = parse_url(c.input);
        // A row with the wrong verdict ends the whole test, because the lines below would
        // otherwise read a URL that is not there.
        ASSERT_EQ(url.has_value(), c.ok) << "input: " << c.input << (url ? " parsed as " + url->href() : "");
        if (!c.ok) continue;
        EXPECT_EQ(url->href(), c.href) << c.input;
        std::string hostname = url->host_text();
        EXPECT_EQ(hostname, c.hostname) << c.input;
        // An unset port compares as empty text, the way node's URL class reports a missing or
        // default port.
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c.port) << c.input;
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

TEST(Url, HostKinds) {
    struct Case {
        std::string input;
        HostKind kind;
        std::string host;
    };
    const Case cases[] = {
        {"http://2130706433/", HostKind::Ipv4, "127.0.0.1"},
        {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
        {"http://0177.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
        {"http://[::ffff:127.0.0.1]/", HostKind::Ipv6, "[::ffff:7f00:1]"},
        {"http://Example.COM/", HostKind::Domain, "example.com"},
        {"custom://Host/", HostKind::Opaque, "Host"},
        {"file:///x", HostKind::Empty, ""},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input;
        ASSERT_TRUE(url->host);
        EXPECT_EQ(url->host->kind, c.kind) << c.input;
        EXPECT_EQ(url->host_text(), c.host) << c.input;
    }
}

// The resolution examples of RFC 3986 section 5.4 (as browsers read them) and the forms a
// redirect's Location takes.
TEST(Url, ResolvesAgainstABase) {
    struct Case {
        std::string reference;
        std::string href;  // empty: refused
    };
    const std::string base_text = "http://a/b/c/d;p?q#f";
    // The base's last segment, d;p, is replaced by a relative path, but an empty reference keeps
    // path and query and loses only the fragment. Climbing past the root stops there, so
    // ../../../../g gives /g. A reference with the base's own scheme and no slashes, http:g,
    // counts as relative. Backslashes read as slashes, and tabs, line ends and outer spaces
    // vanish.
    const Case cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"http:g", "http://a/b/c/g"},
        {"http:/g", "http://a/g"},
        {"\\g", "http://a/g"},
        {"\\\\other\\x", "http://other/x"},
        {"  /spaced\t\n ", "http://a/spaced"},
        {"https://B.example:443/x", "https://b.example/x"},
        {"HTTPS://b.example/", "https://b.example/"},
        {"//[::1]:8080/x", "http://[::1]:8080/x"},
        {"/caf\xC3\xA9 x", "http://a/caf%C3%A9%20x"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"//", ""},
        {"http://exa mple.com/", ""},
    };
    auto base = parse_url(base_text);
    ASSERT_TRUE(base);
    for (const auto& c : cases) {
        auto url = parse_url(c.reference, *base);
        // The expected href decides, not the reference: the row with an empty reference has to
        // succeed.
        if (c.href.empty()) {
            EXPECT_FALSE(url) << c.reference << " parsed as " << (url ? url->href() : "");
            continue;
        }
        ASSERT_TRUE(url) << c.reference << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.reference;
    }

    auto with_port = parse_url("https://user:pw@h.example:8443/dir/page");
    ASSERT_TRUE(with_port);
    // User, password and port come from the base along with the host; only page gives way to next.
    EXPECT_EQ(parse_url("next", *with_port)->href(), "https://user:pw@h.example:8443/dir/next");
    auto opaque = parse_url("mailto:x@example.com");
    ASSERT_TRUE(opaque);
    // A mailto address has no path hierarchy, so /x has nothing to start from and is refused.
    EXPECT_FALSE(parse_url("/x", *opaque));
}

}  // namespace
}  // namespace lumeth::net
