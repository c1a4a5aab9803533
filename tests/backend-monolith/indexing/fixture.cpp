/*
 * Builds the registries, worker context and database rows that indexing tests start from. The two
 * registry builders point a single provider at a fake server, one through the local client and one
 * through a wrapper that hides the embedding model's name. SetUp runs the base fixture first, and
 * context() then hands its pool, provider cell and store to a job handler. The row helpers write
 * plain SQL and return the new ids, so a test calls them in order: a vault, perhaps a project in
 * it, a note, then further versions of that note.
 */
#include "backend-monolith/indexing/fixture.h"

#include <filesystem>

#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/local/local_provider.h"

namespace lumeth::indexing::test {

std::shared_ptr<const llm::ProviderRegistry> fake_local_registry(const fakes::FakeLlmServer& fake) {
    return testing::registry_of(std::make_shared<llm::LocalProvider>(fake.openai_base_url()));
}

namespace {

// Passes every call to the client it wraps, but names no embedding model.
class UnnamedEmbeddingModel final : public llm::LlmProvider {
public:
    explicit UnnamedEmbeddingModel(llm::ProviderHandle inner) : inner_(std::move(inner)) {}
    Result<llm::LlmResponse, llm::LlmError> complete(llm::LlmRequest request, std::stop_token stop) override {
        return inner_->complete(std::move(request), stop);
    }
    Result<Json, llm::LlmError> complete_structured(llm::LlmRequest request, std::string_view schema,
                                                    std::stop_token stop) override {
        return inner_->complete_structured(std::move(request), schema, stop);
    }
    Result<llm::LlmStream, llm::LlmError> stream(llm::LlmRequest request, std::stop_token stop) override {
        return inner_->stream(std::move(request), stop);
    }
    Result<llm::EmbeddingResult, llm::LlmError> embed(llm::EmbeddingRequest request, std::stop_token stop) override {
        return inner_->embed(std::move(request), stop);
    }
    std::string name() const override { return inner_->name(); }
    std::optional<std::string> model() const override { return inner_->model(); }
    // The one answer that is not forwarded. supports_embeddings() and embed() still go to the
    // wrapped client, so vectors can be made while the model stays unnamed until a response
    // arrives.
    std::optional<std::string> embedding_model() const override { return std::nullopt; }
    bool supports_embeddings() const override { return inner_->supports_embeddings(); }
    bool supports_streaming() const override { return inner_->supports_streaming(); }
    bool is_local() const override { return inner_->is_local(); }
    bool supports_task(llm::TaskType task) const override { return inner_->supports_task(task); }

private:
    llm::ProviderHandle inner_;
};

}  // namespace

std::shared_ptr<const llm::ProviderRegistry> fake_unnamed_model_registry(const fakes::FakeLlmServer& fake) {
    const auto openai = fake_openai_registry(fake);
    // The lookup key is the provider's name in the registry built just above, and the wrapper goes
    // on reporting that name.
    return testing::registry_of(std::make_shared<UnnamedEmbeddingModel>(openai->get("openai")));
}

void IndexingTest::SetUp() {
    EmbeddingFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    files_dir = (dir.path() / "data" / "files").string();
    std::filesystem::create_directories(files_dir);
}

// The data pool and the queue pool are the same, so a handler's rows and the jobs it queues land
// in one test database.
jobs::WorkerContext IndexingTest::context(bool with_store) const {
    jobs::WorkerContext ctx;
    ctx.jwt_secret = testing::kJwtSecret;
    ctx.files_dir = files_dir;
    ctx.pool = pool;
    ctx.providers = cell;
    ctx.embedding_store = with_store ? store : nullptr;
    ctx.queue_pool = pool;
    return ctx;
}

std::string IndexingTest::add_vault() {
    const std::string user = new_uuid_v4();
    const std::string vault = new_uuid_v4();
    // The address is built from the fresh user id, so one test can add several vaults without
    // repeating an email.
    exec("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user, user + "@example.test");
    exec("INSERT INTO vault (vault_id, name) VALUES (?, 'Personal')", vault);
    exec("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", user, vault);
    return vault;
}

std::string IndexingTest::add_project(const std::string& vault_id) {
    const std::string project = new_uuid_v4();
    exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'Project')", project, vault_id);
    return project;
}

NoteRef IndexingTest::add_note(const std::string& vault_id, const std::string& title,
                               const std::optional<std::string>& body, const std::optional<std::string>& project_id) {
    // The order follows NoteRef: document id first, then version id.
    NoteRef note{new_uuid_v4(), new_uuid_v4()};
    // Read once, so the document's two timestamps and its first version's agree exactly.
    const auto now = now_rfc3339();
    exec(
        "INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at) "
        "VALUES (?, ?, 'note', ?, ?, ?)",
        note.doc_id, vault_id, project_id, now, now);
    exec(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref) "
        "VALUES (?, ?, 1, ?, ?)",
        note.version_id, note.doc_id, now, body);
    exec("INSERT INTO note (doc_id, title, body, tags) VALUES (?, ?, ?, '[]')", note.doc_id, title, body);
    return note;
}

// The subquery numbers the version from those stored: after add_note wrote 1, the first call gives
// 2 and the next 3. The document needs a version already, since MAX over no rows is NULL and so is
// NULL + 1.
std::string IndexingTest::add_version(const std::string& doc_id, const std::string& body) {
    const std::string version = new_uuid_v4();
    exec(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref) "
        "VALUES (?, ?, (SELECT MAX(version_number) + 1 FROM document_version WHERE doc_id = ?), ?, ?)",
        version, doc_id, doc_id, now_rfc3339(), body);
    exec("UPDATE note SET body = ? WHERE doc_id = ?", body, doc_id);
    return version;
}

// A soft delete: the statement only stamps deleted_at, and the document row stays for a handler to
// find.
void IndexingTest::delete_document(const std::string& doc_id) {
    exec("UPDATE document SET deleted_at = ? WHERE doc_id = ?", now_rfc3339(), doc_id);
}

}  // namespace lumeth::indexing::test
