// Hybrid retrieval on a real database: how the four searches merge into results, the
// filters, pinned and excluded documents, the modes and their failures, and cancellation
// (a spent time budget ends the statement in flight, never inside the vector extension's
// own queries, and aborts the embedding transfer, the permit comes back, and no late result
// is returned, also with many searches at once).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/backend/services/retrieval/session_context.h"
#include "lumeth/base/ids.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/vector_index.h"
#include "backend-monolith/retrieval/fixture.h"

namespace lumeth::retrieval::test {
namespace {

using Strings = std::vector<std::string>;
using Kind = AppError::Kind;

class Pipeline : public RetrievalStoreTest {
protected:
    // A note with its keyword rows and vectors.
    std::string note(const std::string& title, const std::string& body, NoteRow row = {}) {
        row.title = title;
        row.body = body;
        const Doc doc = rows->add_note(vault_id, row);
        index(doc, vault_id, "note", title, body, true);
        titles[doc.doc_id] = title;
        return doc.doc_id;
    }
    Result<std::vector<RetrievalResult>, AppError> run(RetrievalRequest request, bool embeddings = true) {
        const auto s = service(embeddings);
        return hybrid_retrieve(s, pool, vault_id, std::move(request));
    }
    static RetrievalRequest ask(std::string query, std::size_t limit = 10) {
        RetrievalRequest r;
        r.query = std::move(query);
        r.limit = limit;
        return r;
    }
    Strings names(const std::vector<RetrievalResult>& results) const {
        Strings out;
        for (const auto& r : results) out.push_back(titles.count(r.doc_id) ? titles.at(r.doc_id) : r.title);
        return out;
    }
    std::map<std::string, std::string> titles;
};

TEST_F(Pipeline, KeywordAndSemanticHitsMergePerDocument) {
    const auto heron = note("Herons", "Herons stand still in the shallows.\n\nThey wait for fish to come close.");
    const auto pond = note("Pond life", "Frogs and reeds.");
    note("Unrelated", "Nothing about birds here.");
    // The query is the text of the pond's chunk: its vector is the query's own.
    auto results = run(ask("Frogs and reeds."));
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_FALSE(results->empty());
    EXPECT_EQ(results->front().doc_id, pond);
    EXPECT_EQ(results->front().source, "hybrid");
    EXPECT_NEAR(*results->front().semantic_score, 1.0f, 1e-4);
    EXPECT_EQ(results->front().snippet, "Frogs and reeds.");

    // Two chunks of one document: the rank and chunk of the lower-ranked one, the snippet of the better.
    auto herons = run(ask("herons", 10), false);
    ASSERT_TRUE(herons);
    ASSERT_EQ(names(*herons), Strings{"Herons"});
    const auto& r = herons->front();
    EXPECT_EQ(r.source, "keyword");
    EXPECT_EQ(r.doc_id, heron);
    EXPECT_EQ(r.snippet, "Herons stand still in the shallows.");
    EXPECT_EQ(r.keyword_snippet, "They wait for fish to come close.");
    EXPECT_EQ(r.doc_type, "note");
    EXPECT_EQ(r.title, "Herons");
    EXPECT_EQ(r.created_at, 1717200000);
}

TEST_F(Pipeline, GraphAndMetadataHitsJoinTheCandidates) {
    const auto mentioned = rows->add_note(vault_id, {.title = "Field day", .body = "We walked."}).doc_id;
    const auto heron = rows->add_entity(vault_id, "Grey Heron", {{"ardea", true}, {"grey heron", false}});
    rows->mention(heron, mentioned);
    const auto source =
        rows->add_source(vault_id, {.title = "Ardea cinerea", .url = "https://birds.example/ardea", .source_type = "web"})
            .doc_id;
    auto results = run(ask("ardea"), false);
    ASSERT_TRUE(results) << results.error().message();
    std::map<std::string, RetrievalResult> by_id;
    for (const auto& r : *results) by_id[r.doc_id] = r;
    ASSERT_TRUE(by_id.contains(mentioned));
    EXPECT_EQ(by_id[mentioned].source, "graph");
    EXPECT_EQ(by_id[mentioned].top_entity_name, "Grey Heron");
    EXPECT_EQ(by_id[mentioned].relation_path, Strings{"direct_entity_match"});
    EXPECT_EQ(by_id[mentioned].title, "Field day");
    ASSERT_TRUE(by_id.contains(source));
    EXPECT_EQ(by_id[source].source, "keyword");
    EXPECT_EQ(by_id[source].doc_type, "source");
    EXPECT_EQ(by_id[source].title, "Ardea cinerea");
    EXPECT_EQ(by_id[source].source_type_inner, "web");
}

TEST_F(Pipeline, AliasesOfVerifiedMatchesExpandTheQuery) {
    rows->add_entity(vault_id, "Ardea cinerea", {{"heron", true}, {"reiher", false}});
    EXPECT_EQ(expand_query_aliases(*pool, vault_id, "heron habits"), "heron habits Ardea cinerea reiher");
    EXPECT_EQ(expand_query_aliases(*pool, vault_id, "Reiher"), "Reiher");  // the matching alias must be verified
    EXPECT_EQ(expand_query_aliases(*pool, vault_id, "a b"), "a b");
    EXPECT_EQ(expand_query_aliases(*pool, vault_id, "reiher heron"), "reiher heron Ardea cinerea");
}

TEST_F(Pipeline, TheSearchedVariantsAreEmbeddedInOneRequest) {
    const auto python = note("Python", "python snakes");
    // "python" gives spelling variants ("bython", "pethon", ...): three texts are searched.
    const std::size_t before = fake->request_count("/v1/embeddings");
    auto results = run(ask("python"));
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_EQ(fake->request_count("/v1/embeddings"), before + 1);
    ASSERT_FALSE(results->empty());
    EXPECT_EQ(results->front().doc_id, python);
    EXPECT_EQ(results->front().source, "hybrid");

    // A failed batch: each text is asked for on its own, so the search still finds vectors.
    fake->script("POST", "/v1/embeddings", fakes::Reply::json(500, fakes::openai_error("busy", "server_error")));
    const std::size_t again = fake->request_count("/v1/embeddings");
    auto retried = run(ask("python"));
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(fake->request_count("/v1/embeddings"), again + 4);
    ASSERT_FALSE(retried->empty());
    EXPECT_EQ(retried->front().source, "hybrid");
}

TEST_F(Pipeline, PinnedAndExcludedDocuments) {
    const auto a = note("Heron a", "heron");
    const auto b = note("Heron b", "heron");
    const auto c = note("Heron c", "heron");
    const auto elsewhere = note("Fish", "fish only");
    const auto d = note("Heron d", "heron");

    RetrievalRequest request = ask("heron");
    request.excluded_doc_ids = {b, elsewhere};
    request.pinned_doc_ids = {elsewhere, c};
    auto results = run(request, false);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 4u);
    EXPECT_EQ((*results)[0].doc_id, c);  // pinned from the searches first
    EXPECT_TRUE((*results)[0].is_pinned);
    EXPECT_EQ((*results)[1].doc_id, elsewhere);  // pinned and excluded: loaded alone
    EXPECT_EQ((*results)[1].source, "pinned");
    EXPECT_FLOAT_EQ((*results)[1].score, 1.0f);
    for (const auto& r : *results) EXPECT_NE(r.doc_id, b);

