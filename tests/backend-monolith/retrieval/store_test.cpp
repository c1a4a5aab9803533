// The four searches and the document loads on a real database with the vector extension:
// keyword search (ordering, scores, filters, and hostile queries that never raise an FTS5
// error), semantic search through the fake embedding service, metadata search over source
// rows, graph search over aliases and relations, and the hydration reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lumeth/backend/services/retrieval/graph.h"
#include "lumeth/backend/services/retrieval/hydration.h"
#include "lumeth/backend/services/retrieval/keyword.h"
#include "lumeth/backend/services/retrieval/metadata.h"
#include "lumeth/backend/services/retrieval/semantic.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/base/ids.h"
#include "backend-monolith/retrieval/fixture.h"

namespace lumeth::retrieval::test {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// Seeds the same four notes for each test and translates hits back to titles, so that expectations
// read as titles rather than random ids. A hit carries a version id, so a note has to go in
// through add() for titles() to know it.
class KeywordStore : public RetrievalStoreTest {
protected:
    // The base SetUp runs first because the lines after it need its rows and vault_id. The notes
    // differ on purpose: one title equals the query "heron", one title starts with it, and two
    // notes hold it only in the body. One note lies in a project, one is imported and one has no
    // source kind, which gives the filter cases something to tell apart.
    void SetUp() override {
        RetrievalStoreTest::SetUp();
        project = rows->add_project(vault_id);
        exact = add("Heron", "Unrelated text about wading birds.", {});
        field = add("Heron field notes", "heron heron heron", {.project_id = project});
        birds = add("Birds", "Grey heron waits.", {.source_type = "imported"});
        untyped = add("Untyped", "A heron without a source kind.", {.source_type = std::nullopt});
    }
    // Takes the note by value, so the title and body given here replace whatever the caller's
    // braces held, and the row and the index entry get the same text. The other fields, such as
    // project_id or source_type, pass through unchanged.
    std::string add(const std::string& title, const std::string& body, NoteRow note) {
        note.title = title;
        note.body = body;
        const Doc doc = rows->add_note(vault_id, note);
        index(doc, vault_id, "note", title, body, false);
        versions[doc.version_id] = title;
        return doc.doc_id;
    }
    // Keeps the order of the hits, so comparing the result also checks the ranking. The lookup
    // uses at(), which throws for a version that add() never recorded instead of yielding an empty
    // title.
    Strings titles(const std::vector<KeywordHit>& hits) const {
        Strings out;
        for (const auto& h : hits) out.push_back(versions.at(h.doc_version_id));
        return out;
    }

