/*
 * Converts session records between JSON and their C++ types: the origin of a session, its stored
 * context and its summary. The origin codec and the summary parser hand back an error text, while
 * the stored context is read leniently, and any fault in it yields a default context. Parsing
 * records repeated object members by their path, so each decoder is given the path of its value
 * along with the value. Writers produce the object form only, but the origin and the context can
 * also be read from a positional array.
 */
#include "lumeth/domain/sessions/context.h"

#include <array>

#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

using sessions::SessionOriginContext;

constexpr std::string_view kOriginRecord = "struct SessionOriginContext";
// The order matches the array positions 0 to 4 in decode, and it decides which repeated member is
// reported first.
constexpr std::array<const char*, 5> kOriginMembers = {"origin_type", "origin_id", "title", "seed", "context_doc_ids"};

std::string invalid_length(std::size_t given, std::string_view record, std::size_t count) {
    return "invalid length " + std::to_string(given) + ", expected " + std::string(record) + " with " +
           std::to_string(count) + " elements";
}

// The key is the parent's path plus the member: under "/origin", `title` is looked up as
// "/origin/title". Without a duplicates set, nothing counts as repeated.
bool duplicated(const DecodeContext& ctx, std::string_view member) {
    return ctx.duplicates && ctx.duplicates->contains(ctx.pointer + "/" + std::string(member));
}

// Null succeeds with an empty optional, so it reads the same as an absent member; an empty string
// stays a present value.
Result<std::optional<std::string>, std::string> optional_text(const Json& j) {
    if (j.is_null()) return std::optional<std::string>{};
    if (!j.is_string()) return std::unexpected(json_detail::invalid_type(j, "a string"));
    return std::optional<std::string>(j.get<std::string>());
}

Result<std::vector<std::string>, std::string> text_list(const Json& j, const DecodeContext& ctx, std::string pointer) {
    return JsonCodec<std::vector<std::string>>::decode(j, DecodeContext{ctx.duplicates, std::move(pointer)});
}

}  // namespace

Result<SessionOriginContext, std::string> JsonCodec<SessionOriginContext>::decode(const Json& j,
                                                                                  const DecodeContext& ctx) {
    SessionOriginContext origin;
    if (j.is_array()) {
        // The fifth element may be left out, so 4 and 5 pass. Three elements give "invalid length
        // 3, expected struct SessionOriginContext with 5 elements".
        if (j.size() < 4 || j.size() > 5) return std::unexpected(invalid_length(j.size(), kOriginRecord, 5));
        if (!j[0].is_string()) return std::unexpected(json_detail::invalid_type(j[0], "a string"));
        origin.origin_type = j[0].get<std::string>();
        origin.origin_id = TRY(optional_text(j[1]));
        origin.title = TRY(optional_text(j[2]));
        origin.seed = TRY(optional_text(j[3]));
        if (j.size() == 5) origin.context_doc_ids = TRY(text_list(j[4], ctx, ctx.pointer + "/4"));
        return origin;
    }
    if (!j.is_object()) return std::unexpected(json_detail::invalid_type(j, kOriginRecord));
    // Runs before any value is read, so a repeated member is reported ahead of a missing or
    // mistyped one. Members outside the list are ignored, repeated or not.
    for (const char* member : kOriginMembers)
        if (duplicated(ctx, member)) return std::unexpected(std::string("duplicate field `") + member + "`");
    auto type = j.find("origin_type");
    if (type == j.end()) return std::unexpected(std::string("missing field `origin_type`"));
    if (!type->is_string()) return std::unexpected(json_detail::invalid_type(*type, "a string"));
    origin.origin_type = type->get<std::string>();
    if (auto it = j.find("origin_id"); it != j.end()) origin.origin_id = TRY(optional_text(*it));
    if (auto it = j.find("title"); it != j.end()) origin.title = TRY(optional_text(*it));
    if (auto it = j.find("seed"); it != j.end()) origin.seed = TRY(optional_text(*it));
    if (auto it = j.find("context_doc_ids"); it != j.end())
        origin.context_doc_ids = TRY(text_list(*it, ctx, ctx.pointer + "/context_doc_ids"));
    return origin;
}

