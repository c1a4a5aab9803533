/*
 * Builds the stack from the database up, each layer taking the ones before it, and takes it down
 * starting from the store.
 */
#include "support/embedding_fixture.h"

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/services/embedding.h"

namespace lumeth::testing {

void EmbeddingFixture::SetUp() {
    blank_provider_environment();
    auto opened = db::open_pool_with_retry(dir.file("lumeth.db"));
    ASSERT_TRUE(opened) << opened.error().chain();
    pool = *opened;
    fake = std::make_unique<fakes::FakeLlmServer>();
    cell = std::make_shared<llm::RegistryCell>(fake_openai_registry(*fake));
    store = std::make_shared<indexing::EmbeddingStore>(
        pool, std::make_shared<RoutedVaultEmbedder>(cell, pool, kJwtSecret, true));
}

void EmbeddingFixture::TearDown() {
    store.reset();
    fake.reset();
    // The pool is null when opening failed: the assertion leaves SetUp early, but GoogleTest still
    // runs TearDown.
    if (pool) pool->close();
    restore_provider_environment();
}

}  // namespace lumeth::testing
