// The note ingestion use case: checks the title, has the NoteStore port create the note
// and tells the JobDispatcher port that the new note needs indexing. It knows nothing of
// the database or the job table; the backend supplies both ports (in the note routes).
// The ports are called on the caller's thread (request handlers already run on the worker
// pool), so each operation is a plain call; ports must be safe to share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/app/use_cases/use_case_error.h"
#include "lumeth/domain/jobs/payload.h"
#include "lumeth/domain/notes/records.h"
#include "lumeth/base/result.h"

namespace lumeth::app {

struct IngestNoteInput {
    std::string vault_id;
    std::string title;
    std::string body;
    std::vector<std::string> tags;
    std::optional<std::string> note_type;
    std::optional<std::string> language_code;
    std::optional<std::string> project_id;
};

struct JobRequest {
    jobs::JobType job;
    std::string vault_id;
    std::optional<std::string> key;
};

// The use case's errors: Validation for a blank title, and the ports' errors as they come.
using IngestNoteError = UseCaseError;

class NoteStore {
public:
    virtual ~NoteStore() = default;
    virtual Result<notes::NoteDetail, IngestNoteError> create(const IngestNoteInput& input) = 0;
};

class JobDispatcher {
public:
    virtual ~JobDispatcher() = default;
    // A reference text for the dispatched work.
    virtual Result<std::string, IngestNoteError> dispatch(const JobRequest& request) = 0;
};

struct IngestedNote {
    notes::NoteDetail note;
    std::string dispatch_reference;
};

// Validation "Note title must not be empty" for a blank title; otherwise the store's and
// the dispatcher's errors as they come.
Result<IngestedNote, IngestNoteError> ingest_note(const std::shared_ptr<NoteStore>& store,
                                                  const std::shared_ptr<JobDispatcher>& dispatcher,
                                                  const IngestNoteInput& input);

}  // namespace lumeth::app