    std::string project, exact, field, birds, untyped;
    std::map<std::string, std::string> versions;
};

TEST_F(KeywordStore, TitleAndPhraseMatchesComeFirst) {
    auto hits = keyword_search(*pool, vault_id, "heron", std::nullopt, 10);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(titles(*hits), (Strings{"Heron", "Heron field notes", "Birds", "Untyped"}));
    // The expected values fit one over the position plus a bonus: 1/1 + 0.35 for the title equal
    // to the query, then 1/2 + 0.18, 1/3 + 0.18 and 1/4 + 0.18 for the others. A change in ranking
    // therefore changes the scores too.
    const float scores[] = {1.35f, 0.68f, 1.0f / 3 + 0.18f, 0.25f + 0.18f};
    for (std::size_t i = 0; i < hits->size(); ++i) EXPECT_FLOAT_EQ((*hits)[i].score, scores[i]) << i;
    EXPECT_EQ((*hits)[2].matched_terms, Strings{"heron"});
    EXPECT_TRUE((*hits)[2].phrase_match);
    // The mark goes around the word as it stands in the body, while the plain snippet on the same
    // hit stays free of brackets.
    EXPECT_EQ((*hits)[2].highlighted_snippet, "Grey [[heron]] waits.");
    EXPECT_EQ((*hits)[2].snippet, "Grey heron waits.");

    // A query that finds nothing is a success with an empty list. Callers can tell it from a
    // failed search, which carries an error.
    auto none = keyword_search(*pool, vault_id, "x y", std::nullopt, 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto other_vault = keyword_search(*pool, "another-vault", "heron", std::nullopt, 10);
    ASSERT_TRUE(other_vault);
    EXPECT_TRUE(other_vault->empty());
}

// The eight fillers hold neither query word and matter for the arithmetic. With them "heron" is in
// 6 of 14 notes; without them it would be in 6 of 6, and FTS5's bm25 gives a word found in more
// than half of the rows almost no weight.
TEST_F(KeywordStore, TitleWordsWeighMoreThanBodyWords) {
    // Neither row matches the title or the phrase, so bm25 orders them: with the title
    // weighted 6.0 and the body 1.6 the title hit wins over the shorter body-only row.
    for (int i = 0; i < 8; ++i) add("Filler " + std::to_string(i), "grass stones water wind sky", {});
    add("Pond", "a heron by", {});
    // The words stand in the reverse order of the query "heron pond", so this body does not count
    // as a phrase match and only the column weights decide.
    add("Notes", "pond, heron", {});
    auto hits = keyword_search(*pool, vault_id, "heron pond", std::nullopt, 10);
    ASSERT_TRUE(hits) << hits.error();
    Strings order = titles(*hits);
    // The notes from SetUp also contain "heron" and may appear among the hits. They are dropped
    // here, so the test fixes only the order of these two notes relative to each other.
    order.erase(std::remove_if(order.begin(), order.end(),
                               [](const std::string& t) { return t != "Pond" && t != "Notes"; }),
                order.end());
    EXPECT_EQ(order, (Strings{"Pond", "Notes"}));
}

// Runs one query under one filter at a time against the four seeded notes. The two project cases
// show that a list of projects adds to the global notes instead of replacing them: with
// "elsewhere" the three notes outside any project still come back, and only the note of the real
// project disappears. Excluding "manual" must keep the note whose kind is null, which a bare SQL
// inequality would drop, since comparing with NULL is not true.
TEST_F(KeywordStore, FiltersNarrowTheStatement) {
    struct Case {
        // Printed with a failure, since the loop reports every case from the same two lines.
        const char* name;
        KeywordFilter filter;
        Strings titles;
    } cases[] = {
        {"kinds", {.doc_types = Strings{"source"}}, {}},
        {"languages", {.language_codes = Strings{"ko"}}, {}},
        {"english", {.language_codes = Strings{"en"}}, {"Heron", "Heron field notes", "Birds", "Untyped"}},
        {"global", {.scope = scope::Global{}}, {"Heron", "Birds", "Untyped"}},
        {"project list", {.scope = Strings{project}}, {"Heron", "Heron field notes", "Birds", "Untyped"}},
        {"other project", {.scope = Strings{"elsewhere"}}, {"Heron", "Birds", "Untyped"}},
        {"source kind", {.source_type = "imported"}, {"Birds"}},
        {"excluded kind keeps notes without one", {.exclude_source_type = "manual"}, {"Birds", "Untyped"}},
    };
    // The expected titles are in rank order, so a filter may remove notes but must not reorder
    // those that remain.
    for (const auto& c : cases) {
        auto hits = keyword_search(*pool, vault_id, "heron", c.filter, 10);
        ASSERT_TRUE(hits) << c.name << ": " << hits.error();
        EXPECT_EQ(titles(*hits), c.titles) << c.name;
    }
}

// Asserts only that each search succeeds, not what it finds. The list mixes unbalanced quotes and
// brackets, bare operators, column filters, prefix stars, control bytes and non-ASCII text, each
// of which could become an FTS5 syntax error if it reached MATCH as typed.
TEST_F(KeywordStore, HostileQueriesNeverRaiseAnFts5Error) {
    const std::string hostile[] = {
        "\"", "\"\"", "\"unbalanced heron", "he\"ron", "a\"b\"c", "(", ")", "(heron", "heron)", "((()))",
        "AND", "OR", "NOT", "heron AND", "OR heron", "NOT heron", "heron NOT birds", "heron AND OR NOT pond",
        "NEAR(heron birds)", "NEAR(heron birds, 2)", "heron NEAR birds", "NEAR", "near(", "*", "heron*", "*heron",
        "**", "h*e*r*o*n", "title:heron", "body : heron", "{title body}: heron", "-heron", "+heron", "^heron",
        "heron + birds", "'; DROP TABLE chunk_fts; --", "\\", "%_", "heron\0birds"s, "\0"s, "\x01\x02heron\x1f",
        "heron\tbirds\npond\r", "h\xC3\xA9ron", "\xF0\x9F\x98\x80 heron", "\xE2\x80\x8Bheron", "[heron]", "heron:",
        ":heron", "\"heron\" \"birds\"", "col:\"x\"", "AND(", ")OR(", std::string(300, '"'), std::string(500, '('),
        "ab " + std::string(200, '*'), "\xC4\xB0stanbul", "I\xCC\x87", "\x7F\x7Fheron", "NOT NOT NOT",
    };
    for (const auto& query : hostile) {
        auto hits = keyword_search(*pool, vault_id, query, std::nullopt, 10);
        // EXPECT rather than ASSERT lets the loop go on, so one run lists every query that fails.
        EXPECT_TRUE(hits) << "query [" << query << "]: " << (hits ? "" : hits.error());
    }
}

// Vectors written straight into the table: near ones equal to the query's vector
// (distance 0), far ones its negation (distance 2).
class SemanticStore : public RetrievalStoreTest {
protected:
    // Builds the whole chain a semantic hit depends on: document, version, chunk, vector row and
    // the vector_ref row that names the model. The model argument goes only into vector_ref, so
    // two calls can store equal vectors that differ in nothing but their model. Returns the chunk
    // id, which the hits are compared by.
    std::string add_vector(const std::string& doc_type, bool near, const std::string& model = "text-embedding-3-small") {
        const Doc doc = doc_type == "source" ? rows->add_source(vault_id, {.title = "s"})
                                              : rows->add_note(vault_id, {.title = "n", .body = "b"});
        std::string version = doc.version_id;
        // When the new document comes without a version, one is made here, because the chunk and
        // vector rows both need a version id.
        if (version.empty()) {
            version = new_uuid_v4();
            rows->exec("INSERT INTO document_version (doc_version_id, doc_id) VALUES (?, ?)", version, doc.doc_id);
        }
        const std::string chunk = new_uuid_v4();
        rows->exec("INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, content_hash) "
                   "VALUES (?, ?, 0, 0, 1, 'h')",
                   chunk, version);
        // Uses the same generator and the same text as the query the tests send, so a near vector
        // matches the query's embedding exactly. Negating every component gives the opposite
        // vector.
        auto vector = fakes::fake_embedding(kQuery, indexing::kVectorDimensions);
        if (!near)
            for (auto& x : vector) x = -x;
        const std::string text = *indexing::vector_to_json_text(vector);
        // One connection serves both inserts. SQLite keeps last_insert_rowid per connection, so
        // the vector_ref insert has to follow the vector insert directly on the same connection,
        // or vector_rowid would point at another row.
        auto conn = pool->acquire();
        auto inserted = (*conn)->execute(
            "INSERT INTO chunk_vectors (chunk_id, embedding, doc_version_id, vault_id, doc_type, language_code, "
            "project_id, text) VALUES (?, ?, ?, ?, ?, 'en', 'global', ?)",
            chunk, text, version, vault_id, doc_type, "text of " + chunk);
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // a function that returns a string.
        EXPECT_TRUE(inserted) << inserted.error().message;
        (*conn)->execute("INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, embedding_dim, "
                         "vector_rowid) VALUES (?, ?, ?, ?, 1536, ?)",
                         new_uuid_v4(), chunk, chunk, model, (*conn)->last_insert_rowid());
        return chunk;
    }
    // Shared by add_vector and the searches. A test that searched for other text would lose the
    // distances of 0 and 2 that the expected scores rest on.
    static constexpr const char* kQuery = "where do herons wait";
};

TEST_F(SemanticStore, NearestFirstWithinFiltersAndTheQueryModel) {
    const auto near = add_vector("note", true);
    const auto far = add_vector("source", false);
    // Its vector equals the query's, so it would tie for first place if the search did not look at
    // the model.
    const auto other_model = add_vector("note", true, "older-model");
    QueryEmbedder embedder(*service().embedding, pool, vault_id);

    auto hits = semantic_search(embedder, *pool, vault_id, kQuery, std::nullopt, 10);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 2u);  // the vector of another model is left out
    EXPECT_EQ((*hits)[0].chunk_id, near);
    // The two scores fit 1 / (1 + distance): distance 0 gives 1, and distance 2 gives 1/3. The
    // second has a wider tolerance.
    EXPECT_NEAR((*hits)[0].score, 1.0f, 1e-5);
    EXPECT_EQ((*hits)[1].chunk_id, far);
    EXPECT_NEAR((*hits)[1].score, 1.0f / 3, 1e-3);
    EXPECT_EQ((*hits)[0].text, "text of " + near);

    auto sources = semantic_search(embedder, *pool, vault_id, kQuery, SemanticFilter{.doc_types = Strings{"source"}}, 10);
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(sources->front().chunk_id, far);
    // The vectors are stored with project_id 'global', so a filter on project "p" matches none of
    // them. Here a project list does not let global rows through, unlike the scope of the keyword
    // search.
    EXPECT_TRUE(semantic_search(embedder, *pool, vault_id, kQuery, SemanticFilter{.project_ids = Strings{"p"}}, 10)->empty());
    (void)other_model;
}

// Pins down that the kind filter works on the neighbours already fetched and does not widen the
// search. Eight notes at distance 0 fill all eight places, the source at distance 2 never enters,
// and the filter then leaves nothing. The result is an empty success even though a matching source
// exists.
TEST_F(SemanticStore, AKindFilterLooksOnlyAtTheNearestNeighbours) {
    for (int i = 0; i < 8; ++i) add_vector("note", true);
    add_vector("source", false);
    QueryEmbedder embedder(*service().embedding, pool, vault_id);
    // limit 1: k = 8, all notes; the source lies ninth.
    auto hits = semantic_search(embedder, *pool, vault_id, kQuery, SemanticFilter{.doc_types = Strings{"source"}}, 1);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits->empty());
}

