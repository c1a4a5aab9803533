#include "lumeth/backend/services/local_vault/yaml_bounds.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumeth::local_vault {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }
bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The reader's scanner, token by token, as far as the shape of the text goes: where each
// token starts and ends, which flow collections are open, the indentation levels of the
// block collections and the simple keys that may open them. Scalars are stepped over as the
// reader reads them (a quoted scalar to its closing quote, a plain scalar to the end the
// reader finds for it, over continuation lines, a block scalar over its indented lines).
class Estimator {
public:
    Estimator(std::string_view text, std::size_t node_limit, std::size_t depth_limit)
        : s_(text), node_limit_(node_limit), depth_limit_(depth_limit) {}

    YamlEstimate run() {
        // The reader guesses other encodings from zero bytes and byte-order marks, takes
        // 0x04 for the end of its input and knows more than one kind of line end: such
        // text is counted the cautious way from its first byte.
        const auto first = s_.empty() ? 0 : static_cast<unsigned char>(s_.front());
        unsure_ = first == 0xEF || first == 0xFE || first == 0xFF ||
                  s_.find_first_of(std::string_view("\0\r\x04", 3)) != std::string_view::npos;
        indents_.push_back({-1, Kind::None, Status::Valid, serial_++});
        while (!unsure_ && !stopped()) {
            to_next_token();
            pop_indents_to_here();
            if (unsure_ || i_ >= s_.size()) break;
            token();
        }
        if (unsure_ && !stopped()) count_cautiously();
        // At the end of its input the reader takes every place where a key may still start
        // (one per flow level) for a key: a mapping, that key and its null value.
        nodes_ += 3 * (keys_.size() + levels_after_unsure_);
        return {nodes_, too_deep_};
    }

private:
    enum class Kind { None, Sequence, Mapping };
    enum class Status { Valid, Unknown, Invalid };
    // An indentation level of a block collection; one a simple key opened is Unknown until
    // the key is found valid (a ':' on its line) or not.
    struct Indent {
        long column;
        Kind kind;
        Status status;
        std::uint64_t serial;
    };
    // A place where a key may have started: at most one per flow level.
    struct SimpleKey {
        std::size_t flow_level;
        std::size_t line;
        std::size_t pos;
        std::optional<std::pair<std::size_t, std::uint64_t>> indent;  // its level: stack index and serial
    };

