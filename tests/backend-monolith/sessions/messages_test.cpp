// GET and POST /api/v1/think-sessions/:session_id/messages and the message writer under
// them: the page, the checks, the roles, the sessions that take no message, and the jobs a
// user message queues without piling up duplicates.
#include "lumeth/backend/services/sessions/messages.h"
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using SessionMessages = SessionsFixture;

// `n` messages with increasing times, written straight into the table.
void seed_messages(const db::PoolHandle& pool, const std::string& session_id, int n) {
    // The rows go through the server's own pool, which avoids 250 requests and allows times to be
    // chosen. A failed ASSERT in this helper leaves only the helper; the calling test goes on and
    // fails on its counts.
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    // One transaction covers all the inserts, so they become visible together at the commit.
    auto tx = (*conn)->begin_immediate();
    ASSERT_TRUE(tx);
    for (int i = 0; i < n; ++i) {
        char at[40];
        // The index is split into minutes and seconds, so message 249 is stamped 00:04:09. Each
        // time is distinct and later than the one before, which fixes the order.
        std::snprintf(at, sizeof at, "2024-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        ASSERT_TRUE((*conn)->execute(
            "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, ?, "
            "'user', ?, ?)",
            new_uuid_v4(), session_id, "m" + std::to_string(i), std::string(at)));
    }
    ASSERT_TRUE(tx->commit());
}

// The offset counts back from the newest message, but each page reads from oldest to newest. With
// 250 messages and the default limit of 100, the first page holds m150 to m249, so its first entry
// is m150.
TEST_F(SessionMessages, PagesRunBackFromTheNewestAndAreClamped) {
    const std::string id = new_session();
    seed_messages(server.pool(), id, 250);
    struct Case {
        std::string query;
        std::size_t size;
        // Content of the oldest message on the page; empty when the page has none.
        std::string first;
        std::int64_t limit;
        std::int64_t offset;
        bool has_more;
    };
    // Offset 150 with limit 100 reaches exactly 250, so nothing more is left, and offset 200
    // returns the last 50. Limits are held between 1 and 200: 1000 becomes 200 and the page starts
    // at m50. The answer reports the clamped values, not the ones sent.
    const Case cases[] = {
        {"", 100, "m150", 100, 0, true},
        {"?offset=200", 50, "m0", 100, 200, false},
        {"?offset=150", 100, "m0", 100, 150, false},
        {"?limit=0", 1, "m249", 1, 0, true},
        {"?limit=-4", 1, "m249", 1, 0, true},
        {"?limit=1000", 200, "m50", 200, 0, true},
        {"?offset=-3", 100, "m150", 100, 0, true},
        {"?offset=400", 0, "", 100, 400, false},
    };
    for (const auto& c : cases) {
        auto r = call("GET", path(id, "/messages" + c.query));
        ASSERT_EQ(r.status, 200u) << r.body;
        const Json page = r.json();
        EXPECT_EQ(members(page), (std::vector<std::string>{"messages", "total", "limit", "offset", "has_more"}));
        EXPECT_EQ(page["total"], 250) << c.query;
        EXPECT_EQ(page["limit"], c.limit) << c.query;
        EXPECT_EQ(page["offset"], c.offset) << c.query;
        EXPECT_EQ(page["has_more"], c.has_more) << c.query;
        ASSERT_EQ(page["messages"].size(), c.size) << c.query;
        // The page past the end is empty and has no first message to look at.
        if (c.size) {
            EXPECT_EQ(page["messages"][0]["content"], c.first) << c.query;
        }
    }
    EXPECT_EQ(call("GET", path(id, "/messages?limit=abc")).status, 400u);
    // A parameter given twice is refused instead of one of the two values being picked.
    EXPECT_EQ(call("GET", path(id, "/messages?limit=1&limit=2")).status, 400u);
}