    RetrievalRequest crowded = ask("heron", 3);
    crowded.pinned_doc_ids = {a, b, c, d};
    auto only_pinned = run(crowded, false);
    ASSERT_TRUE(only_pinned);
    ASSERT_EQ(only_pinned->size(), 3u);
    for (const auto& r : *only_pinned) EXPECT_TRUE(r.is_pinned);
}

TEST_F(Pipeline, FiltersOnCandidates) {
    const auto project = rows->add_project(vault_id);
    const auto before = note("Heron before", "heron", {.created_at = "2023-12-31T23:59:59+00:00"});
    const auto at = note("Heron at", "heron", {.created_at = "2024-01-01T00:00:00+00:00"});
    const auto undated = note("Heron undated", "heron", {.created_at = "2024-01-01 00:00:00"});
    const auto in_project = note("Heron project", "heron", {.project_id = project});
    const auto tagged = note("Heron tagged", "heron", {.tags = R"(["birds"])"});
    const auto active = note("Heron insight", "heron", {.note_type = "insight"});
    rows->add_insight(active, "active", "manual");
    const auto draft = note("Heron draft", "heron", {.note_type = "insight"});
    rows->add_insight(draft, "draft", "manual");
    const auto from_session = note("Heron session draft", "heron", {.note_type = "insight"});
    rows->add_insight(from_session, "draft", "session");
    const auto graph_only = rows->add_source(vault_id, {.title = "Pond survey"}).doc_id;
    rows->mention(rows->add_entity(vault_id, "Heron", {{"heron", false}}), graph_only);

    auto with = [&](SearchFilters filters, Strings pinned = {}) {
        RetrievalRequest request = ask("heron", 20);
        request.filters = std::move(filters);
        request.pinned_doc_ids = std::move(pinned);
        auto results = run(request, false);
        EXPECT_TRUE(results) << (results ? "" : results.error().message());
        Strings out = results ? names(*results) : Strings{};
        std::sort(out.begin(), out.end());
        return out;
    };
    // The session draft is never loaded, so it never comes back.
    EXPECT_EQ(with({}), (Strings{"Heron at", "Heron before", "Heron draft", "Heron insight", "Heron project",
                                 "Heron tagged", "Heron undated", "Pond survey"}));
    EXPECT_EQ(with({.date_from = "2024-01-01T00:00:00+00:00"}),
              (Strings{"Heron at", "Heron draft", "Heron insight", "Heron project", "Heron tagged", "Pond survey"}));
    EXPECT_EQ(with({.date_to = "2023-12-31T23:59:59.900+00:00"}), (Strings{"Heron before"}));
    EXPECT_EQ(with({.date_from = "2024-01-01"}).size(), 8u);  // a bare date sets no bound
    EXPECT_EQ(with({.doc_types = Strings{"note"}}).size(), 7u);  // the graph-only source goes
    EXPECT_EQ(with({.tags = Strings{"birds"}}), (Strings{"Heron tagged"}));
    EXPECT_EQ(with({.tags = Strings{"nothing"}}, {at}), (Strings{"Heron at"}));  // only the pinned one stays
    EXPECT_EQ(with({.scope_mode = "global"}).size(), 7u);
    EXPECT_EQ(with({.project_id = project, .scope_mode = "project"}).size(), 8u);
    // verified_only keeps the documents whose verification state ranks above 0 (an active insight).
    EXPECT_EQ(with({.verified_only = {true}}), (Strings{"Heron insight"}));

    RetrievalRequest bad_scope = ask("heron");
    bad_scope.filters = SearchFilters{.scope_mode = "planet"};
    auto refused = run(bad_scope, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid scope_mode: 'planet'. Expected: global, project, projects, all");
    (void)before;
    (void)undated;
    (void)in_project;
    (void)tagged;
}

TEST_F(Pipeline, ValidationModesAndFailures) {
    note("Heron", "heron");
    struct Case {
        const char* name;
        RetrievalRequest request;
        std::optional<std::string> message;
    };
    RetrievalRequest long_query = ask(std::string(1000, '\0'));
    long_query.query = std::string(1000, 'x') + std::string(1000, 'y');
    RetrievalRequest too_long = ask(std::string(2001, 'x'));
    RetrievalRequest two_byte = ask("");
    for (int i = 0; i < 1000; ++i) two_byte.query += "\xC3\xA9";
    RetrievalRequest two_byte_over = two_byte;
    two_byte_over.query += "\xC3\xA9";
    RetrievalRequest context = ask("heron");
    context.session_context = std::string(2001, 'c');
    const Case cases[] = {
        {"2000 bytes", long_query, std::nullopt},
        {"2001 bytes", too_long, "Query text too long (max 2000 bytes)"},
        {"1000 two-byte characters", two_byte, std::nullopt},
        {"1001 two-byte characters", two_byte_over, "Query text too long (max 2000 bytes)"},
        {"long context", context, "Session context too long (max 2000 bytes)"},
    };
    for (const auto& c : cases) {
        auto results = run(c.request, false);
        if (!c.message) {
            EXPECT_TRUE(results) << c.name;
        } else {
            ASSERT_FALSE(results) << c.name;
            EXPECT_EQ(results.error().kind(), Kind::BadRequest);
            EXPECT_EQ(results.error().message(), *c.message) << c.name;
        }
    }

    // The embedding service down: semantic-only fails with 503, hybrid goes on without it.
    fake->route("POST", "/v1/embeddings",
                [](const fakes::RecordedRequest&) { return fakes::Reply::json(400, fakes::openai_error("down")); });
    RetrievalRequest semantic = ask("heron");
    semantic.mode = " Semantic ";
    auto failed = run(semantic);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::ServiceUnavailable);
    EXPECT_EQ(failed.error().message(),
              "Semantic retrieval is unavailable because the embedding provider failed at runtime.");
    RetrievalRequest hybrid = ask("heron");
    hybrid.mode = "vector";
    auto fallback = run(hybrid);
    ASSERT_TRUE(fallback);
    ASSERT_EQ(fallback->size(), 1u);
    EXPECT_EQ(fallback->front().source, "keyword");

    auto closed = service(false);
    closed.permits->close();
    auto refused = hybrid_retrieve(closed, pool, vault_id, ask("heron"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Retrieval search semaphore closed");
}

TEST_F(Pipeline, LinkedLocalNotesGetABonus) {
    const auto hub = note("Heron hub", "heron");
    const auto left = note("Heron left", "heron");
    const auto right = note("Heron right", "heron");
    rows->add_local_file(vault_id, hub, "hub.md", "[]");
    rows->add_local_file(vault_id, left, "left.md", R"(["Heron hub"])");
    rows->add_local_file(vault_id, right, "right.md", R"(["hub"])");
    auto results = run(ask("heron"), false);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ(results->front().doc_id, hub);
    EXPECT_GT(results->front().score, 0.16f);  // two links: +0.16 over a fused score below 0.02
}

TEST_F(Pipeline, SessionContextRetrieval) {
    note("Heron", "heron");
    const auto session = new_uuid_v4();
    rows->exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'think_session')", session, vault_id);
    rows->exec("INSERT INTO think_session (doc_id, topic, started_at) VALUES (?, 'Birds', 't')", session);
    const char* roles[] = {"assistant", "user", "assistant", "user", "assistant"};  // oldest first
    for (int i = 0; i < 5; ++i)
        rows->exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) "
                   "VALUES (?, ?, ?, ?, ?)",
                   new_uuid_v4(), session, roles[i], std::string(i == 1 ? 150 : 5, static_cast<char>('a' + i)),
                   "2024-01-0" + std::to_string(i + 1));
    auto text = recent_session_messages(*pool, session, vault_id, 5);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "ddddd " + std::string(100, 'b'));
    EXPECT_EQ(*recent_session_messages(*pool, session, "another-vault", 5), "");

    // A long session context is cut to 2000 bytes, not refused.
    RetrievalRequest request = ask("heron", 1);
    request.session_context = std::string(5000, 'z');
    const auto s = service(false);
    auto results = retrieve_session_context(s, pool, vault_id, request);
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_EQ(results->size(), 1u);
}

