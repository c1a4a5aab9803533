// The two retrieval routes end to end over HTTP: notes created through the API and indexed
// by the real job workers, a fake OpenAI-style server on loopback for embeddings, query
// rewrites and answers, and rows of later subsystems (sources, graph, insights) written
// with SQL. Keyword-only and hybrid search, graph and metadata hits, pinned and excluded
// documents, filters, modes and refusals, session context, rewrites, grounded answers; and,
// when LUMETH_STRESS_SECONDS is set, searches, session turns and note writes mixed by many
// clients for that long.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "lumeth/indexing/chunks_store.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/settings.h"
#include "backend-monolith/retrieval/fixture.h"

namespace lumeth::retrieval::test {
namespace {

using Strings = std::vector<std::string>;

// A card without the key gives an empty string, so the result has one entry per card in card
// order. Comparing it with a full list therefore checks the number of cards and their order as
// well as the values.
Strings field(const Json& cards, const char* name) {
    Strings out;
    for (const auto& card : cards) out.push_back(card.value(name, std::string()));
    return out;
}

// The first system message whose content is a string, or an empty string when the body has no
// messages or none qualifies. The two predicates below search this text, so a request without a
// system prompt counts as neither kind.
std::string system_prompt(const fakes::RecordedRequest& request) {
    const Json body = request.json();
    if (!body.contains("messages")) return {};
    for (const auto& m : body["messages"])
        if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"].get<std::string>();
    return {};
}

// Chat calls are told apart only by a phrase in their system prompt. If the server's prompt loses
// that phrase, the fake answers the call with an empty object and calls() no longer counts it, so
// prompt and phrase must change together.
bool is_answer_call(const fakes::RecordedRequest& r) { return system_prompt(r).find("grounded answerer") != std::string::npos; }
bool is_rewrite_call(const fakes::RecordedRequest& r) {
    return system_prompt(r).find("retrieval query rewriter") != std::string::npos;
}

// Fixture with a scriptable chat endpoint. The route reads the reply fields below at each request,
// so a test can change them between two searches without installing the route again.
class SearchOverHttp : public RetrievalHttpTest {
protected:
    // The fake's chat answers: rewrites and answers as the test sets them, anything else (graph
    // extraction of new notes) an empty JSON object.
    void SetUp() override {
        RetrievalHttpTest::SetUp();
        fake.route("POST", "/v1/chat/completions", [this](const fakes::RecordedRequest& request) {
            // Held for the whole reply, so concurrent chat calls take turns reading the reply
            // fields.
            std::lock_guard lock(mutex);
            std::string content = "{}";
            if (is_answer_call(request)) {
                // The status applies to answer calls alone. Rewrites and graph extraction still
                // get 200, so a test that makes answering fail leaves the earlier steps working.
                if (answer_status != 200) return fakes::Reply::json(answer_status, fakes::openai_error("refused"));
                content = dump_json(answer_reply);
            } else if (is_rewrite_call(request)) {
                content = dump_json(rewrite_reply);
            }
            return fakes::Reply::json(200, fakes::openai_chat_completion(content, "gpt-4o-mini"));
        });
    }
    // Counts over the fake's recorded requests, so what it returns covers the test up to now.
    // Tests that care about one search compare the count before and after it.
    std::size_t calls(bool (*kind)(const fakes::RecordedRequest&)) const {
        auto all = fake.requests_to("/v1/chat/completions");
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), kind));
    }
    // Notes written and indexed straight through the store functions (keyword rows only).
    std::string seeded(const std::string& title, const std::string& body) {
        // The row and its chunks are in place when this returns, so tests using only seeded notes
        // need no await_indexing. The ids returned by add_note tie the chunks to the document and
        // version they belong to.
        const Doc doc = rows->add_note(account.vault_id, {.title = title, .body = body});
        indexing::ChunkIndexTarget target{doc.doc_id, doc.version_id, account.vault_id, "note", "en", title};
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a string.
        EXPECT_TRUE(indexing::index_text_chunks(*server->pool(), nullptr, target, body));
        return doc.doc_id;
    }

    std::mutex mutex;
    // By default a rewrite call gets a well-formed reply that adds no variant, so tests not about
    // rewriting search with their own words.
    Json rewrite_reply = Json{{"rewrites", Json::array()}};
    // Sent as the text of the chat completion. Without an "answer" member it is an unreadable
    // answer, so a test that wants a grounded reply must set it first.
    Json answer_reply = Json::object();
    int answer_status = 200;
};

TEST_F(SearchOverHttp, KeywordOnlySearchWithoutAnEmbedder) {
    // Must come before the notes are created: the job workers then find no embedder and write
    // keyword rows only, which the count of chunk_vectors below confirms.
    server->state().providers->store(empty_registry());
    const auto heron = create_note("Herons", "Herons stand still in the shallows.");
    create_note("Pond life", "Frogs and reeds.");
    // Indexing runs in background jobs. A search sent before both notes are done could miss one of
    // them.
    await_indexing(2);
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM chunk_vectors"), 0);

    auto found = search(Json{{"query", "herons"}});
    ASSERT_EQ(found.status, 200u) << found.body;
    EXPECT_EQ(found.header("content-type"), "application/json");
    const Json body = found.json();
    // Exactly the two members query_id and cards; a new top-level member in the response fails
    // here.
    EXPECT_EQ(body.size(), 2u);
    EXPECT_TRUE(is_uuid_text(body["query_id"].get<std::string>()));
    ASSERT_EQ(body["cards"].size(), 1u);
    const Json& card = body["cards"][0];
    EXPECT_EQ(card["doc_id"], heron);
    EXPECT_EQ(card["source"], "keyword");
    EXPECT_EQ(card["result_type"], "chunk");
    EXPECT_EQ(card["title"], "Herons");
    EXPECT_EQ(card["snippet"], "Herons stand still in the shallows.");
    EXPECT_EQ(card["note_type"], "standard");
    EXPECT_EQ(card["evidence_tier"], "high");
    EXPECT_EQ(card["evidence_tier_reason"], "User note");
    EXPECT_EQ(card["evidence_tier_version"], "v1");
    EXPECT_EQ(card["anchors"][0]["chunk_id"], card["chunk_id"]);
    // The member has to be present with a null value. Leaving it out is not the same thing, as a
    // const Json must not be indexed with a missing key.
    EXPECT_EQ(card["anchors"][0]["start_offset"], Json(nullptr));
    // Matched terms are given in lower case, while the highlight keeps the spelling of the note:
    // the query "herons" marks "Herons" as [[Herons]].
    EXPECT_EQ(card["why"]["fts"]["matched_terms"], Json::array({"herons"}));
    EXPECT_EQ(card["why"]["fts"]["highlighted_snippet"], "[[Herons]] stand still in the shallows.");
    EXPECT_FALSE(card["why"].contains("vector"));
    // The boosts object is present even when no boost applied, unlike "vector", which is left out
    // when no vector search took part.
    EXPECT_EQ(card["why"]["boosts"], Json::object());
    EXPECT_TRUE(card["created_at"].is_number_integer());

    // The same query that just succeeded is refused here, because semantic mode has no keyword
    // results to fall back on.
    auto semantic = search(Json{{"query", "herons"}, {"mode", "semantic"}});
    EXPECT_EQ(semantic.status, 503u);
    EXPECT_EQ(semantic.json()["error"]["message"],
              "Service unavailable: Vector retrieval is required but not available. Configure sqlite-vec and an "
              "embedding provider.");
}

