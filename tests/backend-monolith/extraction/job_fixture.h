// The database side of the extraction job tests: a fresh database with every migration and
// the vector extension, a fake OpenAI-style server behind the real provider registry
// (support/embedding_fixture.h), a worker context for the handlers, a vault with its
// owner, documents written with SQL, and the rows the jobs leave. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kg_script.h"
#include "lumeth/backend/jobs/context.h"
#include "lumeth/backend/jobs/handlers/kg_extract.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/time.h"
#include "support/embedding_fixture.h"

namespace lumeth::kg::test {

// Gives each job test a database with one vault and its owner, lets it script the fake server's
// chat replies, and runs the extraction and verification handlers directly. A test first inserts
// notes, entities and aliases and installs a route with answer_with or answer_all, then calls
// extract or verify with a doc_id. It then checks the result, the chat calls and the rows left
// behind. The inserts and lookups share the vault field, which SetUp fills, so rows land in that
// vault unless a test reassigns it.
struct DocRef {
    std::string doc_id;
    std::string version_id;
};

class JobFixture : public testing::EmbeddingFixture {
protected:
    // The base fixture goes first because add_vault already runs SQL. A fatal failure there only
    // returns from the base SetUp, so it is checked here before the database is touched.
    void SetUp() override {
        EmbeddingFixture::SetUp();
        if (HasFatalFailure()) return;
        vault = add_vault();
    }
    void TearDown() override {
        route.reset();
        // Settings outlive the fixture object, so a name left set would change later tests.
        for (const auto& name : settings_) clear_setting(name);
        EmbeddingFixture::TearDown();
    }

    // The name is copied into set_setting before it is moved into the list; swapping the two lines
    // would set an empty or unspecified name.
    void set(std::string name, std::string value) {
        set_setting(name, std::move(value));
        settings_.push_back(std::move(name));
    }

    // The queue uses the same pool as the data, so a job's rows and its queue entries share one
    // database.
    jobs::WorkerContext context() const {
        jobs::WorkerContext ctx;
        ctx.jwt_secret = testing::kJwtSecret;
        ctx.pool = pool;
        ctx.providers = cell;
        ctx.queue_pool = pool;
        return ctx;
    }
    // Answers every chat call with `script(key, body)`.
    void answer_with(ChunkRoute::Script script, std::chrono::milliseconds latency = {}) {
        route = std::make_unique<ChunkRoute>(*fake, std::move(script), latency);
    }
    // Every extraction call answers `reply`.
    void answer_all(const Json& reply) {
        // The reply is captured by copy because the route calls the script after this method has
        // returned. The key is ignored, so verification prompts get the same reply as chunks.
        answer_with([reply](const std::string&, const Json&) { return ChunkRoute::json_reply(reply); });
    }
    std::size_t chat_calls() const { return fake->request_count("/v1/chat/completions"); }

    // Success gives an empty string, so comparing with "" prints the error text when a job fails.
    std::string error_of(const jobs::JobResult& result) const { return result ? "" : result.error().display(); }
    jobs::JobResult extract(const std::string& doc_id) const {
        return jobs::handle_extract_entities(context(), jobs::ExtractEntities{doc_id});
    }
    jobs::JobResult verify(const std::string& doc_id) const {
        return jobs::handle_verify_relations(context(), jobs::VerifyRelations{doc_id});
    }

    // Also replaces owner, so a second call leaves owner pointing at the new user while vault
    // keeps its old value unless the caller assigns the result.
    std::string add_vault() {
        owner = new_uuid_v4();
        const std::string id = new_uuid_v4();
        exec("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", owner, owner + "@example.test");
        exec("INSERT INTO vault (vault_id, name) VALUES (?, 'Personal')", id);
        exec("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", owner, id);
        return id;
    }
    // Writes the document, its version 1 and the note row; the body is stored twice, as the
    // version's content_ref and as the note's body. Tags are passed as JSON array text.
    DocRef add_note(const std::string& title, const std::string& body, const std::string& tags = "[]",
                    const std::string& note_type = "standard") {
        DocRef doc{new_uuid_v4(), new_uuid_v4()};
        const auto now = now_rfc3339();
        exec("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, 'note', ?, ?)",
             doc.doc_id, vault, now, now);
        exec(
            "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref) VALUES "
            "(?, ?, 1, ?, ?)",
            doc.version_id, doc.doc_id, now, body);
        exec("INSERT INTO note (doc_id, title, body, tags, note_type) VALUES (?, ?, ?, ?, ?)", doc.doc_id, title, body,
             tags, note_type);
        return doc;
    }
    std::string add_entity(const std::string& name, const std::string& type = "concept") {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, ?, ?)", id, name,
             type, vault);
        return id;
    }
    void add_alias(const std::string& entity_id, const std::string& text, bool verified) {
        exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text, is_verified) VALUES (?, ?, ?, ?)",
             new_uuid_v4(), entity_id, text, verified ? 1 : 0);
    }
    // Finds jobs by the doc_id inside the payload and does not filter on status.
    std::int64_t jobs_of(const std::string& type, const std::string& doc_id) const {
        return count("SELECT COUNT(*) FROM job WHERE job_type = ? AND json_extract(payload, '$.data.doc_id') = ?", type,
                     doc_id);
    }
    // Gives an empty string when the vault has no entity with exactly this name.
    std::string entity_id(const std::string& name) const {
        return text("SELECT entity_id FROM entity WHERE canonical_name = ? AND vault_id = ?", name, vault).value_or("");
    }

    std::string vault;
    std::string owner;
    std::unique_ptr<ChunkRoute> route;

private:
    std::vector<std::string> settings_;
};

}  // namespace lumeth::kg::test
