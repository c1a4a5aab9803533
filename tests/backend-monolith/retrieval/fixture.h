// Retrieval test fixtures. RetrievalStoreTest: the embedding stack of the database tests
// (a fresh database file with every migration and the vector extension, a fake
// OpenAI-style server on loopback behind the real LLM routing; support/embedding_fixture.h),
// the indexing store functions for chunks, keyword rows and vectors, and plain SQL for the
// rows of subsystems that have no writer yet (sources, graph, insights, local vault
// files). RetrievalHttpTest: the real backend with its job workers over HTTP, with the
// same fake as its only provider. Test helpers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/provider.h"
#include "support/embedding_fixture.h"
#include "support/sql_rows.h"
#include "support/test_server.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::retrieval::test {

using testing::blank_provider_environment;
using testing::fake_openai_registry;
using testing::restore_provider_environment;

// A registry without any provider.
std::shared_ptr<const llm::ProviderRegistry> empty_registry();

struct Doc {
    std::string doc_id;
    std::string version_id;
};

struct NoteRow {
    std::string title;
    std::string body;
    std::string note_type = "standard";
    std::optional<std::string> source_type = "manual";
    std::optional<std::string> tags;  // JSON array text
    std::optional<std::string> project_id;
    std::string created_at = "2024-06-01T00:00:00+00:00";
    std::string language = "en";
};

struct SourceRow {
    std::optional<std::string> title;
    std::optional<std::string> url;
    std::optional<std::string> file_name;
    std::optional<std::string> description;
    std::string source_type = "web";
    std::optional<std::string> project_id;
    std::string created_at = "2024-06-01T00:00:00+00:00";
};

// The rows of the retrieval tests, written with plain SQL over a pool.
class Rows : public testing::SqlRows {
public:
    explicit Rows(db::PoolHandle pool) : SqlRows(std::move(pool)) {}

    // A user owning a new vault; gives {user id, vault id}.
    std::pair<std::string, std::string> add_account() const;
    std::string add_project(const std::string& vault_id) const;
    Doc add_note(const std::string& vault_id, const NoteRow& note) const;
    Doc add_source(const std::string& vault_id, const SourceRow& source) const;
    // An insight row beside a note of type insight.
    void add_insight(const std::string& doc_id, const std::string& status, const std::string& origin) const;
    std::string add_entity(const std::string& vault_id, const std::string& name,
                           const std::vector<std::pair<std::string, bool>>& aliases) const;
    void mention(const std::string& entity_id, const std::string& doc_id) const;
    void relate(const std::string& vault_id, const std::string& from, const std::string& to, const std::string& status,
                double confidence) const;
    void add_local_file(const std::string& vault_id, const std::string& doc_id, const std::string& relative_path,
                        const std::string& wikilinks) const;
    void delete_document(const std::string& doc_id) const;
};

class RetrievalStoreTest : public testing::EmbeddingFixture {
protected:
    void SetUp() override;

    // Chunks, keyword rows and (with the store) vectors of the note's text, through the
    // indexing store functions.
    void index(const Doc& doc, const std::string& vault_id, const std::string& doc_type, const std::string& title,
               const std::string& text, bool with_vectors = true);
    // A service with its own permits; without embedding access when `embeddings` is false.
    RetrievalService service(bool embeddings = true, std::size_t permits = kSearchPermits) const;

    std::unique_ptr<Rows> rows;
    std::string user_id;
    std::string vault_id;
};

class RetrievalHttpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A note through POST /api/v1/notes; gives its id.
    std::string create_note(const std::string& title, const std::string& body, const Json& extra = Json::object());
    // Waits until `n` IndexNote jobs of the vault have completed (a failed one fails).
    void await_indexing(std::int64_t n);
    testing::HttpResponse search(const Json& body) const;
    testing::HttpResponse answer(const Json& body) const;

    fakes::FakeLlmServer fake;
    std::unique_ptr<testing::TestServer> server;
    testing::TestServer::Account account;
    std::unique_ptr<Rows> rows;
};

}  // namespace lumeth::retrieval::test
