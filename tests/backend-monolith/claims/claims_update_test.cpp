// PATCH /api/v1/claims/:claim_id: the owner's changes, the supersede transitions, the
// refusals (all-or-nothing), and the current state read under the write lock.
#include <chrono>
#include <thread>

#include "claims_fixture.h"

namespace lumeth::claims_test {
namespace {

// Checks how one claim changes under PATCH, using a fixture that sends real requests and then
// compares the answer, or a fresh read of the claim, with what is expected. patch gives the raw
// answer for tests that expect a refusal, while patched also demands a 200 and hands back the
// claim. Starting states are built through the API where it can do so and by direct SQL where a
// fixed old time is needed. The last test holds the database's write lock itself, to see which
// state a waiting update works from.
class ClaimUpdates : public ClaimsFixture {
protected:
    HttpResponse patch(const std::string& id, const Json& body, const std::string& token = {}) const {
        return call("PATCH", "/api/v1/claims/" + id, body, token);
    }
    // The status check is an EXPECT because gtest's ASSERT macros can't be used in a method that
    // returns a value. After a failure the test runs on with the error body, so later failures in
    // the same test may only follow from this one.
    Json patched(const std::string& id, const Json& body) const {
        auto r = patch(id, body);
        EXPECT_EQ(r.status, 200u) << body << " -> " << r.body;
        return r.json();
    }
};

// Each case puts a fresh claim into a starting state, sends one body and checks the three columns
// that have to agree: state, time and successor.
TEST_F(ClaimUpdates, SupersedeTransitions) {
    // A time far in the past, so a kept superseded_at can't be mistaken for one stamped during the
    // test.
    const std::string kEarlier = "2020-01-01T00:00:00+00:00";
    // SupersededBy has both the state and a successor id, SupersededAlone has the state with no
    // successor. The rules must work from either.
    enum class Before { Unverified, Disputed, SupersededBy, SupersededAlone };
    // What superseded_at must be afterwards: null, the moment of this update, or the kEarlier
    // value it had before.
    enum class At { Null, Now, Kept };
    struct Case {
        const char* name;
        Before before;
        Json body;  // "S" in superseded_by_id stands for the successor's id
        const char* state;
        At at;
        // True when the answer must name the successor, false when superseded_by_id must be null.
        bool by_successor;
    };
    // The successor member wins over the state member. With "verified" and "S" together the claim
    // ends superseded, and with "superseded" and a blank successor it ends unverified. A blank
    // successor only resets a claim that is superseded: a disputed one stays disputed. Entering
    // the superseded state stamps the time, but a claim already in it keeps its old time even when
    // it gains a successor.
    const Case cases[] = {
        {"leave superseded by state", Before::SupersededBy, Json{{"verification_state", "verified"}}, "verified",
         At::Null, false},
        {"enter superseded by state", Before::Unverified, Json{{"verification_state", " SUPERSEDED "}}, "superseded",
         At::Now, false},
        {"stay superseded", Before::SupersededAlone, Json{{"verification_state", "superseded"}}, "superseded", At::Kept,
         false},
        {"other state", Before::Unverified, Json{{"verification_state", "Disputed"}}, "disputed", At::Null, false},
        {"name a successor", Before::Unverified, Json{{"superseded_by_id", " S "}}, "superseded", At::Now, true},
        {"successor of a superseded claim", Before::SupersededAlone, Json{{"superseded_by_id", "S"}}, "superseded",
         At::Kept, true},
        {"blank successor of a superseded claim", Before::SupersededBy, Json{{"superseded_by_id", " "}}, "unverified",
         At::Null, false},
        {"blank successor otherwise", Before::Disputed, Json{{"superseded_by_id", ""}}, "disputed", At::Null, false},
        {"successor decides over state", Before::Unverified,
         Json{{"verification_state", "verified"}, {"superseded_by_id", "S"}}, "superseded", At::Now, true},
        {"blank successor after superseded state", Before::Unverified,
         Json{{"verification_state", "superseded"}, {"superseded_by_id", " "}}, "unverified", At::Null, false},
    };
    const auto member = add_member("editor");
    for (const auto& c : cases) {
        // The successor belongs to another member and is itself superseded: both allowed.
        const std::string successor = new_claim("successor", "belief", member.token);
        // Sent with the other member's token, since only a claim's owner may update it.
        ASSERT_EQ(patch(successor, Json{{"verification_state", "superseded"}}, member.token).status, 200u);
        const std::string id = new_claim(c.name);
        // The starting state is reached through the same route, so the columns are as a real
        // update leaves them. An Unverified case needs no step, because a new claim starts that
        // way.
        if (c.before == Before::Disputed) patched(id, Json{{"verification_state", "disputed"}});
        if (c.before == Before::SupersededBy) patched(id, Json{{"superseded_by_id", successor}});
        if (c.before == Before::SupersededAlone) patched(id, Json{{"verification_state", "superseded"}});
        // Moves the time back after the setup request. Without this, the setup's own stamp could
        // equal the tested update's stamp, and Kept would look the same as Now.
        if (c.before == Before::SupersededBy || c.before == Before::SupersededAlone)
            exec("UPDATE claim SET superseded_at = ? WHERE claim_id = ?", kEarlier, id);

        // The table is const and the successor's id is new in each round, so the placeholder is
        // filled in on a copy.
        Json body = c.body;
        if (body.contains("superseded_by_id") &&
            body["superseded_by_id"].get<std::string>().find('S') != std::string::npos) {
            // Only the letter is replaced, so blanks around it survive: " S " becomes a blank, the
            // id and a blank, which makes the route trim it. Blank values hold no S and are sent
            // as they are.
            std::string value = body["superseded_by_id"];
            body["superseded_by_id"] = value.replace(value.find('S'), 1, successor);
        }
        const Json claim = patched(id, body);
        EXPECT_EQ(claim["verification_state"], c.state) << c.name;
        switch (c.at) {
            case At::Null: EXPECT_TRUE(claim["superseded_at"].is_null()) << c.name; break;
            // Equality with updated_at means both columns got the same clock reading. Two separate
            // readings in one update could differ and fail here.
            case At::Now: EXPECT_EQ(claim["superseded_at"], claim["updated_at"]) << c.name; break;
            case At::Kept: EXPECT_EQ(claim["superseded_at"], kEarlier) << c.name; break;
        }
        if (c.by_successor) {
            EXPECT_EQ(claim["superseded_by_id"], successor) << c.name;
        } else {
            EXPECT_TRUE(claim["superseded_by_id"].is_null()) << c.name;
        }
    }
}

TEST_F(ClaimUpdates, MembersChangeTheirColumnsOnly) {
    const std::string id =
        create_claim(Json{{"claim_kind", "belief"}, {"statement", "before"}, {"reasoning", "why"}})["claim_id"];
    // An old updated_at makes the new stamp differ however fast the test runs.
    exec("UPDATE claim SET updated_at = '2020-01-01T00:00:00+00:00' WHERE claim_id = ?", id);
    const Json before = get_claim(id);

    // An empty object and null members change nothing but updated_at.
    for (const Json& body : {Json::object(), Json{{"reasoning", nullptr}, {"statement", nullptr}},
                             Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})}) {
        // The array of six nulls is accepted too and must act just like the empty object. Null
        // means "leave alone" here, not "clear".
        Json after = patched(id, body);
        EXPECT_NE(after["updated_at"], before["updated_at"]) << body;
        // With the one expected difference put back, the whole claim can be compared, so a change
        // to any other member shows up.
        after["updated_at"] = before["updated_at"];
        EXPECT_EQ(after, before) << body;
    }

