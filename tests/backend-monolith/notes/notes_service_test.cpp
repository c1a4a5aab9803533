// The note services on a real database: creation with its jobs in the caller's
// transaction, edits with their retry on a version clash (also under concurrent edits
// while workers write), deletion with its job, and the version readers.
#include <atomic>
#include <thread>

#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/notes.h"
#include "notes_fixture.h"

namespace lumeth::notes_test {
namespace {

using notes::CreateNoteInput;
using notes::UpdateNoteInput;

class NoteServices : public NotesFixture {
protected:
    // This is the running server's own pool, so direct service calls and HTTP requests in one test
    // work on the same database.
    db::Pool& pool() const { return *server.pool(); }
    VaultId vault() const { return VaultId(account.vault_id); }
    // The numbered parameter ?1 lets a single bound id serve all three subqueries. A new note
    // counts 3, one row in each table, and 0 means that nothing of it was stored.
    std::int64_t rows_of(const std::string& doc_id) const {
        return count("SELECT (SELECT COUNT(*) FROM document WHERE doc_id = ?1) + (SELECT COUNT(*) FROM "
                     "document_version WHERE doc_id = ?1) + (SELECT COUNT(*) FROM note WHERE doc_id = ?1)",
                     doc_id);
    }
};

TEST_F(NoteServices, CreateWritesDocumentVersionNoteAndBothJobs) {
    // The service accepts a blank title, which the create route answers with 400, so that rule is
    // applied before the service is called.
    auto note = notes::create_note_in_transaction(pool(), vault(), CreateNoteInput{" ", "", {}});
    ASSERT_TRUE(note) << note.error().message();
    EXPECT_EQ(note->version_number, 1);
    EXPECT_EQ(note->created_at, note->updated_at);
    EXPECT_TRUE(note->tags.empty());
    // With no text to judge, the language falls back to "en".
    EXPECT_EQ(note->language_code, "en");
    EXPECT_EQ(note->note_type, "standard");
    // A note without tags stores an empty JSON array and not NULL.
    EXPECT_EQ(text("SELECT tags FROM note WHERE doc_id = ?", note->note_id), "[]");
    EXPECT_EQ(text("SELECT source_type FROM note WHERE doc_id = ?", note->note_id), "manual");
    EXPECT_EQ(text("SELECT content_ref FROM document_version WHERE doc_id = ?", note->note_id), "");
    // The count is 1 only if the document's two times and the version's creation time are the same
    // value, so one timestamp has to serve the whole creation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document d JOIN document_version v ON v.doc_id = d.doc_id WHERE d.doc_id = ? "
                    "AND v.created_at = d.created_at AND d.created_at = d.updated_at",
                    note->note_id),
              1);
    EXPECT_EQ(jobs_for("IndexNote", note->note_id), 1);
    EXPECT_EQ(jobs_for("ExtractEntities", note->note_id), 1);
}

TEST_F(NoteServices, CreateRunsInTheCallersTransaction) {
    std::string doc_id;
    {
        // The inner block ends the transaction and gives the connection back before anything is
        // counted. The counts below then see only what was really committed.
        auto conn = pool().acquire();
        ASSERT_TRUE(conn);
        // An immediate transaction takes SQLite's write lock at once, not at the first insert.
        auto tx = (*conn)->begin_immediate();
        ASSERT_TRUE(tx);
        auto note = notes::create_note(*tx, vault(), CreateNoteInput{"Kept out", "body", {"x1"}, "inbox",
                                                                     "local_vault"});
        ASSERT_TRUE(note) << note.error().message();
        doc_id = note->note_id;
        EXPECT_EQ(note->note_type, "inbox");
        // Dropped without commit: the caller rolls back.
    }
    // Had create_note committed by itself, this would be 3 and the job would be queued.
    EXPECT_EQ(rows_of(doc_id), 0);
    EXPECT_EQ(jobs_for("IndexNote", doc_id), 0);
}

TEST_F(NoteServices, AFailedSecondJobLeavesNothing) {
    // The trigger refuses one job type only, so the note's own tables accept their rows and the
    // failure comes from the queue. Everything written before it has to be rolled back.
    exec("CREATE TRIGGER refuse_extract BEFORE INSERT ON job WHEN NEW.job_type = 'ExtractEntities' BEGIN SELECT "
         "RAISE(ABORT, 'queue refused'); END");
    const auto before = count("SELECT COUNT(*) FROM document") + count("SELECT COUNT(*) FROM job");
    auto note = notes::create_note_in_transaction(pool(), vault(), CreateNoteInput{"Title", "body", {}});
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().kind(), AppError::Kind::Internal);
    // The text raised by the trigger is passed on behind a fixed prefix, which shows that the
    // failure came from this insert.
    EXPECT_EQ(note.error().message(), "Failed to enqueue job: queue refused");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document") + count("SELECT COUNT(*) FROM job"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version"), 0);
}

