// The guidance block of an extraction prompt: what kind of material the model reads (a
// personal insight note, a brainstorming session, a professional domain recognised by the
// note's tags). Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::kg {

// "== DOMAIN CONTEXT ==\n" and one line per recognised trait, each line once, in the order
// insight note, session, then the tags' domains in tag order; none when nothing is
// recognised. Tags are lower-cased and trimmed and must equal a domain word exactly.
std::optional<std::string> build_extraction_guidance(const std::vector<std::string>& tags,
                                                     const std::optional<std::string>& note_type,
                                                     std::string_view doc_type);

}  // namespace lumeth::kg
