#include "lumeth/backend/routes/templates.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/save_base.h"
#include "lumeth/backend/services/templates.h"
#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

using templates::TemplateSection;

constexpr std::size_t kMaxNameChars = 500;
constexpr std::size_t kMaxDescriptionChars = 2000;
constexpr std::size_t kMaxPromptChars = 10000;
constexpr std::size_t kMaxSections = 50;
constexpr std::size_t kMaxSectionIdChars = 100;
constexpr std::size_t kMaxSectionTitleChars = 500;
constexpr std::size_t kMaxSectionPromptChars = 10000;
constexpr std::array<std::string_view, 7> kLocales = {"en", "ko", "ja", "zh", "fr", "es", "pt"};

struct CreateTemplateRequest {
    std::string name;
    std::optional<std::string> description;
    std::vector<TemplateSection> sections;
    std::optional<std::string> default_prompt;
    std::string locale;
};
LUMETH_RECORD(CreateTemplateRequest, name, description, sections, default_prompt, locale)

// The types of an update body; whether description and default_prompt were absent or
// null is read from the document itself.
struct UpdateTemplateRequest {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::vector<TemplateSection>> sections;
    std::optional<std::string> default_prompt;
    std::optional<save_base::FieldBase> base;  // the stored values the changes were built on
};
LUMETH_RECORD(UpdateTemplateRequest, name, description, sections, default_prompt, base)

struct TemplateSummary {
    std::string template_id;
    std::string name;
    std::optional<std::string> description;
    std::string locale;
    bool is_system = false;
};
LUMETH_RECORD(TemplateSummary, template_id, name, description, locale, is_system)

struct TemplateList {
    std::vector<TemplateSummary> items;
    std::int64_t total = 0;
};
LUMETH_RECORD(TemplateList, items, total)

// The first broken rule of a section list: its size, then each entry's lengths before its
// blank checks, entry by entry.
Result<void, AppError> validate_template_sections(const std::vector<TemplateSection>& sections) {
    if (sections.empty()) return std::unexpected(AppError::bad_request("sections must not be empty"));
    if (sections.size() > kMaxSections)
        return std::unexpected(AppError::bad_request(fmt::format("sections exceed max count: {}", kMaxSections)));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& section = sections[i];
        TRY(max_length_error(fmt::format("sections[{}].id", i), section.id, kMaxSectionIdChars));
        TRY(max_length_error(fmt::format("sections[{}].title", i), section.title, kMaxSectionTitleChars));
        TRY(max_length_error(fmt::format("sections[{}].prompt", i), section.prompt, kMaxSectionPromptChars));
        if (is_blank(section.id))
            return std::unexpected(AppError::bad_request(fmt::format("sections[{}].id must not be empty", i)));
        if (is_blank(section.title))
            return std::unexpected(AppError::bad_request(fmt::format("sections[{}].title must not be empty", i)));
    }
    return {};
}

Result<void, AppError> check_optional_texts(const std::optional<std::string>& description,
                                            const std::optional<std::string>& default_prompt) {
    if (description) TRY(max_length_error("description", *description, kMaxDescriptionChars));
    if (default_prompt) TRY(max_length_error("default_prompt", *default_prompt, kMaxPromptChars));
    return {};
}

// Absent keeps the stored text, null clears it, a string replaces it.
templates::TextChange text_change(const Json& body, const char* member, const std::optional<std::string>& value) {
    if (!body.is_object() || !body.contains(member)) return {};
    if (!value) return {templates::TextChange::Kind::Clear, {}};
    return {templates::TextChange::Kind::Set, *value};
}

http::HandlerResult template_json_response(const Result<templates::Template, AppError>& result) {
    if (!result) return std::unexpected(result.error());
    return http::Response::json(encode_json(*result));
}

}  // namespace

void bind_templates_routes(http::Router& router, const AppState& state) {
    router.bind("list_templates", [state](http::Request& request) -> http::HandlerResult {
        auto all = TRY(templates::list_templates(*state.db, UserId(request.user_id())));
        TemplateList list;
        for (auto& t : all)
            list.items.push_back({std::move(t.template_id), std::move(t.name), std::move(t.description),
                                  std::move(t.locale), t.is_system});
        list.total = static_cast<std::int64_t>(list.items.size());
        return http::Response::json(encode_json(list));
    });

    router.bind("create_template", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<CreateTemplateRequest>(request));
        if (is_blank(body.name)) return std::unexpected(AppError::bad_request("Template name is required"));
        TRY(max_length_error("name", body.name, kMaxNameChars));
        if (std::find(kLocales.begin(), kLocales.end(), body.locale) == kLocales.end())
            return std::unexpected(AppError::bad_request("Unsupported locale: " + body.locale));
        TRY(validate_template_sections(body.sections));
        TRY(check_optional_texts(body.description, body.default_prompt));
        templates::NewTemplate input{std::move(body.name), std::move(body.description), std::move(body.sections),
                                     std::move(body.default_prompt), std::move(body.locale)};
        return template_json_response(templates::create_template(*state.db, UserId(request.user_id()), input));
    });

    router.bind("get_template", [state](http::Request& request) -> http::HandlerResult {
        return template_json_response(
            templates::load_template(*state.db, request.param("template_id"), UserId(request.user_id())));
    });

    router.bind("update_template", [state](http::Request& request) -> http::HandlerResult {
        auto doc = TRY(http::json_document(request));
        auto decoded = decode_json<UpdateTemplateRequest>(doc);
        if (!decoded)
            return std::unexpected(
                http::Rejection{422, "Failed to deserialize the JSON body into the target type: " + decoded.error()});
        auto& body = *decoded;
        if (body.name) {
            if (is_blank(*body.name)) return std::unexpected(AppError::bad_request("Template name cannot be empty"));
            TRY(max_length_error("name", *body.name, kMaxNameChars));
        }
        TRY(check_optional_texts(body.description, body.default_prompt));
        if (body.sections) TRY(validate_template_sections(*body.sections));
        TRY(save_base::check_field_names(body));
        templates::TemplateChanges changes{
            std::move(body.name), text_change(doc.value, "description", body.description), std::move(body.sections),
            text_change(doc.value, "default_prompt", body.default_prompt), std::move(body.base)};
        const std::string& template_id = request.param("template_id");
        const UserId user_id(request.user_id());
        auto updated = templates::update_template(*state.db, template_id, user_id, changes);
        if (!updated)
            return refused_save(updated.error(), [&]() -> Result<Json, AppError> {
                return encode_json(TRY(templates::load_template(*state.db, template_id, user_id)));
            });
        return http::Response::json(encode_json(*updated));
    });

    router.bind("delete_template", [state](http::Request& request) -> http::HandlerResult {
        TRY(templates::delete_template(*state.db, request.param("template_id"), UserId(request.user_id())));
        return http::success_json_response(true);
    });
}

}  // namespace lumeth
