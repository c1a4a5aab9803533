// Indexing of every kind of document (sources, outputs, think-session transcripts), the
// stored text files, and the re-index, re-embed and project jobs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lumeth/backend/jobs/handlers/indexing.h"
#include "lumeth/backend/services/sources.h"
#include "lumeth/indexing/stored_text_files.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "backend-monolith/indexing/fixture.h"

namespace lumeth::indexing::test {
namespace {

namespace fs = std::filesystem;
using jobs::index_document;

// Feeds sources, outputs, sessions and notes through index_document and follows their text into
// document versions, chunks, keyword rows and vectors. The job handlers for re-indexing, embedding
// and project changes then run on the same fixture database, which each test fills before it calls
// a job. Where a document is indexed twice, the tests look for rows replaced in place instead of
// piling up. The last part needs no database: it checks how a stored path is resolved against the
// storage root and how the file's bytes become normalised text. Those two steps lie beneath the
// source indexing tested first.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps carriage returns and byte order marks exactly as given. The unnamed stream
    // closes at the end of the statement, so the bytes are on disk before a test reads them, and
    // opening it empties an older file of that name.
    std::ofstream(path, std::ios::binary) << bytes;
}

class DocumentIndexing : public IndexingTest {
protected:
    // The base set-up comes first, since the statements after it need its database. IF NOT EXISTS
    // lets the same code run whether or not the table is already there.
    void SetUp() override {
        IndexingTest::SetUp();
        // The sources table as the source subsystem defines it (created here until that
        // subsystem's migration holds it).
        sql("CREATE TABLE IF NOT EXISTS source (doc_id TEXT PRIMARY KEY REFERENCES document(doc_id), "
            "source_type TEXT NOT NULL CHECK (source_type IN ('web', 'file', 'audio', 'video', 'image')), url TEXT, "
            "file_path TEXT, file_name TEXT, mime_type TEXT, file_size_bytes INTEGER, title TEXT, description TEXT, "
            "extraction_status TEXT DEFAULT 'pending', extraction_error TEXT, language_code TEXT DEFAULT 'en')");
        vault = add_vault();
    }
    // Inserts the bare document row. A caller that wants type-specific content adds the matching
    // source, output or think_session row under the returned id.
    std::string add_document(const std::string& type) {
        const auto id = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, ?)", id, vault, type);
        return id;
    }
    // Filled by position in the tests, so the order of the members is part of their meaning:
    // swapping two would still compile, as they share a type. An unset member is stored as NULL.
    struct SourceSpec {
        std::optional<std::string> title, description, url, file_path, file_name, mime_type;
    };
    // The status is left out on purpose of the insert, so a new source starts with the column
    // default 'pending', which the failure cases compare against.
    std::string add_source(const SourceSpec& s) {
        const auto id = add_document("source");
        exec(
            "INSERT INTO source (doc_id, source_type, url, file_path, file_name, mime_type, title, description) "
            "VALUES (?, 'file', ?, ?, ?, ?, ?, ?)",
            id, s.url, s.file_path, s.file_name, s.mime_type, s.title, s.description);
        return id;
    }
    // A missing row or a NULL status reads as an empty string, so a comparison fails cleanly
    // instead of dereferencing nothing.
    std::string status(const std::string& doc) {
        return text("SELECT extraction_status FROM source WHERE doc_id = ?", doc).value_or("");
    }
    std::int64_t versions(const std::string& doc) {
        return count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", doc);
    }
    std::string vault;
};

