// GET /api/v1/files/:file_id over real HTTP: the stored bytes back unchanged under the
// recorded type and a filtered name, with nosniff; every way of not finding the file;
// and the name filter on its own.
#include "backend-monolith/sources/sources_fixture.h"
#include "lumeth/backend/services/files.h"

namespace lumeth::sources_test {
namespace {

class Download : public SourcesFixture {
protected:
    HttpResponse download(const std::string& id, const std::string& token = {}) const {
        return call("GET", "/api/v1/files/" + id, nullptr, token);
    }
};

TEST_F(Download, GivesBackTheStoredBytesUnderAFilteredName) {
    std::string bytes;
    for (int i = 0; i < 3 * 4096 + 17; ++i) bytes.push_back(static_cast<char>((i * 7) % 256));
    auto up = upload_file("my report (final).pdf", "application/pdf", bytes);
    ASSERT_EQ(up.status, 201u) << up.body;
    const std::string id = up.json()["file_id"];
    auto r = download(id);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.header("content-type"), "application/pdf");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"myreportfinal.pdf\"");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");

    // Non-Latin letters stay, as UTF-8 bytes; a type with parameters is sent unchanged.
    auto named = upload_file("Étude №5 (日本).txt", "text/plain; charset=utf-8", "Une étude.");
    ASSERT_EQ(named.status, 201u);
    auto r2 = download(named.json()["file_id"]);
    EXPECT_EQ(r2.body, "Une étude.");
    EXPECT_EQ(r2.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r2.header("content-disposition"), "attachment; filename=\"Étude5日本.txt\"");

    // Viewers read.
    EXPECT_EQ(download(id, member_token("viewer")).status, 200u);
}

TEST_F(Download, StoredRowsDecideTypeNameAndPlace) {
    write_file(vault_store() / "plain.bin", "stored bytes");
    write_file(server.data_dir() / "outside.txt", "not in the store");
    struct Case {
        const char* label;
        SeedSource source;
        unsigned status;
        std::string body;
        std::string content_type, disposition;
    };
    const std::string stored = (vault_store() / "plain.bin").string();
    const Case cases[] = {
        {"no stored type", {.file_name = "()", .file_path = stored}, 200, "stored bytes", "application/octet-stream",
         "attachment; filename=\"download\""},
        {"no file name", {.mime_type = "text/plain", .file_path = stored}, 200, "stored bytes", "text/plain",
         "attachment; filename=\"download\""},
        {"a path relative to data/files", {.file_name = "a.bin", .file_path = "data/files/" + account.vault_id + "/plain.bin"},
         200, "stored bytes", "application/octet-stream", "attachment; filename=\"a.bin\""},
        {"a URL source", {.source_type = "web", .url = "https://example.com/"}, 404,
         error_body(AppError::not_found("File has no path")), "", ""},
        {"a path out of the store", {.file_name = "x.txt", .file_path = "../../outside.txt"}, 400,
         error_body(AppError::bad_request("Stored file path escapes storage root")), "", ""},
        {"an absolute path out of the store", {.file_name = "x.txt", .file_path = (server.data_dir() / "outside.txt").string()},
         400, error_body(AppError::bad_request("Stored file path escapes storage root")), "", ""},
        {"a file gone from disk", {.file_name = "x.txt", .file_path = (vault_store() / "gone.bin").string()}, 404,
         error_body(AppError::not_found("File not found")), "", ""},
        {"a deleted source", {.file_name = "x.txt", .file_path = stored, .deleted = true}, 404,
         error_body(AppError::not_found("File not found")), "", ""},
        {"a control character in the type", {.mime_type = "text/plain\r\nx: y", .file_path = stored}, 500,
         error_body(AppError::internal("x")), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = download(seed(c.source));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type"), c.content_type);
            EXPECT_EQ(r.header("content-disposition"), c.disposition);
        }
    }

    // A source of another vault, and a document that is no source, are not found alike.
    const auto other = server.create_account();
    EXPECT_EQ(download(seed({.file_path = stored, .vault_id = other.vault_id})).body,
              error_body(AppError::not_found("File not found")));
    auto note = call("POST", "/api/v1/notes", Json{{"title", "A note"}, {"body", "text"}});
    ASSERT_EQ(note.status, 201u);
    EXPECT_EQ(download(note.json()["note_id"]).body, error_body(AppError::not_found("File not found")));
    EXPECT_EQ(download("no-such-id").status, 404u);
}

TEST(DownloadName, KeepsLettersNumbersAndThreeMarks) {
    struct Case {
        std::optional<std::string> file_name;
        std::string name;
    };
    const Case cases[] = {
        {"my report (final).pdf", "myreportfinal.pdf"},
        {"()", "download"},
        {std::nullopt, "download"},
        {"", "download"},
        {"naïve-notes_v1.2.TXT", "naïve-notes_v1.2.TXT"},
        {"a/b\\c\"d';e.txt", "abcde.txt"},
        {"½ Ⅻ ٣ №.txt", "½Ⅻ٣.txt"},        // other, letter and decimal numbers; not a symbol
        {"日本語 ファイル.docx", "日本語ファイル.docx"},
        {"bad\xFFutf8.txt", "badutf8.txt"},  // an invalid byte is dropped
        {"\t\r\n", "download"},
    };
    for (const auto& c : cases) EXPECT_EQ(files::download_name(c.file_name), c.name) << c.file_name.value_or("(null)");
}

}  // namespace
}  // namespace lumeth::sources_test
