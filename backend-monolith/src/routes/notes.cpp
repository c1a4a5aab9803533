#include "lumeth/backend/routes/notes.h"

#include <charconv>

#include "lumeth/app/use_cases/ingest_note.h"
#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/routes/anchors.h"
#include "lumeth/backend/routes/annotations.h"
#include "lumeth/backend/routes/documents.h"
#include "lumeth/backend/routes/projects.h"
#include "lumeth/backend/services/local_vault/connections.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

struct CreateNoteRequest {
    std::string title;
    std::string body;
    std::optional<std::vector<std::string>> tags;  // absent: none; null is refused before decoding
    std::optional<std::string> note_type;
    std::optional<std::string> project_id;
    std::optional<std::string> language_code;
};
LUMETH_RECORD(CreateNoteRequest, title, body, tags, note_type, project_id, language_code)

struct CreateVersionRequest {
    std::string body;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> language_code;
    std::optional<std::string> title;
    std::optional<std::int32_t> base_version_number;  // the latest version the words were built on
};
LUMETH_RECORD(CreateVersionRequest, body, tags, language_code, title, base_version_number)

struct ListNotesQuery {
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
    std::optional<std::string> search;
    std::optional<std::string> tags;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> note_type;
    std::optional<std::string> scope_mode;
    std::optional<std::string> project_id;
    std::optional<std::string> project_ids;
    std::optional<std::string> sort;
};
LUMETH_RECORD(ListNotesQuery, limit, offset, search, tags, from, to, note_type, scope_mode, project_id, project_ids,
              sort)

// The note store of the ingestion use case: the note and its jobs in one transaction.
class PoolNoteStore final : public app::NoteStore {
public:
    explicit PoolNoteStore(db::PoolHandle pool) : pool_(std::move(pool)) {}
    Result<notes::NoteDetail, app::IngestNoteError> create(const app::IngestNoteInput& input) override {
        notes::CreateNoteInput note{input.title,         input.body,          input.tags, input.note_type,
                                    std::nullopt,        input.language_code, input.project_id};
        auto created = notes::create_note_in_transaction(*pool_, VaultId(input.vault_id), note);
        if (!created) return std::unexpected(app::IngestNoteError::from_app_error(created.error()));
        return std::move(*created);
    }

private:
    db::PoolHandle pool_;
};

// The note store has already queued IndexNote and ExtractEntities inside the note's
// transaction, so this dispatcher only acknowledges.
class InTransactionJobDispatcher final : public app::JobDispatcher {
public:
    Result<std::string, app::IngestNoteError> dispatch(const app::JobRequest&) override {
        return std::string("monolith-note-service-dispatch");
    }
};

// A note as the create and read routes answer it: the detail, then the file of a connected
// folder it was read from (null for a note typed here), so that the page can say that the
// next change of that file replaces what is typed on the page.
Json note_answer(const notes::NoteDetail& note, const std::optional<local_vault::NoteFile>& file) {
    Json answer = encode_json(note);
    answer["local_file"] = file ? encode_json(*file) : Json(nullptr);
    return answer;
}

// The note as GET /notes/:note_id answers it.
Result<Json, AppError> read_note_answer(const AppState& state, const VaultId& vault_id, const DocId& note_id) {
    auto note = TRY(notes::get_note(*state.db, vault_id, note_id));
    auto file = TRY(local_vault::note_file(*state.db, vault_id, note_id));
    return note_answer(note, file);
}

Result<std::int32_t, http::Rejection> int32_param(const http::Request& request, const std::string& name) {
    const std::string& text = request.param(name);
    std::int32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return std::unexpected(http::Rejection{400, "Invalid URL: Cannot parse `" + text + "` to a `i32`"});
    return value;
}

}  // namespace

void bind_note_routes(http::Router& router, const AppState& state) {
    auto store = std::make_shared<PoolNoteStore>(state.db);
    auto dispatcher = std::make_shared<InTransactionJobDispatcher>();

    router.bind("create_note_handler", [state, store, dispatcher](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body_without_null_list<CreateNoteRequest>(request, "tags"));
        const std::string title(trim_white_space(body.title));
        if (title.empty()) return std::unexpected(AppError::bad_request("Title is required"));
        TRY(max_length_error("title", title, notes::kMaxNoteTitleChars));
        TRY(max_length_error("body", body.body, notes::kMaxNoteBodyChars));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        app::IngestNoteInput input{std::move(vault_id),     title,          std::move(body.body),
                                   body.tags.value_or(std::vector<std::string>{}), body.note_type,
                                   body.language_code,       body.project_id};
        auto ingested = app::ingest_note(store, dispatcher, input);
        if (!ingested) return std::unexpected(ingested.error().to_app_error());
        return http::Response::json(note_answer(ingested->note, std::nullopt), 201);
    });

    router.bind("list_notes", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ListNotesQuery>(request));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        notes::ListNotesFilter filter{query.search,     {},           query.from,       query.to,
                                      query.note_type, query.scope_mode, query.project_id, query.project_ids,
                                      query.sort};
        if (auto tags = split_comma_list(query.tags)) filter.tags = std::move(*tags);
        auto [limit, offset] = notes::clamp_list_window(query.limit, query.offset);
        auto list = TRY(notes::list_notes(*state.db, VaultId(vault_id), filter, limit, offset));
        return http::Response::json(encode_json(list));
    });

    router.bind("get_note", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        return http::Response::json(TRY(read_note_answer(state, VaultId(vault_id), DocId(request.param("note_id")))));
    });

    router.bind("delete_note", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        TRY(notes::delete_note(*state.db, VaultId(vault_id), DocId(request.param("note_id"))));
        return http::success_json_response(true);
    });

    router.bind("create_note_version", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<CreateVersionRequest>(request));
        TRY(max_length_error("body", body.body, notes::kMaxNoteBodyChars));
        auto title = trim_optional(body.title);
        if (title) TRY(max_length_error("title", *title, notes::kMaxNoteTitleChars));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const DocId note_id(request.param("note_id"));
        notes::UpdateNoteInput input{std::move(body.body), std::move(body.tags), std::move(body.language_code),
                                     std::move(title), body.base_version_number};
        auto version = notes::update_note(*state.db, VaultId(vault_id), note_id, input);
        if (!version)
            return refused_save(version.error(), [&] { return read_note_answer(state, VaultId(vault_id), note_id); });
        return http::Response::json(encode_json(*version), 201);
    });

    router.bind("get_note_version", [state](http::Request& request) -> http::HandlerResult {
        const std::int32_t number = TRY(int32_param(request, "version_number"));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto version =
            TRY(notes::get_note_version(*state.db, VaultId(vault_id), DocId(request.param("note_id")), number));
        return http::Response::json(encode_json(version));
    });
}

void bind_notes_routes(http::Router& router, const AppState& state) {
    bind_note_routes(router, state);
    bind_project_routes(router, state);
    bind_document_routes(router, state);
    bind_anchor_routes(router, state);
    bind_annotation_routes(router, state);
}

}  // namespace lumeth
