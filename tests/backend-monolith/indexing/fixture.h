// Indexing test fixture: the embedding stack of the database tests (a fresh database file
// with every migration and the vector extension, a fake OpenAI-style embedding server on
// loopback behind the real LLM routing, the EmbeddingStore over them; support/
// embedding_fixture.h), a worker context for the job handlers, and helpers that write
// documents and graph rows with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/context.h"
#include "lumeth/providers/lib/provider.h"
#include "support/embedding_fixture.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::indexing::test {

struct NoteRef {
    std::string doc_id;
    std::string version_id;
};

using testing::blank_provider_environment;
using testing::fake_openai_registry;
using testing::restore_provider_environment;

// A registry whose one provider is a local server client ("nomic-embed-text", 768 numbers).
std::shared_ptr<const llm::ProviderRegistry> fake_local_registry(const fakes::FakeLlmServer& fake);
// A registry whose one provider embeds with the fake as the OpenAI-style client does, but
// cannot name its embedding model: the service's answer tells it.
std::shared_ptr<const llm::ProviderRegistry> fake_unnamed_model_registry(const fakes::FakeLlmServer& fake);

class IndexingTest : public testing::EmbeddingFixture {
protected:
    void SetUp() override;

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

    std::string files_dir;
};

}  // namespace lumeth::indexing::test
