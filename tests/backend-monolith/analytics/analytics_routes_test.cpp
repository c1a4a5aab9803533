// The analytics routes over HTTP against a real server: events with their accepted and
// refused kinds, the preferences record, the vault's figures (statistics, activity,
// storage, session quality) over seeded rows, the re-index trigger and the export with its
// cap, its snapshot and its temporary file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "lumeth/backend/services/analytics/statistics.h"
#include "lumeth/base/time.h"
#include "support/api_fixture.h"

namespace lumeth::testing {
namespace {

// The helpers insert rows straight into the database, so each test picks its own times, statuses
// and deletions and then checks what the routes answer over HTTP. Those that make a note, session
// or source write the shared document row first, then the row of the kind under the same id, and
// return that id for later updates or expected answers.
class AnalyticsRoutes : public ApiFixture {
protected:
    // No job workers run, so a queued job keeps the status 'pending' that the reindex test counts.
    AnalyticsRoutes() : ApiFixture(TestServerOptions{.job_workers = 0}) {}

    // A document row with its times; `deleted` sets deleted_at.
    std::string document(const std::string& type, const std::string& vault_id, const std::string& updated_at,
                         bool deleted = false) const {
        const std::string id = new_uuid_v4();
        // The CASE has no ELSE, so a live document gets NULL in deleted_at. The fixed created_at
        // is the value the export test expects back.
        exec("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at, deleted_at) VALUES (?, ?, ?, "
             "'2026-01-01T00:00:00Z', ?, CASE WHEN ? THEN '2026-02-01T00:00:00Z' END)",
             id, vault_id, type, updated_at, deleted);
        return id;
    }
    std::string note(const std::string& title, const std::string& updated_at, bool deleted = false,
                     const std::optional<std::string>& vault = std::nullopt) const {
        // Without a vault the note goes into the fixture account's own. Tests pass another
        // account's vault to show that its rows stay out of the figures.
        const std::string id = document("note", vault.value_or(account.vault_id), updated_at, deleted);
        // The export test relies on this body and on the one-element tag list.
        exec("INSERT INTO note (doc_id, title, body, tags) VALUES (?, ?, 'body', '[\"t\"]')", id, title);
        return id;
    }
    std::string session(const std::string& topic, const std::string& status, const std::string& updated_at,
                        bool deleted = false) const {
        // The document type is 'think_session', while the topic and status live in the second
        // table. The quality figures depend on that status.
        const std::string id = document("think_session", account.vault_id, updated_at, deleted);
        exec("INSERT INTO think_session (doc_id, topic, status, started_at) VALUES (?, ?, ?, '2026-01-01')", id, topic,
             status);
        return id;
    }
    std::string source(const std::string& updated_at, bool deleted = false) const {
        const std::string id = document("source", account.vault_id, updated_at, deleted);
        // Each source made here has a file name. The export test writes its own source row when it
        // needs one without.
        exec("INSERT INTO source (doc_id, source_type, file_name) VALUES (?, 'file', 'a.pdf')", id);
        return id;
    }
    void message(const std::string& session_id, const std::string& role, const std::string& content) const {
        // The role matters: the quality test expects user messages to count towards the average
        // length but not towards the coaching score.
        exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content) VALUES (?, ?, ?, ?)",
             new_uuid_v4(), session_id, role, content);
    }
    // `n` chunks in a new version of the document, the first `embedded` of them with an
    // embedding stored at `embedded_at`.
    void chunks(const std::string& doc_id, int n, int embedded, const std::string& embedded_at = "2026-03-01") const {
        const std::string version = new_uuid_v4();
        // The number is one more than the versions already stored, so a second call for the same
        // document adds version 2 beside version 1 and its chunks add up with the earlier ones.
        exec("INSERT INTO document_version (doc_version_id, doc_id, version_number) VALUES (?, ?, (SELECT "
             "COUNT(*) + 1 FROM document_version WHERE doc_id = ?))",
             version, doc_id, doc_id);
        for (int i = 0; i < n; ++i) {
            const std::string chunk = new_uuid_v4();
            exec("INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, content_hash) VALUES "
                 "(?, ?, ?, 0, 1, 'h')",
                 chunk, version, i);
            // Chunks from index `embedded` on get no vector_ref row, which is what makes them
            // uncovered: chunks(id, 20, 6) leaves 14 without an embedding.
            if (i < embedded)
                exec("INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, embedding_dim, "
                     "created_at) VALUES (?, ?, 'p', 'm', 3, ?)",
                     new_uuid_v4(), chunk, embedded_at);
        }
    }
    void job(const std::string& type, const std::string& status, const std::optional<std::string>& completed_at,
             const std::optional<std::string>& vault = std::nullopt) const {
        // A missing completion time is stored as NULL, whatever the status says, so a completed
        // job without a time can be seeded.
        exec("INSERT INTO job (job_id, job_type, status, payload, completed_at, vault_id) VALUES (?, ?, ?, '{}', ?, ?)",
             new_uuid_v4(), type, status, completed_at, vault.value_or(account.vault_id));
    }
    // The token names a fresh user id for which no row is inserted, so requests with it get as far
    // as the user lookup and fail there with 401.
    std::string ghost() const { return server.mint_token(new_uuid_v4(), "ghost@example.test"); }
    // Export files still on disk under the data directory.
    std::size_t export_files() const {
        std::size_t n = 0;
        // The walk is recursive, so a leftover is found in whichever subdirectory it lies. The
        // files are recognised by the prefix of their name alone.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(server.data_dir()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("export-")) ++n;
        return n;
    }
    // Waits a little for the server to drop a sent export file.
    std::size_t export_files_after_send() const {
        // The wait ends as soon as no file is left and lasts about two seconds at most (100 turns
        // of 20 ms). A file that stays shows up as a non-zero count, not as a hanging test.
        for (int i = 0; i < 100 && export_files() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return export_files();
    }
};

std::string error_message(const HttpResponse& r) { return r.json()["error"]["message"].get<std::string>(); }

// --- events ------------------------------------------------------------------------------

TEST_F(AnalyticsRoutes, EventKindsAreMatchedExactly) {
    struct Case {
        // Held as JSON and not as a string, so that a number and null can be sent as the kind too.
        Json event_type;
        unsigned status;
    };
    // A string that is not a known kind gives 400, while a value of another type gives 422. Case,
    // a trailing space and a near miss all count: "conflict_dismiss" is accepted but
    // "conflict_dismissed" is not, although "principle_card_dismissed" is.
    const Case cases[] = {
        {"note_created", 201}, {"conflict_dismiss", 201}, {"principle_card_dismissed", 201}, {"Note_created", 400},
        {"note_created ", 400}, {"", 400},                {"conflict_dismissed", 400},       {42, 422},
        {nullptr, 422},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/analytics/events", Json{{"event_type", c.event_type}});
        EXPECT_EQ(r.status, c.status) << c.event_type << ": " << r.body;
        if (c.status == 201) {
            EXPECT_EQ(members(r.json()), (std::vector<std::string>{"event_id", "recorded"}));
            EXPECT_TRUE(is_uuid_text(r.json()["event_id"].get<std::string>()));
            EXPECT_EQ(r.json()["recorded"], true);
        } else if (c.status == 400) {
            EXPECT_EQ(r.body, bad_request("Invalid event_type"));
        }
    }
    // Leaving event_type out is answered like a wrong type, with 422 and not 400.
    EXPECT_EQ(call_raw("POST", "/api/v1/analytics/events", R"({"metadata":{}})").status, 422u);
    // The kind is checked before the caller's vault.
    EXPECT_EQ(call("POST", "/api/v1/analytics/events", Json{{"event_type", "nope"}}, ghost()).status, 400u);
    // The same unknown user with a valid kind now gets past the kind check and fails on the user
    // lookup.
    auto unknown = call("POST", "/api/v1/analytics/events", Json{{"event_type", "note_created"}}, ghost());
    EXPECT_EQ(unknown.status, 401u);
    EXPECT_EQ(error_message(unknown), "Unauthorized: User not found");
    // One row for each of the three accepted cases; none of the refused requests left one behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event"), 3);
}

TEST_F(AnalyticsRoutes, ActivationEventsAreRecordedOnceAndOthersEveryTime) {
    auto first = call("POST", "/api/v1/analytics/events", Json{{"event_type", "first_note_created"}});
    ASSERT_EQ(first.status, 201u) << first.body;
    EXPECT_EQ(first.json()["recorded"], true);
    // Another vault of the same user changes nothing.
    exec("UPDATE vault SET deleted_at = datetime('now') WHERE vault_id = ?", account.vault_id);
    // The second account's vault is handed to the first user, whose own vault has just been marked
    // deleted. The user is the same but the live vault differs, so a rule of one event per vault
    // would record the event again.
    const auto other = server.create_account();
    exec("UPDATE user_vault SET user_id = ? WHERE vault_id = ?", account.user_id, other.vault_id);
    auto again = call("POST", "/api/v1/analytics/events", Json{{"event_type", "first_note_created"}});
    ASSERT_EQ(again.status, 201u) << again.body;
    // A repeat is not an error: it answers 201 as well, with a null id and recorded false.
    EXPECT_EQ(again.body, R"({"event_id":null,"recorded":false})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event WHERE event_type = 'first_note_created'"), 1);

    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("POST", "/api/v1/analytics/events", Json{{"event_type", "card_pinned"}}).status, 201u);
    // Both events have their own id and are stored under the vault that was handed over, which
    // shows that the user's live vault is the one used.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT event_id) FROM analytics_event WHERE event_type = 'card_pinned' AND "
                    "vault_id = ?",
                    other.vault_id),
              2);
}

