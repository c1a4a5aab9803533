// Output versions over real HTTP: numbering, the summaries newest first, one version in
// full, what a saved version stores and answers, the body limit, the citation kinds a
// read refreshes from the output's vault, and consecutive numbers under parallel saves
// while another writer adds versions and the job workers index.
#include <atomic>
#include <thread>

#include "lumeth/backend/services/outputs.h"
#include "outputs_fixture.h"

namespace lumeth::outputs_test {
namespace {

class OutputVersions : public OutputsFixture {};

TEST_F(OutputVersions, NumbersListAndReadBack) {
    const std::string id = new_output();
    auto empty = call("GET", "/api/v1/outputs/" + id + "/versions");
    ASSERT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"versions":[]})");

    // The answers of the saves are kept so that a later read can be compared with them member by
    // member.
    std::vector<Json> made;
    for (int i = 1; i <= 3; ++i) made.push_back(add_version(id, Json{{"body", "v" + std::to_string(i)}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(made[static_cast<std::size_t>(i)]["version_number"], i + 1);
    const Json list = call("GET", "/api/v1/outputs/" + id + "/versions").json()["versions"];
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(members(list[i]), (std::vector<std::string>{"version_id", "version_number", "created_at"}));
        // Newest first: index 0 holds version 3, index 1 version 2 and index 2 version 1.
        EXPECT_EQ(list[i]["version_number"], 3 - static_cast<int>(i));
    }
    // A save that sends no content still takes the next number.
    EXPECT_EQ(add_version(id)["version_number"], 4);

    auto one = call("GET", "/api/v1/outputs/" + id + "/versions/" + made[1]["version_id"].get<std::string>());
    ASSERT_EQ(one.status, 200u);
    EXPECT_EQ(one.json()["version"], made[1]);
    const Json latest = call("GET", "/api/v1/outputs/" + id).json()["output"]["latest_version"];
    EXPECT_EQ(latest["version_number"], 4);

    // `elsewhere` is a real version, but of another output. Looking it up under this one must give
    // the same answer as an id that does not exist, so the lookup has to match both ids.
    const std::string other = new_output("Other");
    const std::string elsewhere = add_version(other)["version_id"];
    for (const std::string& version_id : {elsewhere, std::string("missing")}) {
        auto r = call("GET", "/api/v1/outputs/" + id + "/versions/" + version_id);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, not_found("Version not found: " + version_id));
    }
}

TEST_F(OutputVersions, ASavedVersionStoresWhatWasSentButNoModel) {
    const std::string id = new_output();
    // Sets a status other than the initial one, so that the check further down shows that a save
    // leaves it alone.
    exec("UPDATE output SET status = 'complete' WHERE doc_id = ?", id);
    const Json bare = add_version(id);
    EXPECT_EQ(members(bare),
              (std::vector<std::string>{"version_id", "version_number", "outline", "body", "citations", "created_at"}));
    EXPECT_TRUE(bare["body"].is_null());
    EXPECT_EQ(bare["outline"], Json::array());
    EXPECT_EQ(bare["citations"], Json::array());
    // What was not sent is stored as NULL, while the answer turns a missing outline or citation
    // list into an empty array, shows the body as null and leaves the metadata out.
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_version WHERE version_id = ? AND outline_json IS NULL AND "
                    "citations_json IS NULL AND metadata_json IS NULL AND body IS NULL",
                    bare["version_id"].get<std::string>()),
              1);
    // The save stamps the document with the very time the version carries, so the two strings must
    // be identical.
    EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), bare["created_at"].get<std::string>());
    EXPECT_EQ(text("SELECT status FROM output WHERE doc_id = ?", id), "complete");

    // An outline sent as an empty array is stored as "[]", unlike one that was not sent. The
    // metadata is opaque text and need not be valid JSON.
    const Json full = add_version(
        id, Json{{"outline", Json::array()},
                 {"body", "text"},
                 {"citations", {{{"id", "c"}, {"doc_id", "d"}, {"title", "t"}, {"snippet", "s"}, {"doc_type", "x"}}}},
                 {"model_id", "gpt"},
                 {"prompt_version", "p1"},
                 {"metadata_json", "not { json"}});
    EXPECT_FALSE(full.contains("model_id"));
    EXPECT_FALSE(full.contains("prompt_version"));
    EXPECT_EQ(full["metadata_json"], "not { json");
    EXPECT_EQ(full["citations"][0]["doc_type"], "x");
    // In SQL a NULL operand makes the whole concatenation NULL, so the two columns expected to be
    // NULL need COALESCE. A NULL in one of the other three would make the comparison fail.
    EXPECT_EQ(
        text("SELECT outline_json || '|' || citations_json || '|' || metadata_json || '|' || "
             "COALESCE(model_id, 'null') || '|' || COALESCE(prompt_version, 'null') FROM output_version WHERE "
             "version_id = ?",
             full["version_id"].get<std::string>()),
        R"([]|[{"id":"c","doc_id":"d","title":"t","snippet":"s","anchor_id":null,"doc_type":"x"}]|not { json|null|null)");
    // One job from creating the output and one from each of the two saves.
    EXPECT_EQ(jobs_for("IndexDocument", id), 3);

    struct Case {
        const char* name;
        std::string body;
        unsigned status;
    };
    // The limit counts characters: 500000 characters of four bytes each are 2000000 bytes of UTF-8
    // and are accepted, while 500001 single-byte ones are refused. Bodies are raw text because a
    // Json object could not hold the same member twice.
    const Case cases[] = {
        {"body of 500000 characters", dump_json(Json{{"body", chars("\xF0\x9F\x98\x80", 500000)}}), 201},
        {"body of 500001 characters", dump_json(Json{{"body", chars("b", 500001)}}), 400},
        {"outline item without level", R"({"outline":[{"id":"o","title":"t"}]})", 422},
        {"citation number with a fraction",
         R"({"citations":[{"id":"c","number":1.5,"doc_id":"d","title":"t","snippet":"s"}]})", 422},
        {"member given twice", R"({"body":"a","body":"b"})", 422},
    };
    for (const auto& c : cases) {
        auto r = call_raw("POST", "/api/v1/outputs/" + id + "/versions", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    }
    EXPECT_EQ(
        call_raw("POST", "/api/v1/outputs/" + id + "/versions", dump_json(Json{{"body", chars("b", 500001)}})).body,
        bad_request("body exceeds maximum length of 500000 characters"));
}

