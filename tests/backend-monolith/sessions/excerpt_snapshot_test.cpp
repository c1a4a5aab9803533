// What other areas read of a session for their prompts: the excerpt (topic, purpose, the
// newest 15 messages), the stored triplet as plain JSON, the transcript text; and the
// reasoning snapshot: its strict JSON form, the query hash, the loader's validity rules
// with the stale delete, the upsert and the clean-up of a deleted session.
#include <thread>

#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/backend/services/sessions/excerpt.h"
#include "lumeth/backend/services/area_hooks.h"
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using session_snapshot::ReasoningSnapshot;

// Checks what the session readers and the snapshot store return and what they leave in the tables,
// by calling the service functions directly instead of over HTTP. The tests write sessions,
// triplets and snapshot rows with plain SQL, call a loader or saver on the server's pool, and read
// the tables again to see what was kept, replaced or deleted. A snapshot's message count has to be
// chosen to fit the messages seeded for its session, because the loader compares the two. Hashing
// and strict parsing need no database, so their test stands outside the fixture.
class SessionExcerpts : public SessionsFixture {
protected:
    // A session row written straight into the tables, with `messages` messages one second apart.
    std::string seeded_session(const std::string& vault_id, int messages, const std::string& topic = "Topic",
                               const std::optional<std::string>& purpose = "decision") const {
        const std::string id = new_uuid_v4();
        // The vault, the document type and the deletion mark sit on this row, not on
        // think_session; the tests of sessions that must not be found vary exactly these.
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'think_session')", id, vault_id);
        exec("INSERT INTO think_session (doc_id, topic, purpose, started_at) VALUES (?, ?, ?, datetime('now'))", id,
             topic, purpose);
        // Odd numbers speak as the user, even ones as the assistant. The padding keeps the seconds
        // at two digits, so the times also sort correctly as text: m9 gets 09 and m10 gets 10. The
        // number goes straight into the seconds field, so keep it below 60.
        for (int i = 1; i <= messages; ++i)
            exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, "
                 "?, ?, ?, ?)",
                 new_uuid_v4(), id, i % 2 ? "user" : "assistant", "m" + std::to_string(i),
                 "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00");
        return id;
    }
    db::Pool& pool() const { return *server.pool(); }

    // The count is whatever the caller claims and is not read from the session, which lets a test
    // save a snapshot that is current or becomes stale. Without a hash argument the snapshot
    // carries none.
    static ReasoningSnapshot snapshot(const std::string& session_id, std::int32_t message_count,
                                      std::optional<std::string> hash = std::nullopt) {
        ReasoningSnapshot s;
        s.session_id = session_id;
        s.sub_queries = {{"skeptic", "why", 3}};
        // One item without a chunk id and one with it, so both forms of the optional field go
        // through a save and a load.
        s.top_evidence = {{"d1", "note", "T", "S", std::nullopt}, {"d2", "source", "T2", "S2", std::string("k")}};
        s.tensions = {"t1"};
        s.message_count = message_count;
        s.expansion_query_hash = std::move(hash);
        s.generated_at = "2024-01-01T00:00:00+00:00";
        return s;
    }
};

TEST_F(SessionExcerpts, TheNewestFifteenOldestFirst) {
    const std::string id = seeded_session(account.vault_id, 20);
    auto excerpt = sessions::load_session_excerpt(pool(), VaultId(account.vault_id), SessionId(id));
    ASSERT_TRUE(excerpt);
    EXPECT_EQ(excerpt->topic, "Topic");
    EXPECT_EQ(excerpt->purpose, "decision");
    ASSERT_EQ(excerpt->messages.size(), 15u);
    // Of 20 messages the newest 15 are numbers 6 to 20. Having m6 in front shows that the oldest
    // five were dropped and that the rest run in ascending order.
    EXPECT_EQ(excerpt->messages.front().content, "m6");
    EXPECT_EQ(excerpt->messages.back().content, "m20");

    // A session with no messages is still a valid excerpt, and a null purpose is read as an empty
    // string.
    const std::string quiet = seeded_session(account.vault_id, 0, "Quiet", std::nullopt);
    auto empty = sessions::load_session_excerpt(pool(), VaultId(account.vault_id), SessionId(quiet));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.empty());
    EXPECT_EQ(empty->purpose, "");
}

