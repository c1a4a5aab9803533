// POST /api/v1/files/upload over real HTTP: each kind of file with its rows, jobs, status
// and answer; the per-type size limits at and one byte over (also behind a type
// parameter); the form's own rules; refusals that leave nothing behind, in the store, the
// tables or the upload spool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend-monolith/sources/sources_fixture.h"
#include "lumeth/backend/http/router.h"
#include "lumeth/backend/services/files.h"
#include "support/temp_dir.h"

namespace lumeth::sources_test {
namespace {

// Adds nothing to the fixture. The derived class exists so that the tests below run under a suite
// name of their own.
class Upload : public SourcesFixture {};

constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

TEST_F(Upload, EachKindOfFileBecomesASourceWithItsJobs) {
    // The first members are what is sent, the rest what must be found afterwards. `text` is set
    // only for uploads whose text is read during the request itself; for the others it has to be
    // absent from all the columns that could hold it.
    struct Case {
        const char* label;
        std::optional<std::string> filename;
        std::optional<std::string> content_type;
        std::string content;
        // expected
        std::string file_name, mime_type, source_type, status;
        std::optional<std::string> error;
        std::vector<std::string> jobs;
        std::optional<std::string> text;  // version 1, description and a detected language
        std::string stored_suffix;        // after the storage uuid
    };
    const std::string legacy = "Legacy .doc files are not supported yet. Please convert the file to .docx and retry.";
    // The stored name is the 36-character uuid, a dot and the extension, at most 255 bytes.
    const std::string longest_kept(218, 'x'), too_long(219, 'x'), far_too_long(5000, 'y');
    // Text is cleaned before it is stored: the byte order mark goes, CRLF becomes LF, blanks at
    // the end are cut. A declared type decides the handling even against the extension, so a .docx
    // sent as octets gets no job and is completed at once. Letter case in a type is folded,
    // parameters are kept. Without a usable type the extension is asked in any letter case, while
    // the stored suffix keeps the case it came with.
    const Case cases[] = {
        {"plain text with a charset", "herons.txt", "text/plain; charset=utf-8", "\xEF\xBB\xBFHerons wait.\r\nThey fish.  ",
         "herons.txt", "text/plain; charset=utf-8", "file", "queued", std::nullopt, {"IndexDocument", "ExtractEntities"},
         "Herons wait.\nThey fish.", ".txt"},
        {"json is text", "data.json", "application/json", R"({"birds": ["heron"]})", "data.json", "application/json",
         "file", "queued", std::nullopt, {"IndexDocument", "ExtractEntities"}, R"({"birds": ["heron"]})", ".json"},
        {"an empty text file", "empty.txt", "text/plain", " \n\t ", "empty.txt", "text/plain", "file",
         "no_text_content", "Uploaded text file is empty", {}, std::nullopt, ".txt"},
        {"pdf", "paper.pdf", "application/pdf", "%PDF-1.4 body", "paper.pdf", "application/pdf", "file", "queued",
         std::nullopt, {"ParsePdf"}, std::nullopt, ".pdf"},
        {"pdf with a parameter", "paper.pdf", "application/pdf; x=y", "%PDF-1.4 body", "paper.pdf",
         "application/pdf; x=y", "file", "queued", std::nullopt, {"ParsePdf"}, std::nullopt, ".pdf"},
        {"declared Application/PDF", "paper.pdf", "Application/PDF", "%PDF", "paper.pdf", "application/pdf", "file",
         "queued", std::nullopt, {"ParsePdf"}, std::nullopt, ".pdf"},
        {"docx", "essay.docx", kDocx, "PK docx", "essay.docx", kDocx, "file", "queued", std::nullopt, {"ParseDocx"},
         std::nullopt, ".docx"},
        {"docx declared as octets", "essay.docx", "application/octet-stream", "PK docx", "essay.docx",
         "application/octet-stream", "file", "completed", std::nullopt, {}, std::nullopt, ".docx"},
        {"legacy doc", "old.doc", "application/msword", "\xD0\xCF\x11\xE0", "old.doc", "application/msword", "file",
         "extraction_failed", legacy, {}, std::nullopt, ".doc"},
        {"legacy doc behind a parameter", "old.doc", "application/msword; v=8", "\xD0\xCF\x11\xE0", "old.doc",
         "application/msword; v=8", "file", "extraction_failed", legacy, {}, std::nullopt, ".doc"},
        {"audio", "talk.mp3", "audio/mpeg", "ID3", "talk.mp3", "audio/mpeg", "audio", "queued", std::nullopt,
         {"TranscribeAudio"}, std::nullopt, ".mp3"},
        {"video", "clip.mp4", "video/mp4", "ftyp", "clip.mp4", "video/mp4", "video", "queued", std::nullopt,
         {"TranscribeAudio"}, std::nullopt, ".mp4"},
        {"image", "photo.png", "image/png", "\x89PNG", "photo.png", "image/png", "image", "queued", std::nullopt,
         {"ExtractImageText"}, std::nullopt, ".png"},
        {"type from the extension, case kept", "scan.PDF", std::nullopt, "%PDF", "scan.PDF", "application/pdf", "file",
         "queued", std::nullopt, {"ParsePdf"}, std::nullopt, ".PDF"},
        {"a type that does not parse counts as undeclared", "scan.pdf", "pdf", "%PDF", "scan.pdf", "application/pdf",
         "file", "queued", std::nullopt, {"ParsePdf"}, std::nullopt, ".pdf"},
        {"no extension, no type", "Makefile", std::nullopt, "all:", "Makefile", "application/octet-stream", "file",
         "completed", std::nullopt, {}, std::nullopt, ""},
        {"no filename, no type", std::nullopt, std::nullopt, "bytes", "unnamed", "application/octet-stream", "file",
         "completed", std::nullopt, {}, std::nullopt, ""},
        {"the longest extension that fits is kept", "a." + longest_kept, std::nullopt, "bytes", "a." + longest_kept,
         "application/octet-stream", "file", "completed", std::nullopt, {}, std::nullopt, "." + longest_kept},
        {"an extension one byte longer is left out", "a." + too_long, std::nullopt, "bytes", "a." + too_long,
         "application/octet-stream", "file", "completed", std::nullopt, {}, std::nullopt, ""},
        {"a long extension of a typed file", "notes.txt." + far_too_long, "text/plain", "Kept text.",
         "notes.txt." + far_too_long, "text/plain", "file", "queued", std::nullopt, {"IndexDocument", "ExtractEntities"},
         "Kept text.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = upload_file(c.filename, c.content_type, c.content);
        ASSERT_EQ(r.status, 201u) << r.body;
        const Json answer = r.json();
        // The list is compared as a whole, so a member added to the answer fails here as well as
        // one that is missing.
        EXPECT_EQ(members(answer), (std::vector<std::string>{"file_id", "source_id", "job_id", "file_name", "mime_type"}));
        const std::string id = answer["file_id"];
        // File and source are one document, and clients may use either name for its id.
        EXPECT_EQ(answer["source_id"], id);
        EXPECT_EQ(answer["file_name"], c.file_name);
        EXPECT_EQ(answer["mime_type"], c.mime_type);
        EXPECT_EQ(job_types_for(id), c.jobs);
        if (c.jobs.empty()) {
            EXPECT_TRUE(answer["job_id"].is_null());
        } else {
            // A text file starts two jobs but the answer has room for one id, which is that of the
            // first, IndexDocument.
            EXPECT_EQ(text("SELECT job_type FROM job WHERE job_id = ?", answer["job_id"].get<std::string>()), c.jobs[0]);
        }

        EXPECT_EQ(text("SELECT source_type FROM source WHERE doc_id = ?", id), c.source_type);
        EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", id), c.file_name);
        EXPECT_EQ(text("SELECT file_name FROM source WHERE doc_id = ?", id), c.file_name);
        EXPECT_EQ(text("SELECT mime_type FROM source WHERE doc_id = ?", id), c.mime_type);
        EXPECT_EQ(text("SELECT extraction_status FROM source WHERE doc_id = ?", id), c.status);
        EXPECT_EQ(text("SELECT extraction_error FROM source WHERE doc_id = ?", id), c.error);
        // The size is that of the bytes received, not of the cleaned text. For herons.txt that is
        // 29 bytes (3 + 12 + 2 + 10 + 2), while the stored text has 23.
        EXPECT_EQ(count("SELECT file_size_bytes FROM source WHERE doc_id = ?", id),
                  static_cast<std::int64_t>(c.content.size()));
        // One document in the caller's own vault, in no project, and with equal timestamps:
        // nothing has touched the row since it was made.
        EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND doc_type = 'source' AND vault_id = ? AND "
                        "project_id IS NULL AND created_at = updated_at AND deleted_at IS NULL",
                        id, account.vault_id),
                  1);
        // The same text stands in three places: the source's description and both references of
        // version 1. Where no text is expected, the three have to be empty alike.
        EXPECT_EQ(text("SELECT description FROM source WHERE doc_id = ?", id), c.text);
        EXPECT_EQ(text("SELECT normalized_text_ref FROM document_version WHERE doc_id = ? AND version_number = 1", id),
                  c.text);
        EXPECT_EQ(text("SELECT content_ref FROM document_version WHERE doc_id = ?", id), c.text);
        // A text file's language is detected; other uploads store none (not the column default).
        EXPECT_EQ(text("SELECT language_code FROM source WHERE doc_id = ?", id).has_value(), c.text.has_value());

        // Stored once under a uuid of its own, with the name's extension as sent.
        const fs::path stored = *text("SELECT file_path FROM source WHERE doc_id = ?", id);
        EXPECT_TRUE(stored.is_absolute());
        EXPECT_EQ(stored.parent_path(), vault_store());
        const std::string name = stored.filename().string();
        // The length check catches what ends_with cannot: with an empty suffix the latter is true
        // for any name, and only the 36 characters show that no extension was stored.
        EXPECT_EQ(name.size(), 36 + c.stored_suffix.size()) << name;
        EXPECT_TRUE(name.ends_with(c.stored_suffix)) << name;
        // The file has a uuid apart from the document's id, so a path cannot be worked out from an
        // id that clients know.
        EXPECT_NE(name.substr(0, 36), id);
        EXPECT_EQ(read_file(stored), c.content);
        // Jobs that work on the file carry its path in their payload, and it must be the very file
        // that was stored. Jobs without a path, such as those for text, are left out by the query.
        for (const auto& payload : rows.texts("SELECT payload FROM job WHERE json_extract(payload, '$.data.doc_id') = ? "
                                              "AND json_extract(payload, '$.data.file_path') IS NOT NULL",
                                              id))
            EXPECT_EQ((*parse_json(payload))["data"]["file_path"], stored.string());
    }
    EXPECT_TRUE(spool_reaches(0)) << "no spooled part outlives its request";
}

TEST_F(Upload, SizeLimitsHoldAtTheirByteAndATypeParameterDoesNotLiftThem) {
    struct Case {
        const char* type;
        std::size_t size;
        const char* refusal;  // null: accepted
    };
    // The expected messages hold the limits as numbers, 20 MiB (20971520) for PDF and 25 MiB
    // (26214400) for media, so changing a constant shows up here. A file of exactly the limit is
    // accepted. The zip row goes past the media limit and is still taken, because it belongs to
    // none of the limited kinds.
    const Case cases[] = {
        {"application/pdf", files::kMaxPdfBytes, nullptr},
        {"application/pdf", files::kMaxPdfBytes + 1,
         "Uploaded PDF file is too large to process (20971521 bytes > 20971520 bytes)"},
        {"application/pdf; x=y", files::kMaxPdfBytes + 1,
         "Uploaded PDF file is too large to process (20971521 bytes > 20971520 bytes)"},
        {"audio/ogg", files::kMaxMediaBytes, nullptr},
        {"video/webm", files::kMaxMediaBytes + 1,
         "Uploaded audio/video file is too large to process (26214401 bytes > 26214400 bytes)"},
        {"image/jpeg", files::kMaxMediaBytes, nullptr},
        {"image/jpeg", files::kMaxMediaBytes + 1,
         "Uploaded image file is too large to process (26214401 bytes > 26214400 bytes)"},
        {"application/zip", files::kMaxMediaBytes + 1, nullptr},  // no limit but the form's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size));
        // Accepted rows stay in the tables and the store from round to round, so a refusal is
        // measured against the state just before it and not against zero.
        const auto sources_before = count("SELECT COUNT(*) FROM source");
        const auto files_before = entries(vault_store());
        auto r = upload_file("big.bin", c.type, std::string(c.size, 'b'));
        if (!c.refusal) {
            EXPECT_EQ(r.status, 201u) << r.body;
            EXPECT_EQ(count("SELECT COUNT(*) FROM source"), sources_before + 1);
            continue;
        }
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(r.body, error_body(AppError::payload_too_large(c.refusal)));
        EXPECT_EQ(count("SELECT COUNT(*) FROM source"), sources_before);
        EXPECT_EQ(entries(vault_store()), files_before);
        // Compares all jobs with those whose source exists. The two counts differ as soon as a
        // refused upload leaves a job that points at nothing.
        EXPECT_EQ(count("SELECT COUNT(*) FROM job"), count("SELECT COUNT(*) FROM job WHERE json_extract(payload, "
                                                           "'$.data.doc_id') IN (SELECT doc_id FROM source)"));
    }
    EXPECT_TRUE(spool_reaches(0));
}

TEST_F(Upload, TheFormsOwnRules) {
    // A real project is needed for the row that sends the field twice, and the count after the
    // loop looks for the one document placed in it.
    const std::string project = call("POST", "/api/v1/projects", Json{{"name", "Birds"}}).json()["project_id"];
    const Part file{"file", "a.bin", "application/octet-stream", "data"};
    struct Case {
        const char* label;
        std::vector<Part> parts;
        unsigned status;
        std::string body;  // the whole answer, or empty to check only the status
    };
    // One byte over 1 MiB (1'048'576), the most a text field of the form may hold.
    const std::string too_long_id(1'048'577, 'p');
    // In "ab\xC3(" the third byte opens a two-byte character that the bracket cannot complete, so
    // the error points at offset 2, where the sequence begins. The unknown project comes back as
    // "nope" without the blanks it was sent with. In the last row the first value alone would give
    // a 404, so the 201 proves that the later one replaced it.
    const Case cases[] = {
        {"no file part", {Part{"project_id", std::nullopt, std::nullopt, project}}, 400, "field 'file' is required"},
        {"a file part under another name", {Part{"upload", "a.bin", std::nullopt, "x"}}, 400,
         "field 'file' is required"},
        {"project_id over 1 MiB", {file, Part{"project_id", std::nullopt, std::nullopt, too_long_id}}, 413,
         "field 'project_id' is larger than 1048576 bytes"},
        {"project_id not UTF-8", {file, Part{"project_id", std::nullopt, std::nullopt, "ab\xC3("}}, 400,
         "field 'project_id' is not valid UTF-8: invalid byte sequence at offset 2"},
        {"unknown project", {file, Part{"project_id", std::nullopt, std::nullopt, " nope "}}, 404,
         error_body(AppError::not_found("Project not found: nope"))},
        {"unnamed parts are skipped", {Part{std::nullopt, "x.bin", std::nullopt, "skip me"}, file}, 201, ""},
        {"a field sent twice keeps its last value",
         {Part{"project_id", std::nullopt, std::nullopt, "nope"}, file,
          Part{"project_id", std::nullopt, std::nullopt, project}},
         201, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = count("SELECT COUNT(*) FROM source");
        auto r = upload(c.parts);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        if (c.status != 201) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM source"), before);
            // Refusals come in two shapes: the form's own are plain text, those of the application
            // are JSON objects. The first character tells them apart, so a new row that expects a
            // refusal must state its body; front() on an empty string is undefined.
            if (c.body.front() != '{') {
                EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            }
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE project_id = ?", project), 1);  // the last value won

    // Not multipart at all, a body cut short, and a boundary that never closes.
    auto json = call("POST", "/api/v1/files/upload", Json{{"file", "x"}});
    EXPECT_EQ(json.status, 400u);
    EXPECT_EQ(json.body, "request is malformed (Invalid `boundary` for `multipart/form-data` request)");
    // The part has begun but no closing boundary follows, so the end of the body arrives in the
    // middle of a file. The spool check afterwards shows that the piece already received is not
    // kept.
    auto cut = upload_raw("--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc");
    EXPECT_EQ(cut.status, 400u);
    EXPECT_EQ(cut.body, "request body is malformed (incomplete multipart body)");
    EXPECT_TRUE(spool_reaches(0));
}

TEST_F(Upload, ProjectsAreCheckedBeforeAnythingIsWritten) {
    const std::string project = call("POST", "/api/v1/projects", Json{{"name", "Birds"}}).json()["project_id"];
    // A project id of blanks counts as none. It must not be looked up, or it would be refused as
    // unknown.
    auto blank = upload({Part{"file", "a.txt", "text/plain", "hello"}, Part{"project_id", std::nullopt, std::nullopt, "  "}});
    ASSERT_EQ(blank.status, 201u) << blank.body;
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", blank.json()["file_id"].get<std::string>()),
              std::nullopt);
    auto placed = upload({Part{"file", "a.txt", "text/plain", "hello"}, Part{"project_id", std::nullopt, std::nullopt, project}});
    ASSERT_EQ(placed.status, 201u);
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", placed.json()["file_id"].get<std::string>()),
              project);

    ASSERT_EQ(call("POST", "/api/v1/projects/" + project + "/archive").status, 200u);
    // Taken after the two accepted uploads, so that an equal count later means the refused file
    // never reached the store, or did not stay there.
    const auto files_before = entries(vault_store());
    auto archived = upload({Part{"file", "a.txt", "text/plain", "hello"}, Part{"project_id", std::nullopt, std::nullopt, project}});
    EXPECT_EQ(archived.status, 400u);
    EXPECT_EQ(archived.body, error_body(AppError::bad_request("Cannot assign document to archived project: " + project)));
    EXPECT_EQ(entries(vault_store()), files_before);
    // The two sources are the blank and the placed upload from above; the archived one added no
    // row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM source"), 2);
}

// Equal name and content are not merged. Each source owns its copy, so removing one file can never
// take away the other's.
TEST_F(Upload, TwoUploadsOfOneFileAreTwoSourcesWithTwoCopies) {
    auto a = upload_file("same.txt", "text/plain", "same words");
    auto b = upload_file("same.txt", "text/plain", "same words");
    ASSERT_EQ(a.status, 201u);
    ASSERT_EQ(b.status, 201u);
    EXPECT_NE(a.json()["file_id"], b.json()["file_id"]);
    EXPECT_EQ(entries(vault_store()), 2u);
}

TEST_F(Upload, AFailureAfterTheCopyLeavesNoFileAndNoRow) {
    // The trigger stops the insert into source, which comes after the file has been copied. The
    // request must then undo work in two places: the database rolls back its rows, but the copy on
    // disk has to be removed by the code itself.
    exec("CREATE TRIGGER planted_failure BEFORE INSERT ON source BEGIN SELECT RAISE(ABORT, 'planted'); END");
    auto r = upload_file("paper.pdf", "application/pdf", "%PDF-1.4");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, error_body(AppError::internal("planted")));
    EXPECT_EQ(entries(vault_store()), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job"), 0);
    EXPECT_TRUE(spool_reaches(0));
    exec("DROP TRIGGER planted_failure");
    // The same upload succeeds once the trigger is gone, so the failure came from the trigger and
    // left nothing that blocks a second try.
    EXPECT_EQ(upload_file("paper.pdf", "application/pdf", "%PDF-1.4").status, 201u);
}

// The two requests differ only in the role behind the token. The editor's success shows that the
// viewer is refused for the role, not for being a member instead of the owner.
TEST_F(Upload, ViewersCannotUpload) {
    auto r = upload_file("a.txt", "text/plain", "words", member_token("viewer"));
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM source"), 0);
    EXPECT_EQ(upload_file("a.txt", "text/plain", "words", member_token("editor")).status, 201u);
}

// A relative store setting is taken from the working directory; the stored path is
// absolute all the same.
TEST_F(Upload, ARelativeStoreLiesUnderTheWorkingDirectory) {
    // The store function is called directly because the relative setting is the point here, and
    // the server of the fixture has a store of its own.
    testing::TempDir work;
    const fs::path before = fs::current_path();
    fs::current_path(work.path());
    auto stored = files::store_uploaded_file(*server.pool(), "data/files", VaultId(account.vault_id), "notes.md",
                                             std::string_view("# Herons"), std::nullopt, std::nullopt);
    // The working directory belongs to the whole process. It is put back before the assertion,
    // which would leave the test at once on failure and strand later tests in a directory that is
    // about to be deleted.
    fs::current_path(before);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->mime_type, "text/markdown");
    const fs::path path = *text("SELECT file_path FROM source WHERE doc_id = ?", stored->doc_id);
    EXPECT_TRUE(path.is_absolute());
    // Both sides are made canonical because the temporary directory may be reached through a
    // symbolic link, and then the same place has two spellings.
    EXPECT_EQ(fs::canonical(path.parent_path()), fs::canonical(work.path() / "data" / "files" / account.vault_id));
    EXPECT_EQ(read_file(path), "# Herons");
}

