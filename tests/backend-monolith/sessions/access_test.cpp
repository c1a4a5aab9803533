// Who may do what with the sessions of a vault: a viewer reads them and is refused every
// write before anything is written; a request without a token never reaches a handler.
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using SessionAccess = SessionsFixture;

// The owner creates a session, a message and a pin, then the fixture's own account joins that
// vault as a viewer. Calls without an explicit token act as that viewer.
TEST_F(SessionAccess, ViewersReadButEveryWriteIsRefused) {
    auto owner = server.create_account();
    const std::string id = new_session("Shared", owner.token);
    post_message(id, "hello", "user", owner.token);
    // A complete pin is made first, because its id and its JSON serve as valid input for the
    // viewer's attempts below.
    auto pin = call("POST", path(id, "/assumptions"),
                    Json{{"text", "t"},
                         {"origin_ref", Json{{"type", "message"}, {"id", "m"}}},
                         {"evidence_refs",
                          Json::array({Json{{"source_type", "note"}, {"source_id", "d"}, {"snippet_text", "s"}}})}},
                    owner.token);
    ASSERT_EQ(pin.status, 200u) << pin.body;
    const std::string assumption = pin.json()["pinned_assumption"]["id"];
    exec("UPDATE user_vault SET vault_id = ?, role = 'viewer' WHERE user_id = ?", owner.vault_id, account.user_id);
    // Taken after the setup, so the jobs queued by the owner's own writes don't count against the
    // viewer.
    const auto jobs_before = all_jobs();

    struct Case {
        std::string method;
        std::string target;
        Json body;
    };
    // No graph exists, so the hide calls name a node and an edge that aren't there. They must
    // still get 403, not a not found. In the edge's path, %7C is an encoded "|".
    const Case writes[] = {
        {"POST", "/api/v1/think-sessions", Json{{"topic", "Mine"}}},
        {"PATCH", path(id), Json{{"topic", "Renamed"}}},
        {"DELETE", path(id), nullptr},
        {"POST", path(id, "/messages"), Json{{"role", "user"}, {"content", "x"}}},
        {"POST", path(id, "/end"), Json::object()},
        {"POST", path(id, "/graph/nodes/n1/hide"), nullptr},
        {"POST", path(id, "/graph/edges/a%7Cb%7Crel/hide"), nullptr},
        {"POST", path(id, "/assumptions"), pin.json()["pinned_assumption"]},
        {"PATCH", path(id, "/assumptions/" + assumption), Json{{"status", "validated"}}},
        {"DELETE", path(id, "/assumptions/" + assumption), nullptr},
    };
    for (const auto& c : writes) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, 403u) << c.method << " " << c.target << " " << r.body;
    }
    // The counts equal what the owner made: one session, one message, no graph.
    EXPECT_EQ(all_jobs(), jobs_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_type = 'think_session'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_graph"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message"), 1);
    // Topic and status are joined into one string, so a rename and an ended session would both
    // show here.
    EXPECT_EQ(text("SELECT topic || status FROM think_session WHERE doc_id = ?", id), "Sharedactive");

    const std::string reads[] = {"/api/v1/think-sessions", path(id),
                                 path(id, "/messages"),    path(id, "/graph"),
                                 path(id, "/assumptions"), path(id, "/insights")};
    // The session itself is among the reads, so this also shows that the refused DELETE left it in
    // place.
    for (const auto& target : reads) EXPECT_EQ(call("GET", target).status, 200u) << target;
}

TEST_F(SessionAccess, RequestsWithoutATokenAreRefusedByTheMiddleware) {
    // The session exists, so a 401 can't stand for a missing one.
    const std::string id = new_session();
    for (const auto& target : {std::string("/api/v1/think-sessions"), path(id), path(id, "/messages")})
        EXPECT_EQ(server.request("GET", target).status, 401u) << target;
}

}  // namespace
}  // namespace lumeth::sessions_test
