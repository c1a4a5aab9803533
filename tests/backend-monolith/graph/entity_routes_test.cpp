// The entity routes over HTTP: creation, detail, update under the revision check,
// deletion with everything that hangs on an entity, visibility, graph anchors and aliases;
// with their answers' member order, their refusals, the journal of hand edits, and who may
// see and change what (another vault's entity is a missing one; a viewer may only read).
#include <algorithm>
#include <thread>

#include "graph_fixture.h"

namespace lumeth::graph_test {
namespace {

// EntityRoutes adds nothing to GraphFixture, so every helper used below without a declaration
// comes from there. Several tests count whole tables without a filter, so each one relies on
// starting from a store that holds no entities.
class EntityRoutes : public GraphFixture {};

// The answer carries nothing but the id, so the test reads the stored rows directly with SQL to
// see what the request wrote: the entity, its first alias and the journal entry.
TEST_F(EntityRoutes, CreateStoresTheTrimmedNameWithItsFirstAliasAndJournalsIt) {
    // Only the outer whitespace is to go: the two leading spaces and the trailing space and tab
    // are dropped, while the double space between the two words stays, giving "Ada  Lovelace".
    auto r = call("POST", "/api/v1/entities", Json{{"canonical_name", "  Ada  Lovelace \t"}, {"entity_type", "person"}});
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(members(r.json()), std::vector<std::string>{"entity_id"});
    const std::string id = r.json()["entity_id"];
    // Joining the columns with || checks them in one comparison. In SQLite the result is NULL as
    // soon as one operand is NULL, so a column left unset fails the test too. The expected text
    // reads as revision 1, not hidden, ds_kind thought, not an anchor.
    EXPECT_EQ(text("SELECT canonical_name || '|' || entity_type || '|' || vault_id || '|' || revision || '|' || "
                   "is_hidden || '|' || ds_kind || '|' || is_graph_anchor FROM entity WHERE entity_id = ?",
                   id),
              "Ada  Lovelace|person|" + account.vault_id + "|1|0|thought|0");
    // The first alias repeats the trimmed name, not the text as sent, and counts as verified.
    // Aliases added later through their own route start unverified unless the request says
    // otherwise.
    EXPECT_EQ(text("SELECT alias_text || '|' || language_code || '|' || is_verified FROM entity_alias WHERE entity_id = ?",
                   id),
              "Ada  Lovelace|en|1");
    // The payload is compared as text, so the order of its members and the lack of spaces matter
    // as much as the values. It holds the trimmed name as well.
    EXPECT_EQ(text("SELECT target_type || '|' || override_payload FROM user_override WHERE target_id = ?", id),
              R"(entity|{"action":"create","canonical_name":"Ada  Lovelace","entity_type":"person"})");
    // The timestamp must carry an explicit UTC offset; a bare date and time would fail here.
    EXPECT_NE(text("SELECT created_at FROM entity WHERE entity_id = ?", id)->find("+00:00"), std::string::npos);

    // Names are not unique.
    EXPECT_NE(create_entity("Ada  Lovelace", "person"), id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE canonical_name = 'Ada  Lovelace'"), 2);
}

// Each row is one request with its expected status and answer. The rows also pin the order in
// which the checks run, so moving a check in the route can change an answer even when the request
// is still refused.
TEST_F(EntityRoutes, CreateRefusals) {
    const auto viewer = add_member("viewer");
    const auto vaultless = server.create_account();
    // Without a user_vault row the account can still sign its requests but has no vault to write
    // to, which is what the 404 row below needs.
    exec("DELETE FROM user_vault WHERE user_id = ?", vaultless.user_id);
    struct Case {
        Json body;
        std::string token;
        unsigned status;
        std::string answer;  // an AppError body, or the start of a plain-text refusal
    };
    // The same blank name gets a 400 from the usual account but a 404 from the one without a
    // vault, so the vault is looked up before the trimmed name is checked. Length is measured
    // before trimming: a space, 499 letters and a space make 501 and are refused, though 499 would
    // remain. Type words are case-sensitive, and an unknown or absent one fails while the body is
    // parsed, hence 422 and not 400.
    const Case cases[] = {
        {Json{{"canonical_name", ""}, {"entity_type", "person"}}, "", 400, bad_request("canonical_name is required")},
        {Json{{"canonical_name", "   "}, {"entity_type", "person"}}, "", 400, bad_request("Entity name cannot be empty")},
        {Json{{"canonical_name", "   "}, {"entity_type", "person"}}, vaultless.token, 404,
         not_found("User has no vault")},
        {Json{{"canonical_name", chars("x", 501)}, {"entity_type", "person"}}, "", 400,
         bad_request("canonical_name exceeds maximum length of 500 characters")},
        {Json{{"canonical_name", " " + chars("x", 499) + " "}, {"entity_type", "person"}}, "", 400,
         bad_request("canonical_name exceeds maximum length of 500 characters")},
        {Json{{"canonical_name", "X"}, {"entity_type", "Person"}}, "", 422, "Failed to deserialize the JSON body"},
        {Json{{"canonical_name", "X"}, {"entity_type", "gadget"}}, "", 422, "Failed to deserialize the JSON body"},
        {Json{{"canonical_name", "X"}}, "", 422, "Failed to deserialize the JSON body"},
        {Json{{"canonical_name", "X"}, {"entity_type", "person"}}, viewer.token, 403,
         error_body("FORBIDDEN", "Forbidden: Viewers cannot change this vault")},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/entities", c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Only as much of the body as the expected text covers is compared, which lets the parse
        // refusals be named by their opening words without fixing the detail that follows.
        EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
    }
    // The count spans all vaults, so a refused request that had written a row anywhere would show.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 0);
    // The letter takes two bytes in UTF-8, so 500 of them are 1000 bytes. That they are accepted
    // shows the limit counts characters, not bytes.
    EXPECT_FALSE(create_entity(chars("\xc3\xa9", 500)).empty());
}

// The test reads the detail twice: fresh, with the one alias that creation made and no mentions,
// and again after more mentions than one answer will list.
TEST_F(EntityRoutes, DetailListsAliasesAndTheNewestLiveMentions) {
    const std::string id = create_entity("Kyoto", "place");
    auto detail = get_entity(id);
    // Comparing vectors checks the order of the members as well as their presence; the same holds
    // for the other member lists in these tests.
    EXPECT_EQ(members(detail), (std::vector<std::string>{"entity_id", "canonical_name", "entity_type", "vault_id",
                                                         "aliases", "mentions", "mention_count", "created_at",
                                                         "revision"}));
    EXPECT_EQ(detail["entity_type"], "place");
    EXPECT_EQ(detail["revision"], 1);
    ASSERT_EQ(detail["aliases"].size(), 1u);
    EXPECT_EQ(members(detail["aliases"][0]),
              (std::vector<std::string>{"alias_id", "alias_text", "language_code", "is_verified"}));
    EXPECT_EQ(detail["aliases"][0]["is_verified"], true);
    EXPECT_EQ(detail["mentions"], Json::array());
    EXPECT_EQ(detail["mention_count"], 0);

    // 250 mentions in live notes, one in a deleted note, a source titled by its file name,
    // and a mention with a fenced quote.
    for (int i = 0; i < 250; ++i) mention(id, add_note(account.vault_id, "n" + std::to_string(i)).doc_id);
    // This mention is newer than the 250 before it, so if deleted documents were not filtered out
    // it would take the second place in the list, where n249 is expected.
    const Doc gone = add_note(account.vault_id);
    mention(id, gone.doc_id);
    delete_document(gone.doc_id);
    // The source has no title, so its doc_title has to fall back to the file name.
    const Doc file = add_source(account.vault_id, std::nullopt, "paper.pdf", "https://example.test/p");
    // The quote holds a code fence, line breaks and runs of spaces. The snippet expected below,
    // "Kyoto is old", has lost the fence marks and has each run of whitespace reduced to one
    // space.
    mention(id, file.doc_id, file.version_id, add_anchor(file, "```\nKyoto\n```   is   old"));
    detail = get_entity(id);
    // 250 notes and the source make 251; the mention in the deleted note is not counted.
    EXPECT_EQ(detail["mention_count"], 251);
    // The list stops at 200 while mention_count does not, so the count must not be taken from the
    // length of the list.
    ASSERT_EQ(detail["mentions"].size(), 200u);
    const Json newest = detail["mentions"][0];
    EXPECT_EQ(members(newest), (std::vector<std::string>{"mention_id", "doc_id", "doc_type", "doc_version_id",
                                                         "anchor_id", "doc_title", "quote_snippet"}));
    EXPECT_EQ(newest["doc_id"], file.doc_id);
    EXPECT_EQ(newest["doc_type"], "source");
    EXPECT_EQ(newest["doc_title"], "paper.pdf");
    EXPECT_EQ(newest["quote_snippet"], "Kyoto is old");
    EXPECT_EQ(detail["mentions"][1]["doc_title"], "n249");
    // This mention was made with a document alone. The optional members are still present in the
    // answer, as nulls, so a client can rely on the same shape for each mention.
    for (const char* absent : {"doc_version_id", "anchor_id", "quote_snippet"})
        EXPECT_TRUE(detail["mentions"][1][absent].is_null()) << absent;

    // A stored word outside the eight reads as other.
    rows.sql("PRAGMA ignore_check_constraints = 1; UPDATE entity SET entity_type = 'gadget' WHERE entity_id = '" + id +
             "'; PRAGMA ignore_check_constraints = 0;");
    // The word is mapped when the row is read; the row itself goes on holding gadget. The update
    // above had to switch off the CHECK constraints to store it, and switches them on again
    // afterwards.
    EXPECT_EQ(get_entity(id)["entity_type"], "other");
}

TEST_F(EntityRoutes, AnotherVaultsEntityIsAMissingOne) {
    const auto other = server.create_account();
    // add_entity stores the row without an alias, unlike create_entity, which goes through the
    // route. The count of zero aliases at the end depends on this.
    const std::string foreign = add_entity(other.vault_id, "Elsewhere");
    const std::string missing = new_uuid_v4();
    struct Route {
        std::string method;
        std::string suffix;
        Json body;
    };
    // Some rows carry a second reason to fail, to show that the entity is looked up first: the PUT
    // has a blank name, which would be a 400 on an entity of one's own, and the alias DELETE names
    // a random alias, yet both must report the entity as missing.
    const Route routes[] = {
        {"GET", "", nullptr},
        {"PUT", "", Json{{"canonical_name", "   "}}},
        {"DELETE", "", nullptr},
        {"PATCH", "/visibility", Json{{"hidden", true}}},
        {"POST", "/graph-anchor", nullptr},
        {"DELETE", "/graph-anchor", nullptr},
        {"POST", "/aliases", Json{{"alias", "x"}}},
        {"DELETE", "/aliases/" + new_uuid_v4(), nullptr},
        {"GET", "/relations", nullptr},
        {"GET", "/alias-suggestions", nullptr},
    };
    for (const auto& route : routes)
        for (const std::string& id : {foreign, missing}) {
            auto r = call(route.method, "/api/v1/entities/" + id + route.suffix, route.body);
            EXPECT_EQ(r.status, 404u) << route.method << route.suffix;
            // Apart from the id that was asked for, the text is the same for a foreign entity and
            // for one that does not exist, so the answer does not tell a caller that the id is in
            // use elsewhere.
            EXPECT_EQ(r.body, not_found("Entity not found: " + id)) << route.method << route.suffix;
        }
    // The name followed by two zeros means not renamed, not hidden and not anchored, so none of
    // the refused writes got through before the 404.
    EXPECT_EQ(text("SELECT canonical_name || is_hidden || is_graph_anchor FROM entity WHERE entity_id = ?", foreign),
              "Elsewhere00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_alias"), 0);
}

// The steps run in order on one entity, and each starts from the revision the last one left.
// Adding or moving a step therefore means renumbering those after it.
TEST_F(EntityRoutes, UpdateIsACompareAndSetOnTheRevision) {
    const std::string id = create_entity("Rust", "technology");
    const std::string path = "/api/v1/entities/" + id;
    // Creation wrote a journal entry of its own; clearing it leaves only the updates for the
    // comparison at the end.
    exec("DELETE FROM user_override");
    struct Step {
        Json body;
        unsigned status;
        std::string answer;
        std::string stored;  // name|type|revision afterwards
    };
    // The revision rises when a request names a field, not when a value changes: sending the
    // stored name and type again takes it from 3 to 4, while an empty object, nulls, or a matching
    // expected_revision alone leave it. Unlike creation, an update stores the name untrimmed, so "
    // Rust lang " keeps its spaces, though a name of nothing but whitespace is refused. 3000000000
    // is above the 32-bit maximum of 2147483647 and fails while the body is parsed.
    const Step steps[] = {
        {Json::object(), 200, R"({"success":true,"revision":1})", "Rust|technology|1"},
        {Json{{"canonical_name", nullptr}, {"entity_type", nullptr}}, 200, R"({"success":true,"revision":1})",
         "Rust|technology|1"},
        {Json{{"canonical_name", " Rust lang "}}, 200, R"({"success":true,"revision":2})", " Rust lang |technology|2"},
        {Json{{"entity_type", "concept"}}, 200, R"({"success":true,"revision":3})", " Rust lang |concept|3"},
        {Json{{"expected_revision", 2}}, 409, conflict("Entity revision mismatch: expected 2, actual 3"),
         " Rust lang |concept|3"},
        {Json{{"expected_revision", 3}}, 200, R"({"success":true,"revision":3})", " Rust lang |concept|3"},
        {Json{{"canonical_name", " Rust lang "}, {"entity_type", "concept"}, {"expected_revision", 3}}, 200,
         R"({"success":true,"revision":4})", " Rust lang |concept|4"},
        {Json{{"canonical_name", "  \t"}}, 400, bad_request("canonical_name cannot be empty"), " Rust lang |concept|4"},
        {Json{{"canonical_name", chars("\xc3\xa9", 501)}}, 400,
         bad_request("canonical_name exceeds maximum length of 500 characters"), " Rust lang |concept|4"},
        {Json{{"canonical_name", chars("\xc3\xa9", 500)}}, 200, R"({"success":true,"revision":5})",
         chars("\xc3\xa9", 500) + "|concept|5"},
        {Json{{"entity_type", "Person"}}, 422, "Failed to deserialize", chars("\xc3\xa9", 500) + "|concept|5"},
        {Json{{"expected_revision", 3000000000LL}}, 422, "Failed to deserialize", chars("\xc3\xa9", 500) + "|concept|5"},
    };
    for (const auto& s : steps) {
        auto r = call("PUT", path, s.body);
        EXPECT_EQ(r.status, s.status) << s.body;
        if (s.status == 409) {
            // a refusal carries the entity as its GET answers it now
            EXPECT_EQ(members(r.json()), (std::vector<std::string>{"error", "current"})) << r.body;
            // Only the error part of the expected text is compared, since the answer to a stale
            // revision has a second member, current, beside it.
            EXPECT_EQ(r.json()["error"], Json::parse(s.answer)["error"]) << r.body;
            EXPECT_EQ(r.json()["current"], get_entity(id)) << r.body;
        } else {
            EXPECT_EQ(r.body.substr(0, s.answer.size()), s.answer) << s.body;
        }
        EXPECT_EQ(text("SELECT canonical_name || '|' || entity_type || '|' || revision FROM entity WHERE entity_id = ?",
                       id),
                  s.stored)
            << s.body;
    }
    // One override per accepted edit that named a field; nulls for the fields not named.
    EXPECT_EQ(rows.texts("SELECT override_payload FROM user_override ORDER BY rowid"),
              (std::vector<std::string>{R"({"action":"update","canonical_name":" Rust lang ","entity_type":null})",
                                        R"({"action":"update","canonical_name":null,"entity_type":"concept"})",
                                        R"({"action":"update","canonical_name":" Rust lang ","entity_type":"concept"})",
                                        R"({"action":"update","canonical_name":")" + chars("\xc3\xa9", 500) +
                                            R"(","entity_type":null})"}));
}

// Both requests expect revision 1, so whichever is applied second must find the revision already
// moved to 2. The test does not depend on which one that is.
TEST_F(EntityRoutes, OfTwoUpdatesFromOneRevisionOneWins) {
    const std::string id = create_entity("Go");
    // The vector has its full size before the threads start, so each thread assigns to its own
    // element and nothing is reallocated under them; no lock is needed.
    std::vector<HttpResponse> answers(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // The index is captured by value because the loop variable moves on while the thread
            // runs. The other captures are references, which stay valid because the threads are
            // joined before this scope ends.
            answers[static_cast<std::size_t>(i)] = call(
                "PUT", "/api/v1/entities/" + id, Json{{"canonical_name", "Go " + std::to_string(i)}, {"expected_revision", 1}});
        });
    for (auto& t : threads) t.join();
    // Either thread may win, so the answers are put in order of status: 200 comes first and 409
    // second.
    std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.status < b.status; });
    EXPECT_EQ(answers[0].status, 200u);
    ASSERT_EQ(answers[1].status, 409u);
    // Revision 2 means exactly one of the two edits was stored; two would have made it 3.
    EXPECT_EQ(count("SELECT revision FROM entity WHERE entity_id = ?", id), 2);
    // the one refused, whichever check refused it, says what is stored now
    EXPECT_EQ(answers[1].json()["current"], get_entity(id)) << answers[1].body;
}

