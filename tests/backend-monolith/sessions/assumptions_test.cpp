// The pinned assumptions of a session over HTTP: creation with its checks and evidence,
// the list, the edit and the soft deletion, each with its audit row.
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

// Each test pins assumptions through the route, then compares the JSON answer with the rows of
// three tables: the assumption, its evidence and its audit trail. The helpers build valid bodies,
// so a test spells out only the part it is about.
class PinnedAssumptions : public SessionsFixture {
protected:
    std::string session = new_session();

    static Json evidence(const std::string& snippet = "A quote", const std::string& source = "doc-1") {
        return Json{{"source_type", "note"}, {"source_id", source}, {"snippet_text", snippet}};
    }
    // One piece of evidence is the default because a request with none is refused. The origin
    // reference is required too.
    static Json request(const std::string& text, Json evidence_refs = Json::array({evidence()})) {
        return Json{
            {"text", text}, {"origin_ref", Json{{"type", "message"}, {"id", "m1"}}}, {"evidence_refs", evidence_refs}};
    }
    // A non-static member can't be a default argument, so an empty id stands for the test's own
    // session.
    HttpResponse pin(const Json& body, const std::string& session_id = {}) const {
        return call("POST", path(session_id.empty() ? session : session_id, "/assumptions"), body);
    }
    // For pins that must succeed. ASSERT can't be used in a function that returns a value, so a
    // failure is recorded and the test runs on.
    Json pinned(const Json& body) const {
        auto r = pin(body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json()["pinned_assumption"];
    }
    std::string assumption_path(const std::string& id) const { return path(session, "/assumptions/" + id); }
    Json list() const { return call("GET", path(session, "/assumptions")).json()["pinned_assumptions"]; }
};

// Walks the limits on text, evidence count and snippet length from both sides, then shows which
// error wins when the session is bad too.
TEST_F(PinnedAssumptions, CreationChecksTheRequestBeforeTheSession) {
    struct Case {
        Json body;
        std::string message;  // empty: created
    };
    // The euro sign takes three bytes, so 1000 of them are accepted only if the limit counts
    // characters. The same text with a space on each side has 1002 and passes, so trimming comes
    // before the length check. Evidence is refused at 0 and 6 pieces and accepted at 5; snippets
    // may have 500 characters or none.
    const Case cases[] = {
        {request(" \n "), "Assumption text cannot be empty"},
        {request(chars("\xE2\x82\xAC", 1001)), "Assumption text must be 1000 characters or less"},
        {request(" " + chars("\xE2\x82\xAC", 1000) + " "), ""},
        {request("t", Json::array()), "Evidence refs must be between 1 and 5"},
        {request("t", Json::array({evidence(), evidence(), evidence(), evidence(), evidence(), evidence()})),
         "Evidence refs must be between 1 and 5"},
        {request("t", Json::array({evidence(), evidence(), evidence(), evidence(), evidence()})), ""},
        {request("t", Json::array({evidence(chars("a", 501))})), "Snippet text must be 500 characters or less"},
        {request("t", Json::array({evidence(chars("a", 500)), evidence("")})), ""},
    };
    for (const auto& c : cases) {
        auto r = pin(c.body);
        if (c.message.empty())
            EXPECT_EQ(r.status, 200u) << r.body;
        else
            EXPECT_EQ(r.body, bad_request(c.message));
    }
    // Three cases have an empty message: the padded text, the five pieces of evidence and the two
    // snippets. Any other count means that a refused request left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_assumption"), 3);
    // A bad body for an unknown session is still a bad request; a good one is not found.
    EXPECT_EQ(pin(request(""), "unknown").body, bad_request("Assumption text cannot be empty"));
    EXPECT_EQ(pin(request("t"), "unknown").body, not_found("Session not found: unknown"));
    // A missing origin_ref is a malformed body and gets 422, unlike the rule violations above,
    // which get 400.
    EXPECT_EQ(pin(Json{{"text", "t"}, {"evidence_refs", Json::array({evidence()})}}).status, 422u);
}

TEST_F(PinnedAssumptions, CreationStoresEvidenceInOrderWithAnAuditRow) {
    Json body = request("  It scales  ", Json::array({evidence("first", "d1"), evidence("second", "d2")}));
    // Only the second piece gets a chunk_id. Neither sets doc_version_id, which must come back as
    // null instead of being left out.
    body["evidence_refs"][1]["chunk_id"] = "c2";
    body["linked_entities"] = Json::array({"e1"});
    const Json created = pinned(body);
    EXPECT_EQ(members(created), (std::vector<std::string>{"id", "text", "status", "origin_ref", "evidence_refs",
                                                          "linked_entities", "created_at", "updated_at"}));
    EXPECT_EQ(created["text"], "It scales");
    EXPECT_EQ(created["status"], "to_validate");
    EXPECT_EQ(dump_json(created["origin_ref"]), R"({"type":"message","id":"m1"})");
    EXPECT_EQ(
        dump_json(created["evidence_refs"][1]),
        R"({"source_type":"note","source_id":"d2","chunk_id":"c2","doc_version_id":null,"snippet_text":"second"})");
    EXPECT_EQ(created["linked_entities"], Json::array({"e1"}));
    // A new assumption carries one time in both fields, so a later difference marks an edit.
    EXPECT_EQ(created["created_at"], created["updated_at"]);
    const std::string id = created["id"];
    // The order is read from the ordinal column, which must follow the order of the request.
    EXPECT_EQ(rows.texts("SELECT source_id FROM session_pinned_assumption_evidence WHERE assumption_id = ? ORDER BY "
                         "ordinal",
                         id),
              (std::vector<std::string>{"d1", "d2"}));
    // The audit row must hold exactly the JSON that the client received, name the acting account
    // and have no before state.
    EXPECT_EQ(text("SELECT after_json FROM session_pinned_assumption_edit WHERE assumption_id = ? AND action = "
                   "'create' AND before_json IS NULL AND actor_user_id = ?",
                   id, account.user_id),
              dump_json(created));

    struct Case {
        Json linked;
        std::optional<std::string> stored;
        Json answered;
    };
    // Null and an empty list are kept apart: null is stored as SQL NULL and read back as null,
    // while an empty list is stored as "[]" and read back as a list.
    const Case cases[] = {{nullptr, std::nullopt, nullptr}, {Json::array(), "[]", Json::array()}};
    for (const auto& c : cases) {
        Json with = request("t");
        with["linked_entities"] = c.linked;
        const Json a = pinned(with);
        EXPECT_EQ(a["linked_entities"], c.answered);
        EXPECT_EQ(text("SELECT linked_entities_json FROM session_pinned_assumption WHERE assumption_id = ?",
                       a["id"].get<std::string>()),
                  c.stored);
    }
    // Ended sessions take pins; equal texts are separate assumptions.
    exec("UPDATE think_session SET status = 'ended' WHERE doc_id = ?", session);
    // The text matches the first pin's once that is trimmed, so a different id shows that equal
    // texts aren't merged.
    EXPECT_NE(pinned(request("It scales"))["id"], id);
}

TEST_F(PinnedAssumptions, TheListHoldsLiveAssumptionsOldestFirstWithEvidenceByOrdinal) {
    EXPECT_EQ(call("GET", path(session, "/assumptions")).body, R"({"pinned_assumptions":[]})");
    const std::string later = pinned(request("later"))["id"];
    const std::string earlier = pinned(request("earlier"))["id"];
    // The assumption pinned second gets the older date, so a list in order of insertion would
    // fail.
    exec("UPDATE session_pinned_assumption SET created_at = '2000-01-01' WHERE assumption_id = ?", earlier);
    // The existing evidence moves to ordinal 9 and the row added next takes 0, so the newer row
    // must be listed first.
    exec("UPDATE session_pinned_assumption_evidence SET ordinal = 9 WHERE assumption_id = ?", later);
    exec(
        "INSERT INTO session_pinned_assumption_evidence (evidence_id, assumption_id, source_type, source_id, "
        "snippet_text, ordinal) VALUES ('e0', ?, 'note', 'first', 's', 0)",
        later);
    struct Stored {
        std::optional<std::string> text;
        Json read;
    };
    // Only a JSON array of strings is read as a list. An object, a number, an array of numbers,
    // broken JSON and NULL all read as null, and none of them may make the whole list fail.
    const Stored stored[] = {{"[\"a\",\"b\"]", Json::array({"a", "b"})},
                             {"{\"a\":1}", nullptr},
                             {"3", nullptr},
                             {"[1]", nullptr},
                             {"not json", nullptr},
                             {std::nullopt, nullptr}};
    for (const auto& s : stored) {
        exec("UPDATE session_pinned_assumption SET linked_entities_json = ? WHERE assumption_id = ?", s.text, later);
        const Json all = list();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]["id"], earlier);
        EXPECT_EQ(all[1]["evidence_refs"][0]["source_id"], "first");
        EXPECT_EQ(all[1]["linked_entities"], s.read) << s.text.value_or("NULL");
    }
    // An account from another vault gets the answer for a session that doesn't exist, not a
    // refusal that would confirm it.
    auto other = server.create_account();
    EXPECT_EQ(call("GET", path(session, "/assumptions"), nullptr, other.token).body,
              not_found("Session not found: " + session));
}

