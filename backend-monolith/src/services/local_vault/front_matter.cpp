#include "lumeth/backend/services/local_vault/front_matter.h"

#include <re2/re2.h>
#include <yaml.h>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "lumeth/base/crypto.h"

namespace lumeth::local_vault {
namespace {

using Unreadable = std::unexpected<FrontMatterError>;

// A SHA-256 digest; equal digests stand for equal texts and shapes.
using Digest = std::array<char, 32>;

Digest digest_of(std::string_view data) {
    const std::string raw = sha256_raw(data);
    Digest out{};
    std::memcpy(out.data(), raw.data(), out.size());
    return out;
}

struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
        std::size_t h = 0;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
};
using DigestSet = std::unordered_set<Digest, DigestHash>;

std::string_view text_of(const yaml_char_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The core schema's types of scalars, as the tags they resolve to.
constexpr std::string_view kNullType = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolType = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntType = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatType = "tag:yaml.org,2002:float";
constexpr std::string_view kStrType = "tag:yaml.org,2002:str";

// The type the core schema gives an untagged plain scalar. Most are strings, which the
// first pattern tells in one pass; only the others are sorted further.
std::string_view plain_scalar_type(std::string_view value) {
    static const RE2 non_string{
        "~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|"
        "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN"};
    static const RE2 null_value{"~|null|Null|NULL"};
    static const RE2 bool_value{"true|True|TRUE|false|False|FALSE"};
    static const RE2 int_value{"[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"};
    if (value.empty()) return kNullType;
    if (!RE2::FullMatch(value, non_string)) return kStrType;
    if (RE2::FullMatch(value, null_value)) return kNullType;
    if (RE2::FullMatch(value, bool_value)) return kBoolType;
    if (RE2::FullMatch(value, int_value)) return kIntType;
    return kFloatType;
}

// A scalar's type: its tag, the non-specific "!" being a string's; untagged, a quoted or
// block scalar is a string and a plain one is what the core schema reads it as.
std::string_view scalar_type(std::string_view value, bool plain, const yaml_char_t* tag) {
    if (tag) {
        const std::string_view named = text_of(tag);
        return named == "!" ? kStrType : named;
    }
    return plain ? plain_scalar_type(value) : kStrType;
}

// The shape of a scalar: its type and its text. Scalars of one type and text are one
// node; `1` (an integer) and "1" (a string) are two.
Digest scalar_shape(std::string_view type, const Digest& text) {
    std::string signature = "S";
    signature += type;
    signature += '\0';
    signature.append(text.data(), text.size());
    return digest_of(signature);
}

// One event or token of the parser, released when it is replaced or goes out of scope.
// An empty one (type 0) is safe to release.
template <typename T, void (*Release)(T*)>
class YamlItem {
public:
    YamlItem() = default;
    ~YamlItem() { Release(&item_); }
    YamlItem(const YamlItem&) = delete;
    YamlItem& operator=(const YamlItem&) = delete;

    const T& operator*() const { return item_; }
    const T* operator->() const { return &item_; }

private:
    friend class YamlParser;
    T item_{};
};
using YamlEvent = YamlItem<yaml_event_t, yaml_event_delete>;
using YamlToken = YamlItem<yaml_token_t, yaml_token_delete>;

// libyaml's parser over a text it reads in place, handing out one event (`next`) or one
// token of its scanner (`scan`) at a time; one parser serves one of the two.
class YamlParser {
public:
    explicit YamlParser(std::string_view text) : ready_(yaml_parser_initialize(&parser_) != 0) {
        if (ready_)
            yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~YamlParser() {
        if (ready_) yaml_parser_delete(&parser_);
    }
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;

    bool ready() const { return ready_; }
    // False on an error; the event or token is then empty.
    bool next(YamlEvent& event) {
        yaml_event_delete(&event.item_);
        return yaml_parser_parse(&parser_, &event.item_) != 0;
    }
    bool scan(YamlToken& token) {
        yaml_token_delete(&token.item_);
        return yaml_parser_scan(&parser_, &token.item_) != 0;
    }

private:
    yaml_parser_t parser_{};
    bool ready_;
};

// The directives before the first document, counted as the scanner hands them out (it
// reads no further than the token after the last one counted), up to one past the limit.
// The parser checks each %TAG against every earlier one and looks each tag's handle up
// among them, so their number is held small before the text is handed to it.
std::size_t leading_directives(std::string_view yaml) {
    YamlParser scanner(yaml);
    if (!scanner.ready()) return 0;  // the parser cannot start either
    YamlToken token;
    std::size_t count = 0;
    while (count <= kMaxFrontMatterDirectives && scanner.scan(token)) {
        if (token->type == YAML_STREAM_START_TOKEN) continue;
        if (token->type != YAML_VERSION_DIRECTIVE_TOKEN && token->type != YAML_TAG_DIRECTIVE_TOKEN) break;
        ++count;
    }
    return count;
}

// A string shared by the records that need it: an anchored scalar's text is kept once,
// however many aliases name it.
using SharedText = std::shared_ptr<const std::string>;

struct StringItem {
    Digest digest;
    SharedText text;
};
// The string items of a sequence, each text once, in order of first arrival.
using StringItems = std::vector<StringItem>;

// What a finished node leaves for its parent, and what an anchor keeps for its aliases.
struct Node {
    Digest shape{};                              // kind, type and content: equal nodes, equal shapes
    std::optional<Digest> text;                  // a scalar's text
    bool is_string = false;                      // a scalar of the string type
    SharedText string;                           // its text, when it may be wanted (see Reader::keeps_text)
    std::shared_ptr<const StringItems> strings;  // a sequence's string items, when it may be wanted
};

// The place of a node in the root mapping.
enum class Role { Other, Title, Tags };

struct Frame {
    bool mapping;
    std::string signature;              // kind and tag, then the shapes of the children
    std::optional<std::size_t> anchor;  // the record this collection fills when it ends
    // A mapping: its keys so far, whether the next node is a value, and the role that
    // value takes (only in the root mapping).
    DigestSet keys;  // by shape: a scalar key by its type and text
    bool at_value = false;
    Role value_role = Role::Other;
    // A sequence whose string items may be wanted (the root's `tags`, or one with an anchor).
    std::shared_ptr<StringItems> strings;
    DigestSet string_digests;
};

class Reader {
public:
    std::expected<FrontMatter, FrontMatterError> read(std::string_view yaml) {
        if (leading_directives(yaml) > kMaxFrontMatterDirectives)
            return Unreadable(FrontMatterError::TooManyDirectives);
        YamlParser parser(yaml);
        if (!parser.ready()) return Unreadable(FrontMatterError::Syntax);
        YamlEvent event;
        while (true) {
            if (!parser.next(event)) return Unreadable(FrontMatterError::Syntax);
            switch (event->type) {
                case YAML_STREAM_END_EVENT:    // no document
                case YAML_DOCUMENT_END_EVENT:  // the first one read whole
                    return std::move(out_);
                case YAML_DOCUMENT_START_EVENT: {
                    const auto& directives = event->data.document_start.tag_directives;
                    for (auto* d = directives.start; d != directives.end; ++d)
                        if (!spend(text_of(d->handle).size() + text_of(d->prefix).size()))
                            return Unreadable(FrontMatterError::TooMuchText);
                    break;
                }
                case YAML_SCALAR_EVENT:
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT:
                case YAML_ALIAS_EVENT:
                    if (auto read = node_event(*event); !read) return Unreadable(read.error());
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    if (auto read = end_collection(); !read) return Unreadable(read.error());
                    break;
                default: break;
            }
        }
    }

private:
    // Counts `bytes` of text against the budget; false past it.
    bool spend(std::size_t bytes) {
        text_bytes_ += bytes;
        return text_bytes_ <= kMaxFrontMatterTextBytes;
    }

    // The role a node starting now takes: set by the root mapping's key before it.
    Role role_here() const {
        if (stack_.size() != 1 || !stack_.back().mapping || !stack_.back().at_value) return Role::Other;
        return stack_.back().value_role;
    }

    // Whether a string scalar starting now keeps its text: a title, an item of a sequence
    // whose strings are wanted, or one with an anchor (an alias may stand as either).
    bool keeps_text(bool anchored) const {
        if (anchored || role_here() == Role::Title) return true;
        return !stack_.empty() && stack_.back().strings;
    }

    std::expected<void, FrontMatterError> node_event(const yaml_event_t& e) {
        if (++nodes_ > kMaxFrontMatterNodes) return Unreadable(FrontMatterError::TooManyNodes);
        if (stack_.size() > kMaxFrontMatterDepth) return Unreadable(FrontMatterError::TooDeep);
        if (stack_.empty() && !root_seen_ && e.type != YAML_MAPPING_START_EVENT)
            return Unreadable(FrontMatterError::NotAMapping);
        root_seen_ = true;

        if (e.type == YAML_ALIAS_EVENT) {
            const std::string_view name = text_of(e.data.alias.anchor);
            if (!spend(name.size())) return Unreadable(FrontMatterError::TooMuchText);
            const auto slot = anchors_.find(std::string(name));
            if (slot == anchors_.end()) return Unreadable(FrontMatterError::UnknownAlias);
            const auto& record = records_[slot->second];
            if (!record) return Unreadable(FrontMatterError::HoldsItself);
            return finish(Node(*record));
        }

        const yaml_char_t* anchor_text = e.type == YAML_SCALAR_EVENT           ? e.data.scalar.anchor
                                         : e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor
                                                                               : e.data.mapping_start.anchor;
        const yaml_char_t* tag_text = e.type == YAML_SCALAR_EVENT           ? e.data.scalar.tag
                                      : e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.tag
                                                                            : e.data.mapping_start.tag;
        const std::string_view anchor = text_of(anchor_text);
        const std::string_view tag = text_of(tag_text);
        if (!spend(anchor.size() + tag.size())) return Unreadable(FrontMatterError::TooMuchText);
        // An anchor names the node from here on, also inside it (where an alias of it is a
        // node holding itself); a later anchor of the same name takes the name over.
        std::optional<std::size_t> record;
        if (anchor_text) {
            record = records_.size();
            records_.emplace_back();
            anchors_.insert_or_assign(std::string(anchor), *record);
        }

        if (e.type == YAML_SCALAR_EVENT) {
            const std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
            if (!spend(value.size())) return Unreadable(FrontMatterError::TooMuchText);
            const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
            const std::string_view type = scalar_type(value, plain, tag_text);
            Node node;
            node.text = digest_of(value);
            node.shape = scalar_shape(type, *node.text);
            node.is_string = type == kStrType;
            if (node.is_string && keeps_text(record.has_value()))
                node.string = std::make_shared<const std::string>(value);
            if (record) records_[*record] = node;
            return finish(std::move(node));
        }

        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        Frame frame{.mapping = mapping, .signature = mapping ? "M" : "Q", .anchor = record};
        frame.signature += tag_text ? tag : "?";
        frame.signature += '\0';
        if (!mapping && (record || role_here() == Role::Tags)) frame.strings = std::make_shared<StringItems>();
        stack_.push_back(std::move(frame));
        return {};
    }

    std::expected<void, FrontMatterError> end_collection() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        Node node;
        node.shape = digest_of(frame.signature);
        node.strings = std::move(frame.strings);
        if (frame.anchor) records_[*frame.anchor] = node;
        return finish(std::move(node));
    }

    // Hands a finished node (or an alias's record) to the collection around it.
    std::expected<void, FrontMatterError> finish(Node node) {
        if (stack_.empty()) return {};  // the root mapping
        Frame& parent = stack_.back();
        parent.signature.append(node.shape.data(), node.shape.size());
        const bool root = stack_.size() == 1;
        if (parent.mapping && !parent.at_value) {
            if (!parent.keys.insert(node.shape).second) return Unreadable(FrontMatterError::RepeatedKey);
            parent.at_value = true;
            if (root) {
                parent.value_role = node.shape == title_key_  ? Role::Title
                                    : node.shape == tags_key_ ? Role::Tags
                                                              : Role::Other;
            }
            return {};
        }
        if (parent.mapping) {
            parent.at_value = false;
            if (root && parent.value_role == Role::Title && node.is_string && node.string) out_.title = *node.string;
            // Each text once: the sequence kept one item per text.
            if (root && parent.value_role == Role::Tags && node.strings)
                for (const auto& item : *node.strings) out_.tags.push_back(*item.text);
            return {};
        }
        if (parent.strings && node.is_string && node.string && parent.string_digests.insert(*node.text).second)
            parent.strings->push_back({*node.text, node.string});
        return {};
    }

    // The root's keys the note reads: the strings "title" and "tags".
    const Digest title_key_ = scalar_shape(kStrType, digest_of("title"));
    const Digest tags_key_ = scalar_shape(kStrType, digest_of("tags"));
    FrontMatter out_;
    std::vector<Frame> stack_;
    std::vector<std::optional<Node>> records_;  // by anchor; empty while its node is open
    std::unordered_map<std::string, std::size_t> anchors_;
    std::size_t nodes_ = 0;
    std::size_t text_bytes_ = 0;
    bool root_seen_ = false;
};

}  // namespace

std::expected<FrontMatter, FrontMatterError> read_front_matter(std::string_view yaml) { return Reader().read(yaml); }

}  // namespace lumeth::local_vault
