/*
 * Stores templates in a database table and hands them back as Template values whose sections are
 * decoded from JSON text. Reads select rows that are system templates or belong to the caller,
 * then pass them through template_from_row. Creating and updating encode the sections back to JSON
 * and return the row as read again after the write, not the caller's input. Changes and deletions
 * refuse system templates first and then check the owner. Failures travel as AppError, with
 * database errors wrapped on the way.
 */
#include "lumeth/backend/services/templates.h"

#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"

namespace lumeth::templates {
namespace {

// Ends in a space so that a WHERE clause can be appended directly. The owner column is not
// selected, which is why check_owner runs its own query.
constexpr std::string_view kColumns =
    "SELECT template_id, name, description, sections, default_prompt, locale, is_system, created_at, updated_at "
    "FROM template ";

// A row as stored: sections is still JSON text here, and the optional fields stand for nullable
// columns.
struct TemplateRow {
    std::string template_id;
    std::string name;
    std::optional<std::string> description;
    std::string sections;
    std::optional<std::string> default_prompt;
    std::string locale;
    bool is_system = false;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(TemplateRow, template_id, name, description, sections, default_prompt, locale, is_system, created_at,
              updated_at)

Result<Template, AppError> template_from_row(TemplateRow row) {
    // Text that does not decode becomes an internal error, so a damaged row is never returned as a
    // template with no sections.
    auto sections = parse_template_sections(row.sections);
    if (!sections) return std::unexpected(AppError::internal("Failed to parse template sections: " + sections.error()));
    // The values are passed by position. Some neighbours, such as created_at and updated_at, are
    // both strings, so swapping them would still compile.
    return Template{std::move(row.template_id),
                    std::move(row.name),
                    std::move(row.description),
                    std::move(*sections),
                    std::move(row.default_prompt),
                    std::move(row.locale),
                    row.is_system,
                    std::move(row.created_at),
                    std::move(row.updated_at)};
}

// The owner check of updates and deletions: a stored owner other than the caller is
// refused; a template without an owner passes.
Result<void, AppError> check_owner(db::Connection& conn, const std::string& template_id, const UserId& user_id) {
    auto owner = conn.query_text("SELECT user_id FROM template WHERE template_id = ?", template_id);
    if (!owner) return lumeth::database_error(owner.error());
    if (*owner && **owner != user_id.str()) return std::unexpected(AppError::forbidden("You do not own this template"));
    return {};
}

}  // namespace

// Fails in two stages, first on invalid JSON and then on JSON of the wrong shape; both come back
// as plain text that template_from_row puts into its own message.
Result<std::vector<TemplateSection>, std::string> parse_template_sections(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<std::vector<TemplateSection>>(*doc);
}

// Writes the form that parse_template_sections reads, so a change to the encoding must still let
// rows already stored be decoded.
std::string template_sections_to_json(const std::vector<TemplateSection>& sections) {
    return dump_json(encode_json(sections));
}

namespace {

// Takes a connection instead of the pool so that update_template can read inside its own
// transaction. Another user's private template gives the same not_found as an unknown id, so the
// answer does not reveal that it exists.
Result<Template, AppError> load_on(db::Connection& conn, const std::string& template_id, const UserId& user_id) {
    auto row = db::query_row<TemplateRow>(
        conn, std::string(kColumns) + "WHERE template_id = ? AND (is_system = 1 OR user_id = ?)", template_id,
        user_id.str());
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Template not found: " + template_id));
    return template_from_row(std::move(**row));
}

}  // namespace

Result<Template, AppError> load_template(db::Pool& pool, const std::string& template_id, const UserId& user_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return load_on(**conn, template_id, user_id);
}

Result<std::vector<Template>, AppError> list_templates(db::Pool& pool, const UserId& user_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // With is_system descending, 1 sorts before 0: system templates come first, and each group is
    // ordered by name.
    auto rows = db::query_rows<TemplateRow>(
        **conn, std::string(kColumns) + "WHERE is_system = 1 OR user_id = ? ORDER BY is_system DESC, name ASC",
        user_id.str());
    if (!rows) return lumeth::database_error(rows.error());
    std::vector<Template> templates;
    templates.reserve(rows->size());
    // One row whose sections cannot be decoded fails the whole list; no partial result is
    // returned.
    for (auto& row : *rows) templates.push_back(TRY(template_from_row(std::move(row))));
    return templates;
}

Result<Template, AppError> create_template(db::Pool& pool, const UserId& user_id, const NewTemplate& input) {
    const std::string template_id = new_uuid_v4();
    // Taken once and bound twice, so a new template has equal created_at and updated_at.
    const std::string now = now_rfc3339();
    const std::string sections = template_sections_to_json(input.sections);
    {
        // The block lets go of this connection before load_template acquires its own; otherwise
        // one call would hold two from the pool.
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        // The literal 0 for is_system means that this path cannot create a system template,
        // whatever the input holds.
        if (auto r = (*conn)->execute(
                "INSERT INTO template (template_id, user_id, name, description, sections, default_prompt, locale, "
                "is_system, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                template_id, user_id.str(), input.name, input.description, sections, input.default_prompt, input.locale,
                now, now);
            !r)
            return lumeth::database_error(r.error());
    }
    return load_template(pool, template_id, user_id);
}

Result<Template, AppError> update_template(db::Pool& pool, const std::string& template_id, const UserId& user_id,
                                           const TemplateChanges& changes) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // Read, checked and written under the write lock: a change stored meanwhile is what the
    // base is compared with.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::database_error(tx.error());
    auto current = TRY(load_on(**conn, template_id, user_id));
    // Has to stand on its own, because check_owner lets a template without an owner pass.
    if (current.is_system)
        return std::unexpected(AppError::forbidden("Cannot modify system templates. Create a copy instead."));
    TRY(check_owner(**conn, template_id, user_id));
    // Must run before the merging below, which moves description and default_prompt out of
    // current.
    TRY(save_base::check_fields(changes.base, encode_json(current)));
    {
        // Three cases are needed because an empty optional alone could not tell "leave it" from
        // "store NULL". With "Old" stored, Keep gives "Old", Clear gives NULL, and Set with "New"
        // gives "New".
        auto merged = [](const TextChange& change, std::optional<std::string> stored) -> std::optional<std::string> {
            switch (change.kind) {
                case TextChange::Kind::Keep: return stored;
                case TextChange::Kind::Clear: return std::nullopt;
                case TextChange::Kind::Set: return change.value;
            }
            return stored;
        };
        const std::string name = changes.name.value_or(current.name);
        const auto description = merged(changes.description, std::move(current.description));
        const auto default_prompt = merged(changes.default_prompt, std::move(current.default_prompt));
        const std::string sections = template_sections_to_json(changes.sections.value_or(current.sections));
        const std::string now = now_rfc3339();
        // Writes all the editable columns, including unchanged ones, which carry the values just
        // read under the lock. Locale and created_at stay as they were.
        if (auto r = (*conn)->execute(
                "UPDATE template SET name = ?, description = ?, sections = ?, default_prompt = ?, updated_at = ? "
                "WHERE template_id = ?",
                name, description, sections, default_prompt, now, template_id);
            !r)
            return lumeth::database_error(r.error());
    }
    // Read on the same connection before the commit, so it sees the new values; if this read
    // fails, the function returns without committing.
    auto updated = TRY(load_on(**conn, template_id, user_id));
    if (auto r = tx->commit(); !r) return lumeth::database_error(r.error());
    return updated;
}

Result<void, AppError> delete_template(db::Pool& pool, const std::string& template_id, const UserId& user_id) {
    // Loading first turns an unknown id into not_found and supplies the is_system flag tested
    // next.
    auto current = TRY(load_template(pool, template_id, user_id));
    if (current.is_system) return std::unexpected(AppError::forbidden("Cannot delete system templates"));
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    TRY(check_owner(**conn, template_id, user_id));
    if (auto r = (*conn)->execute("DELETE FROM template WHERE template_id = ?", template_id); !r)
        return lumeth::database_error(r.error());
    return {};
}

}  // namespace lumeth::templates
