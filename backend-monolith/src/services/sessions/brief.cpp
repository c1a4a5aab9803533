/*
 * Turns session briefs into JSON and back, keeps them in the think_session row, and advances
 * themes as the user replies. Loading runs from load_session_brief into parse_session_brief, where
 * each JSON object gets its own MemberReader and the first failure wins; saving takes the reverse
 * path through session_brief_json. apply_user_reply changes a brief in memory only, so the caller
 * has to save it for the change to last. The pending theme and angle tell that method which theme
 * the next reply counts for. format_brief_focus derives prompt text from the theme statuses and
 * open tensions without changing the brief.
 */
#include "lumeth/backend/services/sessions/brief.h"

#include <algorithm>
#include <utility>

#include "lumeth/base/sqlite.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::sessions {
namespace {

// Counted in characters and inclusive: a reply of 100 characters can deepen a touched theme, one
// of 99 leaves it touched.
constexpr std::size_t kDeepeningChars = 100;

// Reads the members of one JSON object of a stored brief by name, noticing members given
// twice. The first failure is kept; later reads do nothing.
class MemberReader {
public:
    // The object and the duplicate set are held by reference, so both must outlive the reader. The
    // pointer is the path of this object in the document, such as "/themes/0", and "" for the
    // root.
    MemberReader(const Json& object, const JsonPointerSet& duplicates, std::string pointer)
        : object_(object), duplicates_(duplicates), pointer_(std::move(pointer)) {}

    // A member that must be present (and not null).
    template <typename T>
    void required(const char* name, T& out) {
        read(name, out, true);
    }
    // A member that keeps `out` as it is when absent; null is refused unless T is optional.
    template <typename T>
    void defaulted(const char* name, T& out) {
        read(name, out, false);
    }
    // The value of a nested object or list member, with its JSON pointer.
    const Json* find(const char* name) {
        // After a failure a member that exists also comes back as null, so null alone does not
        // prove absence. Duplicates are not checked here; callers using this instead of required
        // or defaulted must check them themselves.
        if (!error_.empty()) return nullptr;
        auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }
    std::string child(const char* name) const { return pointer_ + "/" + name; }
    void fail(std::string error) {
        if (error_.empty()) error_ = std::move(error);
    }
    const std::string& error() const { return error_; }

private:
    template <typename T>
    void read(const char* name, T& out, bool required) {
        if (!error_.empty()) return;
        // The set is keyed by full path, so a doubled "label" in "/themes/0" does not affect the
        // label of "/themes/1". This check comes before the lookup because the parsed object holds
        // a single value per name and no longer shows the repetition.
        if (duplicates_.contains(child(name))) {
            error_ = std::string("duplicate field `") + name + "`";
            return;
        }
        auto it = object_.find(name);
        if (it == object_.end()) {
            if (required) error_ = std::string("missing field `") + name + "`";
            return;
        }
        // The path and the duplicate set go along to the codec, so the value is decoded in the
        // context of the whole document.
        auto value = JsonCodec<T>::decode(*it, DecodeContext{&duplicates_, child(name)});
        if (!value) {
            error_ = std::move(value).error();
            return;
        }
        // Assigned only after a successful decode, so an absent or unreadable member leaves the
        // caller's default untouched.
        out = std::move(*value);
    }

