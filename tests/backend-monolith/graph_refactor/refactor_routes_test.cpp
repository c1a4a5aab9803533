// The graph refactoring routes over HTTP: the two switches, the roles that may start,
// execute and undo, the quality score and trend, the clusters, the latest plan, and the
// execution and undo of stored plans (every action type, a changed graph, expiry, two
// executions at once, a merge undone row by row).
#include <future>
#include <set>

#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "lumeth/backend/services/graph_refactor/store.h"
#include "refactor_fixture.h"

namespace lumeth::graph_refactor_test {
namespace {

using graph_refactor::RefactorAction;
using graph_refactor::RefactorActionType;

// These tests store a plan without any model and drive it through the HTTP routes. The plan has to
// be stored after the graph rows are written, because it keeps the hash of the graph at that
// moment.
class RefactorRoutes : public RefactorFixture {
protected:
    // Stores a pending plan made for the vault's current graph; gives its id.
    std::string store_plan(std::vector<RefactorAction> actions,
                           const std::optional<std::string>& expires_at = std::nullopt) const {
        // Without the true hash of the current graph, execution would refuse the plan before it
        // looked at a single action.
        auto candidates = graph_refactor::analyze_refactor_candidates(*server.pool(), account.vault_id);
        EXPECT_TRUE(candidates);
        graph_refactor::RefactorPlan plan;
        plan.plan_id = new_uuid_v4();
        plan.vault_id = account.vault_id;
        plan.job_id = plan.plan_id;
        plan.status = "pending";
        // The count is taken before the next line moves the actions away.
        plan.action_count = actions.size();
        plan.actions = std::move(actions);
        plan.summary = "s";
        plan.snapshot_hash = graph_refactor::graph_snapshot_hash(*candidates);
        plan.prompt_version = std::string(graph_refactor::kRefactorPromptVersion);
        const auto times = graph_refactor::new_plan_times();
        plan.created_at = times.created_at;
        // A test of expiry passes a time in the past; otherwise the plan gets the usual lifetime.
        plan.expires_at = expires_at.value_or(times.expires_at);
        EXPECT_TRUE(graph_refactor::insert_plan_row(*server.pool(), plan, "pending", "store: "));
        return plan.plan_id;
    }
    // Each call makes a fresh action id, so a test that wants to approve the action must keep the
    // returned value or read the id back from the stored plan. The details use the stored member
    // names with real ids, not the curator's handles.
    static RefactorAction act(RefactorActionType type, Json details) {
        return RefactorAction{new_uuid_v4(), type, "approve", "r", 0.9f, std::move(details)};
    }
    HttpResponse execute(const std::string& plan_id, const std::vector<std::string>& ids,
                         const std::string& token = {}) const {
        return call("POST", "/api/v1/graph/refactor/" + plan_id + "/execute", Json{{"approved_action_ids", ids}}, token);
    }
    HttpResponse undo(const std::string& plan_id, const std::vector<std::string>& ids, const std::string& token = {}) const {
        return call("POST", "/api/v1/graph/refactor/" + plan_id + "/undo", Json{{"action_ids", ids}}, token);
    }
    // Gives "" when there is no such plan, so a comparison fails plainly instead of reading an
    // empty optional.
    std::string status_of(const std::string& plan_id) const {
        return text("SELECT status FROM graph_refactor_plan WHERE plan_id = ?", plan_id).value_or("");
    }
};

// Reading a switch must not create a preference row, and the two switches must not influence each
// other, which is why one is read again after each write to the other.
TEST_F(RefactorRoutes, SwitchesReadOnWithoutARowAndFollowWrites) {
    for (const char* path : {"/api/v1/graph/refactor/auto-apply", "/api/v1/graph/combine/auto-apply"})
        EXPECT_EQ(call("GET", path).body, R"({"enabled":true})") << path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_preference"), 0);
    // An unknown member in the body is ignored; a body without "enabled" is refused further down
    // and leaves the stored value as it was.
    auto r = call("PUT", "/api/v1/graph/refactor/auto-apply", Json{{"enabled", false}, {"other", 1}});
    EXPECT_EQ(r.body, R"({"enabled":false})");
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/auto-apply").body, R"({"enabled":false})");
    EXPECT_EQ(call("GET", "/api/v1/graph/combine/auto-apply").body, R"({"enabled":true})");
    EXPECT_EQ(call("PUT", "/api/v1/graph/combine/auto-apply", Json{{"enabled", false}}).body, R"({"enabled":false})");
    EXPECT_EQ(call("GET", "/api/v1/graph/combine/auto-apply").body, R"({"enabled":false})");
    EXPECT_EQ(call("PUT", "/api/v1/graph/refactor/auto-apply", Json{{"enabled", true}}).body, R"({"enabled":true})");
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/auto-apply").body, R"({"enabled":true})");
    EXPECT_GE(call_raw("PUT", "/api/v1/graph/refactor/auto-apply", "{}").status, 400u);
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/auto-apply").body, R"({"enabled":true})");
}

TEST_F(RefactorRoutes, AViewerMayReadButNotStartExecuteOrUndo) {
    const auto viewer = add_member("viewer");
    // The plan is real, so the refusal comes from the role and not from a missing plan.
    const std::string plan = store_plan({});
    const std::string refused = testing::forbidden("Insufficient permissions");
    struct Case {
        const char* method;
        std::string path;
        Json body;
    };
    const Case cases[] = {
        {"POST", "/api/v1/graph/refactor", nullptr},
        {"POST", "/api/v1/graph/refactor/" + plan + "/execute", Json{{"approved_action_ids", Json::array()}}},
        {"POST", "/api/v1/graph/refactor/" + plan + "/undo", Json{{"action_ids", Json::array()}}},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, c.body, viewer.token);
        EXPECT_EQ(r.status, 403u) << c.path << " " << r.body;
    }
    // The status code alone would not show that nothing happened, so the job table and the plan's
    // state are checked too. The viewer can still use the reading routes.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job"), 0);
    EXPECT_EQ(status_of(plan), "pending");
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/quality-score", nullptr, viewer.token).status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/latest", nullptr, viewer.token).status, 200u);
}