// Runs through the places a source's text can come from, then the cases with no text, then the
// stored paths that make the job fail.
TEST_F(DocumentIndexing, SourcesAreIndexedFromTheirBestText) {
    write_file(fs::path(files_dir) / "u" / "notes.txt", "\xEF\xBB\xBF  Text from the stored file.\r\nSecond line.  ");
    write_file(fs::path(files_dir) / "u" / "photo.png", "\x89PNG not text");
    write_file(fs::path(files_dir) / "u" / "raw.data", "plain words");
    // The file has to exist: a path that leads outside to a missing file is reported as not found,
    // not as an escape.
    write_file(dir.path() / "outside.txt", "secret");

    // A version with extracted text wins over the description and the file.
    const auto extracted =
        add_source({std::nullopt, std::nullopt, std::nullopt, "u/notes.txt", "paper.pdf", "application/pdf"});
    // The text is 12000 letters with two blanks at either end. The checks below expect a
    // description cut to 5000 characters and 7 keyword rows, so changing how long unbroken text is
    // split changes that 7.
    exec(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, normalized_text_ref) VALUES (?, ?, 1, "
        "?)",
        new_uuid_v4(), extracted, "  " + std::string(12000, 'w') + "  ");
    ASSERT_TRUE(index_document(context(), extracted));
    EXPECT_EQ(status(extracted), "completed");
    // With no title given, the file name is used, both in the source row and in the keyword index.
    EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", extracted), "paper.pdf");
    EXPECT_EQ(count("SELECT length(description) FROM source WHERE doc_id = ?", extracted), 5000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fts WHERE doc_id = ? AND title = 'paper.pdf'", extracted), 7);

    // No version: the stored text file becomes version 1 (MIME parameters and case ignored).
    const auto from_file = add_source(
        {"  Title  ", std::nullopt, std::nullopt, "./data/files/u/notes.txt", "n.txt", "Text/Plain; charset=utf-8"});
    // read_stored_text_file refuses a capital letter or a parameter in the type, so the type has
    // to be reduced to plain "text/plain" before the file is read.
    ASSERT_TRUE(index_document(context(), from_file));
    EXPECT_EQ(status(from_file), "completed");
    // Both text columns hold the same cleaned text: the byte order mark and outer blanks are gone
    // and the CR LF pair has become a single line feed.
    EXPECT_EQ(text("SELECT content_ref FROM document_version WHERE doc_id = ? AND version_number = 1 AND "
                   "normalized_text_ref = content_ref",
                   from_file),
              "Text from the stored file.\nSecond line.");
    EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", from_file),
              "  Title  ");  // only blank titles are filled
    // The index gets the trimmed title even though the source row keeps its blanks.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fts WHERE doc_id = ? AND title = 'Title'", from_file), 1);

    // The description serves when there is no version.
    const auto described = add_source(
        {std::nullopt, "A page about herons.", "https://example.test/h", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(index_document(context(), described));
    EXPECT_EQ(versions(described), 1);
    // There is neither a title nor a file name, so the URL becomes the title.
    EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", described), "https://example.test/h");

    // Nothing readable: no version, 'no_text_content', and the document id as title.
    for (const auto& spec : std::vector<SourceSpec>{
             {std::nullopt, std::nullopt, std::nullopt, "u/photo.png", "photo.png", "image/png"},
             {std::nullopt, std::nullopt, std::nullopt, "u/raw.data", "raw.data", "  "},  // unknown extension
         }) {
        // The photo is refused for its type. The second file does hold plain words, but its type
        // is blank and the extension gives no guess, so it is not read as text.
        const auto none = add_source(spec);
        ASSERT_TRUE(index_document(context(), none));
        EXPECT_EQ(status(none), "no_text_content");
        EXPECT_EQ(versions(none), 0);
    }
    // With every field NULL, no file name or URL is left to use, which is how the document id
    // comes to be the title.
    const auto bare = add_source({});
    ASSERT_TRUE(index_document(context(), bare));
    EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", bare), bare);

    // Unresolvable stored paths fail the job before anything is written.
    struct Bad {
        std::string path;
        std::string message;
    };
    // The two kinds of path error reach the caller with different prefixes, "Bad request" and
    // "Resource not found", so both texts are compared in full.
    for (const auto& bad : {Bad{"../../outside.txt", "Bad request: Stored file path escapes storage root"},
                            Bad{"u/missing.txt", "Resource not found: File not found"}}) {
        const auto doc = add_source({std::nullopt, std::nullopt, std::nullopt, bad.path, "x.txt", "text/plain"});
        auto failed = index_document(context(), doc);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), bad.message);
        // Still the column default: the job stopped before recording an outcome.
        EXPECT_EQ(status(doc), "pending");
    }
}

