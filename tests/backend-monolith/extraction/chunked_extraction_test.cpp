// The chunked extraction: the passes (retry with more reasoning, finer cuts, skipped
// chunks, an over-long prompt cut at once), the merge of the usable answers, and, against
// a fake OpenAI-style server through the real client, the calls in flight and the time
// limits that stop a transfer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "kg_script.h"
#include "lumeth/backend/kg/chunk_calls.h"
#include "lumeth/backend/kg/llm.h"
#include "lumeth/base/settings.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "support/provider_environment.h"

namespace lumeth::kg::test {
namespace {

using llm::LlmError;

// Joins n copies of the piece; n = 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Paragraphs that each fill one chunk of `size` characters (no overlap fits beside them).
std::string paragraphs(const std::vector<char>& letters, std::size_t size) {
    // The blank line goes between paragraphs and not after the last, so three letters of 2,500
    // characters give 3 * 2500 + 2 * 2 = 7504 characters. With a chunk limit equal to `size`, two
    // paragraphs can never share a chunk, which makes the chunk count equal to the number of
    // letters.
    std::string text;
    for (char c : letters) {
        if (!text.empty()) text += "\n\n";
        text += std::string(size, c);
    }
    return text;
}

// Settings are process-wide for these tests, so the fixture records what a test sets and clears it
// afterwards. Tests that change a setting must go through set(), or the value would stay in force
// for the tests that run later.
class ChunkedExtraction : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& name : settings_) clear_setting(name);
    }
    void set(std::string name, std::string value) {
        // The name is copied here and moved only on the next line; moving it first would hand
        // set_setting an empty or unspecified name.
        set_setting(name, std::move(value));
        settings_.push_back(std::move(name));
    }

    // Runs the extraction with no time limit.
    Result<KgExtraction, LlmError> extract(const std::shared_ptr<ScriptedProvider>& provider, const std::string& text,
                                           std::size_t max_chars, const std::vector<std::string>& known = {}) {
        // The result has two layers: the outer one is empty when the time limit ran out, the inner
        // one holds the extraction or the model error.
        auto out = extract_kg_chunked(provider, text, max_chars, std::string("en"), std::nullopt, known, CallBudget{});
        // EXPECT and not ASSERT, because a gtest ASSERT can only return from a void function. The
        // next line then turns the missing result into an ordinary error, so the callers can go on
        // without reading an empty value.
        EXPECT_TRUE(out);
        if (!out) return std::unexpected(LlmError::provider("time limit"));
        return std::move(*out);
    }

    // May hold a name more than once, as when a test sets the same setting in a loop; it is then
    // cleared once per entry.
    std::vector<std::string> settings_;
};

std::vector<std::string> names_of(const KgExtraction& e) {
    std::vector<std::string> out;
    for (const auto& x : e.output.entities) out.push_back(x.canonical_name);
    return out;
}