TEST_F(RefactorRoutes, QualityScoresTheGraphWithoutStoringIt) {
    auto score = [&] { return call("GET", "/api/v1/graph/refactor/quality-score").json(); };
    // An empty vault scores 70 and not 0. The first entity, which has no relation, brings the
    // score down to 55.
    EXPECT_EQ(score()["score"], 70);
    const std::string a = add_entity("A");
    EXPECT_EQ(dump_json(score()),
              R"({"score":55,"breakdown":{"connection_density":0.0,"evidence_coverage":1.0,"duplicate_ratio":1.0,)"
              R"("orphan_ratio":0.0,"confidence_distribution":0.5,"total_entities":1,"total_relations":0}})");
    // The rows below rebuild a line of the table in records_test: four entities, six relations,
    // three of them cited, one duplicate group, no orphan and a mean confidence of 0.9. That gives
    // 81 again, this time counted from the database.
    const std::string b = add_entity("B"), c = add_entity("C"), d = add_entity("D");
    const Doc doc = add_note();
    const std::string anchor = add_anchor(doc);
    const std::string ab = relate(a, b);
    relate(a, b);  // the one duplicate group
    cite(relate(a, c), anchor);
    cite(relate(a, d), anchor);
    cite(ab, anchor);
    relate(b, c);
    relate(b, d);
    EXPECT_EQ(score()["score"], 81);
    // Asked twice, since reading the score must neither change it nor add a point to the trend.
    EXPECT_EQ(score()["score"], 81);
    EXPECT_EQ(count("SELECT COUNT(*) FROM graph_quality_snapshot"), 0);
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/quality-trend").body, "[]");

    // The ages of 40 days, 3 days and 1 hour are chosen to fall on different sides of the windows
    // asked for below.
    exec("INSERT INTO graph_quality_snapshot (snapshot_id, vault_id, score, breakdown_json, created_at) VALUES "
         "('s-old', ?, 10, '{}', datetime('now', '-40 days')), ('s-mid', ?, 20, '{}', datetime('now', '-3 days')), "
         "('s-new', ?, 30, '{}', datetime('now', '-1 hours'))",
         account.vault_id, account.vault_id, account.vault_id);
    struct Case {
        std::string query;
        std::vector<int> scores;
    };
    // The default window reaches back 3 days but not 40. Zero and negative values still return the
    // point from an hour ago, so they do not make the window empty. The points come oldest first;
    // a value that is no number gives 400.
    const Case cases[] = {{"", {20, 30}}, {"?days=0", {30}}, {"?days=-5", {30}}, {"?days=1000", {10, 20, 30}}};
    for (const auto& c : cases) {
        std::vector<int> got;
        for (const auto& point : call("GET", "/api/v1/graph/refactor/quality-trend" + c.query).json())
            got.push_back(point["score"].get<int>());
        EXPECT_EQ(got, c.scores) << c.query;
    }
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/quality-trend?days=x").status, 400u);
}