// Empty optionals are left out instead of written as null, which decode reads back alike;
// `context_doc_ids` is written even when empty.
Json JsonCodec<SessionOriginContext>::encode(const SessionOriginContext& origin) {
    Json j = Json::object();
    j["origin_type"] = origin.origin_type;
    if (origin.origin_id) j["origin_id"] = *origin.origin_id;
    if (origin.title) j["title"] = *origin.title;
    if (origin.seed) j["seed"] = *origin.seed;
    j["context_doc_ids"] = encode_json(origin.context_doc_ids);
    return j;
}

}  // namespace lumeth

namespace lumeth::sessions {
namespace {

// A stored mode: the name as a string, or the one-member object {"<name>": null}.
std::optional<std::string> read_mode(const Json& j) {
    // The match is exact, without the trimming and lowercasing that serialize_session_context
    // applies.
    auto known = [](const std::string& name) -> std::optional<std::string> {
        if (name == kCoachingMode || name == kOrganizeMode) return name;
        return std::nullopt;
    };
    if (j.is_string()) return known(j.get<std::string>());
    if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) return known(j.begin().key());
    return std::nullopt;
}

// Gives nothing as soon as one part is bad, so a valid mode beside a broken origin is dropped too.
// An object may lack either member, which keeps that field's default; an array must have both
// elements.
std::optional<SessionContext> read_context(const ParsedJson& doc) {
    const Json& j = doc.value;
    SessionContext context;
    // These point into `doc`, and null means the member was absent.
    const Json* mode = nullptr;
    const Json* origin = nullptr;
    std::string origin_pointer;
    if (j.is_array()) {
        if (j.size() != 2) return std::nullopt;
        mode = &j[0];
        origin = &j[1];
        origin_pointer = "/1";
    } else if (j.is_object()) {
        if (doc.duplicates.contains("/session_mode") || doc.duplicates.contains("/origin")) return std::nullopt;
        if (auto it = j.find("session_mode"); it != j.end()) mode = &*it;
        if (auto it = j.find("origin"); it != j.end()) origin = &*it;
        origin_pointer = "/origin";
    } else {
        return std::nullopt;
    }
    if (mode) {
        auto name = read_mode(*mode);
        if (!name) return std::nullopt;
        context.session_mode = std::move(*name);
    }
    // A null origin counts as absent, whereas a null mode has already failed in read_mode.
    if (origin && !origin->is_null()) {
        auto read = JsonCodec<SessionOriginContext>::decode(*origin, DecodeContext{&doc.duplicates, origin_pointer});
        if (!read) return std::nullopt;
        context.origin = std::move(*read);
    }
    return context;
}

}  // namespace

Result<SessionSummary, std::string> parse_session_summary(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<SessionSummary>(*doc);
}

Json session_summary_object(const SessionSummary& summary) {
    Json j = Json::object();
    j["assumptions"] = encode_json(summary.assumptions);
    j["decisions"] = encode_json(summary.decisions);
    j["key_points"] = encode_json(summary.key_points);
    j["next_actions"] = encode_json(summary.next_actions);
    j["open_questions"] = encode_json(summary.open_questions);
    j["references"] = encode_json(summary.references);
    return j;
}

// Absent text, malformed JSON and an unreadable context all give the same default, so a caller
// can't tell them apart.
SessionContext parse_session_context(const std::optional<std::string>& context_json) {
    if (!context_json) return {};
    auto doc = parse_json_document(*context_json);
    if (!doc) return {};
    auto context = read_context(*doc);
    return context ? std::move(*context) : SessionContext{};
}

std::string serialize_session_context(std::string_view session_mode,
                                      const std::optional<SessionOriginContext>& origin) {
    // Any mode other than kOrganizeMode, blank text included, is stored as kCoachingMode, so
    // read_mode recognises whatever is written here.
    const std::string lowered = ascii_lower(trim_white_space(session_mode));
    Json j = Json::object();
    j["session_mode"] = std::string(lowered == kOrganizeMode ? kOrganizeMode : kCoachingMode);
    if (origin) j["origin"] = encode_json(*origin);
    return dump_json(j);
}

}  // namespace lumeth::sessions
