// Reading one markdown file of a connected folder into the fields of a note: YAML front
// matter, Logseq page properties and bullets, the title, inline tags and wiki links. Pure
// functions; the patterns are compiled once and shared, so every call is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumeth::local_vault {

struct ParsedNote {
    std::string title;
    std::string body;
    std::vector<std::string> tags;       // front matter, then Logseq properties, then the body; no repeats
    std::vector<std::string> wikilinks;  // targets in order of first occurrence; no repeats
};

// `relative_path` only serves the title fallback; `content` is the whole file as UTF-8;
// `logseq` turns on page properties and bullet removal. Never fails.
ParsedNote parse_markdown_note(std::string_view relative_path, std::string_view content, bool logseq);

// The wiki links as stored in a hash row: a compact JSON array of strings ("[]" when empty).
std::string wikilinks_json(const std::vector<std::string>& wikilinks);

}  // namespace lumeth::local_vault
