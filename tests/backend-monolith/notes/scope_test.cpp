// The scope vocabulary: request scopes into filters and SQL conditions, and session scopes
// into their stored values.
#include <gtest/gtest.h>

#include "lumeth/backend/services/scope.h"
#include "notes_fixture.h"

namespace lumeth::scope {
namespace {

using Opt = std::optional<std::string>;

// Flattens a filter to one string so that a table row can hold either a filter or an error. The
// semicolon after each id makes repeated or empty ids visible. The last branch takes whatever is
// left, so a new alternative of the variant would be described as "all" until it gets a branch of
// its own.
std::string describe(const ScopeFilter& f) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Global>) return "global";
            else if constexpr (std::is_same_v<V, Project>) return "project:" + v.project_id;
            else if constexpr (std::is_same_v<V, Projects>) {
                std::string out = "projects:";
                for (const auto& id : v.project_ids) out += id + ";";
                return out;
            } else return "all";
        },
        f);
}

TEST(ParseScope, Cases) {
    struct Case {
        Opt mode, project_id, project_ids;
        std::string expected;  // describe() of the filter, or "!" + the error text
    };
    // A missing or blank mode means all, and ids the mode does not use are ignored, not refused.
    // Modes are trimmed but case-sensitive, and the error quotes the trimmed text. A list is split
    // at commas, trimmed and freed of blanks while repeats stay: " a , ,b,a, " gives a, b, a. A
    // list with nothing but blanks counts as missing.
    const Case cases[] = {
        {std::nullopt, "p1", std::nullopt, "all"},
        {"  ", "p1", "a,b", "all"},
        {"all", std::nullopt, std::nullopt, "all"},
        {"global", "p1", std::nullopt, "global"},
        {" project ", " p1 ", std::nullopt, "project:p1"},
        {"project", std::nullopt, "a,b", "!project_id is required when scope_mode=project"},
        {"project", "   ", std::nullopt, "!project_id is required when scope_mode=project"},
        {"projects", "p9", " a , ,b,a, ", "projects:a;b;a;"},
        {"projects", std::nullopt, " , , ", "!project_ids is required when scope_mode=projects"},
        {"projects", std::nullopt, std::nullopt, "!project_ids is required when scope_mode=projects"},
        {"Project", "p1", std::nullopt, "!Invalid scope_mode: 'Project'. Expected: global, project, projects, all"},
        {" weekly ", std::nullopt, std::nullopt, "!Invalid scope_mode: 'weekly'. Expected: global, project, projects, all"},
    };
    for (const auto& c : cases) {
        auto r = parse_scope(c.mode, c.project_id, c.project_ids);
        const std::string got = r ? describe(*r) : "!" + r.error().message();
        EXPECT_EQ(got, c.expected) << c.mode.value_or("<none>");
        if (!r) {
            EXPECT_EQ(r.error().kind(), AppError::Kind::BadRequest);
        }
    }
}

TEST(SqlInPlaceholders, Cases) {
    struct Case {
        ScopeFilter filter;
        std::string sql;
        std::vector<std::string> binds;
    };
    // A project filter also lets through rows that belong to no project, while Global matches only
    // those. All and an empty project list give empty text, meaning no condition, so a caller has
    // to leave out the joining AND or WHERE. Binds follow the order of the placeholders.
    const Case cases[] = {
        {Global{}, "doc.project_id IS NULL", {}},
        {Project{"p1"}, "(doc.project_id = ? OR doc.project_id IS NULL)", {"p1"}},
        {Projects{{"a", "b", "c"}}, "(doc.project_id IN (?, ?, ?) OR doc.project_id IS NULL)", {"a", "b", "c"}},
        {Projects{}, "", {}},
        {All{}, "", {}},
    };
    for (const auto& c : cases) {
        const SqlCondition condition = sql_in_placeholders(c.filter, "doc.project_id");
        EXPECT_EQ(condition.sql, c.sql);
        EXPECT_EQ(condition.binds, c.binds);
    }
}

TEST(NormalizeSessionScope, Cases) {
    struct Case {
        Opt mode;
        std::vector<std::string> ids;
        std::string expected;  // "mode|ids|project" or "!" + error
    };
    // The number of ids decides between project and projects, whichever of the two was asked for,
    // and only a single id also fills the project. A blank mode with ids is taken as a project
    // scope, whereas an absent mode with ids is refused. An unknown mode is reported as such with
    // or without ids.
    const Case cases[] = {
        {std::nullopt, {}, "all||"},
        {"", {}, "all||"},
        {"global", {}, "global||"},
        {"projects", {"p1"}, "project|[\"p1\"]|p1"},
        {"project", {"p1", "p2"}, "projects|[\"p1\",\"p2\"]|"},
        {" ", {"p1"}, "project|[\"p1\"]|p1"},
        {std::nullopt, {"p1"}, "!scope_project_ids cannot be used with all/global scope"},
        {"global", {"p1"}, "!scope_project_ids cannot be used with all/global scope"},
        {"project", {}, "!scope_project_ids is required when scope_mode targets projects"},
        {"weekly", {}, "!Invalid scope_mode: weekly. Expected all, global, project, or projects"},
        {"weekly", {"p1"}, "!Invalid scope_mode: weekly. Expected all, global, project, or projects"},
    };
    for (const auto& c : cases) {
        auto r = normalize_session_scope(c.mode, c.ids);
        // An absent value and an empty one look the same in this text, so the table does not tell
        // them apart.
        const std::string got = r ? r->scope_mode + "|" + r->scope_project_ids.value_or("") + "|" +
                                        r->project_id.value_or("")
                                  : "!" + r.error().message();
        EXPECT_EQ(got, c.expected) << c.mode.value_or("<none>");
    }
}

class ValidateScopeProjects : public notes_test::NotesFixture {};

TEST_F(ValidateScopeProjects, TrimsSkipsBlanksAndStopsAtTheFirstFailure) {
    const std::string p1 = create_project("one")["project_id"];
    const std::string old = create_project("old")["project_id"];
    ASSERT_EQ(call("POST", "/api/v1/projects/" + old + "/archive").status, 200u);
    db::Pool& pool = *server.pool();
    const VaultId vault(account.vault_id);

    // The blank entry is skipped and the padded id trimmed, but the repeat is kept, so two equal
    // ids come back.
    auto ok = validate_scope_projects(pool, vault, std::vector<std::string>{"", " " + p1 + " ", p1});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (std::vector<std::string>{p1, p1}));
    EXPECT_TRUE(validate_scope_projects(pool, vault, std::nullopt)->empty());

    // Both "gone" and the archived project would fail. The error names "gone" because it comes
    // first in the list.
    auto missing = validate_scope_projects(pool, vault, std::vector<std::string>{p1, "gone", old});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(missing.error().message(), "Project not found: gone");

    auto archived = validate_scope_projects(pool, vault, std::vector<std::string>{old});
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().message(), "Cannot assign document to archived project: " + old);

    const auto other = server.create_account();
    // The project exists but in another vault, which gives the same kind of error as an unknown
    // id.
    auto foreign = validate_scope_projects(pool, VaultId(other.vault_id), std::vector<std::string>{p1});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), AppError::Kind::NotFound);
}

}  // namespace
}  // namespace lumeth::scope
