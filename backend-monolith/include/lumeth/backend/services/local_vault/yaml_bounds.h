// How much the YAML reader (yaml-cpp) would build from a front matter, estimated before the
// text is handed to it: the reader builds every node of a block (about 500 bytes each)
// before anything can look at the result, so a block that would build too many nodes, or
// nest its flow collections too deep, is turned away unread.
//
// The estimate follows the reader's own scanner (its tokens, simple keys and indentation
// levels) far enough to know what a quoted scalar, a comment and a block scalar hold: one
// scalar, whatever brackets, colons or commas it contains. Every place where a node can
// stand counts (an entry of a sequence, a key and a value of a mapping, a null for a missing
// one), so the count is never below what the reader builds. Where the text leaves the shapes
// this follows (a directive, a document marker, a tag or indentation indicator it does not
// spell out, carriage returns, or anything the reader would refuse), the rest of the block
// is counted the cautious way: every indicator character, wherever it stands. Linear in the
// length of the text and stops at the first limit passed. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumeth::local_vault {

struct YamlEstimate {
    std::size_t nodes = 0;  // never below what the reader builds (counted up to the limit)
    bool too_deep = false;  // flow collections nest deeper than the limit
};

// Stops counting once `node_limit` is passed or flow collections nest deeper than
// `depth_limit`.
YamlEstimate estimate_yaml_nodes(std::string_view yaml, std::size_t node_limit, std::size_t depth_limit);

}  // namespace lumeth::local_vault