TEST(Cancellation, AStopInterruptsTheRunningStatement) {
    testing::TempDir dir;
    auto conn = db::Connection::open(dir.file("x.db"));
    ASSERT_TRUE(conn);
    std::stop_source source;
    StatementInterrupt interrupt(source.get_token(), **conn);
    Deadline deadline(source, std::chrono::milliseconds(50));
    auto endless = (*conn)->prepare(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
    ASSERT_TRUE(endless);
    auto row = endless->step();
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is_interrupted());
    EXPECT_TRUE(deadline.expired());
}

TEST(Cancellation, AStopEndsOnlyWhileItsGuardLives) {
    // A stop that comes after the statement finished, while its guard still lives, ends the
    // next statement under that guard; once the guard is gone the connection serves its
    // next user as if nothing happened.
    testing::TempDir dir;
    auto conn = db::Connection::open(dir.file("x.db"));
    ASSERT_TRUE(conn);
    std::stop_source source;
    {
        StatementInterrupt interrupt(source.get_token(), **conn);
        EXPECT_EQ(*(*conn)->query_int("SELECT 41 + 1"), std::optional<std::int64_t>(42));
        source.request_stop();
        // Long enough to show it was ended, short enough that a stop it misses only fails.
        auto endless = (*conn)->prepare_uncached(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) SELECT COUNT(*) FROM c");
        ASSERT_TRUE(endless);
        auto row = endless->step();
        ASSERT_FALSE(row);
        EXPECT_TRUE(row.error().is_interrupted());
    }
    auto fresh = (*conn)->prepare_uncached("SELECT COUNT(*) FROM sqlite_master");
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_TRUE(*fresh->step());
    auto counted = (*conn)->prepare_uncached("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                             "WHERE x < 100000) SELECT COUNT(*) FROM c");
    ASSERT_TRUE(counted);
    ASSERT_TRUE(*counted->step());
    EXPECT_EQ(counted->int64(0), 100000);
}

