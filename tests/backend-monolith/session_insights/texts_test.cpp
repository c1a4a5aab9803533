// The pure parts of session insights: the localised texts in all seven languages, the
// answer schema's text, the evidence kinds and grade, the answer reader, and the Markdown
// of the insight note with its evidence links.
#include <gtest/gtest.h>

#include <algorithm>

#include "lumeth/backend/services/session_insights/answer.h"
#include "lumeth/backend/services/session_insights/labels.h"
#include "lumeth/backend/services/session_insights/rendering.h"
#include "lumeth/backend/services/session_insights/summary.h"

namespace lumeth::session_insights {
namespace {

// Checks functions that need neither server nor tables: fixed inputs go in, and the exact text or
// value is compared. The order follows an answer's way through the service, from the labels and
// schema put before the model, through reading and grading its reply, to the Markdown made from
// it. Most tests walk a table of cases and name the failing one in the message. The counter here
// moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// One row per language of the catalogue: a sample of every label family.
TEST(SessionTexts, EveryLanguageHasItsTexts) {
    struct Case {
        const char* code;
        const char* name;
        const char* session_insights;
        const char* no_pain_signals;
        const char* principle_status;
        const char* high;
        const char* word;
        const char* title_prefix;
        const char* overview;
        const char* speaker_coach;
        const char* key_points;
    };
    // Each row is written out in full and not taken from the catalogue, so a changed or swapped
    // label shows up as a difference.
    const Case cases[] = {
        {"en", "English", "Session Insights", "_No pain signals detected._",
         "*Status: Suggested - not saved as a Principle Note*", "high", "confidence", "Session", "Session Overview",
         "Coach", "Key Points"},
        {"ko", "Korean", "세션 인사이트", "_뚜렷한 막힘 신호가 감지되지 않았습니다._",
         "*상태: 제안됨 - 아직 원칙 노트로 저장되지는 않았습니다*", "높음", "신뢰도", "세션", "세션 개요", "코치",
         "핵심 포인트"},
        {"ja", "Japanese", "セッションインサイト", "_明確な停滞シグナルは見つかりませんでした。_",
         "*状態: 提案 - まだ原則ノートとして保存されていません*", "高", "信頼度", "セッション", "セッション概要",
         "コーチ", "重要ポイント"},
        {"zh", "Chinese", "会话洞察", "_未检测到明显的卡点信号。_", "*状态：建议 - 尚未保存为原则笔记*", "高",
         "置信度", "会话", "会话概览", "教练", "关键要点"},
        {"fr", "French", "Analyses de session", "_Aucun signal de friction net n\u2019a été détecté._",
         "*Statut : suggéré \u2014 pas encore enregistré comme note de principe*", "élevée", "confiance", "Session",
         "Vue d\u2019ensemble de la session", "Coach", "Points clés"},
        {"es", "Spanish", "Perspectivas de la sesión", "_No se detectaron señales claras de bloqueo._",
         "*Estado: sugerido \u2014 todavía no se ha guardado como nota de principio*", "alta", "confianza", "Sesión",
         "Resumen de la sesión", "Coach", "Puntos clave"},
        {"pt", "Portuguese", "Percepções da sessão", "_Nenhum sinal claro de bloqueio foi detectado._",
         "*Status: sugerido \u2014 ainda não salvo como nota de princípio*", "alta", "confiança", "Sessão",
         "Visão geral da sessão", "Coach", "Pontos principais"},
    };
    for (const auto& c : cases) {
        // Adds the language code to each failure inside the loop; without it the same line would
        // fail for an unknown row.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(prompt_language_name(c.code), c.name);
        EXPECT_EQ(insight_note_labels(c.code).session_insights, c.session_insights);
        EXPECT_EQ(insight_note_labels(c.code).no_pain_signals, c.no_pain_signals);
        EXPECT_EQ(insight_note_labels(c.code).principle_status, c.principle_status);
        EXPECT_EQ(confidence_label(c.code, "high"), c.high);
        // Confidence is matched exactly. In all seven languages an unlisted value gives the
        // English word "unknown", not a translated one.
        EXPECT_EQ(confidence_label(c.code, "High"), "unknown");
        EXPECT_EQ(confidence_word(c.code), c.word);
        EXPECT_EQ(session_note_labels(c.code).title_prefix, c.title_prefix);
        EXPECT_EQ(session_note_labels(c.code).overview, c.overview);
        EXPECT_EQ(session_note_labels(c.code).speaker_coach, c.speaker_coach);
        EXPECT_EQ(summary_headings(c.code).key_points, c.key_points);
    }
    // Codes are matched whole and in lower case. A region suffix, capitals, a three-letter code, a
    // language outside the catalogue and an empty code all fall back to English.
    for (const char* english : {"KO", "ko-KR", "pt-BR", "kor", "de", ""}) {
        EXPECT_EQ(prompt_language_name(english), "English") << english;
        EXPECT_EQ(session_note_labels(english).title_prefix, "Session") << english;
    }
    EXPECT_EQ(confidence_label("ja", "medium"), "中");
}

// The schema text is part of the prompt, so the test pins its exact size and layout. An added
// field or a changed indent alters the counts and must be updated here on purpose.
TEST(TripletSchema, IsPrintedSortedWithItsBounds) {
    const std::string text = insight_triplet_schema_text();
    EXPECT_EQ(text.size(), 8844u);
    // The text ends without a line break, so there is one line more than there are breaks.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 378);
    // The 3 is the limit for assumptions. The 2 appears four times: for tensions, next steps, pain
    // signals and a principle's when_applies.
    EXPECT_EQ(occurrences(text, "\"maxItems\": 3"), 1u);
    EXPECT_EQ(occurrences(text, "\"maxItems\": 2"), 4u);
    EXPECT_EQ(occurrences(text, "\"maxLength\": 500"), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // Sorted keys put "properties" first and "type" last.
    EXPECT_EQ(text.rfind("{\n  \"properties\": {", 0), 0u);
    EXPECT_TRUE(text.ends_with("\"type\": \"object\"\n}"));
}

TEST(TripletAnswer, ReadingRules) {
    struct Case {
        const char* answer;
        bool ok;
    };
    // Reading judges the shape only, so "High" passes here and is refused later in generation.
    // Unknown fields are ignored. The three main lists and each item's evidence_links are
    // required. A principle may be null, but pain_signals may only be left out. Repeated keys and
    // a second JSON value after the first are refused, while three bare lists in order are
    // accepted.
    const Case cases[] = {
        {R"({"assumptions":[],"tensions":[],"next_steps":[]})", true},
        {R"({"assumptions":[],"tensions":[],"next_steps":[],"principle_candidate":null,"summary":"x"})", true},
        {R"({"assumptions":[{"id":"a","text":"t","confidence":"High","evidence_links":[],"x":1}],"tensions":[],"next_steps":[]})", true},
        {R"({"assumptions":[{"id":"a","text":"t","confidence":"low"}],"tensions":[],"next_steps":[]})", false},
        {R"({"assumptions":[],"tensions":[],"next_steps":[],"pain_signals":null})", false},
        {R"({"assumptions":[],"tensions":[]})", false},
        {R"({"assumptions":[],"tensions":[],"next_steps":[]} {"a":1})", false},
        {R"({"assumptions":[],"assumptions":[],"tensions":[],"next_steps":[]})", false},
        {R"([[],[],[]])", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_triplet_response(c.answer).has_value(), c.ok) << c.answer;
}

TEST(TripletAnswer, EvidenceKindsAreNormalised) {
    // White space and case are removed first, then aliases are mapped: " Chat " becomes "session".
    // Only listed words count, so the plural "notes" is as unknown as "pdf" and gives an empty
    // kind.
    const std::pair<const char*, const char*> cases[] = {
        {" Chat ", "session"}, {"MEMORY", "insight"}, {"Compiled_Knowledge", "insight"}, {"Document", "note"},
        {"web", "source"},     {"msg", "message"},    {"draft", "output"},               {"decision", "decision"},
        {"pdf", ""},           {"notes", ""},         {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_evidence_source_type(in), out) << in;
}

TEST(TripletAnswer, EvidenceGrade) {
    // Makes an item with one link per kind. The other fields are the same throughout, so only the
    // number and kinds of the links differ between cases.
    const auto item = [](std::vector<std::string> kinds) {
        SessionTripletItem i{"id", "assumption", "t", "low", {}};
        for (auto& k : kinds) i.evidence_links.push_back(EvidenceRef{k, "s", std::nullopt, std::nullopt, "x"});
        return i;
    };
    const auto& en = insight_note_labels("en");
    struct Case {
        std::vector<std::vector<std::string>> items;
        const char* strength;
        std::vector<std::string_view> notes;
    };
    // Both the share of cited items and the kinds cited count. Two uncited items of seven give no
    // note about them, but two of five do, even at grade "high". Two items that both cite messages
    // reach only "medium". The third case has two notes, whose order is checked as well.
    const std::vector<Case> cases = {
        {{{"note"}, {"note"}, {"note"}, {"note"}, {"session"}, {}, {}}, "medium", {en.evidence_mixed}},
        {{{"decision"}, {"decision"}, {"decision"}, {}, {}}, "high", {en.hypotheses_uncited}},
        {{{"insight"}, {"source"}, {}, {}}, "low", {en.hypotheses_uncited, en.evidence_weak}},
        {{{"message"}, {"message"}}, "medium", {en.evidence_mixed}},
        {{}, "low", {en.no_items}},
    };
    for (const auto& c : cases) {
        SessionTriplet t;
        for (const auto& kinds : c.items) t.assumptions.push_back(item(kinds));
        auto [strength, notes] = assess_output_evidence(t, "en");
        EXPECT_EQ(strength, c.strength);
        EXPECT_EQ(notes, std::vector<std::string>(c.notes.begin(), c.notes.end()));
    }
    // An unlisted code takes the English notes, and a triplet with no items gets its own note.
    auto [strength, notes] = assess_output_evidence(SessionTriplet{}, "ko-KR");
    EXPECT_EQ(notes, std::vector<std::string>{std::string(en.no_items)});
}

TEST(InsightNote, RendersEveryPartWithEscapedLinkTargets) {
    SessionTriplet t;
    t.generated_at = "2026-01-01T00:00:00+00:00";
    // The renderer prints the grade and notes it is given and does not work them out from the
    // items.
    t.output_evidence_strength = "low";
    t.output_evidence_notes = std::vector<std::string>{"Thin."};
    // The closing bracket in a)b becomes %29, since it would otherwise end the link. A link with
    // an empty kind is labelled as a source and points to the general doc address. The asterisks
    // inside the text pass through unchanged.
    t.next_steps = {SessionTripletItem{"n1", "next_step", "Ship *it*", "high",
                                       {EvidenceRef{"note", "a)b", std::nullopt, std::nullopt, "x"},
                                        EvidenceRef{"", "d1", std::nullopt, std::nullopt, "x"}}},
                    SessionTripletItem{"n2", "next_step", "Rest", "High", {}}};
    t.principle_candidate = PrincipleCandidate{"Sleep on it", {}, {}, std::string("suggested")};
    // Assumptions and tensions are empty and lose their headings, but pain signals keep theirs
    // with a line saying there are none. The second step's "High" is printed as unknown. The
    // principle has nothing to list under its text, which leaves the extra blank line.
    EXPECT_EQ(render_insights_markdown(t, "Session Insights: Plan", "en"),
              "# Session Insights: Plan\n\n"
              "Generated: 2026-01-01T00:00:00+00:00\n\n"
              "Evidence Strength: **low**\n\n"
              "Evidence Notes:\n- Thin.\n\n"
              "## Next Steps\n\n"
              "1. **Ship *it*** (confidence: high)\n"
              "   - Evidence: [note](lumeth://note/a%29b), [source](lumeth://doc/d1)\n\n"
              "2. **Rest** (confidence: unknown)\n\n"
              "## Pain Signals\n\n_No pain signals detected._\n\n"
              "## Principle Candidate (Suggestion)\n\n**Sleep on it**\n\n\n"
              "*Status: Suggested - not saved as a Principle Note*\n\n");
    // A decision shares the label and the address of an insight, so it does not get an address of
    // its own.
    EXPECT_EQ(render_evidence_link(EvidenceRef{"decision", "x", std::nullopt, std::nullopt, ""}, "ko"),
              "[메모리](lumeth://insight/x)");
    EXPECT_EQ(render_evidence_link(EvidenceRef{"session", "s", std::nullopt, std::nullopt, ""}, "fr"),
              "[session](lumeth://doc/s)");
}

// One summary is filled step by step, so the second rendering also shows that the lists keep their
// order.
TEST(SummaryMarkdown, OnlyNonEmptyListsWithLocalisedHeadings) {
    sessions::SessionSummary s;
    s.decisions = {"Ship it"};
    EXPECT_EQ(render_summary_markdown(s, "en"), "## Decisions\n- Ship it\n\n");
    s.next_actions = {"Go"};
    EXPECT_EQ(render_summary_markdown(s, "es"), "## Decisiones\n- Ship it\n\n## Próximos pasos\n- Go\n\n");
    // Unlike the Markdown, the JSON writes all six lists in a fixed order, with the empty ones as
    // [].
    EXPECT_EQ(session_summary_to_json(s),
              R"({"key_points":[],"decisions":["Ship it"],"assumptions":[],"open_questions":[],"next_actions":["Go"],"references":[]})");
}

}  // namespace
}  // namespace lumeth::session_insights
