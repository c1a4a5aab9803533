// Thought expansion: the full-text query builder and the perspective cards as tables, and
// whole expansions over HTTP with the sub-queries scripted on the fake provider, the
// searches run on real keyword rows, the graph walk over real relations and the snapshot
// left behind.
#include "lumeth/backend/services/entities/graph_walks.h"
#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/backend/services/thought_expansion/cards.h"
#include "lumeth/backend/services/thought_expansion/expansion.h"
#include "thinking_fixture.h"

namespace lumeth::thinking_test {
namespace {

using session_snapshot::ExpansionEvidence;
using thought_expansion::ExpansionRelation;
using thought_expansion::PerspectiveCardType;

TEST(ExpansionText, FtsOrQuery) {
    // An apostrophe vanishes inside its word, so "What's" becomes "Whats", while hyphens and
    // underscores stay. Single ASCII letters are dropped, so "a b c" gives an empty query, just as
    // pure punctuation does. "é" and "ü" are also single characters, yet they are kept; each takes
    // two bytes in UTF-8.
    const std::pair<const char*, const char*> cases[] = {
        {"What's the role of AI?", R"("Whats" OR "the" OR "role" OR "of" OR "AI")"},
        {"a b c", ""},
        {"?!", ""},
        {"state-of-the-art x_y", R"("state-of-the-art" OR "x_y")"},
        {"é ü", R"("é" OR "ü")"},
        {"café (latte)", R"("café" OR "latte")"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(thought_expansion::fts_or_query(text), expected) << text;
}

// The id serves as both document id and chunk id, so a check on doc_id shows which input item
// landed in which slot.
ExpansionEvidence item(const std::string& id) { return ExpansionEvidence{id, "note", "T " + id, "s", id}; }
// Numbering starts at 0: items("c", 6) gives c0 to c5, so a card that keeps the first four ends
// with c3.
std::vector<ExpansionEvidence> items(const std::string& prefix, int n) {
    std::vector<ExpansionEvidence> out;
    for (int i = 0; i < n; ++i) out.push_back(item(prefix + std::to_string(i)));
    return out;
}
// The relation id is derived from the type alone, so two relations of one type share an id. With
// no quote given, the cards have to fall back to their placeholder snippets.
ExpansionRelation rel(const std::string& type, std::optional<std::string> quote = std::nullopt) {
    return ExpansionRelation{"A", type, "B", "r-" + type, std::move(quote)};
}

TEST(ExpansionCards, BuildsTheCardsInOrder) {
    // Six clarify and six compare items: four clarify items shown, "high".
    auto cards = thought_expansion::perspective_cards({{"clarify", items("c", 6)}, {"compare", items("p", 6)}}, {}, {});
    // An assertion that stops the test, because the next lines index into cards[0]. The twelve
    // items share one card, and its fourth slot is still a clarify item, so the compare items get
    // no slot.
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].evidence.size(), 4u);
    EXPECT_EQ(cards[0].evidence[3].doc_id, "c3");
    EXPECT_EQ(cards[0].confidence, "high");

    // A single hit is enough for a card, but only with low confidence; three contradictions
    // further down give medium.
    cards = thought_expansion::perspective_cards({{"clarify", items("c", 1)}}, {}, {});
    EXPECT_EQ(cards[0].confidence, "low");

    // Three contradictions, one leads_to relation without a quote, three assumes relations.
    trust::OpinionProfile profile;
    profile.principles.push_back(trust::OpinionProfileEntry{"p1", "Be kind", "high", "t", {}});
    // Of the first three relations only leads_to reaches the causal card. "blocks" is not taken as
    // causal, and "Causes" is left out although lower-case "causes" counts, so the type is matched
    // with its case. Three assumes relations go in to show that assumption cards stop at two.
    cards = thought_expansion::perspective_cards(
        {{"contradict", items("x", 3)}},
        {rel("leads_to"), rel("Causes"), rel("blocks"), rel("assumes", "q1"), rel("assumes"), rel("assumes")}, profile);
    std::vector<PerspectiveCardType> types;
    for (const auto& c : cards) types.push_back(c.card_type);
    // Comparing the whole list fixes the order of the cards as well as their number, and the
    // indexes used below rely on it.
    EXPECT_EQ(types, (std::vector<PerspectiveCardType>{PerspectiveCardType::ContradictoryEvidence,
                                                       PerspectiveCardType::CausalChain,
                                                       PerspectiveCardType::UnresolvedAssumption,
                                                       PerspectiveCardType::UnresolvedAssumption,
                                                       PerspectiveCardType::NextExperiment}));
    EXPECT_EQ(cards[0].confidence, "medium");
    const auto& causal = cards[1];
    ASSERT_EQ(causal.evidence.size(), 1u);
    EXPECT_EQ(causal.evidence[0].snippet, "Graph relation found via bounded walk.");
    // A causal card puts the relation id in chunk_id, whereas the evidence of an assumption card
    // leaves chunk_id unset.
    EXPECT_EQ(causal.evidence[0].chunk_id, std::optional<std::string>("r-leads_to"));
    EXPECT_EQ(causal.evidence[0].title, "A leads_to B");
    EXPECT_EQ(causal.relation_chain, (std::vector<std::string>{"A --leads_to--> B"}));
    EXPECT_EQ(cards[2].description, "Assumption path detected: A --assumes--> B");
    // Assumption cards follow the order of the relations given: the one quoted "q1" comes first,
    // then an unquoted one with the placeholder. The third is dropped.
    EXPECT_EQ(cards[2].evidence[0].snippet, "q1");
    EXPECT_FALSE(cards[2].evidence[0].chunk_id);
    EXPECT_EQ(cards[3].evidence[0].snippet, "No direct quote attached");
    EXPECT_EQ(cards[2].related_entities, (std::vector<std::string>{"A", "B"}));
    const auto& next = cards[4];
    EXPECT_EQ(next.description,
              "Design a small falsifiable test that probes the strongest contradiction and one unresolved assumption. "
              "Keep principle in mind: Be kind.");
    // Four slots shared by two sources: x0 and x1 come first, and slot 2 already holds a relation,
    // so the third contradiction x2 is not used although it was supplied.
    ASSERT_EQ(next.evidence.size(), 4u);
    EXPECT_EQ(next.evidence[1].doc_id, "x1");
    EXPECT_EQ(next.evidence[2].doc_type, "relation");

    // An assumes relation alone makes a next experiment; without a profile no hint.
    cards = thought_expansion::perspective_cards({}, {rel("assumes")}, {});
    // One assumption card plus the next experiment. The description still speaks of a
    // contradiction although none was given, since the sentence is fixed and only the principle
    // hint is added when a profile has one.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].description,
              "Design a small falsifiable test that probes the strongest contradiction and one unresolved assumption.");
    // With nothing found there is no next experiment either, so a caller can get an empty list.
    EXPECT_TRUE(thought_expansion::perspective_cards({}, {}, {}).empty());

