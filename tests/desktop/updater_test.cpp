// The updater against a loopback HTTPS update server (certificate made by the test run),
// with minisign keys and signatures made here with libsodium.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "lumeth/desktop/core/minisign.h"
#include "lumeth/desktop/core/updater.h"
#include "lumeth/base/crypto.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_server.h"

namespace lumeth::desktop {
namespace {

using fakes::FakeServer;
using fakes::Reply;

// Makes a fresh key pair with a random key id and writes keys and signatures in minisign's text
// format. The same id goes into both, which is how a verifier can tell a signature by another key
// from a damaged one.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char id[8];
    std::string pubkey;  // Base64 of the public-key file, as compiled into the configuration

    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
        // The key line packs 2 bytes of algorithm, 8 of key id and 32 of public key. These 42
        // bytes become 56 Base64 characters.
        const std::string line = base64_encode(std::string("Ed") + std::string(reinterpret_cast<char*>(id), 8) +
                                               std::string(reinterpret_cast<char*>(pk), 32));
        const std::string file = "untrusted comment: minisign public key: 0123456789ABCDEF\n" + line + "\n";
        // Each of the two lines is 56 characters plus a newline, so the file has 2 x 57 = 114
        // bytes. As 114 divides by three, Base64 turns it into 38 x 4 = 152 characters without
        // padding.
        EXPECT_EQ(file.size(), 114u);
        pubkey = base64_encode(file);
        EXPECT_EQ(pubkey.size(), 152u);
    }

    // Base64 of a minisign signature file over `data`.
    std::string sign(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1700000000\tfile:lumeth") const {
        unsigned char sig[crypto_sign_BYTES];
        // The prehashed form signs the 64-byte BLAKE2b digest of the data, the older form the data
        // itself. The tag written below, "ED" or "Ed", tells the verifier which one to compute.
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        }
        const std::string sig_bytes(reinterpret_cast<char*>(sig), sizeof sig);
        // The second signature covers the raw 64 signature bytes followed by the trusted comment,
        // without its "trusted comment: " label or the newline. This ties the comment to this one
        // signature.
        std::string global_input = sig_bytes + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), sk);
        // The file has four lines: a free comment, the tagged signature with the key id, the
        // trusted comment and the global signature. The whole text is then encoded once more, so
        // the two signatures are Base64 inside Base64.
        const std::string file = "untrusted comment: signature from minisign secret key\n" +
                                 base64_encode(std::string(prehashed ? "ED" : "Ed") +
                                               std::string(reinterpret_cast<const char*>(id), 8) + sig_bytes) +
                                 "\ntrusted comment: " + trusted + "\n" +
                                 base64_encode(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
        return base64_encode(file);
    }
};

TEST(Minisign, VerifiesBothFormsAndRefusesEveryAlteration) {
    SigningKey key, other;
    const auto pub = parse_minisign_public_key(key.pubkey).value();
    const std::string data = "the new program";
    EXPECT_TRUE(verify_minisign(pub, key.sign(data), data));
    EXPECT_TRUE(verify_minisign(pub, key.sign(data, false), data));
    EXPECT_TRUE(verify_minisign(pub, *base64_decode(key.sign(data)), data));  // the file's text itself

    EXPECT_FALSE(verify_minisign(pub, key.sign(data), "the new program!"));
    const auto foreign = verify_minisign(pub, other.sign(data), data);
    ASSERT_FALSE(foreign);
    // A signature by another key gets a message of its own, distinct from that of a package that
    // does not match.
    EXPECT_EQ(foreign.error().message(), kDifferentKeyText);
    // A trusted comment changed after signing.
    std::string text = *base64_decode(key.sign(data));
    // The 20 characters are replaced by 20 others, so the layout stays intact and the data
    // signature still fits. Only the global signature can reveal the change.
    text.replace(text.find("timestamp:1700000000"), 20, "timestamp:1700000001");
    EXPECT_FALSE(verify_minisign(pub, base64_encode(text), data));
    EXPECT_FALSE(verify_minisign(pub, "not a signature", data));
    EXPECT_FALSE(parse_minisign_public_key("bm90IGEga2V5"));
}