TEST_F(SearchOverHttp, HybridSearchUsesTheVaultsVectors) {
    create_note("Herons", "Herons stand still in the shallows.");
    const auto pond = create_note("Pond life", "Frogs and reeds.");
    create_note("Weather", "Rain all week.");
    await_indexing(3);
    // One vector per note, as each body is short enough for a single chunk. The card counts below
    // rest on this, hence ASSERT.
    ASSERT_EQ(rows->count("SELECT COUNT(*) FROM chunk_vectors"), 3);
    // Taken after indexing, because embedding the notes uses the same endpoint. The later checks
    // look at the growth from this number, so they measure searches only.
    const std::size_t embeddings_before = fake.request_count("/v1/embeddings");

    auto found = search(Json{{"query", "Frogs and reeds."}});
    ASSERT_EQ(found.status, 200u) << found.body;
    const Json cards = found.json()["cards"];
    ASSERT_EQ(cards.size(), 3u);  // every chunk is a neighbour; only the pond matches its words too
    EXPECT_EQ(cards[0]["doc_id"], pond);
    EXPECT_EQ(cards[0]["source"], "hybrid");
    // The query is the pond note's body word for word, so both get the same vector and the
    // similarity is 1. The tolerance leaves room for floating-point rounding.
    EXPECT_NEAR(cards[0]["why"]["vector"]["similarity_score"].get<double>(), 1.0, 1e-4);
    EXPECT_TRUE(cards[0]["why"].contains("fts"));
    // The card found both ways comes first; the other two notes share no word with the query and
    // are there as vector neighbours only.
    EXPECT_EQ(field(cards, "source"), (Strings{"hybrid", "semantic", "semantic"}));
    // One search embeds its query in exactly one request.
    EXPECT_EQ(fake.request_count("/v1/embeddings"), embeddings_before + 1);

    // Rewrites add query variants; their vectors come back from one batched request.
    auto rewritten = search(Json{{"query", "Frogs and reeds."}, {"query_rewrites", Json::array({"pond life", "reeds"})}});
    ASSERT_EQ(rewritten.status, 200u) << rewritten.body;
    EXPECT_EQ(rewritten.json()["cards"][0]["doc_id"], pond);
    EXPECT_EQ(fake.request_count("/v1/embeddings"), embeddings_before + 2);

    // The capital in "Semantic" is deliberate: the mode is matched without regard to case. The
    // query is the text of the weather note, so that note must rank first.
    auto semantic = search(Json{{"query", "Rain all week."}, {"mode", "Semantic"}});
    ASSERT_EQ(semantic.status, 200u) << semantic.body;
    EXPECT_EQ(semantic.json()["cards"][0]["title"], "Weather");
    EXPECT_EQ(field(semantic.json()["cards"], "source"), (Strings{"semantic", "semantic", "semantic"}));

    // The embedding service failing: hybrid goes on with keywords; semantic-only is
    // unavailable.
    fake.route("POST", "/v1/embeddings",
               [](const fakes::RecordedRequest&) { return fakes::Reply::json(400, fakes::openai_error("down")); });
    auto degraded = search(Json{{"query", "Frogs and reeds."}});
    ASSERT_EQ(degraded.status, 200u) << degraded.body;
    // The same query gave three cards while embeddings worked. Without vectors only the pond note
    // is left, the one that contains the words.
    EXPECT_EQ(field(degraded.json()["cards"], "source"), Strings{"keyword"});
    auto failed = search(Json{{"query", "Frogs and reeds."}, {"mode", "semantic"}});
    EXPECT_EQ(failed.status, 503u);
    // The text differs from the one for a server with no embedder at all: here a provider is
    // configured and its call failed.
    EXPECT_EQ(failed.json()["error"]["message"],
              "Service unavailable: Semantic retrieval is unavailable because the embedding provider failed at "
              "runtime.");
}