// All five messages share one timestamp, so only the id can put them in order. Their card lists
// also show that a stored value which is not a list of strings reads as an empty list and does not
// fail the page.
TEST_F(SessionMessages, EqualTimesAreOrderedByIdAndStoredListsReadLeniently) {
    const std::string id = new_session();
    struct Case {
        const char* message_id;
        std::optional<std::string> cards;
        std::vector<std::string> read;
    };
    // In the fourth row a single number among the strings discards the whole list; "c1" is not
    // rescued. NULL, an object and broken text give an empty list as well.
    const Case cases[] = {
        {"m-1", R"(["c1","c2"])", {"c1", "c2"}},
        {"m-2", "not json", {}},
        {"m-3", R"({"a":1})", {}},
        {"m-4", R"(["c1",2])", {}},
        {"m-5", std::nullopt, {}},
    };
    for (const auto& c : cases)
        exec(
            "INSERT INTO think_session_message (message_id, session_doc_id, role, content, referenced_card_ids, "
            "created_at) VALUES (?, ?, 'assistant', 'x', ?, '2024-01-01T00:00:00+00:00')",
            std::string(c.message_id), id, c.cards);
    const Json page = call("GET", path(id, "/messages")).json();
    ASSERT_EQ(page["messages"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const Json& m = page["messages"][i];
        EXPECT_EQ(m["message_id"], cases[i].message_id);
        // An empty vector turns into an empty JSON array, so a null in the answer would not pass.
        EXPECT_EQ(m["referenced_card_ids"], Json(cases[i].read)) << cases[i].message_id;
        // The optional fields are always part of a message and are null when nothing was stored
        // for them.
        EXPECT_TRUE(m["model_id"].is_null() && m["coaching_intent"].is_null() && m["coaching_question_text"].is_null());
    }
    EXPECT_EQ(members(page["messages"][0]),
              (std::vector<std::string>{"message_id", "role", "content", "referenced_card_ids", "model_id",
                                        "coaching_intent", "coaching_question_text", "created_at"}));
}

// Content is checked for being blank but is not trimmed when stored, so the surrounding spaces
// must come back unchanged.
TEST_F(SessionMessages, PostStoresAsSentAndAnswersTheIdAndTime) {
    const std::string id = new_session();
    auto r = call("POST", path(id, "/messages"),
                  Json{{"role", "assistant"},
                       {"content", "  spaced  "},
                       {"model_id", "m"},
                       {"referenced_card_ids", Json::array()}});
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(members(r.json()), (std::vector<std::string>{"message_id", "created_at"}));
    const Json page = call("GET", path(id, "/messages")).json();
    // Pages run from oldest to newest, so the message just posted is the last one.
    const Json& last = page["messages"].back();
    EXPECT_EQ(last["message_id"], r.json()["message_id"]);
    EXPECT_EQ(last["content"], "  spaced  ");
    EXPECT_EQ(last["model_id"], "m");
    // An empty list that was sent is stored as "[]", while a list that was not sent is stored as
    // NULL, as the last check of this test shows. The API reads both as an empty list, so the
    // column is queried directly.
    EXPECT_EQ(text("SELECT referenced_card_ids FROM think_session_message WHERE message_id = ?",
                   r.json()["message_id"].get<std::string>()),
              "[]");
    // Posting moves the session's document to the very time given to the message, which is what
    // the session list sorts by.
    EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), r.json()["created_at"].get<std::string>());
    post_message(id, "no cards");
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message WHERE content = 'no cards' AND referenced_card_ids IS "
                    "NULL"),
              1);
}

