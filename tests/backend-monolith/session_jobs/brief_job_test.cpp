// The session brief job: the origin documents that reach the prompt, the brief it stores,
// the failures it swallows, and a busy provider that fails the job for its retry.
#include "fixture.h"

namespace lumeth::session_jobs_test {
namespace {

// Runs the session brief job against sessions whose context JSON the test writes itself, then
// reads the stored brief back. A test sets the context and the fake provider's answer or status
// first, since the job runs to its end inside run, which returns the error text or "" on success.
class BriefJob : public SessionJobsFixture {
protected:
    std::string run(const std::string& session_id) const {
        return run_job(jobs::GenerateSessionBrief{session_id, account.vault_id});
    }
    std::string origin_session(const Json& context) const {
        const auto s = session("active");
        exec("UPDATE think_session SET context_json = ? WHERE doc_id = ?", context.dump(), s);
        return s;
    }
    static Json origin_of(const std::vector<std::string>& ids) {
        return Json{{"origin", {{"context_doc_ids", ids}}}};
    }
    // Gives nullopt both for a NULL column and for text that does not parse, so a false result
    // means no readable brief.
    std::optional<Json> brief(const std::string& session_id) const {
        auto text = session_column(session_id, "brief_json");
        if (!text) return std::nullopt;
        auto parsed = parse_json(*text);
        return parsed ? std::optional<Json>(*parsed) : std::nullopt;
    }
};

TEST_F(BriefJob, OriginDocumentsBecomeThemes) {
    const std::string long_body(5000, 'x');
    std::vector<std::string> ids;
    // Seven ids, two more than the job loads. The first body is 5000 x's, the others 300 letters
    // each from 'b' to 'g', so the run of x's can only come from the first note.
    for (int i = 0; i < 7; ++i) ids.push_back(note(i == 0 ? long_body : std::string(300, 'a' + i)));
    const auto s = origin_session(origin_of(ids));
    brief_answer = Json{{"themes",
                         {{{"label", "Scale"},
                           {"summary", "How to scale"},
                           {"probe_angles", {"Why now?"}},
                           {"source_doc_ids", {"unknown"}},
                           {"key_quotes", {std::string(200, 'q')}}}}},
                        {"cross_tensions", {{{"theme_a_id", "theme_1"}, {"theme_b_id", "theme_9"}, {"description", "d"}}}}}
                       .dump();
    ASSERT_EQ(run(s), "");
    const auto prompt = prompts("You are analyzing reference documents");
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_NE(prompt[0].find("Purpose: decision"), std::string::npos);
    // Finding 2000 x's but not 2001 pins the cut of the 5000-character body exactly.
    EXPECT_NE(prompt[0].find(std::string(2000, 'x')), std::string::npos);
    EXPECT_EQ(prompt[0].find(std::string(2001, 'x')), std::string::npos);
    EXPECT_EQ(prompt[0].find(ids[5]), std::string::npos) << "only the first five are loaded";
    auto stored = brief(s);
    ASSERT_TRUE(stored);
    // All seven ids are stored, although only five bodies were loaded.
    EXPECT_EQ((*stored)["source_doc_ids"].size(), 7u);
    const Json theme = (*stored)["themes"][0];
    // The answer gave no id or status; the job adds both.
    EXPECT_EQ(theme["id"], "theme_1");
    EXPECT_EQ(theme["status"], "unexplored");
    // "unknown" is not among the origin ids, so it is dropped.
    EXPECT_EQ(theme["source_doc_ids"], Json::array()) << "several documents: no stand-in";
    EXPECT_EQ(theme["key_quotes"][0].get<std::string>().size(), 150u);
    // The tension survives although only theme_1 exists.
    EXPECT_EQ((*stored)["cross_tensions"][0]["theme_b_id"], "theme_9");
    EXPECT_EQ((*stored)["cross_tensions"][0]["addressed"], false);
}

TEST_F(BriefJob, FailuresCompleteWithoutABrief) {
    const auto long_note = note(std::string(300, 'n'));
    brief_answer = R"({"themes":[]})";
    // In order: no origin, a null origin, an empty list, a note of 199 characters, and one of 300.
    // Only the last is long enough to reach the model, and its answer has no themes to store.
    const Json contexts[] = {Json::object(), Json{{"origin", nullptr}}, origin_of({}),
                             origin_of({note(std::string(199, 's'))}), origin_of({long_note})};
    for (const auto& context : contexts) {
        const auto s = origin_session(context);
        EXPECT_EQ(run(s), "") << context;
        EXPECT_FALSE(brief(s)) << context;
    }
    // Exactly one model call: the too-short and documentless sessions made none.
    EXPECT_EQ(prompts("You are analyzing reference documents").size(), 1u);
    EXPECT_EQ(run("missing"), "");
}

TEST_F(BriefJob, ABusyProviderFailsTheJobForItsRetry) {
    const auto doc = note(std::string(300, 'n'));
    const auto s = origin_session(origin_of({doc}));
    // Nothing is stored on the 429, so the same session can be run again below.
    brief_status = 429;
    EXPECT_NE(run(s), "");
    EXPECT_FALSE(brief(s));
    brief_status = 200;
    brief_answer = R"({"themes":[{"label":"One","summary":"S"}]})";
    ASSERT_EQ(run(s), "");
    auto stored = brief(s);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["themes"][0]["source_doc_ids"], Json::array({doc})) << "the one document stands in";
}

}  // namespace
}  // namespace lumeth::session_jobs_test