// Semantic-only retrieval whose embedding provider fails at run time, whether the service
// refuses or nothing listens on its port: both routes answer 503 with the reason, and
// hybrid search still answers with the keyword cards.
TEST_F(SearchOverHttp, SemanticOnlyWithAFailingEmbeddingProviderIsUnavailable) {
    // The note contains both words of the query used below, so keyword search has a card to return
    // once embeddings are broken.
    create_note("River log", "The alpha river floods in spring.");
    await_indexing(1);
    std::string dead_url;
    {
        // This server exists only to obtain a port. It is destroyed at the end of the block, so
        // dead_url then names an address where connections fail; using it inside the block would
        // still reach a listener.
        fakes::FakeLlmServer gone;
        dead_url = gone.openai_base_url();
    }
    // Compared with the whole response body, so both routes must give the same code and message
    // and no further members.
    const Json unavailable = Json{
        {"error", Json{{"code", "SERVICE_UNAVAILABLE"},
                       {"message", "Service unavailable: Semantic retrieval is unavailable because the embedding "
                                   "provider failed at runtime."}}}};
    struct Case {
        std::string name;
        // A function rather than a reply, since the two failures are made in different places: one
        // replaces a route of the fake, the other replaces the server's provider registry.
        std::function<void()> break_embeddings;
    };
    // The order matters because no case undoes its change. After the second one the server talks
    // to the dead address, so a refusal by the fake could no longer be reached if the two were
    // swapped.
    const Case cases[] = {
        {"the service refuses",
         [&] {
             fake.route("POST", "/v1/embeddings",
                        [](const fakes::RecordedRequest&) { return fakes::Reply::json(500, fakes::openai_error("down")); });
         }},
        {"nothing listens",
         [&] {
             server->state().providers->store(testing::registry_of(std::make_shared<llm::OpenAiCompatibleProvider>(
                 llm::OpenAiCompatibleProvider("test-key").with_base_url(dead_url))));
         }},
    };
    // Used unchanged for both routes. Skipping the rewrite keeps the chat provider out of the
    // search, so the 503 can only come from the embedding step.
    const Json semantic{{"query", "alpha river"}, {"mode", "semantic"}, {"skip_query_rewrite", true}};
    for (const auto& c : cases) {
        c.break_embeddings();
        auto searched = search(semantic);
        EXPECT_EQ(searched.status, 503u) << c.name;
        EXPECT_EQ(searched.json(), unavailable) << c.name;
        auto answered = answer(semantic);
        EXPECT_EQ(answered.status, 503u) << c.name;
        EXPECT_EQ(answered.json(), unavailable) << c.name;
        // No mode is given, which means hybrid. It must survive the very failure that made the
        // semantic requests above unavailable.
        auto hybrid = search(Json{{"query", "alpha river"}, {"skip_query_rewrite", true}});
        ASSERT_EQ(hybrid.status, 200u) << c.name << " " << hybrid.body;
        EXPECT_EQ(field(hybrid.json()["cards"], "source"), Strings{"keyword"}) << c.name;
    }
}

TEST_F(SearchOverHttp, AServiceThatRenamesItsModelStillFindsItsVectors) {
    // Services may answer with a variant of the model name asked for; documents and queries
    // must land in the same vector space all the same.
    fake.route("POST", "/v1/embeddings", [](const fakes::RecordedRequest& request) {
        // The embeddings API accepts either one string or an array of strings as input. Both forms
        // are read, so the reply holds one vector for each text sent.
        Strings inputs;
        const Json sent = request.json();
        if (sent["input"].is_string())
            inputs.push_back(sent["input"].get<std::string>());
        else
            for (const auto& item : sent["input"]) inputs.push_back(item.get<std::string>());
        // The reply names a model other than the one the server asked for, and that is the
        // condition under test.
        return fakes::Reply::json(200, fakes::openai_embeddings(inputs, 1536, "text-embedding-3-small-v2"));
    });
    const auto herons = create_note("Field notes", "Herons stand in the shallows.");
    create_note("Other notes", "Otters slide down the muddy bank.");
    await_indexing(2);
    auto found = search(Json{{"query", "Herons stand in the shallows."}, {"mode", "semantic"}});
    ASSERT_EQ(found.status, 200u) << found.body;
    // Both notes are neighbours of the query. If documents and queries were filed under different
    // model names, the search would find no vectors to compare with.
    ASSERT_EQ(found.json()["cards"].size(), 2u);
    EXPECT_EQ(found.json()["cards"][0]["doc_id"], herons);
    // The stored name is the one requested, without the "-v2" of the reply, for both notes.
    EXPECT_EQ(rows->count("SELECT COUNT(*) FROM vector_ref WHERE embedding_model_id = 'text-embedding-3-small'"), 2);
}

TEST_F(SearchOverHttp, GraphAndMetadataHits) {
    const auto field_day = create_note("Field day", "We walked along the river.");
    await_indexing(1);
    // The query word "ardea" occurs in this entity's alias and nowhere in the note, so the note
    // can be reached only through the mention added next.
    const auto heron = rows->add_entity(account.vault_id, "Grey Heron", {{"ardea", true}});
    rows->mention(heron, field_day);
    // The query word is in the title and the address but not in the description, yet the card's
    // snippet is the description.
    const auto web = rows->add_source(account.vault_id, {.title = "Ardea cinerea", .url = "https://birds.example/ardea",
                                                         .description = "A wading bird."})
                         .doc_id;
    // Keyword mode leaves out vectors, not the graph and metadata lookups: both kinds of hit are
    // expected under it.
    auto found = search(Json{{"query", "ardea"}, {"skip_query_rewrite", true}, {"mode", "keyword"}});
    ASSERT_EQ(found.status, 200u) << found.body;
    // Keyed by document so the checks do not depend on how a graph hit ranks against a metadata
    // hit.
    std::map<std::string, Json> by_id;
    const Json cards = found.json()["cards"];
    for (const auto& card : cards) by_id[card["doc_id"].get<std::string>()] = card;
    ASSERT_TRUE(by_id.contains(field_day)) << field_day << " " << found.body;
    const Json& graph = by_id[field_day];
    EXPECT_EQ(graph["source"], "graph");
    EXPECT_EQ(graph["result_type"], "document");
    // A graph hit stands for the document as a whole, so it has no chunk to anchor to.
    EXPECT_FALSE(graph.contains("anchors"));
    EXPECT_EQ(graph["why"]["graph_boost_entity"], "Grey Heron");
    EXPECT_EQ(graph["why"]["graph"]["entity_id"], heron);
    EXPECT_EQ(graph["why"]["graph"]["relation_path"], Json::array({"direct_entity_match"}));
    // The query named the entity itself, so no relation was followed: distance 0, and a path with
    // the single step direct_entity_match.
    EXPECT_EQ(graph["why"]["graph"]["hop_distance"], 0);
    ASSERT_TRUE(by_id.contains(web)) << found.body;
    const Json& source = by_id[web];
    EXPECT_EQ(source["doc_type"], "source");
    EXPECT_EQ(source["title"], "Ardea cinerea");
    EXPECT_EQ(source["snippet"], "A wading bird.");
    EXPECT_EQ(source["evidence_tier"], "medium");
    EXPECT_EQ(source["evidence_tier_reason"], "Web excerpt");
}

