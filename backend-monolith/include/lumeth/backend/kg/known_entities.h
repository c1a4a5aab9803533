// Known entities: which of the vault's stored names a document's extraction text holds,
// so the prompt can offer their spellings and relations may name them. A name counts when
// each of its words of 2 bytes or more that has an ASCII letter or digit is a word of the
// text, and the whole name occurs in the text (a name with ASCII letters or digits only
// between characters that are not ASCII letters, digits or "_"). Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::kg {

inline constexpr std::size_t kLargeTextBytes = 50000;
inline constexpr std::int64_t kKnownEntityRows = 2000;
inline constexpr std::int64_t kKnownEntityRowsLargeText = 500;
inline constexpr std::size_t kMaxKnownEntities = 200;

// The pieces between characters that are neither alphanumeric nor "_".
std::vector<std::string> split_words(std::string_view text);

// The text the names are looked for in: the whole text lower-cased, or for a text over
// 50000 bytes its first 50000 characters lower-cased.
std::string known_entity_scan_text(std::string_view cleaned_text);
// 2000 rows, or 500 for a text over 50000 bytes.
std::int64_t known_entity_row_limit(std::string_view cleaned_text);

// The names (as stored, in the given order) that `scan_text` holds, at most 200.
std::vector<std::string> select_known_entities(const std::vector<std::string>& stored_names,
                                               std::string_view scan_text);

}  // namespace lumeth::kg
