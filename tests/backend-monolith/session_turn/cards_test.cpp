// The session's context cards and its pins over real HTTP: what drives retrieval (recent
// user messages, stored and sent pins, exclusions), the conflict cards before the document
// cards, the relationship of a card with the session, and the pin routes' answers.
#include "lumeth/base/ids.h"
#include "turn_fixture.h"

namespace lumeth::session_turn_test {
namespace {

using Strings = std::vector<std::string>;

// The tests reach the routes over HTTP but insert conflicts, entities and relations directly, as
// rows with chosen times and statuses. One session is made for each test, and the helpers use it
// unless another id is given.
class Cards : public TurnFixture {
protected:
    std::string session = new_session();

    // An empty `session_id` means the test's own session; passing an id lets a test ask for a
    // session that does not exist.
    HttpResponse cards(const Json& body = Json::object(), const std::string& session_id = {}) const {
        return call("POST", path(session_id.empty() ? session : session_id, "/cards"), body);
    }
    // Ids keep the order of the answer, which the tests compare. A conflict card carries its
    // conflict id in `doc_id`, so both kinds of card fit one list. The parsed body is held in a
    // variable because the loop refers into it.
    Strings card_doc_ids(const HttpResponse& r) const {
        Strings ids;
        const Json body = r.json();
        for (const auto& c : body["cards"]) ids.push_back(c["doc_id"]);
        return ids;
    }
    void user_message(const std::string& content) const {
        auto r = call("POST", path(session, "/messages"), Json{{"role", "user"}, {"content", content}});
        EXPECT_EQ(r.status, 201u) << r.body;
    }
    // The id also serves as the signature and ends the summary, so a card can be traced to its
    // row. The first evidence is fixed and readable; the second and the coaching are open to the
    // caller, to store text that does not read.
    void conflict(const std::string& id, const std::string& created_at, const std::string& evidence_b,
                  const std::optional<std::string>& coaching = std::nullopt, const std::string& status = "pending") const {
        exec("INSERT INTO session_conflict (conflict_id, session_id, conflict_type, summary, evidence_a_json, "
             "evidence_b_json, coaching_json, status, signature, created_at) VALUES (?, ?, 'within_session', ?, ?, ?, "
             "?, ?, ?, ?)",
             id, session, "Summary " + id,
             R"({"source_type":"message","source_id":"m1","snippet_text":"we must grow"})", evidence_b, coaching, status,
             id, created_at);
    }
    HttpResponse pin(const std::string& doc_id, const std::string& method = "POST",
                     const std::string& session_id = {}) const {
        return call(method, path(session_id.empty() ? session : session_id, "/cards/" + doc_id + "/pin"));
    }
};

const std::string kEvidence = R"({"source_type":"message","source_id":"m2","snippet_text":"we must shrink"})";

// Even a pending conflict gives no card when the session has neither messages nor pins: without
// anything to query, the answer is empty.
TEST_F(Cards, NothingToGoOnGivesNoCards) {
    conflict("c1", "2024-01-01 00:00:00", kEvidence);
    auto r = cards();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["cards"], Json::array());
    // 36 characters is the length of a UUID in text form. The next check shows that each request
    // gets a new one.
    EXPECT_EQ(r.json()["query_id"].get<std::string>().size(), 36u);
    EXPECT_NE(cards().json()["query_id"], r.json()["query_id"]);
}

TEST_F(Cards, PinsAndMessagesDriveRetrievalConflictsComeFirst) {
    const std::string heron = indexed_note("Heron notes", "Herons wade in shallow water.");
    const std::string egret = indexed_note("Egret notes", "Egrets and herons share the marsh.");
    // This note shares no word with the "herons" message, so its card comes from the pin alone.
    const std::string pinned = indexed_note("Budget", "Numbers only.");
    ASSERT_EQ(pin(pinned).body, R"({"success":true})");
    user_message("herons");
    conflict("older", "2024-01-01 00:00:00", kEvidence);
    // Coaching that is not JSON must not lose the card; it is reported as null further down.
    conflict("newer", "2024-02-01 00:00:00", kEvidence, std::string("not json"));
    // This conflict is the latest of the three, so it would head the list if resolved conflicts
    // were not left out.
    conflict("settled", "2024-03-01 00:00:00", kEvidence, std::nullopt, "resolved");

    // The egret note mentions herons too and could match the message; only the exclusion keeps it
    // out.
    auto r = cards(Json{{"excluded_doc_ids", Strings{egret}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Strings ids = card_doc_ids(r);
    ASSERT_GE(ids.size(), 4u);
    // Conflicts come newest first, then the pinned document. What retrieval found follows, and its
    // order is left open.
    EXPECT_EQ(Strings(ids.begin(), ids.begin() + 3), (Strings{"newer", "older", pinned}));
    EXPECT_NE(std::find(ids.begin(), ids.end(), heron), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), egret), ids.end());

    // This is a copy of the cards, so the references taken from it below stay valid.
    const Json listed = r.json()["cards"];
    const Json& conflict_card = listed[0];
    EXPECT_EQ(conflict_card["result_type"], "conflict");
    EXPECT_EQ(conflict_card["doc_type"], "conflict");
    EXPECT_EQ(conflict_card["title"], "Potential Conflict");
    EXPECT_EQ(conflict_card["snippet"], "Summary newer");
    EXPECT_EQ(conflict_card["score"], 1.0);
    EXPECT_EQ(conflict_card["source"], "conflict");
    EXPECT_EQ(conflict_card["is_pinned"], false);
    EXPECT_EQ(conflict_card["evidence_tier"], "medium");
    EXPECT_EQ(conflict_card["evidence_tier_reason"], "Conflict evidence pair");
    EXPECT_EQ(conflict_card["conflict_payload"]["status"], "pending");
    EXPECT_EQ(conflict_card["conflict_payload"]["coaching"], nullptr);
    EXPECT_EQ(conflict_card["conflict_payload"]["evidence_b"]["snippet_text"], "we must shrink");
    const Json& pinned_card = listed[2];
    EXPECT_EQ(pinned_card["is_pinned"], true);
    EXPECT_EQ(pinned_card["evidence_tier"], "high");

    // A conflict whose evidence does not read fails the whole answer.
    conflict("broken", "2024-04-01 00:00:00", R"({"source_type":"message"})");
    // Unlike coaching, evidence is required: here `source_id` and `snippet_text` are absent, and
    // the request fails instead of skipping that one conflict.
    EXPECT_EQ(cards().status, 500u);
}

TEST_F(Cards, OnlyPinsQueryTheSessionContext) {
    const std::string pinned = indexed_note("Budget", "Numbers only.");
    // The pin is sent with the request and not stored, and the session has no messages. A limit of
    // 0 must still return the pinned card.
    auto r = cards(Json{{"pinned_doc_ids", Strings{pinned}}, {"limit", 0}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(card_doc_ids(r), (Strings{pinned}));
    // A session the vault does not hold is no error: only the sent pins count.
    auto r2 = cards(Json{{"pinned_doc_ids", Strings{pinned}}}, new_uuid_v4());
    EXPECT_EQ(r2.status, 200u);
    EXPECT_EQ(card_doc_ids(r2), (Strings{pinned}));
}

TEST_F(Cards, LongCjkMessagesStillRetrieve) {
    // Ten messages of 100 Hangul syllables: 3,000 bytes of session text.
    std::string word;
    // A word is four syllables of three bytes and a space, 13 bytes; 25 words make 325. Text of
    // this kind shows whether a limit counted in bytes breaks a character or the query.
    for (int i = 0; i < 25; ++i) word += "\xEB\xB0\xB1\xEC\x84\x9C\xEB\xA1\x9C\xEC\x9A\xB4 ";  // "백서로운 "
    // The cut removes the final space, a single byte, so no syllable is split. Each message is 324
    // bytes long.
    for (int i = 0; i < 10; ++i) user_message(word.substr(0, word.size() - 1));
    auto r = cards();
    EXPECT_EQ(r.status, 200u) << r.body;
}

// The card of the note must tell which entities it shares with the session and which relations
// join the entities of the two.
TEST_F(Cards, RelationshipsWithTheSession) {
    const std::string note = indexed_note("Heron notes", "Herons wade in shallow water.");
    user_message("herons");
    const auto entity = [&](const std::string& name) {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)", id,
             name, account.vault_id);
        return id;
    };
    // A session is a document as well, so its id can stand in `doc_id` and mentions in the session
    // and in the note are stored alike.
    const auto mention = [&](const std::string& entity_id, const std::string& doc) {
        exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)", new_uuid_v4(), entity_id,
             doc);
    };
    // An empty confidence is stored as NULL, which the answer shows by leaving the key out.
    const auto relate = [&](const std::string& from, const std::string& type, const std::string& to,
                            const std::string& status, std::optional<double> confidence) {
        exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
             "vault_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
             new_uuid_v4(), from, type, to, status, confidence, account.vault_id);
    };
    // Heron is mentioned on both sides and is the only shared entity. Fish appears only in the
    // note and Marsh only in the session, yet both take part in relations.
    const std::string heron = entity("Heron"), fish = entity("Fish"), marsh = entity("Marsh");
    mention(heron, session);
    mention(heron, note);
    mention(fish, note);
    mention(marsh, session);
    // The highest confidence of all goes to a rejected relation, to show that status is compared
    // first.
    relate(heron, "eats", fish, "rejected", 0.9);
    relate(heron, "eats", fish, "accepted", std::nullopt);
    relate(heron, "eats", fish, "accepted", 0.3);  // the same names, type and status: counted once
    relate(fish, "feeds", marsh, "inferred", 0.5);
    relate(heron, "hunts", fish, "accepted", 0.4);

    auto r = cards();
    ASSERT_EQ(r.status, 200u) << r.body;
    Json card;
    const Json body = r.json();
    // If no card belongs to the note, `card` stays null and the assertion after the loop stops the
    // test.
    for (const auto& c : body["cards"])
        if (c["doc_id"] == note) card = c;
    ASSERT_TRUE(card.is_object()) << r.body;
    EXPECT_EQ(card["relationship"]["shared_entities"], Json(Strings{"Heron"}));
    Strings order;
    for (const auto& rel : card["relationship"]["direct_relations"])
        order.push_back(rel["from"].get<std::string>() + " " + rel["relation_type"].get<std::string>() + " " +
                        rel["to"].get<std::string>() + ":" + rel["status"].get<std::string>() +
                        (rel.contains("confidence") ? "@" + rel["confidence"].dump() : ""));
    // Accepted before inferred before rejected, a higher confidence first (none counts as 0),
    // four at most.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "Heron hunts Fish:accepted@0.4");
    // Only the start is compared, since either of the two equal relations may be the one kept,
    // with 0.3 or with no confidence.
    EXPECT_TRUE(order[1].starts_with("Heron eats Fish:accepted")) << order[1];
    EXPECT_EQ(order[2], "Fish feeds Marsh:inferred@0.5");
    EXPECT_EQ(order[3], "Heron eats Fish:rejected@0.9");
}