TEST_F(AnalyticsRoutes, EventMetadataIsStoredAsCompactSortedJson) {
    struct Case {
        std::string body;
        // No value stands for SQL NULL in the column, which differs from the stored JSON text
        // "null".
        std::optional<std::string> stored;
    };
    // Metadata left out and metadata set to null are both stored as NULL. Keys are sorted at each
    // depth while arrays keep their order: [2, {"d":1,"c":0}] becomes [2,{"c":0,"d":1}]. Plain
    // strings and numbers are accepted, and the unknown member "other" is ignored.
    const Case cases[] = {
        {R"({"event_type":"card_opened"})", std::nullopt},
        {R"({"event_type":"card_opened","metadata":null})", std::nullopt},
        {R"({"event_type":"card_opened","metadata":{"b": 1, "a": [2, {"d":1,"c":0}]}})", R"({"a":[2,{"c":0,"d":1}],"b":1})"},
        {R"({"event_type":"card_opened","metadata":"text"})", R"("text")"},
        {R"({"event_type":"card_opened","metadata":12,"other":true})", "12"},
    };
    for (const auto& c : cases) {
        auto r = call_raw("POST", "/api/v1/analytics/events", c.body);
        ASSERT_EQ(r.status, 201u) << c.body << ": " << r.body;
        const std::string id = r.json()["event_id"];
        EXPECT_EQ(text("SELECT metadata FROM analytics_event WHERE event_id = ?", id), c.stored) << c.body;
        // Joining the two columns checks the owner and the vault of the row in one query. If
        // either were NULL the result would be NULL and the comparison would fail.
        EXPECT_EQ(text("SELECT user_id || '|' || vault_id FROM analytics_event WHERE event_id = ?", id),
                  account.user_id + "|" + account.vault_id);
    }
}

