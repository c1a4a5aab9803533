// The note ingestion use case with recording ports, and its error mapping both ways.
#include <gtest/gtest.h>

#include "lumeth/app/use_cases/ingest_note.h"

namespace lumeth::app {
namespace {

using K = IngestNoteError::Kind;

// Stands in for note storage. It answers with a fixed note, or with the error in fail once a test
// sets one.
class RecordingStore final : public NoteStore {
public:
    // Stays set until a test replaces it, so every later call fails the same way.
    std::optional<AppError> fail;
    int calls = 0;
    Result<notes::NoteDetail, IngestNoteError> create(const IngestNoteInput& input) override {
        // Counted before the failure check, so failed attempts count as well.
        ++calls;
        // The forward half of the error mapping runs here; the test below takes the way back with
        // to_app_error.
        if (fail) return std::unexpected(IngestNoteError::from_app_error(*fail));
        notes::NoteDetail note;
        note.note_id = "n1";
        note.title = input.title;
        return note;
    }
};

// Keeps each request it gets and always succeeds, so a test can read what was sent, or that
// nothing was.
class RecordingDispatcher final : public JobDispatcher {
public:
    std::vector<JobRequest> seen;
    Result<std::string, IngestNoteError> dispatch(const JobRequest& request) override {
        seen.push_back(request);
        return std::string("ref-1");
    }
};

TEST(IngestNote, CreatesThenDispatchesTheIndexingRequest) {
    auto store = std::make_shared<RecordingStore>();
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    // The id from the store's reply has to reach the dispatcher: "n1" becomes the key
    // "index-note-n1" and the job's doc_id.
    auto done = ingest_note(store, dispatcher, IngestNoteInput{"v1", "Title", "body"});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->note.note_id, "n1");
    EXPECT_EQ(done->dispatch_reference, "ref-1");
    ASSERT_EQ(dispatcher->seen.size(), 1u);
    EXPECT_EQ(dispatcher->seen[0].vault_id, "v1");
    EXPECT_EQ(dispatcher->seen[0].key, "index-note-n1");
    // An ASSERT, because std::get on the next line would throw for another job type.
    ASSERT_TRUE(std::holds_alternative<jobs::IndexNote>(dispatcher->seen[0].job));
    EXPECT_EQ(std::get<jobs::IndexNote>(dispatcher->seen[0].job).doc_id, "n1");
}

TEST(IngestNote, BlankTitlesAndStoreErrors) {
    auto store = std::make_shared<RecordingStore>();
    auto dispatcher = std::make_shared<RecordingDispatcher>();
    // U+3000 is the ideographic space, so a trim that knew only ASCII white space would let this
    // title through.
    auto blank = ingest_note(store, dispatcher, IngestNoteInput{"v1", " \u3000 ", "body"});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), K::Validation);
    EXPECT_EQ(blank.error().message(), "Note title must not be empty");
    // The title is checked before anything is stored.
    EXPECT_EQ(store->calls, 0);

    struct Case {
        AppError error;
        K kind;
        AppError::Kind answered;
    };
    // The mapping is not one to one. Forbidden has no kind of its own: it becomes Internal and
    // comes back as Internal, so only its message survives. A bad request goes through Validation
    // and returns as BadRequest.
    const Case cases[] = {
        {AppError::not_found("Project not found: p"), K::NotFound, AppError::Kind::NotFound},
        {AppError::unauthorized("User not found"), K::Unauthorized, AppError::Kind::Unauthorized},
        {AppError::bad_request("Invalid note_type 'x'"), K::Validation, AppError::Kind::BadRequest},
        {AppError::conflict("busy"), K::Conflict, AppError::Kind::Conflict},
        {AppError::service_unavailable("down"), K::ServiceUnavailable, AppError::Kind::ServiceUnavailable},
        {AppError::forbidden("no"), K::Internal, AppError::Kind::Internal},
        {AppError::internal("Failed to create note: x"), K::Internal, AppError::Kind::Internal},
    };
    for (const auto& c : cases) {
        store->fail = c.error;
        auto r = ingest_note(store, dispatcher, IngestNoteInput{"v1", "Title", "body"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << c.error.message();
        EXPECT_EQ(r.error().message(), c.error.message());
        const AppError back = r.error().to_app_error();
        EXPECT_EQ(back.kind(), c.answered);
        EXPECT_EQ(back.message(), c.error.message());
    }
    // One dispatcher serves the whole test, so this covers the blank title and all the store
    // failures: without a stored note there is nothing to index.
    EXPECT_TRUE(dispatcher->seen.empty());
}

}  // namespace
}  // namespace lumeth::app