    // Six cause items and seven causal relations: four cause items shown, five chain entries.
    std::vector<ExpansionRelation> seven(7, rel("causes"));
    // The seven relations are identical copies, so a chain of five shows a plain cap and no
    // merging of duplicates. The cause items go ahead of the relations and fill all four evidence
    // slots, which leaves the relations visible only in the chain.
    cards = thought_expansion::perspective_cards({{"cause", items("k", 6)}}, seven, {});
    EXPECT_EQ(cards[0].evidence.size(), 4u);
    EXPECT_EQ(cards[0].evidence[3].doc_id, "k3");
    EXPECT_EQ(cards[0].relation_chain->size(), 5u);
}

class ExpandRoute : public ThinkingFixture {
protected:
    // The token may stay empty: call then still gets through as the fixture's account, as the 200
    // answers below show. A request without credentials has to go through server.request instead.
    HttpResponse expand(const std::string& session_id, const Json& body, const std::string& token = {}) const {
        return call("POST", "/api/v1/think-sessions/" + session_id + "/expand", body, token);
    }
};

TEST_F(ExpandRoute, ExpandsIntoPerspectivesAndLeavesASnapshot) {
    const std::string sid = session("Soil health");
    // The brackets and the line break are there to be cleaned: the prompt checked below must carry
    // this message as "hello there friend" on one line.
    message(sid, "user", "hello [there]\nfriend", "2024-01-01 00:00:01");
    message(sid, "assistant", "Tell me more", "2024-01-01 00:00:02");
    // The double quotes in the text must likewise be gone from the prompt, which lists "Compost is
    // always good".
    exec("INSERT INTO session_pinned_assumption (assumption_id, session_id, text, origin_type, origin_id) "
         "VALUES (?, ?, ?, 'message', 'm')",
         new_uuid_v4(), sid, "Compost is \"always\" good");
    claim("principle", "Measure before acting", "2024-02-01 00:00:00");
    // The note texts decide the result counts below. "earthworms soil" is an OR search and hits
    // both notes, because both contain "soil"; "drought microbes" hits only the second.
    const auto worms = note("Worms", "Earthworms aerate soil and improve drainage.");
    note("Drought", "Drought stress damages soil microbes.");
    const std::string earthworm = entity("Earthworm"), soil = entity("Soil"), rain = entity("Rain");
    mention(earthworm, worms);
    const std::string aerates = relation(earthworm, "causes", soil, 0.9);
    // Two evidence rows hang on one relation, so that a lookup of quotes could return it twice.
    // The causal card must still list it once.
    evidence(aerates, anchor(worms, "worms aerate"));
    evidence(aerates, anchor(worms, "second quote"));
    relation(soil, "assumes", rain, 0.4);

    // Each entry tries one rule for the model's answer. "Clarify " and "CAUSE" are accepted after
    // trimming and lower-casing, "causes" is not a known perspective and is ignored, the second
    // "compare" replaces the first, and a blank contradict query falls back to its template. The
    // adjacent perspective is missing altogether and gets its template too.
    script_json(Json{{"sub_queries",
                      {{{"perspective", "Clarify "}, {"query_text", "earthworms soil"}},
                       {{"perspective", "CAUSE"}, {"query_text", "  drought microbes  "}},
                       {{"perspective", "causes"}, {"query_text", "ignored"}},
                       {{"perspective", "compare"}, {"query_text", "first"}},
                       {{"perspective", "compare"}, {"query_text", "zzzz"}},
                       {{"perspective", "contradict"}, {"query_text", "   "}}}}});
    auto r = expand(sid, Json{{"query", "  How do earthworms help soil?  "}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    EXPECT_EQ(members(j), (std::vector<std::string>{"session_id", "query", "sub_queries", "cards", "opinion_influence",
                                                    "generated_at"}));
    EXPECT_EQ(j["query"], "How do earthworms help soil?");
    const Json subs = j["sub_queries"];
    // Five sub-queries come back whatever the model sent, in the fixed order clarify, compare,
    // contradict, cause, adjacent. That is why "drought microbes", scripted second, is found at
    // index 3.
    ASSERT_EQ(subs.size(), 5u);
    EXPECT_EQ(subs[0], Json::parse(R"({"perspective":"clarify","query_text":"earthworms soil","result_count":2})"));
    EXPECT_EQ(subs[1]["query_text"], "zzzz");
    EXPECT_EQ(subs[1]["result_count"], 0);
    EXPECT_EQ(subs[2]["query_text"], "What evidence could challenge 'How do earthworms help soil?' ?");
    EXPECT_EQ(subs[3]["query_text"], "drought microbes");
    EXPECT_EQ(subs[3]["result_count"], 1);
    EXPECT_EQ(subs[4]["query_text"], "What adjacent cross-domain ideas can inform 'How do earthworms help soil?' ?");

    // Cards: supporting (clarify), causal (cause hit and the causes relation), the soil
    // assumption, adjacent and contradiction cards from the template searches, next experiment.
    std::map<std::string, Json> by_type;
    // A later card of the same type would overwrite an earlier one. That does no harm to the
    // assumption checks, as the test creates a single assumes relation.
    for (const auto& card : j["cards"]) by_type[card["card_type"]] = card;
    // The presence check must come first, since operator[] on the map would quietly insert a null
    // value for a missing type.
    ASSERT_TRUE(by_type.count("causal_chain")) << j["cards"].dump();
    const Json causal = by_type["causal_chain"];
    EXPECT_EQ(causal["relation_chain"], Json::parse(R"(["Earthworm --causes--> Soil"])"));
    ASSERT_EQ(causal["evidence"].size(), 2u);
    // The relation comes once, with the quote of whichever of its evidence rows came first.
    EXPECT_TRUE(causal["evidence"][1]["snippet"] == "worms aerate" || causal["evidence"][1]["snippet"] == "second quote");
    EXPECT_EQ(causal["evidence"][1]["chunk_id"], aerates);
    // Optional card fields are omitted from the JSON when unset, not sent as null.
    EXPECT_FALSE(causal.contains("related_entities"));
    ASSERT_TRUE(by_type.count("unresolved_assumption"));
    EXPECT_EQ(by_type["unresolved_assumption"]["related_entities"], Json::parse(R"(["Soil","Rain"])"));
    EXPECT_EQ(members(by_type["supporting_evidence"]),
              (std::vector<std::string>{"card_type", "title", "description", "evidence", "confidence"}));
    EXPECT_EQ(members(by_type["supporting_evidence"]["evidence"][0]),
              (std::vector<std::string>{"doc_id", "doc_type", "title", "snippet", "chunk_id"}));
    // Both notes match, but only this one contains both search words, and it is expected to rank
    // first.
    EXPECT_EQ(by_type["supporting_evidence"]["evidence"][0]["title"], "Worms");
    EXPECT_EQ(j["opinion_influence"], Json::parse(R"({"principles_applied":["Measure before acting"],
        "preferences_considered":[]})"));

    const auto sent = chats();
    // One model call covers the whole expansion; searches, graph walk and cards add none.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["temperature"], 0.2);
    // The full prompt is compared, so any change to its wording, section order or "(none)" markers
    // has to be repeated here.
    EXPECT_EQ(user_text(sent[0]),
              "User Query:\nHow do earthworms help soil?\n\nSession Topic: Soil health\nSession Purpose: analysis\n\n"
              "Recent Messages:\n- user hello there friend\n- assistant Tell me more\n\nPinned Assumptions:\n- Compost is "
              "always good\n\nOpinion Profile:\nPrinciples:\n- Measure before acting\n\nBeliefs:\n- (none)\n\n"
              "Preferences:\n- (none)\n\nReturn valid JSON only.");

    // The snapshot is there, for this query and this message count, and goes stale with a new message.
    auto loaded = session_snapshot::load_reasoning_snapshot(*server.pool(), SessionId(sid),
                                                            std::string("How do earthworms help soil?"));
    // Two levels are checked: the load itself succeeded, and it found a snapshot that is still
    // valid.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->message_count, 2);
    // One hint is kept per sub-query, including "zzzz", which had no hits; the synthesize prompt
    // below lists it as well.
    EXPECT_EQ((*loaded)->candidate_thesis_hints.size(), 5u);
    EXPECT_FALSE((*loaded)->top_evidence.empty());
    EXPECT_EQ((*loaded)->open_assumptions, (std::vector<std::string>{"Unresolved assumption"}));
    // The originality engine builds on the same snapshot while no message was added.
    script_json(Json{{"theses", {{{"thesis", "Worms matter"}, {"source_type", "pattern_synthesis"},
                                  {"supporting_evidence_indices", {0}}, {"confidence", "high"}}}}});
    auto synthesized = call("POST", "/api/v1/think-sessions/" + sid + "/synthesize", Json::object());
    ASSERT_EQ(synthesized.status, 200u) << synthesized.body;
    EXPECT_NE(user_text(chats().at(1)).find("Candidate thesis hints:\n- earthworms soil\n- zzzz"), std::string::npos)
        << user_text(chats().at(1));
    // The scripted thesis cites evidence index 0, and this resolves to the first evidence of the
    // first card, so the snapshot keeps the evidence in card order.
    EXPECT_EQ(synthesized.json()["candidate_theses"][0]["supporting_evidence"][0], j["cards"][0]["evidence"][0]);
    message(sid, "user", "one more", "2024-01-01 00:00:03");
    // No query is passed this time, so a differing query cannot be the cause of the empty result;
    // the third message against a stored count of 2 is.
    auto stale = session_snapshot::load_reasoning_snapshot(*server.pool(), SessionId(sid));
    ASSERT_TRUE(stale);
    // A stale snapshot is an empty value inside a successful result, not an error.
    EXPECT_FALSE(*stale);
}

TEST_F(ExpandRoute, UnreadableAnswerUsesTheTemplates) {
    const std::string sid = session("Empty vault");
    script("Here are some ideas, not JSON.");
    // An explicit null for max_hops is accepted, unlike the fraction 1.5, which is refused with
    // 422 further down.
    auto r = expand(sid, Json{{"query", "tides"}, {"include_opinion", false}, {"max_hops", nullptr}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["sub_queries"][0]["query_text"], "What exactly does 'tides' mean in this session context?");
    EXPECT_EQ(j["sub_queries"][1]["query_text"], "What are comparable cases or analogies for 'tides' ?");
    EXPECT_EQ(j["sub_queries"][3]["query_text"], "What causes, enables, or blocks 'tides' ?");
    EXPECT_EQ(j["cards"], Json::array());
    // With opinions switched off the member is null, whereas an enabled profile without
    // preferences yields an empty list inside the object.
    EXPECT_TRUE(j["opinion_influence"].is_null());
    const std::string prompt = user_text(chats().at(0));
    EXPECT_NE(prompt.find("Recent Messages:\n(none)\n\nPinned Assumptions:\n(none)\n\nOpinion Profile:\n(opinion "
                          "profile disabled)"),
              std::string::npos)
        << prompt;
}

TEST_F(ExpandRoute, RelationWalkHopsAndLimits) {
    const std::string a = entity("A"), b = entity("B"), c = entity("C"), d = entity("D");
    relation(a, "causes", b, 0.9);
    relation(b, "causes", c, 0.8);
    relation(c, "causes", d, 0.7);
    // The rejected relation joins the same two entities as the accepted one. If the walk followed
    // it, three hops would return four relations instead of three.
    relation(c, "rejected_one", d, 0.7, "rejected");
    auto conn = server.pool()->acquire();
    ASSERT_TRUE(conn);
    // On the chain A to B to C to D each hop adds exactly one relation, so the count equals the
    // number of hops and the last relation carries the highest hop number.
    for (std::uint32_t hops : {1u, 2u, 3u}) {
        auto walked = entities::walk_relations(**conn, VaultId(account.vault_id), {a}, hops, 30);
        ASSERT_TRUE(walked);
        ASSERT_EQ(walked->size(), hops);
        EXPECT_EQ(walked->back().hop, hops);
    }
    // A relation between a hop-1 entity and a seed found at hop 2 is left out, and the
    // limit shrinks what the next hop may add.
    relation(b, "assumes", a, 0.1);
    auto walked = entities::walk_relations(**conn, VaultId(account.vault_id), {a}, 2, 30);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->size(), 3u);  // A-B, B-A at hop 1, B-C at hop 2
    // The limit covers the whole walk, not each hop: three hops would reach more than two
    // relations, and the walk stops at two.
    walked = entities::walk_relations(**conn, VaultId(account.vault_id), {a}, 3, 2);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->size(), 2u);
    // No seeds is a valid input and gives an empty, successful result.
    EXPECT_TRUE(entities::walk_relations(**conn, VaultId(account.vault_id), {}, 3, 30)->empty());
}

TEST_F(ExpandRoute, RefusalsAndErrors) {
    const std::string sid = session("Mine");
    // This session lies in another account's vault. The answer is the same "not found" as for an
    // id that does not exist, so it does not reveal the session.
    const std::string other = session("Theirs", "analysis", server.create_account().vault_id);
    EXPECT_EQ(expand(sid, Json{{"query", " \t "}}).body, bad_request("query is required"));
    // One character over the limit of 5000; in UTF-8 the text is 10002 bytes long.
    EXPECT_EQ(expand(sid, Json{{"query", chars("é", 5001)}}).body, bad_request("query too long (max 5000 chars)"));
    EXPECT_EQ(expand(other, Json{{"query", "q"}}).body, not_found("Session not found: " + other));
    // A missing query is refused with 422 as a malformed body, while a blank one passes that stage
    // and gets the bad request above.
    EXPECT_EQ(expand(sid, Json{{"include_opinion", true}}).status, 422u);
    EXPECT_EQ(expand(sid, Json{{"query", "q"}, {"max_hops", 1.5}}).status, 422u);
    // Two failures are queued for the single request below, so a second attempt at the provider
    // would fail as well. The provider's 500 must reach the client as 502.
    script_status(500, fakes::openai_error("boom", "server_error"));
    script_status(500, fakes::openai_error("boom", "server_error"));
    EXPECT_EQ(expand(sid, Json{{"query", "q"}}).status, 502u);
    EXPECT_EQ(server.request("POST", "/api/v1/think-sessions/" + sid + "/expand", R"({"query":"q"})").status, 401u);
    auto put = call("PUT", "/api/v1/think-sessions/" + sid + "/expand", Json{{"query", "q"}});
    EXPECT_EQ(put.status, 405u);
    EXPECT_EQ(put.header("allow"), "POST");
}

}  // namespace
}  // namespace lumeth::thinking_test