TEST_F(AnalyticsRoutes, ConcurrentFirstEventsOfOneKindStoreOneRow) {
    // Atomic because the eight sender threads may add to it at the same time.
    std::atomic<int> recorded{0};
    {
        // The threads are joined when this vector goes out of scope, so the block has to close
        // before the counts below are read.
        std::vector<std::jthread> senders;
        for (int i = 0; i < 8; ++i)
            senders.emplace_back([&] {
                auto r = call("POST", "/api/v1/analytics/events", Json{{"event_type", "onboarding_started"}});
                EXPECT_EQ(r.status, 201u) << r.body;
                // Each sender gets 201, so only this flag tells the one request that stored the
                // row from the seven that found it there.
                if (r.json()["recorded"] == true) ++recorded;
            });
    }
    EXPECT_EQ(recorded.load(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event WHERE event_type = 'onboarding_started'"), 1);
}

// --- preferences -------------------------------------------------------------------------

TEST_F(AnalyticsRoutes, PreferencesAreReadWithDefaultsAndChangedMemberByMember) {
    auto read = call("GET", "/api/v1/analytics/preferences");
    ASSERT_EQ(read.status, 200u) << read.body;
    // Compared as raw text, so the order of the members is fixed along with the default values.
    EXPECT_EQ(read.body, R"({"include_citations":true,"preferred_language":"en","primary_use_case":null,)"
                         R"("auto_detect_language":true,"auto_promote_session_artifacts":true})");
    // Reading must not create a record: the defaults above come back without any row in the table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_preference"), 0);

    struct Case {
        std::string body;
        std::string answer;
    };
    // The cases build on each other, each starting from the state the one before left. An empty
    // object changes nothing, an unknown member is ignored, and null means "leave as it is":
    // primary_use_case stays "research" after a null. An empty string is a real value and replaces
    // it.
    const Case cases[] = {
        {"{}", R"({"include_citations":true,"preferred_language":"en","primary_use_case":null,)"
               R"("auto_detect_language":true,"auto_promote_session_artifacts":true})"},
        {R"({"auto_detect_language":false,"primary_use_case":"research","preferred_language":"ko","x":1})",
         R"({"include_citations":true,"preferred_language":"ko","primary_use_case":"research",)"
         R"("auto_detect_language":false,"auto_promote_session_artifacts":true})"},
        {R"({"primary_use_case":null,"preferred_language":null,"include_citations":false})",
         R"({"include_citations":false,"preferred_language":"ko","primary_use_case":"research",)"
         R"("auto_detect_language":false,"auto_promote_session_artifacts":true})"},
        {R"({"primary_use_case":"","auto_promote_session_artifacts":false})",
         R"({"include_citations":false,"preferred_language":"ko","primary_use_case":"",)"
         R"("auto_detect_language":false,"auto_promote_session_artifacts":false})"},
    };
    for (const auto& c : cases) {
        auto r = call_raw("PUT", "/api/v1/analytics/preferences", c.body);
        ASSERT_EQ(r.status, 200u) << c.body << ": " << r.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
        // The later read must agree with the answer to the change, so that answer cannot merely
        // echo unsaved values.
        EXPECT_EQ(call("GET", "/api/v1/analytics/preferences").body, c.answer) << c.body;
    }
    EXPECT_EQ(call_raw("PUT", "/api/v1/analytics/preferences", R"({"include_citations":"yes"})").status, 422u);
    // The body itself would be accepted, as the first case shows, so the content type alone causes
    // the refusal.
    EXPECT_EQ(call_raw("PUT", "/api/v1/analytics/preferences", "{}", {{"Content-Type", "text/plain"}}).status, 415u);
    for (const char* method : {"GET", "PUT"}) {
        auto r = call_raw(method, "/api/v1/analytics/preferences", "{}", {}, ghost());
        EXPECT_EQ(r.status, 401u) << method;
        EXPECT_EQ(error_message(r), "Unauthorized: User not found");
    }
}

TEST_F(AnalyticsRoutes, ConcurrentPreferenceChangesAreAllKeptAndAFailureChangesNothing) {
    // Each body changes one member, and together they move all five away from their defaults.
    // Bodies that touch the same member carry the same value, so the end state does not depend on
    // which writer comes last. A writer that saved a stale copy of the whole record would put some
    // member back to its default.
    const char* const bodies[] = {
        R"({"include_citations":false})",          R"({"preferred_language":"ja"})",
        R"({"primary_use_case":"study"})",         R"({"auto_detect_language":false})",
        R"({"auto_promote_session_artifacts":false})", R"({"include_citations":false})",
        R"({"primary_use_case":"study"})",         R"({"auto_detect_language":false})",
    };
    {
        // Leaving the block joins the writers, so the read below sees the result of all eight
        // requests.
        std::vector<std::jthread> writers;
        // The body pointer is captured by value because the loop variable changes while earlier
        // threads may still be using it.
        for (const char* body : bodies)
            writers.emplace_back([&, body] { EXPECT_EQ(call_raw("PUT", "/api/v1/analytics/preferences", body).status, 200u); });
    }
    EXPECT_EQ(call("GET", "/api/v1/analytics/preferences").body,
              R"({"include_citations":false,"preferred_language":"ja","primary_use_case":"study",)"
              R"("auto_detect_language":false,"auto_promote_session_artifacts":false})");

    // The changes above have already created the preference row, so the next change has to update
    // it and runs into this trigger.
    rows.sql("CREATE TRIGGER refuse BEFORE UPDATE ON user_preference BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The two members are kept in different tables: the language is in the user row, the other in
    // user_preference. Refusing the second write shows whether the first is undone with it.
    auto refused = call_raw("PUT", "/api/v1/analytics/preferences", R"({"preferred_language":"fr","include_citations":true})");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, kInternal);
    // Still the language set by the concurrent writers, and not "fr": both writes succeed or
    // neither does.
    EXPECT_EQ(text("SELECT preferred_language FROM user WHERE user_id = ?", account.user_id), "ja");
}

// --- statistics and activity ------------------------------------------------------------

TEST_F(AnalyticsRoutes, StatisticsCountTheLiveDocumentsAndEveryGraphRow) {
    auto empty = call("GET", "/api/v1/analytics/stats");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    EXPECT_EQ(empty.body, R"({"notes_count":0,"sessions_count":0,"entities_count":0,"relations_count":0,)"
                          R"("last_activity":null})");

    note("a", "2026-01-05");
    note("b", "2026-01-06");
    // Deleted rows get the latest dates of this vault, so one that slipped through would change
    // last_activity as well as its count.
    note("gone", "2026-09-09", true);
    session("s", "active", "2026-01-07");
    session("gone", "ended", "2026-09-09", true);
    source("2026-01-08");
    const auto other = server.create_account();
    // This is the newest date of all, but in another account's vault, so it must not become this
    // vault's last activity.
    note("elsewhere", "2026-12-12", false, other.vault_id);
    // e2 is hidden and still counts, while e3 belongs to the other vault and does not, which gives
    // 2 entities.
    exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, is_hidden) VALUES ('e1', 'A', "
         "'concept', ?, 0), ('e2', 'B', 'concept', ?, 1), ('e3', 'C', 'concept', ?, 0)",
         account.vault_id, account.vault_id, other.vault_id);
    // The status plays no part in the figure: the rejected relation counts as much as the accepted
    // one.
    exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, vault_id) VALUES "
         "('r1', 'e1', 'x', 'e2', 'rejected', ?), ('r2', 'e2', 'y', 'e1', 'accepted', ?)",
         account.vault_id, account.vault_id);

    auto stats = call("GET", "/api/v1/analytics/stats");
    ASSERT_EQ(stats.status, 200u) << stats.body;
    // Two notes and one session are live. The last activity is that of the source from 2026-01-08,
    // although sources have no count of their own here.
    EXPECT_EQ(stats.body, R"({"notes_count":2,"sessions_count":1,"entities_count":2,"relations_count":2,)"
                          R"("last_activity":"2026-01-08"})");
}

