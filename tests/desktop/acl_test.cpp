/*
 * Checks which commands a page may call, which addresses may be opened, and the wildcard matching.
 * The permission tests read the table that permission_table() returns. check_command takes it
 * together with a request, made of command key, window label and page URL, and the program's own
 * origin; it answers with empty text for a grant and with a message for a refusal.
 */
#include <gtest/gtest.h>

#include "lumeth/desktop/core/acl.h"

namespace lumeth::desktop {
namespace {

constexpr std::string_view kOwn = "lumeth://localhost";
constexpr std::string_view kPage = "lumeth://localhost/sessions";

TEST(PermissionTable, GrantsOneHundredAndTwoCommandsToTheMainWindowOnly) {
    const PermissionTable& table = permission_table();
    // The exact count makes a change to the grants show up here, so adding or removing one means
    // changing this number too.
    EXPECT_EQ(table.allowed.size(), 102u);
    EXPECT_TRUE(table.denied.empty());
    // Strictly less means the keys are sorted and none appears twice.
    for (std::size_t i = 1; i < table.allowed.size(); ++i) EXPECT_LT(table.allowed[i - 1].key, table.allowed[i].key);
    for (const auto& entry : table.allowed) {
        EXPECT_TRUE(entry.grant.local);
        EXPECT_EQ(entry.grant.window_pattern, "main");
        // Each listed key must also pass the real check, from a page below the root of the own
        // origin.
        EXPECT_EQ(check_command(table, {entry.key, "main", kPage}, kOwn), "") << entry.key;
    }
}

TEST(PermissionTable, RefusesWhatTheCapabilityDoesNotGrant) {
    // Labels match as a whole, so main2 is refused. The page's whole origin has to match as well:
    // localhost.evil and localhost:8080 both begin with the text of kOwn, and a plain prefix test
    // would admit them. Keys are compared exactly, including case and a trailing space, and a
    // plugin is granted command by command: restart passes, exit does not.
    const struct {
        std::string key;
        std::string label;
        std::string url;
        bool allowed;
    } cases[] = {
        {"get_desktop_runtime", "main", "lumeth://localhost/", true},
        {"get_desktop_runtime", "main", "lumeth://localhost", true},
        {"get_desktop_runtime", "main", "lumeth://localhost/index.html?x#y", true},
        {"get_desktop_runtime", "startup-error", "lumeth://localhost/", false},
        {"get_desktop_runtime", "main2", "lumeth://localhost/", false},
        {"get_desktop_runtime", "main", "https://example.com/", false},
        {"get_desktop_runtime", "main", "lumeth://localhost.evil/", false},
        {"get_desktop_runtime", "main", "lumeth://localhost:8080/", false},
        {"get_desktop_runtime", "main", "data:text/html;base64,AA==", false},
        {"Get_desktop_runtime", "main", "lumeth://localhost/", false},
        {"get_desktop_runtime ", "main", "lumeth://localhost/", false},
        {"no_such_command", "main", "lumeth://localhost/", false},
        {"plugin:process|restart", "main", "lumeth://localhost/", true},
        {"plugin:process|exit", "main", "lumeth://localhost/", false},
        {"plugin:opener|open_url", "main", "lumeth://localhost/", true},
        {"plugin:opener|open_path", "main", "lumeth://localhost/", false},
        {"plugin:window|set_title", "main", "lumeth://localhost/", false},
        {"plugin:window|close", "main", "lumeth://localhost/", false},
        {"plugin:window|title", "main", "lumeth://localhost/", true},
        {"plugin:dialog|message", "main", "lumeth://localhost/", true},
        {"plugin:dialog|open", "main", "lumeth://localhost/", true},
        {"plugin:dialog|save", "main", "lumeth://localhost/", true},
        {"plugin:dialog|ask", "main", "lumeth://localhost/", false},
        {"plugin:updater|download_and_install", "main", "lumeth://localhost/", true},
        {"plugin:event|listen", "main", "lumeth://localhost/", true},
        {"plugin:resources|close", "main", "lumeth://localhost/", true},
    };
    for (const auto& c : cases) {
        const std::string answer = check_command(permission_table(), {c.key, c.label, c.url}, kOwn);
        // A refusal reads the same whether the window, the page or the command was wrong.
        EXPECT_EQ(answer, c.allowed ? "" : "Command " + c.key + " not allowed by ACL") << c.key << " " << c.label << " " << c.url;
    }
}

TEST(PermissionTable, OpensOnlyWebMailAndPhoneAddresses) {
    // The scheme is matched as written, so HTTPS in capitals is refused although a browser would
    // treat it like https. The program's own pages are not for the opener either.
    const struct {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a?b", true}, {"http://127.0.0.1:8080/", true}, {"mailto:someone@example.com", true},
        {"tel:+4912345", true},           {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
        {"lumeth://localhost/", false},   {"ftp://example.com/", false},   {"HTTPS://EXAMPLE.COM/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_allows(permission_table(), c.url), c.allowed) << c.url;
}

TEST(PermissionTable, MatchesWildcardsOverTheWholeText) {
    EXPECT_TRUE(wildcard_match("*", ""));
    EXPECT_TRUE(wildcard_match("a*c*e", "abcde"));
    EXPECT_TRUE(wildcard_match("main", "main"));
    EXPECT_FALSE(wildcard_match("main", "mainx"));
    // The text must be used up too: after c a d is left over.
    EXPECT_FALSE(wildcard_match("a*c", "abcd"));
    // The star may not settle for the first c, which would leave one over; it has to stretch over
    // abc.
    EXPECT_TRUE(wildcard_match("*c", "abcc"));
}

}  // namespace
}  // namespace lumeth::desktop
