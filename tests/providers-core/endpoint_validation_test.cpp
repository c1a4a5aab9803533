// Endpoint checks: local rules, remote rules, resolution and the address table.
#include <gtest/gtest.h>

#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/lib/test_seams.h"

namespace lumeth::llm {
namespace {

namespace msg = endpoint_messages;
using std::string;

TEST(EndpointValidation, LocalRules) {
    struct Case {
        string url;
        std::optional<string> message;
    };
    const string long_ok = "http://localhost/" + string(2048 - 17, 'a');
    const Case cases[] = {
        {long_ok, std::nullopt},
        {long_ok + "a", string(msg::kTooLong)},
        {"localhost:11434/v1", string(msg::kBadScheme)},
        {"ftp://localhost", string(msg::kBadScheme)},
        {"", string(msg::kInvalidFormat)},
        {"http://localhost:11434/v1", std::nullopt},
        {"http://LOCALHOST:11434/v1", std::nullopt},
        {"https://127.0.0.1:8080", std::nullopt},
        {"http://127.9.9.9", std::nullopt},
        {"http://127.0.0.2:8080", std::nullopt},
        {"http://[::1]:11434/v1", std::nullopt},
        {"http://[::ffff:127.0.0.1]/", std::nullopt},
        {"http://[::127.0.0.5]/", std::nullopt},
        {"http://2130706433/", std::nullopt},
        {"http://0x7f.1/", std::nullopt},
        {"http://192.168.1.10", string(msg::kNotLoopback)},
        {"http://192.168.1.5:11434/v1", string(msg::kNotLoopback)},
        {"http://ollama.lan:11434", string(msg::kNotLoopback)},
        {"http://localhost.:11434", string(msg::kNotLoopback)},
        {"http://[::2]/", string(msg::kNotLoopback)},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_endpoint_url(c.url), c.message) << c.url;
}

TEST(EndpointValidation, RemoteRules) {
    struct Case {
        string url;
        std::optional<string> message;
    };
    const Case cases[] = {
        {"https://printer.local/v1", string(msg::kInternalHost)},
        {"https://svc.internal/v1", string(msg::kInternalHost)},
        {"https://LOCALHOST./v1", string(msg::kInternalHost)},
        {"https://box.home.arpa/", string(msg::kInternalHost)},
        {"https://local/v1", std::nullopt},
        {"https://myinternal/v1", std::nullopt},
        {"https://10.0.0.5/v1", string(msg::kPrivateAddress)},
        {"https://2130706433/v1", string(msg::kPrivateAddress)},
        {"https://[fd00::1]/", string(msg::kPrivateAddress)},
        {"https://[64:ff9b::a9fe:a9fe]/", string(msg::kPrivateAddress)},
        {"https://[2002:a9fe:a9fe::1]/", string(msg::kPrivateAddress)},
        {"https://[::ffff:0:a9fe:a9fe]/", string(msg::kPrivateAddress)},
        {"https://[2001:0:4136:e378:8000:63bf:5601:5601]/", string(msg::kPrivateAddress)},
        {"https://[64:ff9b::808:808]/v1", std::nullopt},
        {"http://api.example.com/v1", string(msg::kNeedsHttps)},
        {"https://api.example.com/v1", std::nullopt},
        {"https://8.8.8.8/v1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = validate_remote_endpoint_url(c.url);
        EXPECT_EQ(result ? std::nullopt : std::optional<string>(result.error()), c.message) << c.url;
    }
}

TEST(EndpointValidation, ResolvedRules) {
    test_seams::set_resolver([](const string& host, std::uint16_t) -> Result<std::vector<IpAddress>, string> {
        if (host == "public.fake.test") return std::vector<IpAddress>{IpAddress::v4(93, 184, 216, 34)};
        if (host == "rebind.fake.test") return std::vector<IpAddress>{IpAddress::v4(93, 184, 216, 34), IpAddress::v4(127, 0, 0, 1)};
        if (host == "slow.fake.test") {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return std::vector<IpAddress>{IpAddress::v4(1, 1, 1, 1)};
        }
        return std::unexpected(string("Name or service not known"));
    });
    auto error_of = [](Result<VettedHost, string> r) { return r ? std::optional<string>() : std::optional<string>(r.error()); };
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://public.fake.test/v1")), std::nullopt);
    auto vetted = validate_remote_endpoint_url_resolved("https://public.fake.test:8443/v1");
    ASSERT_TRUE(vetted);
    EXPECT_EQ(vetted->port, 8443);
    EXPECT_EQ(vetted->addresses.size(), 1u);
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://rebind.fake.test/v1")), string(msg::kResolvesPrivate));
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://nowhere.fake.test/v1")), string(msg::kUnresolvable));
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://1.1.1.1/v1")), std::nullopt);
    EXPECT_EQ(error_of(validate_endpoint_url_async("https://slow.fake.test/", std::chrono::milliseconds(20))),
              string(msg::kTimedOut));
    EXPECT_EQ(error_of(validate_endpoint_url_async("https://public.fake.test/")), std::nullopt);
    test_seams::reset();
}

TEST(EndpointValidation, NonPublicAddresses) {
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
        ASSERT_TRUE(ip) << c.address;
        EXPECT_EQ(is_non_public_address(*ip), c.non_public) << c.address;
    }
}

}  // namespace
}  // namespace lumeth::llm