TEST_F(AnalyticsRoutes, TheActivityFeedNamesEachKindNewestFirst) {
    EXPECT_EQ(call("GET", "/api/v1/analytics/activity").body, R"({"items":[]})");
    const std::string plan = note("Plan", "2026-01-03");
    const std::string career = session("Career", "active", "2026-01-04");
    const std::string src = source("2026-01-05");
    // Newer than the rest, so it would head the feed if deleted documents were let in.
    note("gone", "2026-01-09", true);
    auto feed = call("GET", "/api/v1/analytics/activity");
    ASSERT_EQ(feed.status, 200u) << feed.body;
    // The raw string is closed and reopened around each generated id. A note is described by its
    // title and a session by its topic, but a source by its id.
    EXPECT_EQ(feed.json(), Json::parse(R"({"items":[
        {"activity_id":")" + src + R"(","event_type":"document_activity","description":"Document updated: )" + src +
                                       R"(","metadata":null,"created_at":"2026-01-05"},
        {"activity_id":")" + career + R"(","event_type":"session_activity","description":"Session: Career","metadata":null,"created_at":"2026-01-04"},
        {"activity_id":")" + plan + R"(","event_type":"note_activity","description":"Note: Plan","metadata":null,"created_at":"2026-01-03"}]})"));
    EXPECT_EQ(members(feed.json()["items"][0]),
              (std::vector<std::string>{"activity_id", "event_type", "description", "metadata", "created_at"}));

    // 120 documents more: the limit is clamped to 1..100, 20 without one.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) INSERT INTO document (doc_id, "
         "vault_id, doc_type, updated_at) SELECT 'bulk-' || i, ?, 'output', '2025-01-01' FROM n",
         account.vault_id);
    // The number of items is compared only when the answer is 200.
    struct Case {
        std::string query;
        unsigned status;
        std::size_t items;
    };
    // With 123 live documents, 100 items show the cap and not a lack of rows. Whole numbers out of
    // range are clamped: -5 gives 1 and 101 gives 100. 2147483648, one more than a signed 32-bit
    // integer holds, is refused instead, as are fractions, an empty value and a repeated limit.
    const Case cases[] = {{"", 200, 20},         {"?limit=0", 200, 1},        {"?limit=-5", 200, 1},
                          {"?limit=7", 200, 7},  {"?limit=101", 200, 100},    {"?limit=100000", 200, 100},
                          {"?other=1", 200, 20}, {"?limit=abc", 400, 0},      {"?limit=2.5", 400, 0},
                          {"?limit=", 400, 0},   {"?limit=2147483648", 400, 0}, {"?limit=1&limit=2", 400, 0}};
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/analytics/activity" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
        // Refused limits are answered in plain text, unlike the JSON errors checked elsewhere in
        // these tests.
        if (c.status == 200) EXPECT_EQ(r.json()["items"].size(), c.items) << c.query;
        else EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.query;
    }
}