    bool stopped() const { return nodes_ > node_limit_ || too_deep_; }
    bool in_block() const { return flows_.empty(); }
    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
    bool blank_break_or_end(std::size_t k) const { return k >= s_.size() || is_blank(s_[k]) || is_break(s_[k]); }

    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        ++i_;
    }

    bool document_marker_here() const {
        if (column_ != 0 || i_ + 3 > s_.size()) return false;
        const auto three = s_.substr(i_, 3);
        return (three == "---" || three == "...") && blank_break_or_end(i_ + 3);
    }
    bool block_entry_here() const { return at(i_) == '-' && blank_break_or_end(i_ + 1); }

    // --- indentation and simple keys ------------------------------------------------

    long top_indent() const { return indents_.empty() ? 0 : indents_.back().column; }

    std::optional<std::pair<std::size_t, std::uint64_t>> push_indent(long column, Kind kind) {
        if (!in_block() || indents_.empty()) return std::nullopt;
        const Indent& last = indents_.back();
        if (column < last.column) return std::nullopt;
        if (column == last.column && !(kind == Kind::Sequence && last.kind == Kind::Mapping)) return std::nullopt;
        indents_.push_back({column, kind, Status::Valid, serial_++});
        return std::make_pair(indents_.size() - 1, indents_.back().serial);
    }

    void pop_indent() {
        if (indents_.empty()) {
            unsure_ = true;
            return;
        }
        const Status status = indents_.back().status;
        indents_.pop_back();
        if (status != Status::Valid) invalidate_simple_key();
    }

    void pop_indents_to_here() {
        if (!in_block()) return;
        while (!unsure_ && !indents_.empty()) {
            const Indent& top = indents_.back();
            if (top.column < static_cast<long>(column_)) break;
            if (top.column == static_cast<long>(column_) && !(top.kind == Kind::Sequence && !block_entry_here())) break;
            pop_indent();
        }
        while (!unsure_ && !indents_.empty() && indents_.back().status == Status::Invalid) pop_indent();
    }

    void set_status(const std::optional<std::pair<std::size_t, std::uint64_t>>& indent, Status status) {
        // A level already closed keeps no status that matters.
        if (indent && indent->first < indents_.size() && indents_[indent->first].serial == indent->second)
            indents_[indent->first].status = status;
    }

    void insert_potential_simple_key() {
        if (!simple_key_allowed_) return;
        if (!keys_.empty() && keys_.back().flow_level == flows_.size()) return;
        SimpleKey key{flows_.size(), line_, i_, std::nullopt};
        if (in_block()) {
            key.indent = push_indent(static_cast<long>(column_), Kind::Mapping);
            if (key.indent) indents_[key.indent->first].status = Status::Unknown;
        }
        keys_.push_back(key);
    }

    void invalidate_simple_key() {
        if (keys_.empty() || keys_.back().flow_level != flows_.size()) return;
        set_status(keys_.back().indent, Status::Invalid);
        keys_.pop_back();
    }

    bool verify_simple_key() {
        if (keys_.empty() || keys_.back().flow_level != flows_.size()) return false;
        const SimpleKey key = keys_.back();
        keys_.pop_back();
        const bool valid = line_ == key.line && i_ - key.pos <= 1024;
        set_status(key.indent, valid ? Status::Valid : Status::Invalid);
        return valid;
    }

    // --- tokens ----------------------------------------------------------------------

    // White space, comments and line ends between tokens.
    void to_next_token() {
        while (true) {
            while (i_ < s_.size() && is_blank(s_[i_])) {
                if (in_block() && s_[i_] == '\t') simple_key_allowed_ = false;
                advance();
            }
            if (at(i_) == '#')
                while (i_ < s_.size() && !is_break(s_[i_])) advance();
            if (i_ >= s_.size() || !is_break(s_[i_])) return;
            advance();
            invalidate_simple_key();
            if (in_block()) simple_key_allowed_ = true;
        }
    }

    void token() {
        const char c = s_[i_];
        if ((column_ == 0 && c == '%') || document_marker_here()) {
            unsure_ = true;  // a directive or a second document
            return;
        }
        if (c == '[' || c == '{') return flow_start(c);
        if (c == ']' || c == '}') return flow_end(c);
        if (c == ',') return flow_entry();
        if (block_entry_here()) return block_entry();
        if (c == '?' && i_ + 1 < s_.size() && (is_blank(s_[i_ + 1]) || is_break(s_[i_ + 1]))) return explicit_key();
        if (c == ':' && value_here()) return value();
        if (c == '*' || c == '&') return anchor_or_alias();
        if (c == '!') return tag();
        if (in_block() && (c == '|' || c == '>')) return block_scalar();
        if (c == '\'' || c == '"') return quoted(c);
        if (plain_starts_here()) return plain();
        unsure_ = true;  // the reader stops here
    }

    bool value_here() const {
        if (in_block()) return blank_break_or_end(i_ + 1);
        if (json_flow_) return true;
        return i_ + 1 < s_.size() && (is_blank(s_[i_ + 1]) || is_break(s_[i_ + 1]) || one_of(s_[i_ + 1], ",]}"));
    }

    void flow_start(char c) {
        insert_potential_simple_key();
        simple_key_allowed_ = true;
        json_flow_ = false;
        flows_.push_back(c);
        advance();
        nodes_ += c == '[' ? 1 : 2;  // its first entry: an item, or a key and a value
        if (flows_.size() > depth_limit_) too_deep_ = true;
    }

    void flow_end(char c) {
        if (in_block() || (c == ']') != (flows_.back() == '[')) {
            unsure_ = true;
            return;
        }
        if (flows_.back() == '{')
            verify_simple_key();
        else
            invalidate_simple_key();
        simple_key_allowed_ = false;
        json_flow_ = true;
        advance();
        flows_.pop_back();
    }

    void flow_entry() {
        if (in_block()) {
            unsure_ = true;
            return;
        }
        const bool mapping = flows_.back() == '{';
        if (mapping)
            verify_simple_key();
        else
            invalidate_simple_key();
        simple_key_allowed_ = true;
        json_flow_ = false;
        advance();
        nodes_ += mapping ? 2 : 1;  // the next entry
    }

    void block_entry() {
        if (!in_block() || !simple_key_allowed_) {
            unsure_ = true;
            return;
        }
        push_indent(static_cast<long>(column_), Kind::Sequence);
        simple_key_allowed_ = true;
        json_flow_ = false;
        advance();
        nodes_ += 1;
    }

    // An explicit key, or a value no simple key comes before: in a block it opens a mapping
    // at its own column, where a key may stand.
    bool opens_mapping_here() {
        if (in_block()) {
            if (!simple_key_allowed_) {
                unsure_ = true;
                return false;
            }
            push_indent(static_cast<long>(column_), Kind::Mapping);
        }
        simple_key_allowed_ = in_block();
        return true;
    }

    void explicit_key() {
        if (!opens_mapping_here()) return;
        advance();
        nodes_ += 2;  // the key and its value
    }

    void value() {
        const bool simple = verify_simple_key();
        json_flow_ = false;
        if (simple)
            simple_key_allowed_ = false;
        else if (!opens_mapping_here())
            return;
        advance();
        nodes_ += 2;  // the key (a null when there is none) and the value
    }

    void anchor_or_alias() {
        insert_potential_simple_key();
        simple_key_allowed_ = false;
        json_flow_ = false;
        advance();
        const std::size_t start = i_;
        while (i_ < s_.size() && !is_blank(s_[i_]) && !is_break(s_[i_]) && !one_of(s_[i_], "[]{},")) advance();
        if (i_ == start || (i_ < s_.size() && !is_blank(s_[i_]) && !is_break(s_[i_]) && !one_of(s_[i_], "?:,]}%@`")))
            unsure_ = true;
        nodes_ += 1;
    }

    // Tags of the common forms (!name, !!str, !prefix!name); any other is not followed.
    void tag() {
        insert_potential_simple_key();
        simple_key_allowed_ = false;
        json_flow_ = false;
        advance();
        while (i_ < s_.size() && !is_blank(s_[i_]) && !is_break(s_[i_])) {
            const char c = s_[i_];
            const bool plain_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    one_of(c, "-_.:/~!");
            if (!plain_char) {
                unsure_ = true;
                return;
            }
            advance();
        }
        nodes_ += 1;
    }

    // A literal or folded block: its lines are the scalar's for as long as they are indented
    // at least as far as its first line that holds text (which must be indented further than
    // the level it belongs to). The level is the innermost one open now, which is never less
    // deep than the one the reader takes.
    void block_scalar() {
        const long top = top_indent();
        advance();
        if (at(i_) == '+' || at(i_) == '-') advance();
        if (at(i_) >= '0' && at(i_) <= '9') {
            unsure_ = true;  // an explicit indentation
            return;
        }
        while (i_ < s_.size() && is_blank(s_[i_])) advance();
        if (at(i_) == '#')
            while (i_ < s_.size() && !is_break(s_[i_])) advance();
        if (i_ < s_.size() && !is_break(s_[i_])) {
            unsure_ = true;
            return;
        }
        long indent = 1 + (top >= 0 ? top : 0);
        bool found_text = false;
        while (i_ < s_.size()) {
            while (i_ < s_.size() && !is_break(s_[i_])) {
                found_text = true;
                advance();
            }
            if (i_ >= s_.size()) break;
            advance();  // the line end
            while (i_ < s_.size() && s_[i_] == ' ' && (static_cast<long>(column_) < indent || !found_text)) advance();
            if (!found_text) indent = std::max(indent, static_cast<long>(column_));
            if (i_ < s_.size() && s_[i_] == '\t' && static_cast<long>(column_) < indent) {
                unsure_ = true;
                return;
            }
            const bool empty_line = i_ < s_.size() && is_break(s_[i_]);
            if (!empty_line && static_cast<long>(column_) < indent) break;
        }
        simple_key_allowed_ = true;
        json_flow_ = false;
    }

    void quoted(char quote) {
        insert_potential_simple_key();
        advance();
        while (true) {
            if (i_ >= s_.size()) return;  // never closed: the reader fails at the end
            if (document_marker_here()) {
                unsure_ = true;
                return;
            }
            const char c = s_[i_];
            if (quote == '\'' && c == '\'') {
                advance();
                if (at(i_) != '\'') break;
                advance();  // '' stands for a quote
                continue;
            }
            if (quote == '"' && c == '\\') {
                advance();
                if (i_ < s_.size() && !is_break(s_[i_])) advance();
                continue;
            }
            advance();
            if (quote == '"' && c == '"') break;
        }
        simple_key_allowed_ = false;
        json_flow_ = true;
    }

    bool plain_starts_here() const {
        const char c = s_[i_];
        if (is_blank(c) || is_break(c)) return false;
        if (in_block()) {
            if (one_of(c, ",[]{}#&*!|>'\"%@`")) return false;
            return !(one_of(c, "-?:") && blank_break_or_end(i_ + 1));
        }
        if (one_of(c, "?,[]{}#&*!|>'\"%@`")) return false;
        return !(one_of(c, "-:") && (i_ + 1 >= s_.size() || is_blank(s_[i_ + 1])));
    }

    // Where the reader ends a plain scalar: ": " (in flow also before ",]}"), " #", and in
    // flow any of ",?[]{}".
    bool plain_ends_at(std::size_t k) const {
        if (k >= s_.size()) return false;
        const char c = s_[k];
        if (c == ':' && (blank_break_or_end(k + 1) || (!in_block() && one_of(s_[k + 1], ",]}")))) return true;
        if (!in_block() && one_of(c, ",?[]{}")) return true;
        return (is_blank(c) || is_break(c)) && at(k + 1) == '#';
    }

    // A plain scalar and its continuation lines: those indented past the level it stands
    // in (any line in flow), up to a line end the next line does not continue.
    void plain() {
        const long indent = in_block() ? top_indent() + 1 : 0;
        insert_potential_simple_key();
        bool leading_spaces = false;
        while (i_ < s_.size()) {
            while (i_ < s_.size() && !plain_ends_at(i_) && !is_break(s_[i_])) {
                if (document_marker_here()) break;
                advance();
            }
            if (i_ >= s_.size() || document_marker_here() || plain_ends_at(i_)) break;
            advance();  // the line end
            while (i_ < s_.size() && s_[i_] == ' ' && static_cast<long>(column_) < indent && !plain_ends_at(i_))
                advance();
            while (i_ < s_.size() && is_blank(s_[i_])) {
                if (s_[i_] == '\t' && static_cast<long>(column_) < indent) {
                    unsure_ = true;
                    return;
                }
                if (plain_ends_at(i_)) break;
                advance();
            }
            const bool empty_line = i_ < s_.size() && is_break(s_[i_]);
            if (!empty_line && static_cast<long>(column_) < indent) {
                leading_spaces = true;
                break;
            }
        }
        simple_key_allowed_ = leading_spaces;
        json_flow_ = false;
    }

    // The rest of the text, every indicator where it stands: each may begin a node (a
    // ',' or '{' may begin a key and its null value), and brackets nest.
    void count_cautiously() {
        std::size_t depth = flows_.size();
        levels_after_unsure_ = depth + 1;
        for (; i_ < s_.size() && !stopped(); ++i_) {
            switch (s_[i_]) {
                case '[':
                case '{':
                    if (++depth > depth_limit_) too_deep_ = true;
                    levels_after_unsure_ = std::max(levels_after_unsure_, depth + 1);
                    nodes_ += 2;
                    break;
                case ']':
                case '}':
                    if (depth > 0) --depth;
                    break;
                case ',':
                case ':':
                    nodes_ += 2;
                    break;
                case '-':
                case '?':
                case '&':
                case '*':
                case '!':
                    nodes_ += 1;
                    break;
                default:
                    break;
            }
        }
    }

    std::string_view s_;
    std::size_t node_limit_;
    std::size_t depth_limit_;
    std::size_t i_ = 0;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::vector<char> flows_;
    std::vector<Indent> indents_;
    std::vector<SimpleKey> keys_;
    std::uint64_t serial_ = 0;
    bool simple_key_allowed_ = true;
    bool json_flow_ = false;
    bool unsure_ = false;
    bool too_deep_ = false;
    std::size_t nodes_ = 1;  // the root
    std::size_t levels_after_unsure_ = 0;  // flow levels (and the block one) a cautious count saw
};

}  // namespace

YamlEstimate estimate_yaml_nodes(std::string_view yaml, std::size_t node_limit, std::size_t depth_limit) {
    return Estimator(yaml, node_limit, depth_limit).run();
}

}  // namespace lumeth::local_vault