TEST_F(SemanticStore, EmbeddingFailuresAreFailures) {
    // Replaces the fake's normal answer with a server error, so the search fails before it has a
    // query vector to compare.
    fake->script("POST", "/v1/embeddings", fakes::Reply::json(500, fakes::openai_error("down", "server_error")));
    QueryEmbedder embedder(*service().embedding, pool, vault_id);
    auto failed = semantic_search(embedder, *pool, vault_id, kQuery, std::nullopt, 10);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to embed query: ")) << failed.error();

    // No vault row exists under this id, so no owner can be found for it. The search has to report
    // an error rather than return an empty list, which would look like a vault without matches.
    QueryEmbedder orphan(*service().embedding, pool, "vault-without-owner");
    auto no_owner = semantic_search(orphan, *pool, "vault-without-owner", kQuery, std::nullopt, 10);
    ASSERT_FALSE(no_owner);
}

// A query answered with another number of vectors than one is refused, not guessed at.
TEST_F(SemanticStore, AQueryAnsweredWithAnotherCountIsRefused) {
    struct Case {
        // Only the number of strings matters: the fake returns one vector for each, so {} gives
        // none and {"a", "b"} gives two for a single query.
        std::vector<std::string> answered;
        std::string error;
    };
    const Case cases[] = {
        {{}, "Embedding provider returned no embedding for query"},
        {{"a", "b"}, "Embedding provider returned 2 embeddings but expected 1"},
    };
    for (const auto& c : cases) {
        // The reply has status 200 and vectors of the usual size, which leaves the count as the
        // only thing wrong with it.
        fake->script("POST", "/v1/embeddings",
                     fakes::Reply::json(200, fakes::openai_embeddings(c.answered, 1536, "text-embedding-3-small")));
        QueryEmbedder embedder(*service().embedding, pool, vault_id);
        auto failed = semantic_search(embedder, *pool, vault_id, kQuery, std::nullopt, 10);
        ASSERT_FALSE(failed) << c.error;
        EXPECT_EQ(failed.error(), c.error);
    }
}