TEST_F(RefactorRoutes, ClustersAreTheIslandsBesideTheLargestComponent) {
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/clusters").body, "[]");
    // Links a line of entities, each related to the next, so a chain of the given size is one
    // connected component with size - 1 relations.
    auto chain = [&](int size, const std::string& prefix) {
        std::vector<std::string> ids;
        for (int i = 0; i < size; ++i) ids.push_back(add_entity(prefix + std::to_string(i)));
        for (int i = 1; i < size; ++i) relate(ids[i - 1], ids[i]);
        return ids;
    };
    // The components have 10, 5, 3, 2 and 1 members. The largest is the main graph and is not a
    // cluster, and the pair and the lone entity are not reported either, which leaves two.
    const auto main = chain(10, "m");
    const auto four = chain(4, "f");
    const auto three = chain(3, "t");
    add_entity("alone");
    chain(2, "pair");
    const std::string hidden = add_entity("hidden");
    // The hidden entity still joins the component through its relation, so the chain of four
    // counts five ids but gives four names.
    exec("UPDATE entity SET is_hidden = 1 WHERE entity_id = ?", hidden);
    relate(four[3], hidden);
    const Doc doc = add_note();
    // The document mentions the whole chain of three and one entity of the main component. That
    // shared document is the bridge reported for the cluster, while the other cluster has none.
    for (const auto& id : {three[0], three[1], three[2], main[5]}) mention(id, doc);

    const Json clusters = call("GET", "/api/v1/graph/refactor/clusters").json();
    ASSERT_EQ(clusters.size(), 2u) << clusters;
    // Looking the clusters up by size avoids relying on their order, and works because the sizes
    // differ.
    std::map<std::size_t, Json> by_size;
    for (const auto& c : clusters) by_size[c["entity_ids"].size()] = c;
    ASSERT_TRUE(by_size.contains(5) && by_size.contains(3)) << clusters;
    EXPECT_EQ(by_size[5]["entity_names"].size(), 4u);  // the hidden member has no name
    EXPECT_EQ(by_size[3]["shared_mention_entity_ids"], Json::array({main[5]}));
    EXPECT_EQ(by_size[5]["shared_mention_entity_ids"], Json::array());
}