TEST_F(SessionExcerpts, OnlyLiveSessionsOfTheVault) {
    const auto other = server.create_account();
    const std::string foreign = seeded_session(other.vault_id, 1);
    const std::string deleted = seeded_session(account.vault_id, 1);
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", deleted);
    const std::string note = new_uuid_v4();
    exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", note, account.vault_id);
    // Another vault's session, a soft-deleted one, a document of another type and an id with no
    // row all give the same error, which differs only in the id asked for. A caller cannot tell
    // from it which of the four it met.
    for (const std::string& id : {foreign, deleted, note, std::string("missing")}) {
        auto excerpt = sessions::load_session_excerpt(pool(), VaultId(account.vault_id), SessionId(id));
        ASSERT_FALSE(excerpt) << id;
        EXPECT_EQ(excerpt.error().kind(), AppError::Kind::NotFound);
        EXPECT_EQ(excerpt.error().message(), "Session not found: " + id);
    }
}

TEST_F(SessionExcerpts, Transcript) {
    struct Case {
        std::vector<sessions::ExcerptMessage> messages;
        std::string text;
    };
    const std::string long_ascii = chars("a", 1201);
    // This character takes three bytes in UTF-8, so the text is 3603 bytes long. The limit counts
    // characters: 1200 of them, or 3600 bytes, must remain, where a limit in bytes would leave
    // only 400.
    const std::string long_wide = chars("\xE3\x81\x82", 1201);
    // Role labels inside the content get round brackets, so they do not read as the start of
    // another speaker's turn; an unclosed "[assistant" is changed too. The real role is printed as
    // it is, hence "[[odd]]". A text of exactly 1200 characters stays whole, and a cut one gets no
    // mark at its end.
    const Case cases[] = {
        {{}, ""},
        {{{"user", "hi"}, {"assistant", "hello"}}, "[user] hi\n\n[assistant] hello"},
        {{{"user", "say [user] and [assistant: x"}}, "[user] say (user) and (assistant: x"},
        {{{"[odd]", "x"}}, "[[odd]] x"},
        {{{"user", chars("a", 1200)}}, "[user] " + chars("a", 1200)},
        {{{"user", long_ascii}}, "[user] " + chars("a", 1200)},
        {{{"user", long_wide}}, "[user] " + chars("\xE3\x81\x82", 1200)},
    };
    for (const auto& c : cases) EXPECT_EQ(sessions::format_session_transcript(c.messages), c.text);
}

TEST_F(SessionExcerpts, TripletAsStored) {
    const std::string id = seeded_session(account.vault_id, 0);
    auto none = sessions::load_session_triplet(pool(), SessionId(id));
    ASSERT_TRUE(none);
    // No stored triplet is a success holding an empty optional, not an error; callers have to
    // check both levels.
    EXPECT_FALSE(*none);
    struct Case {
        std::string payload;
        std::optional<Json> value;  // none: the parse error
    };
    // Any single JSON value is accepted, even a bare string, and blanks after it do no harm. A
    // second value after the first, as in "[1] 2", is a parse error.
    const Case cases[] = {
        {R"({"assumptions":[{"text":"a"}]})", Json::parse(R"({"assumptions":[{"text":"a"}]})")},
        {R"(["x", 1] )", Json::parse(R"(["x", 1])")},
        {R"("bare")", Json("bare")},
        {"{broken", std::nullopt},
        {"[1] 2", std::nullopt},
    };
    for (const auto& c : cases) {
        // Replacing the session's row lets every case run on the same session with only its own
        // payload stored.
        exec("INSERT OR REPLACE INTO session_insight_triplet (session_id, json_payload, generated_at, evidence_policy, "
             "updated_at) VALUES (?, ?, 'now', 'p', 'now')",
             id, c.payload);
        auto loaded = sessions::load_session_triplet(pool(), SessionId(id));
        if (c.value) {
            ASSERT_TRUE(loaded) << c.payload;
            EXPECT_EQ(**loaded, *c.value);
        } else {
            ASSERT_FALSE(loaded) << c.payload;
            EXPECT_EQ(loaded.error().kind(), AppError::Kind::Internal);
            // Only the start of the message is fixed; what follows comes from the parser and may
            // vary.
            EXPECT_EQ(loaded.error().message().rfind("Failed to parse insight triplet JSON: ", 0), 0u);
        }
    }
}

