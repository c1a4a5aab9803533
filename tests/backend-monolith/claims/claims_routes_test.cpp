// The claim routes over HTTP: creating, reading, listing and deleting claims, with their
// answers' member order, their refusals, and who may see and change what (vault, owner,
// viewer, personal claims).
#include <set>

#include "claims_fixture.h"

namespace lumeth::claims_test {
namespace {

// Drives the claim routes of a running server over HTTP and checks the exact answers, with SQL for
// what HTTP cannot show. Each test builds its own rows with the fixture's helpers, sends requests
// as the account, a stranger or an added member, then compares status and body. Creation comes
// first: stored form, normalising, refusals and evidence references. Reading and listing follow,
// then deletion and the roles of viewer, editor and owner. Cases that differ only in input sit in
// tables run by one loop, and row counts after the loops show whether a refused request left
// anything behind.
class ClaimRoutes : public ClaimsFixture {};

// Sends only the two required members, with a capital in the kind and spaces round the statement,
// so the other values in the answer are the server's defaults: medium, unverified, workspace.
TEST_F(ClaimRoutes, CreateAnswersTheStoredClaim) {
    auto r = call("POST", "/api/v1/claims", Json{{"claim_kind", "Fact"}, {"statement", "  Water boils at 100 C  "}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const Json claim = r.json();
    // Both sides are vectors of names, so a member that is added, dropped or moved fails here, and
    // kClaimMembers has to change together with the answer.
    EXPECT_EQ(members(claim), kClaimMembers);
    EXPECT_EQ(claim["claim_kind"], "fact");
    EXPECT_EQ(claim["statement"], "Water boils at 100 C");
    EXPECT_EQ(claim["confidence"], "medium");
    EXPECT_EQ(claim["verification_state"], "unverified");
    EXPECT_EQ(claim["scope"], "workspace");
    EXPECT_EQ(claim["vault_id"], account.vault_id);
    EXPECT_EQ(claim["owner_user_id"], account.user_id);
    // The optional members are present with null, as the member list above requires; a client can
    // read them without testing for them first.
    for (const char* absent : {"reasoning", "project_id", "source_type", "source_id", "superseded_at",
                               "superseded_by_id", "outcome_at", "outcome_notes"})
        EXPECT_TRUE(claim[absent].is_null()) << absent;
    EXPECT_EQ(claim["evidence"], Json::array());
    EXPECT_EQ(claim["entity_links"], Json::array());
    // Creation uses one instant for all three times: asserted_at equals created_at, and created_at
    // equals updated_at.
    EXPECT_EQ(claim["asserted_at"], claim["created_at"]);
    EXPECT_EQ(claim["created_at"], claim["updated_at"]);
    EXPECT_NE(claim["created_at"].get<std::string>().find("+00:00"), std::string::npos);
    // The whole object is compared, so the answer to the creation and a later read must agree on
    // every member, timestamps included.
    EXPECT_EQ(get_claim(claim["claim_id"]), claim);
}

// Kind, confidence, scope and role are trimmed or lower-cased, ids are trimmed, and a blank
// source_type becomes null. Lengths and counts sit exactly on their limits, the accepted side of
// the bounds that CreateRefusals crosses by one.
TEST_F(ClaimRoutes, CreateNormalisesItsInputs) {
    const std::string project = add_project(account.vault_id);
    const std::string e1 = add_entity(account.vault_id, "Rust");
    const std::string e2 = add_entity(account.vault_id, "Go");
    Json evidence = Json::array();
    // Twenty items is the largest list accepted; CreateRefusals sends 21. Numbering the source ids
    // s0 to s19 lets the order be checked afterwards.
    for (int i = 0; i < 20; ++i)
        evidence.push_back(Json{{"source_type", "web"}, {"source_id", "s" + std::to_string(i)}, {"snippet_text", "q"}});
    // Each é takes two bytes in UTF-8, so 5000 of them are 10000 bytes. Acceptance shows that the
    // snippet limit counts characters; the 10000 Korean letters of the statement, three bytes
    // each, show the same for its limit.
    evidence[0]["snippet_text"] = chars("é", 5000);
    // An entity link may be an object with an optional role or an array of id and role. The entity
    // e1 comes twice on purpose: without a role it is stored as related, which differs from
    // subject, so the two links do not collide.
    const Json claim = create_claim(
        Json{{"claim_kind", "  HYPOTHESIS "},
             {"statement", chars("한", 10000)},
             {"reasoning", "   "},
             {"confidence", "HIGH"},
             {"scope", " Project"},
             {"project_id", " " + project + " "},
             {"source_type", "  "},
             {"source_id", " msg-1 "},
             {"evidence", evidence},
             {"entity_ids", Json::array({Json{{"entity_id", e1}}, Json{{"entity_id", e1}, {"role", " Subject "}},
                                         Json::array({e2, "OBJECT"})})}});
    EXPECT_EQ(claim["claim_kind"], "hypothesis");
    // Reasoning is free text and is kept as sent, even when it is only spaces, unlike the blank
    // source_type below, which becomes null.
    EXPECT_EQ(claim["reasoning"], "   ");
    EXPECT_EQ(claim["confidence"], "high");
    EXPECT_EQ(claim["scope"], "project");
    EXPECT_EQ(claim["project_id"], project);
    EXPECT_TRUE(claim["source_type"].is_null());
    EXPECT_EQ(claim["source_id"], "msg-1");
    // This has to be an ASSERT: the next lines index items 0 and 19, which would not be there in a
    // shorter list.
    ASSERT_EQ(claim["evidence"].size(), 20u);
    EXPECT_EQ(claim["evidence"][19]["source_id"], "s19");
    EXPECT_TRUE(claim["evidence"][0]["chunk_id"].is_null());
    EXPECT_TRUE(claim["evidence"][0]["doc_version_id"].is_null());
    EXPECT_EQ(members(claim["evidence"][0]), (std::vector<std::string>{"evidence_id", "source_type", "source_id",
                                                                       "chunk_id", "doc_version_id", "snippet_text"}));
    // Ordinals count from zero in the order sent, so twenty items end at 19. The order is numeric;
    // sorted as text, 9 would come last.
    EXPECT_EQ(rows.texts("SELECT ordinal FROM claim_evidence WHERE claim_id = ? ORDER BY ordinal",
                         claim["claim_id"].get<std::string>())
                  .back(),
              "19");
    // The test fixes no order among the links, so they are gathered as "entity:role" strings. A
    // multiset rather than a set, so that a link answered twice would still show.
    std::multiset<std::string> roles;
    for (const auto& link : claim["entity_links"]) {
        EXPECT_EQ(members(link), (std::vector<std::string>{"link_id", "entity_id", "role"}));
        roles.insert(link["entity_id"].get<std::string>() + ":" + link["role"].get<std::string>());
    }
    EXPECT_EQ(roles, (std::multiset<std::string>{e1 + ":related", e1 + ":subject", e2 + ":object"}));

    // An empty project_id counts as not given, otherwise a personal claim would be refused for
    // naming a project. A null confidence falls back to medium, while an empty string is refused
    // in CreateRefusals.
    const Json personal = create_claim(Json{{"claim_kind", "belief"},
                                            {"statement", "s"},
                                            {"scope", "Personal"},
                                            {"project_id", ""},
                                            {"confidence", nullptr}});
    EXPECT_EQ(personal["scope"], "personal");
    EXPECT_TRUE(personal["project_id"].is_null());
    EXPECT_EQ(personal["confidence"], "medium");
}

// Sends bodies that each break one rule and checks the status and the answer. The counts at the
// end hold for the whole table, so no case in it may succeed in creating a claim.
TEST_F(ClaimRoutes, CreateRefusals) {
    // The foreign entity and project do exist, but in the vaults of other accounts. Their refusals
    // therefore test the vault boundary, and read the same as those for ids that exist nowhere.
    const std::string foreign_entity = add_entity(server.create_account().vault_id, "Elsewhere");
    const std::string entity = add_entity(account.vault_id, "Here");
    const std::string foreign_project = add_project(server.create_account().vault_id);
    const std::string archived = add_project(account.vault_id);
    exec("UPDATE project SET archived_at = datetime('now') WHERE project_id = ?", archived);
    // Starts from a valid claim and lays the given members over it, replacing those of the same
    // name. Each case then has one reason to fail, and body({}) is simply the valid claim.
    auto body = [](Json extra) {
        Json b{{"claim_kind", "belief"}, {"statement", "s"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = it.value();
        return dump_json(b);
    };
    // Count and snippet vary separately so that each evidence limit is crossed alone: 21 short
    // items break the count, two items of 5001 characters break the length.
    auto items = [](std::size_t n, const std::string& snippet) {
        Json a = Json::array();
        for (std::size_t i = 0; i < n; ++i)
            a.push_back(Json{{"source_type", "web"}, {"source_id", "x"}, {"snippet_text", snippet}});
        return a;
    };
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;  // the exact body of an AppError, a prefix of a plain-text refusal
    };
    // A body of the right shape with a bad value gets 400 or 404, one of the wrong shape 422, and
    // broken JSON 400. The kind is quoted untrimmed: two spaces sent give three after the colon.
    // The repeated member and the cut-off body are raw strings because a Json object cannot hold
    // them. Null is refused for evidence and entity_ids, although it is accepted for confidence.
    const Case cases[] = {
        {body({{"claim_kind", "opinion"}}), 400, bad_request("Invalid claim_kind: opinion")},
        {body({{"claim_kind", "  "}}), 400, bad_request("Invalid claim_kind:   ")},
        {body({{"statement", " \t "}}), 400, bad_request("Statement cannot be empty")},
        {body({{"statement", chars("x", 10001)}}), 400, bad_request("Statement too long (max 10000 characters)")},
        {body({{"reasoning", chars("é", 10001)}}), 400, bad_request("Reasoning too long (max 10000 characters)")},
        {body({{"evidence", items(21, "q")}}), 400, bad_request("Too many evidence items (max 20)")},
        {body({{"evidence", items(2, chars("x", 5001))}}), 400,
         bad_request("Evidence snippet too long (max 5000 characters)")},
        {body({{"confidence", ""}}), 400, bad_request("confidence must be one of: high, medium, low")},
        {body({{"scope", "team"}}), 400, bad_request("scope must be one of: workspace, personal, project")},
        {body({{"scope", "project"}, {"project_id", "  "}}), 400,
         bad_request("project_id is required when scope is 'project'")},
        {body({{"project_id", "p1"}}), 400, bad_request("project_id can only be set when scope is 'project'")},
        {body({{"scope", "project"}, {"project_id", "nope"}}), 404, not_found("Project not found: nope")},
        {body({{"scope", "project"}, {"project_id", foreign_project}}), 404,
         not_found("Project not found: " + foreign_project)},
        {body({{"scope", "project"}, {"project_id", archived}}), 400,
         bad_request("Cannot assign document to archived project: " + archived)},
        {body({{"entity_ids",
                Json::array({Json{{"entity_id", entity}}, Json{{"entity_id", entity}, {"role", "agent"}}})}}),
         400, bad_request("entity role must be one of: subject, object, related")},
        {body({{"entity_ids", Json::array({Json{{"entity_id", foreign_entity}}})}}), 400,
         bad_request("Invalid entity_id: " + foreign_entity)},
        {body({{"entity_ids", Json::array({Json{{"entity_id", "no-such"}}})}}), 400,
         bad_request("Invalid entity_id: no-such")},
        // Creation has no repeat test of its own: the unique index refuses the second link.
        {body({{"entity_ids",
                Json::array({Json{{"entity_id", entity}}, Json{{"entity_id", entity}, {"role", "Related"}}})}}),
         500, kInternal},
        {body({{"evidence", nullptr}}), 422, "Failed to deserialize the JSON body into the target type: evidence"},
        {body({{"entity_ids", nullptr}}), 422, "Failed to deserialize the JSON body into the target type: entity_ids"},
        {R"({"claim_kind":"belief"})", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"({"claim_kind":"belief","statement":5})", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"({"claim_kind":"belief","statement":"a","statement":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {R"({"claim_kind":"belief",)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        auto r = call_raw("POST", "/api/v1/claims", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 120) << " -> " << r.body.substr(0, 200);
        // The content type tells the two kinds of refusal apart. A JSON error is compared in full;
        // a plain-text one only by its beginning, since the rest is detail from the parser.
        if (r.header("content-type") == "application/json") {
            EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 120);
        } else {
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // body begins with the expected text.
            EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
        }
    }
    // The body is valid, so the content type is the only thing left to refuse.
    auto no_type = call_raw("POST", "/api/v1/claims", body({}), {{"Content-Type", "text/plain"}});
    EXPECT_EQ(no_type.status, 415u);
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    // Three empty tables mean that no refusal left a partial write. That matters most for the
    // repeated link, which fails only when the second link reaches the unique index, and must not
    // leave the claim or the first link behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_evidence"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link"), 0);
}

// References form a chain: the source id names a live document of the vault, the version belongs
// to that document, and the chunk belongs to that version. The refusal names the link at which the
// chain breaks. Creation and replacement of evidence must apply the same rule.
TEST_F(ClaimRoutes, EvidenceMustPointIntoTheVault) {
    const auto [doc, version] = add_note(account.vault_id);
    const std::string chunk = add_chunk(version);
    // This second note lies in the same vault, so its version and chunk can be refused only for
    // belonging to another document, not for being foreign.
    const auto [other_doc, other_version] = add_note(account.vault_id);
    const std::string other_chunk = add_chunk(other_version);
    const auto [foreign_doc, foreign_version] = add_note(server.create_account().vault_id);
    const auto [gone_doc, gone_version] = add_note(account.vault_id);
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", gone_doc);
    const std::string claim_id = new_claim("evidence holder");

    // Version and chunk are left out when not given, rather than sent as null.
    auto item = [](const std::string& type, const std::string& id, std::optional<std::string> version = std::nullopt,
                   std::optional<std::string> chunk_id = std::nullopt) {
        Json j{{"source_type", type}, {"source_id", id}, {"snippet_text", "quote"}};
        if (version) j["doc_version_id"] = *version;
        if (chunk_id) j["chunk_id"] = *chunk_id;
        return j;
    };
    struct Case {
        Json item;
        std::string refused;  // the id named in the refusal; empty when accepted
    };
    // Web and user_input take free text as source id, but a web item that also carries a version
    // has its source id checked as a document, so foreign_doc is refused. A chunk without its
    // version is refused too, even when it belongs to the named document.
    const Case cases[] = {
        {item("note", doc), ""},
        {item(" Note ", doc, version, chunk), ""},
        {item("web", "https://example.test/a"), ""},  // free text names no document
        {item("user_input", "anything"), ""},
        {item("note", foreign_doc), foreign_doc},
        {item("session", "no-such-doc"), "no-such-doc"},
        {item("source", gone_doc), gone_doc},
        {item("insight", doc, other_version), other_version},
        {item("output", doc, version, other_chunk), other_chunk},
        {item("note", doc, std::nullopt, chunk), chunk},
        {item("web", foreign_doc, foreign_version), foreign_doc},
        {item("memory", doc, foreign_version), foreign_version},
    };
    for (const auto& c : cases) {
        // A good item goes before the one under test, so a refusal of the second must also discard
        // the first.
        const Json list = Json::array({item("note", doc), c.item});
        auto created =
            call("POST", "/api/v1/claims", Json{{"claim_kind", "fact"}, {"statement", "s"}, {"evidence", list}});
        auto replaced = call("PUT", "/api/v1/claims/" + claim_id + "/evidence", list);
        if (c.refused.empty()) {
            EXPECT_EQ(created.status, 200u) << c.item << created.body;
            EXPECT_EQ(replaced.status, 200u) << c.item << replaced.body;
            EXPECT_EQ(replaced.json()[1]["source_type"], c.item["source_type"]);  // stored as sent
        } else {
            EXPECT_EQ(created.body, bad_request("Invalid evidence reference: " + c.refused)) << c.item;
            EXPECT_EQ(replaced.body, bad_request("Invalid evidence reference: " + c.refused)) << c.item;
        }
    }
    // Four cases have an empty refused id and each creates one claim; with the evidence holder
    // that makes five. A new accepted case must raise this number.
    const std::int64_t accepted = 4;
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim"), 1 + accepted);
    // The last accepted replacement stands; refused ones changed nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_evidence WHERE claim_id = ?", claim_id), 2);
    // Counts across all claims: the foreign document was sent as source in two cases, through both
    // routes, and must not be stored by either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_evidence WHERE source_id = ?", foreign_doc), 0);
}

// Another vault's claim, a deleted one and an unknown id give the same 404, so the answer does not
// tell a caller which of them exists.
TEST_F(ClaimRoutes, ReadsAnswerNotFoundForWhatTheCallerMayNotSee) {
    const std::string mine = new_claim("mine");
    const auto stranger = server.create_account();
    const std::string theirs = new_claim("theirs", "belief", stranger.token);
    const std::string deleted = new_claim("gone");
    ASSERT_EQ(call("DELETE", "/api/v1/claims/" + deleted).status, 200u);
    // The last id is a real one with a space in front. It must not be trimmed into a match, unlike
    // ids in a request body.
    for (const std::string& id : {theirs, deleted, std::string("unknown"), " " + mine}) {
        // A raw space cannot stand in a request target, so it is sent as %20; the answer quotes
        // the decoded id.
        const std::string path = id.front() == ' ' ? "%20" + id.substr(1) : id;
        auto r = call("GET", "/api/v1/claims/" + path);
        EXPECT_EQ(r.status, 404u) << id;
        EXPECT_EQ(r.body, not_found("Claim not found: " + id));
    }
    // A bad token is refused with 401 before visibility comes into it, even for a claim that
    // exists.
    EXPECT_EQ(call("GET", "/api/v1/claims/" + mine, nullptr, "not-a-token").status, 401u);
    // A workspace claim of another member of the vault reads in full.
    const auto member = add_member("editor");
    EXPECT_EQ(get_claim(mine, member.token)["statement"], "mine");
}

TEST_F(ClaimRoutes, ListPagesNewestFirstWithATotal) {
    // 205 claims asserted a minute apart, plus one deleted and one of another vault.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 204) "
        "INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id, asserted_at) "
        "SELECT 'c' || printf('%03d', i), ?, 'belief', 'b' || i, ?, strftime('%Y-%m-%dT%H:%M:00+00:00', "
        "'2024-01-01', '+' || i || ' minutes') FROM n",
        account.vault_id, account.user_id);
    // c204 has the latest time of the series, so a deleted claim that leaked into the list would
    // come first. Removing it leaves 204 claims with c203 at the head.
    exec("UPDATE claim SET deleted_at = datetime('now') WHERE claim_id = 'c204'");
    // Asserted now, later than the 2024 series, so it too would take first place if the vault
    // filter failed.
    new_claim("elsewhere", "belief", server.create_account().token);

    struct Case {
        std::string query;
        std::size_t items;
        std::string first;  // claim id of the first item, when any
    };
    // The limit defaults to 50 and is held between 1 and 200: 0 and -5 give one item, 1000 gives
    // 200. A negative offset counts as 0, and offset 3 skips c203, c202 and c201, so c200 leads.
    // Blank filters and unknown parameters are ignored, while project_id=none is taken as an id
    // that matches nothing.
    const Case cases[] = {
        {"", 50, "c203"},
        {"?limit=0", 1, "c203"},
        {"?limit=-5", 1, "c203"},
        {"?limit=1000", 200, "c203"},
        {"?limit=2&offset=-3", 2, "c203"},
        {"?limit=2&offset=3", 2, "c200"},
        {"?offset=500", 0, ""},
        {"?kind=%20Belief%20&scope=&verification_state=", 50, "c203"},
        {"?project_id=%20%20", 50, "c203"},
        {"?project_id=none", 0, ""},
        {"?unknown=1", 50, "c203"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/claims" + c.query);
        ASSERT_EQ(r.status, 200u) << c.query << r.body.substr(0, 200);
        const Json page = r.json();
        EXPECT_EQ(members(page), (std::vector<std::string>{"items", "total"})) << c.query;
        EXPECT_EQ(page["items"].size(), c.items) << c.query;
        // The total counts what matches the filters, not the page: an offset of 500 gives no items
        // but still 204.
        EXPECT_EQ(page["total"], c.query == "?project_id=none" ? 0 : 204) << c.query;
        if (!c.first.empty()) {
            EXPECT_EQ(page["items"][0]["claim_id"], c.first) << c.query;
        }
    }
}

// Makes three claims that differ in kind, scope, project and state, so that each single filter
// picks exactly one of them.
TEST_F(ClaimRoutes, ListFilters) {
    const std::string project = add_project(account.vault_id);
    const std::string e = add_entity(account.vault_id, "E");
    const std::string fact = create_claim(
        Json{{"claim_kind", "fact"},
             {"statement", "f"},
             {"evidence", Json::array({Json{{"source_type", "web"}, {"source_id", "x"}, {"snippet_text", "q"}}})},
             {"entity_ids", Json::array({Json{{"entity_id", e}}})}})["claim_id"];
    const std::string in_project = create_claim(
        Json{{"claim_kind", "belief"}, {"statement", "p"}, {"scope", "project"}, {"project_id", project}})["claim_id"];
    const std::string disputed = new_claim("d", "principle");
    // New claims start as unverified, so the state has to be set with a PATCH before the filter
    // can find it.
    ASSERT_EQ(call("PATCH", "/api/v1/claims/" + disputed, Json{{"verification_state", "disputed"}}).status, 200u);

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Filter values are trimmed and matched without regard to case. Filters combine with AND: the
    // only belief is in a project, so adding scope=workspace leaves nothing.
    const Case cases[] = {
        {"?kind=FACT", {fact}},
        {"?scope=PROJECT", {in_project}},
        {"?project_id=%20" + project + "%20", {in_project}},
        {"?verification_state=Disputed", {disputed}},
        {"?kind=belief&scope=workspace", {}},
    };
    for (const auto& c : cases) {
        const Json page = call("GET", "/api/v1/claims" + c.query).json();
        std::vector<std::string> ids;
        for (const auto& item : page["items"]) ids.push_back(item["claim_id"]);
        EXPECT_EQ(ids, c.ids) << c.query;
        EXPECT_EQ(page["total"], c.ids.size()) << c.query;
    }
    // Listed claims carry their children in the shape of a single read.
    const Json listed = call("GET", "/api/v1/claims?kind=fact").json()["items"][0];
    EXPECT_EQ(listed, get_claim(fact));
    EXPECT_EQ(listed["evidence"].size(), 1u);
    EXPECT_EQ(listed["entity_links"].size(), 1u);

    struct Refusal {
        std::string query;
        unsigned status;
        std::string answer;
    };
    // Filter refusals quote the value trimmed and lower-cased, and when kind and scope are both
    // bad, kind is reported. 2147483648 is one past the largest signed 32-bit number, so it fails
    // while being read, whereas 1000 is read and then reduced.
    const Refusal refusals[] = {
        {"?kind=opinion", 400, bad_request("Invalid kind filter: opinion")},
        {"?kind=%20Opinion&scope=team", 400, bad_request("Invalid kind filter: opinion")},
        {"?scope=Team", 400, bad_request("Invalid scope filter: team")},
        {"?verification_state=pending", 400, bad_request("Invalid verification_state filter: pending")},
        {"?limit=2147483648", 400, "Failed to deserialize query string: "},
        {"?limit=ten", 400, "Failed to deserialize query string: "},
        {"?limit=", 400, "Failed to deserialize query string: "},
        {"?limit=1&limit=2", 400, "Failed to deserialize query string: "},
    };
    for (const auto& c : refusals) {
        auto r = call("GET", "/api/v1/claims" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << c.query << " -> " << r.body;
    }
}

// Deletion marks the claim and keeps its rows, while every claim route then treats it as missing.
// Only the owner may do it.
TEST_F(ClaimRoutes, DeleteIsSoftAndOwnerOnly) {
    const std::string e = add_entity(account.vault_id, "E");
    const std::string claim = create_claim(
        Json{{"claim_kind", "fact"},
             {"statement", "f"},
             {"evidence", Json::array({Json{{"source_type", "web"}, {"source_id", "x"}, {"snippet_text", "q"}}})},
             {"entity_ids", Json::array({Json{{"entity_id", e}}})}})["claim_id"];
    const std::string successor_named = new_claim("named as successor");
    const std::string follower = new_claim("follower");
    ASSERT_EQ(call("PATCH", "/api/v1/claims/" + follower, Json{{"superseded_by_id", successor_named}}).status, 200u);

    // An editor of the vault can see the claim and so is told 403; a claim of a different vault
    // answers 404, since its existence is not admitted.
    const auto member = add_member("editor");
    auto refused = call("DELETE", "/api/v1/claims/" + claim, nullptr, member.token);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, forbidden("Only the claim owner can delete this claim"));
    auto foreign = call("DELETE", "/api/v1/claims/" + new_claim("x", "belief", server.create_account().token));
    EXPECT_EQ(foreign.status, 404u);

    auto done = call("DELETE", "/api/v1/claims/" + claim);
    ASSERT_EQ(done.status, 200u);
    EXPECT_EQ(done.body, R"({"success":true})");
    // SQLite evaluates the comparison to 1 only if both times are set and equal; with deleted_at
    // still null it would give null.
    EXPECT_EQ(text("SELECT deleted_at = updated_at FROM claim WHERE claim_id = ?", claim), "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_evidence WHERE claim_id = ?", claim), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link WHERE claim_id = ?", claim), 1);
    const std::string gone = not_found("Claim not found: " + claim);
    EXPECT_EQ(call("GET", "/api/v1/claims/" + claim).body, gone);
    // Even an empty change, which would alter nothing, must report the claim as gone instead of
    // succeeding.
    EXPECT_EQ(call("PATCH", "/api/v1/claims/" + claim, Json::object()).body, gone);
    EXPECT_EQ(call("PUT", "/api/v1/claims/" + claim + "/evidence", Json::array()).body, gone);
    EXPECT_EQ(call("PUT", "/api/v1/claims/" + claim + "/entity-links", Json::array()).body, gone);
    EXPECT_EQ(call("DELETE", "/api/v1/claims/" + claim).body, gone);
    // The two left are the named successor and its follower; the claim made by the other account
    // lies outside this vault.
    EXPECT_EQ(call("GET", "/api/v1/claims").json()["total"], 2);

    // A claim named as another's successor can go; the other keeps the link, and the gone
    // claim is no longer accepted as a successor.
    ASSERT_EQ(call("DELETE", "/api/v1/claims/" + successor_named).status, 200u);
    EXPECT_EQ(get_claim(follower)["superseded_by_id"], successor_named);
    // The follower already holds this value, yet sending it again is checked afresh and refused.
    auto again = call("PATCH", "/api/v1/claims/" + follower, Json{{"superseded_by_id", successor_named}});
    EXPECT_EQ(again.body, bad_request("Invalid superseded_by_id: " + successor_named));
}

// A viewer's writes are refused on every claim route, whatever the request, while single reads,
// lists and the opinion profile stay open.
TEST_F(ClaimRoutes, AViewerReadsButCannotWrite) {
    const std::string claim = new_claim("shared");
    const auto viewer = add_member("viewer");
    const std::string refusal = forbidden("Viewers cannot change this vault");
    struct Case {
        const char* method;
        std::string target;
        Json body;
    };
    // The claim belongs to the account, not the viewer, so DELETE could also be refused for
    // ownership. Expecting the viewer refusal for it fixes which of the two is reported.
    const Case writes[] = {
        {"POST", "/api/v1/claims", Json{{"claim_kind", "fact"}, {"statement", "s"}}},
        {"PATCH", "/api/v1/claims/" + claim, Json{{"statement", "changed"}}},
        {"DELETE", "/api/v1/claims/" + claim, nullptr},
        {"PUT", "/api/v1/claims/" + claim + "/evidence", Json::array()},
        {"PUT", "/api/v1/claims/" + claim + "/entity-links", Json::array()},
    };
    for (const auto& c : writes) {
        auto r = call(c.method, c.target, c.body, viewer.token);
        EXPECT_EQ(r.status, 403u) << c.method << " " << c.target;
        EXPECT_EQ(r.body, refusal) << c.method << " " << c.target;
    }
    EXPECT_EQ(get_claim(claim, viewer.token)["statement"], "shared");
    EXPECT_EQ(call("GET", "/api/v1/claims", nullptr, viewer.token).json()["total"], 1);
    EXPECT_EQ(call("GET", "/api/v1/claims/opinion-profile", nullptr, viewer.token).status, 200u);
    // Only the claim made in the setup is there, so the refused POST stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim"), 1);
}

// Sharing a vault gives no access to a personal claim: other members get the answers they would
// get for a claim that does not exist.
TEST_F(ClaimRoutes, PersonalClaimsStayWithTheirOwner) {
    const std::string personal =
        create_claim(Json{{"claim_kind", "belief"}, {"statement", "private"}, {"scope", "personal"}})["claim_id"];
    const std::string shared = new_claim("shared");
    const auto member = add_member("editor");
    // The member needs a claim of their own, so that the successor checks below can fail only
    // because of the claim they name.
    const std::string member_claim = new_claim("member's", "belief", member.token);

    // The owner sees it like any claim.
    EXPECT_EQ(get_claim(personal)["scope"], "personal");
    EXPECT_EQ(call("GET", "/api/v1/claims").json()["total"], 3);

    // Another member meets it nowhere: reads, list items and totals, writes, successor.
    const std::string missing = not_found("Claim not found: " + personal);
    EXPECT_EQ(call("GET", "/api/v1/claims/" + personal, nullptr, member.token).body, missing);
    const Json page = call("GET", "/api/v1/claims?scope=personal", nullptr, member.token).json();
    EXPECT_EQ(page["items"], Json::array());
    // The total must leave the claim out as well, since a count of 1 beside an empty list would
    // reveal it.
    EXPECT_EQ(page["total"], 0);
    EXPECT_EQ(call("GET", "/api/v1/claims", nullptr, member.token).json()["total"], 2);
    EXPECT_EQ(call("PATCH", "/api/v1/claims/" + personal, Json{{"statement", "x"}}, member.token).body, missing);
    // The answer is not found, not the 403 for a workspace claim owned by someone else, because
    // that 403 would confirm that the claim exists.
    EXPECT_EQ(call("DELETE", "/api/v1/claims/" + personal, nullptr, member.token).body, missing);
    EXPECT_EQ(call("PUT", "/api/v1/claims/" + personal + "/evidence", Json::array(), member.token).body, missing);
    EXPECT_EQ(call("PUT", "/api/v1/claims/" + personal + "/entity-links", Json::array(), member.token).body, missing);
    auto successor =
        call("PATCH", "/api/v1/claims/" + member_claim, Json{{"superseded_by_id", personal}}, member.token);
    // The wording is the same as for a deleted successor, so it gives no hint that the id is in
    // use.
    EXPECT_EQ(successor.body, bad_request("Invalid superseded_by_id: " + personal));
    // A workspace claim of the same owner is visible and may be named as successor.
    EXPECT_EQ(call("PATCH", "/api/v1/claims/" + member_claim, Json{{"superseded_by_id", shared}}, member.token).status,
              200u);
    EXPECT_EQ(get_claim(personal)["statement"], "private");
}

}  // namespace
}  // namespace lumeth::claims_test