TEST_F(OutputVersions, CitationKindsComeFromDocumentsOfTheOutputsVaultDeletedOnesToo) {
    auto other = server.create_account();
    const std::string note = insert_document("note", account.vault_id);
    const std::string deleted = insert_document("source", account.vault_id);
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", deleted);
    const std::string foreign = insert_document("note", other.vault_id);
    const std::string id = new_output();
    // Without a kind the doc_type member is left out altogether, not sent as null.
    auto cite = [](const std::string& doc_id, const std::optional<std::string>& kind) {
        Json c{{"id", "c-" + doc_id}, {"doc_id", doc_id}, {"title", "t"}, {"snippet", "s"}};
        if (kind) c["doc_type"] = *kind;
        return c;
    };
    const Json version = add_version(id, Json{{"citations",
                                               {cite(note, "source"), cite(note, std::nullopt), cite("gone", "output"),
                                                cite(deleted, "note"), cite(foreign, "think_session")}}});
    // The answer of the save carries the kinds as sent.
    EXPECT_EQ(version["citations"][0]["doc_type"], "source");

    // In the order sent: the wrong kind "source" is corrected to "note", a missing kind is filled
    // in, and the deleted document still supplies its own kind. The unknown id and the document of
    // the other vault keep what was sent, so a kind from a foreign vault does not leak.
    const std::vector<std::optional<std::string>> expected = {"note", "note", "output", "source", "think_session"};
    const Json from_output = call("GET", "/api/v1/outputs/" + id).json()["output"]["latest_version"]["citations"];
    const Json from_version =
        call("GET", "/api/v1/outputs/" + id + "/versions/" + version["version_id"].get<std::string>())
            .json()["version"]["citations"];
    const Json from_list = call("GET", "/api/v1/outputs").json()["outputs"][0]["latest_version"]["citations"];
    // All three read paths must refresh alike: the output, the single version and the list of
    // outputs.
    for (const Json* citations : {&from_output, &from_version, &from_list}) {
        ASSERT_EQ(citations->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*citations)[i]["doc_type"], *expected[i]) << i;
    }
}