TEST_F(NoteServices, VersionInsertFailuresRetryAsConflictsOrFailAtOnce) {
    struct Case {
        const char* raised;
        AppError::Kind kind;
        std::string message;
    };
    // SQLite reports each of these raised errors with the same kind of code, so only the message
    // can separate them. A text about a failed constraint counts as a version clash and is tried
    // again. As the trigger refuses each new attempt too, the caller finally gets a conflict.
    // Other texts end as an internal error that keeps its cause.
    const Case cases[] = {
        {"UNIQUE constraint failed: document_version.doc_id, document_version.version_number", AppError::Kind::Conflict,
         "Note was updated concurrently. Please retry."},
        {"CHECK constraint failed: simulated", AppError::Kind::Conflict, "Note was updated concurrently. Please retry."},
        {"disk is gone", AppError::Kind::Internal, "Failed to create document version: disk is gone"},
    };
    const std::string doc_id = new_note("Versioned")["note_id"];
    // Each case plants a trigger of its own name: another pooled connection may still hold
    // a schema that lists a dropped trigger, and would refuse to create one of its name again.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string trigger = "clash_" + std::to_string(i);
        exec("CREATE TRIGGER " + trigger + " BEFORE INSERT ON document_version BEGIN SELECT RAISE(ABORT, '" +
             c.raised + "'); END");
        // Creating the note has already queued jobs, so the count is taken here and compared after
        // the failed edit.
        const auto jobs_before = count("SELECT COUNT(*) FROM job");
        auto r = notes::update_note(pool(), vault(), DocId(doc_id), UpdateNoteInput{"new body"});
        ASSERT_FALSE(r) << c.raised;
        EXPECT_EQ(r.error().kind(), c.kind) << c.raised;
        EXPECT_EQ(r.error().message(), c.message);
        // The one version left is that of the creation. Together with the old body and the
        // unchanged job count it shows that a failed edit leaves no part of itself behind.
        EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", doc_id), 1);
        EXPECT_EQ(text("SELECT body FROM note WHERE doc_id = ?", doc_id), "body text");
        EXPECT_EQ(count("SELECT COUNT(*) FROM job"), jobs_before);
        exec("DROP TRIGGER " + trigger);
    }
}

TEST_F(NoteServices, UpdateKeepsOrWritesTagsAndTitle) {
    const std::string doc_id = create_note(Json{{"title", "Start"}, {"body", "b"}, {"tags", {"Keep", "Me"}}})["note_id"];
    struct Case {
        UpdateNoteInput input;
        std::string tags;
        std::string title;
        std::int32_t number;
    };
    // The cases build on one another, and the creation took number 1, so they run from 2 to 5.
    // Leaving the tags out keeps the stored ones, while an empty list clears them. "#New" and
    // "new" become the same tag and are stored once.
    const Case cases[] = {
        {{"one"}, R"(["keep","me"])", "Start", 2},
        {{"two", std::vector<std::string>{}}, "[]", "Start", 3},
        {{"three", std::vector<std::string>{"#New", "new"}, "FR ", "Renamed"}, R"(["new"])", "Renamed", 4},
        {{"three"}, R"(["new"])", "Renamed", 5},  // the same body again is a new version
    };
    for (const auto& c : cases) {
        auto v = notes::update_note(pool(), vault(), DocId(doc_id), c.input);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(v->version_number, c.number);
        EXPECT_EQ(text("SELECT tags FROM note WHERE doc_id = ?", doc_id), c.tags);
        EXPECT_EQ(text("SELECT title FROM note WHERE doc_id = ?", doc_id), c.title);
        EXPECT_EQ(text("SELECT body FROM note WHERE doc_id = ?", doc_id), c.input.body);
        EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", doc_id), v->created_at);
    }
    EXPECT_EQ(text("SELECT language_code FROM document_version WHERE doc_id = ? AND version_number = 4", doc_id), "fr");
    // One job comes from the creation and one from each of the four edits, so even an edit that
    // repeats the body is indexed again.
    EXPECT_EQ(jobs_for("IndexNote", doc_id), 5);
    EXPECT_EQ(jobs_for("ExtractEntities", doc_id), 5);
}

TEST_F(NoteServices, LanguageComesFromTheStoredTitleWhenNoneIsGiven) {
    const std::string doc_id = create_note(Json{{"title", "주간 회의록"}, {"body", "첫 번째"}})["note_id"];
    struct Case {
        UpdateNoteInput input;
        std::string language;
    };
    // The order matters: the second case stores the English title that the third one then reads.
    const Case cases[] = {
        {{"ok"}, "ko"},                                                  // stored Korean title
        {{"ok", std::nullopt, std::nullopt, "Weekly minutes"}, "en"},    // the new title counts
        {{"ok"}, "en"},                                                  // now stored in English
        {{"ok", std::nullopt, std::string(" PT ")}, "pt"},               // a given code wins
    };
    for (const auto& c : cases) {
        auto v = notes::update_note(pool(), vault(), DocId(doc_id), c.input);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(v->language_code, c.language);
    }
}