TEST_F(EntityRoutes, AJournalThatCannotBeWrittenChangesNoAnswer) {
    // With the table gone each journal insert fails. The edits that follow must still be stored
    // and answered as usual, so a journal failure may neither undo the edit nor reach the client.
    exec("DROP TABLE user_override");
    const std::string id = create_entity("Journal-less");
    EXPECT_EQ(call("PUT", "/api/v1/entities/" + id, Json{{"entity_type", "event"}}).body,
              R"({"success":true,"revision":2})");
    EXPECT_EQ(call("POST", "/api/v1/entities/" + id + "/aliases", Json{{"alias", "JL"}}).status, 201u);
    // One alias came with the creation and one from the request just above, so both writes were
    // kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_alias WHERE entity_id = ?", id), 2);
}

TEST_F(EntityRoutes, DeleteTakesEverythingThatHangsOnTheEntity) {
    const std::string a = create_entity("A");
    const std::string b = create_entity("B");
    const std::string c = create_entity("C");
    const Doc note = add_note(account.vault_id);
    // Entity A is at the start of one relation and at the end of another, so the deletion has to
    // look at both ends. The third relation does not touch A and must survive with its evidence.
    const std::string out = create_relation(a, b);
    const std::string in = create_relation(c, a);
    const std::string kept = create_relation(b, c);
    cite(out, add_anchor(note));
    cite(in, add_anchor(note));
    cite(kept, add_anchor(note));
    mention(a, note.doc_id);
    // The claim links B and not A; a live claim's link to A would make the deletion be refused.
    const std::string claim = add_claim({{b, "object"}});
    // A relation elsewhere that names a deleted one as its successor.
    exec("UPDATE relation SET superseded_by_id = ?, superseded_at = '2024-01-02' WHERE relation_id = ?", out, kept);

    auto r = call("DELETE", "/api/v1/entities/" + a);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, kSuccess);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", a), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_alias WHERE entity_id = ?", a), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention"), 0);
    EXPECT_EQ(rows.texts("SELECT relation_id FROM relation"), std::vector<std::string>{kept});
    // Each of the three relations had one piece of evidence, so the one left belongs to the
    // relation that was kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence"), 1);
    EXPECT_EQ(rows.texts("SELECT entity_id FROM claim_entity_link WHERE claim_id = ?", claim), std::vector<std::string>{b});
    EXPECT_TRUE(text("SELECT superseded_by_id FROM relation WHERE relation_id = ?", kept) == std::nullopt);
    EXPECT_TRUE(foreign_key_violations().empty());
    EXPECT_EQ(orphans(), 0);
    // The entity related to the deleted one still answers, without the relation.
    EXPECT_EQ(get_entity(b)["canonical_name"], "B");
    EXPECT_EQ(call("GET", "/api/v1/entities/" + b + "/relations").json().size(), 1u);
    // Deleting twice is not answered as a success: the second request finds nothing and gets the
    // usual refusal for a missing entity.
    EXPECT_EQ(call("DELETE", "/api/v1/entities/" + a).body, not_found("Entity not found: " + a));
}