// The refusal of a body over the area's 100 MiB, and a client that goes away mid-body:
// neither leaves a spooled part behind.
TEST_F(Upload, NoSpooledPartOutlivesARefusalOrADroppedConnection) {
    // The content alone is one byte over the limit for the whole body, and the form's framing
    // comes on top. The answer is the form reader's plain text, not the JSON used for the limits
    // per type.
    auto over = upload_file("huge.bin", "application/octet-stream", std::string(http::kFilesBodyLimit + 1, 'z'));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "request body is malformed (length limit exceeded)");
    EXPECT_TRUE(spool_reaches(0));

    // A plain socket is used because the client has to vanish in the middle of a body, which a
    // complete request cannot show.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // 256 KiB of file content with no closing boundary, so the part is open and partly received
    // when the sending stops.
    const std::string head_of_body = "--" + kBoundary +
                                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                                     std::string(256 * 1024, 'd');
    // The header promises 10 MiB (10485760 bytes) and far less follows, so the server goes on
    // waiting for the rest and the part stays in the spool.
    const std::string request = "POST /api/v1/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                account.token + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                                "\r\nContent-Length: 10485760\r\n\r\n" + head_of_body;
    std::size_t sent = 0;
    // send may take less than it is given, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a closed connection into an error that the assertion reports; otherwise SIGPIPE could
    // end the whole test program.
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    // The part has to be seen in the spool before the connection is closed. Without this step the
    // zero afterwards would also hold if nothing had ever been spooled.
    EXPECT_TRUE(spool_reaches(1)) << "the part is being spooled";
    ::close(fd);
    EXPECT_TRUE(spool_reaches(0)) << "the dropped request's part is gone";
    // The sender was allowed to upload and broke no rule, so this shows that an unfinished body
    // alone is enough to keep a source from being made.
    EXPECT_EQ(count("SELECT COUNT(*) FROM source"), 0);
}

}  // namespace
}  // namespace lumeth::sources_test
