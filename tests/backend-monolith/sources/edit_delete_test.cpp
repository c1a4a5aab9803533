// POST /api/v1/sources/:source_id/metadata and DELETE /api/v1/sources/:source_id over real
// HTTP: trimmed and checked values, each change with its job in one transaction (a refused
// or failed request leaves nothing written), viewers and other vaults refused; and the
// deleted source's stored file leaving the store once its DeleteDocument job has run.
#include "backend-monolith/sources/sources_fixture.h"
#include "lumeth/backend/services/sources.h"

namespace lumeth::sources_test {
namespace {

class EditDelete : public SourcesFixture {
protected:
    HttpResponse edit(const std::string& id, const Json& body, const std::string& token = {}) const {
        return call("POST", "/api/v1/sources/" + id + "/metadata", body, token);
    }
    std::optional<std::string> column(const char* name, const std::string& id) const {
        return text(std::string("SELECT ") + name + " FROM source WHERE doc_id = ?", id);
    }
};

TEST_F(EditDelete, MetadataIsTrimmedCheckedAndQueuesIndexing) {
    const std::string id = seed({.title = "Old title", .description = "Old text", .extraction_status = "completed"});
    struct Case {
        const char* label;
        Json body;
        unsigned status;
        std::string answer;
        std::optional<std::string> title, description;  // as stored afterwards
    };
    const std::string title500 = chars("é", 500);
    const Case cases[] = {
        {"a blank title clears it", Json{{"title", "   "}}, 200,
         dump_json(Json{{"doc_id", id}, {"updated_fields", Json::array({"title"})}}), std::nullopt, "Old text"},
        {"trimmed before the check", Json{{"title", "  " + title500 + "  "}}, 200,
         dump_json(Json{{"doc_id", id}, {"updated_fields", Json::array({"title"})}}), title500, "Old text"},
        {"both members", Json{{"title", "New"}, {"description", " New text "}}, 200,
         dump_json(Json{{"doc_id", id}, {"updated_fields", Json::array({"title", "description"})}}), "New", "New text"},
        {"501 characters", Json{{"title", chars("é", 501)}}, 400,
         error_body(AppError::bad_request("title exceeds maximum length of 500 characters")), "New", "New text"},
        {"a valid title beside a long description writes nothing",
         Json{{"title", "Kept out"}, {"description", std::string(5001, 'd')}}, 400,
         error_body(AppError::bad_request("description exceeds maximum length of 5000 characters")), "New", "New text"},
        {"an empty body", Json::object(), 400, error_body(AppError::bad_request("No fields to update")), "New",
         "New text"},
        {"two nulls", Json{{"title", nullptr}, {"description", nullptr}}, 400,
         error_body(AppError::bad_request("No fields to update")), "New", "New text"},
    };
    std::int64_t jobs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto stamp = text("SELECT updated_at FROM document WHERE doc_id = ?", id);
        auto r = edit(id, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(column("title", id), c.title);
        EXPECT_EQ(column("description", id), c.description);
        EXPECT_EQ(column("extraction_status", id), "completed");
        if (c.status == 200) {
            ++jobs;
            EXPECT_NE(text("SELECT updated_at FROM document WHERE doc_id = ?", id), stamp);
        } else {
            EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), stamp);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'IndexDocument'"), jobs);
    }
    EXPECT_EQ(job_types_for(id), std::vector<std::string>(3, "IndexDocument"));
}

TEST_F(EditDelete, DeletionStampsTheDocumentAndQueuesItsCleanUp) {
    const std::string id = seed({.title = "Doomed"});
    auto r = call("DELETE", "/api/v1/sources/" + id);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NOT NULL AND deleted_at = "
                    "updated_at",
                    id),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM source WHERE doc_id = ?", id), 1);  // the row itself stays
    EXPECT_EQ(text("SELECT payload FROM job WHERE job_type = 'DeleteDocument'"),
              dump_json(Json{{"type", "DeleteDocument"}, {"data", Json{{"doc_id", id}, {"vault_id", account.vault_id}}}}));
    auto again = call("DELETE", "/api/v1/sources/" + id);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, error_body(AppError::not_found("Source not found: " + id)));
    EXPECT_EQ(edit(id, Json{{"title", "x"}}).body, error_body(AppError::not_found("Source not found: " + id)));
    EXPECT_EQ(call("GET", "/api/v1/sources/" + id).status, 404u);
}