// The user's claim links are the user's own: an entity that a claim links is not deleted
// (nothing of it changes) until the claim lets it go.
TEST_F(EntityRoutes, DeleteRefusesAnEntityThatAClaimLinks) {
    const std::string a = create_entity("A");
    const std::string b = create_entity("B");
    const Doc note = add_note(account.vault_id);
    cite(create_relation(a, b), add_anchor(note));
    mention(a, note.doc_id);
    auto created = call("POST", "/api/v1/claims",
                        Json{{"claim_kind", "belief"},
                             {"statement", "A matters"},
                             {"entity_ids", Json::array({Json{{"entity_id", a}, {"role", "subject"}}})}});
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::string claim = created.json()["claim_id"];
    // Counts are taken across each table a deletion would touch, so comparing them before and
    // after shows a deletion that was refused only after some of its rows were gone.
    const auto state = [&]() {
        return std::vector<std::int64_t>{count("SELECT COUNT(*) FROM entity"), count("SELECT COUNT(*) FROM entity_alias"),
                                         count("SELECT COUNT(*) FROM entity_mention"),
                                         count("SELECT COUNT(*) FROM relation"),
                                         count("SELECT COUNT(*) FROM relation_evidence"),
                                         count("SELECT COUNT(*) FROM claim_entity_link WHERE entity_id = ?", a)};
    };
    const auto before = state();

    auto refused = call("DELETE", "/api/v1/entities/" + a);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, conflict("Entity is linked by claims"));
    EXPECT_EQ(state(), before);
    const Json links = call("GET", "/api/v1/claims/" + claim).json()["entity_links"];
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["entity_id"], a);

    // Unlinked by hand, it goes.
    ASSERT_EQ(call("PUT", "/api/v1/claims/" + claim + "/entity-links", Json::array()).status, 200u);
    EXPECT_EQ(call("DELETE", "/api/v1/entities/" + a).body, kSuccess);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", a), 0);
    // The claim itself outlives the entity it used to link.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim WHERE claim_id = ?", claim), 1);
    EXPECT_TRUE(foreign_key_violations().empty());
}