TEST_F(SearchOverHttp, PinnedExcludedAndLimits) {
    Strings ids;
    // More matching notes than the largest page of 100, so each count below is set by the limit
    // and not by a lack of notes.
    for (int i = 0; i < 120; ++i) ids.push_back(seeded("Heron " + std::to_string(i), "heron notes " + std::to_string(i)));
    const auto elsewhere = seeded("Fish", "only fish");
    // An absent limit and a null one differ: absent gives 30 cards, null gives 20. Numbers are
    // clamped to 1 through 100, so 0 becomes 1, 500 becomes 100 and 7 stays 7.
    struct Case {
        Json limit;  // null member, a number, or absent (discarded)
        std::size_t cards;
    } cases[] = {{Json::value_t::discarded, 30}, {Json(nullptr), 20}, {Json(0), 1}, {Json(500), 100}, {Json(7), 7}};
    for (const auto& c : cases) {
        Json body = Json{{"query", "heron"}};
        // The discarded value stands for leaving the member out of the request, which plain null
        // cannot express because null is a case of its own.
        if (!c.limit.is_discarded()) body["limit"] = c.limit;
        auto found = search(body);
        ASSERT_EQ(found.status, 200u) << found.body;
        EXPECT_EQ(found.json()["cards"].size(), c.cards) << dump_json(body);
    }

    // One pinned note matches the query and the other, the fish note, does not; the fish note is
    // excluded as well. The expected cards show that a pin wins over an exclusion and that pinned
    // documents use up places within the limit of 5.
    auto pinned = search(Json{{"query", "heron"},
                              {"limit", 5},
                              {"pinned_doc_ids", Json::array({elsewhere, ids[7]})},
                              {"excluded_doc_ids", Json::array({ids[0], ids[1], elsewhere})}});
    ASSERT_EQ(pinned.status, 200u) << pinned.body;
    const Json cards = pinned.json()["cards"];
    ASSERT_EQ(cards.size(), 5u);
    // Listed second among the pins but first in the result, since it also matches the query.
    EXPECT_EQ(cards[0]["doc_id"], ids[7]);
    EXPECT_EQ(cards[0]["is_pinned"], true);
    EXPECT_EQ(cards[1]["doc_id"], elsewhere);
    // The query never found this note, so its card is added for the pin alone and describes the
    // document, not a chunk.
    EXPECT_EQ(cards[1]["source"], "pinned");
    EXPECT_EQ(cards[1]["result_type"], "document");
    // The three places left go to ordinary hits, where the exclusions do apply.
    for (std::size_t i = 2; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i]["is_pinned"], false);
        EXPECT_NE(cards[i]["doc_id"], ids[0]);
        EXPECT_NE(cards[i]["doc_id"], ids[1]);
    }
}

TEST_F(SearchOverHttp, Filters) {
    auto project = server->post("/api/v1/projects", Json{{"name", "Birds"}}, account.token);
    ASSERT_LT(project.status, 300u) << project.body;
    const std::string project_id = project.json()["project_id"];
    // Every note in this test contains the word "heron", so the query matches all of them and the
    // filters alone decide which titles come back.
    const auto plain = create_note("Heron plain", "heron");
    const auto tagged = create_note("Heron tagged", "heron", Json{{"tags", Json::array({"birds"})}});
    const auto in_project = create_note("Heron project", "heron", Json{{"project_id", project_id}});
    // No language is passed with the note. Its Korean sentence is what puts it under "ko", which
    // the language filter below relies on.
    const auto korean = create_note("Heron ko", "heron \xEC\x99\x9C\xEA\xB0\x80\xEB\xA6\xAC\xEA\xB0\x80 "
                                                "\xEC\x97\xB0\xEB\xAA\xBB\xEC\x97\x90\xEC\x84\x9C "
                                                "\xEA\xB8\xB0\xEB\x8B\xA4\xEB\xA6\xB0\xEB\x8B\xA4");
    // Four notes went through the API. The two insight notes below are written with SQL, which
    // queues no job, so they are not counted here and are chunked by hand.
    await_indexing(4);
    // Two insight notes (the insights subsystem writes them; here plain SQL): one the user
    // kept (active), one still a draft.
    const auto kept = rows->add_note(account.vault_id, {.title = "Heron insight", .body = "heron", .note_type = "insight",
                                                        .source_type = "generated"});
    rows->add_insight(kept.doc_id, "active", "manual");
    const auto draft = rows->add_note(account.vault_id, {.title = "Heron draft", .body = "heron", .note_type = "insight",
                                                         .source_type = "generated"});
    rows->add_insight(draft.doc_id, "draft", "manual");
    for (const auto& doc : {kept, draft}) {
        // The chunks carry the title "Heron", while the expected cards say "Heron insight" and
        // "Heron draft": a card's title comes from the document row.
        indexing::ChunkIndexTarget target{doc.doc_id, doc.version_id, account.vault_id, "note", "en", "Heron"};
        ASSERT_TRUE(indexing::index_text_chunks(*server->pool(), nullptr, target, "heron"));
    }

    // Returns the titles sorted, so ranking plays no part in the comparison and the expected lists
    // must be written in alphabetical order.
    auto titles = [&](const Json& filters) {
        auto found = search(Json{{"query", "heron"}, {"filters", filters}, {"mode", "keyword"}});
        EXPECT_EQ(found.status, 200u) << found.body;
        Strings out = field(found.json()["cards"], "title");
        std::sort(out.begin(), out.end());
        return out;
    };
    // Global scope drops just the project's note, while project scope adds that note to the global
    // ones. verified_only keeps the active insight and leaves out the draft and the ordinary
    // notes; set to false it filters nothing. A date of blanks counts as no date, and "KO" matches
    // the stored "ko". Excluding "manual" leaves the two generated notes, so notes created through
    // the API count as manual.
    struct Case {
        Json filters;
        Strings titles;
    } cases[] = {
        {Json::object(),
         {"Heron draft", "Heron insight", "Heron ko", "Heron plain", "Heron project", "Heron tagged"}},
        {Json{{"tags", Json::array({"birds"})}}, {"Heron tagged"}},
        {Json{{"scope_mode", "global"}}, {"Heron draft", "Heron insight", "Heron ko", "Heron plain", "Heron tagged"}},
        {Json{{"scope_mode", "project"}, {"project_id", project_id}},
         {"Heron draft", "Heron insight", "Heron ko", "Heron plain", "Heron project", "Heron tagged"}},
        {Json{{"language_codes", Json::array({"KO"})}}, {"Heron ko"}},
        {Json{{"doc_types", Json::array({"source"})}}, {}},
        {Json{{"verified_only", true}}, {"Heron insight"}},
        {Json{{"verified_only", false}, {"date_from", "   "}},
         {"Heron draft", "Heron insight", "Heron ko", "Heron plain", "Heron project", "Heron tagged"}},
        {Json{{"date_from", "2100-01-01T00:00:00Z"}}, {}},
        {Json{{"exclude_source_type", "manual"}}, {"Heron draft", "Heron insight"}},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(c.filters), c.titles) << dump_json(c.filters);
    (void)plain;
    (void)tagged;
    (void)in_project;
    (void)korean;
}