TEST_F(EditDelete, AJobThatCannotBeQueuedUndoesTheChange) {
    const std::string id = seed({.title = "Safe"});
    exec("CREATE TRIGGER no_jobs BEFORE INSERT ON job BEGIN SELECT RAISE(ABORT, 'planted'); END");
    EXPECT_EQ(edit(id, Json{{"title", "Changed"}}).status, 500u);
    EXPECT_EQ(column("title", id), "Safe");
    EXPECT_EQ(call("DELETE", "/api/v1/sources/" + id).status, 500u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NULL", id), 1);
    exec("DROP TRIGGER no_jobs");
}

TEST_F(EditDelete, OtherVaultsAreNotFoundAndViewersAreRefused) {
    const auto other = server.create_account();
    const std::string theirs = seed({.title = "Theirs", .vault_id = other.vault_id});
    EXPECT_EQ(edit(theirs, Json{{"title", "x"}}).body, error_body(AppError::not_found("Source not found: " + theirs)));
    EXPECT_EQ(call("DELETE", "/api/v1/sources/" + theirs).status, 404u);
    // An unknown id is not found before its body is judged.
    EXPECT_EQ(edit("nope", Json{{"title", std::string(600, 't')}}).status, 404u);

    const std::string mine = seed({.title = "Mine"});
    const std::string viewer = member_token("viewer");
    EXPECT_EQ(edit(mine, Json{{"title", "x"}}, viewer).status, 403u);
    EXPECT_EQ(call("DELETE", "/api/v1/sources/" + mine, nullptr, viewer).status, 403u);
    EXPECT_EQ(column("title", mine), "Mine");
    EXPECT_EQ(count("SELECT COUNT(*) FROM job"), 0);
    EXPECT_EQ(edit(mine, Json{{"title", "Edited"}}, member_token("editor")).status, 200u);
}

TEST_F(EditDelete, TheStoredFileGoesOnlyFromInsideTheStore) {
    const fs::path inside = vault_store() / "a.bin";
    const fs::path outside = server.data_dir() / "outside.bin";
    const fs::path shared = vault_store() / "shared.bin";
    write_file(inside, "a");
    write_file(outside, "b");
    write_file(shared, "c");
    const std::string a = seed({.file_path = inside.string(), .deleted = true});
    const std::string b = seed({.file_path = outside.string(), .deleted = true});
    const std::string c = seed({.file_path = shared.string(), .deleted = true});
    seed({.file_path = shared.string()});  // a live source names the same file
    const std::string live = seed({.file_path = inside.string() + ".live"});
    write_file(inside.string() + ".live", "d");
    auto& pool = *server.pool();
    const std::string files_dir = store_root().string();
    for (const auto& id : {a, b, c, live})
        EXPECT_TRUE(sources::remove_deleted_source_file(pool, files_dir, id, account.vault_id)) << id;
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_TRUE(fs::exists(inside.string() + ".live"));  // not deleted: untouched
    // Running again (a retried job) finds nothing to do.
    EXPECT_TRUE(sources::remove_deleted_source_file(pool, files_dir, a, account.vault_id));
}

// With workers: the DeleteDocument job of a deleted upload removes its stored file.
class DeletionJob : public SourcesFixture {
protected:
    DeletionJob() : SourcesFixture(testing::TestServerOptions{.job_workers = 1}) {}
};

TEST_F(DeletionJob, RemovesTheDeletedUploadsStoredFile) {
    auto kept = upload_file("kept.bin", "application/octet-stream", "stays");
    auto gone = upload_file("gone.bin", "application/octet-stream", "goes");
    ASSERT_EQ(gone.status, 201u) << gone.body;
    const std::string id = gone.json()["file_id"];
    const fs::path stored = *text("SELECT file_path FROM source WHERE doc_id = ?", id);
    ASSERT_TRUE(fs::exists(stored));
    ASSERT_EQ(call("DELETE", "/api/v1/sources/" + id).status, 200u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           count("SELECT COUNT(*) FROM job WHERE job_type = 'DeleteDocument' AND status = 'completed'") < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(text("SELECT status FROM job WHERE job_type = 'DeleteDocument'"), "completed");
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_EQ(entries(vault_store()), 1u);
    EXPECT_EQ(read_file(*text("SELECT file_path FROM source WHERE doc_id = ?", kept.json()["file_id"].get<std::string>())),
              "stays");
}

}  // namespace
}  // namespace lumeth::sources_test
