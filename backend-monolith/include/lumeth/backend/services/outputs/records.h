// The records of outputs as every reader and writer sees them: the kind and status of an
// output with their parsers, the outline items and citations stored with each version
// (their strict JSON reader and compact writer), a version, an output with its latest
// version, and the request records of the version and update routes. Their JSON forms are
// the answers of the output routes. Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/save_base.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::outputs {

// The depth of an output: "short", "standard", "deep".
enum class OutputType : std::uint8_t { Short, Standard, Deep };
// Where drafting stands: "draft", "generating", "complete".
enum class OutputStatus : std::uint8_t { Draft, Generating, Complete };

std::string_view output_type_text(OutputType type);
std::string_view output_status_text(OutputStatus status);

// Lower-cases the whole text (full Unicode lower-casing, no trimming) and accepts short,
// memo, brief / standard, article / deep, report.
std::optional<OutputType> parse_output_type(std::string_view text);
// Lower-cases the whole text (no trimming) and accepts draft, generating, complete.
std::optional<OutputStatus> parse_output_status(std::string_view text);

}  // namespace lumeth::outputs

namespace lumeth {

// Kinds and statuses travel as their texts.
template <>
struct JsonCodec<outputs::OutputType> {
    static Result<outputs::OutputType, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(outputs::OutputType v) { return std::string(outputs::output_type_text(v)); }
};
template <>
struct JsonCodec<outputs::OutputStatus> {
    static Result<outputs::OutputStatus, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(outputs::OutputStatus v) { return std::string(outputs::output_status_text(v)); }
};

}  // namespace lumeth

namespace lumeth::outputs {

// One planned section; `level` is not range-checked anywhere.
struct OutlineItem {
    std::string id;
    std::string title;
    std::int32_t level = 0;
    std::optional<std::string> description;  // written as null when absent
};
LUMETH_RECORD(OutlineItem, id, title, level, description)

// One numbered source of a draft; the body cites it as [number].
struct Citation {
    std::string id;
    Omittable<std::int32_t> number;
    std::string doc_id;
    std::string title;
    std::string snippet;
    std::optional<std::string> anchor_id;  // written as null when absent
    Omittable<std::string> doc_version_id;
    Omittable<std::string> chunk_id;
    Omittable<std::string> doc_type;  // the cited document's kind
};
LUMETH_RECORD(Citation, id, number, doc_id, title, snippet, anchor_id, doc_version_id, chunk_id, doc_type)

// Compact JSON array text (members in declared order, the omissions above); "[]" for none.
// The error case holds the writer's message.
Result<std::string, std::string> citations_to_json(const std::vector<Citation>& citations);
Result<std::string, std::string> outline_to_json(const std::vector<OutlineItem>& outline);
// The same array as a JSON value, for stream events.
Json citations_to_value(const std::vector<Citation>& citations);

// Strict readers of a stored or sent list: one JSON array with only whitespace around it;
// unknown members skipped; a known member twice, a required member missing or null, a
// text that is not a string, or a number that is not an integer in 32-bit range fails
// the whole list.
Result<std::vector<Citation>, std::string> parse_citations_json(std::string_view text);
Result<std::vector<OutlineItem>, std::string> parse_outline_json(std::string_view text);

// One version of an output as loaded or just stored.
struct OutputVersion {
    std::string version_id;
    std::int32_t version_number = 0;
    std::vector<OutlineItem> outline;  // empty when none was stored
    std::optional<std::string> body;   // written as null when absent
    std::vector<Citation> citations;   // empty when none was stored
    Omittable<std::string> model_id;
    Omittable<std::string> prompt_version;
    Omittable<std::string> metadata_json;  // carried as text, never parsed here
    std::string created_at;
};
LUMETH_RECORD(OutputVersion, version_id, version_number, outline, body, citations, model_id, prompt_version,
              metadata_json, created_at)

// An output with its newest version, as the rest of the system sees it.
struct OutputWithLatestVersion {
    std::string output_id;  // always equal to doc_id
    std::string doc_id;
    std::string vault_id;
    Omittable<std::string> source_session_id;
    OutputType output_type = OutputType::Standard;
    std::string title;
    std::optional<std::string> goal;
    std::vector<std::string> tags;
    OutputStatus status = OutputStatus::Draft;
    std::optional<OutputVersion> latest_version;  // null while the output has no version
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(OutputWithLatestVersion, output_id, doc_id, vault_id, source_session_id, output_type, title, goal, tags,
              status, latest_version, created_at, updated_at)

// A new version's content; absent and null mean the same.
struct CreateVersionRequest {
    std::optional<std::vector<OutlineItem>> outline;
    std::optional<std::string> body;
    std::optional<std::vector<Citation>> citations;
    std::optional<std::string> model_id;
    std::optional<std::string> prompt_version;
    std::optional<std::string> metadata_json;
    // The latest version number the content was built on (0: the output had none yet).
    std::optional<std::int32_t> base_version_number;
};
LUMETH_RECORD(CreateVersionRequest, outline, body, citations, model_id, prompt_version, metadata_json,
              base_version_number)

// The changes of an output update; an absent member keeps its column. `base`: the stored
// values the changes were built on, each under the name of its member.
struct UpdateOutputRequest {
    std::optional<std::string> title;
    std::optional<std::string> goal;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> status;
    std::optional<save_base::FieldBase> base;
};
LUMETH_RECORD(UpdateOutputRequest, title, goal, tags, status, base)

// A list of texts as compact JSON array text ("[]" for none).
std::string tags_to_json(const std::vector<std::string>& tags);

}  // namespace lumeth::outputs