TEST(ReasoningSnapshotText, HashAndStrictReading) {
    struct HashCase {
        std::string text;
        std::string hash;
    };
    // Hashes are stored with snapshots and compared with newly computed ones later, so the exact
    // output matters: a changed algorithm would make the hashes already stored stop matching.
    // Empty text has a hash of its own too.
    const HashCase hashes[] = {
        {"", "cbf29ce484222325"},
        {"a", "af63bd4c8601b7be"},
        {"foobar", "340d8765a4dda9c2"},
    };
    for (const auto& c : hashes) EXPECT_EQ(session_snapshot::compute_query_hash(c.text), c.hash) << c.text;

    // The numbers sit on their limits: 18446744073709551615 is the largest unsigned 64-bit value
    // and -2147483648 the smallest signed 32-bit one. An absent chunk_id is left out of the text,
    // while an absent opinion_influence or expansion_query_hash is written as null.
    const std::string full =
        R"({"session_id":"s","sub_queries":[{"perspective":"p","query_text":"q","result_count":18446744073709551615}],)"
        R"("top_evidence":[{"doc_id":"d","doc_type":"note","title":"t","snippet":"x"},)"
        R"({"doc_id":"e","doc_type":"note","title":"t","snippet":"x","chunk_id":"k"}],"tensions":["a"],)"
        R"("open_assumptions":[],"candidate_thesis_hints":["h"],"opinion_influence":null,"message_count":-2147483648,)"
        R"("expansion_query_hash":null,"generated_at":"g"})";
    auto parsed = session_snapshot::parse_snapshot(full + " \t\r\n");
    ASSERT_TRUE(parsed) << parsed.error();
    // The comparison is by exact text, so field order and the treatment of absent values are part
    // of the stored form. The blanks added before parsing do not come back.
    EXPECT_EQ(session_snapshot::serialize_snapshot(*parsed), full);

    struct Case {
        std::string text;
        bool readable;
    };
    auto with = [&](std::string from, std::string to) {
        std::string text = full;
        // Only the first occurrence is replaced, and the searched text must occur in the full one:
        // otherwise find returns npos and replace throws.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Unknown fields are skipped and a missing optional field counts as null. Refused are a
    // missing required field, null for a list, a repeated field, a number out of range or with a
    // fraction, an opinion influence lacking one of its lists, text after the object, and a top
    // level that is no object.
    const Case cases[] = {
        {with(R"("generated_at":"g")", R"("generated_at":"g","extra":{"x":[1]})"), true},
        {with(R"("opinion_influence":null,)", ""), true},
        {with(R"(,"generated_at":"g")", ""), false},
        {with(R"("tensions":["a"])", R"("tensions":null)"), false},
        {with(R"("tensions":["a"])", R"("tensions":["a"],"tensions":["b"])"), false},
        {with("-2147483648", "-2147483649"), false},
        {with("-2147483648", "1.5"), false},
        {with("18446744073709551615", "-1"), false},
        {with(R"("opinion_influence":null)", R"("opinion_influence":{"principles_applied":[]})"), false},
        {full + " x", false},
        {"[]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(session_snapshot::parse_snapshot(c.text).has_value(), c.readable) << c.text;

    Json object = Json::object();
    // The field writers keep their key even with nothing to say: an empty list becomes [] and an
    // absent influence becomes null.
    session_snapshot::write_evidence_list_field(object, "evidence", parsed->top_evidence);
    session_snapshot::write_evidence_list_field(object, "supporting_evidence", {});
    session_snapshot::write_opinion_influence_field(object, std::nullopt);
    EXPECT_EQ(dump_json(object),
              R"({"evidence":[{"doc_id":"d","doc_type":"note","title":"t","snippet":"x"},{"doc_id":"e","doc_type":"note","title":"t","snippet":"x","chunk_id":"k"}],"supporting_evidence":[],"opinion_influence":null})");
    session_snapshot::write_opinion_influence_field(object, session_snapshot::OpinionInfluence{{"p"}, {}});
    EXPECT_EQ(dump_json(object["opinion_influence"]), R"({"principles_applied":["p"],"preferences_considered":[]})");
}

TEST_F(SessionExcerpts, SnapshotValidity) {
    const std::string id = seeded_session(account.vault_id, 2);
    const SessionId session(id);
    // Counts with plain SQL, because asking the loader could itself delete the row.
    auto rows_of = [&] { return count("SELECT COUNT(*) FROM session_reasoning_snapshot WHERE session_id = ?", id); };
    auto none = session_snapshot::load_reasoning_snapshot(pool(), session);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Saved for two messages: valid at two, also with fewer, stale at three.
    ASSERT_TRUE(session_snapshot::save_reasoning_snapshot(pool(), snapshot(id, 2)));
    const auto created = text("SELECT created_at FROM session_reasoning_snapshot WHERE session_id = ?", id);
    auto loaded = session_snapshot::load_reasoning_snapshot(pool(), session);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->tensions, std::vector<std::string>{"t1"});
    // The session now has one message against the snapshot's two. Only more messages than the
    // snapshot knew of make it stale, so deleting one does not.
    exec("DELETE FROM think_session_message WHERE session_doc_id = ? AND content = 'm2'", id);
    EXPECT_TRUE(*session_snapshot::load_reasoning_snapshot(pool(), session));

    // A second save replaces the row and keeps its first created_at.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = snapshot(id, 2);
    second.tensions = {"t2"};
    ASSERT_TRUE(session_snapshot::save_reasoning_snapshot(pool(), second));
    EXPECT_EQ(rows_of(), 1);
    EXPECT_EQ(text("SELECT created_at FROM session_reasoning_snapshot WHERE session_id = ?", id), created);
    // The short pause before the second save makes this reliable; without it both saves could fall
    // on the same timestamp.
    EXPECT_NE(text("SELECT updated_at FROM session_reasoning_snapshot WHERE session_id = ?", id), created);
    EXPECT_EQ((*session_snapshot::load_reasoning_snapshot(pool(), session))->tensions, std::vector<std::string>{"t2"});

    // One message was left, so these two bring the session to three, one more than the two the
    // snapshot was saved for.
    exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content) VALUES (?, ?, 'user', 'a'), "
         "(?, ?, 'user', 'b')",
         new_uuid_v4(), id, new_uuid_v4(), id);
    auto stale = session_snapshot::load_reasoning_snapshot(pool(), session);
    ASSERT_TRUE(stale);
    // Staleness is reported as a success without a snapshot, and the same load removes the row, so
    // this read also writes.
    EXPECT_FALSE(*stale);
    EXPECT_EQ(rows_of(), 0);
}

