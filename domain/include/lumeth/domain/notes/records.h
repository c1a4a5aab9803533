// The records of notes as they cross layers: what a writer hands over to create or edit a
// note, a note at one version, a stored version, the list and its filters, with their JSON
// forms. The notes service in the backend stores and reads them; the note ingestion use
// case sees only these. Plain values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/json.h"

namespace lumeth::notes {

inline constexpr int kVersionInsertAttempts = 3;
inline constexpr std::size_t kMaxNoteTitleChars = 500;
inline constexpr std::size_t kMaxNoteBodyChars = 500'000;

// The input of create_note, as its callers hand it over.
struct CreateNoteInput {
    std::string title;  // stored as given
    std::string body;   // stored as given
    std::vector<std::string> tags;
    std::optional<std::string> note_type;      // absent: "standard"; else "standard" or "inbox"
    std::optional<std::string> source_type;    // absent: "manual"
    std::optional<std::string> language_code;  // absent or blank: detected
    std::optional<std::string> project_id;     // absent or blank: no project
};

// A note at one version (its latest, for every read).
struct NoteDetail {
    std::string note_id;
    std::string version_id;
    std::string title;
    std::string body;
    std::vector<std::string> tags;
    std::string note_type;
    std::string language_code;
    std::int32_t version_number = 1;
    std::optional<std::string> project_id;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(NoteDetail, note_id, version_id, title, body, tags, note_type, language_code, version_number, project_id,
              created_at, updated_at)

// One stored version of a note.
struct NoteVersion {
    std::string version_id;
    std::int32_t version_number = 1;
    std::string body;
    std::string language_code;
    std::string created_at;
};
LUMETH_RECORD(NoteVersion, version_id, version_number, body, language_code, created_at)

// The input of update_note.
struct UpdateNoteInput {
    std::string body;
    std::optional<std::vector<std::string>> tags;  // absent: tags stay; present: normalised and written
    std::optional<std::string> language_code;      // absent or blank: detected
    std::optional<std::string> title;              // absent: title stays; present: written as passed
    // The version number the words were built on: a save whose note has another latest
    // version is refused and stores nothing. Absent: taken whatever the note holds.
    std::optional<std::int32_t> base_version_number;
};

struct NoteListItem {
    std::string note_id;
    std::string title;
    std::string note_type;
    std::vector<std::string> tags;
    std::int32_t version_number = 1;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(NoteListItem, note_id, title, note_type, tags, version_number, created_at, updated_at)

struct NoteList {
    std::vector<NoteListItem> items;
    std::int64_t total = 0;
    std::int32_t limit = 20;
    std::int32_t offset = 0;
};
LUMETH_RECORD(NoteList, items, total, limit, offset)

// The filters of the note list (query values as sent; tags already split).
struct ListNotesFilter {
    std::optional<std::string> search;
    std::vector<std::string> tags;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> note_type;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
    // "updated_at" (newest first, the default), "created_at" (newest first) or "title"
    // (A to Z without regard to case); anything else is refused by list_notes.
    std::optional<std::string> sort;
};

}  // namespace lumeth::notes
