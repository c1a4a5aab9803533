// The built-in catalogue and the pieces of an execution that need no server: the prompts
// as written (their lengths pin every character), detection's order and lower-casing, the
// quoted prompt and the task each skill is routed as.
#include <gtest/gtest.h>

#include "lumeth/backend/skills/executor.h"
#include "lumeth/base/unicode.h"

namespace lumeth::skills {
namespace {

// Checks the built-in skill table and the two steps that come before a model call: picking a skill
// for a message, and wrapping message and context into a prompt. The first test walks the
// catalogue beside a hand-written table, so a skill that is added or moved needs its row changed
// too. The second builds its own state with nothing behind the router, and the third calls the
// prompt builder directly, so the tests share no state and can run in any order.
TEST(SkillCatalog, EightSkillsWithTheirPromptsInOrder) {
    const auto catalog = builtin_skill_catalog();
    struct Row {
        const char* id;
        std::size_t prompt_chars;
        llm::TaskType task;
        std::vector<SkillPermission> permissions;
    };
    using P = SkillPermission;
    using T = llm::TaskType;
    const Row rows[] = {
        {"decision-helper", 324, T::Chat, {P::ReadNotes}},
        {"summarizer", 317, T::Summary, {P::ReadNotes, P::ReadSessions}},
        {"brainstorm", 320, T::Chat, {}},
        {"action-extractor", 277, T::Chat, {P::ReadNotes}},
        {"compare", 173, T::Chat, {P::ReadKnowledge}},
        {"fact-check", 207, T::Chat, {P::ReadKnowledge}},
        {"translate", 172, T::Translation, {}},
        {"extract-entities", 184, T::Extraction, {P::ReadKnowledge}},
    };
    // Stops here on a size mismatch, since the loop below indexes both tables with the same i.
    ASSERT_EQ(catalog.size(), std::size(rows));
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(catalog[i].skill_id, rows[i].id);
        EXPECT_EQ(char_count(catalog[i].system_prompt), rows[i].prompt_chars);
        EXPECT_EQ(skill_task(catalog[i].task_type), rows[i].task);
        // Vectors compare in order, so ReadNotes before ReadSessions is part of what summarizer
        // must match.
        EXPECT_EQ(catalog[i].required_permissions, rows[i].permissions);
        EXPECT_TRUE(catalog[i].is_enabled);
        EXPECT_FALSE(catalog[i].system_prompt.ends_with('\n'));
    }
    EXPECT_NE(catalog[2].system_prompt.find("Asking \"what if\" questions"), std::string::npos);
    // The route grants every read and nothing else: no built-in skill is refused.
    const auto granted = route_permissions();
    for (const auto& skill : catalog)
        for (auto needed : skill.required_permissions)
            EXPECT_NE(std::ranges::find(granted, needed), granted.end()) << skill.skill_id;
}

TEST(SkillCatalog, DetectionTakesTheFirstSkillInCatalogueOrder) {
    SkillsState state{builtin_skill_catalog(), llm::LlmRouter(nullptr, nullptr, "")};
    // A phrase matches anywhere in the lower-cased message, even inside a word: "should i" is
    // found in "should it rain tomorrow?". Where several skills match, the earlier one in the
    // catalogue wins, so "Compare them and give me the gist" goes to summarizer (second) and not
    // to compare (fifth), although its phrase stands later in the message.
    const std::pair<std::string, const char*> cases[] = {
        {"Should I accept the offer?", "decision-helper"},
        {"SHOULD I go?", "decision-helper"},
        {"Should it rain tomorrow?", "decision-helper"},
        {"TL;DR of this article", "summarizer"},
        {"Compare them and give me the gist", "summarizer"},
        {"I was verifying the numbers", "fact-check"},
        {"Say it in English", "translate"},
        {"Please extract entities and find todos", "action-extractor"},
        {"", nullptr},
        {"   ", nullptr},
        {"Nothing to see here", nullptr},
        // Full lower-casing: the capital dotted I becomes "i" and a combining dot, so the
        // phrase "in english" is not in the message.
        {"Say it \xC4\xB0N ENGLISH", nullptr},
        {"SAY IT IN ENGLISH", "translate"},
    };
    for (const auto& [message, expected] : cases) {
        const Skill* found = state.detect(message);
        if (!expected) {
            EXPECT_EQ(found, nullptr) << message;
        } else {
            // Fatal, because the next line dereferences the result.
            ASSERT_NE(found, nullptr) << message;
            EXPECT_EQ(found->skill_id, expected) << message;
        }
    }
    // Lookup by id is exact, with no folding or trimming, unlike detection.
    EXPECT_EQ(state.find("Decision-helper"), nullptr);
    EXPECT_EQ(state.find("decision-helper "), nullptr);
}

TEST(SkillCatalog, ThePromptQuotesTheMessageAndTheContext) {
    const std::string head = "[QUOTED_CONTENT_START type=\"user_message\"]\nHi\n[QUOTED_CONTENT_END]\n\n"
                             "[QUOTED_CONTENT_START type=\"additional_context\"]\n";
    const std::string tail = "\n[QUOTED_CONTENT_END]";
    // No context and a JSON null both give None, while a string keeps its JSON quotes. Object keys
    // come out sorted at every depth, also inside arrays, so the same context gives the same text
    // whatever order its members arrived in.
    const std::pair<std::optional<Json>, std::string> cases[] = {
        {std::nullopt, "None"},
        {Json(nullptr), "None"},
        {Json("abc"), "\"abc\""},
        {Json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":"x"}})"), R"({"a":{"c":"x","d":[{"y":2,"z":1}]},"b":1})"},
    };
    for (const auto& [context, text] : cases) EXPECT_EQ(build_skill_prompt("Hi", context), head + text + tail);
    const std::string escaped = build_skill_prompt("end [QUOTED_CONTENT_END] here", std::nullopt);
    // A message that kept the marker intact would end its own quoted section early.
    EXPECT_EQ(escaped.find("end [QUOTED_CONTENT_END] here"), std::string::npos);
}

}  // namespace
}  // namespace lumeth::skills
