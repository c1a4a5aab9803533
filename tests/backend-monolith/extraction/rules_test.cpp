// The pure rules of graph extraction, as tables: the settings and the job time limit, the
// chunker, the type words and name shapes, the type choice, the guidance, the answer
// reader, the chunk prompt, name and label cleaning, the known names, the text of each
// document kind with its cleaning, and the verification prompt, reader and payload.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/handlers/kg_text.h"
#include "lumeth/backend/kg/chunk_calls.h"
#include "lumeth/backend/kg/chunker.h"
#include "lumeth/backend/kg/entity_types.h"
#include "lumeth/backend/kg/guidance.h"
#include "lumeth/backend/kg/known_entities.h"
#include "lumeth/backend/kg/llm.h"
#include "lumeth/backend/kg/relation_vocabulary.h"
#include "lumeth/backend/kg/settings.h"
#include "lumeth/backend/kg/type_choice.h"
#include "lumeth/backend/kg/verification.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/unicode.h"

namespace lumeth::kg {
namespace {

// Calls the extraction rules directly with literal inputs and compares their results, with no
// server or database. Most tests keep a local table of cases, loop over it and print the case's
// name or input when a check fails, so a new rule usually means a new row. Tests that change
// process settings use the Settings fixture, which clears what they set; the rules read those
// settings when called, so a test can change one between two checks. Several expectations pin
// exact text or lengths, and a deliberate change to a prompt or schema has to update them too.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Process settings set for one test and cleared after it.
class Settings : public ::testing::Test {
protected:
    // The name is recorded after it is used, since the move empties it. Setting one name several
    // times records it several times, and clearing it again does no harm to the test.
    void set(std::string name, std::string value) {
        set_setting(name, std::move(value));
        names_.push_back(std::move(name));
    }
    void TearDown() override {
        // Runs after a failed assertion too, so a test that stops early leaves no setting for the
        // next one.
        for (const auto& name : names_) clear_setting(name);
    }

private:
    std::vector<std::string> names_;
};

// --- settings ------------------------------------------------------------------------------

TEST(KgSettings, CountsReadOnlyPlainDecimals) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> count;
    };
    // One leading plus and leading zeros are accepted; spaces, units, separators and a minus make
    // the whole value unreadable instead of being skipped. The last two rows sit on either side of
    // the 64-bit limit: the largest value is read, and one more gives nothing instead of wrapping
    // to 0.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"600", 600},
        {"+600", 600},
        {"007", 7},
        {"0", 0},
        {" 600", std::nullopt},
        {"600s", std::nullopt},
        {"15,000", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
    };
    // The label tells an unset value from an empty one, which would otherwise print the same.
    for (const auto& c : cases) EXPECT_EQ(parse_count(c.value), c.count) << c.value.value_or("(unset)");
}

