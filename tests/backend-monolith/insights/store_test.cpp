// The insight store as other areas call it: decision insights and their template, the
// update that reads inside its own write transaction, the rules shared by the store and
// the routes, and stored lists that no longer read.
#include <chrono>
#include <thread>

#include "insights_fixture.h"
#include "lumeth/backend/services/insights/store.h"
#include "lumeth/base/unicode.h"

namespace lumeth::insights_test {
namespace {

using namespace lumeth::insights;

// These tests call the store's functions directly on the running server's own pool, so the
// fixture's SQL helpers and HTTP calls see the same database.
class InsightStore : public InsightsFixture {
protected:
    db::Pool& pool() const { return *server.pool(); }
    VaultId vault() const { return VaultId(account.vault_id); }
};

// Each decision is checked three ways: in the returned value, read back through get_insight, and
// in the rows for the note, the version and the jobs.
TEST_F(InsightStore, DecisionsFollowTheTemplate) {
    struct Case {
        const char* name;
        CreateDecisionInput input;
        std::optional<std::string> body;
    };
    using List = std::vector<std::string>;
    // Sections come in a fixed order whatever was supplied, and a blank one is dropped with its
    // heading. List items are trimmed but not dropped: "A" and "  B  " give "- A" and "- B", while
    // " " still gives a bare "- ". When no section remains, the body is absent and not an empty
    // string.
    const Case cases[] = {
        {"background alone", {.decision_statement = "  Ship it \t", .background = "  We waited long enough.  "},
         "## Background\n\nWe waited long enough."},
        {"options and review date",
         {.decision_statement = "Pick", .options = List{"A", "  B  "}, .review_date = " 2025-06-01 "},
         "## Options\n\n- A\n- B\n\n## Review Date\n\n2025-06-01"},
        {"blank item", {.decision_statement = "Pick", .options = List{" "}, .risks = List{"r"}},
         "## Options\n\n- \n\n## Risks\n\n- r"},
        {"every section",
         {.decision_statement = "All",
          .background = "bg",
          .goal = "g",
          .options = List{"o"},
          .assumptions = List{"a"},
          .risks = List{"r"},
          .next_actions = List{"n1", "n2"},
          .review_date = "soon"},
         "## Background\n\nbg\n\n## Goal\n\ng\n\n## Options\n\n- o\n\n## Assumptions\n\n- a\n\n## Risks\n\n- r\n\n"
         "## Next Actions\n\n- n1\n- n2\n\n## Review Date\n\nsoon"},
        {"nothing to write",
         {.decision_statement = "Bare", .background = " ", .goal = "", .options = List{}, .review_date = "\n"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto decision = create_decision_insight(pool(), vault(), c.input);
        ASSERT_TRUE(decision) << c.name << ": " << decision.error().message();
        const std::string& id = decision->doc_id;
        EXPECT_EQ(decision->decision_id, id);
        EXPECT_EQ(decision->vault_id, account.vault_id);
        // The statement is the exception among the returned fields: it comes back trimmed and also
        // serves as the insight's title, while the background and review date keep their spaces.
        EXPECT_EQ(decision->decision_statement, std::string(trim_white_space(c.input.decision_statement)));
        EXPECT_EQ(decision->background, c.input.background) << c.name;  // as received
        EXPECT_EQ(decision->review_date, c.input.review_date) << c.name;
        // A list that was not given comes back as an empty list, so callers cannot tell the two
        // apart.
        EXPECT_EQ(decision->options, c.input.options.value_or(List{})) << c.name;
        EXPECT_EQ(decision->next_actions, c.input.next_actions.value_or(List{})) << c.name;

        auto stored = get_insight(pool(), vault(), DocId(id));
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->title, decision->decision_statement) << c.name;
        EXPECT_EQ(stored->body, c.body) << c.name;
        EXPECT_EQ(stored->tags, List{"decision"}) << c.name;
        EXPECT_EQ(stored->status, "draft") << c.name;
        EXPECT_EQ(stored->origin, "manual") << c.name;
        EXPECT_EQ(stored->created_at, decision->created_at) << c.name;
        // The note row holds its own copy of the body and must agree with the insight, including
        // NULL when there is none.
        EXPECT_EQ(text("SELECT source_type || '|' || IFNULL(body, 'NULL') FROM note WHERE doc_id = ?", id),
                  "manual|" + c.body.value_or("NULL"))
            << c.name;
        // The version stores an empty string where the note and the insight store NULL, so a
        // missing body has two forms in the database.
        EXPECT_EQ(text("SELECT content_ref FROM document_version WHERE doc_id = ?", id), c.body.value_or(""))
            << c.name;
        // A decision draft is indexed at once, unlike other drafts.
        EXPECT_EQ(jobs_of(id), (List{"IndexNote", "ExtractEntities"})) << c.name;
    }
}

TEST_F(InsightStore, DecisionSessionProjectAndRefusals) {
    const std::string project = new_uuid_v4();
    exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", project, account.vault_id);
    // The project id arrives with a leading space and must be stored trimmed, or it would not
    // match the project row.
    auto with_session = create_decision_insight(
        pool(), vault(), {.decision_statement = "S", .session_id = "sess-1", .project_id = " " + project});
    ASSERT_TRUE(with_session);
    EXPECT_EQ(get_insight(pool(), vault(), DocId(with_session->doc_id))->source_session_ids,
              std::vector<std::string>{"sess-1"});
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", with_session->doc_id), project);
    auto without = create_decision_insight(pool(), vault(), {.decision_statement = "S"});
    // Without a session the list is empty; it does not hold one blank entry.
    EXPECT_TRUE(get_insight(pool(), vault(), DocId(without->doc_id))->source_session_ids.empty());

    auto blank = create_decision_insight(pool(), vault(), {.decision_statement = " \t "});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(blank.error().message(), "Decision title cannot be empty");
    // The project is looked at before the statement.
    auto both = create_decision_insight(pool(), vault(), {.decision_statement = " ", .project_id = "missing"});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "Project not found: missing");
    // Two of the four calls succeeded, so the refused ones left no insight behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM insight"), 2);
}

// The order is: promote inside an open transaction, start the edit, commit, then look at the
// result. An update that read the insight before it held the write lock would carry the old draft
// status and write it back over the promotion.
TEST_F(InsightStore, AnUpdateMergesWhatAConcurrentWriterCommittedFirst) {
    auto created = create_insight(pool(), vault(), {.title = "Old", .status = InsightStatus::Draft, .origin = "session"});
    ASSERT_TRUE(created);
    const DocId id(created->doc_id);

    // A promotion holds the write lock while an edit of the title arrives; the edit must
    // build on the promoted insight, not on what it would have read before waiting.
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first write, so the editor
    // cannot get in between.
    auto tx = (*conn)->begin_immediate();
    ASSERT_TRUE(tx);
    // This overload works inside the caller's transaction, so version 2 exists but stays
    // uncommitted until the commit below.
    ASSERT_TRUE(update_insight(*tx, vault(), id, {.status = InsightStatus::Active}));
    // The editor thread fills this in. It is read only after join(), which makes the thread's
    // write visible here and rules out a data race.
    std::optional<Result<Insight, AppError>> edited;
    std::thread editor([&] { edited = update_insight(pool(), vault(), id, {.title = "New"}); });
    // The pause gives the editor time to reach the lock. If the thread starts later than that, the
    // checks still hold, but the edit then runs after the commit without having waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(tx->commit());
    editor.join();
    // Two layers are tested: the optional, which tells whether the thread stored a result, and
    // then the result itself.
    ASSERT_TRUE(edited && *edited) << (edited && !*edited ? edited->error().message() : "");
    EXPECT_EQ((*edited)->title, "New");
    EXPECT_EQ((*edited)->status, "active");
    EXPECT_EQ(text("SELECT status FROM insight WHERE doc_id = ?", id.str()), "active");
    // Creation is version 1, the promotion 2 and the title edit 3, so neither update was lost or
    // merged into the other.
    EXPECT_EQ(count("SELECT MAX(version_number) FROM document_version WHERE doc_id = ?", id.str()), 3);
}

// The language is judged from title and body together: the Korean body outweighs the short title
// "Note", a Japanese title is enough when the body is blank, and with no text at all the answer is
// "en".
TEST_F(InsightStore, TextsWithoutBodyAndTheirLanguage) {
    struct Case {
        std::string title;
        std::optional<std::string> body;
        const char* language;
    };
    const Case cases[] = {
        {"Untitled", std::nullopt, "en"},
        {" ", " \n ", "en"},
        {"", std::nullopt, "en"},
        {"今日はとても良い天気ですね。散歩に行きましょう。", "  ", "ja"},
        {"Note", "오늘은 가격 정책에 대해 이야기했습니다. 다음 단계를 정했습니다.", "ko"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(insight_language(c.title, c.body), c.language) << c.title;
        auto created = create_insight(pool(), vault(), {.title = c.title, .body = c.body});
        ASSERT_TRUE(created) << c.title;
        // A blank body such as " \n " is kept as received; unlike a decision's blank sections, it
        // is not turned into an absent one.
        EXPECT_EQ(created->body, c.body);
        EXPECT_EQ(text("SELECT language_code || '|' || content_ref FROM document_version WHERE doc_id = ?",
                       created->doc_id),
                  std::string(c.language) + "|" + c.body.value_or(""));
        // IS also matches NULL against NULL, where = would give no row, so one query covers the
        // cases with and without a body. It finds the row only if the note and the insight hold
        // the same body.
        EXPECT_EQ(count("SELECT COUNT(*) FROM note n JOIN insight i ON i.doc_id = n.doc_id WHERE n.doc_id = ? AND "
                        "n.body IS ? AND i.body IS ?",
                        created->doc_id, c.body, c.body),
                  1);
    }
}

TEST_F(InsightStore, TheJsonFormWritesNullsAndEmptyLists) {
    // Only the required texts are set, which leaves body and origin unset and the lists empty.
    // Unset values must be written as null and empty lists as [], and since the text is compared
    // exactly, the order of the keys counts too.
    Insight insight{.doc_id = "d", .title = "t", .status = "draft", .created_at = "c", .updated_at = "u"};
    EXPECT_EQ(dump_json(encode_json(insight)),
              R"({"doc_id":"d","title":"t","body":null,"tags":[],"status":"draft","origin":null,)"
              R"("source_session_ids":[],"source_doc_ids":[],"evidence_snippets":[],"created_at":"c","updated_at":"u"})");
}

TEST_F(InsightStore, AStoredListThatNoLongerReadsFailsTheRead) {
    auto created = create_insight(pool(), vault(), {.title = "t"});
    ASSERT_TRUE(created);
    // This is valid JSON but an object where a list is expected, so the read has to check the
    // shape as well as the syntax.
    exec("UPDATE insight SET source_doc_ids_json = '{\"a\": 1}' WHERE doc_id = ?", created->doc_id);
    auto read = get_insight(pool(), vault(), DocId(created->doc_id));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(read.error().message().rfind("Failed to parse source_doc_ids JSON: ", 0), 0u) << read.error().message();
    auto r = call("GET", "/api/v1/insights/" + created->doc_id);
    EXPECT_EQ(r.status, 500u);
    // One unreadable row fails the whole listing; it is not left out of the page.
    EXPECT_EQ(call("GET", "/api/v1/insights").status, 500u);

    // A NULL list reads as empty.
    exec("UPDATE insight SET source_doc_ids_json = NULL, evidence_snippets_json = NULL WHERE doc_id = ?",
         created->doc_id);
    exec("UPDATE note SET tags = NULL WHERE doc_id = ?", created->doc_id);
    read = get_insight(pool(), vault(), DocId(created->doc_id));
    ASSERT_TRUE(read);
    // NULL is treated differently from damaged text: all three lists read as empty, though tags
    // come from the note row and the others from the insight.
    EXPECT_TRUE(read->source_doc_ids.empty() && read->evidence_snippets.empty() && read->tags.empty());
}

TEST(InsightRules, AutoPromotionSignature) {
    using Tags = std::vector<std::string>;
    struct Case {
        Tags tags;
        std::optional<std::pair<std::string, std::string>> found;  // signature, rule type
    };
    // A prefix with nothing after it is passed over and the search goes on, so
    // {"auto-principle-sig:", "auto-memory-sig:z"} finds "z". The signature keeps its spaces, as
    // in " m ". Only the leading prefix is cut, so "auto-principle-sig:auto-memory-sig:q" gives
    // "auto-memory-sig:q" and remains a principle rule. Candidate marks alone yield nothing.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"session-auto", "principle-candidate"}, std::nullopt},
        {{"auto-principle-sig:"}, std::nullopt},
        {{"auto-memory-sig:"}, std::nullopt},
        {{"Auto-principle-sig:x", "AUTO-MEMORY-SIG:y"}, std::nullopt},
        {{"x", "auto-principle-sig:abc"}, std::pair{"abc", "session_auto_principle"}},
        {{"auto-memory-sig: m ", "auto-principle-sig:p"}, std::pair{" m ", "session_auto_memory"}},
        {{"auto-principle-sig:", "auto-memory-sig:z"}, std::pair{"z", "session_auto_memory"}},
        {{"auto-principle-sig:auto-memory-sig:q"}, std::pair{"auto-memory-sig:q", "session_auto_principle"}},
    };
    for (const auto& c : cases) {
        auto found = auto_promotion_signature(c.tags);
        // Stopping here when the two disagree means c.found holds a value whenever found does, so
        // the dereferences below are valid.
        ASSERT_EQ(found.has_value(), c.found.has_value()) << ::testing::PrintToString(c.tags);
        if (found) {
            EXPECT_EQ(found->signature, c.found->first);
            EXPECT_EQ(found->rule_type, c.found->second);
        }
    }
}

TEST(InsightRules, OriginsListsAndStatuses) {
    EXPECT_EQ(lowercase_trimmed_optional(std::nullopt), std::nullopt);
    // Blank text becomes no value at all, which is how a blank filter can be treated the same as
    // an absent one.
    EXPECT_EQ(lowercase_trimmed_optional(" \t"), std::nullopt);
    EXPECT_EQ(lowercase_trimmed_optional(" SyStem\n"), "system");
    EXPECT_EQ(lowercase_trimmed_optional("ÉTÉ"), "ÉtÉ");  // ASCII letters only
    for (const char* origin : {"manual", "session", "system"}) EXPECT_TRUE(validate_insight_origin(origin));
    // The validator neither trims nor lower-cases: "Manual" and " manual" are refused. Input in
    // free form has to pass through lowercase_trimmed_optional first.
    for (const char* origin : {"Manual", "user", "", " manual"}) {
        auto refused = validate_insight_origin(origin);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "Invalid origin '" + std::string(origin) + "'. Must be one of: manual, session, system");
    }
    EXPECT_EQ(serialize_string_list({}), "[]");
    // Order and duplicates survive, and quotes inside an item are escaped.
    EXPECT_EQ(serialize_string_list({"a b", "\"q\"", "a b"}), R"(["a b","\"q\"","a b"])");
    EXPECT_EQ(*parse_string_list(R"([ "x" , "y" ])", "tags"), (std::vector<std::string>{"x", "y"}));
    // An empty text is an error and not an empty list, and a single item that is not a string,
    // such as the null in ["a", null], fails the whole list. The second argument is used to name
    // the list in the message.
    for (const char* bad : {"", "{}", "[1]", "[\"a\", null]", "nope"}) {
        auto failed = parse_string_list(bad, "evidence_snippets");
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().message().rfind("Failed to parse evidence_snippets JSON: ", 0), 0u) << bad;
    }
    EXPECT_EQ(parse_insight_status("archived"), InsightStatus::Archived);
    // Status names are matched by exact case, so a caller that accepts "Archived" must lower-case
    // it before parsing.
    EXPECT_EQ(parse_insight_status("Archived"), std::nullopt);
}

}  // namespace
}  // namespace lumeth::insights_test
