// The vault's vector space end to end over HTTP: a local provider configured in the
// settings embeds a new note (768 numbers padded to the index width, the model recorded
// per vector); after the embedding provider is switched, vector search leaves the old
// model's vectors out until a re-index has replaced them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/base/ids.h"
#include "lumeth/providers/routing/router.h"
#include "backend-monolith/providers/providers_fixture.h"

namespace lumeth::provider_settings {
namespace {

using std::string;
using test::ProvidersApi;

class EmbeddingRoad : public ProvidersApi {
protected:
    // Waits until `query` (one integer) gives `expected`; a failed job of the vault ends the wait.
    void await(const string& query, std::int64_t expected, const string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::int64_t last = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(number("SELECT COUNT(*) FROM job WHERE vault_id = '" + user.vault_id +
                             "' AND status = 'failed' AND job_type IN ('IndexNote', 'ReindexVault')"),
                      0)
                << what;
            last = number(query);
            if (last == expected) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << what << ": " << query << " gave " << last << ", not " << expected;
    }

    std::int64_t number(const string& query) { return std::stoll(query_text(query).value_or("-1")); }

    // The search route's cards for a hybrid search: (source, vector similarity or -1) per card.
    std::vector<std::pair<string, double>> hybrid_search(const string& text) {
        auto found = server->post("/api/v1/retrieval/search", Json{{"query", text}, {"mode", "hybrid"}, {"skip_query_rewrite", true}}, user.token);
        EXPECT_EQ(found.status, 200u) << found.body;
        const Json body = found.json();
        std::vector<std::pair<string, double>> out;
        for (const auto& card : body["cards"]) {
            double similarity = -1;
            if (card["why"].contains("vector")) similarity = card["why"]["vector"]["similarity_score"].get<double>();
            out.emplace_back(card.value("source", ""), similarity);
        }
        return out;
    }

