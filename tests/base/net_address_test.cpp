// Outgoing addresses: the table of non-public blocks.
#include <gtest/gtest.h>

#include "lumeth/base/net_address.h"

namespace lumeth::net {
namespace {

using std::string;

TEST(NetAddress, NonPublicAddresses) {
    struct Case {
        string address;
        bool non_public;
    };
    const Case cases[] = {
        {"100.64.0.1", true},   {"198.19.255.255", true}, {"::ffff:192.168.0.1", true}, {"fd00::1", true},
        {"100.128.0.1", false}, {"203.0.114.1", false},   {"2001:db9::1", false},       {"0.0.0.0", true},
        {"255.255.255.255", true}, {"169.254.1.1", true}, {"172.31.255.255", true},     {"172.32.0.0", false},
        {"::", true},           {"::1", true},            {"fe80::1", true},            {"ff02::1", true},
        {"fec0::1", true},      {"2001:db8::1", true},    {"8.8.8.8", false},           {"192.0.2.1", true},
        {"feff:ffff::1", true}, {"2001:db7:ffff::1", false}, {"2001:db8:ffff::1", true},
        // IPv6 forms that carry an IPv4 address, judged by it.
        {"64:ff9b::a9fe:a9fe", true},         {"64:ff9b::10.0.0.1", true},      {"64:ff9b::8.8.8.8", false},
        {"64:ff9b:0:0:1::a9fe:a9fe", false},  // outside the /96: no address inside
        {"64:ff9b:1::a9fe:a9fe", true},       {"64:ff9b:1:ab:cd::7f00:1", true}, {"64:ff9b:1::8.8.8.8", false},
        {"2002:a9fe:a9fe::1", true},          {"2002:c0a8:0101::", true},        {"2002:808:808::1", false},
        {"::ffff:0:a9fe:a9fe", true},         {"::ffff:0:7f00:1", true},         {"::ffff:0:808:808", false},
        {"2001:0:4136:e378:8000:63bf:5601:5601", true},   // Teredo client 169.254.169.254
        {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},   // Teredo client 10.0.0.1
        {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // Teredo client 8.8.8.8
        {"2001:1::a9fe:a9fe", false},  // next to Teredo: no address inside
    };
    for (const auto& c : cases) {
        auto ip = parse_ip_literal(c.address);
        // Stops the test on a literal that does not parse, since the next line dereferences the
        // result.
        ASSERT_TRUE(ip) << c.address;
        EXPECT_EQ(is_non_public_address(*ip), c.non_public) << c.address;
    }
}

}  // namespace
}  // namespace lumeth::net