    // Statement and confidence are trimmed, and confidence is lower-cased as well: " HIGH " is
    // stored as "high". An empty reasoning or outcome_notes is stored as an empty string, not as
    // null. The kind and scope members are ignored without an error, as the checks on claim_kind
    // and scope below show.
    const Json changed = patched(id, Json{{"statement", "  after  "},
                                          {"reasoning", ""},
                                          {"confidence", " HIGH "},
                                          {"outcome_notes", ""},
                                          {"kind", "fact"},
                                          {"scope", "personal"}});
    EXPECT_EQ(changed["statement"], "after");
    EXPECT_EQ(changed["reasoning"], "");
    EXPECT_EQ(changed["confidence"], "high");
    EXPECT_EQ(changed["outcome_notes"], "");
    // Empty outcome notes don't count as an outcome, so no outcome time is set.
    EXPECT_TRUE(changed["outcome_at"].is_null());
    EXPECT_EQ(changed["claim_kind"], "belief");
    EXPECT_EQ(changed["scope"], "workspace");
    EXPECT_EQ(changed["asserted_at"], before["asserted_at"]);
    // The limit counts characters, not bytes. 10000 of "é" take 20000 bytes in UTF-8 and 10000 of
    // "漢" take 30000, yet both are accepted.
    EXPECT_EQ(patched(id, Json{{"statement", chars("é", 10000)}, {"reasoning", chars("漢", 10000)}})["statement"],
              chars("é", 10000));
}

