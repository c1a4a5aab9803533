// PUT /api/v1/claims/:claim_id/evidence and /entity-links: whole-list replacement in one
// transaction, with the limits, the repeat and role rules, and the owner test.
#include "claims_fixture.h"

namespace lumeth::claims_test {
namespace {

// Supplies three members for a valid item; the refusal test shows that leaving out source_id is
// answered with 422. The default snippet is for tests where only the source matters.
Json evidence_item(const std::string& source_id, const std::string& snippet = "quote") {
    return Json{{"source_type", "web"}, {"source_id", source_id}, {"snippet_text", snippet}};
}

// Each test starts with a claim that already has one evidence item and one entity link, so a
// replacement always has something to remove and a refusal something to keep. Members are
// initialised in declaration order, and the claim's request uses e1, so the entities must stay
// above it.
class ClaimChildren : public ClaimsFixture {
protected:
    std::string e1 = add_entity(account.vault_id, "One");
    std::string e2 = add_entity(account.vault_id, "Two");
    std::string claim = create_claim(Json{{"claim_kind", "belief"},
                                          {"statement", "with children"},
                                          {"evidence", Json::array({evidence_item("old")})},
                                          {"entity_ids", Json::array({Json{{"entity_id", e1}}})}})["claim_id"];

    // An empty id stands for the fixture's claim. An empty token is passed on as it is, and the
    // cases rely on it acting for the claim's owner.
    HttpResponse put(const std::string& what, const Json& body, const std::string& id = {},
                     const std::string& token = {}) const {
        return call("PUT", "/api/v1/claims/" + (id.empty() ? claim : id) + "/" + what, body, token);
    }
    std::string updated_at() const { return *text("SELECT updated_at FROM claim WHERE claim_id = ?", claim); }
    // Moves the claim's time far into the past, so a later change is visible even if it falls in
    // the same clock tick as the claim's creation.
    void age_claim() const {
        exec("UPDATE claim SET updated_at = '2020-01-01T00:00:00+00:00' WHERE claim_id = ?", claim);
    }
};

TEST_F(ClaimChildren, EvidenceIsReplacedInRequestOrder) {
    age_claim();
    Json items = Json::array();
    // Twenty items are exactly the limit and must pass; the refusal test sends 21.
    for (int i = 0; i < 20; ++i) items.push_back(evidence_item("s" + std::to_string(i)));
    // The snippet sits at the limit in characters, though each takes three bytes in UTF-8, so a
    // limit counted in bytes would refuse it.
    items[3] = evidence_item("s3", chars("한", 5000));
    items[4]["ordinal"] = 99;  // ignored: ordinals come from positions
    // Empty text and a null chunk_id are accepted: the members have to be there, but need no
    // content.
    items[5] = Json{{"source_type", ""}, {"source_id", "x"}, {"snippet_text", ""}, {"chunk_id", nullptr}};
    items[6] = items[7];  // two identical items stay two rows
    auto r = put("evidence", items);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json answer = r.json();
    ASSERT_EQ(answer.size(), 20u);
    EXPECT_EQ(answer[6]["source_id"], answer[7]["source_id"]);
    EXPECT_NE(answer[6]["evidence_id"], answer[7]["evidence_id"]);
    EXPECT_EQ(answer[5]["source_type"], "");
    EXPECT_EQ(get_claim(claim)["evidence"], answer);
    EXPECT_EQ(rows.texts("SELECT source_id FROM claim_evidence WHERE claim_id = ? ORDER BY ordinal", claim).front(),
              "s0");
    // Twenty positions counted from 0 end at 19; had the ordinal sent with item 4 been kept, the
    // maximum would be 99.
    EXPECT_EQ(count("SELECT MAX(ordinal) FROM claim_evidence WHERE claim_id = ?", claim), 19);
    EXPECT_NE(updated_at(), "2020-01-01T00:00:00+00:00");
    // The new rows and the claim get the same timestamp, so one reading of the clock must serve
    // the whole replacement.
    EXPECT_EQ(*text("SELECT created_at FROM claim_evidence WHERE claim_id = ? LIMIT 1", claim), updated_at());

    // Every replacement gives new ids; an empty list clears.
    const Json again = put("evidence", items).json();
    EXPECT_NE(again[0]["evidence_id"], answer[0]["evidence_id"]);
    // Aged again, so that clearing the list has to prove for itself that it touches the claim.
    age_claim();
    auto cleared = put("evidence", Json::array());
    EXPECT_EQ(cleared.body, "[]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_evidence WHERE claim_id = ?", claim), 0);
    EXPECT_NE(updated_at(), "2020-01-01T00:00:00+00:00");

