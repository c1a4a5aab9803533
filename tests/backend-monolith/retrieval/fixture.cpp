/*
 * Prepares the data and surroundings for retrieval tests in two ways. Plain SQL inserts put
 * accounts, documents, entities and relations straight into the database behind a pool, and the
 * ids they return feed later inserts, so an account comes first and a document before anything
 * that points at it. The store fixture adds chunks and vectors through the indexing function and
 * hands out a service over the same pool. The HTTP fixture starts a server with a fake provider,
 * creates notes by request and offers a wait for the background jobs that index them.
 */
#include "backend-monolith/retrieval/fixture.h"

#include <thread>

#include "lumeth/indexing/chunks_store.h"
#include "lumeth/base/ids.h"

namespace lumeth::retrieval::test {

std::shared_ptr<const llm::ProviderRegistry> empty_registry() { return std::make_shared<const llm::ProviderRegistry>(); }

// --- rows --------------------------------------------------------------------------------------

std::pair<std::string, std::string> Rows::add_account() const {
    // Fresh ids, with the email built from the user id, let one test add several accounts without
    // colliding.
    const auto user = new_uuid_v4(), vault = new_uuid_v4();
    exec("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user, user + "@example.com");
    exec("INSERT INTO vault (vault_id, name) VALUES (?, 'Vault')", vault);
    exec("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", user, vault);
    return {user, vault};
}

std::string Rows::add_project(const std::string& vault_id) const {
    const auto id = new_uuid_v4();
    exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'Project')", id, vault_id);
    return id;
}

// The body is stored twice, as the content of version 1 and in the note row. Both document
// timestamps take created_at, so a test controls the age exactly.
Doc Rows::add_note(const std::string& vault_id, const NoteRow& note) const {
    Doc doc{new_uuid_v4(), new_uuid_v4()};
    exec("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at) "
         "VALUES (?, ?, 'note', ?, ?, ?)",
         doc.doc_id, vault_id, note.project_id, note.created_at, note.created_at);
    exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
         "language_code) VALUES (?, ?, 1, ?, ?, ?)",
         doc.version_id, doc.doc_id, note.created_at, note.body, note.language);
    exec("INSERT INTO note (doc_id, note_type, title, body, tags, source_type) VALUES (?, ?, ?, ?, ?, ?)", doc.doc_id,
         note.note_type, note.title, note.body, note.tags, note.source_type);
    return doc;
}

// A source gets no document_version row, so the returned version_id is empty.
Doc Rows::add_source(const std::string& vault_id, const SourceRow& source) const {
    Doc doc{new_uuid_v4(), {}};
    exec("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at) "
         "VALUES (?, ?, 'source', ?, ?, ?)",
         doc.doc_id, vault_id, source.project_id, source.created_at, source.created_at);
    exec("INSERT INTO source (doc_id, source_type, url, file_name, title, description) VALUES (?, ?, ?, ?, ?, ?)",
         doc.doc_id, source.source_type, source.url, source.file_name, source.title, source.description);
    return doc;
}

// The title is copied from the note row by the SELECT. Without a note for doc_id it yields no rows
// and nothing is inserted, so add_note must run first.
void Rows::add_insight(const std::string& doc_id, const std::string& status, const std::string& origin) const {
    exec("INSERT INTO insight (doc_id, title, status, origin) SELECT doc_id, title, ?, ? FROM note WHERE doc_id = ?",
         status, origin, doc_id);
}

// Only the listed aliases get alias rows; the canonical name is not added as one. The flag in each
// pair becomes is_verified.
std::string Rows::add_entity(const std::string& vault_id, const std::string& name,
                             const std::vector<std::pair<std::string, bool>>& aliases) const {
    const auto id = new_uuid_v4();
    exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)", id, name,
         vault_id);
    for (const auto& [alias, verified] : aliases)
        exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text, is_verified) VALUES (?, ?, ?, ?)", new_uuid_v4(),
             id, alias, verified);
    return id;
}

void Rows::mention(const std::string& entity_id, const std::string& doc_id) const {
    exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)", new_uuid_v4(), entity_id, doc_id);
}

// Writes a single directed row; the reverse direction needs a second call with the ids swapped.
void Rows::relate(const std::string& vault_id, const std::string& from, const std::string& to,
                  const std::string& status, double confidence) const {
    exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, vault_id) "
         "VALUES (?, ?, 'related_to', ?, ?, ?, ?)",
         new_uuid_v4(), from, to, status, confidence, vault_id);
}