TEST_F(RefactorRoutes, TheLatestPlanIsTheNewestOfTheVault) {
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/latest").body, not_found("No refactor plan found"));
    const std::string first = store_plan({act(RefactorActionType::HideEntity, Json{{"entity_id", "x"}})});
    EXPECT_EQ(latest()["plan_id"], first);
    // The route answers with the full plan of fifteen members, the same number that the writer
    // gives.
    EXPECT_EQ(testing::members(latest()).size(), 15u);
    // The first plan is moved back to 2020, which makes the failed row of 2021 the newest. The
    // route then reports the failure and does not fall back to the older, readable plan.
    exec("UPDATE graph_refactor_plan SET created_at = '2020-01-01T00:00:00+00:00' WHERE plan_id = ?", first);
    exec("INSERT INTO graph_refactor_plan (plan_id, vault_id, job_id, status, plan_json, snapshot_hash, prompt_version, "
         "created_at) VALUES ('f', ?, 'f', 'failed', ' {} ', 'h', 'v', '2021-01-01T00:00:00+00:00')",
         account.vault_id);
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/latest").body, not_found("Latest plan is in failed state"));
    exec("DELETE FROM graph_refactor_plan WHERE plan_id = 'f'");
    // The row's live state wins over the status the text was written with.
    exec("UPDATE graph_refactor_plan SET expires_at = '2020-01-01T01:00:00+00:00' WHERE plan_id = ?", first);
    EXPECT_EQ(latest()["status"], "expired");
    exec("UPDATE graph_refactor_plan SET status = 'completed' WHERE plan_id = ?", first);
    EXPECT_EQ(latest()["status"], "completed");
    // Plans of other vaults are never answered.
    const auto other = server.create_account();
    EXPECT_EQ(call("GET", "/api/v1/graph/refactor/latest", nullptr, other.token).status, 404u);
}

TEST_F(RefactorRoutes, ExecutionAppliesEachActionTypeAndLogsIt) {
    const std::string google = add_entity("Google", "organization");
    // The merge pair, the two lone entities and the relations among A, B and C give every action
    // type a target of its own, so one plan can run them together without one action spoiling
    // another.
    const std::string google2 = add_entity("google", "organization");
    const std::string a = add_entity("A"), b = add_entity("B"), c = add_entity("C");
    const std::string orphan = add_entity("Orphan");
    const std::string gone = add_entity("Gone");
    relate(google, a);
    relate(google2, b);
    const std::string weak = relate(a, b, "supports", 0.1);
    const std::string keep = relate(b, c, "causes", 0.9, "accepted");
    const std::string dup = relate(b, c, "causes", 0.5);
    const std::string other_type = relate(a, c, "leads_to");
    // It runs from C to A, so it does not belong to the group of the relation to keep, which runs
    // from B to C. It is named in the removal list below to show that it is left alone while the
    // action still succeeds.
    const std::string not_dup = relate(c, a, "causes");

    std::vector<RefactorAction> actions = {
        act(RefactorActionType::Merge, Json{{"source_entity_id", google2}, {"target_entity_id", google}}),
        act(RefactorActionType::NormalizeRelationType,
            Json{{"relation_ids", Json::array({other_type})}, {"target_type", "causes"}}),
        act(RefactorActionType::RejectRelation, Json{{"relation_id", weak}}),
        act(RefactorActionType::RemoveDuplicateRelation,
            Json{{"keep_relation_id", keep}, {"remove_relation_ids", Json::array({dup, not_dup})}}),
        act(RefactorActionType::HideEntity, Json{{"entity_id", orphan}}),
        act(RefactorActionType::DeleteEntity, Json{{"entity_id", gone}}),
        act(RefactorActionType::SuggestRelation,
            Json{{"confidence", 0.8}, {"from_entity_id", c}, {"relation_type", "supports"}, {"to_entity_id", b}}),
    };
    // The ids are collected before the eighth action is added, so that one is in the plan but not
    // approved.
    std::vector<std::string> ids;
    for (const auto& x : actions) ids.push_back(x.action_id);
    const auto skipped = act(RefactorActionType::HideEntity, Json{{"entity_id", a}});
    actions.push_back(skipped);
    const std::string plan = store_plan(actions);

    auto r = execute(plan, ids);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json result = r.json();
    // Seven actions succeed and one is skipped. The results follow the order of the plan, so index
    // 7 is the action that was not approved.
    EXPECT_EQ(result["total"], 8);
    EXPECT_EQ(result["succeeded"], 7) << r.body;
    EXPECT_EQ(result["skipped"], 1);
    EXPECT_EQ(result["results"][7]["message"], "Not in approved list");
    // The stored result is the very text of the response, so the outcome can be read again later
    // without being built anew.
    EXPECT_EQ(text("SELECT execution_result FROM graph_refactor_plan WHERE plan_id = ?", plan), r.body);
    EXPECT_EQ(status_of(plan), "completed");
    EXPECT_EQ(rows.texts("SELECT action_type FROM graph_refactor_action_log WHERE plan_id = ? AND status = 'applied' "
                         "ORDER BY action_type",
                         plan),
              (std::vector<std::string>{"delete_entity", "hide_entity", "merge", "normalize_relation_type",
                                        "reject_relation", "remove_duplicate_relation", "suggest_relation"}));
    // One time is shared by the log rows of a run, so the rows of one execution can be recognised
    // by it.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT applied_at) FROM graph_refactor_action_log WHERE plan_id = ?", plan), 1);

    // The merged source and the deleted entity are both really gone, whereas the hidden one keeps
    // its row with a flag and the rejected relation keeps its row with another status.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id IN (?, ?)", google2, gone), 0);
    EXPECT_EQ(text("SELECT relation_type FROM relation WHERE relation_id = ?", other_type), "causes");
    EXPECT_EQ(text("SELECT status FROM relation WHERE relation_id = ?", weak), "rejected");
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ?", dup), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ?", not_dup), 1);  // another group
    EXPECT_EQ(count("SELECT is_hidden FROM entity WHERE entity_id = ?", orphan), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE entity_id_from = ? AND entity_id_to = ? AND relation_type = "
                    "'supports'",
                    c, b),
              1);
    // A plan runs once. A second attempt is refused by its state, even with the same ids.
    EXPECT_EQ(execute(plan, ids).body,
              testing::bad_request("Plan is not in pending state (current: completed)"));
    EXPECT_TRUE(foreign_key_violations().empty());
}

