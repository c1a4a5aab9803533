/*
 * Handles file upload and download. An upload is first checked as a form, giving an UploadForm
 * that points into the request, and only then is the vault resolved and the content stored. Form
 * errors are HTTP rejections with their own statuses: 400 for a bad form, 413 for size, 500 for
 * storage trouble. A download looks the file up in the caller's vault and answers with its path
 * and headers.
 */
#include "lumeth/backend/routes/files.h"

#include <unicode/utf8.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/files.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

constexpr std::uint64_t kProjectIdFieldLimit = 1'048'576;  // 1 MiB

// Both file_id and source_id carry the stored document's id; job_id is empty when the store
// returned no job.
struct UploadFileResponse {
    std::string file_id;
    std::string source_id;
    std::optional<std::string> job_id;
    std::string file_name;
    std::string mime_type;
};
LUMETH_RECORD(UploadFileResponse, file_id, source_id, job_id, file_name, mime_type)

// The fields of the upload form the handler uses (the `file` part stays in the request's form).
struct UploadForm {
    // Points at a part owned by the request, so the form must not outlive it. It is never null in
    // a form that read_upload_form returns.
    const http::FormPart* file = nullptr;
    std::optional<std::string> project_id;
};

http::Rejection too_large(std::string_view field, std::uint64_t limit) {
    return {413, fmt::format("field '{}' is larger than {} bytes", field, limit)};
}

// The offset of the first byte that is not part of valid UTF-8; none when all is valid.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    // The cast to a 32-bit length relies on the caller: text_field refuses parts over 1 MiB first.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one sequence and sets c negative if it is malformed, which is why the start
        // was saved. For the bytes 61 62 FF the third round starts at 2, so the result is 2.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return static_cast<std::size_t>(start);
    }
    return std::nullopt;
}

Result<std::string, http::Rejection> text_field(const http::FormPart& part) {
    // Tested on the recorded size, before a part kept on disk is read into memory.
    if (part.size > kProjectIdFieldLimit) return std::unexpected(too_large(part.name, kProjectIdFieldLimit));
    std::string value = part.data;
    // A part's content is either in memory or in a temporary file; when there is a file, its bytes
    // replace the value.
    if (part.file) {
        std::ifstream in(*part.file, std::ios::binary);
        if (!in) return std::unexpected(http::Rejection{500, "cannot read a temporary file"});
        value.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::unexpected(http::Rejection{500, "cannot read a temporary file"});
    }
    if (auto at = invalid_utf8_at(value))
        return std::unexpected(http::Rejection{
            400, fmt::format("field '{}' is not valid UTF-8: invalid byte sequence at offset {}", part.name, *at)});
    return value;
}

// The form's own rules, before the handler's work: a readable multipart body, a `file`
// part within the area's limit, a `project_id` of at most 1 MiB of UTF-8. Parts are taken
// in arrival order, a field sent twice keeps its last value, other fields are skipped.
Result<UploadForm, http::Rejection> read_upload_form(const http::Request& request) {
    // No multipart result at all means the request could not be read as a form; a result holding
    // an error is handled next.
    if (!request.multipart)
        return std::unexpected(
            http::Rejection{400, "request is malformed (Invalid `boundary` for `multipart/form-data` request)"});
    const auto& read = *request.multipart;
    if (!read) {
        const auto& error = read.error();
        switch (error.kind) {
            case http::MultipartError::Kind::TooLarge:
                return std::unexpected(http::Rejection{413, "request body is malformed (" + error.message + ")"});
            case http::MultipartError::Kind::Storage:
                return std::unexpected(http::Rejection{500, error.message});
            case http::MultipartError::Kind::Malformed:
                // Leaves the switch for the general 400 below.
                break;
        }
        return std::unexpected(http::Rejection{400, "request body is malformed (" + error.message + ")"});
    }
    UploadForm form;
    for (const auto& part : read->parts) {
        if (part.name == "file") {
            // Each file part is checked as it comes, so an oversized one refuses the form even if
            // a later one would have replaced it.
            if (part.size > http::kFilesBodyLimit) return std::unexpected(too_large(part.name, http::kFilesBodyLimit));
            form.file = &part;
        } else if (part.name == "project_id") {
            // A bad value ends the reading at once, even when a later project_id is valid.
            form.project_id = TRY(text_field(part));
        }
    }
    if (!form.file) return std::unexpected(http::Rejection{400, "field 'file' is required"});
    return form;
}

}  // namespace

void bind_files_routes(http::Router& router, const AppState& state) {
    router.bind("upload_file", [state](http::Request& request) -> http::HandlerResult {
        // Form problems are reported before the vault is looked up, and nothing is stored for a
        // form that fails.
        const auto form = TRY(read_upload_form(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        const http::FormPart& file = *form.file;
        const std::string file_name = file.filename.value_or("unnamed");
        // Stays empty when the part has no content type or the given one is not usable; the store
        // is told which.
        const auto declared = file.content_type ? files::declared_content_type(*file.content_type) : std::nullopt;
        // Either the temporary file's path or a view of the bytes in memory. The view borrows from
        // the request, which outlives the store call.
        const files::UploadContent content =
            file.file ? files::UploadContent(*file.file) : files::UploadContent(std::string_view(file.data));
        auto stored = TRY(files::store_uploaded_file(*state.db, state.files_dir, VaultId(vault_id), file_name, content,
                                                     declared, form.project_id));
        // The document id is needed twice and is therefore copied, while the other fields are
        // moved. The values must follow the order of the record's fields.
        UploadFileResponse answer{stored.doc_id, stored.doc_id, std::move(stored.job_id), std::move(stored.file_name),
                                  std::move(stored.mime_type)};
        return http::Response::json(encode_json(answer), 201);
    });

    router.bind("download_file", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // The lookup takes the vault along with the id from the path, and a failed one returns
        // before any response is built.
        auto download =
            TRY(files::find_download(*state.db, state.files_dir, VaultId(vault_id), request.param("file_id")));
        http::Response response;
        // The body is given as a path, so the content is not loaded in this handler.
        response.file = std::move(download.path);
        response.header("content-type", std::move(download.content_type));
        response.header("content-disposition", "attachment; filename=\"" + download.name + "\"");
        // The type is whatever the uploader declared: browsers must not guess another.
        response.header("x-content-type-options", "nosniff");
        return response;
    });
}

}  // namespace lumeth
