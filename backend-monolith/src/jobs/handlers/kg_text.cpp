#include "lumeth/backend/jobs/handlers/kg_text.h"

#include <re2/re2.h>

#include "lumeth/backend/services/notes.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"
#include "lumeth/domain/indexing/text_render.h"

namespace lumeth::jobs {
namespace {

// RE2 runs in linear time: a long lazy match cannot exhaust the stack.
const RE2& fenced_code_pattern() {
    static const RE2 pattern(R"((?s)`{3,}[^\n]*\n.*?`{3,}|~{3,}[^\n]*\n.*?~{3,})");
    return pattern;
}

const RE2& html_code_pattern() {
    static const RE2 pattern(R"((?si)<(?:pre|code|script|style)\b[^>]*>.*?</(?:pre|code|script|style)\s*>)");
    return pattern;
}

}  // namespace

std::string join_title_body(const std::optional<std::string>& title, const std::optional<std::string>& body) {
    const std::string_view t = title ? trim_white_space(*title) : std::string_view();
    const std::string_view b = body ? trim_white_space(*body) : std::string_view();
    if (t.empty()) return std::string(b);
    if (b.empty()) return std::string(t);
    std::string out(t);
    if (!(t.ends_with('.') || t.ends_with('!') || t.ends_with('?'))) out += '.';
    out += '\n';
    out += b;
    return out;
}

std::string build_session_kg_text(std::string_view topic, const std::vector<SessionMessage>& messages) {
    std::string out = "Session Topic:\n";
    out += trim_white_space(topic);
    out += "\n\nUser Messages:\n";
    for (const auto& message : messages) {
        const std::string_view content = trim_white_space(message.content);
        if (content.empty()) continue;
        out += "- ";
        out += content;
        out += '\n';
    }
    return out;
}

db::DbResult<std::optional<std::string>> load_kg_text(db::Connection& conn, const std::string& doc_id,
                                                      std::string_view doc_type) {
    using Text = std::optional<std::string>;
    if (doc_type == "note") {
        auto stmt = TRY(conn.prepare("SELECT title, body FROM note WHERE doc_id = ?"));
        stmt.bind(1, doc_id);
        if (!TRY(stmt.step())) return Text{};
        return Text(join_title_body(stmt.optional_text(0), stmt.optional_text(1)));
    }
    if (doc_type == "source") {
        auto stmt = TRY(conn.prepare("SELECT title FROM source WHERE doc_id = ?"));
        stmt.bind(1, doc_id);
        const bool found = TRY(stmt.step());
        const Text title = found ? stmt.optional_text(0) : Text{};
        const Text text = TRY(conn.query_text(
            "SELECT normalized_text_ref FROM document_version WHERE doc_id = ? ORDER BY version_number DESC LIMIT 1",
            doc_id));
        if (!found) return Text{};
        return Text(join_title_body(title, text));
    }
    if (doc_type == "output") {
        auto stmt = TRY(conn.prepare("SELECT title FROM output WHERE doc_id = ?"));
        stmt.bind(1, doc_id);
        const bool found = TRY(stmt.step());
        const Text title = found ? stmt.optional_text(0) : Text{};
        const Text body = TRY(conn.query_text(
            "SELECT body FROM output_version WHERE output_doc_id = ? ORDER BY version_number DESC LIMIT 1", doc_id));
        if (!found) return Text{};
        return Text(join_title_body(title, body));
    }
    if (doc_type == "think_session") {
        auto stmt = TRY(conn.prepare("SELECT topic FROM think_session WHERE doc_id = ?"));
        stmt.bind(1, doc_id);
        const bool found = TRY(stmt.step());
        const std::string topic = found ? stmt.text(0) : std::string();
        const auto messages = TRY(db::query_rows<SessionMessage>(
            conn,
            "SELECT role, content FROM (SELECT role, content, created_at FROM think_session_message WHERE "
            "session_doc_id = ? AND role = 'user' ORDER BY created_at DESC LIMIT 80) ORDER BY created_at ASC",
            doc_id));
        if (!found) return Text{};
        return Text(build_session_kg_text(topic, messages));
    }
    return Text{};
}

db::DbResult<std::optional<NoteTraits>> load_note_traits(db::Connection& conn, const std::string& doc_id) {
    auto stmt = TRY(conn.prepare("SELECT note_type, tags FROM note WHERE doc_id = ?"));
    stmt.bind(1, doc_id);
    if (!TRY(stmt.step())) return std::optional<NoteTraits>{};
    return std::optional<NoteTraits>(NoteTraits{stmt.optional_text(0), notes::read_tags_column(stmt.optional_text(1))});
}

std::string clean_kg_text(std::string_view raw) {
    std::string text(raw);
    RE2::GlobalReplace(&text, fenced_code_pattern(), " ");
    RE2::GlobalReplace(&text, html_code_pattern(), " ");
    text = indexing::strip_markup_tags(text);
    text = replace_all(text, "&nbsp;", " ");
    text = replace_all(text, "&amp;", "&");
    text = replace_all(text, "&lt;", "<");
    text = replace_all(text, "&gt;", ">");
    text = replace_all(text, "&quot;", "\"");
    text = replace_all(text, "&#39;", "'");
    return text;
}

}  // namespace lumeth::jobs
