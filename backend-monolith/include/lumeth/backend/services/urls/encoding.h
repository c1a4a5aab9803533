// Character sets of fetched pages: the labels of the WHATWG Encoding Standard and its
// decode step (a byte-order mark wins over the label, malformed bytes become U+FFFD), on
// ICU's converters plus the Standard's own x-user-defined and replacement encodings.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeth::urls {

// The encoding a label names ("latin1" and "iso-8859-1" name "windows-1252"), by its
// canonical name; none for a label the Standard does not list. Surrounding ASCII
// whitespace is ignored and letters compare without case.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` decoded to UTF-8 text by the named encoding (a canonical name as
// encoding_for_label gives it). A UTF-8, UTF-16LE or UTF-16BE byte-order mark takes
// precedence over the encoding and is dropped; malformed or unmapped sequences become
// U+FFFD. An unknown name decodes as UTF-8.
std::string decode_bytes(std::string_view bytes, std::string_view encoding);

}  // namespace lumeth::urls