// Each case says how often a given chunk answers unusably, and checks what is left after the
// passes: the entities in chunk order, the warnings, or the error. One provider per case counts
// the failures down.
TEST_F(ChunkedExtraction, PassesRetryThenCutThenSkip) {
    const LlmError unusable = LlmError::structured_output("bad answer");
    // Three chunks of 2,500 characters; 10,000 characters for the one-chunk cases.
    const std::string three = paragraphs({'a', 'b', 'c'}, 2500);
    // One unbroken paragraph of exactly the limit, so it starts as a single chunk and is long
    // enough to be cut in two when both tries of it fail.
    const std::string one = paragraphs({'z'}, 10000);
    struct Case {
        std::string name;
        std::string text;
        std::size_t max_chars;
        std::map<std::string, int> failures;  // chunk key: how many times it answers unusably
        std::vector<std::string> entities;    // merged, in order
        std::vector<std::string> warnings;
        std::string error;                 // empty: success
        std::vector<std::string> efforts;  // per key of the first three calls in order, when given
    };
    // The failure counts pick the pass that is reached. One failure is mended by the retry. Two
    // failures of a 2,500 character chunk skip it with a warning, while two failures of a 10,000
    // character chunk lead to two pieces. A piece gets one try: a single failure of piece 2/2 is
    // enough to lose it. Losing a part is still a success with a warning; losing everything is an
    // error.
    const std::vector<Case> cases = {
        {"a retried chunk merges in its place",
         three,
         2500,
         {{"Chunk: 2/3", 1}},
         {"E Chunk: 1/3", "E Chunk: 2/3", "E Chunk: 3/3"},
         {},
         ""},
        {"too small to split",
         three,
         2500,
         {{"Chunk: 2/3", 2}},
         {"E Chunk: 1/3", "E Chunk: 3/3"},
         {"Skipped KG chunk 2/3 \xE2\x80\x94 too small to split (2500 chars)"},
         ""},
        {"cut in two after two failures",
         one,
         10000,
         {{"Chunk: 1/1", 2}},
         {"E Sub-chunk 1/2 of original chunk 1/1", "E Sub-chunk 2/2 of original chunk 1/1"},
         {},
         ""},
        {"a piece that fails is skipped",
         one,
         10000,
         {{"Chunk: 1/1", 2}, {"Sub-chunk 2/2 of original chunk 1/1", 1}},
         {"E Sub-chunk 1/2 of original chunk 1/1"},
         {"Skipped sub-chunk of KG chunk 1/1: Structured output error: bad answer"},
         ""},
        {"nothing usable",
         paragraphs({'y'}, 2500),
         2500,
         {{"Chunk: 1/1", 2}},
         {},
         {},
         "All 1/1 KG chunks failed structured output extraction"},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        // A copy, since the countdown changes it and the cases are const. Calls may come from
        // several threads at once, so the provider touches it only under the mutex.
        std::map<std::string, int> left = c.failures;
        auto provider = std::make_shared<ScriptedProvider>([&](const std::string& key, const llm::LlmRequest&) {
            std::lock_guard lock(mutex);
            // A key the case doesn't list is inserted with zero here and so answers properly at
            // its first call.
            if (left[key] > 0) {
                --left[key];
                return Result<Json, LlmError>(std::unexpected(unusable));
            }
            // The entity is named after the key of the prompt that produced it, so the merged
            // names show which calls contributed and in which order.
            return Result<Json, LlmError>(answer({entity("E " + key)}));
        });
        auto out = extract(provider, c.text, c.max_chars);
        // An expected failure has no extraction to look at, so the loop goes on to the next case
        // before the checks that read it.
        if (!c.error.empty()) {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error().display(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(out) << c.name << ": " << out.error().display();
        EXPECT_EQ(names_of(*out), c.entities) << c.name;
        EXPECT_EQ(out->output.warnings, c.warnings) << c.name;
        EXPECT_EQ(out->model_label, "scripted:structured");
        // The first pass asks with medium reasoning, every later call with high.
        const auto calls = provider->calls();
        // The number of calls in the first pass: one per chunk, so 3 for the three-paragraph text
        // and 1 for the single long one. Calls of one pass may arrive in any order, but a pass
        // starts after the one before it, so comparing the index with this number is enough.
        const std::size_t first = c.text == three ? 3 : 1;
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].reasoning_effort, i < first ? "medium" : "high") << c.name << " call " << i;
    }
}

TEST_F(ChunkedExtraction, AnOverLongPromptIsCutAtOnceAndOtherFailuresEndIt) {
    // The model refuses the whole chunk as too long: its pieces are asked at once, without
    // a second try of the same prompt.
    auto too_long = std::make_shared<ScriptedProvider>([](const std::string& key, const llm::LlmRequest&) {
        if (key == "Chunk: 1/1")
            return Result<Json, LlmError>(std::unexpected(LlmError::context_length_exceeded(8000, 9000)));
        return Result<Json, LlmError>(answer({entity("E " + key)}));
    });
    auto out = extract(too_long, paragraphs({'z'}, 10000), 10000);
    ASSERT_TRUE(out) << out.error().display();
    auto keys = too_long->keys();
    // The two pieces may be asked in either order, so only they are sorted. The whole chunk has to
    // stay first, and its key appearing once shows that the prompt was not tried again.
    std::sort(keys.begin() + 1, keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"Chunk: 1/1", "Sub-chunk 1/2 of original chunk 1/1",
                                              "Sub-chunk 2/2 of original chunk 1/1"}));
    EXPECT_EQ(out->output.entities.size(), 2u);

    // Any other failure of any call ends the extraction once its pass is over.
    auto refused = std::make_shared<ScriptedProvider>([](const std::string& key, const llm::LlmRequest&) {
        // Chunk 2 fails with an error that is not about the answer's shape, so it is neither
        // retried nor skipped: it becomes the result of the whole extraction, although chunks 1
        // and 3 answered well.
        if (key == "Chunk: 2/3") return Result<Json, LlmError>(std::unexpected(LlmError::auth("bad key")));
        return Result<Json, LlmError>(answer({entity("E " + key)}));
    });
    out = extract(refused, paragraphs({'a', 'b', 'c'}, 2500), 2500);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Authentication failed: bad key");
    // Exactly the three first-pass calls: the other chunks of the pass were still asked, and no
    // retry pass followed.
    EXPECT_EQ(refused->calls().size(), 3u);
}