TEST_F(RefactorRoutes, StaleTargetsFailAloneAndTheRestRun) {
    const std::string a = add_entity("A"), b = add_entity("B");
    const std::string r1 = relate(a, b);
    // A has a relation and is therefore no orphan, so hiding it must fail. The deletion has null
    // details, which read as an empty entity id and fail as stale. The third action is valid and
    // must run in spite of both.
    const std::string plan = store_plan({
        act(RefactorActionType::HideEntity, Json{{"entity_id", a}}),
        act(RefactorActionType::DeleteEntity, nullptr),
        act(RefactorActionType::RejectRelation, Json{{"relation_id", r1}}),
    });
    // The actions were made inside the braces above, so their random ids are read back from the
    // stored plan text.
    Json actions = *parse_json(*text("SELECT plan_json FROM graph_refactor_plan WHERE plan_id = ?", plan));
    std::vector<std::string> ids;
    for (const auto& x : actions["actions"]) ids.push_back(x["action_id"]);
    const Json result = execute(plan, ids).json();
    EXPECT_EQ(result["results"][0]["message"], "Bad request: Entity " + a + " is no longer orphan");
    EXPECT_EQ(result["results"][1]["message"], "Bad request: Entity stale: ");
    EXPECT_EQ(result["results"][2]["status"], "success");
    // Failed actions are logged as well, but without an after_state, since nothing was changed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM graph_refactor_action_log WHERE plan_id = ? AND status = 'failed' AND "
                    "after_state IS NULL",
                    plan),
              2);
}

