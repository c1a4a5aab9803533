/*
 * Stores the note first and requests its indexing second, because the job needs the id of the
 * created note; an error from the store returns before anything is dispatched.
 */
#include "lumeth/app/use_cases/ingest_note.h"

#include "lumeth/base/unicode.h"

namespace lumeth::app {

Result<IngestedNote, IngestNoteError> ingest_note(const std::shared_ptr<NoteStore>& store,
                                                  const std::shared_ptr<JobDispatcher>& dispatcher,
                                                  const IngestNoteInput& input) {
    if (is_blank(input.title))
        return std::unexpected(IngestNoteError(IngestNoteError::Kind::Validation, "Note title must not be empty"));
    auto note = TRY(store->create(input));
    // For a note id of n1 the key reads index-note-n1.
    JobRequest request{jobs::IndexNote{note.note_id}, input.vault_id, "index-note-" + note.note_id};
    auto reference = TRY(dispatcher->dispatch(request));
    return IngestedNote{std::move(note), std::move(reference)};
}

}  // namespace lumeth::app
