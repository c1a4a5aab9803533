// Bearer-token checks against tokens minted independently with node's crypto module.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "lumeth/backend/middleware/auth.h"
#include "lumeth/base/time.h"
#include "support/temp_dir.h"

namespace lumeth::auth {
namespace {

// Default key of node_token and the key each decode here checks with, so a token is signed with a
// different key only where a case passes one.
constexpr const char* kSecret = "desktop-4c1f8a0e-3b2d-4e5f-8a9b-0c1d2e3f4a5b";

// Single quotes keep the shell from touching the double quotes, braces and backslashes of the
// JSON. An empty string still yields '' and so stays an argument of its own.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A quote can't be escaped inside single quotes, so the string is closed, an escaped quote
        // added and the string reopened: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// header and payload are JSON texts taken as they are (duplicates and odd numbers kept).
std::string node_token(const std::string& header, const std::string& payload, const std::string& secret = kSecret) {
    // Static, so the directory and the script in it are made on the first call and serve all later
    // ones. It must stay declared before script, whose initializer uses it.
    static testing::TempDir dir;
    static const std::string script = [] {
        std::string path = dir.file("mint.js");
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before node runs it. The script writes with process.stdout.write because
        // console.log would add a newline to the token.
        std::ofstream(path) << "const c=require('crypto');const b=s=>Buffer.from(s).toString('base64url');"
                               "const [h,p,k]=process.argv.slice(2);const i=b(h)+'.'+b(p);"
                               "process.stdout.write(i+'.'+c.createHmac('sha256',k).update(i).digest('base64url'));";
        return path;
    }();
    // The order header, payload, secret must match [h,p,k] in the script.
    std::string cmd = "node " + shell_quote(script) + " " + shell_quote(header) + " " + shell_quote(payload) + " " +
                      shell_quote(secret);
    FILE* pipe = popen(cmd.c_str(), "r");
    // Failure is reported as an empty token. A node that can't be started ends the same way, since
    // popen itself succeeds once the shell runs; callers have to check for it.
    if (!pipe) return {};
    std::string out;
    // Filled without a terminating zero, hence the append by count; fread returning 0 ends the
    // loop.
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // Waits for node to exit. Its exit status is dropped, so a failed run shows only in the
    // output.
    pclose(pipe);
    return out;
}

// The clock every case of the matrix is judged against.
const std::int64_t kNow = now_epoch_seconds();

// Puts exp at kNow plus the offset and iat at kNow: with kNow 1000 and offset -60, exp is 940. The
// text of extra goes in unparsed just before the closing brace, so it has to start with a comma.
std::string payload_with(std::int64_t exp_offset, const std::string& extra = {}) {
    const auto now = kNow;
    return R"({"sub":"u-1","email":"a@b.c","exp":)" + std::to_string(now + exp_offset) + R"(,"iat":)" +
           std::to_string(now) + extra + "}";
}

// Signed as text, so the member order is part of the token: the comparison with our own signing
// holds only with typ before alg.
constexpr const char* kHs256 = R"({"typ":"JWT","alg":"HS256"})";

// Every token starts a node process, which takes time. Judging by the fixed kNow rather than a
// running clock keeps the 60 s case from slipping to 61 s before it is decoded.
TEST(BearerToken, DecodeMatrix) {
    struct Case {
        std::string name;
        std::string token;
        bool ok;
    };
    // Expiry has 60 s of leeway, inclusive. A future nbf or iat doesn't matter, while an aud of
    // either form refuses the token. The size cases count the encoded token: 5,900 pad characters
    // make a payload of about 5,972 bytes, 7,963 in base64url, and with header, signature and dots
    // about 8,044, below 8,192; 6,300 give about 8,577.
    const std::vector<Case> cases = {
        {"valid", node_token(kHs256, payload_with(3600)), true},
        {"expired exactly 60 s ago", node_token(kHs256, payload_with(-60)), true},
        {"expired 61 s ago", node_token(kHs256, payload_with(-61)), false},
        {"nbf in the future", node_token(kHs256, payload_with(3600, R"(,"nbf":99999999999)")), true},
        {"iat in the future",
         node_token(kHs256, R"({"sub":"u","email":"e","exp":99999999999,"iat":99999999990})"), true},
        {"extra members", node_token(kHs256, payload_with(3600, R"(,"role":"x","scopes":[1])")), true},
        {"aud string", node_token(kHs256, payload_with(3600, R"(,"aud":"lumeth")")), false},
        {"aud array", node_token(kHs256, payload_with(3600, R"(,"aud":["a"])")), false},
        {"HS384 header", node_token(R"({"typ":"JWT","alg":"HS384"})", payload_with(3600)), false},
        {"alg none", node_token(R"({"alg":"none"})", payload_with(3600)), false},
        {"no alg", node_token(R"({"typ":"JWT"})", payload_with(3600)), false},
        {"other secret", node_token(kHs256, payload_with(3600), "another"), false},
        {"missing exp", node_token(kHs256, R"({"sub":"u","email":"e","iat":1})"), false},
        {"negative exp", node_token(kHs256, R"({"sub":"u","email":"e","exp":-5,"iat":1})"), false},
        {"fractional exp", node_token(kHs256, R"({"sub":"u","email":"e","exp":99999999999.5,"iat":1})"), false},
        {"exponent exp", node_token(kHs256, R"({"sub":"u","email":"e","exp":1e11,"iat":1})"), false},
        {"sub not a string", node_token(kHs256, R"({"sub":5,"email":"e","exp":99999999999,"iat":1})"), false},
        {"email null", node_token(kHs256, R"({"sub":"u","email":null,"exp":99999999999,"iat":1})"), false},
        {"iat missing", node_token(kHs256, R"({"sub":"u","email":"e","exp":99999999999})"), false},
        {"sub repeated", node_token(kHs256, R"({"sub":"u","sub":"v","email":"e","exp":99999999999,"iat":1})"), false},
        {"payload an array", node_token(kHs256, R"(["u","e",99999999999,1])"), false},
        {"payload not JSON", node_token(kHs256, "not json"), false},
        {"two segments", "abc.def", false},
        {"four segments", node_token(kHs256, payload_with(3600)) + ".x", false},
        {"empty", "", false},
        {"signed, just under 8 KiB", node_token(kHs256, payload_with(3600, R"(,"pad":")" + std::string(5'900, 'p') + "\"")),
         true},
        {"signed, over 8 KiB", node_token(kHs256, payload_with(3600, R"(,"pad":")" + std::string(6'300, 'p') + "\"")),
         false},
        {"header nested ten thousand deep", node_token(std::string(10'000, '['), payload_with(3600)), false},
        {"payload nested ten thousand deep", node_token(kHs256, std::string(10'000, '[')), false},
        {"padded segment", node_token(kHs256, payload_with(3600)) + "=", false},
        {"empty segments", "..", false},
        {"blank inside", "ab.c d.ef", false},
    };
    for (const auto& c : cases) {
        // An empty token from node would be refused like a bad one and let a case expecting
        // refusal pass untested, so only the case meant to be empty may be.
        if (c.name != "empty") {
            ASSERT_FALSE(c.token.empty()) << "node could not mint " << c.name;
        }
        auto claims = decode_claims_at(c.token, kSecret, kNow);
        EXPECT_EQ(claims.has_value(), c.ok) << c.name;
        // Whatever the reason for a refusal, the message is the same, so callers can't tell a bad
        // signature from an expired token.
        if (!claims) {
            EXPECT_EQ(claims.error().display(), "Unauthorized: Invalid token") << c.name;
        }
    }
    auto good = decode_claims_at(node_token(kHs256, payload_with(3600, R"(,"extra":{"a":1})")), kSecret, kNow);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->sub, "u-1");
    EXPECT_EQ(good->email, "a@b.c");

    // A token whose payload was altered after signing.
    auto token = node_token(kHs256, payload_with(3600));
    // dot2 is also used to cut the second token, which works because both payloads have the same
    // length: the two exp values differ in digits, not in their number.
    auto dot1 = token.find('.'), dot2 = token.rfind('.');
    std::string forged = token.substr(0, dot1 + 1) + node_token(kHs256, payload_with(7200)).substr(dot1 + 1, dot2 - dot1 - 1) +
                         token.substr(dot2);
    // Header and signature come from the first token, the payload from the second. Both were valid
    // and unexpired, so only the signature mismatch can refuse the mix.
    EXPECT_FALSE(decode_claims(forged, kSecret));
}

// Compares whole strings, so claims_json must write the members in the same order and without
// blanks, as in the literal given to node.
TEST(BearerToken, OurSigningVerifiesAndMatchesNode) {
    Json header = Json::object();
    header["typ"] = "JWT";
    header["alg"] = "HS256";
    // Fixed times keep the expected text constant; exp lies in the year 2100, so the token also
    // passes decode_claims.
    http::Claims claims{"u-1", "a@b.c", 4102444800, 1700000000};
    std::string ours = sign_hs256(header, claims_json(claims), kSecret);
    EXPECT_EQ(ours, node_token(kHs256, R"({"sub":"u-1","email":"a@b.c","exp":4102444800,"iat":1700000000})"));
    EXPECT_TRUE(decode_claims(ours, kSecret));
}

TEST(BearerToken, AuthorizationHeaderForms) {
    const std::string token = node_token(kHs256, payload_with(3600));
    const std::string missing = "Unauthorized: Missing or invalid authorization header";
    const std::string invalid = "Unauthorized: Invalid token";
    struct Case {
        std::optional<std::string> value;
        std::string result;  // "" = accepted
    };
    // The scheme matches in any letter case but needs one space after it, and the rest is the
    // token. Hence a bare "Bearer " has an empty token and a second space belongs to the token:
    // both are invalid, not missing. A non-ASCII byte makes the whole header count as missing.
    const std::vector<Case> cases = {
        {"Bearer " + token, ""},
        {"bearer " + token, ""},
        {"BEARER " + token, ""},
        {"bEaReR " + token, ""},
        {std::nullopt, missing},
        {"Bearer", missing},
        {"Bearer\t" + token, missing},
        {"Basic dXNlcjpwYXNz", missing},
        {"Bearer " + token + "\xc3\xa9", missing},
        {"Bearer ", invalid},
        {"Bearer  " + token, invalid},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        // No value means no header is added at all, which differs from an empty one.
        if (c.value) headers.add("Authorization", *c.value);
        auto r = require_auth(headers, kSecret);
        if (c.result.empty()) {
            EXPECT_TRUE(r) << *c.value;
        } else {
            // The case without a header is among the refusals, so the value can't simply be
            // dereferenced here as it is above.
            ASSERT_FALSE(r) << c.value.value_or("(none)");
            EXPECT_EQ(r.error().display(), c.result) << c.value.value_or("(none)");
        }
    }
    // The names differ only in case and so denote one header; the Basic value added later doesn't
    // displace the Bearer one.
    http::Headers two;
    two.add("authorization", "Bearer " + token);
    two.add("Authorization", "Basic x");
    EXPECT_TRUE(require_auth(two, kSecret));
}

}  // namespace
}  // namespace lumeth::auth