    // The note's nearest chunks for a query embedded by the provider that now embeds.
    std::vector<indexing::VectorHit> search(const string& text, const string& model) {
        llm::LlmRouter router(server->state().providers, server->pool(), server->jwt_secret());
        router.local_providers_enabled = true;
        auto query = router.route_embedding(UserId(user.user_id), {{text}, std::nullopt});
        EXPECT_TRUE(query) << query.error().display();
        if (!query) return {};
        indexing::VectorQuery q;
        q.vault_id = user.vault_id;
        q.embedding = query->vectors.front();
        q.model = model;
        auto hits = indexing::vector_search(*server->pool(), q);
        EXPECT_TRUE(hits) << hits.error().chain();
        return hits ? *hits : std::vector<indexing::VectorHit>{};
    }
};

TEST_F(EmbeddingRoad, ALocalProviderEmbedsTheVaultAndAReindexReplacesTheVectors) {
    local->set_embedding_dimensions(768);
    ASSERT_EQ(call("PUT", "/local", Json{{"endpoint_url", local->openai_base_url()}}).status, 200u);
    ASSERT_EQ(call("PUT", "/routing/embedding", Json{{"provider", "local"}}).status, 200u);

    auto created = server->post("/api/v1/notes",
                                Json{{"title", "Herons"}, {"body", "Herons stand still.\n\nThey wait for fish."}},
                                user.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const string refs = "SELECT COUNT(*) FROM vector_ref vr JOIN chunk c ON c.chunk_id = vr.chunk_id JOIN document_version "
                        "dv ON dv.doc_version_id = c.doc_version_id JOIN document d ON d.doc_id = dv.doc_id WHERE "
                        "d.vault_id = '" + user.vault_id + "' AND vr.vector_rowid IS NOT NULL";
    await(refs + " AND vr.embedding_model_id = 'nomic-embed-text' AND vr.embedding_dim = 768", 2, "the note's vectors");
    EXPECT_EQ(number(refs), 2);
    EXPECT_GE(local->request_count("/v1/embeddings"), 1u);

    auto hits = search("Herons stand still.", "nomic-embed-text");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().text, "Herons stand still.");
    EXPECT_LT(hits.front().distance, 1e-6);
    // The search route uses those vectors: the note is found by words and by meaning.
    auto cards = hybrid_search("Herons stand still.");
    ASSERT_FALSE(cards.empty());
    EXPECT_EQ(cards.front().first, "hybrid");
    EXPECT_GT(cards.front().second, 0.0);  // weighted by the query variant that found it

    // Switched to a provider with another model: its queries find nothing of the old space.
    ASSERT_EQ(call("POST", "/api/configure", Json{{"api_key", "k"}, {"endpoint_url", "https://llm.fake.test/v1"}}).status, 200u);
    ASSERT_EQ(call("PUT", "/routing/embedding", Json{{"provider", "api"}}).status, 200u);
    EXPECT_TRUE(search("Herons stand still.", "text-embedding-3-small").empty());
    // Meanwhile the search route mixes in no hit of the old space: keywords alone.
    cards = hybrid_search("Herons stand still.");
    ASSERT_FALSE(cards.empty());
    for (const auto& [source, similarity] : cards) {
        EXPECT_EQ(source, "keyword");
        EXPECT_EQ(similarity, -1);
    }

    // A re-index replaces the vectors; then only the new model's answer.
    ASSERT_TRUE(jobs::enqueue_job(*server->pool(), jobs::ReindexVault{user.vault_id}, user.vault_id));
    await(refs + " AND vr.embedding_model_id = 'text-embedding-3-small' AND vr.embedding_dim = 1536", 2,
          "the re-indexed vectors");
    EXPECT_EQ(number(refs), 2);
    hits = search("They wait for fish.", "text-embedding-3-small");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().text, "They wait for fish.");
    EXPECT_TRUE(search("They wait for fish.", "nomic-embed-text").empty());
    cards = hybrid_search("They wait for fish.");
    ASSERT_FALSE(cards.empty());
    EXPECT_EQ(cards.front().first, "hybrid");
    EXPECT_GT(cards.front().second, 0.0);  // weighted by the query variant that found it
}

// The model of the embedding rule is the one every embedding request names, for indexing
// and for search, and the one the vectors are recorded under; a rule naming another model
// is a change of embedding model, which an edit's indexing carries out.
TEST_F(EmbeddingRoad, TheEmbeddingRulesModelIsTheModelOfEveryRequestAndVector) {
    local->set_embedding_dimensions(768);
    ASSERT_EQ(call("PUT", "/local", Json{{"endpoint_url", local->openai_base_url()}, {"model", "llama3.2"}}).status,
              200u);
    auto created = server->post("/api/v1/notes",
                                Json{{"title", "Herons"}, {"body", "Herons stand still.\n\nThey wait for fish."}},
                                user.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const string doc_id = created.json()["note_id"];
    const string refs = "SELECT COUNT(*) FROM vector_ref vr JOIN chunk c ON c.chunk_id = vr.chunk_id JOIN document_version "
                        "dv ON dv.doc_version_id = c.doc_version_id JOIN document d ON d.doc_id = dv.doc_id WHERE "
                        "d.vault_id = '" + user.vault_id + "' AND vr.vector_rowid IS NOT NULL";
    const auto last_model = [&] { return local->last_request("/v1/embeddings")->json()["model"].get<string>(); };
    int edits = 0;
    for (const string model : {"mxbai-embed-large", "all-minilm"}) {
        SCOPED_TRACE(model);
        auto rule = call("PUT", "/routing/embedding", Json{{"provider", "local"}, {"model", model}});
        ASSERT_EQ(rule.status, 200u) << rule.body;
        auto edited = server->post("/api/v1/notes/" + doc_id + "/versions",
                                   Json{{"body", "Herons stand still.\n\nThey wait for fish " + std::to_string(++edits) + "."}},
                                   user.token);
        ASSERT_EQ(edited.status, 201u) << edited.body;
        await(refs + " AND vr.embedding_model_id = '" + model + "' AND c.doc_version_id = '" +
                  edited.json()["version_id"].get<string>() + "'",
              2, "the edit's vectors");
        EXPECT_EQ(last_model(), model);
        // The search embeds its query with the rule's model and finds those vectors.
        const auto before = local->request_count("/v1/embeddings");
        auto cards = hybrid_search("Herons stand still.");
        EXPECT_GT(local->request_count("/v1/embeddings"), before);
        EXPECT_EQ(last_model(), model);
        ASSERT_FALSE(cards.empty());
        EXPECT_EQ(cards.front().first, "hybrid");
    }
    // Without the rule's model, the client's own embedding model again; a blank model is
    // none, whether the rule is saved so now or was stored so earlier, and the indexing of
    // an edit names the client's model too.
    ASSERT_EQ(call("PUT", "/routing/embedding", Json{{"provider", "local"}}).status, 200u);
    (void)hybrid_search("Herons stand still.");
    EXPECT_EQ(last_model(), "nomic-embed-text");
    for (const string blank : {"", "   ", "stored"}) {
        SCOPED_TRACE("blank model: '" + blank + "'");
        if (blank == "stored") {
            sql("UPDATE routing_policy SET model = ' ' WHERE task_type = 'embedding'");
        } else {
            auto rule = call("PUT", "/routing/embedding", Json{{"provider", "local"}, {"model", blank}});
            EXPECT_EQ(rule.body, R"({"task_type":"embedding","provider":"local","model":null})");
            EXPECT_EQ(query_text("SELECT ifnull(model, 'none') FROM routing_policy WHERE task_type = 'embedding'"), "none");
        }
        auto edited = server->post("/api/v1/notes/" + doc_id + "/versions",
                                   Json{{"body", "Herons stand still.\n\nThey wait for fish " + std::to_string(++edits) + "."}},
                                   user.token);
        ASSERT_EQ(edited.status, 201u) << edited.body;
        await(refs + " AND vr.embedding_model_id = 'nomic-embed-text' AND c.doc_version_id = '" +
                  edited.json()["version_id"].get<string>() + "'",
              2, "the edit's vectors");
        EXPECT_EQ(last_model(), "nomic-embed-text");
        (void)hybrid_search("Herons stand still.");
        EXPECT_EQ(last_model(), "nomic-embed-text");
    }
}

}  // namespace
}  // namespace lumeth::provider_settings
