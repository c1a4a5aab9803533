/*
 * Renders records as plain text with labelled sections: one kind for an output with its goal,
 * tags, outline and body, the other for a session with its messages. Both renderers collect
 * finished sections in a vector and join them with a blank line at the very end, so a missing or
 * blank section leaves neither a label nor a gap. Tags and outline come in as JSON text, and text
 * that isn't a JSON array drops its section without an error. The tag stripper stands apart:
 * neither renderer calls it, so markup in their input passes through.
 */
#include "lumeth/domain/indexing/text_render.h"

#include <algorithm>

#include "lumeth/base/json.h"
#include "lumeth/base/unicode.h"

namespace lumeth::indexing {
namespace {

std::string join_parts(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// "<label>\n<trimmed value>" when the value is present and not blank.
void add_labelled(std::vector<std::string>& parts, std::string_view label, const std::optional<std::string>& value) {
    if (!value) return;
    auto trimmed = trim_white_space(*value);
    if (trimmed.empty()) return;
    std::string part(label);
    part += '\n';
    part += trimmed;
    parts.push_back(std::move(part));
}

// Absent text, text that doesn't parse and JSON of another kind all give nullopt, so callers can't
// tell them apart and just leave the section out.
std::optional<Json> json_array(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

namespace {

// What may follow the '<' of a tag: a letter (an element), '/' (a closing tag), '!' (a
// comment or declaration) or '?' (a processing instruction).
bool opens_tag(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

}  // namespace

std::string strip_markup_tags(std::string_view text) {
    std::string out;
    // The result can't outgrow the input: a tag takes at least three bytes and gives at most one
    // space.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // In "1 < 2" a space follows the '<', so it is copied as text.
        if (c == '<' && i + 1 < text.size() && opens_tag(text[i + 1])) {
            // A tag runs to the next '>' with no '<' before it; otherwise the '<' is text.
            const std::size_t end = text.find_first_of("<>", i + 1);
            // In "a <b c <i>x" the search from the first '<' meets the second one first, so the
            // first is copied as text and only the second opens a tag, giving "a <b c x".
            if (end != std::string_view::npos && text[end] == '>') {
                // The space keeps words apart that only a tag separated. A run of adjacent tags
                // adds just one, and a tag at the very start still leaves a leading space.
                if (out.empty() || out.back() != ' ') out += ' ';
                i = end + 1;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string render_output_text(std::string_view title, const std::optional<std::string>& goal,
                               const std::optional<std::string>& tags_json, const std::optional<std::string>& body,
                               const std::optional<std::string>& outline_json) {
    std::vector<std::string> parts;
    if (auto t = trim_white_space(title); !t.empty()) parts.emplace_back(t);
    add_labelled(parts, "Goal:", goal);

    // A single element that isn't a string drops the whole section: ["a", 1] renders no tags at
    // all.
    if (auto tags = json_array(tags_json);
        tags && std::all_of(tags->begin(), tags->end(), [](const Json& tag) { return tag.is_string(); })) {
        std::vector<std::string> kept;
        for (const auto& tag : *tags) {
            // The limit counts kept tags, so blank ones don't use up a place.
            if (kept.size() == kOutputTagLimit) break;
            auto trimmed = trim_white_space(tag.get_ref<const std::string&>());
            if (!trimmed.empty()) kept.emplace_back(trimmed);
        }
        if (!kept.empty()) parts.push_back("Tags:\n" + join_parts(kept, ", "));
    }

    if (auto outline = json_array(outline_json)) {
        std::vector<std::string> lines;
        for (const auto& item : *outline) {
            if (lines.size() == kOutputOutlineLimit) break;
            // Unlike the tags, the outline skips a bad item alone and keeps the others.
            if (!item.is_object() || !item.contains("title") || !item["title"].is_string()) continue;
            auto item_title = trim_white_space(item["title"].get_ref<const std::string&>());
            if (item_title.empty()) continue;
            std::string line = "- ";
            line += item_title;
            // The description is optional: an item renders as "- Intro: First steps" with one and
            // as "- Intro" when it is missing, blank or not a string.
            if (item.contains("description") && item["description"].is_string()) {
                auto description = trim_white_space(item["description"].get_ref<const std::string&>());
                if (!description.empty()) {
                    line += ": ";
                    line += description;
                }
            }
            lines.push_back(std::move(line));
        }
        if (!lines.empty()) parts.push_back("Outline:\n" + join_parts(lines, "\n"));
    }

    add_labelled(parts, "Body:", body);
    return join_parts(parts, "\n\n");
}

std::string render_session_transcript(std::string_view topic, const std::optional<std::string>& purpose,
                                      const std::optional<std::string>& output_summary,
                                      const std::vector<TranscriptMessage>& messages) {
    std::vector<std::string> parts;
    add_labelled(parts, "Session Topic:", std::string(topic));
    add_labelled(parts, "Purpose:", purpose);
    add_labelled(parts, "Output Summary:", output_summary);
    std::vector<std::string> lines;
    for (const auto& message : messages) {
        std::string_view label;
        // Roles are matched exactly, case included; a message with any other role is left out of
        // the transcript.
        if (message.role == "user")
            label = "User";
        else if (message.role == "assistant")
            label = "Assistant";
        else
            continue;
        auto content = trim_white_space(message.content);
        if (content.empty()) continue;
        std::string line(label);
        line += ": ";
        line += content;
        lines.push_back(std::move(line));
    }
    // Line breaks inside a message are kept, so one message may span several lines here.
    if (!lines.empty()) parts.push_back("Transcript:\n" + join_parts(lines, "\n"));
    return join_parts(parts, "\n\n");
}

}  // namespace lumeth::indexing