TEST(SemVer, ComparesByPrecedence) {
    EXPECT_EQ(compare_semver(parse_semver("0.1.0").value(), parse_semver("0.1.0").value()), 0);
    EXPECT_LT(compare_semver(parse_semver("0.1.0").value(), parse_semver("0.1.1").value()), 0);
    // Parts compare as numbers: 10 is above 9, although "10" sorts before "9" as text.
    EXPECT_LT(compare_semver(parse_semver("0.9.9").value(), parse_semver("0.10.0").value()), 0);
    // Numeric pre-release parts follow the same rule, so beta.2 comes before beta.11.
    EXPECT_LT(compare_semver(parse_semver("1.0.0-beta.2").value(), parse_semver("1.0.0-beta.11").value()), 0);
    EXPECT_LT(compare_semver(parse_semver("1.0.0-rc.1").value(), parse_semver("1.0.0").value()), 0);
    // A leading "v" is accepted, and build metadata after "+" plays no part in the order.
    EXPECT_EQ(compare_semver(parse_semver("v1.2.3+build.5").value(), parse_semver("1.2.3").value()), 0);
    // Refused are missing or extra parts, a leading zero, letters in place of numbers and an empty
    // pre-release after the dash.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "a.b.c", "1.2.3-"}) EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Pairs a TLS update server with a signing key and a temporary install directory. A test publishes
// a record with release() and the bytes with serve_package(), then runs an Updater built from
// options() and reads the result back through installed().
class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() : server(fakes::ServerOptions{.tls = true}) {}

    // Without an argument the endpoint points at the loopback server. Its placeholders expand to
    // /releases/desktop/linux/x86_64/0.1.0, the path release() serves, so changing target, arch or
    // version here means changing that route as well.
    UpdaterOptions options(std::string endpoint = {}) {
        UpdaterOptions o;
        o.settings.endpoints = {endpoint.empty() ? server.origin() +
                                                       "/releases/desktop/{{target}}/{{arch}}/{{current_version}}"
                                                       "?edition=auto&channel=stable"
                                                 : endpoint};
        o.settings.pubkey = key.pubkey;
        o.current_version = "0.1.0";
        o.target = "linux";
        o.arch = "x86_64";
        o.bundle_type = "bin";
        o.install_path = tmp.path() / "lumeth";
        // The server's certificate comes from the test run's own authority, which the client must
        // be given or the TLS handshake fails.
        o.ca_pem = fakes::test_pki().ca_pem;
        return o;
    }
    void release(Json record) {
        // The handler holds its own copy of the record, because it answers requests after this
        // function has returned.
        server.route("GET", "/releases/desktop/linux/x86_64/0.1.0",
                     [record](const auto&) { return Reply::json(200, record); });
    }
    Json platform(const std::string& signature) {
        // The path must stay the same as the route in serve_package(), or the download finds
        // nothing.
        return Json{{"url", server.origin() + "/packages/lumeth-0.2.0"}, {"signature", signature}};
    }
    void serve_package(const std::string& bytes) {
        server.route("GET", "/packages/lumeth-0.2.0", [bytes](const auto&) {
            return Reply::text(200, bytes, "application/octet-stream");
        });
    }
    std::string installed() {
        std::ifstream in(tmp.path() / "lumeth", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    FakeServer server;
    SigningKey key;
    testing::TempDir tmp;
};

TEST_F(UpdaterTest, AsksTheServerWithTheLinuxKeysAndReadsNoContentAsNoUpdate) {
    server.route("GET", "/releases/desktop/linux/x86_64/0.1.0", [](const auto&) { return Reply::text(204, ""); });
    Updater updater(options());
    auto found = updater.check({{"X-Channel-Test", "1"}});
    ASSERT_TRUE(found) << found.error().chain();
    // The check itself succeeded and the optional inside it is empty; "no update" is not an error.
    EXPECT_FALSE(*found);
    // The lookup goes by path alone, while the recorded target checked next still carries the
    // query string.
    const auto request = server.last_request("/releases/desktop/linux/x86_64/0.1.0");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, "/releases/desktop/linux/x86_64/0.1.0?edition=auto&channel=stable");
    EXPECT_EQ(request->header("Accept"), "application/json");
    EXPECT_EQ(request->header("X-Channel-Test"), "1");
}

TEST_F(UpdaterTest, OffersOnlyNewerReleasesForThisPlatform) {
    // The signature belongs to no package that is served: check() reads only the release record,
    // and neither the URL nor the signature is tried before the download.
    const std::string sig = key.sign("pkg");
    const struct {
        const char* name;
        Json record;
        std::string error;  // empty: no error
        bool offered;
    } cases[] = {
        {"same version", {{"version", "0.1.0"}, {"url", "https://x/p"}, {"signature", sig}}, "", false},
        {"older version", {{"version", "0.0.9"}, {"url", "https://x/p"}, {"signature", sig}}, "", false},
        {"newer, top level", {{"version", "0.2.0"}, {"url", "https://x/p"}, {"signature", sig}}, "", true},
        {"newer, exact platform",
         {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-bin", {{"url", "https://x/p"}, {"signature", sig}}}}}}, "", true},
        {"newer, platform without kind",
         {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://x/p"}, {"signature", sig}}}}}}, "", true},
        {"another platform only",
         {{"version", "0.2.0"}, {"platforms", {{"darwin-x86_64", {{"url", "https://x/p"}, {"signature", sig}}}}}},
         "None of the fallback platforms `linux-x86_64-bin` or `linux-x86_64` were found in the response `platforms` object",
         false},
        {"no url", {{"version", "0.2.0"}, {"signature", sig}}, "the `url` field was not set on the updater response", false},
        {"no signature", {{"version", "0.2.0"}, {"url", "https://x/p"}}, "the `signature` field was not set on the updater response", false},
        {"no version", {{"url", "https://x/p"}, {"signature", sig}}, std::string(kNoReleaseText), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release(c.record);
        Updater updater(options());
        auto found = updater.check();
        // Cases with an expected error end here, because dereferencing the result further down is
        // valid only after a successful check.
        if (!c.error.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(found) << found.error().chain();
        EXPECT_EQ(found->has_value(), c.offered);
    }
}

TEST_F(UpdaterTest, RefusesPlainHttpAndReportsAServerWithoutRelease) {
    // The expected text names the insecure endpoint and not a failed connection, so the scheme is
    // refused before the address matters.
    Updater insecure(options("http://127.0.0.1:1/releases/{{target}}"));
    EXPECT_EQ(insecure.check().error().message(), kInsecureEndpointText);
    server.route("GET", "/releases/desktop/linux/x86_64/0.1.0", [](const auto&) { return Reply::text(500, "down"); });
    Updater updater(options());
    // A server error gives the same message as a record without a version: in both cases there is
    // no usable release.
    EXPECT_EQ(updater.check().error().message(), kNoReleaseText);
}

TEST_F(UpdaterTest, DownloadsVerifiesAndReplacesTheExecutable) {
    {
        std::ofstream(tmp.path() / "lumeth") << "old program";
    }
    const std::string package = "#!/bin/sh\necho new program\n";
    release({{"version", "0.2.0"}, {"notes", "Faster start"}, {"pub_date", "2025-02-01T10:00:00Z"},
             {"platforms", {{"linux-x86_64", platform(key.sign(package))}}}});
    serve_package(package);
    Updater updater(options());
    auto found = updater.check();
    ASSERT_TRUE(found && *found);
    // The record's "notes" come out as "body" and "pub_date" as "date", with the timestamp
    // unchanged.
    EXPECT_EQ(dump_json(update_info_json(**found)),
              R"({"version":"0.2.0","currentVersion":"0.1.0","date":"2025-02-01T10:00:00Z","body":"Faster start"})");
    // Takes no release as an argument: it installs what the preceding check() on the same Updater
    // found, so the two must be called in this order.
    ASSERT_TRUE(updater.download_and_install());
    EXPECT_EQ(installed(), package);
    struct stat st {};
    ::stat((tmp.path() / "lumeth").c_str(), &st);
    // The mask drops the file-type bits. The old file was created by a plain stream, which sets no
    // execute bits, so 0755 has to come from the installation.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdaterTest, InstallsNothingWhenTheSignatureDoesNotFit) {
    {
        std::ofstream(tmp.path() / "lumeth") << "old program";
    }
    SigningKey other;
    const std::string package = "new program";
    // The first case serves the right bytes signed by a foreign key, the second has a good
    // signature but longer bytes, so each reaches a different refusal.
    const struct {
        const char* name;
        std::string signature;
        std::string served;
        std::string error;
    } cases[] = {
        {"another key", other.sign(package), package, std::string(kDifferentKeyText)},
        {"altered package", key.sign(package), package + " with a payload", "The package does not match its signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release({{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-bin", platform(c.signature)}}}});
        serve_package(c.served);
        Updater updater(options());
        // The offer is still made in both cases, since the signature can be judged only once the
        // package has been downloaded.
        ASSERT_TRUE(updater.check().value());
        auto done = updater.download_and_install();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
        // The program file must be untouched, so verification has to come before the first write
        // to it.
        EXPECT_EQ(installed(), "old program");
    }
}

TEST_F(UpdaterTest, SaysClearlyWhenTheProgramFileMayNotBeReplaced) {
    const auto dir = tmp.path() / "system";
    std::filesystem::create_directory(dir);
    {
        std::ofstream(dir / "lumeth") << "old program";
    }
    ::chmod(dir.c_str(), 0555);
    ::chmod((dir / "lumeth").c_str(), 0755);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Root ignores permission bits, so the attempt runs in a child that can give up its rights for
    // good, while the parent keeps its own to restore the directory afterwards.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group is changed first, because after setuid the process may no longer do so. Status
        // 3 marks a failed drop and trips the exit-status check below.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto done = replace_executable(dir / "lumeth", "new");
        // The child has its own copy of memory, so a failed expectation there would not reach the
        // parent. The outcome is sent back as text through the pipe.
        const std::string text = done ? "installed" : done.error().chain();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    // The read returns 0 only when every write end is closed. The parent therefore closes its own
    // copy first; otherwise this loop would never finish.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only the beginning is compared, because the error chain may go on with the system's reason.
    EXPECT_TRUE(text.starts_with("Cannot install the update: " + (dir / "lumeth").string() +
                                 " cannot be replaced by this user"))
        << text;
    std::ifstream in(dir / "lumeth");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
}

TEST(UpdaterEndpoint, ReplacesLiteralAndEncodedPlaceholders) {
    UpdaterOptions o;
    o.current_version = "0.1.0";
    o.target = "linux";
    o.arch = "aarch64";
    o.bundle_type = "bin";
    // "%7B%7B" and "%7D%7D" are the percent-encoded double braces, which a URL library may produce
    // when it normalizes the configured address. Both spellings are filled in, and the query
    // string stays as it is.
    EXPECT_EQ(expand_endpoint("https://u.example/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}?a=b", o),
              "https://u.example/linux/aarch64/0.1.0/bin?a=b");
}

}  // namespace
}  // namespace lumeth::desktop