TEST_F(RefactorRoutes, ExecutionRefusesAChangedGraphAnExpiredPlanAndASecondRun) {
    const std::string a = add_entity("A");
    const std::string changed = store_plan({});
    add_entity("B");  // a new orphan: the analysis lists other ids
    // The refusal leaves the plan pending: the graph is at odds with the plan, but the plan itself
    // has not been used up.
    EXPECT_EQ(execute(changed, {}).body, conflict("Graph has changed since analysis. Please run a new analysis."));
    EXPECT_EQ(status_of(changed), "pending");

    // This plan is stored after B was added, so its hash fits and the expiry is the one thing
    // against it. Unlike the refusal above, this one does change the row's status.
    const std::string expired = store_plan({}, "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(execute(expired, {}).body, testing::bad_request("Plan has expired"));
    EXPECT_EQ(status_of(expired), "expired");
    EXPECT_EQ(execute("nope", {}).body, not_found("Plan not found: nope"));

    const std::string plan = store_plan({act(RefactorActionType::HideEntity, Json{{"entity_id", a}})});
    // The pointer refers into the temporary parsed JSON, so the string has to be copied within
    // this same expression, as the dereference does.
    const std::string id = *parse_json(*text("SELECT plan_json FROM graph_refactor_plan WHERE plan_id = ?", plan))
                                ->at("actions")[0]["action_id"].get_ptr<const std::string*>();
    // The first request names the action twice and adds an unknown id. Neither may lead to a
    // second run of the action or to a log row for something the plan does not hold.
    auto first = std::async(std::launch::async, [&] { return execute(plan, {id, id, "unknown"}); });
    auto second = std::async(std::launch::async, [&] { return execute(plan, {id}); });
    // Which request wins is left open; the check is that exactly one gets 200. The log count below
    // then shows that the action was applied once and not twice.
    const std::multiset<unsigned> statuses{first.get().status, second.get().status};
    EXPECT_EQ(statuses.count(200u), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM graph_refactor_action_log WHERE plan_id = ?", plan), 1);
    EXPECT_EQ(status_of(plan), "completed");
}

TEST_F(RefactorRoutes, UndoRestoresAMergeRowByRow) {
    const Doc doc = add_note();
    const std::string anchor = add_anchor(doc);
    // The target has an alias of its own and the source has two others, so it can be told after
    // the undo whether each alias went back to its owner.
    const std::string target = add_entity("Google", "organization", {{"Google", "en"}});
    const std::string source = add_entity("google", "organization", {{"구글", "ko"}, {"Alphabet", "en"}});
    const std::string other = add_entity("Search", "concept");
    const std::string third = add_entity("Ads", "concept");
    const std::string source_mention = mention(source, doc, anchor);
    const std::string target_rel = relate(target, other);
    const std::string source_rel = relate(source, other);  // collapses into the target's
    const std::string kept_rel = relate(source, third);    // moves to the target
    const std::string loop = relate(source, target);       // becomes a self-loop
    // This evidence belongs to the relation that collapses, so the merge has to hand it to the
    // target's relation, and the undo has to take it back. The other evidence stays with a
    // relation that is merely moved.
    const std::string moved_evidence = cite(source_rel, anchor);
    const std::string kept_evidence = cite(kept_rel, anchor);
    const auto merge = act(RefactorActionType::Merge, Json{{"source_entity_id", source}, {"target_entity_id", target}});
    const std::string plan = store_plan({merge});
    ASSERT_EQ(execute(plan, {merge.action_id}).json()["succeeded"], 1);
    // Checked before the undo, as otherwise a merge that did nothing would pass the checks that
    // follow.
    ASSERT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", source), 0);

    auto r = undo(plan, {merge.action_id, "unknown"});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["results"][0]["message"], "Reverted") << r.body;
    // The source returns under its old id, visible and with revision 1, and not as a new entity
    // with the same name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ? AND revision = 1 AND is_hidden = 0", source), 1);
    EXPECT_EQ(rows.texts("SELECT alias_text FROM entity_alias WHERE entity_id = ? ORDER BY alias_text", source),
              (std::vector<std::string>{"Alphabet", "구글"}));
    // The target must be left with its own alias alone; anything the merge gave it has to go
    // again.
    EXPECT_EQ(rows.texts("SELECT alias_text FROM entity_alias WHERE entity_id = ?", target),
              (std::vector<std::string>{"Google"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE mention_id = ? AND entity_id = ? AND anchor_id = ?",
                    source_mention, source, anchor),
              1);
    // The four relations cover the different fates in a merge: collapsed into another, moved,
    // turned into a self-loop, and untouched. Each must have its old id and its old ends again.
    for (const auto& [id, from, to] : {std::tuple{source_rel, source, other}, std::tuple{kept_rel, source, third},
                                       std::tuple{loop, source, target}, std::tuple{target_rel, target, other}})
        EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ? AND entity_id_from = ? AND "
                        "entity_id_to = ?",
                        id, from, to),
                  1)
            << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_evidence_id = ? AND relation_id = ?",
                    moved_evidence, source_rel),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_evidence_id = ? AND relation_id = ?",
                    kept_evidence, kept_rel),
              1);
    EXPECT_TRUE(foreign_key_violations().empty());
    // The log row is kept and marked as reverted with a time. That mark is also why a second undo
    // finds nothing left to do and reports a total of 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM graph_refactor_action_log WHERE plan_id = ? AND status = 'reverted' AND "
                    "reverted_at IS NOT NULL",
                    plan),
              1);
    // A second undo reports nothing for it; another vault's plan is not found.
    EXPECT_EQ(undo(plan, {merge.action_id}).json()["total"], 0);
    const auto stranger = server.create_account();
    EXPECT_EQ(undo(plan, {}, stranger.token).body, not_found("Plan not found: " + plan));
}

