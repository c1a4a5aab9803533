// Alias suggestions over HTTP with fake providers: the call the model receives, how the
// candidates are filtered, ranked by similarity in the vault's own vector space (the
// owner's embedder, not the registry's) and cut, and the error answers of provider
// failures and unreadable answers.
#include <cmath>
#include <map>

#include "graph_fixture.h"
#include "lumeth/backend/services/entities/alias_suggestions.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::graph_test {
namespace {

// Sixteen dimensions make the arithmetic exact: a vector of sixteen ones has length 4, so its
// cosine with the axis is 1/4 without rounding.
constexpr std::size_t kDims = 16;

// A unit axis, or the same axis with weight `w` and fifteen ones (cosine w / |v|).
std::vector<float> axis() {
    std::vector<float> v(kDims, 0.0f);
    v[0] = 1.0f;
    return v;
}
// Only the first component meets the axis, so the dot product is w. With w = 0.9996 the length is
// about 3.9999 and the cosine about 0.2499, just under a quarter.
std::vector<float> with_cosine_quarter(float w) {
    std::vector<float> v(kDims, 1.0f);
    v[0] = w;  // |v| = sqrt(w^2 + 15); w = 1 gives exactly 0.25
    return v;
}

// Two fake servers keep the two kinds of call apart: chat stands behind the registry and writes
// the suggestions, while vault_embedder is reachable only through the owner's connection stored in
// the database. Their separate request logs show which one was asked.
class AliasSuggestions : public GraphFixture {
protected:
    void SetUp() override {
        // Clears provider settings from the environment so that the machine running the tests
        // cannot influence which provider is picked. TearDown puts them back.
        testing::blank_provider_environment();
        server.state().providers->store(testing::fake_openai_registry(chat));
        entity = create_entity("Tokyo", "place");
        add_alias_row(entity, "Edo");
        // The vault's owner embeds through its own local server.
        exec("INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, config_json) VALUES "
             "('c-local', ?, 'local', 'local_endpoint', ?)",
             account.user_id,
             dump_json(Json{{"endpoint_url", vault_embedder.openai_base_url()}, {"embeddings_enabled", true}}));
        // The connection says where the local server is; this policy is what sends the owner's
        // embedding tasks to it.
        exec("INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name) VALUES ('p-embed', ?, "
             "'embedding', 'local')",
             account.user_id);
        // The handler looks up `vectors` when a request arrives, so a test may fill the map after
        // SetUp. It returns one vector per input, in input order.
        vault_embedder.route("POST", "/v1/embeddings", [this](const fakes::RecordedRequest& request) {
            Json data = Json::array();
            std::size_t index = 0;
            const Json body = request.json();
            for (const auto& input : body["input"]) {
                auto it = vectors.find(input.get<std::string>());
                Json vector = Json::array();
                // A text missing from the map gets a zero vector of the same width. Its length is
                // 0, so no cosine can be formed, which is how a test gets a candidate without a
                // similarity.
                for (float x : it == vectors.end() ? std::vector<float>(kDims, 0.0f) : it->second)
                    vector.push_back(json_float32(x));
                data.push_back(Json{{"object", "embedding"}, {"index", index++}, {"embedding", vector}});
            }
            return fakes::Reply::json(200, Json{{"object", "list"}, {"data", data}, {"model", "local-embed"}});
        });
    }
    void TearDown() override { testing::restore_provider_environment(); }

    HttpResponse suggest(const std::string& query = "", const std::string& token = {}) const {
        return call("GET", "/api/v1/entities/" + entity + "/alias-suggestions" + query, nullptr, token);
    }
    // Wraps the entries in the object form the endpoint expects. An empty list is a valid answer
    // with no suggestions.
    static Json items(const std::vector<Json>& list) {
        Json array = Json::array();
        for (const auto& item : list) array.push_back(item);
        return Json{{"suggestions", array}};
    }
    std::vector<std::string> aliases(const HttpResponse& r) const {
        std::vector<std::string> out;
        const Json body = r.json();
        for (const auto& s : body["suggestions"]) out.push_back(s["alias"].get<std::string>());
        return out;
    }

