// Plain-text renderings used by indexing: the markup filter applied before language
// detection, and the texts under which outputs and think-session transcripts are indexed.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::indexing {

// Removes markup tags: a "<" followed by a letter, "/", "!" or "?" up to the next ">"
// with no "<" before it is one tag, replaced by one space (none when the output so far
// ends with a space, one when it is still empty). Any other "<" or ">" is text and stays
// ("x < y" keeps what follows), as do entities, line feeds and everything else.
std::string strip_markup_tags(std::string_view text);

inline constexpr std::size_t kOutputTagLimit = 20;
inline constexpr std::size_t kOutputOutlineLimit = 40;
inline constexpr std::size_t kTranscriptMessageLimit = 120;

// The text of an output: its trimmed title, "Goal:", "Tags:" (the first 20 non-blank tags
// of a JSON array of texts), "Outline:" (one "- title: description" line for each of the
// first 40 usable items of a JSON array) and "Body:" parts, each only when not blank,
// joined by a blank line.
std::string render_output_text(std::string_view title, const std::optional<std::string>& goal,
                               const std::optional<std::string>& tags_json, const std::optional<std::string>& body,
                               const std::optional<std::string>& outline_json);

struct TranscriptMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
};

// The text of a think session: "Session Topic:", "Purpose:", "Output Summary:" and
// "Transcript:" parts (one "User: ..." or "Assistant: ..." line per message with content,
// in the given order), each only when not blank, joined by a blank line.
std::string render_session_transcript(std::string_view topic, const std::optional<std::string>& purpose,
                                      const std::optional<std::string>& output_summary,
                                      const std::vector<TranscriptMessage>& messages);

}  // namespace lumeth::indexing