TEST_F(RefactorRoutes, UndoRevertsTheOtherActionTypes) {
    const Doc doc = add_note();
    const std::string anchor = add_anchor(doc);
    const std::string a = add_entity("A"), b = add_entity("B"), c = add_entity("C");
    const std::string orphan = add_entity("Orphan");
    // The alias is there because deleting the entity takes it along, so the undo has to bring back
    // more than the entity row.
    const std::string gone = add_entity("Gone", "concept", {{"Gone Alias", "en"}});
    const std::string weak = relate(a, b, "supports", 0.1);
    const std::string keep = relate(b, c, "causes", 0.9, "accepted");
    const std::string dup = relate(b, c, "causes", 0.5);
    // The evidence shows that undoing a removal restores what hung on the relation too, not just
    // the relation itself.
    const std::string dup_evidence = cite(dup, anchor);
    const std::string typed = relate(a, c, "leads_to");
    const std::vector<RefactorAction> actions = {
        act(RefactorActionType::NormalizeRelationType,
            Json{{"relation_ids", Json::array({typed})}, {"target_type", "causes"}}),
        act(RefactorActionType::RejectRelation, Json{{"relation_id", weak}}),
        act(RefactorActionType::RemoveDuplicateRelation,
            Json{{"keep_relation_id", keep}, {"remove_relation_ids", Json::array({dup})}}),
        act(RefactorActionType::HideEntity, Json{{"entity_id", orphan}}),
        act(RefactorActionType::DeleteEntity, Json{{"entity_id", gone}}),
        act(RefactorActionType::SuggestRelation,
            Json{{"confidence", 0.8}, {"from_entity_id", c}, {"relation_type", "supports"}, {"to_entity_id", a}}),
    };
    std::vector<std::string> ids;
    for (const auto& x : actions) ids.push_back(x.action_id);
    const std::string plan = store_plan(actions);
    // The undo checks mean something only if all six actions were applied, so the test stops here
    // if one was not.
    ASSERT_EQ(execute(plan, ids).json()["succeeded"], 6);
    const Json result = undo(plan, ids).json();
    EXPECT_EQ(result["succeeded"], 6) << result;
    // The old values come back as they were: the former type, the status "inferred" and not a
    // default, and the duplicate with its own 0.5 and its old id.
    EXPECT_EQ(text("SELECT relation_type FROM relation WHERE relation_id = ?", typed), "leads_to");
    EXPECT_EQ(text("SELECT status FROM relation WHERE relation_id = ?", weak), "inferred");
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ? AND confidence = 0.5", dup), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_evidence_id = ?", dup_evidence), 1);
    EXPECT_EQ(count("SELECT is_hidden FROM entity WHERE entity_id = ?", orphan), 0);
    EXPECT_EQ(rows.texts("SELECT alias_text FROM entity_alias WHERE entity_id = ?", gone),
              (std::vector<std::string>{"Gone Alias"}));
    // Undoing a suggestion removes the relation that it created, so here the proof is an absent
    // row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE entity_id_from = ? AND entity_id_to = ? AND relation_type = "
                    "'supports'",
                    c, a),
              0);
    EXPECT_TRUE(foreign_key_violations().empty());
}

}  // namespace
}  // namespace lumeth::graph_refactor_test