// --- storage -----------------------------------------------------------------------------

TEST_F(AnalyticsRoutes, StorageFiguresCoverLiveChunksAndCompletedIndexingJobs) {
    auto empty = call("GET", "/api/v1/analytics/storage");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    // With no chunks the coverage is 0.0, so the division by zero chunks must not show in the
    // answer.
    EXPECT_EQ(empty.body, R"({"total_documents":0,"total_notes":0,"total_sources":0,"total_sessions":0,)"
                          R"("total_chunks":0,"vector_chunks":0,"vector_coverage_pct":0.0,"storage_used_bytes":0,)"
                          R"("last_indexed_at":null,"last_vector_indexed_at":null})");

    const std::string n1 = note("a", "2026-01-01");
    note("b", "2026-01-01");
    const std::string n3 = note("c", "2026-01-01");
    const std::string s1 = source("2026-01-01");
    source("2026-01-01");
    session("s", "active", "2026-01-01");
    // A document of a type without a figure of its own: it raises total_documents only.
    document("output", account.vault_id, "2026-01-01");
    chunks(n1, 20, 6, "2026-03-01");
    chunks(n1, 10, 0);  // a second version's chunks count too
    // The latest embedding date among live chunks, and so the expected last_vector_indexed_at. The
    // extra embedding added next is older and does not move it.
    chunks(s1, 10, 4, "2026-03-05");
    // A chunk with two embeddings counts once.
    exec("INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, embedding_dim, created_at) "
         "SELECT 'again', chunk_id, 'p', 'm', 3, '2026-03-02' FROM vector_ref LIMIT 1");
    const std::string gone = note("gone", "2026-01-01", true);
    // These five embedded chunks belong to a deleted note. Counted in, they would raise both chunk
    // figures and move the vector date to September.
    chunks(gone, 5, 5, "2026-09-09");

    // Only completed indexing jobs of this vault with a completion time count.
    job("IndexNote", "completed", "2026-04-01T00:00:00Z");
    // The latest qualifying time is inserted between two earlier ones, so taking the first or the
    // last row would give the wrong answer.
    job("ReindexVault", "completed", "2026-04-03T00:00:00Z");
    job("EmbedChunks", "completed", "2026-04-02T00:00:00Z");
    job("IndexDocument", "completed", std::nullopt);
    // The jobs that must not count are dated in May, after the qualifying ones from April, so any
    // that slipped in would show as last_indexed_at.
    for (const char* status : {"failed", "cancelled", "pending", "running"})
        job("IndexNote", status, "2026-05-01T00:00:00Z");
    job("ExtractEntities", "completed", "2026-05-01T00:00:00Z");
    const auto other = server.create_account();
    job("ReindexVault", "completed", "2026-05-01T00:00:00Z", other.vault_id);

    auto r = call("GET", "/api/v1/analytics/storage");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The 7 documents are 3 notes, 2 sources, 1 session and the output document. The 40 chunks are
    // 20 + 10 + 10, of which 6 + 4 = 10 have an embedding, so the coverage is 10 / 40 = 0.25, a
    // fraction and not a percentage.
    EXPECT_EQ(r.body, R"({"total_documents":7,"total_notes":3,"total_sources":2,"total_sessions":1,)"
                      R"("total_chunks":40,"vector_chunks":10,"vector_coverage_pct":0.25,"storage_used_bytes":25600,)"
                      R"("last_indexed_at":"2026-04-03T00:00:00Z","last_vector_indexed_at":"2026-03-05"})");
    (void)n3;

    // Indexing jobs without live documents still give their time.
    auto lone = call("GET", "/api/v1/analytics/storage", nullptr, other.token).json();
    EXPECT_EQ(lone["total_documents"], 0);
    EXPECT_EQ(lone["last_indexed_at"], "2026-05-01T00:00:00Z");
}