TEST_F(ChunkedExtraction, MergesNamesRelationsAndWarningsByTheirRules) {
    // The texts are sized for the limit of 60 used below. This part has 52 characters and the next
    // 49, too many to share a chunk, and the second with the blank line and "Third part." would be
    // 49 + 2 + 11 = 62, so there are three chunks.
    const std::string p1 = "Apple acquired Beats in May. Growth leads to profit.";
    const std::string p2 = "Apple acquired Beats in May. Cook runs Apple now.";
    std::vector<std::string> fifteen;
    // Entries 1 and 4 are blank, which leaves 13 usable aliases: F0, F2, F3 and F5 to F14. Blanks
    // don't count towards the limit of 12, so the last alias kept is F13.
    for (int i = 0; i < 15; ++i) fifteen.push_back(i == 1 || i == 4 ? "  " : "F" + std::to_string(i));
    // 25 warnings keep 20; the same warning twice stays once; 60 in all keep 50.
    std::vector<std::string> w25, x20, y20;
    for (int i = 1; i <= 25; ++i) w25.push_back("w" + std::to_string(i));
    x20.push_back("w1");
    for (int i = 1; i <= 19; ++i) x20.push_back("x" + std::to_string(i));
    for (int i = 1; i <= 20; ++i) y20.push_back("y" + std::to_string(i));
    const std::string long_name = repeat("n", 130);
    // The relations of chunk 1 probe one rule each: quotes around names and spaces around evidence
    // are stripped, types become lower case with underscores, evidence must match the text's
    // letter case, a relation from an entity to itself is dropped, and an end may be an alias or a
    // known name but not an unknown one. In chunk 2, "Shared" is an alias of both Cook and Tim, so
    // it identifies neither and its relation is dropped.
    std::map<std::string, Json> answers = {
        {"Chunk: 1/3", answer({entity("'Apple'", "org", {"AAPL", "  ", "Apple Inc"}), entity("Beats"), entity("Growth"),
                               entity("Profit"), entity(long_name), entity("Fifteen", "concept", fifteen)},
                              {relation("'Apple'", "Acquired", "Beats", "  Apple acquired Beats  "),
                               relation("Growth", "Leads To", "Profit", "Growth leads to profit"),
                               relation("Growth", "\xEC\x9B\x90\xEC\x9D\xB8", "Profit", "Growth leads to profit"),
                               relation("Apple", "owns", "Beats", "apple acquired beats"),
                               relation("apple", "same_as", "Apple", "Apple acquired Beats"),
                               relation("AAPL", "influenced", "Profit", "Growth leads to profit"),
                               relation("Known 249", "supports", "Growth", "Growth leads to profit"),
                               relation("Nobody", "supports", "Growth", "Growth leads to profit")},
                              w25)},
        {"Chunk: 2/3", answer({entity("APPLE", "person", {"Other"}), entity("Cook", "person", {"Shared"}),
                               entity("Tim", "person", {"Shared"})},
                              {relation("Apple", "acquired", "Beats", "Apple acquired Beats"),
                               relation("Shared", "runs", "Apple", "Cook runs Apple"),
                               relation("Cook", "runs", "Apple", "Cook runs Apple")},
                              x20)},
        {"Chunk: 3/3", answer({}, {}, y20)},
    };
    // at() never inserts, so parallel calls can read the map without a lock; an unexpected key
    // throws instead of passing as an empty answer.
    auto provider = std::make_shared<ScriptedProvider>(
        [&](const std::string& key, const llm::LlmRequest&) { return Result<Json, LlmError>(answers.at(key)); });
    std::vector<std::string> known;
    for (int i = 0; i < 250; ++i) known.push_back("Known " + std::to_string(i));
    auto out = extract(provider, p1 + "\n\n" + p2 + "\n\nThird part.", 60, known);
    ASSERT_TRUE(out) << out.error().display();

    // Entities keep the order of their first appearance. "APPLE" from chunk 2 joins the first
    // Apple instead of adding an entry, and the name of 130 letters is cut to 120.
    EXPECT_EQ(names_of(*out), (std::vector<std::string>{"Apple", "Beats", "Growth", "Profit", repeat("n", 120),
                                                        "Fifteen", "Cook", "Tim"}));
    const auto& apple = out->output.entities[0];
    // The first chunk to name an entity decides its type and aliases: "org" is stored as
    // "organization", and chunk 2's "person" and its alias "Other" change nothing.
    EXPECT_EQ(apple.entity_type, "organization");
    EXPECT_EQ(apple.aliases, (std::vector<std::string>{"AAPL", "Apple Inc"}));
    EXPECT_EQ(out->output.entities[5].aliases.size(), 12u);
    EXPECT_EQ(out->output.entities[5].aliases.back(), "F13");

    std::vector<std::string> relations;
    for (const auto& r : out->output.relations)
        relations.push_back(r.from + " " + r.relation_type + " " + r.to + " | " + r.evidence_quote);
    // Five of the eleven proposed relations remain. The acquisition is reported by both chunks but
    // listed once, and "AAPL" appears under the name of the entity it is an alias of.
    EXPECT_EQ(relations,
              (std::vector<std::string>{
                  "Apple acquired Beats | Apple acquired Beats", "Growth leads_to Profit | Growth leads to profit",
                  "Apple influenced Profit | Growth leads to profit",
                  "Known 249 supports Growth | Growth leads to profit", "Cook runs Apple | Cook runs Apple"}));

    const auto& warnings = out->output.warnings;
    // The dropped relation takes place 0, w1 to w20 take 1 to 20, x1 to x19 take 21 to 39 because
    // the repeated w1 is left out, and y1 to y10 fill 40 to 49. Of the relations that were
    // dropped, only the one with the missing quote left a warning.
    ASSERT_EQ(warnings.size(), 50u);
    EXPECT_EQ(warnings[0], "Dropped relation (evidence quote not found in chunk): Apple owns Beats");
    EXPECT_EQ(warnings[1], "w1");
    EXPECT_EQ(warnings[20], "w20");
    EXPECT_EQ(warnings[21], "x1");
    EXPECT_EQ(warnings[40], "y1");
    EXPECT_EQ(warnings[49], "y10");

    // The prompt lists the first 200 known names; all 250 resolved endpoints above.
    const std::string prompt = provider->calls().front().prompt;
    EXPECT_NE(prompt.find("- Known 199\n"), std::string::npos);
    // "Known 20" is in the list, but it is followed by a line break, so this search can only find
    // a name past the limit.
    EXPECT_EQ(prompt.find("Known 200"), std::string::npos);
    EXPECT_NE(prompt.find("Language Hint: en\n"), std::string::npos);
}