    const Json& object_;
    const JsonPointerSet& duplicates_;
    std::string pointer_;
    std::string error_;
};

Result<ThemeStatus, std::string> parse_theme_status(const Json& value) {
    if (!value.is_string()) return std::unexpected("invalid type: " + describe_json_value(value) + ", expected a string");
    const std::string& text = value.get_ref<const std::string&>();
    // Comparing with theme_status_name ties the accepted spellings to the written ones. The match
    // is exact, so "Touched" is refused.
    for (ThemeStatus s : {ThemeStatus::Unexplored, ThemeStatus::Touched, ThemeStatus::Deepened})
        if (text == theme_status_name(s)) return s;
    return std::unexpected("unknown variant `" + text + "`, expected one of `unexplored`, `touched`, `deepened`");
}

std::string expected_object(const Json& value, const char* record) {
    return "invalid type: " + describe_json_value(value) + ", expected struct " + record;
}

// Builds one theme, or returns the first failure met in the order of the reads below. Members with
// other names are ignored.
Result<BriefTheme, std::string> read_theme(const Json& value, const JsonPointerSet& duplicates,
                                           const std::string& pointer) {
    if (!value.is_object()) return std::unexpected(expected_object(value, "BriefTheme"));
    BriefTheme theme;
    MemberReader r(value, duplicates, pointer);
    r.required("id", theme.id);
    r.required("label", theme.label);
    r.required("summary", theme.summary);
    r.required("probe_angles", theme.probe_angles);
    r.required("source_doc_ids", theme.source_doc_ids);
    r.defaulted("key_quotes", theme.key_quotes);
    // Status goes through find rather than a codec, so its duplicate check has to be made here. An
    // absent status keeps the default of BriefTheme, while an explicit null reaches
    // parse_theme_status and is refused as a non-string.
    if (r.error().empty() && duplicates.contains(r.child("status"))) r.fail("duplicate field `status`");
    if (const Json* status = r.find("status")) {
        auto parsed = parse_theme_status(*status);
        if (!parsed) r.fail(std::move(parsed).error());
        else theme.status = *parsed;
    }
    r.defaulted("dwell_count", theme.dwell_count);
    r.defaulted("used_angles", theme.used_angles);
    // One check at the end is enough, because the reader keeps the first failure and skips the
    // reads after it.
    if (!r.error().empty()) return std::unexpected(r.error());
    return theme;
}

Result<CrossTension, std::string> read_tension(const Json& value, const JsonPointerSet& duplicates,
                                               const std::string& pointer) {
    if (!value.is_object()) return std::unexpected(expected_object(value, "CrossTension"));
    CrossTension tension;
    MemberReader r(value, duplicates, pointer);
    r.required("theme_a_id", tension.theme_a_id);
    r.required("theme_b_id", tension.theme_b_id);
    r.required("description", tension.description);
    r.defaulted("addressed", tension.addressed);
    if (!r.error().empty()) return std::unexpected(r.error());
    return tension;
}

// A list member of the brief whose items are read by `read_item`.
template <typename T, typename ReadItem>
void read_list(MemberReader& r, const JsonPointerSet& duplicates, const char* name, bool required,
               std::vector<T>& out, ReadItem read_item) {
    if (!r.error().empty()) return;
    if (duplicates.contains(r.child(name))) return r.fail(std::string("duplicate field `") + name + "`");
    const Json* list = r.find(name);
    // Null here means the member is absent, since earlier failures and duplicates have already
    // returned. A member given as JSON null is found and then refused below as not being a
    // sequence, even when the list is optional.
    if (!list) {
        if (required) r.fail(std::string("missing field `") + name + "`");
        return;
    }
    if (!list->is_array()) return r.fail("invalid type: " + describe_json_value(*list) + ", expected a sequence");
    for (std::size_t i = 0; i < list->size(); ++i) {
        // Each item gets its own path, for example "/themes/2" for the third theme, so that
        // duplicates inside it can be found.
        auto item = read_item((*list)[i], duplicates, r.child(name) + "/" + std::to_string(i));
        if (!item) return r.fail(std::move(item).error());
        // Items read before a failing one remain in the output; parse_session_brief drops the
        // whole brief in that case.
        out.push_back(std::move(*item));
    }
}

// The member names must stay equal to those in read_theme, or a brief that was saved could not be
// loaded again.
Json theme_json(const BriefTheme& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["label"] = t.label;
    j["summary"] = t.summary;
    j["probe_angles"] = t.probe_angles;
    j["source_doc_ids"] = t.source_doc_ids;
    j["key_quotes"] = t.key_quotes;
    j["status"] = std::string(theme_status_name(t.status));
    j["dwell_count"] = t.dwell_count;
    j["used_angles"] = t.used_angles;
    return j;
}

// An absent text is written as an explicit null, so the member is present in the output either
// way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string_view status_marker(ThemeStatus status) {
    switch (status) {
        case ThemeStatus::Unexplored: return "\xE2\x97\x8B";  // ○
        case ThemeStatus::Touched: return "\xE2\x97\x90";     // ◐
        case ThemeStatus::Deepened: return "\xE2\x97\x8F";    // ●
    }
    return "\xE2\x97\x8B";
}

// A touched theme wins wherever it stands, then the first unexplored one: with unexplored,
// deepened, touched, the third is chosen. Null means that every theme is deepened or that there
// are none. The pointer refers into the given vector and holds only while that vector is
// unchanged.
const BriefTheme* focus_theme(const std::vector<BriefTheme>& themes) {
    for (const auto& t : themes)
        if (t.status == ThemeStatus::Touched) return &t;
    for (const auto& t : themes)
        if (t.status == ThemeStatus::Unexplored) return &t;
    return nullptr;
}

}  // namespace

