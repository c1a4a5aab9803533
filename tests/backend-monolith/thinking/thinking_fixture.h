// The server of the thinking-tool tests: the real backend with its job workers off and a
// fake OpenAI-style service as its only provider, whose chat answers are scripted one per
// call; and the rows the tools read (sessions and messages, notes with their keyword rows,
// entities, mentions, relations with evidence, claims), written straight into the tables.
// Test helper.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/indexing/chunks_store.h"
#include "support/api_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::thinking_test {

using testing::HttpResponse;
using testing::bad_request;
using testing::chars;
using testing::members;
using testing::not_found;

using testing::BlankProviders;

using testing::without_workers;

// Identifies a note written by note(): its document row and the one version row made with it.
// Mentions and anchors need both ids, since their rows name the version as well as the document.
struct NoteDoc {
    std::string doc_id;
    std::string version_id;
};

// BlankProviders stands first in the base list, so it is constructed before ApiFixture and
// destroyed after it; swapping the two would start the server's setup before it. The row helpers
// default to the fixture's own account, and they return the ids that the later helpers take: an
// entity and a note before a mention, a note before an anchor, a relation and an anchor before
// evidence.
class ThinkingFixture : private BlankProviders, public testing::ApiFixture {
protected:
    // Scripted replies and the filter in chats() share this path, so a change here moves both
    // together.
    static constexpr const char* kChatPath = "/v1/chat/completions";

    // The registry is stored in the body because the fake is a member of this class: it does not
    // exist yet while the ApiFixture base is being constructed.
    ThinkingFixture() : ApiFixture(without_workers()) {
        server.state().providers->store(testing::fake_openai_registry(fake));
    }

    // The next chat answer of the fake, as the model's text.
    void script(const std::string& text) {
        fake.script("POST", kChatPath, fakes::Reply::json(200, fakes::openai_chat_completion(text)));
    }
    // The value is serialized and becomes the model's text, so the tool under test receives a
    // string holding JSON, not an object nested in the reply.
    void script_json(const Json& value) { script(dump_json(value)); }
    // The body is sent as the whole HTTP reply, without the completion wrapper that script() adds,
    // which suits error statuses and odd replies.
    void script_status(int status, const Json& body) { fake.script("POST", kChatPath, fakes::Reply::json(status, body)); }
    // The chat requests the fake received, oldest first, as JSON.
    std::vector<Json> chats() const {
        std::vector<Json> out;
        for (const auto& r : fake.requests_to(kChatPath)) out.push_back(r.json());
        return out;
    }
    // Both readers count on the request's order, system message first and user message second. The
    // chat is const, so indexing cannot create a missing entry: the messages must be there.
    static std::string system_text(const Json& chat) { return chat["messages"][0]["content"]; }
    static std::string user_text(const Json& chat) { return chat["messages"][1]["content"]; }

    // A think session of the vault (the account's unless given).
    std::string session(const std::string& topic, std::optional<std::string> purpose = "analysis",
                        const std::string& vault_id = {}) const {
        // The document row comes first, and its id is also the key of the session row.
        const std::string id = insert_document("think_session", vault_id.empty() ? account.vault_id : vault_id);
        // The start time is the same for each session made here, so tests cannot tell sessions
        // apart by it. A purpose of nullopt is bound as an absent value.
        exec("INSERT INTO think_session (doc_id, topic, purpose, started_at) VALUES (?, ?, ?, '2024-01-01 00:00:00')",
             id, topic, purpose);
        return id;
    }
    // The id is random and no sequence number is written, so created_at is what gives messages
    // their order; pass distinct times when order matters.
    void message(const std::string& session_id, const std::string& role, const std::string& content,
                 const std::string& created_at) const {
        exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) "
             "VALUES (?, ?, ?, ?, ?)",
             new_uuid_v4(), session_id, role, content, created_at);
    }
    // A note with one version, its chunks and keyword rows.
    NoteDoc note(const std::string& title, const std::string& body, const std::string& created_at = "2024-06-01 00:00:00",
                 const std::string& vault_id = {}) const {
        const std::string vault = vault_id.empty() ? account.vault_id : vault_id;
        NoteDoc doc{new_uuid_v4(), new_uuid_v4()};
        // Written directly, not through insert_document(), so that the caller's time can go into
        // both timestamps.
        exec("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, 'note', ?, ?)",
             doc.doc_id, vault, created_at, created_at);
        // content_ref receives the body text itself, the same text that goes into the note row and
        // the chunk index below.
        exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
             "language_code) VALUES (?, ?, 1, ?, ?, 'en')",
             doc.version_id, doc.doc_id, created_at, body);
        exec("INSERT INTO note (doc_id, note_type, title, body, source_type) VALUES (?, 'standard', ?, ?, 'manual')",
             doc.doc_id, title, body);
        indexing::ChunkIndexTarget target{doc.doc_id, doc.version_id, vault, "note", "en", title, {}};
        // The backend's own indexer writes the chunks, so searches meet rows of the real shape. It
        // runs last, when the document and version it names exist.
        auto done = indexing::index_text_chunks(*server.pool(), nullptr, target, body);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed indexing
        // marks the test as failed and the ids are still returned.
        EXPECT_TRUE(done) << done.error().chain();
        return doc;
    }
    std::string entity(const std::string& name, const std::string& vault_id = {}) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)", id,
             name, vault_id.empty() ? account.vault_id : vault_id);
        return id;
    }
    // Without an anchor the mention ties the entity to the note but to no passage in it.
    void mention(const std::string& entity_id, const NoteDoc& doc,
                 const std::optional<std::string>& anchor_id = std::nullopt) const {
        exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id, anchor_id) "
             "VALUES (?, ?, ?, ?, ?)",
             new_uuid_v4(), entity_id, doc.doc_id, doc.version_id, anchor_id);
    }
    // The offsets are fixed at 0 and 1 whatever the quote says, so tests should rely on the quote
    // and not on the range. The quote may be absent.
    std::string anchor(const NoteDoc& doc, const std::optional<std::string>& quote) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) "
             "VALUES (?, ?, ?, 0, 1, ?)",
             id, doc.doc_id, doc.version_id, quote);
        return id;
    }
    // The relation is put in the account's vault even if its entities were made in another one.
    // Confidence is a number here, while claim() takes a word.
    std::string relation(const std::string& from, const std::string& type, const std::string& to,
                         double confidence = 0.5, const std::string& status = "accepted",
                         const std::string& created_at = "2024-01-01 00:00:00") const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
             "vault_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             id, from, type, to, status, confidence, account.vault_id, created_at);
        return id;
    }
    // Evidence names only the anchor; the note behind it is found through the anchor's document
    // id.
    void evidence(const std::string& relation_id, const std::string& anchor_id) const {
        exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
             new_uuid_v4(), relation_id, anchor_id);
    }
    // An empty user_id means the fixture's account owns the claim; pass another id to make a claim
    // of someone else in the same vault.
    std::string claim(const std::string& kind, const std::string& statement, const std::string& asserted_at,
                      const std::string& confidence = "medium", const std::string& state = "unverified",
                      const std::string& user_id = {}) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO claim (claim_id, vault_id, claim_kind, statement, confidence, verification_state, "
             "asserted_at, owner_user_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             id, account.vault_id, kind, statement, confidence, state, asserted_at,
             user_id.empty() ? account.user_id : user_id);
        return id;
    }

    // Being a member, it is destroyed before the ApiFixture base, so nothing run during the base's
    // teardown may wait for a reply from it.
    fakes::FakeLlmServer fake;
};

}  // namespace lumeth::thinking_test