// --- session quality ---------------------------------------------------------------------

TEST(CoachingScore, RepliesScoreByQuestionsLengthAndDirectivePhrases) {
    // Padding goes in front, so the text keeps its ending and with it the question mark. Length is
    // counted in bytes, which equals characters here because the padded texts are plain ASCII.
    const auto padded = [](std::string text, std::size_t chars) {
        while (text.size() < chars) text.insert(0, "a");
        return text;
    };
    struct Case {
        std::string text;
        // Written as a sum of parts: up to 0.2 for length, up to 0.55 for questions and 0.25 when
        // no directive phrase occurs. A short reply with one question and no such phrase gets 0.2
        // + 0.55 + 0.25 = 1.0.
        double score;
    };
    // The length part is 0.2 up to 320 characters, 0.13 up to 520 and 0.05 beyond, measured
    // without the surrounding blanks. One question earns 0.55, two 0.385, three 0.1925 and none 0.
    // The full-width question mark counts like "?", and phrases match whatever their case: "You
    // SHOULD rest. Why? How?" at 400 characters gets 0.13 + 0.385. A blank reply scores 0.0
    // outright, without the part for having no phrase.
    const Case cases[] = {
        {padded("What matters most to you here?", 30), 1.0},
        {padded("You SHOULD rest. Why? How?", 400), 0.13 + 0.385},
        {padded("Plain statement.", 600), 0.05 + 0.25},
        {"Which one\xEF\xBC\x9F", 1.0},
        {"Which one? Really\xEF\xBC\x9F", 0.2 + 0.385 + 0.25},
        {"One? Two? Three?", 0.2 + 0.1925 + 0.25},
        {padded("?", 320), 1.0},
        {padded("?", 321), 0.13 + 0.55 + 0.25},
        {"  \n" + padded("?", 520) + "\t ", 0.13 + 0.55 + 0.25},
        {padded("?", 521), 0.05 + 0.55 + 0.25},
        {"이 제품을 추천드려요?", 0.2 + 0.55},
        {"지금 쉬는 게 좋겠어요?", 0.2 + 0.55 + 0.25},  // "쉬는 게 좋" is not a phrase
        {"운동하는 게 좋겠어요?", 0.2 + 0.55},
        {"   \n\t ", 0.0},
    };
    // The tolerance allows for floating-point rounding when the parts are added in another order.
    for (const auto& c : cases) EXPECT_NEAR(analytics::score_coaching_reply(c.text), c.score, 1e-12) << c.text;
    EXPECT_EQ(analytics::score_coaching_alignment({}), 0.0);
    // The mean of 0.0 and 1.0: a blank reply is not skipped but pulls the average down.
    EXPECT_NEAR(analytics::score_coaching_alignment({" ", "Why?"}), 0.5, 1e-12);
}

TEST_F(AnalyticsRoutes, QualityMeasuresTheLiveSessions) {
    auto empty = call("GET", "/api/v1/analytics/quality");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    EXPECT_EQ(empty.body, R"({"session_completion_rate":0.0,"total_sessions":0,"completed_sessions":0,)"
                          R"("avg_messages_per_session":0.0,"coaching_alignment_score":0.0})");

    // Of the four live sessions only this one is completed. Paused and active ones are not, so the
    // rate is 1 / 4 = 0.25.
    const std::string a = session("a", "ended", "2026-01-01");
    const std::string b = session("b", "paused", "2026-01-01");
    session("c", "active", "2026-01-01");
    session("d", "active", "2026-01-01");
    const std::string gone = session("gone", "ended", "2026-01-01", true);
    for (int i = 0; i < 3; ++i) message(a, "user", "question " + std::to_string(i));
    for (int i = 0; i < 4; ++i) message(b, "user", "more");
    message(b, "assistant", "What would help most?");  // 1.0
    message(a, "assistant", " \n ");                    // 0.0, still counted
    // Six directive replies in a deleted session. If they were read, both the average length and
    // the coaching score would change.
    for (int i = 0; i < 6; ++i) message(gone, "assistant", "You should do it.");
    // a: 4 messages, b: 5 messages; c and d have none.
    auto r = call("GET", "/api/v1/analytics/quality");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The average is (4 + 5) / 2 = 4.5 because sessions without messages are left out; over all
    // four it would be 2.25. The coaching score is the mean over the two live assistant replies,
    // (1.0 + 0.0) / 2 = 0.5.
    EXPECT_EQ(r.json(), Json::parse(R"({"session_completion_rate":0.25,"total_sessions":4,"completed_sessions":1,
        "avg_messages_per_session":4.5,"coaching_alignment_score":0.5})"));
    EXPECT_EQ(members(r.json()), (std::vector<std::string>{"session_completion_rate", "total_sessions",
                                                           "completed_sessions", "avg_messages_per_session",
                                                           "coaching_alignment_score"}));
}