class MetadataStore : public RetrievalStoreTest {};

// Of the five sources, three match "report" and survive: one by title, one by its URL and one
// inside a project. The deleted one and "Fish" stay out. The hits are looked up by id because
// their order is not part of what this first search promises.
TEST_F(MetadataStore, SourcesScoredAndMergedAcrossTexts) {
    const auto annual = rows->add_source(vault_id, {.title = "Annual Report"}).doc_id;
    // Has no title and only spaces as its description, which forces the fallbacks checked below:
    // the file name becomes the title and the URL becomes the snippet.
    const auto blank_description =
        rows->add_source(vault_id, {.title = std::nullopt, .url = "https://example.com/report", .file_name = "r.pdf",
                                    .description = "   "})
            .doc_id;
    const auto gone = rows->add_source(vault_id, {.title = "Report gone"}).doc_id;
    rows->delete_document(gone);
    const auto project = rows->add_project(vault_id);
    const auto in_project = rows->add_source(vault_id, {.title = "Project report", .project_id = project}).doc_id;
    rows->add_source(vault_id, {.title = "Fish"});

    auto hits = metadata_search_for_query(*pool, vault_id, "report", 10, scope::All{});
    ASSERT_TRUE(hits) << hits.error().message();
    Strings ids;
    for (const auto& h : *hits) ids.push_back(h.doc_id);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(std::count(ids.begin(), ids.end(), gone));
    const auto annual_hit = std::find_if(hits->begin(), hits->end(), [&](const auto& h) { return h.doc_id == annual; });
    ASSERT_NE(annual_hit, hits->end());
    EXPECT_NEAR(annual_hit->score, 15.98f, 1e-4);
    EXPECT_EQ(annual_hit->title, "Annual Report");
    // The value is 2024-06-01 00:00:00 UTC in seconds since the epoch.
    EXPECT_EQ(annual_hit->created_ts, 1717200000);
    const auto url_hit = std::find_if(hits->begin(), hits->end(), [&](const auto& h) { return h.doc_id == blank_description; });
    ASSERT_NE(url_hit, hits->end());
    EXPECT_EQ(url_hit->snippet, "https://example.com/report");  // a blank description is not used
    EXPECT_EQ(url_hit->title, "r.pdf");

    // Global scope leaves out documents that belong to a project, although All found this one a
    // few lines earlier.
    auto global = metadata_search_for_query(*pool, vault_id, "report", 10, scope::Global{});
    ASSERT_TRUE(global);
    for (const auto& h : *global) EXPECT_NE(h.doc_id, in_project);

    // A document found by two texts keeps the better weighted score.
    auto merged = document_metadata_search(*pool, vault_id, {"fish", "annual report"}, 20, scope::All{});
    ASSERT_TRUE(merged);
    // Four documents: "Fish" from the first text and three from "annual report". Two of those
    // three contain only "report", so a text of several words does not need all of them to match.
    ASSERT_EQ(merged->size(), 4u);
    EXPECT_EQ(merged->front().doc_id, annual);
    const float annual_report_alone = (*metadata_search_for_query(*pool, vault_id, "annual report", 20, scope::All{}))
                                          .front()
                                          .score;
    // "annual report" is the second text, and its scores are multiplied by 0.88. Even so reduced,
    // the annual report stays ahead of "Fish", which came from the first text.
    EXPECT_FLOAT_EQ(merged->front().score, annual_report_alone * 0.88f);
    // No texts, or a limit of 0, is a valid request that yields an empty list and not an error.
    EXPECT_TRUE(document_metadata_search(*pool, vault_id, {}, 20, scope::All{})->empty());
    EXPECT_TRUE(document_metadata_search(*pool, vault_id, {"report"}, 0, scope::All{})->empty());
}