// Bounds and stored times in any year compare in time order, past both ends of the
// clock's 64-bit nanoseconds (1677 and 2262): no year wraps around to another.
TEST_F(SearchOverHttp, DateFiltersHoldEveryYear) {
    // No vectors are needed here: the searches use keyword mode, so the notes are indexed without
    // an embedder.
    server->state().providers->store(empty_registry());
    create_note("Wren today", "wren");
    await_indexing(1);
    for (const auto& [title, created] : {std::pair{"Wren 1600", "1600-06-01T00:00:00+00:00"},
                                         std::pair{"Wren 2500", "2500-06-01T00:00:00+00:00"}}) {
        // The creation time is written straight into the row, which is how a note comes to date
        // from 1600 or 2500.
        const Doc doc = rows->add_note(account.vault_id, {.title = title, .body = "wren", .created_at = created});
        indexing::ChunkIndexTarget target{doc.doc_id, doc.version_id, account.vault_id, "note", "en", title};
        ASSERT_TRUE(indexing::index_text_chunks(*server->pool(), nullptr, target, "wren"));
    }
    // Both bounds are inclusive: from 2500-06-01T00:00:00Z still finds the note stored at that
    // instant, and one second later finds nothing. Offsets count too: 1500-01-01T00:00:00+14:00 is
    // 10:00 UTC on the last day of 1499.
    struct Case {
        std::optional<std::string> from, to;
        unsigned status;  // 400: a range that ends before it starts
        Strings titles;
    };
    const Strings all = {"Wren 1600", "Wren 2500", "Wren today"};
    // The range from 2300 to 2200 shows what wrapping would do. 64 bits of nanoseconds span about
    // 584 years, so 2300 would turn into roughly 1715, which lies before 2200, and the reversed
    // range would pass as valid.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 200, all},
        {"2999-01-01T00:00:00Z", std::nullopt, 200, {}},
        {"2300-01-01T00:00:00Z", std::nullopt, 200, {"Wren 2500"}},
        {"2500-06-01T00:00:00Z", std::nullopt, 200, {"Wren 2500"}},
        {"2500-06-01T00:00:01Z", std::nullopt, 200, {}},
        {"1677-01-01T00:00:00Z", std::nullopt, 200, {"Wren 2500", "Wren today"}},
        {std::nullopt, "2300-01-01T00:00:00Z", 200, {"Wren 1600", "Wren today"}},
        {std::nullopt, "1600-06-01T00:00:00+00:00", 200, {"Wren 1600"}},
        {std::nullopt, "1600-05-31T23:59:59Z", 200, {}},
        {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", 200, all},
        {"1500-01-01T00:00:00+14:00", "1700-01-01T00:00:00-14:00", 200, {"Wren 1600"}},
        {"2300-01-01T00:00:00Z", "2200-01-01T00:00:00Z", 400, {}},
        {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", 400, {}},
    };
    for (const Case& c : cases) {
        Json filters = Json::object();
        // An unset bound is left out of the filters altogether, so the first case searches with an
        // empty filter object.
        if (c.from) filters["date_from"] = *c.from;
        if (c.to) filters["date_to"] = *c.to;
        auto found = search(Json{{"query", "wren"}, {"filters", filters}, {"mode", "keyword"}});
        ASSERT_EQ(found.status, c.status) << dump_json(filters) << ": " << found.body;
        if (c.status == 400) {
            EXPECT_EQ(found.json()["error"]["message"],
                      "Bad request: Invalid date range: date_from must be before or equal to date_to")
                << dump_json(filters);
            // A refusal carries an error and no cards, so the title check below does not apply.
            continue;
        }
        Strings titles = field(found.json()["cards"], "title");
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(titles, c.titles) << dump_json(filters);
    }
}

TEST_F(SearchOverHttp, RefusalsAndTheirTexts) {
    // Exactly at the limit of 2000 characters; the case below adds one more to cross it.
    const std::string query_2000(2000, 'q');
    std::string korean_2000;
    // Each of these characters takes three bytes in UTF-8, so the text has 2000 characters but
    // 6000 bytes. It passes the character limit and is caught by the separate byte limit.
    for (int i = 0; i < 2000; ++i) korean_2000 += "\xEA\xB0\x80";
    // Bodies are raw text because one case is cut-off JSON. A value that parses but is not
    // acceptable gives 400, as does broken JSON; a missing query or a value of the wrong type
    // gives 422. The last case is accepted: the session mode is trimmed and matched without regard
    // to case, and null pins are allowed.
    struct Case {
        std::string body;
        unsigned status;
        std::string text;  // the error message, or a prefix of a plain-text refusal
    } cases[] = {
        {R"({"query":"   "})", 400, "Bad request: Query is required"},
        {dump_json(Json{{"query", query_2000 + "q"}}), 400,
         "Bad request: query exceeds maximum length of 2000 characters"},
        {dump_json(Json{{"query", korean_2000}}), 400, "Bad request: Query text too long (max 2000 bytes)"},
        {R"({"query":"heron","session_mode":" "})", 400, "Bad request: Invalid session_mode: empty"},
        {R"({"query":"heron","session_mode":" coaching "})", 400, "Bad request: Invalid session_mode: coaching"},
        {R"({"query":"heron","mode":"vector"})", 400, "Bad request: Invalid mode: vector"},
        {R"({"query":"heron","filters":{"date_from":"2024-01-01"}})", 400,
         "Bad request: Invalid date_from: must be RFC3339"},
        {R"({"query":"heron","filters":{"date_from":"2024-02-01T00:00:00Z","date_to":"2024-01-01T00:00:00Z"}})", 400,
         "Bad request: Invalid date range: date_from must be before or equal to date_to"},
        {R"({"query":"heron","filters":{"scope_mode":"project"}})", 400,
         "Bad request: project_id is required when scope_mode=project"},
        {R"({"query":"heron","filters":{"verified_only":null}})", 422, "Failed to deserialize the JSON body"},
        {R"({"query":"heron","limit":-1})", 422, "Failed to deserialize the JSON body"},
        {R"({"query":"heron","mode":null})", 422, "Failed to deserialize the JSON body"},
        {R"({"limit":3})", 422, "Failed to deserialize the JSON body"},
        {R"({"query":)", 400, ""},
        {R"({"query":"heron","session_mode":" Writer ","pinned_doc_ids":null})", 200, ""},
    };
    for (const auto& c : cases) {
        auto response = server->request("POST", "/api/v1/retrieval/search", c.body, {}, account.token);
        EXPECT_EQ(response.status, c.status) << c.body << " -> " << response.body;
        // The accepted case has no error to read, and the cut-off JSON has no fixed text to
        // compare.
        if (c.status == 200 || c.text.empty()) continue;
        // A 422 body is plain text whose ending depends on the parser, so only its start is
        // compared. The 400 refusals are JSON with an exact message.
        if (c.status == 422)
            EXPECT_TRUE(response.body.starts_with(c.text)) << response.body;
        else
            EXPECT_EQ(response.json()["error"]["message"], c.text) << c.body;
    }
    // The body's form does not matter here: a content type other than JSON is turned away with
    // 415.
    auto text_plain = server->request("POST", "/api/v1/retrieval/search", "{}", {{"Content-Type", "text/plain"}},
                                      account.token);
    EXPECT_EQ(text_plain.status, 415u);
    EXPECT_EQ(server->post("/api/v1/retrieval/search", Json{{"query", "heron"}}).status, 401u);
    // A blank query is refused before the vault is looked up.
    const auto stranger = server->mint_token(new_uuid_v4(), "nobody@example.com");
    EXPECT_EQ(server->post("/api/v1/retrieval/search", Json{{"query", " "}}, stranger).status, 400u);
    // With real words in the query, the same token gets as far as the vault lookup and fails there
    // with 401.
    EXPECT_EQ(server->post("/api/v1/retrieval/search", Json{{"query", "heron"}}, stranger).status, 401u);
}

TEST_F(SearchOverHttp, SessionContextFromRecentUserMessages) {
    create_note("Heron", "herons fishing");
    await_indexing(1);
    const auto session = new_uuid_v4();
    // A session is a document of type think_session plus a row in think_session with the same
    // doc_id, and both are written here.
    rows->exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'think_session')", session,
               account.vault_id);
    rows->exec("INSERT INTO think_session (doc_id, topic, started_at) VALUES (?, 'Birds', 't')", session);
    // Five long user messages of four-byte characters: their context is cut to 2000 bytes.
    std::string long_text;
    // 120 characters of four bytes make 480 bytes a message, so five messages come to 2400 and
    // exceed the 2000 allowed. The cut has to keep whole characters for the text to stay valid
    // UTF-8.
    for (int i = 0; i < 120; ++i) long_text += "\xF0\x9F\x90\xA6";
    for (int i = 0; i < 5; ++i)
        rows->exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content) VALUES (?, ?, 'user', ?)",
                   new_uuid_v4(), session, long_text);
    auto found = search(Json{{"query", "herons"}, {"session_id", session}, {"session_mode", "analysis"}});
    ASSERT_EQ(found.status, 200u) << found.body;
    // The long context must neither fail the search nor push out the note that matches the query.
    EXPECT_EQ(found.json()["cards"].size(), 1u);
    // An id that names no session, and is not even a UUID, is not an error: the search runs
    // without context.
    auto elsewhere = search(Json{{"query", "herons"}, {"session_id", "not-a-session"}});
    ASSERT_EQ(elsewhere.status, 200u) << elsewhere.body;
    EXPECT_EQ(elsewhere.json()["cards"].size(), 1u);
}