// Bodies of the wrong shape get 422, and well-formed ones with unacceptable values get 400 and a
// message. After all of them the table must still be empty.
TEST_F(SessionMessages, PostRefusesBadInputBeforeStoringAnything) {
    const std::string id = new_session();
    struct Case {
        Json body;
        unsigned status;
        std::string body_text;  // empty: not compared
    };
    // Roles are case-sensitive, so "User" is refused. "system" is refused too, although the writer
    // beneath this route accepts it. The two 422 rows lack the role or send a number as content,
    // and their text is left unchecked.
    const Case cases[] = {
        {{{"role", "user"}, {"content", "   "}}, 400, bad_request("Content is required")},
        {{{"role", "user"}, {"content", chars("a", 50001)}},
         400,
         bad_request("content exceeds maximum length of 50000 characters")},
        {{{"role", "User"}, {"content", "x"}},
         400,
         bad_request("Invalid role: User. Valid values are: user, assistant")},
        {{{"role", "bot"}, {"content", "x"}}, 400, bad_request("Invalid role: bot. Valid values are: user, assistant")},
        {{{"role", "system"}, {"content", "x"}},
         400,
         bad_request("Invalid role: system. Valid values are: user, assistant")},
        {{{"content", "x"}}, 422, ""},
        {{{"role", "user"}, {"content", 5}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto r = call("POST", path(id, "/messages"), c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.body_text.empty()) {
            EXPECT_EQ(r.body, c.body_text);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message"), 0);
    // 50000 characters is the largest accepted length; the row with 50001 is one past it.
    EXPECT_EQ(call("POST", path(id, "/messages"), Json{{"role", "user"}, {"content", chars("a", 50000)}}).status, 201u);
}

// Sessions that exist but are not active get 400 with their status named, while deleted, foreign
// and unknown ones all get the same 404 text, so the answer does not reveal which of the three
// applies.
TEST_F(SessionMessages, OnlyLiveActiveSessionsOfTheVaultTakeMessages) {
    const std::string active = new_session();
    const std::string paused = new_session();
    exec("UPDATE think_session SET status = 'paused' WHERE doc_id = ?", paused);
    const std::string ended = new_session();
    exec("UPDATE think_session SET status = 'ended' WHERE doc_id = ?", ended);
    const std::string deleted = new_session();
    exec("UPDATE document SET deleted_at = '2024-01-01' WHERE doc_id = ?", deleted);
    auto other = server.create_account();
    const std::string foreign = new_session("Theirs", other.token);
    struct Case {
        std::string session;
        std::string answer;
    };
    const Case cases[] = {
        {paused, bad_request("Cannot append message to session with status: paused")},
        {ended, bad_request("Cannot append message to session with status: ended")},
        {deleted, not_found("Session not found: " + deleted)},
        {foreign, not_found("Session not found: " + foreign)},
        {"unknown", not_found("Session not found: unknown")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("POST", path(c.session, "/messages"), Json{{"role", "user"}, {"content", "x"}}).body, c.answer);
        // Paused and ended sessions refuse new messages but are left out of the reading check; the
        // three others must be not found for reading as well.
        if (c.session != paused && c.session != ended) {
            EXPECT_EQ(call("GET", path(c.session, "/messages")).body, c.answer);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message"), 0);
    // The only jobs allowed are the IndexDocument ones from creating the sessions; a refused
    // message may not leave any of its own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type != 'IndexDocument'"), 0);
    // The active session is used last, after the counts, so that its message does not disturb
    // them.
    post_message(active, "fine");
}

// A user message asks for three jobs. IndexDocument and IngestSessionClaimsDelta are skipped while
// one for the same session is still waiting, but ExtractEntities is queued for each message, so
// two messages give 1, 1 and 2 jobs.
TEST_F(SessionMessages, UserMessagesQueueTheirJobsOnceWhileTheyWait) {
    const std::string id = new_session();
    exec("DELETE FROM job");  // the creation's own IndexDocument
    post_message(id, "first");
    EXPECT_EQ(jobs("IndexDocument", id), 1);
    EXPECT_EQ(jobs("ExtractEntities", id), 1);
    EXPECT_EQ(jobs("IngestSessionClaimsDelta", id), 1);
    // The payload is read by job type alone, which works because only one such job exists at this
    // point.
    EXPECT_EQ(text("SELECT payload FROM job WHERE job_type = 'IngestSessionClaimsDelta'"),
              R"({"type":"IngestSessionClaimsDelta","data":{"session_id":")" + id + R"(","vault_id":")" +
                  account.vault_id + R"(","user_id":")" + account.user_id + R"("}})");

    post_message(id, "second");
    EXPECT_EQ(jobs("IndexDocument", id), 1);
    EXPECT_EQ(jobs("ExtractEntities", id), 2);
    EXPECT_EQ(jobs("IngestSessionClaimsDelta", id), 1);

    // Finished jobs, or waiting jobs of another document, do not hold a new one back.
    exec("UPDATE job SET status = 'completed' WHERE job_type = 'IndexDocument'");
    // The two statements use different end states on purpose: a completed job and a failed one
    // both stop holding back a new one.
    exec("UPDATE job SET status = 'failed' WHERE job_type = 'IngestSessionClaimsDelta'");
    // Creating this session queues an IndexDocument that stays waiting, so the third message also
    // shows that the duplicate check looks at the document and not only at the job type.
    const std::string other = new_session();
    post_message(id, "third");
    // One finished job and one new job make two for this session, while the other session keeps
    // the single job from its creation.
    EXPECT_EQ(jobs("IndexDocument", id), 2);
    EXPECT_EQ(jobs("IngestSessionClaimsDelta", id), 2);
    EXPECT_EQ(jobs("IndexDocument", other), 1);

    // Assistant and system messages queue nothing.
    const auto before = all_jobs();
    post_message(id, "answer", "assistant");
    // The system message goes straight to the writer, because the HTTP route refuses that role.
    auto system = sessions::append_session_message(*server.pool(), VaultId(account.vault_id), SessionId(id),
                                                   {"system", "note to self", {}, {}, {}, {}});
    ASSERT_TRUE(system) << system.error().message();
    EXPECT_EQ(all_jobs(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message WHERE role = 'system'"), 1);
}

// The first half calls the writer directly and the second goes through the route, since the
// ownership of the vault matters only once a message is really stored.
TEST_F(SessionMessages, TheWriterChecksTheRoleBeforeTheDatabaseAndAVaultWithoutOwnerQueuesNoClaims) {
    const std::string id = new_session();
    // No session has the id "any", yet the error is about the role, so the role is checked before
    // the session is looked up. Unlike the route, the writer names "system" among the valid roles.
    auto refused = sessions::append_session_message(*server.pool(), VaultId(account.vault_id), SessionId("any"),
                                                    {"User", "x", {}, {}, {}, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid role: User. Valid values are: user, assistant, system");

    // The user keeps access as an editor, so the message is still accepted, but the vault has no
    // owner left. The claims job carries a user id and is left out, while the two other jobs are
    // queued as usual.
    exec("UPDATE user_vault SET role = 'editor' WHERE user_id = ?", account.user_id);
    exec("DELETE FROM job");
    post_message(id, "no owner");
    EXPECT_EQ(jobs("IndexDocument", id), 1);
    EXPECT_EQ(jobs("ExtractEntities", id), 1);
    EXPECT_EQ(jobs("IngestSessionClaimsDelta", id), 0);
}

// The message, the new update time and the jobs belong to one transaction, so a refusal of one job
// must take back all of them.
TEST_F(SessionMessages, AFailedEnqueueLeavesNoMessageAndNoTouch) {
    const std::string id = new_session();
    // Read before the request, so that the later comparison can show that the touch was undone.
    const auto touched = text("SELECT updated_at FROM document WHERE doc_id = ?", id);
    // Only ExtractEntities is refused. The failure therefore comes from queuing the jobs and not
    // from storing the message.
    rows.sql(
        "CREATE TRIGGER refuse_extract BEFORE INSERT ON job WHEN NEW.job_type = 'ExtractEntities' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END;");
    auto r = call("POST", path(id, "/messages"), Json{{"role", "user"}, {"content", "x"}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message"), 0);
    EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), touched);
    EXPECT_EQ(jobs("IndexDocument", id), 1);  // the creation's only
}

}  // namespace
}  // namespace lumeth::sessions_test
