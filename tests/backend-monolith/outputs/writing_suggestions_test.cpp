// GET /api/v1/outputs/suggestions over real HTTP: proposals from sessions, entities and
// relations, their scores and texts, the coverage test against recent outputs, the
// ranking with its ties and the limit of six.
#include <algorithm>

#include "lumeth/backend/services/writing_suggestions.h"
#include "outputs_fixture.h"

namespace lumeth::outputs_test {
namespace {

// Seeds one vault with rows written straight into the database, asks the suggestions route for its
// proposals and compares ids, scores and texts. The helpers insert sessions, entities and
// relations and return their ids, from which the tests build the prefixed ids they expect, such as
// "entity:" plus the id. Relations need their two entities first, and all rows must be in place
// before the route is called. One test also calls the coverage function directly, to pin its
// matching rules without a database.
class WritingSuggestions : public OutputsFixture {
protected:
    // A session with the given number of messages. The date is set by a separate update because it
    // decides the order of sessions with equal scores; a purpose of nullopt is the case worded as
    // "general" in the goal text.
    std::string session(const std::string& topic, int messages, const std::optional<std::string>& purpose = "ideation",
                        const std::string& updated_at = "2024-01-01") const {
        const std::string id = insert_session(account.vault_id, topic, purpose);
        exec("UPDATE document SET updated_at = ? WHERE doc_id = ?", updated_at, id);
        // Roles alternate from the user, so seven messages are four of the user and three of the
        // assistant; the description's "7 messages" counts both.
        for (int i = 0; i < messages; ++i)
            exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content) VALUES (?, ?, ?, 'm')",
                 new_uuid_v4(), id, i % 2 ? "assistant" : "user");
        return id;
    }
    // Each mention gets a new document of its own, so the number passed is the number of distinct
    // documents, which the description reports and the score depends on.
    std::string entity(const std::string& name, int documents, const std::string& type = "concept",
                       bool hidden = false) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, is_hidden) VALUES (?, ?, ?, ?, ?)",
             id, name, type, account.vault_id, hidden ? 1 : 0);
        for (int i = 0; i < documents; ++i)
            exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)", new_uuid_v4(), id,
                 insert_document("note", account.vault_id));
        return id;
    }
    // The confidence is optional so that a relation without one can be stored; such a relation is
    // still proposed, with a score of 0.4.
    std::string relation(const std::string& from, const std::string& to, const std::string& type,
                         std::optional<double> confidence, const std::string& status = "accepted") const {
        const std::string id = new_uuid_v4();
        exec(
            "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
            "vault_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
            id, from, type, to, status, confidence, account.vault_id);
        return id;
    }
    // Checks that the answer has no member besides the list. The checks here do not stop the test,
    // since a function that returns a value cannot use the fatal assertions.
    Json suggestions() const {
        auto r = call("GET", "/api/v1/outputs/suggestions");
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(members(r.json()), std::vector<std::string>{"suggestions"});
        return r.json()["suggestions"];
    }
    std::vector<std::string> ids_of(const Json& list) const {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s["id"]);
        return out;
    }
};

// No proposals must come as an empty list, which is not equal to a null or a missing member.
TEST_F(WritingSuggestions, AnEmptyVaultHasNone) { EXPECT_EQ(suggestions(), Json::array()); }

