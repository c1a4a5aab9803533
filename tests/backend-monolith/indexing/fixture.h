// Indexing test fixture: a fresh database file with every migration and the vector
// extension, a fake OpenAI-style embedding server on loopback behind the real LLM routing
// (the backend's RoutedVaultEmbedder), the EmbeddingStore over them, a worker context for
// the job handlers, and helpers that write documents and graph rows with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend-monolith/src/jobs/context.h"
#include "indexing-sqlite/src/embeddings.h"
#include "lumeth/base/pool.h"
#include "providers-core/src/lib/provider.h"
#include "tests/support/fakes/fake_providers.h"
#include "tests/support/temp_dir.h"

namespace lumeth::indexing::test {

struct NoteRef {
    std::string doc_id;
    std::string version_id;
};

// Every provider variable of the environment, blanked so routing only sees the registry.
void blank_provider_environment();
void restore_provider_environment();

// A registry whose one provider (OpenAI-style, named "openai") embeds with the fake.
std::shared_ptr<const llm::ProviderRegistry> fake_openai_registry(const fakes::FakeLlmServer& fake);
// A registry whose one provider is a local server client ("nomic-embed-text", 768 numbers).
std::shared_ptr<const llm::ProviderRegistry> fake_local_registry(const fakes::FakeLlmServer& fake);

class IndexingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The handler context; without the store every vector step is skipped.
    jobs::WorkerContext context(bool with_store = true) const;
    void use_registry(std::shared_ptr<const llm::ProviderRegistry> registry) { cell->store(std::move(registry)); }

    // --- rows ----------------------------------------------------------------------------
    std::string add_vault();  // a user owning a new vault; gives the vault id
    std::string add_project(const std::string& vault_id);
    NoteRef add_note(const std::string& vault_id, const std::string& title, const std::optional<std::string>& body,
                     const std::optional<std::string>& project_id = std::nullopt);
    // A next version of the note with `body`, which also becomes the note's body.
    std::string add_version(const std::string& doc_id, const std::string& body);
    void delete_document(const std::string& doc_id);
    void sql(const std::string& statement);
    template <typename... Args>
    void exec(const std::string& statement, const Args&... args) {
        auto conn = pool->acquire();
        ASSERT_TRUE(conn);
        auto done = (*conn)->execute(statement, args...);
        ASSERT_TRUE(done) << done.error().message << " in " << statement;
    }
    template <typename... Args>
    std::int64_t count(const std::string& query, const Args&... args) const {
        auto conn = pool->acquire();
        auto value = (*conn)->query_int(query, args...);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value && *value ? **value : -1;
    }
    template <typename... Args>
    std::optional<std::string> text(const std::string& query, const Args&... args) const {
        auto conn = pool->acquire();
        auto value = (*conn)->query_text(query, args...);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value ? *value : std::nullopt;
    }
    template <typename... Args>
    std::vector<std::string> texts(const std::string& query, const Args&... args) const {
        auto conn = pool->acquire();
        auto stmt = (*conn)->prepare(query);
        EXPECT_TRUE(stmt);
        stmt->bind_all(args...);
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(stmt->text(0));
        return out;
    }

    // Counts of the derived rows of one version.
    std::int64_t chunk_rows(const std::string& version) const {
        return count("SELECT COUNT(*) FROM chunk WHERE doc_version_id = ?", version);
    }
    std::int64_t keyword_rows(const std::string& version) const {
        return count("SELECT COUNT(*) FROM chunk_fts WHERE doc_version_id = ?", version);
    }
    std::int64_t vector_rows(const std::string& version) const {
        return count("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id = ?", version);
    }
    std::int64_t vector_refs(const std::string& version) const {
        return count(
            "SELECT COUNT(*) FROM vector_ref vr JOIN chunk c ON c.chunk_id = vr.chunk_id "
            "WHERE c.doc_version_id = ?",
            version);
    }
    std::size_t embedding_requests() const { return fake->request_count("/v1/embeddings"); }

    testing::TempDir dir;
    db::PoolHandle pool;
    std::unique_ptr<fakes::FakeLlmServer> fake;
    std::shared_ptr<llm::RegistryCell> cell;
    std::shared_ptr<EmbeddingStore> store;
    std::string files_dir;
};

}  // namespace lumeth::indexing::test