TEST_F(SessionExcerpts, SnapshotQueryHash) {
    const std::string id = seeded_session(account.vault_id, 0);
    const SessionId session(id);
    const std::string hash = session_snapshot::compute_query_hash("the question");
    // Separates a failed load, which fails the test here, from a load that succeeds without
    // finding a valid snapshot, which returns false.
    auto load = [&](const std::optional<std::string>& query) {
        auto r = session_snapshot::load_reasoning_snapshot(pool(), session, query);
        EXPECT_TRUE(r);
        return r && *r;
    };

    // The session has no messages and the snapshot claims none, so the count cannot make it stale
    // and the hash alone decides.
    ASSERT_TRUE(session_snapshot::save_reasoning_snapshot(pool(), snapshot(id, 0, hash)));
    EXPECT_EQ(text("SELECT last_message_hash FROM session_reasoning_snapshot WHERE session_id = ?", id), hash);
    EXPECT_TRUE(load("the question"));
    // A load without a query skips the hash comparison. Both successful loads must come before the
    // mismatch below, which deletes the row.
    EXPECT_TRUE(load(std::nullopt));
    EXPECT_FALSE(load("another question"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_reasoning_snapshot"), 0);

    // Without a hash in the JSON the column's is compared; without either, none is.
    ASSERT_TRUE(session_snapshot::save_reasoning_snapshot(pool(), snapshot(id, 0)));
    // Only the column is changed; the stored JSON still has no hash.
    exec("UPDATE session_reasoning_snapshot SET last_message_hash = ?", hash);
    EXPECT_TRUE(load("the question"));
    EXPECT_FALSE(load("another question"));
    ASSERT_TRUE(session_snapshot::save_reasoning_snapshot(pool(), snapshot(id, 0)));
    EXPECT_TRUE(load("anything"));

    // A delete that names an older save leaves the newer one.
    ASSERT_TRUE(session_snapshot::delete_stale_snapshot(pool(), session, "2000-01-01T00:00:00+00:00"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_reasoning_snapshot"), 1);
}

TEST_F(SessionExcerpts, UnreadableSnapshotStaysAndCleanUpRemovesIt) {
    const std::string id = seeded_session(account.vault_id, 0);
    // Well-formed JSON that lacks the required fields, so the strict reader refuses it.
    exec("INSERT INTO session_reasoning_snapshot (session_id, snapshot_json) VALUES (?, '{\"session_id\":\"x\"}')", id);
    auto broken = session_snapshot::load_reasoning_snapshot(pool(), SessionId(id));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("Failed to parse snapshot JSON: ", 0), 0u);
    // Unlike a stale snapshot, an unreadable one is reported as an error and left in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_reasoning_snapshot"), 1);

    auto conn = server.pool()->acquire();
    ASSERT_TRUE(conn);
    // The hooks are run directly while the session's document row still exists, so the snapshot is
    // removed by a hook and not by the deletion of its parent row. Areas that register nothing for
    // documents are skipped.
    for (const auto& hook : area_hooks().cleanup.afterwards) {
        if (!hook.document) continue;
        ASSERT_TRUE(hook.document(**conn, id, account.vault_id));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_reasoning_snapshot"), 0);
}

}  // namespace
}  // namespace lumeth::sessions_test
