/*
 * Converts insight values to their stored text and back, and checks those a caller supplies.
 * Status names come from one function, which the parser and the JSON decoder build on. String
 * lists are kept as JSON arrays: serialize_string_list writes them and parse_string_list reads
 * them, refusing any other shape.
 */
#include "lumeth/backend/services/insights/records.h"

#include "lumeth/domain/indexing/language.h"
#include "lumeth/base/unicode.h"

namespace lumeth::insights {

std::string_view insight_status_text(InsightStatus status) {
    switch (status) {
        case InsightStatus::Draft: return "draft";
        case InsightStatus::Active: return "active";
        case InsightStatus::Archived: return "archived";
    }
    // Reached only by a value outside the three enumerators.
    return "active";
}

// Compares against insight_status_text, so both directions share one spelling. The match is
// case-sensitive, and a new status must be added to this list to be parsed.
std::optional<InsightStatus> parse_insight_status(std::string_view text) {
    for (auto status : {InsightStatus::Draft, InsightStatus::Active, InsightStatus::Archived})
        if (text == insight_status_text(status)) return status;
    return std::nullopt;
}

std::optional<std::string> lowercase_trimmed_optional(const std::optional<std::string>& text) {
    auto trimmed = trim_optional(text);
    if (!trimmed) return std::nullopt;
    return ascii_lower(*trimmed);
}

// Expects text already trimmed and lowercased, as create_insight passes it; Manual would be
// refused.
Result<void, AppError> validate_insight_origin(std::string_view origin) {
    if (origin == "manual" || origin == "session" || origin == "system") return {};
    return std::unexpected(AppError::bad_request("Invalid origin '" + std::string(origin) +
                                                 "'. Must be one of: manual, session, system"));
}

// Detects from title and body together, separated by a newline so their words do not run together.
// When both are blank there is nothing to detect and the default is used.
std::string insight_language(std::string_view title, const std::optional<std::string>& body) {
    std::string text(title);
    if (body && !is_blank(*body)) {
        text += '\n';
        text += *body;
    }
    if (is_blank(text)) return std::string(indexing::kDefaultLanguage);
    return std::string(indexing::detect_language(text));
}

// An empty list becomes [] and not an empty text, which parse_string_list could not read.
std::string serialize_string_list(const std::vector<std::string>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(item);
    return dump_json(array);
}

Result<std::vector<std::string>, AppError> parse_string_list(std::string_view text, std::string_view label) {
    auto fail = [&](const std::string& error) {
        return std::unexpected(AppError::internal("Failed to parse " + std::string(label) + " JSON: " + error));
    };
    auto parsed = parse_json(text);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_array()) return fail(json_detail::invalid_type(*parsed, "a sequence"));
    std::vector<std::string> items;
    items.reserve(parsed->size());
    for (const auto& item : *parsed) {
        // One entry of another type fails the whole list, so a caller never gets a shortened one.
        if (!item.is_string()) return fail(json_detail::invalid_type(item, "a string"));
        items.push_back(item.get<std::string>());
    }
    return items;
}

}  // namespace lumeth::insights

namespace lumeth {

// Reports a non-string and an unknown name as different errors; the latter lists the accepted
// names, which must be kept in step with the enum.
Result<insights::InsightStatus, std::string> JsonCodec<insights::InsightStatus>::decode(const Json& j,
                                                                                          const DecodeContext&) {
    if (!j.is_string()) return std::unexpected(json_detail::invalid_type(j, "an insight status"));
    const std::string text = j.get<std::string>();
    auto status = insights::parse_insight_status(text);
    if (!status)
        return std::unexpected("unknown variant `" + text + "`, expected one of `draft`, `active`, `archived`");
    return *status;
}

}  // namespace lumeth