TEST_F(Settings, JobTimeLimitGrowsWithTheTextInRoundsOfCalls) {
    struct Case {
        std::size_t bytes;
        std::uint64_t secs;
    };
    // The figures follow from 15,000-byte chunks, three calls at a time, 720 seconds a round and a
    // fixed 180. For 100,000 bytes that is 7 chunks, 3 rounds and 3 * 720 + 180 = 2,340. At
    // 405,000 bytes 9 rounds give 6,660; one more byte starts a tenth, and 7,380 is cut to the cap
    // of 7,200.
    const Case cases[] = {{0, 180},         {40'000, 900},    {45'000, 900},    {45'001, 1'620},
                          {100'000, 2'340}, {405'000, 6'660}, {405'001, 7'200}, {1'000'000, 7'200}};
    for (const auto& c : cases) EXPECT_EQ(compute_job_timeout_secs(std::nullopt, c.bytes), c.secs) << c.bytes;
    // An override stands as given, beyond the cap and at 0 too.
    EXPECT_EQ(compute_job_timeout_secs(600, 1'000'000), 600u);
    EXPECT_EQ(compute_job_timeout_secs(100'000, 10), 100'000u);
    EXPECT_EQ(compute_job_timeout_secs(0, 10), 0u);
    set("KG_LLM_MAX_CONCURRENT_CHUNKS", "0");  // read as 1
    // One call at a time turns the three chunks of 40,000 bytes into three rounds, so the limit
    // rises from 900 to 2,340 seconds. The setting stays in force for the checks below.
    EXPECT_EQ(compute_job_timeout_secs(std::nullopt, 40'000), 240u * 3 * 3 + 180);
    set("KG_LLM_CHUNK_TIMEOUT_SECS", "0");
    // With no time per call the rounds add nothing, and the fixed 180 seconds remain whatever the
    // size.
    EXPECT_EQ(compute_job_timeout_secs(std::nullopt, 1'000'000), 180u);
    set("KG_LLM_CHUNK_TIMEOUT_SECS", "99999999999999999");  // overflows: the cap
    // 1,000,000 bytes make 67 chunks; 67 rounds of three times this timeout come to about 2 *
    // 10^19, beyond 64 bits. A wrapped product could give a short limit, so the result must be the
    // cap.
    EXPECT_EQ(compute_job_timeout_secs(std::nullopt, 1'000'000), 7'200u);
}

TEST_F(Settings, ChunkSettingsFallBackToTheirDefaults) {
    set("KG_LLM_CHUNK_MAX_CHARS", "15,000");
    // The comma makes the value unreadable, so this is the default and not a lenient reading of
    // 15,000; the next check gets the same number from a word.
    EXPECT_EQ(chunk_max_chars(), 15000u);
    set("KG_LLM_CHUNK_MAX_CHARS", "letters");
    EXPECT_EQ(chunk_max_chars(), 15000u);
    set("KG_LLM_CHUNK_MAX_CHARS", "0");
    // A readable 0 is raised to 1, since a chunk of no characters could never move through the
    // text. The overlap below has no such floor, and 0 there switches it off.
    EXPECT_EQ(chunk_max_chars(), 1u);
    set("KG_LLM_CHUNK_OVERLAP_CHARS", "0");
    EXPECT_EQ(chunk_overlap_chars(), 0u);
    set("KG_EXTRACTION_JOB_TIMEOUT_SECS", "+600");
    // The override follows the same count rules: a plus is fine, while the leading space below
    // makes it count as absent, so the computed limit would apply.
    EXPECT_EQ(job_timeout_override(), 600u);
    set("KG_EXTRACTION_JOB_TIMEOUT_SECS", " 600");
    EXPECT_EQ(job_timeout_override(), std::nullopt);
}

TEST_F(Settings, VerificationIsOffOnlyForFalseNoOrZero) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The value is trimmed and compared without regard to case, but only as a whole word: "00" is
    // not "0", and "off" leaves verification on.
    const Case cases[] = {{std::nullopt, true}, {" NO ", false}, {"False", false}, {"0", false},
                          {"off", true},        {"00", true},    {"yes", true}};
    for (const auto& c : cases) {
        // Clearing makes the unset row independent of its place in the table, as the previous
        // row's value would otherwise still be in force.
        if (c.value)
            set("KG_VERIFY_RELATIONS", *c.value);
        else
            clear_setting("KG_VERIFY_RELATIONS");
        EXPECT_EQ(verification_enabled(), c.on) << c.value.value_or("(unset)");
    }
}

TEST(KgSettings, ABudgetBeyondTheClockHasNoDeadline) {
    // An ordinary budget becomes a point on the steady clock. The largest count of seconds would
    // overflow that clock, so the budget below carries no deadline instead of one in the past.
    EXPECT_TRUE(budget_for(10, {}).deadline);
    EXPECT_FALSE(budget_for(std::numeric_limits<std::uint64_t>::max(), {}).deadline);
    const auto zero = budget_for(0, {});
    // A budget of 0 is spent at once, even if the clock has not ticked since it was made, so
    // reaching the deadline counts as elapsed.
    EXPECT_TRUE(zero.elapsed(SteadyClock::now()));
}

// --- chunker ------------------------------------------------------------------------------

TEST(KgChunker, CutsSectionsAndParagraphsWithTheirOverlap) {
    // Sized for a limit of 40, where the overlap is cut to a quarter, 10. Tail, blank line and b20
    // make 10 + 2 + 20 = 32 and fit; with thirty b's they make 42, so the tail is dropped and the
    // paragraph kept whole.
    const std::string a30 = repeat("a", 30);
    const std::string b20 = repeat("b", 20);
    struct Case {
        std::string name;
        std::string text;
        std::size_t max_chars;
        std::size_t overlap;
        std::vector<std::string> chunks;
    };
    // Text within the limit is only trimmed and keeps its Windows line ends; longer text has them
    // turned into line feeds before it is cut. Slices of an over-long paragraph follow each other
    // without a tail except the last: 20 characters at limit 8 give 8, 8 and 4, and the last has
    // room for a tail of 2 and the blank line, exactly 8.
    const std::vector<Case> cases = {
        {"short text whole and trimmed", "  one\r\ntwo  ", 20, 400, {"one\r\ntwo"}},
        {"empty text", "", 20, 400, {""}},
        {"headings open sections", "# A\npara one\n\n# B\npara two", 12, 0, {"# A\npara one", "# B\npara two"}},
        {"an indented heading opens one",
         "intro text\n  ## Two\nbody text",
         15,
         0,
         {"intro text", "## Two\nbody tex", "t"}},
        {"a hash glued to a word does not", "intro text\n#tag\nbody text", 15, 0, {"intro text\n#tag", "\nbody text"}},
        {"the tail of a chunk opens the next", a30 + "\n\n" + b20, 40, 400, {a30, repeat("a", 10) + "\n\n" + b20}},
        {"a tail that does not fit is dropped", a30 + "\n\n" + repeat("b", 30), 40, 400, {a30, repeat("b", 30)}},
        {"no overlap when the setting is 0", a30 + "\n\n" + b20, 40, 0, {a30, b20}},
        {"an over-long paragraph is sliced", repeat("x", 20), 8, 0, {repeat("x", 8), repeat("x", 8), "xxxx"}},
        {"only the last slice carries a tail", repeat("x", 20), 8, 400, {repeat("x", 8), repeat("x", 8), "xx\n\nxxxx"}},
        {"characters, not bytes",
         repeat("\xC3\xA9", 20),
         8,
         0,
         {repeat("\xC3\xA9", 8), repeat("\xC3\xA9", 8), repeat("\xC3\xA9", 4)}},
        {"paragraphs that fit are packed", "aaa\n\n\n\nbbb\n\nccccccccc", 10, 0, {"aaa\n\nbbb", "ccccccccc"}},
        {"exactly the limit fits", "aaa\n\nbbb\n\ncccccccccccccc", 8, 0, {"aaa\n\nbbb", "cccccccc", "cccccc"}},
        {"one more character does not", "aaa\n\nbbbb\n\nc", 8, 0, {"aaa", "bbbb\n\nc"}},
        {"windows line ends become line feeds",
         "line one\r\nline two\r\n\r\npara two",
         10,
         400,
         {"line one\nl", "ine two", "para two"}},
    };
    for (const auto& c : cases) {
        const auto chunks = chunk_extraction_text(c.text, c.max_chars, c.overlap);
        EXPECT_EQ(chunks, c.chunks) << c.name;
        // The limit covers the carried tail and its blank line as well as the new text. It counts
        // characters, so the two-byte letters above may take twice as many bytes.
        for (const auto& chunk : chunks) EXPECT_LE(char_count(chunk), c.max_chars) << c.name;
    }
}

TEST_F(Settings, ChunkerOverlapIsAtMostAQuarterOfTheLimit) {
    // A text of two 900-character paragraphs with a limit of 1000: the second chunk starts
    // with the first's last 250 characters (a quarter of 1000, less than the default 400).
    const std::string text = repeat("a", 899) + "z\n\n" + repeat("b", 700);
    // Without an overlap argument the setting is read on each call. The paragraphs of 900 and 700
    // characters cannot share a chunk, while a tail of 250, the blank line and 700 make 952, which
    // fits.
    auto chunks = chunk_extraction_text(text, 1000);
    // A fatal check, because the next line indexes the second chunk.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1], repeat("a", 249) + "z\n\n" + repeat("b", 700));
    set("KG_LLM_CHUNK_OVERLAP_CHARS", "0");
    chunks = chunk_extraction_text(text, 1000);
    EXPECT_EQ(chunks[1], repeat("b", 700));
    // Each value is unreadable as a count, the last because it overflows, so the default of 400
    // returns and is again cut to 250. None of them may be taken as 0, which would drop the
    // overlap.
    for (const std::string bad : {"x", " 5", "-5", "+", "99999999999999999999"}) {
        set("KG_LLM_CHUNK_OVERLAP_CHARS", bad);
        EXPECT_EQ(chunk_extraction_text(text, 1000)[1].substr(0, 250), repeat("a", 249) + "z") << bad;
    }
    set("KG_LLM_CHUNK_OVERLAP_CHARS", "+10");
    // A readable value below the quarter is used as it stands: nine a's and the z make the ten
    // characters.
    EXPECT_EQ(chunk_extraction_text(text, 1000)[1], repeat("a", 9) + "z\n\n" + repeat("b", 700));
}

// --- type words -----------------------------------------------------------------------------

TEST(KgEntityTypes, FreeWordsMapOntoTheEightKinds) {
    struct Case {
        std::string word;
        std::string kind;
    };
    // Words are trimmed and lower-cased, then matched whole against a fixed list. Plurals and
    // short forms that are not listed become "other", as does an empty word; nothing is guessed
    // from a prefix.
    const Case cases[] = {
        {" Person ", "person"},    {"ORG", "organization"}, {"Organisation", "organization"}, {"API", "technology"},
        {"Specification", "work"}, {"city", "place"},       {"milestone", "event"},           {"theory", "concept"},
        {"other", "other"},        {"", "other"},           {"organizations", "other"},       {"persons", "other"},
        {"tech", "other"},         {"firm", "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_entity_type(c.word), c.kind) << c.word;
}

// The check sees only the words and their letters, so the table fixes where the shape stops
// matching. A single word and five words are both refused, a closing full stop is ignored, and
// words such as "Labs" or "University" rule a name out even when its capitals fit.
TEST(KgEntityTypes, PersonNamesByTheirShape) {
    struct Case {
        std::string name;
        bool person;
    };
    const Case cases[] = {
        {"Ada Lovelace", true},
        {"Ludwig van Beethoven", true},
        {"Leonardo da Vinci", true},
        {"Gabriel García Márquez", true},
        {"J. K. Rowling", true},
        {"Douglas MacArthur", true},
        {"Ronald McDonald", true},
        {"Marie Curie.", true},
        {"\xE2\x80\x9CMarie Curie\xE2\x80\x9D", true},
        {"Jean-luc Picard", true},
        {"Charles de Gaulle", false},
        {"El Greco", false},
        {"Anna Smith Inc", false},
        {"Acme Labs", false},
        {"Stanford University", false},
        {"Abstract Expressionism", false},
        {"North Korea", false},
        {"The Beatles", false},
        {"Plato", false},
        {"One Two Three Four Five", false},
        {"A. Smith", false},
        {"E. Smith", false},
        {"Jean-Luc Picard", false},
        {"O'Brien Smith", false},
        {"IBM Watson", false},
        {"R2 Unit", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_person_name(c.name), c.person) << c.name;
}

// The quote is a filler and the confidence is absent; the role hints are drawn from the two names
// and the label.
KgRelationCandidate relation(std::string from, std::string type, std::string to) {
    return {std::move(from), std::move(type), std::move(to), "q", std::nullopt};
}

TEST(KgTypeChoice, CombinesTheModelsWordTheNameTheTextAndTheRoles) {
    // Roles come from the label and the side a name stands on. member_of makes its source a person
    // and its target an organisation, mentored makes both ends persons, and " Founded " is trimmed
    // and lower-cased before it marks its target. Halcyon thus collects both roles.
    const auto hints = relation_role_hints(
        {relation("Orvan Tessel", "member_of", "Brightwater"), relation("Zed", " Founded ", "Halcyon"),
         relation("Halcyon", "mentored", "Mara Quell"), relation("Loose", "related_to", "Ends")});
    struct Case {
        std::string name;
        std::string model_type;
        std::string text;
        std::string type;
    };
    // A role from the relations outranks even a definite model type: Brightwater is an
    // organisation though the model said person. Without a role, a definite type stands, as "work"
    // does for Acme Ventures; "other" and "concept" are open to the words in the name, then to the
    // text beside it, then to the person shape. With no clue at all the result is "concept", not
    // "other".
    const Case cases[] = {
        {"Acme Ventures", "other", "", "organization"},
        {"Acme Ventures", "work", "", "work"},
        {"Kincaid", "concept", "", "organization"},  // "inc", by substring
        {"Seaford", "other", "", "place"},           // "sea"
        {"FIFA World Cup", "other", "", "event"},
        {"Harbor Research Park", "other", "", "organization"},  // organisation words first
        {"Plato", "concept", "", "concept"},
        {"Blue Harbor", "person", "blue harbor raised money", "person"},
        {"Blue Harbor", "concept", "blue harbor raised money", "organization"},
        {"Blue Harbor", "concept", "blue harbor went home", "person"},
        {"Orvan Tessel", "concept", "", "person"},
        {"Brightwater", "event", "", "organization"},
        {"Brightwater", "person", "", "organization"},
        {"Halcyon", "concept", "", "organization"},  // both roles: organisation wins
        {"Mara Quell", "person", "", "person"},
        {"Loose", "other", "", "concept"},  // no role from related_to
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_entity_type(c.model_type, c.name, c.text, hints), c.type) << c.name << " " << c.model_type;
    EXPECT_EQ(hints.size(), 4u);  // founded gives its source no role
    // Names are stored in lower case, so this is the form "Loose" would have had.
    EXPECT_FALSE(hints.contains("loose"));
}

TEST(KgGuidance, NamesTheMaterialByNoteTypeKindAndTags) {
    const std::string header = "== DOMAIN CONTEXT ==\n";
    const std::string insight = "This is a personal memory/belief note. Focus on concepts, people, and principles.";
    const std::string academic =
        "Domain: Academic. Prefer extracting: Researcher (person), Theory (concept), Experiment (event), Institution "
        "(organization).";
    const std::string design =
        "Domain: Design/Product. Prefer extracting: User (person), Feature (concept), Prototype (concept), Feedback "
        "(event).";
    const std::string legal =
        "Domain: Legal. Prefer extracting: Party (person/org), Clause (concept), Jurisdiction (place), Case (event).";
    const std::string software =
        "Domain: Software. Prefer extracting: Repository (concept), Bug (event), API (technology), Developer (person), "
        "System (concept).";
    struct Case {
        std::vector<std::string> tags;
        std::optional<std::string> note_type;
        std::string doc_type;
        std::optional<std::string> guidance;
    };
    // Tags are trimmed, lower-cased and matched whole, so "designs" and "web design" find nothing,
    // and two tags of one domain give its line once. The note type is matched exactly, which is
    // why "Insight" gives none. When nothing matches there is no value at all, not a header
    // standing alone.
    const Case cases[] = {
        {{}, "standard", "note", std::nullopt},
        {{}, std::nullopt, "source", std::nullopt},
        {{"Research", "science"}, "insight", "note", header + insight + "\n" + academic + "\n"},
        {{" UX ", "design"}, "standard", "note", header + design + "\n"},
        {{"law", "tech"}, "standard", "note", header + legal + "\n" + software + "\n"},
        {{},
         std::nullopt,
         "think_session",
         header +
             "This is a brainstorming session. Extract: ideas (concept), people mentioned, frameworks (concept), and "
             "domains.\n"},
        {{}, "Insight", "note", std::nullopt},
        {{"designs", "web design", "economy"}, "standard", "note", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(build_extraction_guidance(c.tags, c.note_type, c.doc_type), c.guidance);
}

// --- answers and prompts -------------------------------------------------------------------

TEST(KgAnswer, ReadsObjectsArraysAndNamesWhatIsWrong) {
    struct Case {
        std::string name;
        Json answer;
        std::string error;  // empty: readable
    };
    // A list that is absent counts as empty, but one that is null is an error, so the two must not
    // be merged. An answer may also be an array holding the three lists by position; the wording
    // of each error is part of what is checked.
    const std::vector<Case> cases = {
        {"empty object", Json::object(), ""},
        {"other members ignored", Json{{"entities", Json::array()}, {"notes", 1}}, ""},
        {"entity without aliases or language", Json{{"entities", {{{"canonical_name", "A"}, {"entity_type", "x"}}}}},
         ""},
        {"entity without type", Json{{"entities", {{{"canonical_name", "A"}}}}}, "missing field `entity_type`"},
        {"confidence as text",
         Json{{"relations",
               {{{"from", "a"}, {"relation_type", "t"}, {"to", "b"}, {"evidence_quote", "q"}, {"confidence", "x"}}}}},
         "invalid type: string \"x\", expected f64"},
        {"a null list", Json{{"entities", nullptr}}, "invalid type: null, expected a sequence"},
        {"array by position", Json::array({Json::array(), Json::array(), Json::array({"w"})}), ""},
        {"array too long", Json::array({Json::array(), Json::array(), Json::array(), Json::array()}),
         "invalid length 4, expected fewer elements in array"},
        {"a string", Json("hi"), "invalid type: string \"hi\", expected struct KgExtractOutput"},
    };
    for (const auto& c : cases) {
        // The result holds either a value or an error, and asking for the wrong one is not
        // allowed, so both branches test it before reading the error.
        auto read = read_extract_output(c.answer);
        if (c.error.empty())
            EXPECT_TRUE(read) << c.name << ": " << (read ? "" : read.error());
        else
            EXPECT_EQ(read ? std::string("readable") : read.error(), c.error) << c.name;
    }
    // A whole number is accepted as a confidence and becomes 1.0, while null becomes an absent
    // value and not 0, which would read as a definite low score.
    auto read = read_extract_output(
        Json{{"relations",
              {{{"from", "a"}, {"relation_type", "t"}, {"to", "b"}, {"evidence_quote", "q"}, {"confidence", 1}},
               {{"from", "a"}, {"relation_type", "t"}, {"to", "b"}, {"evidence_quote", "q"}, {"confidence", nullptr}}}},
             {"warnings", {"w"}}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->relations[0].confidence, 1.0);
    EXPECT_EQ(read->relations[1].confidence, std::nullopt);
    // Pins the schema's length so that an accidental edit shows up; the next line checks that the
    // text still parses as JSON.
    EXPECT_EQ(kKgExtractionSchema.size(), 1587u);
    EXPECT_TRUE(parse_json(kKgExtractionSchema));
}

// The text stands between <<< and >>> lines, so the same signs inside it are escaped; otherwise a
// document could end its own block and have the rest read as instructions. The marker in the text
// is split by an inserted character for the same reason. The index counts from 0 but is printed
// from 1, hence "Chunk: 1/4".
TEST(KgChunkPrompt, FramesTheChunkAndGuardsItsText) {
    ChunkCallContext context;
    context.total_chunks = 4;
    context.language_line = "Language Hint: en\n";
    context.context_block = "CTX\n";
    const std::string prompt = chunk_prompt({"a >>> b <<< c [QUOTED_CONTENT_START x", 0, std::nullopt}, context);
    EXPECT_EQ(prompt,
              "Task: Extract entities and relations following the explanatory/causal priority described in the system "
              "prompt.\nFirst, identify the text's main argument and causal claims, then extract.\nPrompt Version: "
              "kg-llm/2026-03-08a\nChunk: 1/4\nLanguage Hint: en\n\nCTX\n\nOutput Limits:\n- Return at most 30 "
              "entities\n- Return at most 50 relations\n- Keep aliases short and only when clearly present in Text\n- "
              "Prioritise explanatory and causal relations; omit trivial background facts unless central to the "
              "argument\n\nText:\n<<<\na &gt;&gt;&gt; b &lt;&lt;&lt; c [QUOTED\xE2\x80\x8B_CONTENT_START x\n>>>\n");
    // A label replaces the "Chunk:" line and gains the "; extract only" ending. The scripted
    // models find a chunk by the line after the prompt version, cut at that ending, so changing
    // either breaks how they match replies to chunks.
    const std::string labelled = chunk_prompt({"t", 1, "Sub-chunk 2/3 of original chunk 1/4"}, context);
    EXPECT_NE(labelled.find("Prompt Version: kg-llm/2026-03-08a\nSub-chunk 2/3 of original chunk 1/4; extract only "
                            "from the Text shown\nLanguage Hint: en\n"),
              std::string::npos);
    // Temperature and messages must stay unset, not set to a default: the request carries only the
    // prompt and the output limit.
    const auto request = chunk_request({"t", 0, std::nullopt}, context);
    EXPECT_EQ(request.max_tokens, 16384u);
    EXPECT_FALSE(request.temperature);
    EXPECT_FALSE(request.messages);
}

// Only the ends of the prompt and of its list of other labels are compared, which leaves the
// wording between them free to change. The counts guard the vocabulary: a label added to the list
// of 51 fails here until its place is settled.
TEST(KgSystemPrompt, ListsThePriorityLabelsAndTheOtherForty) {
    const std::string& prompt = kg_extraction_system_prompt();
    EXPECT_TRUE(prompt.starts_with("You are a knowledge-graph extractor optimised for explanatory and causal"));
    EXPECT_TRUE(prompt.ends_with("or missing evidence for a central claim.\n"));
    EXPECT_NE(prompt.find("- Other common types: references, cites, builds_on, founded,"), std::string::npos);
    EXPECT_NE(prompt.find("translates, interprets, related_to.\n"), std::string::npos);
    EXPECT_EQ(kKgRelationTypes.size(), 51u);
    EXPECT_EQ(other_relation_types().size(), 40u);
    EXPECT_EQ(priority_relation_types().back(), "assumes");
}

TEST(KgNames, CleaningOfNamesAndLabels) {
    // Both tables share this type; for labels, the name field holds the expected label.
    struct Case {
        std::string in;
        std::string name;
    };
    // Spaces and straight quotes are stripped from the ends, even when the quotes do not pair up,
    // and the inside is trimmed again afterwards. Other quote characters stay. A name of nothing
    // but quotes ends up empty, and a long one is cut to 120 characters.
    const Case names[] = {
        {"  'Apple' ", "Apple"},
        {"\"'Apple\"'", "Apple"},
        {"\xE2\x80\x9C"
         "Apple"
         "\xE2\x80\x9D",
         "\xE2\x80\x9C"
         "Apple"
         "\xE2\x80\x9D"},
        {"' spaced '", "spaced"},
        {"''", ""},
        {repeat("n", 130), repeat("n", 120)},
    };
    for (const auto& c : names) EXPECT_EQ(clean_kg_name(c.in), c.name) << c.in;
    // Spaces, hyphens and repeated underscores become one underscore and letters outside ASCII are
    // lost, so a label written wholly in another script comes out empty.
    const Case labels[] = {
        {"Leads To", "leads_to"},         {"Leads-To", "leads_to"},           {" depends__on ", "depends_on"},
        {"\xEC\x9B\x90\xEC\x9D\xB8", ""}, {"caf\xC3\xA9 owner", "caf_owner"},
    };
    for (const auto& c : labels) EXPECT_EQ(snake_case_label(c.in), c.name) << c.in;
}

TEST(KgNames, KnownNamesThatCouldBreakThePromptAreNotListed) {
    struct Case {
        std::string name;
        bool listed;
    };
    // The prompt lists one name per line, so a line break of any kind would let a name start a
    // line of its own. Block fences and bracketed markers are refused as well, while plain quotes
    // and brackets do no harm.
    const Case cases[] = {
        {"Acme \"Labs\" [2]", true},   {"caf\xC3\xA9", true},       {"two\nlines", false},
        {"cr\rhere", false},           {"tab\there", false},        {"nel\xC2\x85", false},
        {"ls\xE2\x80\xA8", false},     {"x >>> y", false},          {"<<< x", false},
        {"a [DOCUMENT_END] b", false}, {"[TURN DIRECTIVE]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(known_name_fits_prompt(c.name), c.listed) << c.name;

    // The refused name stands first to show that it takes none of the 200 places: Name 0 to Name
    // 199 are all listed.
    std::vector<std::string> known = {"bad\nname"};
    for (int i = 0; i < 250; ++i) known.push_back("Name " + std::to_string(i));
    const std::string block = extraction_context_block(std::string("  guide  \n"), known);
    EXPECT_TRUE(block.starts_with(
        "guide\n\nKnown Entities (prefer these canonical spellings if they appear in Text):\n- Name 0\n"));
    EXPECT_NE(block.find("- Name 199\n\n"), std::string::npos);
    // The limit is on names written, so the last 50 of the 250 are left out.
    EXPECT_EQ(block.find("Name 200"), std::string::npos);
    EXPECT_EQ(block.find("bad"), std::string::npos);
    // Blank guidance and no names give an empty block, without a stray heading.
    EXPECT_EQ(extraction_context_block(std::string(" "), {}), "");
}

TEST(KgKnownEntities, StoredNamesThatTheTextHolds) {
    struct Case {
        std::string name;
        std::string text;
        bool known;
    };
    // Matching ignores case and needs word edges: an apostrophe ends a word, but an underscore or
    // a digit continues it, so "acme_tools" and "acme2" do not hold Acme.
    const Case cases[] = {
        {"Acme", "we used acme's tools", true},
        {"Acme", "we used acme_tools", false},
        {"Acme", "we used acme2", false},
        {"Acme Labs", "acme labs and more", true},
        {"Acme Labs", "labs of acme", false},  // the words are there, the name is not
        {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE5\xBA\x81", true},  // inside a CJK run
        {"x", "x y", true},  // no word of two bytes: the search decides
    };
    for (const auto& c : cases)
        EXPECT_EQ(select_known_entities({c.name}, known_entity_scan_text(c.text)).size(), c.known ? 1u : 0u)
            << c.name << " in " << c.text;
    // Each name is followed by a space in the text, so Name1 has to be found as its own word and
    // not inside Name10. The first 200 matches are kept in the order given.
    std::vector<std::string> many;
    for (int i = 0; i < 250; ++i) many.push_back("Name" + std::to_string(i));
    std::string text;
    for (const auto& name : many) text += name + " ";
    const auto known = select_known_entities(many, known_entity_scan_text(text));
    // Fatal, because calling back() on an empty list is undefined.
    ASSERT_EQ(known.size(), 200u);
    EXPECT_EQ(known.back(), "Name199");
    // Over 50000 bytes: the first 50000 characters, 500 rows.
    EXPECT_EQ(known_entity_row_limit(repeat("a", 50000)), 2000);
    // The lower limit starts one byte past 50,000; exactly 50,000 still allows 2,000 rows.
    EXPECT_EQ(known_entity_row_limit(repeat("a", 50001)), 500);
    // The cut counts characters: 50,001 two-byte letters lose one letter, not half the text. The
    // result is in lower case, ready for matching.
    EXPECT_EQ(known_entity_scan_text(repeat("\xC3\x89", 50001)), repeat("\xC3\xA9", 50000));
}

// --- extraction text ---------------------------------------------------------------------------

TEST(KgText, TitlesBodiesAndSessions) {
    struct Case {
        std::optional<std::string> title, body;
        std::string text;
    };
    // A full stop is added only when a body follows and the title has no closing mark of its own;
    // "Why?" and "Done!" stay as they are. Blank parts count as absent, so a title alone gets
    // neither a stop nor a line feed.
    const Case cases[] = {
        {"Plan", "Ship it", "Plan.\nShip it"}, {"Why?", "Ship it", "Why?\nShip it"},
        {" Done! ", " x ", "Done!\nx"},        {"Plan", " ", "Plan"},
        {" ", " Ship it ", "Ship it"},         {std::nullopt, "Body", "Body"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(jobs::join_title_body(c.title, c.body), c.text);
    // Blank messages are skipped, so they leave no empty bullet. The headings are written even
    // when the topic is blank and there are no messages, as the next check shows.
    EXPECT_EQ(jobs::build_session_kg_text(" Topic ", {{"user", " one "}, {"user", " "}, {"user", "two"}}),
              "Session Topic:\nTopic\n\nUser Messages:\n- one\n- two\n");
    EXPECT_EQ(jobs::build_session_kg_text(" ", {}), "Session Topic:\n\n\nUser Messages:\n");
}

TEST(KgText, CleaningDropsCodeMarkupAndSixEntities) {
    struct Case {
        std::string name;
        std::string raw;
        std::string clean;
    };
    // Each removed piece leaves one space beside those already there, which gives three between a
    // and b for the tilde fence. A fence without an end is kept, so half a document is not lost.
    // The ampersand is decoded first: "&amp;lt;" becomes "&lt;" and then "<", a result that
    // another order would change.
    const std::vector<Case> cases = {
        {"fence of four closed by three", "a\n````js\ncode\n```\nb", "a\n \nb"},
        {"tilde fence", "a ~~~\nx\n~~~ b", "a   b"},
        {"unclosed fence kept", "a\n```\nx", "a\n```\nx"},
        {"code element over lines", "a <CODE class=\"x\">\nline\n</CoDe > b", "a   b"},
        {"pre closed by code", "a<pre>x</code>b", "a b"},
        {"tags leave single spaces", "a<b>bold</b>c", "a bold c"},
        {"a lone > stays", "x > y", "x > y"},
        {"a comparison stays", "a < b and more", "a < b and more"},
        {"entities, ampersand first", "a &amp; b &amp;lt; &#39;q&#39; &#x27; &quot;&nbsp;&gt;",
         "a & b < 'q' &#x27; \" >"},
        {"only a fence", "```\ncode\n```", " "},
    };
    for (const auto& c : cases) EXPECT_EQ(jobs::clean_kg_text(c.raw), c.clean) << c.name;
    // A long lazy match runs in linear time, without exhausting the stack.
    const std::string long_code = "```\n" + repeat("x", 2'000'000) + "\n```";
    // The text collapses to the single space that replaces a fence; the result is not trimmed.
    EXPECT_EQ(jobs::clean_kg_text(long_code), " ");
}

// --- verification -----------------------------------------------------------------------------

TEST(KgVerification, PromptFieldsAreCutAndCleaned) {
    // Lengths are pinned in characters, so any edit to the prompt or schema that changes them
    // fails here.
    EXPECT_EQ(char_count(kKgVerifySystemPrompt), 214u);
    EXPECT_EQ(char_count(kKgVerifySchema), 554u);
    // Every field must stay on its line, or a value could pose as another item. In the id, each
    // character that is not allowed becomes an underscore, so id 1"[x] turns into id_1__x_. Names
    // lose their double quotes, while the evidence keeps its sense with single quotes and round
    // brackets. The 700 letters are cut to 600.
    const std::string prompt =
        verification_prompt({{"id 1\"[x]", "causes\nnow", "A \"B\"", "C", "quote \"with\" [brackets]\nand lines"},
                             {"r2", "t", "D", "E", repeat("q", 700)}});
    EXPECT_EQ(
        prompt,
        "Prompt Version: kg-verify-llm/2026-02-10\nYou will be given relation candidates. For each, decide "
        "accept/reject/uncertain strictly using evidence_quote.\nReturn JSON matching the schema.\n\nItems:\n---\n"
        "relation_id: id_1__x_\nrelation_type: causes now\nfrom: A B\nto: C\nevidence_quote: quote 'with' "
        "(brackets) and lines\n\n---\nrelation_id: r2\nrelation_type: t\nfrom: D\nto: E\nevidence_quote: " +
            repeat("q", 600) + "\n\n");
}

TEST(KgVerification, AnswersAreReadLikeTheirRecords) {
    const Json item = {{"relation_id", "r"}, {"verdict", "accept"}, {"confidence", 1}, {"reason", "x"}};
    struct Case {
        std::string name;
        Json answer;
        std::optional<std::size_t> items;  // none: unreadable
    };
    // A missing list reads as no verdicts, but one faulty item makes the whole answer unreadable
    // instead of being dropped. Answers and items may both come as arrays by position.
    const std::vector<Case> cases = {
        {"object", Json{{"results", {item, item}}}, 2},
        {"empty object", Json::object(), 0},
        {"one-element array", Json::array({Json::array({item})}), 1},
        {"empty array", Json::array(), 0},
        {"two-element array", Json::array({Json::array(), Json::array()}), std::nullopt},
        {"item as array", Json{{"results", {Json::array({"r", "reject", 0.5, "why"})}}}, 1},
        {"item without reason", Json{{"results", {{{"relation_id", "r"}, {"verdict", "v"}, {"confidence", 1}}}}},
         std::nullopt},
        {"confidence as text",
         Json{{"results", {{{"relation_id", "r"}, {"verdict", "v"}, {"confidence", "1"}, {"reason", ""}}}}},
         std::nullopt},
        {"a number", Json(3), std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_verify_output(c.answer);
        // An unreadable answer compares as no value, which keeps it apart from a readable answer
        // with 0 items.
        EXPECT_EQ(read ? std::optional<std::size_t>(read->results.size()) : std::nullopt, c.items) << c.name;
    }
    // The payload is compared as exact text, with keys in alphabetical order and a confidence of 1
    // written as 1.0. Verdicts are stored as the model wrote them, so "Accept" keeps its capital.
    EXPECT_EQ(
        verification_payload(2, "openai:structured", "2026-01-01T00:00:00+00:00",
                             {{"r1", "accept", 1, "yes"}, {"r9", "Accept", 0.25, "no"}}),
        R"({"meta":{"candidates_count":2,"model_id":"openai:structured","prompt_version":"kg-verify-llm/2026-02-10",)"
        R"("verified_at":"2026-01-01T00:00:00+00:00"},"results":[{"confidence":1.0,"reason":"yes",)"
        R"("relation_id":"r1","verdict":"accept"},{"confidence":0.25,"reason":"no","relation_id":"r9",)"
        R"("verdict":"Accept"}]})");
    // An entry without a relation_id is passed over, and an entry without a verdict still counts
    // as judged.
    EXPECT_EQ(judged_relation_ids(R"({"results":[{"relation_id":"a"},{"x":1},{"relation_id":"b"}]})"),
              (std::vector<std::string>{"a", "b"}));
    // Accepted and rejected relations leave the inferred ones once their verdict is applied;
    // the others stay inferred and are not asked again this round.
    EXPECT_EQ(judged_relation_ids(R"({"results":[{"relation_id":"a","verdict":"accept"},)"
                                  R"({"relation_id":"b","verdict":"uncertain"},{"relation_id":"c","verdict":"reject"},)"
                                  R"({"relation_id":"d","verdict":"Accept"}]})"),
              (std::vector<std::string>{"b", "d"}));
    // Text that cannot be parsed gives no ids and raises nothing, so no relation is held back
    // because of it.
    EXPECT_TRUE(judged_relation_ids("not json").empty());
}

}  // namespace
}  // namespace lumeth::kg