// These names are the stored form as well as the ones parse_theme_status accepts, so changing one
// makes briefs already saved with it unreadable.
std::string_view theme_status_name(ThemeStatus status) {
    switch (status) {
        case ThemeStatus::Unexplored: return "unexplored";
        case ThemeStatus::Touched: return "touched";
        case ThemeStatus::Deepened: return "deepened";
    }
    return "unexplored";
}

Json session_brief_json(const SessionBrief& brief) {
    Json themes = Json::array();
    for (const auto& t : brief.themes) themes.push_back(theme_json(t));
    Json tensions = Json::array();
    for (const auto& c : brief.cross_tensions)
        tensions.push_back(Json{{"theme_a_id", c.theme_a_id},
                                {"theme_b_id", c.theme_b_id},
                                {"description", c.description},
                                {"addressed", c.addressed}});
    Json j = Json::object();
    j["themes"] = std::move(themes);
    j["cross_tensions"] = std::move(tensions);
    j["total_turns"] = brief.total_turns;
    j["last_turn_theme_id"] = optional_text(brief.last_turn_theme_id);
    j["consecutive_same_theme"] = brief.consecutive_same_theme;
    j["source_doc_ids"] = brief.source_doc_ids;
    j["generated_at"] = brief.generated_at;
    j["pending_theme_id"] = optional_text(brief.pending_theme_id);
    j["pending_angle"] = optional_text(brief.pending_angle);
    return j;
}

std::string serialize_session_brief(const SessionBrief& brief) { return dump_json(session_brief_json(brief)); }

// Themes, source_doc_ids and generated_at must be present; the other members may be missing and
// then keep the defaults of SessionBrief. The result is a complete brief or the first error, not a
// partly filled one.
Result<SessionBrief, std::string> parse_session_brief(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!doc->value.is_object()) return std::unexpected(expected_object(doc->value, "SessionBrief"));
    SessionBrief brief;
    // The empty root pointer makes the children "/themes", "/cross_tensions" and so on, matching
    // the paths in the duplicate set.
    MemberReader r(doc->value, doc->duplicates, "");
    read_list(r, doc->duplicates, "themes", true, brief.themes, read_theme);
    read_list(r, doc->duplicates, "cross_tensions", false, brief.cross_tensions, read_tension);
    r.defaulted("total_turns", brief.total_turns);
    r.defaulted("last_turn_theme_id", brief.last_turn_theme_id);
    r.defaulted("consecutive_same_theme", brief.consecutive_same_theme);
    r.required("source_doc_ids", brief.source_doc_ids);
    r.required("generated_at", brief.generated_at);
    r.defaulted("pending_theme_id", brief.pending_theme_id);
    r.defaulted("pending_angle", brief.pending_angle);
    if (!r.error().empty()) return std::unexpected(r.error());
    return brief;
}

// Has three outcomes: an error when the database or the parsing fails, an empty optional when
// there is nothing to load, and otherwise the brief.
Result<std::optional<SessionBrief>, std::string> load_session_brief(db::Pool& pool, const SessionId& session_id,
                                                                    const VaultId& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("DB error loading brief: " + conn.error().message);
    // The join ties the session to its document row, so a session in another vault or with a
    // deleted document yields no row.
    auto stmt = (*conn)->prepare(
        "SELECT ts.brief_json FROM think_session ts JOIN document d ON d.doc_id = ts.doc_id WHERE ts.doc_id = ? AND "
        "d.vault_id = ? AND d.deleted_at IS NULL LIMIT 1");
    if (!stmt) return std::unexpected("DB error loading brief: " + stmt.error().message);
    stmt->bind_all(session_id.str(), vault_id.str());
    auto row = stmt->step();
    if (!row) return std::unexpected("DB error loading brief: " + row.error().message);
    // A session that is not visible and one whose brief was never stored give the same empty
    // result; callers cannot tell them apart.
    if (!*row || stmt->is_null(0)) return std::optional<SessionBrief>{};
    auto brief = parse_session_brief(stmt->text(0));
    if (!brief) return std::unexpected("Failed to parse stored brief: " + brief.error());
    return std::optional<SessionBrief>(std::move(*brief));
}

