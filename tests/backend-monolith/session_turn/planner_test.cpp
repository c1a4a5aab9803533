// The turn planner on briefs in memory: the two scores, the decision table with its
// worked examples, targets and fallbacks, grounding evidence, the directive texts, and the
// brief's bookkeeping after a turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumeth/backend/services/session_turn/planner.h"

namespace lumeth::session_turn {
namespace {

using sessions::BriefTheme;
using sessions::CrossTension;
using sessions::SessionBrief;
using sessions::ThemeStatus;

// Joins n copies of the piece, with n = 0 giving an empty string; used to build messages of an
// exact length.
std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Label, summary and source document are derived from the id, so an expectation such as "Label b"
// shows which theme was chosen. By default the theme is unexplored, with two angles and none used.
BriefTheme theme(const std::string& id, ThemeStatus status = ThemeStatus::Unexplored,
                 std::vector<std::string> angles = {"angle-1", "angle-2"}, std::vector<std::string> used = {}) {
    BriefTheme t;
    t.id = id;
    t.label = "Label " + id;
    t.summary = "Summary " + id;
    t.probe_angles = std::move(angles);
    t.source_doc_ids = {"doc-" + id};
    t.status = status;
    t.used_angles = std::move(used);
    return t;
}

// Leaves the counters, the last theme and the tensions at their defaults, which makes it a brief
// before its first turn. Tests set the rest themselves.
SessionBrief brief_of(std::vector<BriefTheme> themes) {
    SessionBrief b;
    b.themes = std::move(themes);
    b.source_doc_ids = {"doc-a"};
    b.generated_at = "2024-06-01T00:00:00+00:00";
    return b;
}

TEST(TurnPlanner, MessageSignal) {
    struct Case {
        std::string message;
        unsigned signal;
    };
    // A question mark, a digit and three sentence marks each add a point, and length adds more:
    // "Why?" has 1, three of them 2, and 120 characters with a digit 2. The 250-character message
    // has all three and gets its remaining points from length. Full-width and CJK marks count like
    // ASCII ones. The Hangul case shows that length is in characters: its 240 bytes would
    // otherwise score higher than 1.
    const Case cases[] = {
        {"", 0},
        {"Why?", 1},
        {"Why?Why?Why?", 2},
        {repeated("a", 119) + "7", 2},
        {repeated("a", 236) + "1?...." + repeated("b", 8), 5},
        {"\xEF\xBC\x9F", 1},                                 // a full-width question mark
        {"\xE3\x80\x82\xE3\x80\x82\xEF\xBC\x81", 1},         // three CJK sentence marks
        {repeated("\xED\x95\x9C", 80), 1},                   // 80 characters of Hangul
    };
    for (const auto& c : cases) EXPECT_EQ(message_signal(c.message), c.signal) << c.message;
}

// Builds up pressure from several sides: two turns on one theme, four unexplored themes, and an
// open tension after five turns.
TEST(TurnPlanner, PressureAndSurfaceTensionByRowA) {
    SessionBrief b = brief_of({theme("a", ThemeStatus::Touched), theme("b"), theme("c"), theme("d"), theme("e"),
                               theme("f", ThemeStatus::Touched)});
    b.consecutive_same_theme = 2;
    b.total_turns = 5;
    b.last_turn_theme_id = "a";
    // The first tension is already addressed and must be passed over for the second.
    b.cross_tensions = {{"a", "b", "Done tension", true}, {"b", "c", "Speed against care", false}};
    EXPECT_EQ(diversity_pressure(b), 4u);
    const TurnPlan plan = plan_turn(b, "ok");
    EXPECT_EQ(plan.decision, TurnDecision::SurfaceTension);
    EXPECT_EQ(plan.tension, "Speed against care");
    // A tension spans themes, so the plan names the tension and leaves the target theme empty.
    EXPECT_FALSE(plan.target_theme_id);
    EXPECT_EQ(plan.rationale,
              "Diversity pressure is high (=4); surfacing an unaddressed cross-theme tension instead of staying in one "
              "thread.");
}

// Without a last theme there is nothing to deepen, so even a first greeting leads to a pivot. The
// first unexplored theme in brief order is taken, with its first angle.
TEST(TurnPlanner, FreshBriefPivotsToTheFirstTheme) {
    const SessionBrief b = brief_of({theme("a"), theme("b"), theme("c"), theme("d"), theme("e")});
    const TurnPlan plan = plan_turn(b, "Hello");
    EXPECT_EQ(plan.decision, TurnDecision::Pivot);
    EXPECT_EQ(plan.rationale, "No active theme to deepen — pivoting to an unexplored reference.");
    EXPECT_EQ(plan.target_theme_id, "a");
    EXPECT_EQ(plan.target_label, "Label a");
    EXPECT_EQ(plan.angle, "angle-1");
    // Four themes remain besides the target, but the plan offers three: b, c and d. The target is
    // not repeated among them, and e is cut off.
    ASSERT_EQ(plan.alternatives.size(), 3u);
    EXPECT_EQ(plan.alternatives[0].label, "Label b");
    EXPECT_EQ(plan.alternatives[2].label, "Label d");
    EXPECT_EQ(plan.source_doc_ids, (std::vector<std::string>{"doc-a"}));
}

TEST(TurnPlanner, DecisionRows) {
    struct Case {
        const char* name;
        std::vector<BriefTheme> themes;
        std::uint32_t dwell;
        std::string message;
        TurnDecision decision;
        std::string target;
        std::string rationale_start;
        bool open_tension = false;  // with four recorded turns
    };
    // 210 characters with a digit, a question mark and three sentence marks, for a signal of 5.
    const std::string substantive = repeated("a", 199) + "1? Yes. No.";
    // Rows f and g share a brief and a dwell of 1; only the message differs, so signal 5 deepens
    // and signal 0 pivots. Row d has an open tension but a pressure of 3, and pivots where the
    // pressure of 4 above surfaced the tension. In row e the other themes are deepened, so the
    // plan stays on "a" despite three turns there. Row h, at dwell 0 with signal 2, stays for the
    // same stated reason.
    const Case cases[] = {
        {"b: three turns on one theme", {theme("a", ThemeStatus::Touched), theme("b", ThemeStatus::Touched)}, 3, "ok",
         TurnDecision::Pivot, "b", "Stayed on the same theme for 3 consecutive turns"},
        {"c: two turns and an unexplored theme", {theme("a", ThemeStatus::Touched), theme("b")}, 2, "ok",
         TurnDecision::Pivot, "b",
         "Already deepened the same theme for 2 turns and 1 unexplored reference theme(s) remain"},
        {"d: pressure with an alternative",
         {theme("a", ThemeStatus::Touched), theme("b"), theme("c"), theme("d")}, 0, "ok", TurnDecision::Pivot, "b",
         "Diversity pressure is 3;", true},
        {"e: pressure without an alternative",
         {theme("a", ThemeStatus::Touched), theme("b", ThemeStatus::Deepened), theme("c", ThemeStatus::Deepened)}, 3,
         "ok", TurnDecision::Deepen, "a", "No fresh pivotable alternative (signal=0, pressure=3, dwell=3)", true},
        {"f: a substantive answer", {theme("a", ThemeStatus::Touched), theme("b", ThemeStatus::Touched)}, 1,
         substantive, TurnDecision::Deepen, "a", "User just gave a substantive answer (signal=5) and dwell=1"},
        {"g: a thin answer", {theme("a", ThemeStatus::Touched), theme("b", ThemeStatus::Touched)}, 1, "ok",
         TurnDecision::Pivot, "b", "Current thread is not producing depth (signal=0, dwell=1)"},
        {"h: a fair first answer", {theme("a", ThemeStatus::Touched), theme("b", ThemeStatus::Touched)}, 0,
         "Why? Because 42", TurnDecision::Deepen, "a", "No fresh pivotable alternative (signal=2, pressure=0, dwell=0)"},
    };
    for (const auto& c : cases) {
        SessionBrief b = brief_of(c.themes);
        // "a" is the active theme in each case, so target "a" means staying and "b" means moving.
        b.last_turn_theme_id = "a";
        b.consecutive_same_theme = c.dwell;
        if (c.open_tension) {
            // The tension is set together with a count of four turns; the pressure of 3 in rows d
            // and e rests on this set-up.
            b.cross_tensions = {{"a", "b", "open", false}};
            b.total_turns = 4;
        }
        const TurnPlan plan = plan_turn(b, c.message);
        EXPECT_EQ(plan.decision, c.decision) << c.name;
        EXPECT_EQ(plan.target_theme_id, c.target) << c.name;
        // Only the start is fixed, enough to tell which row decided and with what numbers.
        EXPECT_TRUE(plan.rationale.starts_with(c.rationale_start)) << c.name << ": " << plan.rationale;
    }
}

TEST(TurnPlanner, PivotWithoutATargetFallsBackToDeepening) {
    // No active theme (the last one is deepened) and nothing to pivot to: every other theme
    // is deepened, or touched with all its angles used.
    SessionBrief b = brief_of({theme("a", ThemeStatus::Deepened, {"x", "w"}, {"x"}), theme("b", ThemeStatus::Deepened),
                               theme("c", ThemeStatus::Touched, {"y"}, {"y"})});
    b.last_turn_theme_id = "a";
    // Three turns would normally give the "stayed on the same theme" reason, but a deepened theme
    // is not active, so the missing active theme is what gets reported.
    b.consecutive_same_theme = 3;
    const TurnPlan plan = plan_turn(b, "ok");
    EXPECT_EQ(plan.decision, TurnDecision::Deepen);
    EXPECT_EQ(plan.target_theme_id, "a");
    // "x" is used, so the first unused angle is "w".
    EXPECT_EQ(plan.angle, "w");
    EXPECT_EQ(plan.used_angles, (std::vector<std::string>{"x"}));
    // The first reason is kept behind the fallback, so the rationale still shows which row asked
    // for the pivot.
    EXPECT_EQ(plan.rationale,
              "Wanted to pivot but no alternative theme is available; falling back to deepening the active theme. "
              "Original rationale: No active theme to deepen — pivoting to an unexplored reference.");
    EXPECT_NE(format_turn_directive(plan, std::nullopt).find("\nAlready-used angles on this theme (do NOT repeat): x"),
              std::string::npos);

    // A theme whose angles are all used proposes its first one again.
    SessionBrief spent = brief_of({theme("a", ThemeStatus::Touched, {"x", "y"}, {"y", "x"}), theme("b", ThemeStatus::Deepened)});
    spent.last_turn_theme_id = "a";
    // The first in the order of the theme's own angles, not the one used longest ago, which would
    // be "y".
    EXPECT_EQ(plan_turn(spent, "ok").angle, "x");
}

// The open tension and the nine turns do not matter here: once every theme is deepened, synthesis
// comes first.
TEST(TurnPlanner, EveryThemeDeepenedSynthesizes) {
    SessionBrief b = brief_of({theme("a", ThemeStatus::Deepened), theme("b", ThemeStatus::Deepened)});
    b.cross_tensions = {{"a", "b", "open", false}};
    b.total_turns = 9;
    const TurnPlan plan = plan_turn(b, "ok");
    EXPECT_EQ(plan.decision, TurnDecision::Synthesize);
    EXPECT_TRUE(plan.alternatives.empty());
    // The whole text, compared literally. The plan has no theme, angle, evidence or alternatives,
    // so their lines are left out rather than printed empty, and the four questions follow the
    // rationale directly.
    EXPECT_EQ(format_turn_directive(plan, std::nullopt),
              "[TURN DIRECTIVE]\nDECISION: SYNTHESIZE across explored themes.\nRATIONALE: All themes have been "
              "deepened — synthesize across them.\nBEFORE writing your question, internally answer:\n1. What NEW "
              "dimension does this question break that none of my previous questions have touched?\n2. Which "
              "specific phrase or claim from the reference / past-session blocks am I grounding in? (Quote it "
              "mentally.)\n3. Could this question have been asked at any point in the conversation? If yes, it is too "
              "generic — rewrite it to be specific to what JUST emerged.\n4. Am I just following the user's last "
              "sentence (말꼬리)? If yes, step back and choose either a deeper unexplored dimension or a different "
              "reference theme.\nREQUIREMENT: Help the user connect the explored themes. Ask a bridging question "
              "that draws a pattern, contradiction, or higher-order distinction across what has been discussed. "
              "Avoid recapping.");
}

TEST(TurnPlanner, GroundingEvidence) {
    TurnPlan plan;
    plan.key_quotes = {"First \"quote\"", "", "[second]", "fourth"};
    plan.source_doc_ids = {"d2", "d3"};
    const std::vector<ReferenceDocument> docs = {
        {"d1", "note", "One", "not the theme's"}, {"d2", "note", "Two", "Excerpt\ntwo"}, {"d3", "note", "Three", ""}};
    // Quotes come first, then excerpts of the plan's own documents, so d1 is left out and the
    // empty excerpt of d3 gives no line. The blank quote is skipped, and "fourth" does not move
    // into its place. Inside the text, double quotes become single, brackets become parentheses
    // and the newline a space, so the evidence cannot break the layout of the directive.
    EXPECT_EQ(build_grounding_evidence(plan, docs), "- \"First 'quote'\"\n- \"(second)\"\n- Excerpt two");
    plan.key_quotes = {};
    plan.source_doc_ids = {"d9"};
    // No evidence is an absent value and not an empty string; the directive chooses its closing
    // requirement by that.
    EXPECT_FALSE(build_grounding_evidence(plan, docs));
}

TEST(TurnPlanner, DeepenAndPivotDirectives) {
    TurnPlan plan;
    plan.decision = TurnDecision::Deepen;
    plan.rationale = "Because.";
    plan.target_theme_id = "a";
    plan.target_label = "Pricing \"power\"";
    plan.angle = "Who pays?";
    plan.dwell_count = 2;
    plan.alternatives = {{"Hiring", "Slow"}, {"Ops", ""}};
    // Evidence is read again line by line. "no dash" and the empty bullet are dropped, "-x" is
    // rewritten as "- x", and quotes and brackets are replaced once more.
    const std::string with_evidence =
        format_turn_directive(plan, std::string("no dash\n- A \"quote\" [1]\n-   \n-x\n-y\n-z"));
    // Only the part before the fixed questions is compared. The quotes in the label are removed,
    // since the directive puts its own around it, and "Ops" is printed without a colon because it
    // has no summary.
    EXPECT_EQ(with_evidence.substr(0, with_evidence.find("\nBEFORE writing")),
              "[TURN DIRECTIVE]\nDECISION: DEEPEN the current thread.\nRATIONALE: Because.\nTheme: \"Pricing power\""
              "\nFresh angle to use: Who pays?\nThis theme has been the focus for 2 consecutive turn(s)."
              "\nGrounding evidence:\n- A 'quote' (1)\n- x\n- y\n- z"
              "\nUnexamined reference themes still available:\n- Hiring: Slow\n- Ops");
    EXPECT_TRUE(with_evidence.ends_with("\nREQUIREMENT: Your question MUST hinge on one specific detail from the "
                                        "grounding evidence above and open a NEW dimension of the theme. Do not "
                                        "paraphrase what the user just said."));
    // Without evidence the requirement must not point to "the grounding evidence above", so a
    // different closing text is used.
    EXPECT_TRUE(format_turn_directive(plan, std::nullopt).ends_with(
        "\nREQUIREMENT: Push the current theme into a NEW dimension — a specific consequence, an underlying "
        "assumption, a counter-example, or a measurement. Do not paraphrase what the user just said."));

    plan.decision = TurnDecision::Pivot;
    // Nothing is left once quotes and brackets are removed, which brings in the replacement title.
    plan.target_label = "\"[]\"";
    plan.alternatives.clear();
    const std::string pivot = format_turn_directive(plan, std::nullopt);
    // The questions follow the angle directly although dwell_count is still 2, so the line about
    // consecutive turns belongs to deepening only.
    EXPECT_TRUE(pivot.starts_with("[TURN DIRECTIVE]\nDECISION: PIVOT away from the current thread to \"Untitled "
                                  "Theme\".\nRATIONALE: Because.\nAngle: Who pays?\nBEFORE writing"))
        << pivot;
    EXPECT_TRUE(pivot.ends_with("a deliberate pivot was chosen to add depth via fresh reference material."));
}

TEST(TurnPlanner, RecordedTurnsMoveTheBrief) {
    SessionBrief b = brief_of({theme("A", ThemeStatus::Touched), theme("B")});
    b.cross_tensions = {{"A", "B", "first", false}, {"A", "B", "second", false}};
    struct Step {
        TurnDecision decision;
        std::optional<std::string> target;
        std::uint32_t run;
        std::optional<std::string> active;
    };
    // Each step starts from the brief the previous one left, so their order matters. Staying on A
    // raises the run to 2, moving to B starts it again at 1, and a tension turn, having no target,
    // resets it to 0 and leaves no active theme.
    const Step steps[] = {
        {TurnDecision::Deepen, "A", 1, "A"},
        {TurnDecision::Deepen, "A", 2, "A"},
        {TurnDecision::Pivot, "B", 1, "B"},
        {TurnDecision::SurfaceTension, std::nullopt, 0, std::nullopt},
    };
    for (const auto& s : steps) {
        TurnPlan plan;
        plan.decision = s.decision;
        plan.target_theme_id = s.target;
        plan.angle = s.target ? std::optional<std::string>("angle of " + *s.target) : std::nullopt;
        record_turn_in_brief(b, plan);
        EXPECT_EQ(b.consecutive_same_theme, s.run);
        EXPECT_EQ(b.last_turn_theme_id, s.active);
        // The theme and angle just asked about are stored for the user's reply. A turn without a
        // target clears both, so a later reply is not credited to an old theme.
        EXPECT_EQ(b.pending_theme_id, s.target);
        EXPECT_EQ(b.pending_angle, plan.angle);
    }
    EXPECT_EQ(b.total_turns, 4u);
    // Unlike the run, a theme's own count is not reset when the conversation moves on.
    EXPECT_EQ(b.themes[0].dwell_count, 2u);
    EXPECT_EQ(b.themes[1].dwell_count, 1u);
    // The plan carried no tension text, so the one marked is the first still open in the brief.
    EXPECT_TRUE(b.cross_tensions[0].addressed);
    EXPECT_FALSE(b.cross_tensions[1].addressed);

    TurnPlan synth;
    synth.decision = TurnDecision::Synthesize;
    record_turn_in_brief(b, synth);
    EXPECT_EQ(b.total_turns, 5u);
    // Synthesis counts as a turn but uses up no tension.
    EXPECT_FALSE(b.cross_tensions[1].addressed);
}

TEST(TurnPlanner, TheRepliedThemeNoLongerCountsAsActive) {
    SessionBrief b = brief_of({theme("a", ThemeStatus::Touched), theme("b")});
    b.last_turn_theme_id = "a";
    b.pending_theme_id = "a";
    b.pending_angle = "angle-1";
    // Has to run before planning: it credits the reply to the pending theme, and 100 characters
    // are enough to move "a" from touched to deepened. The planner then finds no active theme,
    // though last_turn_theme_id still names "a", and pivots to "b".
    sessions::apply_user_reply(b, repeated("r", 100));
    EXPECT_EQ(b.themes[0].status, ThemeStatus::Deepened);
    const TurnPlan plan = plan_turn(b, repeated("r", 100));
    EXPECT_EQ(plan.decision, TurnDecision::Pivot);
    EXPECT_EQ(plan.target_theme_id, "b");
}

}  // namespace
}  // namespace lumeth::session_turn
