// GET /api/v1/outputs over real HTTP: the page newest first with the total, the window
// clamps, the status, kind and project scope filters with their refusals, and which
// outputs a vault never lists.
#include <algorithm>

#include "outputs_fixture.h"

namespace lumeth::outputs_test {
namespace {

// Seeds five outputs whose index in `ids` is also their rank by age, so the tests compare short
// lists of positions instead of generated ids. Each test gets its own freshly seeded server.
class OutputListing : public OutputsFixture {
protected:
    std::string project_a = new_uuid_v4();
    std::string project_b = new_uuid_v4();
    std::vector<std::string> ids;  // oldest first

    void SetUp() override {
        // The projects must exist before the seeds are posted, because creation answers 404 for a
        // project id it cannot find in the vault.
        for (const auto& p : {project_a, project_b})
            exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", p, account.vault_id);
        struct Seed {
            const char* type;
            const char* status;
            std::optional<std::string> project;
        };
        // By position: 0 and 4 have no project, 1 and 3 belong to project_a, 2 to project_b. The
        // expected lists below depend on this layout, so a changed or inserted seed shifts them.
        const Seed seeds[] = {
            {"short", "draft", std::nullopt}, {"standard", "complete", project_a},      {"deep", "draft", project_b},
            {"short", "complete", project_a}, {"standard", "generating", std::nullopt},
        };
        int i = 0;
        for (const auto& s : seeds) {
            Json body{{"output_type", s.type}, {"title", "Output " + std::to_string(i)}};
            if (s.project) body["project_id"] = *s.project;
            const std::string id = create_output(body)["output_id"];
            // A new output starts as a draft, so the other statuses are written straight into the
            // table.
            exec("UPDATE output SET status = ? WHERE doc_id = ?", s.status, id);
            // Outputs created in quick succession could share a timestamp. One day apart, from
            // 2024-01-01 for seed 0 to 2024-01-05 for seed 4, the order is fixed. The single-digit
            // day holds for at most nine seeds.
            exec("UPDATE document SET created_at = ? WHERE doc_id = ?", "2024-01-0" + std::to_string(i + 1), id);
            ids.push_back(id);
            ++i;
        }
    }

    // The ids of the page (by their position in `ids`) and the total.
    std::pair<std::vector<int>, std::int64_t> page(const std::string& query) const {
        auto r = call("GET", "/api/v1/outputs" + query);
        EXPECT_EQ(r.status, 200u) << query << ": " << r.body;
        const Json body = r.json();
        // An id that was not seeded maps to ids.size(), here 5, which no expected list contains,
        // so a stray output fails the comparison.
        std::vector<int> found;
        for (const auto& o : body["outputs"])
            found.push_back(
                static_cast<int>(std::find(ids.begin(), ids.end(), o["output_id"].get<std::string>()) - ids.begin()));
        return {found, body["total"].get<std::int64_t>()};
    }
};

TEST_F(OutputListing, PagesAndFilters) {
    auto r = call("GET", "/api/v1/outputs");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(members(r.json()), (std::vector<std::string>{"outputs", "total"}));
    struct Case {
        std::string query;
        std::vector<int> outputs;
        std::int64_t total;
    };
    // Limits of 0 and -3 act as 1, a negative offset as 0, and the total ignores the window:
    // offset 9 gives an empty page but still 5. Filters combine, so Article matches 1 and 4 and
    // generating leaves 4. A project scope also keeps outputs without a project: project_a gives 1
    // and 3 plus 0 and 4. An unknown project is therefore not refused but leaves just 4 and 0.
    const Case cases[] = {
        {"", {4, 3, 2, 1, 0}, 5},
        {"?limit=0", {4}, 5},
        {"?limit=-3", {4}, 5},
        {"?limit=1&offset=-2", {4}, 5},
        {"?limit=500&offset=3", {1, 0}, 5},
        {"?offset=9", {}, 5},
        {"?status=%20Complete%20", {3, 1}, 2},
        {"?output_type=memo", {3, 0}, 2},
        {"?output_type=Article&status=generating", {4}, 1},
        {"?scope_mode=global", {4, 0}, 2},
        {"?scope_mode=all", {4, 3, 2, 1, 0}, 5},
        {"?scope_mode=project&project_id=%20" + project_a, {4, 3, 1, 0}, 4},
        {"?scope_mode=projects&project_ids=" + project_b + ",,%20", {4, 2, 0}, 3},
        {"?scope_mode=project&project_id=unknown", {4, 0}, 2},
        {"?unknown=1", {4, 3, 2, 1, 0}, 5},
    };
    for (const auto& c : cases) {
        auto [found, total] = page(c.query);
        EXPECT_EQ(found, c.outputs) << c.query;
        EXPECT_EQ(total, c.total) << c.query;
    }
}

TEST_F(OutputListing, Refusals) {
    struct Case {
        std::string query;
        unsigned status;
        std::string answer;  // empty: the request layer's plain text
    };
    // An empty status is refused, not read as "no filter", and refused values are echoed
    // untrimmed. Unlike status, scope_mode is case-sensitive. 2147483648 is one more than a signed
    // 32-bit integer holds.
    const Case cases[] = {
        {"?status=", 400, bad_request("Invalid status filter: ")},
        {"?status=draftx", 400, bad_request("Invalid status filter: draftx")},
        {"?output_type=%20essay", 400, bad_request("Invalid output_type filter:  essay")},
        {"?scope_mode=Project", 400,
         bad_request("Invalid scope_mode: 'Project'. Expected: global, project, projects, all")},
        {"?scope_mode=project", 400, bad_request("project_id is required when scope_mode=project")},
        {"?scope_mode=projects&project_ids=,%20,", 400,
         bad_request("project_ids is required when scope_mode=projects")},
        {"?limit=2147483648", 400, ""},
        {"?limit=ten", 400, ""},
        {"?limit=1&limit=2", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/outputs" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.query;
        }
    }
}

TEST_F(OutputListing, DeletedAndForeignOutputsNeverAppear) {
    auto other = server.create_account();
    new_output("Theirs", "short", other.token);
    ASSERT_EQ(call("DELETE", "/api/v1/outputs/" + ids[2]).status, 200u);
    auto [found, total] = page("");
    EXPECT_EQ(found, (std::vector<int>{4, 3, 1, 0}));
    EXPECT_EQ(total, 4);
    // The other account sees its own output, so its absence above comes from the vault boundary
    // and not from a failed creation.
    EXPECT_EQ(call("GET", "/api/v1/outputs", nullptr, other.token).json()["total"], 1);
}

TEST_F(OutputListing, EachOutputCarriesItsNewestVersion) {
    // Three versions with different bodies make a wrong pick visible: the first would show v1, the
    // newest shows v3.
    for (int i = 1; i <= 3; ++i) add_version(ids[1], Json{{"body", "v" + std::to_string(i)}});
    const Json outputs = call("GET", "/api/v1/outputs").json()["outputs"];
    for (const auto& o : outputs) {
        const Json single = call("GET", "/api/v1/outputs/" + o["output_id"].get<std::string>()).json()["output"];
        // Comparing whole objects ties the list to the single read, so a member added to one
        // answer and not to the other fails here.
        EXPECT_EQ(o, single);
        if (o["output_id"] == ids[1]) {
            EXPECT_EQ(o["latest_version"]["version_number"], 3);
            EXPECT_EQ(o["latest_version"]["body"], "v3");
        } else {
            EXPECT_TRUE(o["latest_version"].is_null());
        }
    }
}

}  // namespace
}  // namespace lumeth::outputs_test