TEST_F(OutputVersions, ConcurrentVersionPostsWhileAWorkerWrites) {
    const std::string id = new_output("Busy output");
    std::atomic<bool> stop{false};
    std::atomic<int> worker_versions{0};
    // A drafting stream of the same output stores its versions beside the saves, while
    // the job workers index every one of them.
    std::thread worker([&] {
        while (!stop.load()) {
            outputs::CreateVersionRequest request;
            request.body = "from a stream";
            request.model_id = "model";
            // Only successful saves are counted, so a failed attempt does not upset the totals
            // below.
            if (outputs::create_output_version(*server.pool(), DocId(id), request)) ++worker_versions;
            std::this_thread::yield();
        }
    });
    constexpr int kPosts = 8;
    // Sized before the threads start; each one writes only its own element, so no lock is needed,
    // and the values are read after the joins.
    std::vector<unsigned> statuses(kPosts);
    std::vector<std::thread> posts;
    for (int i = 0; i < kPosts; ++i)
        posts.emplace_back([&, i] {
            auto r = call("POST", "/api/v1/outputs/" + id + "/versions", Json{{"body", "edit " + std::to_string(i)}});
            statuses[static_cast<std::size_t>(i)] = r.status;
        });
    // The worker is stopped only after every post has finished, so it competes with them
    // throughout. Its counter is final once it has been joined.
    for (auto& t : posts) t.join();
    stop = true;
    worker.join();

    for (unsigned s : statuses) EXPECT_EQ(s, 201u);
    const std::int64_t versions = count("SELECT COUNT(*) FROM output_version WHERE output_doc_id = ?", id);
    EXPECT_EQ(versions, kPosts + worker_versions.load());
    // Together these checks prove numbering without gaps or repeats. If the worker saved 5, there
    // are 13 versions; 13 distinct numbers starting at 1 with a maximum of 13 can only be 1 to 13.
    EXPECT_EQ(count("SELECT MAX(version_number) FROM output_version WHERE output_doc_id = ?", id), versions);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT version_number) FROM output_version WHERE output_doc_id = ?", id), versions);
    // One job for each version and one for the creation of the output.
    EXPECT_EQ(jobs_for("IndexDocument", id), versions + 1);
}

// Two indexing jobs of one output at once (a create, then an edit, with two workers): both
// succeed and share one indexed version.
class OutputIndexing : public OutputsFixture {
protected:
    // No background workers run, so the two threads of the test are the only ones indexing.
    OutputIndexing() : OutputsFixture(testing::TestServerOptions{.job_workers = 0}) {}
};

TEST_F(OutputIndexing, TwoJobsOfOneOutputAtOnceShareOneVersion) {
    const std::string files_dir;
    // Rounds repeat the race, since a single run may miss the overlap. Odd rounds index an output
    // with a saved version, even rounds one that has none yet.
    for (int round = 0; round < 12; ++round) {
        const std::string id = new_output("Raced " + std::to_string(round));
        if (round % 2) add_version(id, Json{{"body", "text"}});
        const jobs::IndexerContext ctx{*server.pool(), files_dir, {}};
        std::atomic<int> ready{0};
        std::vector<Result<std::optional<jobs::IndexPlan>, AppError>> results(2);
        std::vector<std::thread> jobs;
        for (std::size_t i = 0; i < 2; ++i)
            jobs.emplace_back([&, i] {
                // Each thread reports in and then spins until both have arrived, so the two calls
                // start as close together as possible.
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                results[i] = outputs::index_output(ctx, id, account.vault_id);
            });
        for (auto& t : jobs) t.join();
        for (const auto& r : results) {
            // The outer result says that the job did not fail, the inner optional that it produced
            // a plan. Both must hold before the plans are dereferenced below.
            ASSERT_TRUE(r.has_value()) << round << ": " << r.error().message();
            ASSERT_TRUE(r->has_value());
        }
        // Both plans must point at the same document version, and the table must hold just that
        // one row, so the job that comes second reuses the version instead of adding another.
        EXPECT_EQ((*results[0])->target.doc_version_id, (*results[1])->target.doc_version_id);
        EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 1) << round;
    }
}

}  // namespace
}  // namespace lumeth::outputs_test
