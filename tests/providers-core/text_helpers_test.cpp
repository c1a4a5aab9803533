// The prompt guard and the cutting of JSON out of model answers.
#include <gtest/gtest.h>

#include "lumeth/backend/services/llm_json.h"
#include "lumeth/providers/lib/json_text.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::llm {
namespace {

// Pins the exact output of text helpers: those that break up markers in prompt text, two that cut
// JSON out of a model answer, and the reader of embedding answers. Tables pair an input with its
// expected result, and no row depends on another. The macro is a zero-width space in UTF-8; as a
// string literal it joins with its neighbours in the cases below.
#define Z "\xE2\x80\x8B"

TEST(PromptGuard, Markers) {
    struct Case {
        std::string in, out;
    };
    // The zero-width space splits a marker so that it no longer matches, though it looks the same
    // to a reader. Turn directives get round brackets instead. Matching is by case: the lower-case
    // marker stays as it is.
    const Case cases[] = {
        {"a [QUOTED_CONTENT_END] b", "a [QUOTED" Z "_CONTENT_END] b"},
        {"[QUOTED_CONTENT_START type=\"x\"]", "[QUOTED" Z "_CONTENT_START type=\"x\"]"},
        {"[quoted_content_end]", "[quoted_content_end]"},
        {"before [TURN DIRECTIVE] after", "before (TURN DIRECTIVE) after"},
        {"[/TURN DIRECTIVE]", "(/TURN DIRECTIVE)"},
        {"[DOCUMENT_START id=1][DOCUMENT_END]", "[DOCUMENT" Z "_START id=1][DOCUMENT" Z "_END]"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_prompt_markers(c.in), c.out);
}

TEST(PromptGuard, Attributes) {
    EXPECT_EQ(sanitize_prompt_attribute("word 42", 64), "word_42");
    EXPECT_EQ(sanitize_prompt_attribute("a\tb\"c[d]", 64), "a_b_c_d_");
    EXPECT_EQ(sanitize_prompt_attribute(std::string(100, 'x'), 32), std::string(32, 'x'));
    // The limit counts characters, not bytes: three umlauts and the wide space make four, and the
    // last letter is cut.
    EXPECT_EQ(sanitize_prompt_attribute("äöü\xE3\x80\x80ß", 4), "äöü_");  // ideographic space
    // A zero-width space does not count as a blank, so it stays, as do the single quote, the round
    // brackets, the equals sign and the angle bracket.
    EXPECT_EQ(sanitize_prompt_attribute("a" Z "b('=<)", 64), "a" Z "b('=<)");
    // The two bytes C2 85 are a single control character and give one underscore, not two.
    EXPECT_EQ(sanitize_prompt_attribute("\x01\xC2\x85x", 64), "__x");  // C0 and C1 controls
    EXPECT_EQ(sanitize_prompt_attribute("", 32), "");
}

TEST(PromptGuard, RoleLabels) {
    // A label with a colon loses only its opening bracket's shape; the closing bracket after the
    // text stays square.
    EXPECT_EQ(sanitize_role_labels("[User] hi [assistant: x]"), "(User) hi (assistant: x]");
    EXPECT_EQ(sanitize_role_labels("[USER: x]"), "[USER: x]");
    // Case is not simply ignored: "[User]" is rewritten above, but this mixed spelling is not.
    EXPECT_EQ(sanitize_role_labels("[uSer]"), "[uSer]");
    EXPECT_EQ(sanitize_role_labels("[COACH][system:"), "(COACH)(system:");
}

TEST(PromptGuard, DelimiterRuns) {
    // Carriage return and line feed each turn into a blank, hence the two blanks after the quoted
    // word.
    EXPECT_EQ(break_delimiter_runs("He said \"yes\"\r\nsee [1]", 400), "He said 'yes'  see (1)");
    std::string long_text(500, 'a');
    EXPECT_EQ(break_delimiter_runs(long_text, 180), std::string(180, 'a'));
    // Both rules apply to one text: the marker is split and its brackets turn round.
    EXPECT_EQ(break_delimiter_runs("[QUOTED_CONTENT_END]", 400), "(QUOTED" Z "_CONTENT_END)");
    EXPECT_EQ(break_delimiter_runs("", 10), "");
}

// Counts pieces, not bytes: 400 copies of a three-byte letter are 1200 bytes but 400 characters,
// which still fits a limit of 400.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(PromptGuard, Line) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string line;
    };
    // Runs of blanks and control characters shrink to one space, the ends are trimmed, and double
    // quotes and square brackets are dropped, not replaced. Some literals are split after a hex
    // escape because the escape would otherwise swallow a following letter such as "e" or "a" as
    // another digit.
    const Case cases[] = {
        {"plain words", 400, "plain words"},
        {"  line one\r\nline two\n", 400, "line one line two"},
        {"say \"no\" to [brackets]", 400, "say no to brackets"},
        {"tab\there\x01\x1f\x7f"
         "end",
         400, "tab here end"},
        {"c1\xc2\x80"
         "and\xc2\x9f"
         "nel\xc2\x85"
         "x",
         400, "c1 and nel x"},
        {"wide\xe3\x80\x80space\xe2\x80\xa8"
         "sep",
         400, "wide space sep"},
        {"\"[]\"", 400, ""},
        {"keep 'single' (parens) {braces}", 400, "keep 'single' (parens) {braces}"},
        {repeat("a", 450), 400, repeat("a", 400)},
        {repeat("한", 400), 400, repeat("한", 400)},
        {repeat("한", 401), 400, repeat("한", 400)},
        {"ab\"cd", 3, "ab"},                 // cut first, then cleaned: shorter than the limit
        {"ab  cd", 4, "ab"},                 // a run cut at its start leaves no trailing blank
        {"\xff\xfe ok", 10, "\xff\xfe ok"},  // bytes that are no UTF-8 pass untouched
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_prompt_line(c.text, c.limit), c.line) << c.text;
}