class GraphStore : public RetrievalStoreTest {};

// The entity "Grey Heron" is mentioned by two notes and related to "Fish" and "Pond", each
// mentioned by one other note. Searching "heron" must return the two direct notes and the one
// behind the accepted relation, but not the one behind the inferred relation.
TEST_F(GraphStore, AliasesAndOneHopRelationsFindDocuments) {
    const auto direct = rows->add_note(vault_id, {.title = "Direct", .body = "b"}).doc_id;
    const auto hop = rows->add_note(vault_id, {.title = "Hop", .body = "b"}).doc_id;
    const auto inferred = rows->add_note(vault_id, {.title = "Inferred", .body = "b"}).doc_id;
    const auto project = rows->add_project(vault_id);
    const auto in_project = rows->add_note(vault_id, {.title = "Project", .body = "b", .project_id = project}).doc_id;
    const auto heron = rows->add_entity(vault_id, "Grey Heron", {{"heron", true}});
    const auto fish = rows->add_entity(vault_id, "Fish", {{"fish", false}});
    const auto pond = rows->add_entity(vault_id, "Pond", {{"pond", false}});
    rows->relate(vault_id, heron, fish, "accepted", 0.9);
    // Has the same 0.9 as the accepted relation, so a low value cannot be why its document is left
    // out.
    rows->relate(vault_id, pond, heron, "inferred", 0.9);
    rows->mention(heron, direct);
    rows->mention(heron, in_project);
    rows->mention(fish, hop);
    rows->mention(pond, inferred);

    auto hits = graph_alias_search(*pool, vault_id, {"heron"}, 50, scope::All{});
    ASSERT_TRUE(hits) << hits.error().message();
    Strings ids;
    for (const auto& h : *hits) ids.push_back(h.doc_id);
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_FALSE(std::count(ids.begin(), ids.end(), inferred));
    const auto& best = hits->front();
    // Both notes mention the entity once and nothing else separates them, so the test accepts
    // either one in first place.
    EXPECT_TRUE(best.doc_id == direct || best.doc_id == in_project);
    EXPECT_EQ(best.rank, 1u);
    EXPECT_EQ(best.top_entity_name, "Grey Heron");
    EXPECT_EQ(best.hop_distance, 0u);
    EXPECT_EQ(best.relation_path, Strings{"direct_entity_match"});
    EXPECT_NEAR(best.graph_score, 1.5 * std::log(3.0), 1e-4);  // verified alias, two mentions
    const auto& last = hits->back();
    EXPECT_EQ(last.doc_id, hop);
    EXPECT_EQ(last.rank, 3u);
    EXPECT_EQ(last.hop_distance, 1u);
    EXPECT_EQ(last.relation_path, Strings{"one_hop_relation"});
    // One mention gives log(1 + 1), just as two mentions give log(3) for the direct match. The
    // factor 0.45 is half of the 0.9 set on the relation, so the result is about 0.31 against
    // about 1.65 for a direct match.
    EXPECT_NEAR(last.graph_score, 0.45 * std::log(2.0), 1e-4);

    auto global = graph_alias_search(*pool, vault_id, {"heron"}, 50, scope::Global{});
    ASSERT_TRUE(global);
    for (const auto& h : *global) EXPECT_NE(h.doc_id, in_project);
    // A term without a letter or digit finds nothing and is not an error.
    EXPECT_TRUE(graph_alias_search(*pool, vault_id, {"?"}, 50, scope::All{})->empty());

    // A later text finds the same document only with a lower weight.
    auto twice = graph_alias_search(*pool, vault_id, {"fish", "heron"}, 50, scope::All{});
    ASSERT_TRUE(twice);
    // Ranks must run 1, 2, 3 without gaps or repeats over the merged list, whichever text found
    // each document.
    for (std::size_t i = 0; i < twice->size(); ++i) EXPECT_EQ((*twice)[i].rank, i + 1);
}