// An output starts without a stored version, gains one, and is then indexed again unchanged. The
// three runs show the draft, the change of version and the rewrite in place.
TEST_F(DocumentIndexing, OutputsFollowTheirLatestVersion) {
    const auto output = add_document("output");
    // The blanks around the title are trimmed and the NULL goal adds no section, so the composed
    // text is just "Plan" and the tag list.
    exec("INSERT INTO output (doc_id, output_type, title, goal, tags) VALUES (?, 'short', '  Plan  ', NULL, '[\"a\"]')",
         output);
    ASSERT_TRUE(index_document(context(), output));
    const auto v0 =
        *text("SELECT doc_version_id FROM document_version WHERE doc_id = ? AND version_number = 0", output);
    EXPECT_EQ(text("SELECT content_ref FROM document_version WHERE doc_version_id = ?", v0), "Plan\n\nTags:\na");
    // The blank line separates two paragraphs, "Plan" and "Tags:\na", which give one row each. The
    // first real version adds a body and an outline, and its count is 4.
    EXPECT_EQ(keyword_rows(v0), 2);

    const auto ov1 = new_uuid_v4();
    // The id given here is used again as the document version's id, and created_at is carried over
    // too, which is why the query after the next run can look it up by ov1.
    exec(
        "INSERT INTO output_version (version_id, output_doc_id, version_number, body, outline_json, created_at) "
        "VALUES (?, ?, 1, 'The body.', '[{\"title\":\"Intro\"}]', '2025-02-03T04:05:06+00:00')",
        ov1, output);
    ASSERT_TRUE(index_document(context(), output));
    EXPECT_EQ(text("SELECT created_at FROM document_version WHERE doc_version_id = ? AND version_number = 1", ov1),
              "2025-02-03T04:05:06+00:00");
    // The draft leaves keyword and vector search once a newer version is indexed, but its two
    // chunk rows stay. Search hits thus come from the current version alone.
    EXPECT_EQ(keyword_rows(v0), 0);
    EXPECT_EQ(vector_rows(v0), 0);
    EXPECT_EQ(chunk_rows(v0), 2);
    EXPECT_EQ(keyword_rows(ov1), 4);
    const auto chunk_ids = texts("SELECT chunk_id FROM chunk WHERE doc_version_id = ? ORDER BY ordinal", ov1);

    // Indexing again rewrites the version in place, cleans what hung on it, and gives the
    // same chunk ids.
    const auto anchor_id = new_uuid_v4();
    // Planted so that the next run has something to clean: its disappearance shows that rewriting
    // a version also clears the anchors on it.
    exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset) VALUES (?, ?, ?, 0, 1)",
         anchor_id, output, ov1);
    ASSERT_TRUE(index_document(context(), output));
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE anchor_id = ?", anchor_id), 0);
    // Identical text must give identical ids in the same order, so ids drawn at random on each run
    // would fail here.
    EXPECT_EQ(texts("SELECT chunk_id FROM chunk WHERE doc_version_id = ? ORDER BY ordinal", ov1), chunk_ids);
    // Four and not eight: the second indexing replaces the earlier vectors.
    EXPECT_EQ(vector_rows(ov1), 4);
    // Version 0 and ov1; the last run added no third.
    EXPECT_EQ(versions(output), 2);
}

TEST_F(DocumentIndexing, SessionsAreIndexedFromTheirNewestMessages) {
    const auto session = add_document("think_session");
    exec(
        "INSERT INTO think_session (doc_id, topic, purpose, language_code, started_at) "
        "VALUES (?, 'Moving house', 'decision', 'en', '2025-01-01T00:00:00+00:00')",
        session);
    // Even numbers are the user's messages and odd ones the assistant's. The times are one second
    // apart, so m0 is at 01:00:00 and m149 at 01:02:29, giving an order without ties.
    for (int i = 0; i < 150; ++i)
        exec(
            "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) "
            "VALUES (?, ?, ?, ?, ?)",
            new_uuid_v4(), session, i % 2 ? "assistant" : "user", "m" + std::to_string(i),
            fmt::format("2025-01-01T01:{:02}:{:02}+00:00", i / 60, i % 60));
    // Newer than the other 150 messages, so it would come last if its role were not left out.
    exec(
        "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) "
        "VALUES (?, ?, 'system', 'hidden', '2025-01-02T00:00:00+00:00')",
        new_uuid_v4(), session);
    ASSERT_TRUE(index_document(context(), session));

    // Indexing writes the new version's id back to the session row, which is how the transcript is
    // found from the session.
    const auto version = text("SELECT transcript_version_id FROM think_session WHERE doc_id = ?", session);
    ASSERT_TRUE(version);
    const auto transcript = *text(
        "SELECT content_ref FROM document_version WHERE doc_version_id = ? AND "
        "created_at = '2025-01-01T00:00:00+00:00' AND version_number = 1",
        *version);
    // Starting at m30 leaves 120 messages, m30 to m149. The system message takes none of those
    // places; had it been counted, the transcript would start at m31.
    EXPECT_TRUE(
        transcript.starts_with("Session Topic:\nMoving house\n\nPurpose:\ndecision\n\nTranscript:\nUser: m30\n"));
    EXPECT_TRUE(transcript.ends_with("Assistant: m149"));
    EXPECT_EQ(transcript.find("hidden"), std::string::npos);
    EXPECT_GT(keyword_rows(*version), 0);

    ASSERT_TRUE(index_document(context(), session));  // rewritten in place
    EXPECT_EQ(versions(session), 1);

    // A blank session keeps its stored language and an empty version.
    const auto blank = add_document("think_session");
    // The topic is a single blank and there are no messages, so no section has content.
    exec("INSERT INTO think_session (doc_id, topic, language_code, started_at) VALUES (?, ' ', 'ko', 'now')", blank);
    ASSERT_TRUE(index_document(context(), blank));
    EXPECT_EQ(text("SELECT language_code FROM document_version WHERE doc_id = ? AND content_ref = ''", blank), "ko");
    // An empty version is recorded, but there is no text to cut into chunks.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk c JOIN document_version dv ON dv.doc_version_id = c.doc_version_id "
                    "WHERE dv.doc_id = ?",
                    blank),
              0);
}