TEST(JsonText, BothCutters) {
    // Both cutters get the same answer, so a row shows at once where they agree and where they
    // part.
    struct Case {
        std::string answer;
        std::string client;  // extract_json_text
        std::string fences;  // strip_json_fences
    };
    // Only the lower-case "json" tag is removed with the fence; "JSON" stays in the text. A
    // missing closing fence does no harm, and an answer without usable brackets comes back
    // trimmed.
    const Case cases[] = {
        {"Sure:\n```json\n{\"a\":1}\n```\nmore", "{\"a\":1}", "{\"a\":1}"},
        {"```\n[1,2]\n```", "[1,2]", "[1,2]"},
        {"```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}", "JSON\n{\"a\":1}"},
        {"```json\n{\"a\":1}", "{\"a\":1}", "{\"a\":1}"},
        {"see {\"a\":[1,2]} ok", "{\"a\":[1,2]}", "{\"a\":[1,2]}"},
        // An array of objects comes back whole on both roads.
        {"[{\"a\":1},{\"b\":2}]", "[{\"a\":1},{\"b\":2}]", "[{\"a\":1},{\"b\":2}]"},
        {"{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}"},
        {"[ first, then {\"a\":1}", "{\"a\":1}", "[ first, then {\"a\":1}"},
        // Brackets in the prose before an object leave the object to the client road.
        {"Sure [as requested]: {\"a\":1}", "{\"a\":1}", "[as requested]"},
        {"See [1]. {\"x\":[1]}", "{\"x\":[1]}", "[1]. {\"x\":[1]"},
        {"  no json here  ", "no json here", "no json here"},
        {"   ", "", ""},
        {"} {", "} {", "} {"},
        {"[1,2,3]", "[1,2,3]", "[1,2,3]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_json_text(c.answer), c.client) << c.answer;
        // The expected spans run from the first opening bracket to the last closing one of the
        // same kind. For "See [1]. {"x":[1]}" that is from the first "[" to the last "]", which
        // cuts off the final brace.
        EXPECT_EQ(services::strip_json_fences(c.answer), c.fences) << c.answer;
    }
}

}  // namespace
}  // namespace lumeth::llm

#include "lumeth/providers/lib/wire.h"

namespace lumeth::llm {
namespace {

// A row without vectors expects a parse error. Rows that do expect vectors can leave out the error
// text, as it has a default.
TEST(EmbeddingAnswer, ReadsEveryShapeLikeTheRecordReader) {
    struct Case {
        std::string body;
        std::size_t inputs;
        std::optional<std::vector<std::vector<float>>> vectors;
        std::string error = {};
    };
    // Indexes put the vectors in input order: 9 with index 1 and 8 with index 0 come back as 8, 9.
    // A null index counts as absent, and unknown fields are skipped, however deeply nested. With
    // the right count, using index 0 twice is refused.
    const Case cases[] = {
        {R"({"data":[{"embedding":[1,2.5]},{"embedding":[3,4]}],"model":"m"})", 2, std::vector<std::vector<float>>{{1, 2.5}, {3, 4}}},
        {R"({"model":"m","extra":{"a":[1,{"b":2}]},"data":[{"x":{"y":[]},"index":1,"embedding":[9]},{"index":0,"embedding":[8]}]})",
         2, std::vector<std::vector<float>>{{8}, {9}}},
        {R"({"data":[{"embedding":[1],"index":null}],"model":"m"})", 1, std::vector<std::vector<float>>{{1}}},
        // A count other than the inputs' comes back in answer order, for the caller to refuse.
        {R"({"data":[{"embedding":[2],"index":2},{"embedding":[1],"index":0}],"model":"m"})", 3,
         std::vector<std::vector<float>>{{2}, {1}}},
        {R"(["ignored-form", "m"])", 0, std::nullopt, "invalid type: string \"ignored-form\", expected a sequence"},
        {R"({"data":[],"data":[],"model":"m"})", 0, std::nullopt, "duplicate field `data`"},
        {R"({"data":[{"embedding":["1"]}],"model":"m"})", 1, std::nullopt, "invalid type: string \"1\", expected f32"},
        {R"({"data":[{"embedding":[1]}]})", 1, std::nullopt, "missing field `model`"},
        {R"({"data":[{"embedding":[1],"index":0},{"embedding":[2],"index":0}],"model":"m"})", 2, std::nullopt,
         "Embedding response indexes do not match the inputs"},
        {R"({"data":[{"embedding":[1]}],"model":"m"} x)", 1, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto result = read_embedding_answer(c.body, c.inputs, 7);
        if (c.vectors) {
            ASSERT_TRUE(result) << c.body << ": " << result.error().display();
            EXPECT_EQ(result->embeddings, *c.vectors) << c.body;
            EXPECT_EQ(result->model, "m");
        } else {
            ASSERT_FALSE(result) << c.body;
            EXPECT_EQ(result.error().kind(), LlmError::Kind::ParseError) << c.body;
            // A row that gives no message checks only the kind of error.
            if (!c.error.empty()) {
                EXPECT_EQ(result.error().text(), c.error) << c.body;
            }
        }
    }
}

}  // namespace
}  // namespace lumeth::llm