    fakes::FakeLlmServer chat;
    fakes::FakeLlmServer vault_embedder;
    // Maps the exact text sent for embedding to its vector, so the entity name needs an entry as
    // well if similarities are to be scored.
    std::map<std::string, std::vector<float>> vectors;
    std::string entity;
};

TEST_F(AliasSuggestions, TheModelIsAskedOnceWithTheCleanedEntity) {
    chat.set_structured_answer(items({}));
    auto r = suggest("?limit=3");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"suggestions":[]})");
    ASSERT_EQ(chat.request_count("/v1/chat/completions"), 1u);
    const Json sent = chat.last_request("/v1/chat/completions")->json();
    // Accepts the token limit under either of the two request field names, with the newer one
    // taking precedence.
    EXPECT_EQ(sent.value("max_completion_tokens", sent.value("max_tokens", 0)), 420);
    // Comparing the printed text catches a 0.2 that was widened from float to double and would
    // print with extra digits.
    EXPECT_EQ(sent["temperature"].dump(), "0.2");
    EXPECT_EQ(sent["response_format"]["json_schema"]["schema"], parse_json(entities::kAliasSuggestionSchema).value());
    const std::string all = dump_json(sent["messages"]);
    EXPECT_NE(all.find("You suggest cross-lingual entity aliases. Avoid generic phrases and duplicates."),
              std::string::npos);
    // The messages were dumped to JSON, so line breaks in the prompt appear as a backslash and an
    // n. The limit of 3 asks for six suggestions, and the text searched for ends before the list
    // of existing aliases.
    EXPECT_NE(all.find("Generate up to 6 multilingual alias suggestions for this entity.\\nEntity: Tokyo\\nEntity "
                       "type: place\\nExisting aliases (do not repeat): "),
              std::string::npos)
        << all;
    // Nothing was accepted, so nothing was embedded.
    EXPECT_EQ(vault_embedder.request_count("/v1/embeddings"), 0u);
}

TEST_F(AliasSuggestions, CandidatesAreFilteredAndWithoutEmbeddingsSortedByText) {
    // With the embedder failing, the endpoint still answers 200 and falls back to sorting by text.
    // The scripted failure serves one request, so it is set again before the second call.
    vault_embedder.script("POST", "/v1/embeddings", fakes::Reply::json(500, fakes::openai_error("down")));
    add_alias_row(entity, "Tōkyō");
    chat.set_structured_answer(items({
        Json{{"alias", "  TOKYO  "}},                                  // the name, ASCII case aside
        Json{{"alias", "edo"}},                                        // an alias, ASCII case aside
        Json{{"alias", "TŌKYŌ"}},                                      // differs in non-ASCII case: kept
        Json{{"alias", chars("\xe6\x9d\xb1", 80)}, {"language_code", "  JA "}},  // 80 characters: kept
        Json{{"alias", chars("x", 81)}},                               // 81: dropped
        Json{{"alias", " \t "}},                                       // blank: dropped
        Json{{"alias", "Tokio"}, {"language_code", nullptr}, {"rationale", "  German  "}},
        Json{{"alias", "tokio"}},                                      // same key as the one before
        Json{{"alias", "Tokyo-to"}, {"language_code", "  "}, {"rationale", "  "}},
        Json::array({"Toukyou", "ja-Latn", "Hepburn"}),               // an item as an array
    }));
    auto r = suggest("?limit=10");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The order is by bytes: "Tokio" comes before "Tokyo-to" because i precedes y, and the names
    // with non-ASCII letters come after the plain ones. The 80 characters kept take three bytes
    // each, so the length limit counts characters and not bytes.
    EXPECT_EQ(aliases(r), (std::vector<std::string>{"Tokio", "Tokyo-to", "Toukyou", "TŌKYŌ", chars("\xe6\x9d\xb1", 80)}));
    const Json body = r.json();
    // A null or absent language code becomes "en", while a blank one is trimmed to an empty string
    // and kept, as the next entry shows. Codes are also lowercased.
    EXPECT_EQ(body["suggestions"][0], (Json{{"alias", "Tokio"}, {"language_code", "en"}, {"rationale", "German"}}));
    EXPECT_EQ(body["suggestions"][1], (Json{{"alias", "Tokyo-to"}, {"language_code", ""}, {"rationale", ""}}));
    EXPECT_EQ(body["suggestions"][2]["language_code"], "ja-latn");
    // Neither rationale nor similarity has a key here, because the model gave no rationale and no
    // embedding was available.
    EXPECT_EQ(members(body["suggestions"][3]), (std::vector<std::string>{"alias", "language_code"}));
    EXPECT_EQ(body["suggestions"][4]["language_code"], "ja");
    EXPECT_EQ(vault_embedder.request_count("/v1/embeddings"), 1u);

    // The limit cuts what is answered, after the sort.
    vault_embedder.script("POST", "/v1/embeddings", fakes::Reply::json(500, fakes::openai_error("down")));
    // With limit 2 only the first six items are looked at: two of them are accepted.
    EXPECT_EQ(aliases(suggest("?limit=2")), (std::vector<std::string>{"TŌKYŌ", chars("\xe6\x9d\xb1", 80)}));
}