// All edits go to one assumption in turn, so the expected text and status build up from case to
// case.
TEST_F(PinnedAssumptions, EditsTrimCheckAndAuditTheChange) {
    const Json created = pinned(request("Original", Json::array({evidence("one", "d1"), evidence("two", "d2")})));
    const std::string id = created["id"];
    struct Case {
        Json body;
        std::string message;  // empty: applied
        std::string text;
        std::string status;
    };
    // After "New" is set, the four refused cases must leave it in place, as the later rows with
    // "New" show. Text is trimmed, but a status isn't: "validated " and "Validated" are both
    // refused. A null text means unchanged, and an empty object is accepted as an edit that
    // changes neither field.
    const Case cases[] = {
        {Json{{"text", "  \tNew\n "}}, "", "New", "to_validate"},
        {Json{{"text", "   "}}, "Assumption text cannot be empty", "", ""},
        {Json{{"text", chars("\xD0\xAF", 1001)}}, "Assumption text must be 1000 characters or less", "", ""},
        {Json{{"status", "Validated"}}, "Status must be 'to_validate' or 'validated'", "", ""},
        {Json{{"status", "validated "}}, "Status must be 'to_validate' or 'validated'", "", ""},
        {Json{{"status", "validated"}}, "", "New", "validated"},
        {Json{{"text", nullptr}, {"status", "to_validate"}}, "", "New", "to_validate"},
        {Json{{"text", chars("\xD0\xAF", 1000)}}, "", chars("\xD0\xAF", 1000), "to_validate"},
        {Json::object(), "", chars("\xD0\xAF", 1000), "to_validate"},
    };
    for (const auto& c : cases) {
        auto r = call("PATCH", assumption_path(id), c.body);
        if (!c.message.empty()) {
            EXPECT_EQ(r.body, bad_request(c.message)) << c.body;
            continue;
        }
        ASSERT_EQ(r.status, 200u) << r.body;
        const Json a = r.json()["pinned_assumption"];
        EXPECT_EQ(a["text"], c.text);
        EXPECT_EQ(a["status"], c.status);
        // An edit doesn't touch the evidence or the creation time, whatever it changes.
        EXPECT_EQ(a["evidence_refs"].size(), 2u);
        EXPECT_EQ(a["evidence_refs"][0]["snippet_text"], "one");
        EXPECT_EQ(a["created_at"], created["created_at"]);
    }
    // Five of the nine cases are applied, and the empty object is one of them. A refused edit
    // leaves no audit row.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM session_pinned_assumption_edit WHERE assumption_id = ? AND action = 'update'", id),
        5);
    // The audit of the empty body differs from its before JSON only in updated_at.
    const auto before =
        parse_json(*text("SELECT before_json FROM session_pinned_assumption_edit WHERE action = "
                         "'update' ORDER BY rowid DESC LIMIT 1"));
    // The same ordering as for the before JSON, so both come from the last update row, the one for
    // the empty object.
    const auto after =
        parse_json(*text("SELECT after_json FROM session_pinned_assumption_edit WHERE action = "
                         "'update' ORDER BY rowid DESC LIMIT 1"));
    ASSERT_TRUE(before && after);
    // The copy takes over the old updated_at, so the comparison covers all other fields at once.
    Json a = *after;
    a["updated_at"] = (*before)["updated_at"];
    EXPECT_EQ(a, *before);
    // Even an edit without changes must move updated_at, and the edits follow each other quickly,
    // so the stamp has to be fine enough to differ.
    EXPECT_NE((*after)["updated_at"], (*before)["updated_at"]);
    EXPECT_EQ(call("PATCH", assumption_path(id), Json{{"text", 5}}).status, 422u);
}