TEST_F(ChunkedExtraction, ACallTimeLimitOfZeroSkipsEveryChunk) {
    set("KG_LLM_CHUNK_TIMEOUT_SECS", "0");
    auto slow = std::make_shared<ScriptedProvider>([](const std::string&, const llm::LlmRequest&) {
        // Any delay beyond zero seconds is past the limit, so this valid answer comes too late. A
        // late call counts as unusable, and with the only chunk lost the error is the same as for
        // bad answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Result<Json, LlmError>(answer({entity("Late")}));
    });
    auto out = extract(slow, "short text", 100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "All 1/1 KG chunks failed structured output extraction");
}

// --- through the OpenAI-style client against a fake server -----------------------------------

class ChunkCallsOverHttp : public ChunkedExtraction {
protected:
    void SetUp() override { testing::blank_provider_environment(); }
    void TearDown() override {
        // This override replaces the base class's TearDown, so the base version has to be called
        // here or the settings would stay set.
        testing::restore_provider_environment();
        ChunkedExtraction::TearDown();
    }
    llm::ProviderHandle client() const {
        return std::make_shared<llm::OpenAiCompatibleProvider>(
            llm::OpenAiCompatibleProvider("test-key").with_base_url(fake.openai_base_url()));
    }
    fakes::FakeLlmServer fake;
};