// Read as a LIKE pattern, "50%_off" would also match "50xyoff": % takes the x and _ takes the y.
// Only the entity whose alias contains the actual signs may match, so one document is expected.
TEST_F(GraphStore, LikeWildcardsInTermsMatchThemselves) {
    const auto doc = rows->add_note(vault_id, {.title = "T", .body = "b"}).doc_id;
    const auto literal = rows->add_entity(vault_id, "Fifty", {{"50%_off", false}});
    const auto other = rows->add_entity(vault_id, "Other", {{"50xyoff", false}});
    rows->mention(literal, doc);
    rows->mention(other, rows->add_note(vault_id, {.title = "U", .body = "b"}).doc_id);
    auto hits = graph_alias_search(*pool, vault_id, {"50%_off"}, 50, scope::All{});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().doc_id, doc);
}

class Hydration : public RetrievalStoreTest {};

// Asks for nine ids and expects six. The archived insight, the draft that came from a session and
// the unknown id drop out silently, while a draft written by hand stays. The remaining checks show
// how each kind of document fills the common fields.
TEST_F(Hydration, DocumentFieldsByKind) {
    const auto decision = rows->add_note(vault_id, {.title = "Decide", .body = "b", .note_type = "insight",
                                                    .tags = R"(["key-decision"])"});
    rows->add_insight(decision.doc_id, "active", "manual");
    // Carries the same tag as the decision but is not an insight, so it must not get a
    // decision_id. Its creation time has a space and no zone, and is expected to load as no time
    // at all rather than as a guess.
    const auto plain = rows->add_note(vault_id, {.title = "Plain", .body = "b", .tags = R"(["key-decision"])",
                                                 .created_at = "2024-06-01 00:00:00"});
    const auto archived = rows->add_note(vault_id, {.title = "Old", .body = "b", .note_type = "insight"});
    rows->add_insight(archived.doc_id, "archived", "manual");
    const auto session_draft = rows->add_note(vault_id, {.title = "Draft", .body = "b", .note_type = "insight"});
    rows->add_insight(session_draft.doc_id, "draft", "session");
    const auto manual_draft = rows->add_note(vault_id, {.title = "Mine", .body = "b", .note_type = "insight"});
    rows->add_insight(manual_draft.doc_id, "draft", "manual");
    const auto session = new_uuid_v4();
    rows->exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'think_session')", session, vault_id);
    rows->exec("INSERT INTO think_session (doc_id, topic, started_at, language_code) VALUES (?, 'Trip', 't', 'ko')",
               session);
    const auto output = new_uuid_v4();
    rows->exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'output')", output, vault_id);
    // The row has no body or language of its own. The goal is expected as the body, and the
    // language falls back to "en".
    rows->exec("INSERT INTO output (doc_id, output_type, title, goal) VALUES (?, 'short', 'Essay', 'Explain herons')",
               output);
    const auto source = rows->add_source(vault_id, {.title = std::nullopt, .description = "About ponds",
                                                    .source_type = "video"});

    auto loaded = load_candidate_documents(*pool, vault_id,
                                           {decision.doc_id, plain.doc_id, archived.doc_id, session_draft.doc_id,
                                            manual_draft.doc_id, session, output, source.doc_id, "missing"});
    ASSERT_TRUE(loaded) << loaded.error().message();
    std::map<std::string, DocumentFields> by_id;
    for (auto& f : *loaded) by_id[f.doc_id] = f;
    // Checked before the lookups below, because operator[] on a map inserts an empty entry for a
    // missing key and would change the size. A document that failed to load then shows up as a
    // wrong field value.
    EXPECT_EQ(by_id.size(), 6u);
    EXPECT_FALSE(by_id.contains(archived.doc_id));
    EXPECT_FALSE(by_id.contains(session_draft.doc_id));
    EXPECT_EQ(by_id[decision.doc_id].decision_id, decision.doc_id);
    EXPECT_EQ(by_id[decision.doc_id].verified_rank, 1);
    EXPECT_EQ(by_id[decision.doc_id].created_at, 1717200000);
    EXPECT_EQ(by_id[plain.doc_id].decision_id, std::nullopt);
    EXPECT_EQ(by_id[plain.doc_id].created_at, std::nullopt);
    EXPECT_EQ(by_id[manual_draft.doc_id].verified_rank, 0);
    EXPECT_EQ(by_id[session].title, "Trip");
    EXPECT_EQ(by_id[session].language_code, "ko");
    EXPECT_EQ(by_id[output].body, "Explain herons");
    EXPECT_EQ(by_id[output].language_code, "en");
    EXPECT_EQ(by_id[source.doc_id].body, "About ponds");
    EXPECT_EQ(by_id[source.doc_id].source_type_inner, "video");

    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // there is a document to use. An archived insight gives success with nothing inside, so both
    // layers have to be tested before a field is read.
    auto pinned = load_pinned_document(*pool, vault_id, archived.doc_id);
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(*pinned);
    auto kept = load_pinned_document(*pool, vault_id, decision.doc_id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->title, "Decide");

    auto versions = lookup_doc_ids_by_version(*pool, vault_id, {decision.version_id, "unknown"});
    ASSERT_TRUE(versions);
    // An unknown version is simply absent from the map and does not make the lookup fail.
    EXPECT_EQ(versions->size(), 1u);
    EXPECT_EQ(versions->at(decision.version_id), decision.doc_id);
}