TEST_F(WritingSuggestions, SessionsEntitiesAndRelationsWithTheirTexts) {
    session("lonely", 1);
    // Two messages are enough for a proposal, while the session with one is absent from the list
    // below. This one is also newer than the session of seven messages, yet ranks behind it: the
    // score goes before the date.
    const std::string two = session("two messages", 2, std::nullopt, "2024-03-01");
    const std::string seven = session("seven messages", 7, "decision", "2024-02-01");
    const std::string mars = entity("Mars", 12, "place");
    // With a single document Venus gets no proposal of its own, but it can still be one end of a
    // proposed relation.
    const std::string venus = entity("Venus", 1);
    const std::string link = relation(mars, venus, "works_with", std::nullopt);

    const Json list = suggestions();
    // One ranking runs across the three kinds, highest score first: 1.3, 0.85, 0.6, 0.4.
    EXPECT_EQ(ids_of(list),
              (std::vector<std::string>{"entity:" + mars, "session:" + seven, "session:" + two, "relation:" + link}));
    EXPECT_EQ(members(list[0]),
              (std::vector<std::string>{"description", "id", "score", "source_refs", "suggested_goal", "suggested_tags",
                                        "suggested_type", "suggestion_type", "title"}));
    // Compares the serialised text of the whole proposal, so a change in wording, in a value or in
    // how the score is printed fails here.
    EXPECT_EQ(dump_json(list[0]),
              dump_json(Json{{"description",
                              "\"Mars\" (place) appears across 12 documents but hasn't been written "
                              "about yet."},
                             {"id", "entity:" + mars},
                             {"score", 1.3},
                             {"source_refs", {{{"label", "Mars"}, {"ref_id", mars}, {"ref_type", "entity"}}}},
                             {"suggested_goal", "Consolidate what you know about Mars into a concise brief"},
                             {"suggested_tags", {"place"}},
                             {"suggested_type", "short"},
                             {"suggestion_type", "knowledge_gap"},
                             {"title", "Mars"}}));
    // The score goes out as the unrounded double, so its printed digits are checked. The session
    // scores in these tests fit 0.5 plus 0.05 a message: 0.6 for two, 0.8 for six, 0.85 for seven
    // and 1.0 for ten.
    EXPECT_NE(dump_json(list[1]).find("\"score\":0.8500000000000001"), std::string::npos) << dump_json(list[1]);
    EXPECT_EQ(list[1]["suggested_type"], "standard");
    EXPECT_EQ(list[1]["description"],
              "You explored \"seven messages\" across 7 messages. Turn these insights into a structured piece.");
    EXPECT_EQ(list[1]["suggested_goal"], "Synthesize key insights from the decision session on \"seven messages\"");
    EXPECT_EQ(list[1]["suggestion_type"], "unexplored_session");
    EXPECT_EQ(list[1]["suggested_tags"], Json::array());
    EXPECT_EQ(list[2]["score"], 0.6);
    EXPECT_EQ(list[2]["suggested_type"], "short");
    EXPECT_EQ(list[2]["suggested_goal"], "Synthesize key insights from the general session on \"two messages\"");
    const Json& rel = list[3];
    EXPECT_EQ(rel["score"], 0.4);
    EXPECT_EQ(rel["title"], "Mars & Venus");
    // The stored type "works_with" is shown with a space in place of the underscore, here and in
    // the goal.
    EXPECT_EQ(rel["description"],
              "Your graph links \"Mars\" to \"Venus\" via \"works with\". Explore this connection.");
    EXPECT_EQ(rel["suggested_goal"], "Analyze the relationship between Mars and Venus (works with)");
    EXPECT_EQ(rel["suggested_tags"], (Json{"Mars", "Venus"}));
    EXPECT_EQ(rel["suggestion_type"], "connection");
    EXPECT_EQ(rel["source_refs"].size(), 2u);
    EXPECT_EQ(rel["source_refs"][1]["ref_id"], venus);
}