// Vector rows of the vault, straight into chunk_vectors (no chunk rows behind them).
void add_vectors(db::Pool& pool, const std::string& vault_id, int count) {
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    auto tx = (*conn)->begin_immediate();
    ASSERT_TRUE(tx);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<float> vector(indexing::kVectorDimensions);
    for (int i = 0; i < count; ++i) {
        for (auto& x : vector) x = normal(rng);
        const indexing::VectorRowInput row{new_uuid_v4(), new_uuid_v4(), vault_id, "note",
                                           "en",          "",            "text " + std::to_string(i)};
        ASSERT_TRUE(indexing::insert_vector_row(**conn, row, vector));
    }
    ASSERT_TRUE(tx->commit());
}

// One vector search on a connection just opened (the extension prepares its inner queries
// on first use) whose stop is requested half-way through a row: between the first column
// and the ones the vector table reads from its own tables. The extension's own queries run
// to their end; the statement ends cleanly and the connection stays usable.
void search_stopped_inside_a_row(const std::string& path, const std::string& vault_id) {
    auto conn = db::Connection::open(path);
    ASSERT_TRUE(conn);
    // Connections opened side by side meet each other's locks on the log for a moment;
    // wait for them as the pool's connections do.
    sqlite3_busy_timeout((*conn)->handle(), 10'000);
    std::stop_source source;
    ASSERT_EQ(sqlite3_create_function(
                  (*conn)->handle(), "request_stop", 0, SQLITE_UTF8, &source,
                  [](sqlite3_context* context, int, sqlite3_value**) {
                      static_cast<std::stop_source*>(sqlite3_user_data(context))->request_stop();
                      sqlite3_result_int(context, 1);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    std::vector<float> query(indexing::kVectorDimensions, 0.01f);
    auto query_text = indexing::vector_to_json_text(query);
    ASSERT_TRUE(query_text);
    {
        StatementInterrupt interrupt(source.get_token(), **conn);
        auto stmt = (*conn)->prepare_uncached(
            "SELECT request_stop(), chunk_id, doc_type, language_code, project_id, text, distance "
            "FROM chunk_vectors WHERE embedding MATCH ? AND k = 20 AND vault_id = ?");
        ASSERT_TRUE(stmt) << stmt.error().message;
        stmt->bind_all(*query_text, vault_id);
        int rows_read = 0;
        while (true) {
            auto row = stmt->step();
            if (!row) {
                EXPECT_TRUE(row.error().is_interrupted()) << row.error().message;
                break;
            }
            if (!*row) break;
            EXPECT_EQ(stmt->text(2), "note");
            EXPECT_EQ(stmt->text(5).rfind("text ", 0), 0u);
            ++rows_read;
            if (source.stop_requested()) break;  // as the searches do: no row past the stop
        }
        EXPECT_LE(rows_read, 1);
    }
    EXPECT_EQ(*(*conn)->query_int("SELECT COUNT(*) FROM chunk_vectors WHERE vault_id = ?", vault_id),
              std::optional<std::int64_t>(64));
    // The extension leaves nothing running behind: a later stop on this connection still
    // ends a long statement of ours.
    std::stop_source later;
    later.request_stop();
    StatementInterrupt interrupt(later.get_token(), **conn);
    auto counted = (*conn)->prepare_uncached(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) SELECT COUNT(*) FROM c");
    ASSERT_TRUE(counted);
    auto row = counted->step();
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is_interrupted());
}

TEST_F(Pipeline, AStopInsideAVectorStatementEndsItWithoutBreakingTheExtension) {
    add_vectors(*pool, vault_id, 64);
    // Several searches at once, each on a connection of its own, twice over.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 2; ++round) search_stopped_inside_a_row(dir.file("lumeth.db"), vault_id);
        });
}

TEST_F(Pipeline, ManySearchesWhoseBudgetRunsOutDuringTheVectorSearch) {
    // Enough vectors that one exact search takes a while, searched by several threads at
    // once with budgets that run out at every stage, the vector statement included. No call
    // hands back a late result, each ends soon after its budget, and the pool serves a
    // search in full afterwards.
    add_vectors(*pool, vault_id, 3000);
    note("Heron", "heron");
    const auto s = service(true, 64);
    constexpr int kThreads = 6, kRounds = 30;
    std::atomic<int> timed_out = 0, answered = 0, wrong = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int round = 0; round < kRounds; ++round) {
                const auto budget = std::chrono::milliseconds(1 + rng() % 40);
                const auto started = std::chrono::steady_clock::now();
                auto results = hybrid_retrieve_within(s, pool, vault_id, ask("heron wading"), budget);
                const auto took = std::chrono::steady_clock::now() - started;
                if (results) ++answered;
                else if (results.error().message() == kTimedOutText) ++timed_out;
                else ++wrong;
                // Generous: only a search that ignored its budget takes this long.
                if (took > budget + std::chrono::seconds(5)) ++wrong;
            }
        });
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(timed_out.load(), 0);
    EXPECT_EQ(timed_out + answered, kThreads * kRounds);
    auto unhurried = hybrid_retrieve_within(s, pool, vault_id, ask("heron"), std::chrono::seconds(60));
    ASSERT_TRUE(unhurried) << unhurried.error().message();
    EXPECT_FALSE(unhurried->empty());
}

