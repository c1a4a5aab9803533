#include "app/src/use_cases/ingest_note.h"

#include "lumeth/base/unicode.h"

namespace lumeth::app {

IngestNoteError IngestNoteError::from_app_error(const http::AppError& error) {
    using K = http::AppError::Kind;
    switch (error.kind()) {
        case K::NotFound:
            return {Kind::NotFound, error.message()};
        case K::Unauthorized:
            return {Kind::Unauthorized, error.message()};
        case K::BadRequest:
            return {Kind::Validation, error.message()};
        case K::Conflict:
            return {Kind::Conflict, error.message()};
        default:
            return {Kind::Internal, error.message()};
    }
}

http::AppError IngestNoteError::to_app_error() const {
    switch (kind_) {
        case Kind::NotFound:
            return http::AppError::not_found(message_);
        case Kind::Unauthorized:
            return http::AppError::unauthorized(message_);
        case Kind::Validation:
            return http::AppError::bad_request(message_);
        case Kind::Conflict:
            return http::AppError::conflict(message_);
        case Kind::Internal:
            break;
    }
    return http::AppError::internal(message_);
}

Result<IngestedNote, IngestNoteError> ingest_note(const std::shared_ptr<NoteStore>& store,
                                                  const std::shared_ptr<JobDispatcher>& dispatcher,
                                                  const IngestNoteInput& input) {
    if (is_blank(input.title))
        return std::unexpected(IngestNoteError(IngestNoteError::Kind::Validation, "Note title must not be empty"));
    auto note = TRY(store->create(input));
    JobRequest request{jobs::IndexNote{note.note_id}, input.vault_id, "index-note-" + note.note_id};
    auto reference = TRY(dispatcher->dispatch(request));
    return IngestedNote{std::move(note), std::move(reference)};
}

}  // namespace lumeth::app