// A deleted claim lets its entities go: its links are no one's any more and leave with the
// entity; a live claim's link still refuses the deletion.
TEST_F(EntityRoutes, ADeletedClaimsLinksGoWithTheEntity) {
    // The lambda returns a string, so it cannot use ASSERT_EQ, which returns from its function
    // without a value. It uses EXPECT_EQ instead, and value() with a default yields an empty id
    // where the member is absent.
    const auto claim_linking = [&](const std::vector<std::string>& entities) {
        Json links = Json::array();
        for (const auto& e : entities) links.push_back(Json{{"entity_id", e}, {"role", "subject"}});
        auto created = call("POST", "/api/v1/claims",
                            Json{{"claim_kind", "belief"}, {"statement", "It matters"}, {"entity_ids", links}});
        EXPECT_EQ(created.status, 200u) << created.body;
        return created.json().value("claim_id", std::string());
    };
    const std::string a = create_entity("A");
    const std::string b = create_entity("B");
    // A is linked by this claim alone, while B is linked by both claims. Deleting this one
    // therefore frees A but not B.
    const std::string gone = claim_linking({a, b});
    const std::string live = claim_linking({b});
    EXPECT_EQ(call("DELETE", "/api/v1/entities/" + a).body, conflict("Entity is linked by claims"));
    ASSERT_EQ(call("DELETE", "/api/v1/claims/" + gone).status, 200u);

    // Only the deleted claim linked A: it goes, with that link.
    EXPECT_EQ(call("DELETE", "/api/v1/entities/" + a).body, kSuccess);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", a), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link WHERE entity_id = ?", a), 0);
    // Deleting a claim only marks it: the row remains with deleted_at set, and so do its links
    // until their entity is deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim WHERE claim_id = ? AND deleted_at IS NOT NULL", gone), 1);

    // B is still a live claim's: refused, and nothing of it changes.
    auto refused = call("DELETE", "/api/v1/entities/" + b);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, conflict("Entity is linked by claims"));
    // Both links are still there, the deleted claim's as well as the live one's, so the refusal
    // did not clear the dead link on its way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link WHERE entity_id = ?", b), 2);
    ASSERT_EQ(call("DELETE", "/api/v1/claims/" + live).status, 200u);
    EXPECT_EQ(call("DELETE", "/api/v1/entities/" + b).body, kSuccess);
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link"), 0);
    EXPECT_TRUE(foreign_key_violations().empty());
}