// A deleted assumption leaves the list but keeps its row and its evidence, and can't be deleted or
// edited again.
TEST_F(PinnedAssumptions, DeletionIsSoftOnceAndAudited) {
    const std::string id = pinned(request("Gone soon", Json::array({evidence()})))["id"];
    auto r = call("DELETE", assumption_path(id));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(list(), Json::array());
    const auto audit =
        parse_json(*text("SELECT before_json FROM session_pinned_assumption_edit WHERE action = "
                         "'delete' AND after_json IS NULL AND assumption_id = ?",
                         id));
    ASSERT_TRUE(audit);
    // The audit's before JSON has an empty evidence list, although the evidence row is still in
    // its table, as the next count shows.
    EXPECT_EQ((*audit)["evidence_refs"], Json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_assumption_evidence WHERE assumption_id = ?", id), 1);
    // Deletion writes one time into both columns, so the two must be equal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_assumption WHERE assumption_id = ? AND deleted_at = "
                    "updated_at",
                    id),
              1);
    // PATCH gets an empty object, a valid edit on a live assumption, so the deletion is the only
    // cause of the not found answer.
    for (const char* method : {"DELETE", "PATCH"})
        EXPECT_EQ(
            call(method, assumption_path(id), std::string(method) == "PATCH" ? Json::object() : Json(nullptr)).body,
            not_found("Assumption not found: " + id))
            << method;
}