// Covers three layers of refusal: the body's values, the ownership of the claim, and the reading
// of the request itself. One snapshot taken at the start is compared again after the value
// refusals and at the very end.
TEST_F(ClaimUpdates, RefusalsChangeNothing) {
    const std::string id = new_claim("original");
    const std::string deleted = new_claim("deleted");
    ASSERT_EQ(call("DELETE", "/api/v1/claims/" + deleted).status, 200u);
    // A new account has a vault of its own, so this claim is outside the vault of the fixture's
    // account.
    const std::string foreign = new_claim("foreign", "belief", server.create_account().token);
    // The snapshot includes updated_at, so even a refused update that only touched the time would
    // be noticed.
    const Json before = get_claim(id);
    struct Case {
        Json body;
        std::string answer;
    };
    // Several bodies pair a valid statement with one bad member. If members were written as they
    // were checked, "valid" would replace "original" before the refusal. The answers quote ids
    // after trimming: " " and the foreign id are reported without the blank.
    const Case cases[] = {
        {Json{{"statement", "  "}}, bad_request("Statement cannot be empty")},
        {Json{{"statement", chars("x", 10001)}}, bad_request("Statement too long (max 10000 characters)")},
        {Json{{"reasoning", chars("é", 10001)}}, bad_request("Reasoning too long (max 10000 characters)")},
        {Json{{"statement", "valid"}, {"confidence", "sure"}},
         bad_request("confidence must be one of: high, medium, low")},
        {Json{{"statement", "valid"}, {"verification_state", "pending"}},
         bad_request("verification_state must be one of: verified, unverified, disputed, superseded")},
        {Json{{"statement", "valid"}, {"superseded_by_id", " " + id + " "}},
         bad_request("superseded_by_id cannot reference the same claim")},
        {Json{{"statement", "valid"}, {"superseded_by_id", deleted}},
         bad_request("Invalid superseded_by_id: " + deleted)},
        {Json{{"statement", "valid"}, {"superseded_by_id", " " + foreign}},
         bad_request("Invalid superseded_by_id: " + foreign)},
    };
    for (const auto& c : cases) {
        auto r = patch(id, c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(get_claim(id), before);

    // The owner test comes before the body's checks; a claim of another vault is missing.
    const auto member = add_member("editor");
    // This blank statement would give the owner a 400, so the 403 shows that ownership is tested
    // first.
    auto refused = patch(id, Json{{"statement", "  "}}, member.token);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, forbidden("Only the claim owner can update this claim"));
    EXPECT_EQ(patch(foreign, Json{{"statement", "x"}}).body, not_found("Claim not found: " + foreign));

    // Bodies the reader refuses are answered before the claim is looked at.
    struct Raw {
        std::string body;
        unsigned status;
        std::string prefix;
    };
    const Raw raws[] = {
        {R"({"statement":5})", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"({"statement":"a","statement":"b"})", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"({"statement":)", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : raws) {
        // The claim doesn't exist, so looking it up first would answer "not found" instead of
        // these statuses. A wrong type or a repeated member gives 422, while text that isn't
        // complete JSON gives 400.
        auto r = call_raw("PATCH", "/api/v1/claims/no-such-claim", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Only the start is compared, because the rest is the parser's own wording. rfind with
        // position 0 can match nowhere but at the start.
        EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
    }
    // The body is a valid empty update, so the content type alone causes the 415.
    EXPECT_EQ(call_raw("PATCH", "/api/v1/claims/" + id, "{}", {{"Content-Type", "text/plain"}}).status, 415u);
    EXPECT_EQ(get_claim(id), before);
}

// The state an update starts from is read under the write lock: a change that commits
// while the update waits for the lock is the state its supersede rules see.
TEST_F(ClaimUpdates, TheCurrentStateIsReadUnderTheWriteLock) {
    const std::string successor = new_claim("successor");
    const std::string id = new_claim("waits");
    auto conn = server.pool()->acquire();
    ASSERT_TRUE(conn);
    // An immediate transaction takes SQLite's write lock at once, so the request below can't write
    // until the commit.
    auto tx = (*conn)->begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        (*conn)->execute("UPDATE claim SET verification_state = 'superseded', superseded_by_id = ?, "
                         "superseded_at = '2020-01-01T00:00:00+00:00' WHERE claim_id = ?",
                         successor, id));
    // Declared outside the thread, which fills it in, and read only after join.
    HttpResponse answer;
    std::thread update([&] { answer = patch(id, Json{{"verification_state", "verified"}}); });
    // Gives the request time to reach the lock. If it were slower than this, it would simply start
    // after the commit and the test would pass without having shown the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(tx->commit());
    update.join();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const Json claim = answer.json();
    // An update that relied on the unverified state from before the wait would see no superseded
    // claim to leave, and the successor and time written by the other connection would remain.
    EXPECT_EQ(claim["verification_state"], "verified");
    EXPECT_TRUE(claim["superseded_by_id"].is_null());
    EXPECT_TRUE(claim["superseded_at"].is_null());
}

}  // namespace
}  // namespace lumeth::claims_test