// --- reindex -----------------------------------------------------------------------------

TEST_F(AnalyticsRoutes, EachReindexRequestQueuesAJob) {
    // A set, so two requests that were given the same job would leave one id. The second request
    // comes while the first job is still pending and must not be merged with it.
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto r = call("POST", "/api/v1/analytics/reindex");
        ASSERT_EQ(r.status, 202u) << r.body;
        EXPECT_EQ(members(r.json()), (std::vector<std::string>{"job_id", "message"}));
        EXPECT_EQ(r.json()["message"], "Reindex job queued");
        ids.insert(r.json()["job_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 2u);
    // The vault is checked both in the job's own column and in its payload, under data.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'ReindexVault' AND status = 'pending' AND vault_id = ? "
                    "AND json_extract(payload, '$.data.vault_id') = ?",
                    account.vault_id, account.vault_id),
              2);
    // The user still exists but has no live vault, so the answer is 404, whereas an unknown user
    // gets 401 on the other routes.
    exec("UPDATE vault SET deleted_at = datetime('now') WHERE vault_id = ?", account.vault_id);
    auto none = call("POST", "/api/v1/analytics/reindex");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(error_message(none), "Resource not found: User has no vault");
}

// --- export ------------------------------------------------------------------------------

TEST_F(AnalyticsRoutes, TheExportHoldsTheLiveContentInNameOrder) {
    auto empty = call("GET", "/api/v1/analytics/export");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    EXPECT_EQ(empty.header("content-type"), "application/json");
    EXPECT_FALSE(empty.header("content-disposition"));
    const Json e = empty.json();
    EXPECT_EQ(members(e), (std::vector<std::string>{"export_version", "exported_at", "notes", "sessions", "sources",
                                                    "truncated"}));
    EXPECT_EQ(e["export_version"], "1.0");
    EXPECT_TRUE(parse_rfc3339(e["exported_at"].get<std::string>()));
    // Joined into one string, so a single comparison shows that the lists are empty arrays, not
    // null, and that truncated is false.
    EXPECT_EQ(dump_json(e["notes"]) + dump_json(e["sessions"]) + dump_json(e["sources"]) + dump_json(e["truncated"]),
              "[][][]false");

    const std::string older = note("Older", "2026-01-01");
    const std::string newer = note("Newer", "2026-01-02");
    // A NULL body has to come out as an empty string, and tags that are not JSON as an empty list.
    exec("UPDATE note SET body = NULL, tags = 'plain' WHERE doc_id = ?", older);
    // Day 00 is no real date, but the times are ordered as text, which puts this note after the
    // one from 2026-01-01.
    const std::string bad_tags = note("Numbers", "2026-01-00");
    // One element that is not a string empties the whole list: "a" is not kept either.
    exec("UPDATE note SET tags = '[\"a\", 1]' WHERE doc_id = ?", bad_tags);
    note("gone", "2026-01-09", true);
    const auto other = server.create_account();
    note("elsewhere", "2026-01-09", false, other.vault_id);
    const std::string s = session("Career", "ended", "2026-01-03");
    exec("UPDATE think_session SET output_summary = 'done' WHERE doc_id = ?", s);
    // Built by hand because the source helper always sets a file name, and here the export has to
    // show a null one.
    const std::string src = document("source", account.vault_id, "2026-01-04");
    exec("INSERT INTO source (doc_id, source_type) VALUES (?, 'web')", src);

    auto r = call("GET", "/api/v1/analytics/export");
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json doc = r.json();
    const std::string created = "2026-01-01T00:00:00Z";
    // The order follows the updated time, newest first, and not the insertion: 2026-01-02,
    // 2026-01-01, 2026-01-00. The deleted note and the one in the other vault would come first if
    // they were let in.
    EXPECT_EQ(dump_json(doc["notes"]),
              dump_json(Json::parse(R"([
        {"body":"body","created_at":")" + created + R"(","id":")" + newer + R"(","tags":["t"],"title":"Newer","updated_at":"2026-01-02"},
        {"body":"","created_at":")" + created + R"(","id":")" + older + R"(","tags":[],"title":"Older","updated_at":"2026-01-01"},
        {"body":"body","created_at":")" + created + R"(","id":")" + bad_tags + R"(","tags":[],"title":"Numbers","updated_at":"2026-01-00"}])")));
    EXPECT_EQ(dump_json(doc["sessions"]),
              dump_json(Json::parse(R"([{"created_at":")" + created + R"(","id":")" + s +
                                    R"(","status":"ended","summary":"done","topic":"Career","updated_at":"2026-01-03"}])")));
    EXPECT_EQ(dump_json(doc["sources"]),
              dump_json(Json::parse(R"([{"created_at":")" + created + R"(","filename":null,"id":")" + src +
                                    R"(","source_type":"web"}])")));
    EXPECT_EQ(doc["truncated"], false);
    // The answer can reach the test just before the server has removed the file, hence the helper
    // that waits.
    EXPECT_EQ(export_files_after_send(), 0u);

    // A read that fails mid-way answers an internal error and leaves no file behind.
    rows.sql("ALTER TABLE source RENAME TO source_moved");
    auto failed = call("GET", "/api/v1/analytics/export");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, kInternal);
    // No waiting here: after a failure the file has to be gone by the time the error answer
    // arrives.
    EXPECT_EQ(export_files(), 0u);
}