// The general job has to lead to the note indexing as well, with keyword and vector rows as the
// result.
TEST_F(DocumentIndexing, AnIndexDocumentJobForANoteIndexesTheNote) {
    const auto note = add_note(vault, "N", "Some note text.");
    ASSERT_TRUE(index_document(context(), note.doc_id));
    EXPECT_EQ(keyword_rows(note.version_id), 1);
    EXPECT_EQ(vector_rows(note.version_id), 1);
    // An id that matches no document counts as nothing to do, not as an error.
    ASSERT_TRUE(index_document(context(), "unknown"));
}

// The source whose path escapes the store fails on its own, yet the vault job reports success and
// the notes are still indexed.
TEST_F(DocumentIndexing, ReindexVaultVisitsEveryLiveDocumentAndSurvivesFailures) {
    std::vector<NoteRef> notes;
    for (int i = 0; i < 205; ++i)
        notes.push_back(add_note(vault, "N" + std::to_string(i), "Text " + std::to_string(i)));
    delete_document(notes[7].doc_id);
    add_source({std::nullopt, std::nullopt, std::nullopt, "../../escape.txt", "e.txt", "text/plain"});  // fails
    ASSERT_TRUE(jobs::handle_reindex_vault(context(false), jobs::ReindexVault{vault}));
    // 205 notes less the deleted one make 204. The failed source adds none, and counting distinct
    // documents keeps the number free of how many chunks a note has.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT doc_id) FROM chunk_fts WHERE vault_id = ?", vault), 204);
    EXPECT_EQ(keyword_rows(notes[7].version_id), 0);
    // No document matches this vault, and the job still succeeds.
    ASSERT_TRUE(jobs::handle_reindex_vault(context(false), jobs::ReindexVault{"empty-vault"}));
}