TEST_F(WritingSuggestions, RecentOutputsCoverTheirSubjects) {
    session("pricing strategy", 3);
    // The second output's title is this very topic in capitals, so only its length of two keeps
    // the session among the proposals.
    const std::string short_topic = session("ux", 3);
    const std::string tagged = entity("Rust", 2);
    const std::string contained = entity("Gopher", 2);
    const std::string lang = entity("Language design", 2);
    const std::string in_goal = entity("Compilers", 2);
    // Five documents give a visible concept 0.8 in the ranking test, so this entity is missing
    // because it is hidden and not because it is weak.
    const std::string hidden = entity("Secret", 5, "concept", true);
    // The three relations have high confidences, so each drops out for its own reason: a covered
    // end, a hidden end, a rejected status.
    relation(lang, in_goal, "part_of", 0.9);
    relation(hidden, lang, "part_of", 0.95);
    relation(lang, contained, "rejected_link", 0.99, "rejected");
    // The capitals differ from those of the topics and names on purpose: "RUST" has to cover
    // "Rust", and this title the session "pricing strategy".
    create_output(Json{{"output_type", "short"}, {"title", "Pricing Strategy Review"}, {"tags", {"RUST", "gophers"}}});
    create_output(Json{{"output_type", "short"}, {"title", "UX"}, {"goal", "notes on compilers"}});

    // Covered: the session by a title, Rust by a tag, Compilers (and the relation that
    // ends there) by a goal. "ux" is too short to count as covered; "Gopher" only lies
    // inside a tag; hidden entities and rejected relations are never proposed.
    std::vector<std::string> ids = ids_of(suggestions());
    // Both sides are sorted because the two entities have equal scores and no fixed order between
    // them. Three ids are fewer than the limit of six, so an absent one was filtered out and not
    // cut off.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = {"entity:" + contained, "entity:" + lang, "session:" + short_topic};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);

    const std::vector<writing_suggestions::CoveredTerms> covered = {{"pricing strategy review", "", {"rust"}}};
    // The terms are passed in lower case and the subject in capitals, so the function itself must
    // fold the subject's case. Part of a title is enough for a match.
    EXPECT_TRUE(writing_suggestions::is_already_covered("PRICING", covered));
    EXPECT_TRUE(writing_suggestions::is_already_covered("Rust", covered));
    EXPECT_FALSE(writing_suggestions::is_already_covered("ru", covered));
    // Three letters are compared, unlike the two of "ru", but a tag has to match as a whole: "rus"
    // is only the start of "rust".
    EXPECT_FALSE(writing_suggestions::is_already_covered("Rus", covered));
    EXPECT_FALSE(writing_suggestions::is_already_covered("anything", {}));
}

TEST_F(WritingSuggestions, SixBestWithTiesInSourceOrder) {
    // Equal scores of 0.8: two sessions of six messages, two entities of five documents
    // and a relation of confidence 1; a weaker entity is left out.
    const std::string s1 = session("first", 6, "ideation", "2024-05-02");
    // A day older than the first session with the same score, so it must come after it.
    const std::string s2 = session("second", 6, "ideation", "2024-05-01");
    const std::string e1 = entity("Alpha", 5);
    const std::string e2 = entity("Beta", 5);
    // Two documents are enough for a proposal, as the coverage test shows, so this seventh
    // candidate is dropped only by the limit of six.
    const std::string weak = entity("Gamma", 2);
    const std::string r1 = relation(e1, e2, "likes", 1.0);
    // Has the default date, the oldest of the three sessions, and still has to come first by its
    // score.
    const std::string strong = session("strongest", 10);
    const Json list = suggestions();
    const std::vector<std::string> ids = ids_of(list);
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(ids[0], "session:" + strong);
    EXPECT_EQ(ids[1], "session:" + s1);
    EXPECT_EQ(ids[2], "session:" + s2);
    // Only the places of the two entities as a pair are fixed, after the sessions and before the
    // relation; their order between themselves is left open, hence the sorting.
    std::vector<std::string> middle = {ids[3], ids[4]};
    std::sort(middle.begin(), middle.end());
    std::vector<std::string> entities = {"entity:" + e1, "entity:" + e2};
    std::sort(entities.begin(), entities.end());
    EXPECT_EQ(middle, entities);
    EXPECT_EQ(ids[5], "relation:" + r1);
    EXPECT_EQ(list[0]["score"], 1.0);
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(list[i]["score"], 0.8) << i;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "entity:" + weak), 0);
}

}  // namespace
}  // namespace lumeth::outputs_test
