// The extraction text of a document: the text graph extraction reads, records the digest
// of and locates evidence quotes in. A note gives its title and body, a source its title
// and normalized text, an output its title and newest body, a think session its topic and
// its 80 newest user messages; the text is then cleaned of fenced code, code-like HTML
// elements, markup tags and six HTML entities. The loader reads the kind tables in its own
// statements (a read model, it writes nothing); the rest is pure. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::jobs {

inline constexpr std::size_t kSessionKgMessages = 80;

// Both trimmed; the title alone or the body alone when the other is empty; otherwise the
// title, a full stop unless it ends in ".", "!" or "?", a line feed and the body.
std::string join_title_body(const std::optional<std::string>& title, const std::optional<std::string>& body);

struct SessionMessage {
    std::string role;
    std::string content;
};
LUMETH_RECORD(SessionMessage, role, content)

// "Session Topic:\n{topic}\n\nUser Messages:\n" and one "- {content}\n" per non-blank message.
std::string build_session_kg_text(std::string_view topic, const std::vector<SessionMessage>& messages);

// The raw text of a document of kind `doc_type`; none for another kind or without its
// kind row.
db::DbResult<std::optional<std::string>> load_kg_text(db::Connection& conn, const std::string& doc_id,
                                                      std::string_view doc_type);

// The note's type and tags, which choose the extraction guidance: none without a note row;
// tags that are not a JSON array of texts read as none.
struct NoteTraits {
    std::optional<std::string> note_type;
    std::vector<std::string> tags;
};
db::DbResult<std::optional<NoteTraits>> load_note_traits(db::Connection& conn, const std::string& doc_id);

// Fenced code blocks and pre/code/script/style elements each replaced by one blank, then
// markup tags removed (indexing::strip_markup_tags), then &nbsp; &amp; &lt; &gt; &quot;
// &#39; decoded in that order. Not trimmed: anchor offsets count bytes of this text.
std::string clean_kg_text(std::string_view raw);

}  // namespace lumeth::jobs