TEST_F(SearchOverHttp, KoreanQueriesAreRewritten) {
    seeded("Travel", "Seoul travel tips for spring");
    // 서울 관광 코스: its transliteration has no spelling variants, so the rewrite is the second variant.
    const std::string query = "\xEC\x84\x9C\xEC\x9A\xB8 \xEA\xB4\x80\xEA\xB4\x91 \xEC\xBD\x94\xEC\x8A\xA4";
    // The two rewrites differ only in case and spacing, as a model's repeated answer might.
    rewrite_reply = Json{{"rewrites", Json::array({"Seoul travel", "seoul   TRAVEL"})}};
    // The control: the Korean query shares no word with the English note, so without a rewrite
    // nothing is found and no rewrite call is made.
    auto skipped = search(Json{{"query", query}, {"skip_query_rewrite", true}, {"mode", "keyword"}});
    ASSERT_EQ(skipped.status, 200u) << skipped.body;
    EXPECT_TRUE(skipped.json()["cards"].empty());
    EXPECT_EQ(calls(is_rewrite_call), 0u);

    auto rewritten = search(Json{{"query", query}, {"mode", "keyword"}});
    ASSERT_EQ(rewritten.status, 200u) << rewritten.body;
    // The query is unchanged, so the note can only have been found through the rewritten words.
    EXPECT_EQ(field(rewritten.json()["cards"], "title"), Strings{"Travel"});
    ASSERT_EQ(calls(is_rewrite_call), 1u);
    const auto call = fake.requests_to("/v1/chat/completions");
    // Dereferencing is sound because the count just above stopped the test unless one such call
    // was recorded.
    const auto rewrite = *std::find_if(call.begin(), call.end(), is_rewrite_call);
    // The messages are searched in their serialized form, where quotes are escaped. That is why
    // the marker expected below contains backslashes.
    const std::string prompt = dump_json(rewrite.json()["messages"]);
    EXPECT_NE(prompt.find("one concise Korean rewrite and one natural English rewrite"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("[QUOTED_CONTENT_START type=\\\"query\\\"]"), std::string::npos) << prompt;

    // A provider error costs the search nothing.
    fake.script("POST", "/v1/chat/completions", fakes::Reply::json(400, fakes::openai_error("no")));
    EXPECT_EQ(search(Json{{"query", query}, {"mode", "keyword"}}).status, 200u);
}

TEST_F(SearchOverHttp, GroundedAnswersWithCitations) {
    const auto heron = create_note("Herons", "Herons stand still in the shallows and wait for fish.");
    const auto pond = create_note("Ponds", "Ponds hold fish, frogs and reeds.");
    await_indexing(2);
    // The reply is untidy on purpose: spaces around the answer, an id that was not retrieved, a
    // repeated id, and a confidence with a capital and spaces. What reaches the client is trimmed,
    // has the single citation of the heron note, and says "high".
    answer_reply = Json{{"answer", "  Herons wait for fish. "},
                        {"citation_doc_ids", Json::array({"not-retrieved", heron, heron})},
                        {"confidence", " High "}};
    auto answered = answer(Json{{"query", "fish"}, {"mode", "keyword"}});
    ASSERT_EQ(answered.status, 200u) << answered.body;
    const Json body = answered.json();
    EXPECT_EQ(body["answer"], "Herons wait for fish.");
    ASSERT_EQ(body["citations"].size(), 1u);
    EXPECT_EQ(body["citations"][0]["doc_id"], heron);
    EXPECT_EQ(body["citations"][0]["title"], "Herons");
    EXPECT_EQ(body["confidence"], "high");
    EXPECT_TRUE(body.contains("model"));
    EXPECT_EQ(body["used_fallback"], false);
    // Collected in iteration order, so the comparison fixes the order of the members in the
    // response and not just their names.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Strings{"answer", "citations", "query_id", "confidence", "model", "used_fallback"}));

    const auto calls_made = fake.requests_to("/v1/chat/completions");
    const auto call = *std::find_if(calls_made.begin(), calls_made.end(), is_answer_call);
    const Json request = call.json();
    // The question and the sources travel in the last message, after the system prompt.
    const std::string user = request["messages"].back()["content"];
    EXPECT_TRUE(user.starts_with("Question: fish\n\nSources:\n[QUOTED_CONTENT_START doc_id=\""))
        << user;
    EXPECT_NE(user.find("doc_id=\"" + heron + "\" doc_type=\"note\" title=\"Herons\"]"), std::string::npos);
    EXPECT_NE(user.find("doc_id=\"" + pond + "\""), std::string::npos);
    EXPECT_TRUE(user.ends_with("Return citation_doc_ids using only doc_id values that appear in Sources.")) << user;
    // The temperature is compared with a tolerance because 0.2 has no exact binary form and may
    // have passed through a narrower type.
    EXPECT_NEAR(request.value("temperature", 0.0), 0.2, 1e-6);

    // Citing nothing retrieved: the first three results, not a fallback.
    answer_reply = Json{{"answer", "Unsure."}, {"citation_doc_ids", Json::array({"x"})}, {"confidence", "certain"}};
    auto uncited = answer(Json{{"query", "fish"}, {"skip_query_rewrite", true}});
    ASSERT_EQ(uncited.status, 200u) << uncited.body;
    // Two and not three, since the vault holds only two notes.
    EXPECT_EQ(uncited.json()["citations"].size(), 2u);
    EXPECT_EQ(uncited.json()["used_fallback"], false);
    // "certain" is not an accepted confidence, so the member is left out instead of being passed
    // on.
    EXPECT_FALSE(uncited.json().contains("confidence"));

    // A provider failure and an unreadable answer both give the fallback with citations.
    struct Case {
        // The first case fails by its HTTP status. The second is a successful call whose JSON has
        // citations but no "answer".
        int status;
        Json reply;
    } failures[] = {{400, Json::object()}, {200, Json{{"citation_doc_ids", Json::array({heron})}}}};
    for (const auto& f : failures) {
        answer_status = f.status;
        answer_reply = f.reply;
        // The limit is 1 but two citations are expected: the answer route does not go below three
        // sources, and both notes contain "fish".
        auto fallback = answer(Json{{"query", "fish"}, {"limit", 1}});
        ASSERT_EQ(fallback.status, 200u) << fallback.body;
        const Json j = fallback.json();
        EXPECT_EQ(j["used_fallback"], true);
        EXPECT_EQ(j["confidence"], "low");
        EXPECT_FALSE(j.contains("model"));
        EXPECT_EQ(j["citations"].size(), 2u);
        EXPECT_TRUE(j["answer"].get<std::string>().starts_with("Relevant sources were found. Key references: "))
            << j["answer"];
    }
    answer_status = 200;

    // Nothing found: the fixed text without an LLM call.
    const std::size_t before = calls(is_answer_call);
    // Keyword mode is needed for an empty result: in hybrid mode every chunk is a vector neighbour
    // and something would be found.
    auto nothing = answer(Json{{"query", "zebras"}, {"mode", "keyword"}});
    ASSERT_EQ(nothing.status, 200u);
    EXPECT_EQ(nothing.json()["answer"],
              "I could not find enough direct evidence for this query yet. Try a more specific query.");
    EXPECT_EQ(nothing.json()["citations"], Json::array());
    EXPECT_EQ(calls(is_answer_call), before);
    // The same case for a Korean query, whose fixed text is expected to be in Korean. Without
    // skipping the rewrite there would be a chat call for it.
    auto korean = answer(Json{{"query", "\xEC\x96\xBC\xEB\xA3\xA9\xEB\xA7\x90 \xEC\x82\xAC\xEC\xA7\x84"}, {"skip_query_rewrite", true}, {"mode", "keyword"}});
    ASSERT_EQ(korean.status, 200u);
    EXPECT_TRUE(korean.json()["answer"].get<std::string>().starts_with("\xEC\xA7\x88\xEB\xAC\xB8")) << korean.body;

    // The padded query has 3 + 1995 + 3 = 2001 characters and is refused although it would have
    // 1995 once trimmed, so the length is checked with its spaces. A null query is a type error,
    // hence 422. The array is accepted because its elements are taken by position as query and
    // limit.
    struct Refusal {
        Json body;
        unsigned status;
    } refusals[] = {
        {Json{{"query", "  "}}, 400},
        {Json{{"query", std::string(3, ' ') + std::string(1995, 'q') + std::string(3, ' ')}}, 400},
        {Json{{"query", "fish"}, {"mode", "vector"}}, 400},
        {Json{{"query", nullptr}}, 422},
        {Json::array({"fish", 50}), 200},
    };
    for (const auto& r : refusals) EXPECT_EQ(answer(r.body).status, r.status) << dump_json(r.body);
}

TEST_F(SearchOverHttp, AnswerLimitBoundsTheSourceBlocks) {
    // More matches than the largest number of source blocks, so the limit alone decides how many
    // are sent.
    for (int i = 0; i < 15; ++i) seeded("Heron " + std::to_string(i), "heron fact " + std::to_string(i));
    answer_reply = Json{{"answer", "ok"}, {"citation_doc_ids", Json::array()}};
    // The number of sources is clamped to 3 through 12: a limit of 50 gives 12 and a limit of 1
    // gives 3. Null stands for the default of 8.
    struct Case {
        Json limit;
        std::size_t blocks;
    } cases[] = {{Json(50), 12}, {Json(1), 3}, {Json(nullptr), 8}};
    for (const auto& c : cases) {
        // Without this the search for the answer call below would find the one from the previous
        // round and count its blocks.
        fake.clear_log();
        auto answered = answer(Json{{"query", "heron"}, {"limit", c.limit}});
        ASSERT_EQ(answered.status, 200u) << answered.body;
        const auto calls_made = fake.requests_to("/v1/chat/completions");
        const auto call = std::find_if(calls_made.begin(), calls_made.end(), is_answer_call);
        ASSERT_NE(call, calls_made.end());
        const std::string user = call->json()["messages"].back()["content"];
        std::size_t blocks = 0;
        // Counts the opening markers in the prompt, one for each source. Starting again at pos + 1
        // steps past the marker just found; starting at pos would find it forever.
        for (auto pos = user.find("[QUOTED_CONTENT_START"); pos != std::string::npos;
             pos = user.find("[QUOTED_CONTENT_START", pos + 1))
            ++blocks;
        EXPECT_EQ(blocks, c.blocks) << dump_json(c.limit);
        // The reply cites nothing, so the first three results are cited, whatever the number of
        // blocks.
        EXPECT_EQ(answered.json()["citations"].size(), 3u);
    }
}

// Opt-in (too long for CI): LUMETH_STRESS_SECONDS=60 runs the mix for a minute. Searches and
// turns (whose retrieval has a 1.2 s budget) search the vault's vectors in chunk_vectors
// while notes are written; every answer is a success or a timed-out retrieval, and the
// server still answers at the end.
class MixedLoad : public RetrievalHttpTest {
protected:
    // The vector index leaves vaults under 512 vectors to chunk_vectors, as this mix means.
    void SetUp() override {
        // Set before the base set-up, so that the value is already there when the server starts.
        set_setting("LUMETH_VECTOR_INDEX_EXACT_BELOW", "512");
        RetrievalHttpTest::SetUp();
    }
    void TearDown() override {
        // The reverse of the set-up: the base is taken down first, and then the setting is cleared
        // so that it does not carry over into later tests.
        RetrievalHttpTest::TearDown();
        clear_setting("LUMETH_VECTOR_INDEX_EXACT_BELOW");
    }
};

TEST_F(MixedLoad, SearchesTurnsAndWritesFromManyClients) {
    const auto seconds = setting("LUMETH_STRESS_SECONDS");
    // Checked before any note is created, so an ordinary run costs no more than the fixture.
    if (!seconds) GTEST_SKIP() << "set LUMETH_STRESS_SECONDS to run the mixed load";
    // Below the vector index's threshold: searches read chunk_vectors itself.
    constexpr int kNotes = 300, kClients = 24;
    for (int i = 0; i < kNotes; ++i)
        create_note("Note " + std::to_string(i), "Herons wait in the shallows, note " + std::to_string(i) + ".");
    await_indexing(kNotes);

    // Guards statuses, which all client threads update.
    std::mutex mutex;
    std::map<unsigned, int> statuses;
    // The clock starts after indexing, so the whole period is load. The setting has to be a
    // number, as std::stoi throws otherwise.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(*seconds));
    // Declared after the mutex and the map the threads use. Locals are destroyed in reverse order,
    // so the threads are joined before either goes away, even if the test leaves early.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            // Each client has a session of its own, so turns from different clients do not meet in
            // one conversation.
            auto session = server->post("/api/v1/think-sessions", Json{{"topic", "Herons"}}, account.token);
            const std::string session_id = session.json().value("session_id", std::string());
            // The time is checked between requests only, so a request begun just before the end
            // still runs to completion and is counted.
            for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
                testing::HttpResponse r;
                // Adding the client number staggers the work: in round 0 the 24 clients split into
                // 8 searches, 8 turns and 8 writes, and each client then moves on through all
                // three kinds.
                switch ((c + round) % 3) {
                    case 0:
                        r = search(Json{{"query", "herons waiting " + std::to_string(round)}, {"mode", "hybrid"}});
                        break;
                    case 1:
                        r = server->post("/api/v1/think-sessions/" + session_id + "/generate",
                                         Json{{"message", "Where do herons wait?"}}, account.token);
                        break;
                    default:
                        r = server->post("/api/v1/notes", Json{{"title", "More"}, {"body", "Herons again."}},
                                         account.token);
                }
                // Taken after the response has arrived. Holding it during the request would make
                // the clients run one at a time.
                std::lock_guard lock(mutex);
                ++statuses[r.status];
            }
        });
    // Destroying a jthread joins it, so this waits for every client. Only then can statuses be
    // read without the lock.
    clients.clear();  // the server runs in this process: a crash ends the test here
    // 503 is what a retrieval that ran out of time returns. Every other status outside 200 and 201
    // fails, with the number of times it occurred.
    for (const auto& [status, n] : statuses)
        EXPECT_TRUE(status == 200 || status == 201 || status == 503) << n << " answers with status " << status;
    EXPECT_EQ(server->request("GET", "/api/v1/system/health").status, 200u);
}

}  // namespace
}  // namespace lumeth::retrieval::test
