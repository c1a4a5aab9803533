// Reading a note's YAML front matter for its title and tags. The block goes through
// libyaml's parser as a stream of events (a bounded lookahead, aliases never expanded), and
// the reader keeps only what the note needs: the root mapping's `title` and `tags`, and for
// each anchored node a fixed-size record (digests of its shape and, for a scalar, of its
// text) that every alias of it reuses. Its work is bounded as it reads: nodes, nesting,
// directives and the bytes of scalar, tag and anchor text it is handed. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::local_vault {

// Past these the block is unreadable.
inline constexpr std::size_t kMaxFrontMatterNodes = 100'000;  // scalars, collections and aliases
inline constexpr std::size_t kMaxFrontMatterDepth = 64;       // collections around a node
inline constexpr std::size_t kMaxFrontMatterDirectives = 16;  // %YAML and %TAG lines
// Scalar values, tags (expanded, as the parser hands them), anchor names and directives
// together. The scan reads files of at most 10 MiB, and text spelt out in a file grows by
// half at most when read (the escape "\L" is two characters for three bytes), so every
// block of a file the scan takes stays below this; a tag shorthand, whose directive's
// prefix comes back in full with every node it tags, can pass it, and real notes never
// write one that does.
inline constexpr std::size_t kMaxFrontMatterTextBytes = 20 * 1024 * 1024;

// Why a block is unreadable.
enum class FrontMatterError {
    Syntax,        // the parser refused the text (or could not start)
    NotAMapping,   // the root is a scalar, a sequence or an alias
    RepeatedKey,   // a mapping, anywhere in the block, names a key twice
    HoldsItself,   // an alias of a node that is still open
    UnknownAlias,  // an alias of no anchor
    TooDeep,       // a node inside more than kMaxFrontMatterDepth collections
    TooManyNodes,  // more than kMaxFrontMatterNodes
    TooMuchText,   // more than kMaxFrontMatterTextBytes
    TooManyDirectives,
};

struct FrontMatter {
    std::optional<std::string> title;  // a string `title`, unchanged (may be blank)
    std::vector<std::string> tags;     // the string items of a sequence `tags`, each once, in order
};

// The first document of `yaml`; what follows its end is not read. A block without a
// document gives an empty FrontMatter. Keys match exactly; a scalar key is named by its
// type under the core schema and its text (a plain `1` is an integer, a quoted or !!str one
// a string: two keys), any other key by its shape. A string is a quoted or block scalar,
// one tagged "!" or !!str, or a plain one that the core schema does not read as null, a
// boolean or a number; an alias stands for its anchor's node.
std::expected<FrontMatter, FrontMatterError> read_front_matter(std::string_view yaml);

}  // namespace lumeth::local_vault