// The payload names a version, so the older text must be embedded although a newer version exists.
TEST_F(DocumentIndexing, EmbedChunksEmbedsTheNamedVersionsText) {
    const auto note = add_note(vault, "N", "The first words.");
    const auto v2 = add_version(note.doc_id, "Entirely different words.");
    delete_document(note.doc_id);  // a deleted note's version is still embedded
    ASSERT_TRUE(jobs::handle_embed_chunks(context(), jobs::EmbedChunks{note.version_id}));
    EXPECT_EQ(vector_rows(note.version_id), 1);
    // The request body is checked because a vector row alone would not show which text was sent.
    EXPECT_EQ(fake->last_request("/v1/embeddings")->json()["input"][0], "The first words.");
    EXPECT_EQ(vector_rows(v2), 0);

    const auto source = add_source({std::nullopt, "desc", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    const auto source_version = new_uuid_v4();
    exec("INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'text')", source_version,
         source);
    // Neither a source's version nor an unknown one is embedded, and both calls succeed. The
    // request count below stays at 1, so nothing was sent for them.
    for (const auto& version : {source_version, std::string("unknown")})
        ASSERT_TRUE(jobs::handle_embed_chunks(context(), jobs::EmbedChunks{version}));
    EXPECT_EQ(vector_rows(source_version), 0);
    EXPECT_EQ(embedding_requests(), 1u);
    // A note's version this time, but with no store to write to: the job still reports success.
    ASSERT_TRUE(jobs::handle_embed_chunks(context(false), jobs::EmbedChunks{v2}));
}

// A project change has to reach the vectors of older versions too, so the note is given vectors
// for two versions before it is moved.
TEST_F(DocumentIndexing, VectorsFollowTheDocumentsProject) {
    const auto first = add_project(vault);
    const auto second = add_project(vault);
    const auto note = add_note(vault, "N", "One.\n\nTwo.", first);
    ASSERT_TRUE(jobs::index_note_document(context(), note.doc_id));
    const auto v2 = add_version(note.doc_id, "Three.");
    // Embedding v2 leaves the first version's vectors in place: two from "One." and "Two." plus
    // one from "Three." make the 3 counted here.
    ASSERT_TRUE(jobs::handle_embed_chunks(context(), jobs::EmbedChunks{v2}));  // vectors of two versions
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE project_id = ?", first), 3);

    // Pairs the document's project with the value expected on its vectors; a document without a
    // project is stored as "global".
    struct Move {
        std::optional<std::string> project;
        std::string stored;
    };
    for (const auto& move : {Move{second, second}, Move{std::nullopt, "global"}}) {
        exec("UPDATE document SET project_id = ? WHERE doc_id = ?", move.project, note.doc_id);
        // The payload may lag behind a later move; the document's own project is written.
        ASSERT_TRUE(jobs::handle_update_document_project_payload(
            context(), jobs::UpdateDocumentProjectPayload{note.doc_id, std::string(" stale ")}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE project_id = ?", move.stored), 3);
    }
    // The rows were updated where they are: v2 still has its one vector after both moves.
    EXPECT_EQ(vector_rows(v2), 1);
    // For a deleted document the job changes nothing: the row and the payload both name the first
    // project, but the three vectors keep "global" from the last move.
    delete_document(note.doc_id);
    exec("UPDATE document SET project_id = ? WHERE doc_id = ?", first, note.doc_id);
    ASSERT_TRUE(jobs::handle_update_document_project_payload(context(),
                                                             jobs::UpdateDocumentProjectPayload{note.doc_id, first}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE project_id = 'global'"), 3);
}

// The extension is matched without regard to case. A missing or unknown one gives an empty string,
// which callers have to treat as no known type.
TEST(MimeGuess, MapsCommonExtensions) {
    EXPECT_EQ(sources::guess_mime_type("a.TXT"), "text/plain");
    EXPECT_EQ(sources::guess_mime_type("notes.md"), "text/markdown");
    EXPECT_EQ(sources::guess_mime_type("t.csv"), "text/csv");
    EXPECT_EQ(sources::guess_mime_type("d.json"), "application/json");
    EXPECT_EQ(sources::guess_mime_type("noext"), "");
    EXPECT_EQ(sources::guess_mime_type("odd.qqq"), "");
}

// Lays out a store two levels below the temporary directory, with one file inside and one outside.
// The order of the members matters, since the store path is built from dir.
class StoredFiles : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path store = dir.path() / "data" / "files";
    void SetUp() override {
        write_file(store / "u" / "a.txt", "hello");
        write_file(dir.path() / "outside.txt", "secret");
        // The link lies inside the store but its target does not, so checking the path's spelling
        // alone would let it through.
        fs::create_symlink(dir.path() / "outside.txt", store / "link.txt");
    }
};

TEST_F(StoredFiles, PathsResolveInsideTheStoreOnly) {
    // The expected path is resolved as well, because the temporary directory may itself be reached
    // through a symbolic link and a plain comparison would then fail.
    const auto expected = fs::canonical(store / "u" / "a.txt");
    // The same file in four spellings: with the default storage prefix, with and without "./",
    // relative to the store, and absolute. An absolute path is accepted as long as it ends up
    // inside.
    for (const std::string& stored :
         std::vector<std::string>{"./data/files/u/a.txt", "data/files/u/a.txt", "u/a.txt", expected.string()})
        EXPECT_EQ(*resolve_stored_file_path(store.string(), stored), expected) << stored;
    struct Refused {
        std::string stored;
        StoredPathError::Kind kind;
        std::string message;
    };
    // From data/files, two steps up reach the directory that holds outside.txt. An existing target
    // there is an escape, while a missing one is merely not found. "data/filesX" begins with the
    // letters of the accepted prefix but must not lead to u/a.txt.
    for (const auto& r :
         {Refused{"../../outside.txt", StoredPathError::Kind::BadRequest, "Stored file path escapes storage root"},
          Refused{"../../missing.txt", StoredPathError::Kind::NotFound, "File not found"},
          Refused{"link.txt", StoredPathError::Kind::BadRequest, "Stored file path escapes storage root"},
          Refused{(dir.path() / "outside.txt").string(), StoredPathError::Kind::BadRequest,
                  "Stored file path escapes storage root"},
          Refused{"data/filesX/u/a.txt", StoredPathError::Kind::NotFound, "File not found"}}) {
        auto result = resolve_stored_file_path(store.string(), r.stored);
        ASSERT_FALSE(result) << r.stored;
        EXPECT_EQ(result.error().kind, r.kind) << r.stored;
        EXPECT_EQ(result.error().message, r.message) << r.stored;
    }
    // A storage root that does not exist is an error too, even for a path that would be fine in a
    // real store.
    EXPECT_FALSE(resolve_stored_file_path((dir.path() / "no-store").string(), "u/a.txt"));
}

TEST_F(StoredFiles, TextFilesAreReadAsNormalisedText) {
    // The outcome number is the index of the alternative in the returned variant, so reordering
    // those alternatives means renumbering the cases.
    struct Case {
        std::string name;
        std::string bytes;
        std::string mime;
        std::string text;  // empty: see `outcome`
        int outcome;       // 0 text, 1 not text, 2 empty
    };
    // The type is compared exactly, so a parameter or a capital letter is refused. In the line
    // ending case "a\r\nb\rc\n" becomes "a\nb\nc": the pair and the lone CR each turn into one
    // line feed and the last one is trimmed. The invalid byte is replaced by U+FFFD and the text
    // around it is kept.
    const std::vector<Case> cases = {
        {"pdf type is not text", "plain", "application/pdf", "", 1},
        {"json with a parameter is not text", "{}", "application/json; charset=utf-8", "", 1},
        {"capital T is not text", "plain", "Text/plain", "", 1},
        {"markdown", "# Title", "text/markdown", "# Title", 0},
        {"json", "{\"a\":1}", "application/json", "{\"a\":1}", 0},
        {"byte order marks and blanks", "\xEF\xBB\xBF \r\n \xEF\xBB\xBF", "text/plain", "", 2},
        {"line endings", "a\r\nb\rc\n", "text/csv", "a\nb\nc", 0},
        {"invalid UTF-8", "ok\xFF!", "text/plain", "ok\xEF\xBF\xBD!", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "case.txt";
        // The same file is overwritten for each case, so no bytes of the previous one remain.
        write_file(path, c.bytes);
        auto outcome = read_stored_text_file(path, c.mime);
        // Stops here on a mismatch, as std::get below throws when the variant holds another
        // alternative.
        ASSERT_EQ(static_cast<int>(outcome.index()), c.outcome);
        if (c.outcome == 0) {
            EXPECT_EQ(std::get<StoredText>(outcome).text, c.text);
        }
    }
    const auto big = dir.path() / "big.txt";
    write_file(big, std::string(300'000, 'x'));
    // The text is cut at 200000 characters, and a longer file is not an error.
    EXPECT_EQ(std::get<StoredText>(read_stored_text_file(big, "text/plain")).text.size(), 200'000u);
    write_file(big, std::string(5 * 1024 * 1024, ' ') + std::string(1024 * 1024, 'y'));
    EXPECT_TRUE(std::holds_alternative<EmptyText>(read_stored_text_file(big, "text/plain")));  // only 5 MiB are read
    // Opening the file is the reader's own step, so a missing file comes back as ReadFailed with a
    // message, not as the path error of the resolver.
    auto missing = read_stored_text_file(dir.path() / "missing.txt", "text/plain");
    ASSERT_TRUE(std::holds_alternative<ReadFailed>(missing));
    EXPECT_TRUE(std::get<ReadFailed>(missing).message.starts_with("Failed to open file: "));
}

}  // namespace
}  // namespace lumeth::indexing::test