TEST_F(Pipeline, ASpentBudgetCancelsTheEmbeddingAndReleasesThePermit) {
    note("Heron", "heron");
    // An embedding service that would answer only after a minute: the budget must abort the
    // transfer instead of waiting for it.
    fakes::Reply slow = fakes::Reply::json(200, fakes::openai_embeddings({"heron"}, 1536, "text-embedding-3-small"));
    slow.delay_before_head = std::chrono::seconds(60);
    fake->script("POST", "/v1/embeddings", slow);
    const auto s = service(true, 1);
    auto results = hybrid_retrieve_within(s, pool, vault_id, ask("heron"), std::chrono::milliseconds(300));
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().kind(), Kind::ServiceUnavailable);
    EXPECT_EQ(results.error().message(), kTimedOutText);
    EXPECT_EQ(s.permits->available(), 1u);

    // A call that waits for a permit gives up with the budget too.
    auto held = s.permits->acquire({});
    ASSERT_TRUE(held);
    auto waiting = hybrid_retrieve_within(s, pool, vault_id, ask("heron"), std::chrono::milliseconds(100));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message(), kTimedOutText);
    EXPECT_EQ(s.permits->available(), 0u);

    // A budget that is not spent changes nothing.
    fake->clear_scripts();
    auto unhurried = hybrid_retrieve_within(service(false), pool, vault_id, ask("heron"), std::chrono::seconds(30));
    ASSERT_TRUE(unhurried);
    EXPECT_EQ(unhurried->size(), 1u);
}

}  // namespace
}  // namespace lumeth::retrieval::test
