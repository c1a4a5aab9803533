// Writing templates (`template`): named, ordered lists of sections. The three system
// templates are seen by every user and never change through here; a user's own templates
// are seen, changed and deleted only by that user. Templates belong to a user, not to a
// vault. Every call runs its statements on the shared pool, an update in one IMMEDIATE
// transaction, the others without one; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/save_base.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::templates {

// One section: its short id, heading and prompt (the question it answers).
struct TemplateSection {
    std::string id;
    std::string title;
    std::string prompt;
};
LUMETH_RECORD(TemplateSection, id, title, prompt)

// A template as stored; its JSON form is the template answer of the routes.
struct Template {
    std::string template_id;
    std::string name;
    std::optional<std::string> description;
    std::vector<TemplateSection> sections;
    std::optional<std::string> default_prompt;
    std::string locale;
    bool is_system = false;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(Template, template_id, name, description, sections, default_prompt, locale, is_system, created_at,
              updated_at)

// The section list of a stored `sections` text: one JSON array of objects with the string
// members id, title and prompt (others ignored); anything else is the reader's error.
Result<std::vector<TemplateSection>, std::string> parse_template_sections(std::string_view text);
// Compact JSON array text of the sections.
std::string template_sections_to_json(const std::vector<TemplateSection>& sections);

// A system template, or the caller's own. NotFound "Template not found: {id}"; Internal
// "Failed to parse template sections: {}" or "Database error: {}".
[[nodiscard]] Result<Template, AppError> load_template(db::Pool& pool, const std::string& template_id,
                                                       const UserId& user_id);
// The system templates, then the caller's own, each group by name in byte order.
[[nodiscard]] Result<std::vector<Template>, AppError> list_templates(db::Pool& pool, const UserId& user_id);

// A new template of the caller, already checked by the route.
struct NewTemplate {
    std::string name;
    std::optional<std::string> description;
    std::vector<TemplateSection> sections;
    std::optional<std::string> default_prompt;
    std::string locale;
};
[[nodiscard]] Result<Template, AppError> create_template(db::Pool& pool, const UserId& user_id,
                                                         const NewTemplate& input);

// A field of an update that can be left, cleared or replaced.
struct TextChange {
    enum class Kind : std::uint8_t { Keep, Clear, Set } kind = Kind::Keep;
    std::string value;
};
// The changes of an update, already checked by the route; `base`: the stored values they
// were built on, each under the name of its member of the template.
struct TemplateChanges {
    std::optional<std::string> name;
    TextChange description;
    std::optional<std::vector<TemplateSection>> sections;
    TextChange default_prompt;
    std::optional<save_base::FieldBase> base;
};
// Reads the template, checks it and writes the changes in one IMMEDIATE transaction.
// Forbidden "Cannot modify system templates. Create a copy instead." or "You do not own
// this template"; NotFound as load_template; save_base::changed_elsewhere() and nothing
// written when a member of the base differs from the template as read there.
[[nodiscard]] Result<Template, AppError> update_template(db::Pool& pool, const std::string& template_id,
                                                         const UserId& user_id, const TemplateChanges& changes);
// Forbidden "Cannot delete system templates" or "You do not own this template"; NotFound
// as load_template.
[[nodiscard]] Result<void, AppError> delete_template(db::Pool& pool, const std::string& template_id,
                                                     const UserId& user_id);

}  // namespace lumeth::templates
