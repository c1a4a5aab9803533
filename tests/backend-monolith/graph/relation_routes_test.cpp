// The relation routes over HTTP: creation, status changes under the revision check,
// evidence and deletion; the relation list with its filters, counts and samples; one
// relation in detail; and the relations of one entity.
#include <set>

#include "graph_fixture.h"

namespace lumeth::graph_test {
namespace {

// Drives the relation HTTP routes through call() and then reads the SQLite tables through count()
// and text(), so a test checks both the answer and the stored row. SetUp gives each test two
// entities, a person in a and an organization in b, in the fixture account's vault. Rows that need
// a chosen status, confidence or creation time are written with relate(), while create_relation()
// serves where such control is not needed. Most tests run a table of cases in a loop; where the
// cases act on one row, their order matters.
class RelationRoutes : public GraphFixture {
protected:
    void SetUp() override {
        a = create_entity("Alpha", "person");
        b = create_entity("Beta", "organization");
    }
    std::string a, b;
};

// Several bodies carry two faults at once, so the answer shows which check runs first. A blank
// type wins over a self-loop and over a missing vault, and the two ends are looked up after the
// vault, from before to.
TEST_F(RelationRoutes, CreateChecksTheTypeThenTheEnds) {
    const auto other = server.create_account();
    const std::string foreign = add_entity(other.vault_id, "Foreign");
    const auto vaultless = server.create_account();
    // The account keeps its token but loses its vault membership, so it can reach the route and
    // still have no vault to write to.
    exec("DELETE FROM user_vault WHERE user_id = ?", vaultless.user_id);
    const std::string missing = new_uuid_v4();
    struct Case {
        Json body;
        std::string token;
        unsigned status;
        std::string answer;
    };
    auto body = [](const std::string& from, const std::string& type, const std::string& to) {
        return Json{{"from_entity_id", from}, {"relation_type", type}, {"to_entity_id", to}};
    };
    // An empty token stands for the fixture's own account: those requests get past the vault check
    // that stops vaultless. The case with missing and missing + "x" has two absent ends, and the
    // answer names the first. A body without to_entity_id fails while being parsed, hence 422 and
    // not 400.
    const Case cases[] = {
        {body(a, "  \t ", b), "", 400, bad_request("relation_type is required")},
        {body(a, "  ", a), vaultless.token, 400, bad_request("relation_type is required")},
        {body(a, chars("x", 201), b), "", 400, bad_request("relation_type exceeds maximum length of 200 characters")},
        {body(a, "knows", a), "", 400, bad_request("Self-loop relation is not allowed")},
        {body(a, "knows", b), vaultless.token, 404, not_found("User has no vault")},
        {body(foreign, "knows", b), "", 404, not_found("From entity not found: " + foreign)},
        {body(missing, "knows", missing + "x"), "", 404, not_found("From entity not found: " + missing)},
        {body(a, "knows", foreign), "", 404, not_found("To entity not found: " + foreign)},
        {Json{{"from_entity_id", a}, {"relation_type", "knows"}}, "", 422, "Failed to deserialize"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/relations", c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Just the start of the body is compared, because the parse failures carry further text
        // after "Failed to deserialize".
        EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
    }
    // No refusal may leave a row behind. This must run before the successful creations below,
    // which fill the same table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation"), 0);

    struct Stored {
        Json body;
        std::string row;  // type|status|revision|confidence
    };
    // The type is trimmed at both ends but keeps its inner space. The limit of 200 counts
    // characters, not bytes: 200 times é is 400 bytes in UTF-8 and passes, while 201 times x is
    // refused above. Confidence passes through single precision, so 0.7 is stored as
    // 0.699999988079071, whereas 1.5 is exact in binary and comes back unchanged. An integer 1 is
    // stored as the real 1.0.
    const Stored stored[] = {
        {body(a, "  works with  ", b), "works with|inferred|1|"},
        {body(a, chars("\xc3\xa9", 200), b), chars("\xc3\xa9", 200) + "|inferred|1|"},
        {Json{{"from_entity_id", a}, {"relation_type", "t"}, {"to_entity_id", b}, {"confidence", nullptr}}, "t|inferred|1|"},
        {Json{{"from_entity_id", a}, {"relation_type", "t"}, {"to_entity_id", b}, {"confidence", 1.5}}, "t|inferred|1|1.5"},
        {Json{{"from_entity_id", a}, {"relation_type", "t"}, {"to_entity_id", b}, {"confidence", 0.7}},
         "t|inferred|1|0.699999988079071"},
        {Json{{"from_entity_id", a}, {"relation_type", "t"}, {"to_entity_id", b}, {"confidence", 1}}, "t|inferred|1|1.0"},
    };
    std::set<std::string> ids;
    for (const auto& s : stored) {
        auto r = call("POST", "/api/v1/relations", s.body);
        ASSERT_EQ(r.status, 201u) << r.body;
        EXPECT_EQ(members(r.json()), std::vector<std::string>{"relation_id"});
        const std::string id = r.json()["relation_id"];
        ids.insert(id);
        // In SQL, joining with NULL gives NULL for the whole string, so COALESCE turns an absent
        // confidence into an empty last field, as in "t|inferred|1|".
        EXPECT_EQ(text("SELECT relation_type || '|' || status || '|' || revision || '|' || COALESCE(CAST(confidence AS "
                       "TEXT), '') FROM relation WHERE relation_id = ?",
                       id),
                  s.row)
            << s.body;
        // The comparison is itself the selected value: 1 when both conditions hold for the row, 0
        // when either fails.
        EXPECT_EQ(count("SELECT created_at = asserted_at AND vault_id = ? FROM relation WHERE relation_id = ?",
                        account.vault_id, id),
                  1);
    }
    // Four of the bodies share the ends and the type "t", yet each creation makes its own
    // relation. Six distinct ids show that duplicates are not folded into an existing row.
    EXPECT_EQ(ids.size(), 6u);
}

TEST_F(RelationRoutes, StatusChangesRaiseTheRevision) {
    const std::string id = create_relation(a, b);
    const std::string path = "/api/v1/relations/" + id + "/status";
    struct Step {
        Json body;
        unsigned status;
        std::string answer;
        std::string stored;  // status|revision
    };
    // The steps act on one relation in sequence, starting at revision 1, so each expected revision
    // depends on the steps before it. Setting the same status again still raises the revision,
    // from 2 to 3. A missing or null expected_revision skips the check. The status names are
    // case-sensitive, and 2147483648 is one more than a signed 32-bit integer can hold, so it
    // fails in parsing and never reaches the revision check.
    const Step steps[] = {
        {Json{{"status", "accepted"}}, 200, R"({"success":true,"revision":2})", "accepted|2"},
        {Json{{"status", "accepted"}}, 200, R"({"success":true,"revision":3})", "accepted|3"},
        {Json{{"status", "rejected"}, {"expected_revision", 2}}, 409,
         conflict("Relation revision mismatch: expected 2, actual 3"), "accepted|3"},
        {Json{{"status", "edited"}, {"expected_revision", 3}}, 200, R"({"success":true,"revision":4})", "edited|4"},
        {Json{{"status", "inferred"}, {"expected_revision", nullptr}}, 200, R"({"success":true,"revision":5})",
         "inferred|5"},
        {Json{{"status", "Accepted"}}, 422, "Failed to deserialize", "inferred|5"},
        {Json{{"status", "proposed"}}, 422, "Failed to deserialize", "inferred|5"},
        {Json{{"status", "accepted"}, {"expected_revision", 2147483648LL}}, 422, "Failed to deserialize", "inferred|5"},
    };
    for (const auto& s : steps) {
        auto r = call("PUT", path, s.body);
        EXPECT_EQ(r.status, s.status) << s.body;
        EXPECT_EQ(r.body.substr(0, s.answer.size()), s.answer) << s.body;
        // The row is read after refused steps too: the 409 must leave "accepted|3" and the 422
        // answers "inferred|5", with neither status nor revision touched.
        EXPECT_EQ(text("SELECT status || '|' || revision FROM relation WHERE relation_id = ?", id), s.stored) << s.body;
    }
}

TEST_F(RelationRoutes, EvidenceAndDeletion) {
    const std::string id = create_relation(a, b);
    const Doc note = add_note(account.vault_id);
    const Doc gone = add_note(account.vault_id);
    const Doc elsewhere = add_note(server.create_account().vault_id);
    const std::string anchor = add_anchor(note);
    // The anchor is made while its document is still live, and the deletion follows. The route
    // must then treat an anchor in a deleted document like one that does not exist, and the same
    // goes for the anchor from another vault.
    const std::string dead = add_anchor(gone);
    delete_document(gone.doc_id);
    const std::string foreign = add_anchor(elsewhere);
    const std::string path = "/api/v1/relations/" + id + "/evidence";

    auto r = call("POST", path, Json{{"anchor_id", anchor}});
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(members(r.json()), std::vector<std::string>{"relation_evidence_id"});
    EXPECT_EQ(call("POST", path, Json{{"anchor_id", anchor}}).body, kInternal);
    EXPECT_EQ(call("POST", path, Json{{"anchor_id", dead}}).body, not_found("Anchor not found: " + dead));
    EXPECT_EQ(call("POST", path, Json{{"anchor_id", foreign}}).body, not_found("Anchor not found: " + foreign));
    // One row remains after four posts: the repeated anchor, the dead one and the foreign one
    // added nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_id = ?", id), 1);
    // Adding evidence does not raise the revision, so a client holding revision 1 can still change
    // the status with expected_revision 1.
    EXPECT_EQ(count("SELECT revision FROM relation WHERE relation_id = ?", id), 1);
    // Two more citations bring the relation to three evidence rows, so the deletion has to clear
    // several and not just one.
    cite(id, add_anchor(note));
    cite(id, add_anchor(note));

    // A relation that named this one as its successor keeps its row.
    const std::string older = create_relation(b, a);
    // The older relation points at the one about to be deleted. The deletion has to clear that
    // reference, or it would be left pointing at a missing row; the foreign key check at the end
    // covers this as well.
    exec("UPDATE relation SET superseded_by_id = ?, superseded_at = '2024-03-01' WHERE relation_id = ?", id, older);
    EXPECT_EQ(call("DELETE", "/api/v1/relations/" + id).body, kSuccess);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence"), 0);
    EXPECT_TRUE(text("SELECT superseded_by_id FROM relation WHERE relation_id = ?", older) == std::nullopt);
    EXPECT_EQ(call("DELETE", "/api/v1/relations/" + id).body, not_found("Relation not found: " + id));
    EXPECT_TRUE(foreign_key_violations().empty());
}

TEST_F(RelationRoutes, AnotherVaultsRelationIsAMissingOne) {
    const auto other = server.create_account();
    const std::string x = add_entity(other.vault_id, "X");
    const std::string y = add_entity(other.vault_id, "Y");
    const std::string foreign = relate(other.vault_id, x, y);
    // The note belongs to the caller's own vault, so the anchor in the evidence case is a valid
    // one and the refusal can come only from the relation.
    const Doc note = add_note(account.vault_id);
    struct Route {
        std::string method;
        std::string suffix;
        Json body;
    };
    const Route routes[] = {
        {"GET", "", nullptr},
        {"DELETE", "", nullptr},
        {"PUT", "/status", Json{{"status", "accepted"}}},
        {"POST", "/evidence", Json{{"anchor_id", add_anchor(note)}}},
    };
    for (const auto& route : routes) {
        auto r = call(route.method, "/api/v1/relations/" + foreign + route.suffix, route.body);
        EXPECT_EQ(r.body, not_found("Relation not found: " + foreign)) << route.method << route.suffix;
    }
    // The status and evidence requests were refused without effect, and the row also survived the
    // DELETE: its status is still inferred and its revision 1.
    EXPECT_EQ(text("SELECT status || revision FROM relation WHERE relation_id = ?", foreign), "inferred1");
    const auto viewer = add_member("viewer");
    const std::string forbidden = error_body("FORBIDDEN", "Forbidden: Viewers cannot change this vault");
    const std::string own = create_relation(a, b);
    EXPECT_EQ(call("POST", "/api/v1/relations",
                   Json{{"from_entity_id", a}, {"relation_type", "t"}, {"to_entity_id", b}}, viewer.token)
                  .body,
              forbidden);
    EXPECT_EQ(call("PUT", "/api/v1/relations/" + own + "/status", Json{{"status", "accepted"}}, viewer.token).body,
              forbidden);
    // The anchor id "x" names nothing, yet the answer is the role refusal and not "Anchor not
    // found", so the role is checked before the anchor is looked up.
    EXPECT_EQ(call("POST", "/api/v1/relations/" + own + "/evidence", Json{{"anchor_id", "x"}}, viewer.token).body,
              forbidden);
    EXPECT_EQ(call("DELETE", "/api/v1/relations/" + own, nullptr, viewer.token).body, forbidden);
    EXPECT_EQ(call("GET", "/api/v1/relations/" + own, nullptr, viewer.token).status, 200u);
}

TEST_F(RelationRoutes, TheListPagesNewestFirstWithCountsAndSamples) {
    const std::string c = create_entity("Gamma");
    const Doc note = add_note(account.vault_id, "My note");
    const Doc gone = add_note(account.vault_id);
    delete_document(gone.doc_id);
    std::vector<std::string> ids;
    // The seconds are padded to two digits so that the timestamps sort correctly as text: without
    // it "9" would come after "24". ids[24] is the newest, and since 24 is even it starts at b.
    for (int i = 0; i < 25; ++i)
        ids.push_back(relate(account.vault_id, i % 2 ? a : b, c, "t" + std::to_string(i), "inferred", 0.85,
                             "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00"));
    std::vector<std::string> evidence;
    for (int e = 0; e < 5; ++e) evidence.push_back(cite(ids[24], add_anchor(note, "quote " + std::to_string(e))));
    // This sixth citation sits in a deleted document. It is the newest, yet it must appear neither
    // in the count of 5 nor among the samples.
    cite(ids[24], add_anchor(gone));
    const std::string unknown = new_uuid_v4();
    // Foreign keys are switched off for this one update, since the new target does not exist and
    // the database would refuse it. The list must still show the relation, with a placeholder
    // entity in place of the lost end.
    rows.sql("PRAGMA foreign_keys = OFF; UPDATE relation SET entity_id_to = '" + unknown + "' WHERE relation_id = '" +
             ids[23] + "'; PRAGMA foreign_keys = ON;");

    Json page = call("GET", "/api/v1/relations").json();
    EXPECT_EQ(members(page), (std::vector<std::string>{"items", "total", "limit", "offset"}));
    EXPECT_EQ(page["total"], 25);
    EXPECT_EQ(page["limit"], 20);
    EXPECT_EQ(page["offset"], 0);
    ASSERT_EQ(page["items"].size(), 20u);
    const Json top = page["items"][0];
    EXPECT_EQ(members(top), (std::vector<std::string>{"relation_id", "from_entity", "relation_type", "to_entity",
                                                      "status", "confidence", "evidence_count", "evidence_samples",
                                                      "created_at"}));
    EXPECT_EQ(top["relation_id"], ids[24]);
    EXPECT_EQ(top["from_entity"], (Json{{"entity_id", b}, {"canonical_name", "Beta"}, {"entity_type", "organization"}}));
    // Comparing the printed text catches a value widened from single precision, which would appear
    // as 0.8500000238418579.
    EXPECT_EQ(top["confidence"].dump(), "0.85");
    EXPECT_EQ(top["evidence_count"], 5);
    // The list gives at most three samples, newest first, while evidence_count still reports the
    // full five.
    ASSERT_EQ(top["evidence_samples"].size(), 3u);
    EXPECT_EQ(top["evidence_samples"][0]["relation_evidence_id"], evidence[4]);
    EXPECT_EQ(top["evidence_samples"][0]["quote"], "quote 4");
    EXPECT_EQ(top["evidence_samples"][0]["doc_title"], "My note");
    EXPECT_EQ(members(top["evidence_samples"][0]),
              (std::vector<std::string>{"relation_evidence_id", "anchor_id", "doc_id", "doc_type", "doc_title", "quote"}));
    EXPECT_EQ(page["items"][1]["to_entity"],
              (Json{{"entity_id", unknown}, {"canonical_name", "Unknown"}, {"entity_type", "other"}}));
    EXPECT_EQ(page["items"][1]["evidence_samples"], Json::array());

    struct Case {
        std::string query;
        std::int64_t total;
        std::size_t items;
        int limit, offset;
    };
    // Out-of-range paging is clamped, not refused: limits 0 and -5 become 1, 500 becomes 100, and
    // offset -3 becomes 0. An offset past the end gives an empty page but keeps the total of 25. A
    // project_id without a scope_mode filters nothing.
    const Case cases[] = {
        {"?limit=0", 25, 1, 1, 0},          {"?limit=-5", 25, 1, 1, 0},     {"?limit=500", 25, 25, 100, 0},
        {"?offset=-3", 25, 20, 20, 0},      {"?offset=30", 25, 0, 20, 30},  {"?status=accepted", 0, 0, 20, 0},
        {"?min_confidence=0.5", 25, 20, 20, 0}, {"?min_confidence=0.9", 0, 0, 20, 0},
        {"?project_id=x", 25, 20, 20, 0},
    };
    for (const auto& c : cases) {
        Json p = call("GET", "/api/v1/relations" + c.query).json();
        EXPECT_EQ(p["total"], c.total) << c.query;
        EXPECT_EQ(p["items"].size(), c.items) << c.query;
        EXPECT_EQ(p["limit"], c.limit) << c.query;
        EXPECT_EQ(p["offset"], c.offset) << c.query;
    }
}

TEST_F(RelationRoutes, ListFiltersAndRefusals) {
    const std::string c = create_entity("Gamma");
    const std::string accepted = relate(account.vault_id, a, b, "t", "accepted", 0.1);
    const std::string weak = relate(account.vault_id, a, c, "t", "inferred", 0.4);
    const std::string bare = relate(account.vault_id, b, c, "t", "inferred");
    const std::string strong = relate(account.vault_id, c, a, "t", "inferred", 0.75);
    const std::string rejected = relate(account.vault_id, c, b, "t", "rejected", 0.95);
    auto listed = [&](const std::string& query) {
        std::set<std::string> out;
        // The page is kept in a named variable because the loop walks a reference into it; looping
        // over a member of the temporary would leave that reference dangling.
        const Json page = call("GET", "/api/v1/relations" + query).json();
        for (const auto& item : page["items"]) out.insert(item["relation_id"].get<std::string>());
        return out;
    };
    // The bound is inclusive, so strong at 0.75 stays. An accepted relation passes whatever its
    // confidence, here 0.1. A relation without a confidence is dropped by 0.75 but kept by a bound
    // of 0.
    EXPECT_EQ(listed("?min_confidence=0.75"), (std::set<std::string>{accepted, strong, rejected}));
    EXPECT_EQ(listed("?min_confidence=0"), (std::set<std::string>{accepted, weak, bare, strong, rejected}));
    EXPECT_EQ(listed("?status=accepted&min_confidence=0.9"), (std::set<std::string>{accepted}));
    EXPECT_EQ(listed("?status=rejected"), (std::set<std::string>{rejected}));

    // Scope: a relation is in scope when one of its ends is mentioned in a live in-scope
    // document; the evidence counted is the in-scope evidence.
    const std::string p = add_project(account.vault_id);
    const std::string q = add_project(account.vault_id);
    const Doc in_p = add_note(account.vault_id, "in p", p);
    const Doc in_q = add_note(account.vault_id, "in q", q);
    const Doc loose = add_note(account.vault_id, "loose");
    // With a mentioned in q and b in p, scope p takes the relations that touch b: accepted, bare
    // and rejected. Global scope takes documents outside any project, so it stays empty until c is
    // mentioned in the loose note, and then holds the four relations that touch c.
    mention(a, in_q.doc_id);
    mention(b, in_p.doc_id);
    cite(accepted, add_anchor(in_p));
    cite(accepted, add_anchor(in_q));
    cite(accepted, add_anchor(loose));
    EXPECT_EQ(listed("?scope_mode=project&project_id=" + p), (std::set<std::string>{accepted, bare, rejected}));
    EXPECT_EQ(listed("?scope_mode=global"), std::set<std::string>{});
    mention(c, loose.doc_id);
    EXPECT_EQ(listed("?scope_mode=global"), (std::set<std::string>{weak, bare, strong, rejected}));
    // The list of ids holds a blank entry between p and q, which is skipped and not taken for a
    // project.
    Json scoped = call("GET", "/api/v1/relations?scope_mode=projects&project_ids=" + p + ",%20," + q).json();
    for (const auto& item : scoped["items"])
        if (item["relation_id"] == accepted) {
            EXPECT_EQ(item["evidence_count"], 3);
        }
    Json project_p = call("GET", "/api/v1/relations?scope_mode=project&project_id=" + p).json();
    for (const auto& item : project_p["items"])
        if (item["relation_id"] == accepted) {
            // Project scope counts the loose note along with the project's own, so two of the
            // three citations remain; the one in q falls out.
            EXPECT_EQ(item["evidence_count"], 2);
            EXPECT_EQ(item["evidence_samples"].size(), 2u);
        }

    struct Refusal {
        std::string query;
        unsigned status;
        std::string answer;
    };
    // The first query has two faults and is answered for min_confidence, so that check comes
    // before the scope. NaN and inf parse as numbers and are refused by the range check instead. A
    // project_ids list of nothing but commas and blanks counts as missing. A parameter given twice
    // is a parse failure, and parse failures in the query answer 400, where those in a body answer
    // 422.
    const Refusal refusals[] = {
        {"?min_confidence=1.01&scope_mode=bad", 400, bad_request("min_confidence must be between 0.0 and 1.0")},
        {"?min_confidence=-0.1", 400, bad_request("min_confidence must be between 0.0 and 1.0")},
        {"?min_confidence=NaN", 400, bad_request("min_confidence must be between 0.0 and 1.0")},
        {"?min_confidence=inf", 400, bad_request("min_confidence must be between 0.0 and 1.0")},
        {"?scope_mode=Project", 400,
         bad_request("Invalid scope_mode: 'Project'. Expected: global, project, projects, all")},
        {"?scope_mode=projects&project_ids=,%20,", 400, bad_request("project_ids is required when scope_mode=projects")},
        {"?status=Accepted", 400, "Failed to deserialize query string"},
        {"?limit=abc", 400, "Failed to deserialize query string"},
        {"?limit=1&limit=2", 400, "Failed to deserialize query string"},
    };
    for (const auto& r : refusals) {
        auto answer = call("GET", "/api/v1/relations" + r.query);
        EXPECT_EQ(answer.status, r.status) << r.query;
        EXPECT_EQ(answer.body.substr(0, r.answer.size()), r.answer) << r.query;
    }
}

TEST_F(RelationRoutes, DetailWithScopedEvidence) {
    const std::string id = create_relation(a, b, "funds", 0.5);
    const std::string p = add_project(account.vault_id);
    const std::string q = add_project(account.vault_id);
    const Doc in_p = add_note(account.vault_id, "in p", p);
    const Doc in_q = add_note(account.vault_id, "in q", q);
    const Doc gone = add_note(account.vault_id);
    const std::string path = "/api/v1/relations/" + id;

    Json detail = call("GET", path).json();
    EXPECT_EQ(members(detail), (std::vector<std::string>{"relation_id", "from_entity", "relation_type", "to_entity",
                                                         "status", "confidence", "evidence_count", "evidence_samples",
                                                         "created_at"}));
    EXPECT_EQ(detail["evidence_count"], 0);
    EXPECT_EQ(detail["confidence"].dump(), "0.5");
    // Under a scope that does not cover the relation, the detail route answers exactly as for a
    // relation that does not exist.
    EXPECT_EQ(call("GET", path + "?scope_mode=global").body, not_found("Relation not found: " + id));

    std::vector<std::string> in_q_evidence;
    for (int i = 0; i < 6; ++i) in_q_evidence.push_back(cite(id, add_anchor(in_q, "q" + std::to_string(i))));
    // An anchor quoting nothing but three backticks yields a null quote in its sample. The
    // evidence still counts: it makes the seventh, and as the newest live citation it comes first.
    cite(id, add_anchor(in_p, "```"));
    cite(id, add_anchor(gone));
    delete_document(gone.doc_id);
    detail = call("GET", path).json();
    EXPECT_EQ(detail["evidence_count"], 7);
    // The detail route shows up to five samples, where the list stops at three.
    ASSERT_EQ(detail["evidence_samples"].size(), 5u);
    EXPECT_TRUE(detail["evidence_samples"][0]["quote"].is_null());
    EXPECT_EQ(detail["evidence_samples"][1]["relation_evidence_id"], in_q_evidence[5]);
    // This test mentions neither end in a document, yet project p finds the relation through its
    // evidence there. Global scope still refuses it below, as no citation lies in a document
    // outside a project.
    detail = call("GET", path + "?scope_mode=project&project_id=" + p).json();
    EXPECT_EQ(detail["evidence_count"], 1);
    EXPECT_EQ(detail["evidence_samples"].size(), 1u);
    EXPECT_EQ(call("GET", path + "?scope_mode=global").body, not_found("Relation not found: " + id));

    // The check constraints are suspended so that a status the status route refuses can be stored.
    // Reading must then cope with it: an unknown status is reported as inferred, and a NULL
    // confidence as null.
    rows.sql("PRAGMA ignore_check_constraints = 1; UPDATE relation SET status = 'proposed', confidence = NULL WHERE "
             "relation_id = '" +
             id + "'; PRAGMA ignore_check_constraints = 0;");
    detail = call("GET", path).json();
    EXPECT_EQ(detail["status"], "inferred");
    EXPECT_TRUE(detail["confidence"].is_null());
    rows.sql("PRAGMA foreign_keys = OFF; DELETE FROM entity_alias WHERE entity_id = '" + b +
             "'; DELETE FROM entity WHERE entity_id = '" + b + "'; PRAGMA foreign_keys = ON;");
    // Unlike the list, which puts in a placeholder, the detail route answers 404 and names the
    // entity that is gone.
    EXPECT_EQ(call("GET", path).body, not_found("Entity not found: " + b));
}

TEST_F(RelationRoutes, AnEntitysRelations) {
    const std::string c = create_entity("Gamma");
    const std::string self = relate(account.vault_id, a, a, "is");
    const std::string rejected = relate(account.vault_id, a, b, "t", "rejected", 0.9, "2024-01-02T00:00:00+00:00");
    const std::string weak = relate(account.vault_id, b, a, "t", "inferred", 0.4, "2024-01-03T00:00:00+00:00");
    const std::string bare = relate(account.vault_id, a, c, "t", "inferred", std::nullopt, "2024-01-04T00:00:00+00:00");
    const std::string even = relate(account.vault_id, c, a, "t", "inferred", 0.5, "2024-01-05T00:00:00+00:00");
    const std::string edited = relate(account.vault_id, a, b, "u", "edited", 0.1, "2024-01-06T00:00:00+00:00");
    relate(account.vault_id, b, c, "t");
    // The ids are gathered in a vector, not a set, so these checks cover the order as well: newest
    // first.
    auto listed = [&](const std::string& query) {
        std::vector<std::string> out;
        auto r = call("GET", "/api/v1/entities/" + a + "/relations" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        const Json items = r.json();
        for (const auto& item : items) out.push_back(item["relation_id"].get<std::string>());
        return out;
    };
    // The self-relation has a at both ends but appears once. The rejected one is left out unless
    // include_rejected is true, and the relation between b and c does not belong to a at all.
    EXPECT_EQ(listed(""), (std::vector<std::string>{edited, even, bare, weak, self}));
    EXPECT_EQ(listed("?include_rejected=false"), (std::vector<std::string>{edited, even, bare, weak, self}));
    EXPECT_EQ(listed("?include_rejected=true"), (std::vector<std::string>{edited, even, bare, weak, rejected, self}));
    EXPECT_EQ(listed("?min_confidence=0.5"), (std::vector<std::string>{edited, even}));
    EXPECT_EQ(listed("?min_confidence=0.0"), (std::vector<std::string>{edited, even, bare, weak, self}));
    // Neither edited at 0.1 nor rejected at 0.9 reaches 1.0, yet both stay: the bound removes
    // inferred relations and leaves these statuses alone.
    EXPECT_EQ(listed("?min_confidence=1.0&include_rejected=true"), (std::vector<std::string>{edited, rejected}));
    for (const char* query : {"?include_rejected=yes", "?include_rejected=TRUE", "?min_confidence=x"})
        EXPECT_EQ(call("GET", "/api/v1/entities/" + a + "/relations" + query).status, 400u) << query;
    EXPECT_EQ(call("GET", "/api/v1/entities/" + a + "/relations?min_confidence=1.5").body,
              bad_request("min_confidence must be between 0.0 and 1.0"));
    // An entity with relations but none in scope gives an empty array, not a 404.
    EXPECT_EQ(call("GET", "/api/v1/entities/" + c + "/relations?scope_mode=global").json(), Json::array());
}

// There are 601 relations in the end. The newest 500 are the one from 2030 and rows 101 to 599;
// dropping the rejected rows 400 to 599 leaves 299 accepted ones plus that one, so 300. Filtering
// before the cut would give 401 candidates instead.
TEST_F(RelationRoutes, AnEntitysNewest500AreReadBeforeTheFilter) {
    const Doc note = add_note(account.vault_id);
    {
        // One transaction covers the 600 inserts, which spares a commit for each. The block ends
        // before relate() writes again, so by then the write lock is released and the connection
        // is back in the pool.
        auto conn = server.pool()->acquire();
        auto tx = (*conn)->begin_immediate();
        for (int i = 0; i < 600; ++i) {
            char created[40];
            // Minutes carry over into hours, so the time rises with i: row 599 falls at 09:59.
            // This makes the row number the age order that the cut at 500 relies on.
            std::snprintf(created, sizeof created, "2024-01-01T%02d:%02d:00+00:00", i / 60, i % 60);
            ASSERT_TRUE((*conn)->execute(
                "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, vault_id, "
                "created_at) VALUES (?, ?, 't', ?, ?, ?, ?)",
                new_uuid_v4(), a, b, i >= 400 ? "rejected" : "accepted", account.vault_id, std::string(created)));
        }
        ASSERT_TRUE(tx->commit());
    }
    const std::string seven = relate(account.vault_id, a, b, "t", "accepted", std::nullopt, "2030-01-01T00:00:00+00:00");
    std::vector<std::string> evidence;
    for (int i = 0; i < 7; ++i) evidence.push_back(cite(seven, add_anchor(note)));
    Json items = call("GET", "/api/v1/entities/" + a + "/relations").json();
    ASSERT_EQ(items.size(), 300u);
    EXPECT_EQ(items[0]["relation_id"], seven);
    EXPECT_EQ(items[0]["evidence_count"], 7);
    ASSERT_EQ(items[0]["evidence_samples"].size(), 5u);
    EXPECT_EQ(items[0]["evidence_samples"][0]["relation_evidence_id"], evidence[6]);
}

}  // namespace
}  // namespace lumeth::graph_test