void Rows::add_local_file(const std::string& vault_id, const std::string& doc_id, const std::string& relative_path,
                          const std::string& wikilinks) const {
    // The vault id doubles as the connection id, so a vault has one connection. The count keeps a
    // second file in the same vault from inserting that id again.
    if (count("SELECT COUNT(*) FROM local_vault_connection WHERE connection_id = ?", vault_id) == 0)
        exec("INSERT INTO local_vault_connection (connection_id, vault_id, vault_path, vault_name) VALUES (?, ?, ?, 'v')",
             vault_id, vault_id, "/tmp/" + vault_id);
    exec("INSERT INTO local_vault_file_hash (connection_id, relative_path, content_hash, doc_id, file_mtime, wikilinks) "
         "VALUES (?, ?, 'h', ?, 't', ?)",
         vault_id, relative_path, doc_id, wikilinks);
    // Overrides the source_type given in NoteRow, so the note must already exist when this runs.
    exec("UPDATE note SET source_type = 'local_vault' WHERE doc_id = ?", doc_id);
}

// Soft deletion: only deleted_at changes, and the note, mention and chunk rows stay for queries to
// filter out.
void Rows::delete_document(const std::string& doc_id) const {
    exec("UPDATE document SET deleted_at = '2024-07-01T00:00:00+00:00' WHERE doc_id = ?", doc_id);
}

// --- the store fixture ------------------------------------------------------------------------------

void RetrievalStoreTest::SetUp() {
    EmbeddingFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    rows = std::make_unique<Rows>(pool);
    std::tie(user_id, vault_id) = rows->add_account();
}

// A null store leaves the vectors out. The assertion ends only this helper, so a calling test
// carries on after a failure.
void RetrievalStoreTest::index(const Doc& doc, const std::string& vault, const std::string& doc_type,
                               const std::string& title, const std::string& text, bool with_vectors) {
    indexing::ChunkIndexTarget target{doc.doc_id, doc.version_id, vault, doc_type, "en", title};
    auto done = indexing::index_text_chunks(*pool, with_vectors ? store.get() : nullptr, target, text);
    ASSERT_TRUE(done) << done.error().chain();
}

RetrievalService RetrievalStoreTest::service(bool embeddings, std::size_t permits) const {
    RetrievalService s;
    // Each call makes its own permits, so using up one service's permits does not starve another.
    s.permits = std::make_shared<RetrievalPermits>(permits);
    if (embeddings) s.embedding = EmbeddingAccess{cell, pool, testing::kJwtSecret, true};
    return s;
}

// --- the HTTP fixture -------------------------------------------------------------------------------

void RetrievalHttpTest::SetUp() {
    // The environment is blanked before the server starts, so provider settings of the machine
    // cannot reach it; the fake registry is then put in place before any request is made.
    blank_provider_environment();
    server = std::make_unique<testing::TestServer>();
    server->state().providers->store(fake_openai_registry(fake));
    account = server->create_account();
    rows = std::make_unique<Rows>(server->pool());
}

void RetrievalHttpTest::TearDown() {
    // The server goes first, so it never runs with the restored environment.
    server.reset();
    restore_provider_environment();
}

std::string RetrievalHttpTest::create_note(const std::string& title, const std::string& body, const Json& extra) {
    Json request = Json{{"title", title}, {"body", body}};
    // Members of extra are merged last and so replace title or body when they use the same key.
    for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    auto created = server->post("/api/v1/notes", request, account.token);
    // EXPECT is used because a fatal assertion cannot return from a function that gives a value.
    EXPECT_EQ(created.status, 201u) << created.body;
    return created.json().value("note_id", std::string());
}

// The count covers the whole vault since its creation, not just new jobs: after a first note was
// awaited with 1, a second one needs 2.
void RetrievalHttpTest::await_indexing(std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Failures are looked up before completions, so a broken job ends the wait at once with
        // its own message instead of running into the 30 second deadline.
        const auto failure = rows->text(
            "SELECT error_message FROM job WHERE job_type = 'IndexNote' AND vault_id = ? AND status = 'failed' LIMIT 1",
            account.vault_id);
        ASSERT_FALSE(failure) << "an IndexNote job failed: " << failure.value_or("");
        if (rows->count("SELECT COUNT(*) FROM job WHERE job_type = 'IndexNote' AND vault_id = ? AND status = 'completed'",
                        account.vault_id) >= n)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "no " << n << " completed IndexNote jobs";
}

// The status is left unchecked, here and in answer, so tests can also assert on error responses.
testing::HttpResponse RetrievalHttpTest::search(const Json& body) const {
    return server->post("/api/v1/retrieval/search", body, account.token);
}

testing::HttpResponse RetrievalHttpTest::answer(const Json& body) const {
    return server->post("/api/v1/retrieval/answer", body, account.token);
}

}  // namespace lumeth::retrieval::test