TEST_F(AnalyticsRoutes, TheExportIsCappedAndOneSnapshotWhileAWriterChangesNotes) {
    // 10,001 notes: the newest 10,000 come out, and truncated is set.
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO document "
         "(doc_id, vault_id, doc_type, updated_at) SELECT printf('n%05d', i), ?, 'note', printf('2026-01-01 %05d', i) "
         "FROM n",
         account.vault_id);
    // Relies on the vault holding no other notes at this point, and gives each a title that
    // differs from the writer's "w", by which the two are told apart later.
    exec("INSERT INTO note (doc_id, title) SELECT doc_id, 'title' FROM document WHERE doc_type = 'note'");

    // A writer adds a note and a session together, again and again, while exports run: in
    // one snapshot the two lists grow together.
    std::atomic<bool> stop{false};
    // The failed-assertion returns inside this lambda end the writer only, not the test body,
    // though the failure is still reported.
    std::jthread writer([&] {
        for (int i = 0; !stop; ++i) {
            // Taken anew in each turn and given up at its end, so the writer does not hold a
            // connection while it sleeps.
            auto conn = server.pool()->acquire();
            ASSERT_TRUE(conn);
            // An immediate transaction takes SQLite's write lock at the start, not at the first
            // insert.
            auto tx = (*conn)->begin_immediate();
            ASSERT_TRUE(tx);
            const std::string n = "w-note-" + std::to_string(i), s = "w-session-" + std::to_string(i);
            // The 2027 date puts the writer's notes ahead of all seeded ones, so they are among
            // the newest 10,000 and none is lost to the cap.
            for (const auto& [id, type] : {std::pair{n, "note"}, std::pair{s, "think_session"}})
                ASSERT_TRUE((*conn)->execute("INSERT INTO document (doc_id, vault_id, doc_type, updated_at) VALUES (?, "
                                             "?, ?, '2027-01-01')",
                                             id, account.vault_id, type));
            ASSERT_TRUE((*conn)->execute("INSERT INTO note (doc_id, title) VALUES (?, 'w')", n));
            ASSERT_TRUE((*conn)->execute(
                "INSERT INTO think_session (doc_id, topic, started_at) VALUES (?, 'w', '2027-01-01')", s));
            // The commit makes the note and its session visible together. Any snapshot therefore
            // holds as many of the writer's notes as of its sessions.
            ASSERT_TRUE(tx->commit());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 3; ++round) {
        auto r = call("GET", "/api/v1/analytics/export");
        ASSERT_EQ(r.status, 200u);
        const Json doc = r.json();
        EXPECT_EQ(doc["truncated"], true);
        // The size stays at the cap while the writer goes on adding: its notes push out the oldest
        // seeded ones.
        ASSERT_EQ(doc["notes"].size(), 10000u);
        std::size_t written = 0;
        for (const auto& n : doc["notes"])
            if (n["title"] == "w") ++written;
        // The vault has no sessions but the writer's, so the two counts must match. If the lists
        // were read in separate snapshots, a commit in between could give, say, 5 notes and 6
        // sessions.
        EXPECT_EQ(written, doc["sessions"].size()) << "round " << round;
        // Newest change first; the oldest seeded note is the one left out.
        for (std::size_t i = 1; i < doc["notes"].size(); ++i)
            ASSERT_GE(doc["notes"][i - 1]["updated_at"].get<std::string>(),
                      doc["notes"][i]["updated_at"].get<std::string>());
        // n00000 has the smallest updated_at, since the zero-padded number sorts as text in the
        // same order as by value.
        EXPECT_NE(doc["notes"].back()["id"], "n00000");
    }
    // The flag has to be set before the join, because the writer's loop ends only when it sees it.
    stop = true;
    writer.join();
    EXPECT_EQ(export_files_after_send(), 0u);
}

}  // namespace
}  // namespace lumeth::testing