// The assumption, its evidence and the audit row must be written in one transaction, so a failure
// of the last undoes the others.
TEST_F(PinnedAssumptions, AFailedAuditRowUndoesTheWrite) {
    const std::string id = pinned(request("Before"))["id"];
    // The trigger refuses each new audit row. It is created after the first pin, which needs an
    // audit row of its own.
    rows.sql(
        "CREATE TRIGGER refuse_audit BEFORE INSERT ON session_pinned_assumption_edit BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;");
    EXPECT_EQ(pin(request("Never")).status, 500u);
    EXPECT_EQ(call("PATCH", assumption_path(id), Json{{"text", "After"}}).status, 500u);
    EXPECT_EQ(call("DELETE", assumption_path(id)).status, 500u);
    // Still one assumption and one piece of evidence, so the failed pin "Never" left neither
    // behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_assumption"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_assumption_evidence"), 1);
    // The old text shows that the edit was undone, and the NULL deleted_at shows the same for the
    // deletion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_assumption WHERE text = 'Before' AND deleted_at IS NULL"), 1);
}

// An assumption's id alone isn't enough: the session in the path must be its own, visible to the
// caller and not deleted.
TEST_F(PinnedAssumptions, AssumptionsAreReachedOnlyThroughTheirOwnLiveSession) {
    const std::string id = pinned(request("Mine"))["id"];
    // A second session of the same account, so access is not what stops the calls; the pairing of
    // session and assumption is.
    const std::string sibling = new_session();
    EXPECT_EQ(call("PATCH", path(sibling, "/assumptions/" + id), Json{{"text", "x"}}).body,
              not_found("Assumption not found: " + id));
    EXPECT_EQ(call("DELETE", path(sibling, "/assumptions/" + id)).body, not_found("Assumption not found: " + id));
    auto other = server.create_account();
    // The status is invalid as well, yet the session's not found answer wins. Edits thus look up
    // the session first, while creation checks the body first.
    EXPECT_EQ(call("PATCH", assumption_path(id), Json{{"status", "bad"}}, other.token).body,
              not_found("Session not found: " + session));
    // Any value that isn't NULL marks the session as deleted, so 'x' will do in place of a time.
    exec("UPDATE document SET deleted_at = 'x' WHERE doc_id = ?", session);
    EXPECT_EQ(call("DELETE", assumption_path(id)).body, not_found("Session not found: " + session));
    // The assumption is still live, so none of the refused deletions took effect.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_assumption WHERE deleted_at IS NULL"), 1);
}

}  // namespace
}  // namespace lumeth::sessions_test