TEST_F(AliasSuggestions, SimilarityComesFromTheVaultsEmbedder) {
    // The caller is a member and not the owner, which shows that the embedder follows the vault's
    // owner and not whoever asks.
    const auto editor = add_member("editor");
    vectors["Tokyo"] = axis();
    vectors["東京"] = axis();
    // Two equal components put this at 45 degrees to the axis: 1 / sqrt(2), or 0.70710677 as a
    // float.
    vectors["Tokio"] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vectors["Yedo"] = with_cosine_quarter(1.0f);
    vectors["Weak"] = with_cosine_quarter(0.9996f);
    // "Blank" has no vector: zero, so no similarity, and it comes after the scored ones.
    chat.set_structured_answer(items({Json{{"alias", "Weak"}}, Json{{"alias", "Blank"}}, Json{{"alias", "Yedo"}},
                                      Json{{"alias", "Tokio"}}, Json{{"alias", "東京"}, {"language_code", "ja"}}}));
    auto r = suggest("", editor.token);
    ASSERT_EQ(r.status, 200u) << r.body;
    // "Weak" falls below the 0.25 minimum and is dropped, while "Yedo" at exactly 0.25 stays. The
    // default limit of 5 would have had room for all five, so the gap is not a cut. "Blank" has no
    // score to be held against the minimum.
    EXPECT_EQ(r.body, R"({"suggestions":[{"alias":"東京","language_code":"ja","similarity":1.0},)"
                      R"({"alias":"Tokio","language_code":"en","similarity":0.70710677},)"
                      R"({"alias":"Yedo","language_code":"en","similarity":0.25},)"
                      R"({"alias":"Blank","language_code":"en"}]})");
    // One request with the name first, then the candidates in the order they were accepted,
    // to the owner's embedder; the registry's embedding provider is not asked.
    ASSERT_EQ(vault_embedder.request_count("/v1/embeddings"), 1u);
    EXPECT_EQ(vault_embedder.last_request("/v1/embeddings")->json()["input"],
              Json::array({"Tokyo", "Weak", "Blank", "Yedo", "Tokio", "東京"}));
    EXPECT_EQ(chat.request_count("/v1/embeddings"), 0u);
}

