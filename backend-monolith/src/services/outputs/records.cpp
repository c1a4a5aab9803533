/*
 * Turns outputs and their versions from stored text into typed values and back. Enum values map to
 * lower-case words, lists become JSON text, and database rows become the records handed to
 * callers. Two policies meet here: reading a row falls back to a default when a stored word or
 * list cannot be read, while the JSON decoders at the end answer an unknown word with an error.
 * The functions share no state, so they may be called in any order.
 */
#include "lumeth/backend/services/outputs/records.h"

#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/outputs/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::outputs {
namespace {

// Malformed JSON and a list that does not fit T come back the same way, as error text, so callers
// need only one check.
template <typename T>
Result<std::vector<T>, std::string> parse_list(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<std::vector<T>>(*doc);
}

template <typename T>
Json list_value(const std::vector<T>& items) {
    return encode_json(items);
}

}  // namespace

// The store writes these words to the output_type column. parse_output_type must accept each of
// them, or a saved type would read back as the fallback.
std::string_view output_type_text(OutputType type) {
    switch (type) {
        case OutputType::Short: return "short";
        case OutputType::Standard: return "standard";
        case OutputType::Deep: return "deep";
    }
    return "standard";
}

std::string_view output_status_text(OutputStatus status) {
    switch (status) {
        case OutputStatus::Draft: return "draft";
        case OutputStatus::Generating: return "generating";
        case OutputStatus::Complete: return "complete";
    }
    return "draft";
}

// Several words can lead to one type, but only one is written back: Memo is lowered to memo, gives
// Short and is stored as short. Blanks are not trimmed, and an unknown word gives nullopt, so the
// caller picks the fallback or the error.
std::optional<OutputType> parse_output_type(std::string_view text) {
    const std::string lowered = to_lower_root(text);
    if (lowered == "short" || lowered == "memo" || lowered == "brief") return OutputType::Short;
    if (lowered == "standard" || lowered == "article") return OutputType::Standard;
    if (lowered == "deep" || lowered == "report") return OutputType::Deep;
    return std::nullopt;
}

std::optional<OutputStatus> parse_output_status(std::string_view text) {
    const std::string lowered = to_lower_root(text);
    if (lowered == "draft") return OutputStatus::Draft;
    if (lowered == "generating") return OutputStatus::Generating;
    if (lowered == "complete") return OutputStatus::Complete;
    return std::nullopt;
}

Result<std::string, std::string> citations_to_json(const std::vector<Citation>& citations) {
    return dump_json(list_value(citations));
}

Result<std::string, std::string> outline_to_json(const std::vector<OutlineItem>& outline) {
    return dump_json(list_value(outline));
}

Json citations_to_value(const std::vector<Citation>& citations) { return list_value(citations); }

Result<std::vector<Citation>, std::string> parse_citations_json(std::string_view text) {
    return parse_list<Citation>(text);
}

Result<std::vector<OutlineItem>, std::string> parse_outline_json(std::string_view text) {
    return parse_list<OutlineItem>(text);
}

std::string tags_to_json(const std::vector<std::string>& tags) { return dump_json(encode_json(tags)); }

// Leaves latest_version unset, because the versions live in another table; load_on adds it
// afterwards.
OutputWithLatestVersion output_from_row(OutputRow row) {
    OutputWithLatestVersion output;
    // The document id serves as both ids, so it is copied here before the next line moves it away.
    output.output_id = row.doc_id;
    output.doc_id = std::move(row.doc_id);
    output.vault_id = std::move(row.vault_id);
    output.source_session_id = std::move(row.source_session_id);
    // An unknown stored type reads as standard, so one odd value does not make the whole load
    // fail.
    output.output_type = parse_output_type(row.output_type).value_or(OutputType::Standard);
    output.title = std::move(row.title);
    output.goal = std::move(row.goal);
    output.tags = notes::read_tags_column(row.tags);
    output.status = parse_output_status(row.status).value_or(OutputStatus::Draft);
    output.created_at = std::move(row.created_at);
    output.updated_at = std::move(row.updated_at);
    return output;
}

OutputVersion version_from_row(VersionRow row) {
    OutputVersion version;
    version.version_id = std::move(row.version_id);
    version.version_number = static_cast<std::int32_t>(row.version_number);
    // A null column leaves the default list, and text that fails to parse gives an empty one, so
    // the body still loads.
    if (row.outline_json) version.outline = parse_outline_json(*row.outline_json).value_or(std::vector<OutlineItem>{});
    version.body = std::move(row.body);
    if (row.citations_json)
        version.citations = parse_citations_json(*row.citations_json).value_or(std::vector<Citation>{});
    version.model_id = std::move(row.model_id);
    version.prompt_version = std::move(row.prompt_version);
    version.metadata_json = std::move(row.metadata_json);
    version.created_at = std::move(row.created_at);
    return version;
}

}  // namespace lumeth::outputs

namespace lumeth {

// Accepts the same synonyms as parse_output_type, but an unknown word is an error here instead of
// turning into standard.
Result<outputs::OutputType, std::string> JsonCodec<outputs::OutputType>::decode(const Json& j, const DecodeContext&) {
    if (!j.is_string()) return std::unexpected(json_detail::invalid_type(j, "an output type"));
    auto type = outputs::parse_output_type(j.get<std::string>());
    if (!type) return std::unexpected("unknown output type `" + j.get<std::string>() + "`");
    return *type;
}

Result<outputs::OutputStatus, std::string> JsonCodec<outputs::OutputStatus>::decode(const Json& j,
                                                                                    const DecodeContext&) {
    if (!j.is_string()) return std::unexpected(json_detail::invalid_type(j, "an output status"));
    auto status = outputs::parse_output_status(j.get<std::string>());
    if (!status) return std::unexpected("unknown output status `" + j.get<std::string>() + "`");
    return *status;
}

}  // namespace lumeth