TEST_F(NoteServices, ConcurrentVersionPostsWhileAWorkerWrites) {
    const std::string doc_id = new_note("Busy note")["note_id"];
    std::atomic<bool> stop{false};
    std::atomic<int> worker_versions{0};
    // A background writer edits the same note the way the local-vault scan does, while the
    // job workers run the queued jobs.
    std::thread worker([&] {
        // An edit that loses too many clashes may fail here, so only the successful ones are
        // counted, and the final sum stays exact however the threads interleave.
        while (!stop.load()) {
            auto v = notes::update_note(pool(), vault(), DocId(doc_id), UpdateNoteInput{"from the scan"});
            if (v) ++worker_versions;
            std::this_thread::yield();
        }
    });
    constexpr int kPosts = 8;
    // The vector has its full size before the threads start, and each thread writes only its own
    // element, so no lock is needed.
    std::vector<unsigned> statuses(kPosts);
    std::vector<std::thread> posts;
    for (int i = 0; i < kPosts; ++i)
        posts.emplace_back([&, i] {
            auto r = call("POST", "/api/v1/notes/" + doc_id + "/versions",
                          Json{{"body", "edit " + std::to_string(i)}});
            statuses[i] = r.status;
        });
    // The posts are joined first, so the background writer competes with them until the last one
    // is done. The flag has to be set before the worker is joined, or its loop would never end.
    for (auto& t : posts) t.join();
    stop = true;
    worker.join();

    int created = 0;
    for (unsigned s : statuses) {
        // A post may still lose after its retries and answer 409. Any other status, such as a 500
        // from a locked database, fails the test.
        EXPECT_TRUE(s == 201 || s == 409) << s;
        created += s == 201;
    }
    const std::int64_t versions = count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", doc_id);
    // The leading 1 is the version made at creation. With 7 posts accepted and 20 background
    // edits, for example, there have to be 28 versions.
    EXPECT_EQ(versions, 1 + created + worker_versions.load());
    // Row count, highest number and count of distinct numbers all have to agree, which for numbers
    // starting at 1 means a sequence with no gap and no repeat.
    EXPECT_EQ(count("SELECT MAX(version_number) FROM document_version WHERE doc_id = ?", doc_id), versions);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT version_number) FROM document_version WHERE doc_id = ?", doc_id), versions);
    EXPECT_EQ(jobs_for("IndexNote", doc_id), versions);
}

TEST_F(NoteServices, DeletionAndItsJobCommitTogether) {
    const std::string doc_id = new_note("Doomed")["note_id"];
    exec("CREATE TRIGGER refuse_delete BEFORE INSERT ON job WHEN NEW.job_type = 'DeleteDocument' BEGIN SELECT "
         "RAISE(ABORT, 'queue refused'); END");
    auto r = call("DELETE", "/api/v1/notes/" + doc_id);
    EXPECT_EQ(r.status, 500u);
    // The refused job also undoes the deletion mark. Otherwise the note would be gone for its
    // owner with no job queued to clean up after it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NULL", doc_id), 1);
    exec("DROP TRIGGER refuse_delete");
    EXPECT_EQ(call("DELETE", "/api/v1/notes/" + doc_id).status, 200u);
    // The payload is compared as exact text, so the order of its members counts as well as their
    // values.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'DeleteDocument' AND payload = ?",
                    R"({"type":"DeleteDocument","data":{"doc_id":")" + doc_id + R"(","vault_id":")" +
                        account.vault_id + R"("}})"),
              1);
}

TEST_F(NoteServices, VersionReaders) {
    const std::string doc_id = new_note("Read me", "first")["note_id"];
    ASSERT_TRUE(notes::update_note(pool(), vault(), DocId(doc_id), UpdateNoteInput{"second"}));
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto latest = documents::latest_document_version(**conn, DocId(doc_id));
    // Two levels are checked: the outer result says that the query ran, the inner one that a row
    // was found.
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->version_number, 2);
    EXPECT_EQ((*latest)->content_ref, "second");
    EXPECT_EQ((*latest)->doc_type, "note");
    EXPECT_EQ((*latest)->vault_id, account.vault_id);
    auto first_id = text("SELECT doc_version_id FROM document_version WHERE doc_id = ? AND version_number = 1", doc_id);
    auto first = documents::find_document_version(**conn, DocVersionId(*first_id));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->content_ref, "first");
    // An unknown id is no error: the call succeeds and holds an empty value, so callers have to
    // check both levels before they read a version.
    auto none = documents::find_document_version(**conn, DocVersionId("missing"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(*documents::latest_document_version(**conn, DocId("missing")));
}

}  // namespace
}  // namespace lumeth::notes_test
