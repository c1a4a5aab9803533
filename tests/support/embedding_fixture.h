// EmbeddingFixture: the stack the database tests of indexing and retrieval share — a fresh
// database file with every migration and the vector extension, a fake OpenAI-style server
// on loopback behind the real LLM routing (the backend's RoutedVaultEmbedder), and the
// EmbeddingStore over them, with the provider variables blanked for the test's time.
// Test helper; one fixture per test thread.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "lumeth/indexing/embeddings.h"
#include "lumeth/providers/lib/provider.h"
#include "support/provider_environment.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::testing {

// The secret the fixtures sign and seal with.
inline constexpr const char* kJwtSecret = "jwt-secret";

// SetUp blanks the provider variables and builds the stack; TearDown closes the pool and
// restores the variables. The SQL helpers work on `pool`.
class EmbeddingFixture : public ::testing::Test, public SqlRows {
protected:
    void SetUp() override;
    void TearDown() override;

    TempDir dir;
    std::unique_ptr<fakes::FakeLlmServer> fake;
    std::shared_ptr<llm::RegistryCell> cell;
    std::shared_ptr<indexing::EmbeddingStore> store;
};

}  // namespace lumeth::testing
