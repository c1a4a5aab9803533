// The asset handler over the shell's fixture table (packed at build time exactly as the
// frontend's build output is).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lumeth/desktop/core/assets.h"
#include "lumeth/desktop/core/csp.h"

namespace lumeth::desktop {
// This declaration has to stay outside the unnamed namespace below. Inside it, the name would mean
// a separate function local to this file, and the table's definition would not be found.
const AssetTable& fixture_assets();
}

namespace lumeth::desktop {
namespace {

constexpr std::string_view kOriginText = "lumeth://localhost";

// Gives the value of the first header with exactly this name, in this case. A header that is
// absent and one with an empty value both come back as empty text.
std::string header(const AssetResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return {};
}

TEST(AssetTable, EveryKeyIsFoundByItsExactTextAndNothingElse) {
    const AssetTable& table = fixture_assets();
    // Without a minimum the loop below would pass on an empty table.
    ASSERT_GE(table.entries.size(), 10u);
    for (const AssetEntry& entry : table.entries) {
        // The addresses are compared: the lookup has to point to the table's own entry, not to a
        // copy or a namesake.
        EXPECT_EQ(find_asset(table, entry.key), &entry) << entry.key;
        auto body = load_asset(table, entry.key);
        ASSERT_TRUE(body) << entry.key;
        EXPECT_EQ(body->size(), entry.size);
    }
    // The lookup itself repairs nothing: a missing slash, other case, a trailing slash or a mere
    // directory finds no entry. Falling back to another page is left to serve_asset.
    for (std::string_view absent : {"", "index.html", "/INDEX.HTML", "/index.html/", "/assets", "/missing.js"})
        EXPECT_EQ(find_asset(table, absent), nullptr) << absent;
}

TEST(AssetTable, BuildsItsPolicyFromTheBootPage) {
    const AssetTable& table = fixture_assets();
    const auto index = load_asset(table, "/index.html");
    ASSERT_TRUE(index);
    const auto scripts = inline_scripts(*index);
    ASSERT_EQ(scripts.size(), 1u);  // the script with a src attribute is not inline
    EXPECT_EQ(scripts[0], "window.__fixtureBoot = true;");
    const std::string policy(table.content_security_policy);
    // The semicolon belongs to the searched text: it proves that the directive ends after the one
    // hash and admits no further source.
    EXPECT_NE(policy.find("script-src 'self' " + csp_hash(scripts[0]) + ";"), std::string::npos) << policy;
    for (std::string_view directive : {"object-src 'none'", "connect-src 'self' http://127.0.0.1:* https://api.openai.com",
                                       "worker-src 'self'", "img-src 'self' data: blob: https:", "default-src 'self'"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

// The browser tests serve the frontend under the policy its build scripts compute; it must
// be the desktop's, or those tests would pass under rules the program does not keep.
TEST(AssetTable, TheBrowserTestsUseTheSamePolicy) {
    // The page mixes what the two implementations could treat differently: a plain inline script,
    // a style, a script with src, and an inline script whose line breaks are part of the hashed
    // text.
    const std::string html =
        "<html><head><script>window.boot = 1;</script><style>body{}</style></head>"
        "<body><script type=module src='/a.js'></script><script>\nlate()\n</script></body></html>";
    // With -e there is no script file in argv, so the page's text is process.argv[1].
    std::string command = "node --input-type=module -e \"import { contentSecurityPolicy } from '" LUMETH_SOURCE_DIR
                          "/frontend/scripts/csp.mjs'; process.stdout.write(contentSecurityPolicy(process.argv[1]));\" '";
    // Inside single quotes the shell takes everything literally except the quote itself. Each one,
    // as around /a.js, therefore closes the quoting, adds an escaped quote and opens it again.
    for (char c : html) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) printed.append(buf, n);
    // The output is read to its end before pclose waits for the child, which could otherwise block
    // on a full pipe. A missing node or a failing script ends the test here, before the policies
    // are compared.
    ASSERT_EQ(pclose(pipe), 0) << printed;
    EXPECT_EQ(printed, content_security_policy_for(html));
}

TEST(AssetTable, HashesInlineScriptsLikeTheBrowser) {
    // Known value: the SHA-256 of the empty text.
    EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // Tag names count in any case, and a line break may follow the name; the script with src
    // yields nothing.
    EXPECT_EQ(inline_scripts("<SCRIPT type=module>a()</SCRIPT><script src='x.js'></script><script\n>b()</script>"),
              (std::vector<std::string>{"a()", "b()"}));
}

struct ServeCase {
    std::string url;
    std::string key;  // the asset answered
    std::string content_type;
};

TEST(AssetHandler, AnswersEachRequestWithTheFirstCandidateThatExists) {
    const AssetTable& table = fixture_assets();
    // A path without an entry of its own can still lead to a page: /docs to /docs/index.html,
    // /frame to /frame.html. What matches nothing gets the boot page with status 200, even a
    // missing .js or .png, so the frontend can route paths such as /settings itself. Another host
    // gets the boot page although its path names a real asset. Query and fragment are ignored, and
    // %2D is decoded before the lookup.
    const ServeCase cases[] = {
        {"lumeth://localhost", "/index.html", "text/html"},
        {"lumeth://localhost/", "/index.html", "text/html"},
        {"lumeth://elsewhere/assets/fixture-Ab12Cd34.js", "/index.html", "text/html"},
        {"lumeth://localhost/index", "/index.html", "text/html"},
        {"lumeth://localhost/settings", "/index.html", "text/html"},
        {"lumeth://localhost/settings/", "/index.html", "text/html"},
        {"lumeth://localhost/sessions/8e0c0c5e-1d5a-4f6a-9b3e-2f1d0a9c7b61?tab=map#x", "/index.html", "text/html"},
        {"lumeth://localhost/icon-192.png", "/index.html", "text/html"},
        {"lumeth://localhost/missing.js", "/index.html", "text/html"},
        {"lumeth://localhost/docs", "/docs/index.html", "text/html"},
        {"lumeth://localhost/frame", "/frame.html", "text/html"},
        {"lumeth://localhost/assets/fixture-Ab12Cd34.js", "/assets/fixture-Ab12Cd34.js", "text/javascript"},
        {"lumeth://localhost/assets/fixture-Ab12Cd34.js?v=1&x=%20", "/assets/fixture-Ab12Cd34.js", "text/javascript"},
        {"lumeth://localhost/assets/fixture%2DAb12Cd34.js", "/assets/fixture-Ab12Cd34.js", "text/javascript"},
        {"lumeth://localhost/assets/fixture-Ab12Cd34.css", "/assets/fixture-Ab12Cd34.css", "text/css"},
        {"lumeth://localhost/assets/font-Zz00Yy11.woff2", "/assets/font-Zz00Yy11.woff2", "application/font-woff"},
        {"lumeth://localhost/assets/font-Zz00Yy11.woff", "/assets/font-Zz00Yy11.woff", "application/font-woff"},
        {"lumeth://localhost/assets/favicon-Qq22Ww33.ico", "/assets/favicon-Qq22Ww33.ico", "image/vnd.microsoft.icon"},
        {"lumeth://localhost/manifest.json", "/manifest.json", "application/json"},
        {"lumeth://localhost/logo.svg", "/logo.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const AssetResponse r = serve_asset(table, c.url, kOriginText);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, *load_asset(table, c.key));
        EXPECT_EQ(r.content_type, c.content_type);
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "lumeth://localhost");
        // The policy header must be there for HTML and absent for every other type; both
        // directions are checked in one comparison.
        EXPECT_EQ(header(r, "Content-Security-Policy").empty(), c.content_type != "text/html");
    }
}

TEST(AssetHandler, ReportsATableWithoutBootPage) {
    // With no entries even the last fallback, the boot page, is missing. The message names the
    // requested path decoded and without its leading slash, so /a%20b is reported as a b.
    const AssetTable empty{};
    const AssetResponse r = serve_asset(empty, "lumeth://localhost/a%20b", kOriginText);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "asset not found: a b");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "lumeth://localhost");
}

TEST(AssetHandler, PercentDecodingReplacesInvalidUtf8) {
    EXPECT_EQ(percent_decode_utf8("/a%2Db%2d"), "/a-b-");
    EXPECT_EQ(percent_decode_utf8("/%E2%9C%93"), "/\xE2\x9C\x93");
    // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, three bytes long.
    EXPECT_EQ(percent_decode_utf8("/%FF"), "/\xEF\xBF\xBD");
    // zz is not hexadecimal and %4 ends one digit early; both stay as written instead of failing
    // the request.
    EXPECT_EQ(percent_decode_utf8("/%zz%4"), "/%zz%4");
}

}  // namespace
}  // namespace lumeth::desktop
