// Endpoint checks: local rules, remote rules and resolution.
#include <gtest/gtest.h>

#include "lumeth/base/test_seams.h"
#include "lumeth/providers/lib/endpoint_validation.h"

namespace lumeth::llm {
namespace {

namespace msg = endpoint_messages;
using std::string;

TEST(EndpointValidation, LocalRules) {
    // A message of nullopt means the URL is accepted; otherwise it is the exact text the check
    // must return.
    struct Case {
        string url;
        std::optional<string> message;
    };
    const string long_ok = "http://localhost/" + string(2048 - 17, 'a');
    // Loopback is judged by the address and not by its spelling: all of 127.x.x.x counts, and so
    // do the IPv6 forms that carry such an address. 2130706433 is 127 * 2^24 + 1, and 0x7f.1 is
    // another way to write the same 127.0.0.1. Names are stricter: localhost passes in either case
    // of letters, but not with a trailing dot.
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
        // The remote check returns a Result, so its error is turned into an optional message, with
        // nullopt for success. One comparison then covers accepted and refused URLs.
        EXPECT_EQ(result ? std::nullopt : std::optional<string>(result.error()), c.message) << c.url;
    }
}

TEST(EndpointValidation, ResolvedRules) {
    net::test_seams::set_resolver([](const string& host, std::uint16_t) -> Result<std::vector<net::IpAddress>, string> {
        if (host == "public.fake.test") return std::vector<net::IpAddress>{net::IpAddress::v4(93, 184, 216, 34)};
        // One public and one loopback address: a single private answer must be enough to refuse
        // the host, whatever the others are.
        if (host == "rebind.fake.test") return std::vector<net::IpAddress>{net::IpAddress::v4(93, 184, 216, 34), net::IpAddress::v4(127, 0, 0, 1)};
        if (host == "slow.fake.test") {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return std::vector<net::IpAddress>{net::IpAddress::v4(1, 1, 1, 1)};
        }
        // Hosts not listed above fail to resolve, which is what the nowhere.fake.test check relies
        // on.
        return std::unexpected(string("Name or service not known"));
    });
    // Drops the vetted host and keeps only the message, so accepted URLs compare equal to nullopt.
    auto error_of = [](Result<net::VettedHost, string> r) { return r ? std::optional<string>() : std::optional<string>(r.error()); };
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://public.fake.test/v1")), std::nullopt);
    auto vetted = validate_remote_endpoint_url_resolved("https://public.fake.test:8443/v1");
    ASSERT_TRUE(vetted);
    // The port comes from the URL. The resolver's answer holds addresses only.
    EXPECT_EQ(vetted->port, 8443);
    EXPECT_EQ(vetted->addresses.size(), 1u);
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://rebind.fake.test/v1")), string(msg::kResolvesPrivate));
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://nowhere.fake.test/v1")), string(msg::kUnresolvable));
    EXPECT_EQ(error_of(validate_remote_endpoint_url_resolved("https://1.1.1.1/v1")), std::nullopt);
    // The lookup takes 300 ms against a limit of 20, so the result is the time-out message even
    // though the address that would come is public.
    EXPECT_EQ(error_of(validate_endpoint_url_async("https://slow.fake.test/", std::chrono::milliseconds(20))),
              string(msg::kTimedOut));
    EXPECT_EQ(error_of(validate_endpoint_url_async("https://public.fake.test/")), std::nullopt);
    // The resolver is shared by the whole process and these tests have no fixture to undo it, so
    // it is put back here for the tests that follow.
    net::test_seams::reset();
}

}  // namespace
}  // namespace lumeth::llm