TEST_F(ChunkCallsOverHttp, AtMostThreeCallsInFlightAndTwoOnRetries) {
    // Seven chunks, more than the highest limit tried (5), so the peak is bounded by the setting
    // and not by the amount of work.
    const std::string text = paragraphs({'a', 'b', 'c', 'd', 'e', 'f', 'g'}, 100);
    struct Case {
        std::optional<std::string> setting;
        int first_pass;
    };
    // The default case has to come first: a value given to set() lasts until TearDown, so after
    // the second case the setting is no longer absent.
    const Case cases[] = {{std::nullopt, 3}, {"1", 1}, {"5", 5}};
    for (const auto& c : cases) {
        if (c.setting) set("KG_LLM_MAX_CONCURRENT_CHUNKS", *c.setting);
        std::mutex mutex;
        std::condition_variable arrived;
        std::map<std::string, int> attempts;
        int first_started = 0, retries_started = 0;
        std::atomic<int> retry_in_flight{0}, retry_max{0};
        // The first calls of each pass wait until as many as the limit allows have
        // arrived, so that a busy machine that starts threads slowly still shows the
        // peak (a limit that let fewer through ends the wait after ten seconds).
        const auto wait_for = [&](std::unique_lock<std::mutex>& lock, const int& started, int expected) {
            // The caller holds the lock; waiting releases it so that the other calls can enter and
            // count themselves. `started` is a reference, so the condition sees their increments.
            // Calls beyond the expected number find the condition already true and pass straight
            // through.
            arrived.notify_all();
            arrived.wait_for(lock, std::chrono::seconds(10), [&] { return started >= expected; });
        };
        ChunkRoute route(fake, [&](const std::string& key, const Json&) {
            int attempt = 0;
            {
                std::unique_lock lock(mutex);
                attempt = ++attempts[key];
                if (attempt == 1) {
                    ++first_started;
                    wait_for(lock, first_started, c.first_pass);
                }
            }
            if (attempt == 1) {
                // The gathered calls stay open a little longer, so a call let through beyond the
                // limit would overlap with them and raise the measured peak.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                return ChunkRoute::json_reply(Json("not an answer"));  // unusable: asked again
            }
            const int now = ++retry_in_flight;
            // Raises the maximum without a lock: when another thread changed it first, the failed
            // exchange reloads `seen`, and the loop ends once the stored value is at least `now`.
            int seen = retry_max.load();
            while (now > seen && !retry_max.compare_exchange_weak(seen, now)) {
            }
            {
                std::unique_lock lock(mutex);
                ++retries_started;
                // Retries run at most two at a time, and fewer when the setting is lower: limits
                // of 1, 3 and 5 give 1, 2 and 2.
                wait_for(lock, retries_started, std::min(c.first_pass, 2));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            // Counted down before the reply is sent. The client starts another call only after it
            // has this reply, so doing it later could count two calls that never overlapped.
            --retry_in_flight;
            return ChunkRoute::json_reply(answer({entity("E " + key)}));
        });
        auto out = extract_kg_chunked(client(), text, 100, std::nullopt, std::nullopt, {}, CallBudget{});
        ASSERT_TRUE(out && *out);
        EXPECT_EQ((*out)->output.entities.size(), 7u);
        EXPECT_EQ(route.max_in_flight(), c.first_pass) << c.setting.value_or("default");
        EXPECT_EQ(retry_max.load(), std::min(c.first_pass, 2)) << c.setting.value_or("default");
    }
}

TEST_F(ChunkCallsOverHttp, ACallPastItsLimitIsStoppedAndCountsAsUnusable) {
    set("KG_LLM_CHUNK_TIMEOUT_SECS", "1");
    ChunkRoute route(fake, [](const std::string&, const Json&) { return ChunkRoute::stall(); });
    ChunkCallContext context;
    context.provider = client();
    context.total_chunks = 1;
    context.timeout_secs = 1;
    const auto started = SteadyClock::now();
    // Runs the single chunk directly, without the passes around it, so the outcome of one
    // timed-out call can be seen before a retry or a skip hides it.
    auto results = run_chunk_extractions({{"text", 0, std::nullopt}}, context, CallBudget{});
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    ASSERT_FALSE(results->front().outcome);
    EXPECT_EQ(results->front().outcome.error().display(), "Structured output error: KG chunk timed out after 1s");
    // Far above the limit of one second, yet it fails if the stalled reply were waited for.
    EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5));
    // The transfer itself stopped: the server saw the client go away.
    EXPECT_TRUE(fake.wait_for_abandoned_streams(1, std::chrono::seconds(5)));
}

TEST_F(ChunkCallsOverHttp, TheJobsTimeLimitStopsEveryCallInFlight) {
    ChunkRoute route(fake, [](const std::string&, const Json&) { return ChunkRoute::stall(); });
    const auto started = SteadyClock::now();
    // The limit covers the whole extraction, and the budget has to be handed on to reach the
    // calls. Two chunks fit under the default of three calls at once, so both are stalled when the
    // second is over, and two abandoned transfers are expected below.
    auto out = with_extraction_time_limit(1, {}, [&](const CallBudget& budget) {
        return extract_kg_chunked(client(), paragraphs({'a', 'b'}, 100), 100, std::nullopt, std::nullopt, {}, budget);
    });
    EXPECT_FALSE(out);  // the elapsed marker
    EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(fake.wait_for_abandoned_streams(2, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace lumeth::kg::test