TEST_F(Hydration, TagsAndWikilinks) {
    const auto sale = rows->add_note(vault_id, {.title = "Sale", .body = "b", .tags = R"(["50%_off","misc"])"});
    // As a loose LIKE pattern the tag "50%_off" would match this one too, with x taken by %, the
    // underscore by _, and the last x left over. The filter has to compare whole tags literally.
    const auto near_miss = rows->add_note(vault_id, {.title = "Near", .body = "b", .tags = R"(["50x_offx"])"});
    const auto untagged = rows->add_note(vault_id, {.title = "None", .body = "b"});
    auto tagged = filter_by_tags(*pool, vault_id, {sale.doc_id, near_miss.doc_id, untagged.doc_id}, {"50%_off"});
    ASSERT_TRUE(tagged);
    EXPECT_EQ(*tagged, std::set<std::string>{sale.doc_id});

    const auto hub = rows->add_note(vault_id, {.title = "Hub", .body = "b"});
    const auto a = rows->add_note(vault_id, {.title = "A", .body = "b"});
    const auto b = rows->add_note(vault_id, {.title = "B", .body = "b"});
    const auto broken = rows->add_note(vault_id, {.title = "C", .body = "b"});
    rows->add_local_file(vault_id, hub.doc_id, "notes/Hub Page.md", R"(["A"])");
    // Names the hub twice, by its file name without folder and extension and by its title, with
    // different case and extra spaces. Both forms have to resolve to the same document, and the
    // third entry points back at this note itself.
    rows->add_local_file(vault_id, a.doc_id, "a.md", R"(["hub page", " HUB ", "A"])");
    rows->add_local_file(vault_id, b.doc_id, "b.md", R"(["Hub"])");
    // One entry that is not a string makes the whole list invalid. If its "Hub" were still
    // counted, the hub would have 3 mentions instead of 2.
    rows->add_local_file(vault_id, broken.doc_id, "c.md", R"(["Hub", 3])");
    auto counts = count_wikilink_mentions(*pool, vault_id, {hub.doc_id, a.doc_id, b.doc_id, broken.doc_id});
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ((*counts)[hub.doc_id], 2u);  // a twice counts once; the broken list counts nothing
    EXPECT_EQ((*counts)[a.doc_id], 1u);    // a's link to itself does not count
    // A document nobody links to has no entry at all, so callers have to treat a missing key as
    // zero.
    EXPECT_FALSE(counts->contains(b.doc_id));
}

}  // namespace
}  // namespace lumeth::retrieval::test