TEST_F(Cards, PinRoutes) {
    const std::string note = indexed_note("Budget", "Numbers only.");
    const std::string second = indexed_note("Plan", "Steps.");
    ASSERT_EQ(pin(note).status, 200u);
    // Pinning the same document again must succeed and keep the first time, so a repeated request
    // does not move the card in the list.
    const auto first_time = text("SELECT pinned_at FROM session_pinned_card WHERE doc_id = ?", note);
    ASSERT_EQ(pin(note).status, 200u);
    EXPECT_EQ(text("SELECT pinned_at FROM session_pinned_card WHERE doc_id = ?", note), first_time);
    // The first pin is moved years back, which fixes its place at the head of a list ordered from
    // oldest to newest.
    exec("UPDATE session_pinned_card SET pinned_at = '2020-01-01T00:00:00+00:00' WHERE doc_id = ?", note);
    ASSERT_EQ(pin(second).status, 200u);
    ASSERT_EQ(pin(session).status, 200u);  // a session may pin its own document
    EXPECT_EQ(call("GET", path(session, "/cards/pinned")).json(), Json(Strings{note, second, session}));
    // Removing a pin that was never set, even for an unknown document, is a success, so the
    // request can be repeated freely.
    EXPECT_EQ(pin(new_uuid_v4(), "DELETE").body, R"({"success":true})");
    EXPECT_EQ(pin(session, "DELETE").status, 200u);

    auto other = server.create_account();
    const std::string foreign_doc = new_uuid_v4();
    // The document exists but in another account's vault. Pinning it must answer as if it did not
    // exist.
    exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", foreign_doc, other.vault_id);
    struct Case {
        std::string doc;
        std::string session;
        std::string method;
        std::string body;
    };
    const std::string unknown = new_uuid_v4();
    // The second case has both ids wrong and expects the session's message, so the session is
    // checked first. The last two use a note's id as the session: a document of another type is
    // not accepted.
    const Case cases[] = {
        {foreign_doc, session, "POST", testing::not_found("Document not found: " + foreign_doc)},
        {foreign_doc, unknown, "POST", testing::not_found("Session not found: " + unknown)},
        {note, note, "POST", testing::not_found("Session not found: " + note)},
        {note, note, "DELETE", testing::not_found("Session not found: " + note)},
    };
    for (const auto& c : cases) {
        auto r = pin(c.doc, c.method, c.session);
        EXPECT_EQ(r.status, 404u) << c.doc;
        EXPECT_EQ(r.body, c.body);
    }
    // Reading differs from writing: for an id that is no session, the list is empty instead of a
    // 404.
    EXPECT_EQ(call("GET", path(note, "/cards/pinned")).body, "[]");

    // A deleted document leaves the list and cannot be pinned again.
    exec("UPDATE document SET deleted_at = '2024-01-01T00:00:00+00:00' WHERE doc_id = ?", second);
    // Only the first note is left, as the session's own pin was removed above and `second` is now
    // deleted.
    EXPECT_EQ(call("GET", path(session, "/cards/pinned")).json(), Json(Strings{note}));
    EXPECT_EQ(pin(second).status, 404u);

    // A viewer may neither add nor remove pins. This step comes last because the earlier requests
    // need the right to write.
    demote_to_viewer();
    EXPECT_EQ(pin(note).status, 403u);
    EXPECT_EQ(pin(note, "DELETE").status, 403u);
}

TEST_F(Cards, TheListStopsAtTheHundredOldestPins) {
    // The rows are inserted directly so that each pin has its own time, one second apart: number 0
    // gets 00:00:00 and number 100 gets 00:01:40. One pin more than the limit is enough to show
    // the cut.
    for (int i = 0; i < 101; ++i) {
        const std::string doc = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", doc, account.vault_id);
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2024-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        exec("INSERT INTO session_pinned_card (session_id, doc_id, pinned_at) VALUES (?, ?, ?)", session, doc,
             std::string(stamp));
    }
    EXPECT_EQ(call("GET", path(session, "/cards/pinned")).json().size(), 100u);
}

}  // namespace
}  // namespace lumeth::session_turn_test