    // A superseded claim takes a replacement like any other.
    ASSERT_EQ(call("PATCH", "/api/v1/claims/" + claim, Json{{"verification_state", "superseded"}}).status, 200u);
    EXPECT_EQ(put("evidence", Json::array({evidence_item("late")})).status, 200u);
}

TEST_F(ClaimChildren, EvidenceRefusalsKeepTheOldList) {
    // The two outsiders are answered differently: an editor of the same vault gets 403, while for
    // a claim made by an unrelated account the answer is the same 404 as for an id that does not
    // exist.
    const auto member = add_member("editor");
    const std::string foreign = new_claim("foreign", "belief", server.create_account().token);
    Json too_many = Json::array();
    for (int i = 0; i < 21; ++i) too_many.push_back(evidence_item("x"));
    struct Case {
        Json body;
        std::string id;  // empty: the fixture's claim
        std::string token;
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        // The limits come before the claim is looked up.
        {too_many, "no-such", "", 400, bad_request("Too many evidence items (max 20)")},
        {Json::array({evidence_item("a"), evidence_item("b", chars("x", 5001))}), "", "", 400,
         bad_request("Evidence snippet too long (max 5000 characters)")},
        {Json::array(), "no-such", "", 404, not_found("Claim not found: no-such")},
        {Json::array(), foreign, "", 404, not_found("Claim not found: " + foreign)},
        {Json::array(), "", member.token, 403, forbidden("Only the claim owner can replace claim evidence")},
        // An insert that fails after the delete rolls the delete back.
        {Json::array({evidence_item("a"), evidence_item("b", "refuse me")}), "", "", 500, kInternal},
    };
    // The trigger refuses only the second item of its case, so "a" has already gone in when the
    // failure comes. The rollback must remove it as well as bring back the deleted "old".
    exec(
        "CREATE TRIGGER refuse_evidence BEFORE INSERT ON claim_evidence WHEN NEW.snippet_text = 'refuse me' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The whole claim is compared before and after, so a refusal that touched anything else the
    // read returns would fail too.
    const Json before = get_claim(claim);
    for (const auto& c : cases) {
        auto r = put("evidence", c.body, c.id, c.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(get_claim(claim), before);

    struct Raw {
        std::string body;
        unsigned status;
    };
    // An object instead of a list, a missing source_id and a number where text belongs are valid
    // JSON of the wrong shape, hence 422; the unfinished "[" cannot be parsed, hence 400. These
    // answers are plain text.
    for (const Raw& c : {Raw{R"({"source_type":"web","source_id":"x","snippet_text":"q"})", 422},
                         Raw{R"([{"source_type":"web","snippet_text":"q"}])", 422},
                         Raw{R"([{"source_type":"web","source_id":1,"snippet_text":"q"}])", 422}, Raw{"[", 400}}) {
        auto r = call_raw("PUT", "/api/v1/claims/" + claim + "/evidence", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(get_claim(claim), before);
}

TEST_F(ClaimChildren, LinksAreReplacedWithNormalisedRoles) {
    // This entity is created with the extra flag set and can still be linked, unlike one from
    // another account's vault.
    const std::string hidden = add_entity(account.vault_id, "Hidden", true);
    age_claim();
    // A missing or null role becomes "related", and a given one is trimmed and lower-cased, so "
    // Subject " is stored as "subject". The last item shows that a link may also be sent as an
    // array of id and role. Linking e1 twice is fine because the roles differ.
    auto r =
        put("entity-links", Json::array({Json{{"entity_id", e1}}, Json{{"entity_id", e1}, {"role", " Subject "}},
                                         Json{{"entity_id", e2}, {"role", nullptr}}, Json::array({hidden, "OBJECT"})}));
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json links = r.json();
    ASSERT_EQ(links.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {e1, "related"}, {e1, "subject"}, {e2, "related"}, {hidden, "object"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(links[i]["entity_id"], expected[i].first);
        EXPECT_EQ(links[i]["role"], expected[i].second);
    }
    EXPECT_EQ(get_claim(claim)["entity_links"].size(), 4u);
    EXPECT_NE(updated_at(), "2020-01-01T00:00:00+00:00");

    // The pair of e1 and "related" was already there, yet it gets a new link_id, so link ids do
    // not survive a replacement.
    const Json again = put("entity-links", Json::array({Json{{"entity_id", e1}}})).json();
    EXPECT_NE(again[0]["link_id"], links[0]["link_id"]);
    EXPECT_EQ(put("entity-links", Json::array()).body, "[]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link WHERE claim_id = ?", claim), 0);
}

TEST_F(ClaimChildren, LinkRefusalsKeepTheOldList) {
    const auto member = add_member("editor");
    // The entity exists, but in another account's vault, and is refused with the same text as an
    // id that is not known at all.
    const std::string foreign_entity = add_entity(server.create_account().vault_id, "Far");
    struct Case {
        Json body;
        std::string id;
        std::string token;
        unsigned status;
        std::string answer;
    };
    // Repeats are judged on normalised roles: a missing role and " RELATED" both mean "related".
    // "agent" and "Agent" are reported as a repeat although neither is an allowed role. A blank
    // role is an error and does not fall back to "related", and entity ids are not trimmed, so e1
    // with a trailing space is unknown. Several lists begin with a valid e2, which must not be
    // kept when a later item fails.
    const Case cases[] = {
        // The repeat test comes first, before the claim and the roles are looked at.
        {Json::array({Json{{"entity_id", "e9"}}, Json{{"entity_id", "e9"}, {"role", " RELATED"}}}), "no-such", "", 400,
         bad_request("Duplicate entity link: entity_id=e9 role=related")},
        {Json::array({Json{{"entity_id", e1}, {"role", "agent"}}, Json{{"entity_id", e1}, {"role", "Agent"}}}), "", "",
         400, bad_request("Duplicate entity link: entity_id=" + e1 + " role=agent")},
        {Json::array({Json{{"entity_id", e2}}, Json{{"entity_id", e1}, {"role", "subjects"}}}), "", "", 400,
         bad_request("entity role must be one of: subject, object, related")},
        {Json::array({Json{{"entity_id", e2}}, Json{{"entity_id", e1}, {"role", "  "}}}), "", "", 400,
         bad_request("entity role must be one of: subject, object, related")},
        {Json::array({Json{{"entity_id", e2}}, Json{{"entity_id", foreign_entity}}}), "", "", 400,
         bad_request("Invalid entity_id: " + foreign_entity)},
        {Json::array({Json{{"entity_id", e1 + " "}}}), "", "", 400, bad_request("Invalid entity_id: " + e1 + " ")},
        {Json::array({Json{{"entity_id", "nothing"}}}), "", "", 400, bad_request("Invalid entity_id: nothing")},
        {Json::array(), "no-such", "", 404, not_found("Claim not found: no-such")},
        {Json::array(), "", member.token, 403, forbidden("Only the claim owner can replace claim entity links")},
    };
    const Json before = get_claim(claim);
    for (const auto& c : cases) {
        auto r = put("entity-links", c.body, c.id, c.token);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(get_claim(claim), before);
    // Without entity_id the item does not fit the request's shape, so it ends in 422 instead of
    // the 400 given for an id that is present but invalid.
    auto missing = call_raw("PUT", "/api/v1/claims/" + claim + "/entity-links", R"([{"role":"subject"}])");
    EXPECT_EQ(missing.status, 422u);
    EXPECT_EQ(get_claim(claim), before);
}

}  // namespace
}  // namespace lumeth::claims_test