// Writes the whole brief over the stored one, so changes saved since the caller loaded its copy
// are replaced, not merged. The subquery applies the same vault and deletion limits as loading
// does.
Result<void, AppError> save_session_brief(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                          const SessionBrief& brief) {
    const std::string json = serialize_session_brief(brief);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal("DB error saving brief: " + conn.error().message));
    auto saved = (*conn)->execute(
        "UPDATE think_session SET brief_json = ?, brief_updated_at = ? WHERE doc_id = ? AND doc_id IN (SELECT doc_id "
        "FROM document WHERE vault_id = ? AND deleted_at IS NULL)",
        json, now_rfc3339(), session_id.str(), vault_id.str());
    if (!saved) return std::unexpected(AppError::internal("DB error saving brief: " + saved.error().message));
    return {};
}

// Advances the pending theme by at most one status per reply and records the angle that was used.
void apply_user_reply(SessionBrief& brief, std::string_view message) {
    const std::size_t chars = char_count(message);
    // An empty message returns before anything is taken, so the pending theme and angle still wait
    // for the next reply.
    if (chars == 0) return;
    // Taking the value also clears it, which keeps a second reply from counting for the same
    // question.
    std::optional<std::string> theme_id = std::exchange(brief.pending_theme_id, std::nullopt);
    if (!theme_id) return;
    std::optional<std::string> angle = std::exchange(brief.pending_angle, std::nullopt);
    auto theme = std::find_if(brief.themes.begin(), brief.themes.end(),
                              [&](const BriefTheme& t) { return t.id == *theme_id; });
    // The theme may no longer be in the brief. Its pending id and angle are used up all the same.
    if (theme == brief.themes.end()) return;
    // The else keeps one long reply from making two steps: 150 characters on an unexplored theme
    // only make it touched, and another reply of 100 or more is needed to deepen it.
    if (theme->status == ThemeStatus::Unexplored)
        theme->status = ThemeStatus::Touched;
    else if (theme->status == ThemeStatus::Touched && chars >= kDeepeningChars)
        theme->status = ThemeStatus::Deepened;
    // The angle is recorded whatever the status change, but only once, so repeating it does not
    // grow the list.
    if (angle && std::find(theme->used_angles.begin(), theme->used_angles.end(), *angle) == theme->used_angles.end())
        theme->used_angles.push_back(*angle);
}

std::string format_content_map(const std::vector<BriefTheme>& themes) {
    std::string out = "## Content Map\nTheme exploration status:\n";
    for (const auto& t : themes)
        out += std::string(status_marker(t.status)) + " " + llm::sanitize_prompt_line(t.label, 160) + "\n";
    return out;
}

std::string format_brief_focus(const SessionBrief& brief) {
    std::string out = format_content_map(brief.themes);
    if (const BriefTheme* focus = focus_theme(brief.themes)) {
        std::string angle = focus->probe_angles.empty() ? std::string()
                                                        : llm::sanitize_prompt_line(focus->probe_angles.front(), 200);
        // Covers both a theme without angles and a first angle that is empty after sanitizing, so
        // the prompt line always has a suggestion.
        if (angle.empty()) angle = "explore this theme";
        out += "\nFOCUS: " + llm::sanitize_prompt_line(focus->label, 160) + "\n  Summary: " +
               llm::sanitize_prompt_line(focus->summary, 200) + "\n  Suggested angle: " + angle + "\n";
    }
    // Only the first tension not yet addressed is put in the prompt; later ones wait until its
    // flag is set.
    auto tension = std::find_if(brief.cross_tensions.begin(), brief.cross_tensions.end(),
                                [](const CrossTension& c) { return !c.addressed; });
    if (tension != brief.cross_tensions.end())
        out += "\nTENSION TO SURFACE: " + llm::sanitize_prompt_line(tension->description, 240) + "\n";
    // This is true in the same cases in which focus_theme finds nothing, an empty theme list
    // included. The closing text therefore mentions the FOCUS theme only when a FOCUS block was
    // written above.
    const bool all_deepened = std::all_of(brief.themes.begin(), brief.themes.end(),
                                          [](const BriefTheme& t) { return t.status == ThemeStatus::Deepened; });
    if (all_deepened)
        out += "\nAll themes have been explored in depth. This is a good moment to move toward SYNTHESIS: help the "
               "user connect the threads, identify tensions, or formulate a clear takeaway. Ask a question that "
               "bridges the themes rather than opening new ones.";
    else
        out += "\nUse the FOCUS theme's suggested angle for your next question. If the user seems ready to move "
               "on, pivot to the next unexamined theme.";
    return out;
}

}  // namespace lumeth::sessions