TEST_F(AliasSuggestions, TheLimitDrivesTheCounts) {
    Json many = Json::array();
    for (int i = 0; i < 15; ++i) many.push_back(Json{{"alias", "A" + std::to_string(i)}});
    chat.set_structured_answer(Json{{"suggestions", many}});
    // Every candidate matches the name perfectly, so none is lost to the minimum similarity and
    // the counts depend on the limit alone.
    for (int i = 0; i < 15; ++i) vectors["A" + std::to_string(i)] = axis();
    vectors["Tokyo"] = axis();
    struct Case {
        std::string query;
        std::string requested;  // in the prompt
        std::size_t embedded;   // candidates sent to the embedder
        std::size_t answered;
    };
    // The limit is held between 1 and 10, with 5 as the default. The prompt asks for twice that,
    // held between 4 and 12, and up to twice the limit goes to the embedder. So 0 becomes 1: ask
    // for 4, embed 2, answer 1. And 50 becomes 10: ask for 12, embed the 15 there are, answer 10.
    // The "%2B3" is an encoded "+3", since a bare plus in a query can be read as a space.
    const Case cases[] = {
        {"", "10", 10, 5},   {"?limit=0", "4", 2, 1},   {"?limit=2", "4", 4, 2},
        {"?limit=%2B3", "6", 6, 3}, {"?limit=50", "12", 15, 10},
    };
    for (const auto& c : cases) {
        chat.clear_log();
        vault_embedder.clear_log();
        auto r = suggest(c.query);
        ASSERT_EQ(r.status, 200u) << c.query << r.body;
        EXPECT_EQ(r.json()["suggestions"].size(), c.answered) << c.query;
        EXPECT_NE(dump_json(chat.last_request("/v1/chat/completions")->json())
                      .find("Generate up to " + c.requested + " multilingual"),
                  std::string::npos)
            << c.query;
        // The extra input is the entity name, which is embedded along with the candidates.
        EXPECT_EQ(vault_embedder.last_request("/v1/embeddings")->json()["input"].size(), c.embedded + 1) << c.query;
    }
    // Zero is raised to 1, but a negative, non-numeric, empty or repeated limit is refused.
    for (const char* bad : {"?limit=-1", "?limit=abc", "?limit=", "?limit=1&limit=2"})
        EXPECT_EQ(suggest(bad).status, 400u) << bad;
}

TEST_F(AliasSuggestions, FailuresAreAnsweredAsErrors) {
    struct Case {
        std::string name;
        std::vector<fakes::Reply> replies;  // scripted chat replies, in order
        Json answer;                        // the structured answer otherwise
        unsigned status;
        std::string body;  // the whole body, or its start
    };
    // Only the start of the body is fixed here, since the message goes on with details of what
    // could not be read.
    const std::string invalid =
        R"({"error":{"code":"BAD_GATEWAY","message":"Bad gateway: Invalid alias suggestion payload: )";
    // Two 429 replies are scripted because the first is followed by another attempt. The last two
    // cases differ in nesting: an array stands for an object with its members in order, so the
    // list of items must itself be the first element.
    const Case cases[] = {
        {"a server error", {fakes::Reply::json(500, fakes::openai_error("boom", "server_error"))}, nullptr, 502,
         error_body("BAD_GATEWAY", "Bad gateway: Provider returned an invalid response. Please try again.")},
        {"rate limited twice",
         {fakes::Reply::json(429, fakes::openai_error("slow down")), fakes::Reply::json(429, fakes::openai_error("slow"))},
         nullptr, 429, error_body("TOO_MANY_REQUESTS", "Too many requests: Alias suggestion provider rate limited")},
        {"no suggestions member", {}, Json{{"items", Json::array()}}, 502, invalid},
        {"suggestions null", {}, Json{{"suggestions", nullptr}}, 502, invalid},
        {"an alias that is no text", {}, items({Json{{"alias", 5}}}), 502, invalid},
        {"a bare array of items", {}, Json::array({Json{{"alias", "X"}}}), 502, invalid},
        {"an array holding the items", {}, Json::array({Json::array({Json{{"alias", "Tokio"}}})}), 200,
         R"({"suggestions":[{"alias":"Tokio","language_code":"en"}]})"},
    };
    // Embedding fails throughout, so the one case that succeeds is answered without a similarity.
    vault_embedder.route("POST", "/v1/embeddings",
                         [](const fakes::RecordedRequest&) { return fakes::Reply::json(503, fakes::openai_error("x")); });
    for (const auto& c : cases) {
        // Drops replies that an earlier case left unused, which would otherwise be served ahead of
        // this case's answer.
        chat.clear_scripts();
        for (const auto& reply : c.replies) chat.script("POST", "/v1/chat/completions", reply);
        if (!c.answer.is_null()) chat.set_structured_answer(c.answer);
        auto r = suggest();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // Compares as many characters as the expected text has, so one check serves both whole
        // bodies and beginnings.
        EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.name;
    }
}

}  // namespace
}  // namespace lumeth::graph_test