TEST_F(EntityRoutes, AViewerReadsButChangesNothing) {
    const auto viewer = add_member("viewer");
    const std::string id = create_entity("Shared");
    // The alias and the second entity exist so that the writes below name real rows; the 403 then
    // comes from the caller's role and not from something missing.
    const std::string alias = text("SELECT alias_id FROM entity_alias WHERE entity_id = ?", id).value();
    const std::string other = create_entity("Other");
    const std::string forbidden = error_body("FORBIDDEN", "Forbidden: Viewers cannot change this vault");
    struct Route {
        std::string method;
        std::string path;
        Json body;
    };
    const std::string e = "/api/v1/entities/" + id;
    const Route writes[] = {
        {"POST", "/api/v1/entities", Json{{"canonical_name", "X"}, {"entity_type", "person"}}},
        {"PUT", e, Json{{"canonical_name", "Y"}}},
        {"DELETE", e, nullptr},
        {"POST", "/api/v1/entities/merge", Json{{"source_entity_id", other}, {"target_entity_id", id}}},
        {"POST", e + "/aliases", Json{{"alias", "Z"}}},
        {"DELETE", e + "/aliases/" + alias, nullptr},
        {"PATCH", e + "/visibility", Json{{"hidden", true}}},
        {"POST", e + "/graph-anchor", nullptr},
        {"DELETE", e + "/graph-anchor", nullptr},
    };
    for (const auto& w : writes) {
        auto r = call(w.method, w.path, w.body, viewer.token);
        EXPECT_EQ(r.status, 403u) << w.method << " " << w.path;
        EXPECT_EQ(r.body, forbidden) << w.method << " " << w.path;
    }
    EXPECT_EQ(call("GET", e, nullptr, viewer.token).status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/entities", nullptr, viewer.token).json()["total"], 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 2);
    // Revision 1, not hidden and not anchored add up to 1, so this one number shows that no edit
    // or flag change got through.
    EXPECT_EQ(count("SELECT revision + is_hidden + is_graph_anchor FROM entity WHERE entity_id = ?", id), 1);
}

// Since neither flag moves the revision, hiding or anchoring an entity does not make another
// client's expected_revision stale.
TEST_F(EntityRoutes, VisibilityAndGraphAnchorsLeaveTheRevision) {
    const std::string id = create_entity("Flagged");
    const std::string e = "/api/v1/entities/" + id;
    struct Step {
        std::string method;
        std::string suffix;
        Json body;
        std::string stored;  // is_hidden|is_graph_anchor|anchored|revision
    };
    // Each step checks the state that all steps so far have left. Repeating a change, or removing
    // an anchor that is not set, is a success that alters nothing, and an unknown member in the
    // body is ignored. The anchor flag and its timestamp are set and cleared together.
    const Step steps[] = {
        {"PATCH", "/visibility", Json{{"hidden", true}, {"extra", 1}}, "1|0|0|1"},
        {"PATCH", "/visibility", Json{{"hidden", true}}, "1|0|0|1"},
        {"PATCH", "/visibility", Json{{"hidden", false}}, "0|0|0|1"},
        {"DELETE", "/graph-anchor", nullptr, "0|0|0|1"},
        {"POST", "/graph-anchor", nullptr, "0|1|1|1"},
        {"POST", "/graph-anchor", nullptr, "0|1|1|1"},
        {"DELETE", "/graph-anchor", nullptr, "0|0|0|1"},
    };
    for (const auto& s : steps) {
        auto r = call(s.method, e + s.suffix, s.body);
        EXPECT_EQ(r.status, 200u) << s.method << s.suffix << r.body;
        EXPECT_EQ(r.body, kSuccess);
        // IS NOT NULL gives 1 or 0, so the test sees whether a time is stored without depending on
        // the time itself.
        EXPECT_EQ(text("SELECT is_hidden || '|' || is_graph_anchor || '|' || (graph_anchored_at IS NOT NULL) || '|' || "
                       "revision FROM entity WHERE entity_id = ?",
                       id),
                  s.stored)
            << s.method << s.suffix;
    }
    // The member is required and has to be a real boolean: an empty object and the word "yes" both
    // fail while the body is parsed.
    EXPECT_EQ(call("PATCH", e + "/visibility", Json::object()).status, 422u);
    EXPECT_EQ(call("PATCH", e + "/visibility", Json{{"hidden", "yes"}}).status, 422u);
    exec("UPDATE entity SET is_hidden = 1 WHERE entity_id = ?", id);
    EXPECT_EQ(call("GET", "/api/v1/entities").json()["total"], 1);  // hidden entities are listed
}

TEST_F(EntityRoutes, AliasesAreAddedTrimmedAndRemovedByTheirEntity) {
    const std::string id = create_entity("München", "place");
    const std::string other = create_entity("Berlin", "place");
    const std::string e = "/api/v1/entities/" + id;
    // The journal is emptied of the two creations, so its first entry afterwards is the first
    // alias added.
    exec("DELETE FROM user_override");
    struct Case {
        Json body;
        unsigned status;
        std::string answer;
    };
    // Here length is measured after trimming, unlike an entity's name at creation: 500 letters
    // between two spaces are accepted although 502 characters were sent. Leaving out language_code
    // gives en and leaving out is_verified gives false, but an explicit null for either is
    // refused. A language code is stored as sent, so IT stays in capitals.
    const Case cases[] = {
        {Json{{"alias", "  Munich  "}}, 201, R"({"alias_id":)"},
        {Json{{"alias", "Monaco di Baviera"}, {"language_code", "IT"}, {"is_verified", true}}, 201, R"({"alias_id":)"},
        {Json{{"alias", "MUNICH"}}, 500, kInternal},  // ASCII case folded by the unique index
        {Json{{"alias", "MÜNCHEN"}}, 201, R"({"alias_id":)"},  // a non-ASCII letter is not folded
        {Json{{"alias", "x"}, {"language_code", ""}}, 201, R"({"alias_id":)"},
        {Json{{"alias", " \n "}}, 400, bad_request("alias is required")},
        {Json{{"alias", " " + chars("\xc3\xa9", 501) + " "}}, 400,
         bad_request("alias exceeds maximum length of 500 characters")},
        {Json{{"alias", " " + chars("\xc3\xa9", 500) + " "}}, 201, R"({"alias_id":)"},
        {Json{{"alias", "y"}, {"language_code", nullptr}}, 422, "Failed to deserialize"},
        {Json{{"alias", "y"}, {"is_verified", nullptr}}, 422, "Failed to deserialize"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", e + "/aliases", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
    }
    // The first row is the alias made with the entity; the others are the accepted cases in order,
    // which also shows that the refused ones stored nothing.
    EXPECT_EQ(rows.texts("SELECT alias_text || '|' || language_code || '|' || is_verified FROM entity_alias WHERE "
                         "entity_id = ? ORDER BY rowid",
                         id),
              (std::vector<std::string>{"München|en|1", "Munich|en|0", "Monaco di Baviera|IT|1", "MÜNCHEN|en|0", "x||0",
                                        chars("\xc3\xa9", 500) + "|en|0"}));
    EXPECT_EQ(text("SELECT target_type || override_payload FROM user_override ORDER BY rowid LIMIT 1"),
              R"(entity_alias{"action":"add_alias","alias_text":"Munich","is_verified":false,"language_code":"en"})");
    // The same text on another entity is fine.
    EXPECT_EQ(call("POST", "/api/v1/entities/" + other + "/aliases", Json{{"alias", "Munich"}}).status, 201u);

    const std::string munich =
        text("SELECT alias_id FROM entity_alias WHERE alias_text = 'Munich' AND entity_id = ?", id).value();
    // The alias has to belong to the entity in the path. Through the wrong entity it is reported
    // as missing and stays, as the successful deletion after this shows.
    EXPECT_EQ(call("DELETE", "/api/v1/entities/" + other + "/aliases/" + munich).body,
              not_found("Alias not found: " + munich));
    EXPECT_EQ(call("DELETE", e + "/aliases/" + munich).body, kSuccess);
    EXPECT_EQ(call("DELETE", e + "/aliases/" + munich).body, not_found("Alias not found: " + munich));
    // Adding and removing aliases leaves the revision at 1, so it guards the name and type but not
    // the alias list.
    EXPECT_EQ(count("SELECT revision FROM entity WHERE entity_id = ?", id), 1);
}

}  // namespace
}  // namespace lumeth::graph_test
