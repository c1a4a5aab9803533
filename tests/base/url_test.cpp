// The URL parser against node's URL class, and host classification.
#include <gtest/gtest.h>

#include "lumeth/base/url.h"

namespace lumeth::net {
namespace {

#include "base/node_url_cases.inc"

TEST(Url, MatchesNode) {
    for (const auto& c : kNodeUrlCases) {
        auto url = parse_url(c.input);
        ASSERT_EQ(url.has_value(), c.ok) << "input: " << c.input << (url ? " parsed as " + url->href() : "");
        if (!c.ok) continue;
        EXPECT_EQ(url->href(), c.href) << c.input;
        std::string hostname = url->host_text();
        EXPECT_EQ(hostname, c.hostname) << c.input;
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

}  // namespace
}  // namespace lumeth::net
