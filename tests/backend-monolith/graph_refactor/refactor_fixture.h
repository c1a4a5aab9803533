// The fixture of the graph refactoring tests: a real server whose queued jobs wait (they
// run in the test through the job dispatcher, with the server's own pool and providers),
// a fake OpenAI-style server that answers the curator and the verifier apart (by the
// first system message) from scripts over the context it was sent, graph rows written with
// SQL, and the plan rows the runs leave. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::graph_refactor_test {

using testing::HttpResponse;
using testing::error_body;
using testing::not_found;

// The body is compared as a whole string in the tests, so the "Conflict: " prefix has to match
// what the server puts before the message.
inline std::string conflict(const std::string& message) { return error_body("CONFLICT", "Conflict: " + message); }

// Mentions and anchors refer to a document and to one version of it, so the two ids travel
// together.
struct Doc {
    std::string doc_id;
    std::string version_id;
};

// A test sets the scripts, writes graph rows, runs a job with run_job or start_and_run, and then
// looks at the plan rows and the recorded messages. The scripts must be in place before the job
// starts, since the model is called while run_job is still running.
class RefactorFixture : public testing::ApiFixture {
protected:
    using Script = std::function<Json(const Json& context)>;

    // With no workers a queued job stays a row until the test runs it, so job counts and payloads
    // can be checked without a race.
    RefactorFixture() : ApiFixture(testing::TestServerOptions{.job_workers = 0}) {}

    void SetUp() override {
        testing::blank_provider_environment();
        // The registry is replaced inside the server's state. context() hands the same providers
        // to the jobs, which is how their model calls end up at the fake server.
        server.state().providers->store(testing::fake_openai_registry(chat));
        chat.route("POST", "/v1/chat/completions", [this](const fakes::RecordedRequest& request) {
            const Json body = request.json();
            const std::string system = body["messages"][0]["content"].get<std::string>();
            const std::string user = body["messages"][1]["content"].get<std::string>();
            // The two roles are told apart by these opening words alone. If the verifier's system
            // prompt starts differently, its calls are counted and answered as the curator's.
            const bool verifier = system.starts_with("You are verifying");
            std::optional<Json> answer;
            {
                // The route runs while the test may be reading the messages, hence the lock. It is
                // still held when the script runs, so a script must not call curator_calls() or
                // verifier_calls(): the mutex is not recursive and the call would never return.
                std::lock_guard lock(mutex);
                (verifier ? verifier_messages : curator_messages).push_back(user);
                const Script& script = verifier ? verifier_script : curator_script;
                // The message was recorded before this point, so a call that finds no script still
                // counts as a call. The missing script then becomes a 400 reply, which is how a
                // test plays a model that fails.
                if (script) answer = script(context_of(user, verifier));
            }
            if (!answer) return fakes::Reply::json(400, fakes::openai_error("the model is unavailable"));
            return fakes::Reply::json(200, fakes::openai_chat_completion(dump_json(*answer)));
        });
    }
    void TearDown() override { testing::restore_provider_environment(); }

    // The JSON the model was sent: the curator's snapshot, or the verifier's proposed actions.
    static Json context_of(const std::string& user, bool verifier) {
        // The markers repeat the prompt's own wording. Everything after the marker is parsed as
        // one JSON text, so the snapshot or the action list has to be the last thing in the user
        // message; otherwise the context comes out null.
        const std::string marker = verifier ? "Proposed actions to verify:\n" : "Graph snapshot for cleanup:\n";
        const auto at = user.find(marker);
        if (at == std::string::npos) return nullptr;
        auto parsed = parse_json(user.substr(at + marker.size()));
        return parsed ? *parsed : Json(nullptr);
    }
    std::size_t curator_calls() {
        std::lock_guard lock(mutex);
        return curator_messages.size();
    }
    std::size_t verifier_calls() {
        std::lock_guard lock(mutex);
        return verifier_messages.size();
    }

    // The context is filled from the live server state at each call, and both pools are the
    // server's one database, so what a job writes is at once visible to the routes and to the SQL
    // checks.
    jobs::WorkerContext context() const {
        jobs::WorkerContext ctx;
        ctx.jwt_secret = server.state().jwt_secret;
        ctx.pool = server.state().db;
        ctx.queue_pool = server.state().db;
        ctx.providers = server.state().providers;
        ctx.local_providers_enabled = server.state().local_providers_enabled;
        return ctx;
    }
    // Runs the queued job through the dispatcher; the error's text, or "" on success.
    std::string run_job(const std::string& job_id) const {
        // The lookup can fail or can find no row, and both end as "missing job". EXPECT does not
        // stop the function, so the early return keeps it from using an absent row, and the text
        // makes a caller's check for "" fail too.
        auto job = jobs::get_job_row(*server.state().db, job_id);
        EXPECT_TRUE(job && *job) << job_id;
        if (!job || !*job) return "missing job";
        auto outcome = jobs::execute_job(context(), **job);
        return outcome ? "" : outcome.error().display();
    }
    // Runs a payload directly, without a row in the job table; the other fields of the record keep
    // their defaults. That suits tests of what a job does rather than of how it was queued.
    std::string run_job(const jobs::JobType& payload) const {
        jobs::JobRecord record;
        record.job_type = payload;
        auto outcome = jobs::execute_job(context(), record);
        return outcome ? "" : outcome.error().display();
    }
    // POST /api/v1/graph/refactor and run the queued job.
    std::string start_and_run() {
        auto r = call("POST", "/api/v1/graph/refactor");
        EXPECT_EQ(r.status, 200u) << r.body;
        // An answer without a job_id turns into an empty id, which run_job reports as a missing
        // job instead of throwing.
        return run_job(r.json().value("job_id", std::string()));
    }

    // --- graph rows -----------------------------------------------------------------------

    std::string add_entity(const std::string& name, const std::string& type = "concept",
                           const std::vector<std::pair<std::string, std::string>>& aliases = {}) const {
        const std::string id = new_uuid_v4();
        // The row is written directly, so no service rule gets in the way of a test that wants two
        // "Google" entities. Columns not named here take the schema's defaults, and no alias is
        // made from the canonical name.
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, ?, ?)", id, name, type,
             account.vault_id);
        for (const auto& [text, language] : aliases) add_alias(id, text, language);
        return id;
    }
    std::string add_alias(const std::string& entity_id, const std::string& text, const std::string& language = "en") const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text, language_code) VALUES (?, ?, ?, ?)", id,
             entity_id, text, language);
        return id;
    }
    Doc add_note() const {
        Doc doc{new_uuid_v4(), new_uuid_v4()};
        // The document goes in first because the note and the version refer to it.
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", doc.doc_id, account.vault_id);
        exec("INSERT INTO note (doc_id, title, body) VALUES (?, 'Note', 'b')", doc.doc_id);
        exec("INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", doc.version_id,
             doc.doc_id);
        return doc;
    }
    std::string add_anchor(const Doc& doc) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES (?, ?, ?, "
             "0, 1, 'q')",
             id, doc.doc_id, doc.version_id);
        return id;
    }
    // A mention ties an entity to a document but does not connect it in the graph: an entity with
    // a mention and no relation is still listed as an orphan. Without an anchor id the column is
    // NULL.
    std::string mention(const std::string& entity_id, const Doc& doc,
                        const std::optional<std::string>& anchor_id = std::nullopt) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id, anchor_id) VALUES (?, ?, ?, ?, ?)",
             id, entity_id, doc.doc_id, doc.version_id, anchor_id);
        return id;
    }
    // Calling this twice with the same ends and type is the way to make a duplicate group. The
    // rows share fixed times, so a test that needs one relation to be preferred has to make it
    // differ in status or confidence.
    std::string relate(const std::string& from, const std::string& to, const std::string& type = "supports",
                       const std::optional<double>& confidence = 0.9, const std::string& status = "inferred") const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
             "vault_id, created_at, asserted_at) VALUES (?, ?, ?, ?, ?, ?, ?, '2024-01-01T00:00:00+00:00', "
             "'2024-01-01T00:00:00+00:00')",
             id, from, type, to, status, confidence, account.vault_id);
        return id;
    }
    std::string cite(const std::string& relation_id, const std::string& anchor_id) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)", id,
             relation_id, anchor_id);
        return id;
    }

    std::vector<std::string> foreign_key_violations() const { return rows.texts("PRAGMA foreign_key_check"); }
    // The condition is pasted into the statement as it stands, and the count spans every vault
    // unless the condition says otherwise.
    std::int64_t plans(const std::string& where = "1") const {
        return count("SELECT COUNT(*) FROM graph_refactor_plan WHERE " + where);
    }
    // Expects a readable plan. Tests of the not-found answers call the route themselves.
    Json latest() const {
        auto r = call("GET", "/api/v1/graph/refactor/latest");
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }

    fakes::FakeLlmServer chat;
    std::mutex mutex;
    Script curator_script;
    Script verifier_script;
    std::vector<std::string> curator_messages;
    std::vector<std::string> verifier_messages;
};

// The handle a context gave an entity of that name (merge candidates and orphans) or a
// relation between two names (weak relations and duplicate groups' kept relation).
inline std::string entity_handle(const Json& context, const std::string& name) {
    // Names are compared with the text in the context, where line breaks have already become
    // spaces, so a test must ask for the name as the model sees it. Merge candidates are searched
    // before orphans.
    for (const auto& m : context["merge_candidates"]) {
        if (m["a_name"] == name) return m["a"];
        if (m["b_name"] == name) return m["b"];
    }
    for (const auto& o : context["orphan_entities"])
        if (o["name"] == name) return o["e"];
    // An unknown name gives a handle all the same, so the mistake shows in the resulting plan and
    // not as an exception inside the model's reply.
    return "E404";
}

// The type is free text here, so a test can send the loose spellings a model might use. The
// details hold short handles from the context, not database ids.
inline Json action(const std::string& type, const Json& details, double confidence = 0.9,
                   const std::string& verdict = "approve") {
    return Json{{"action_type", type}, {"verdict", verdict}, {"reason", "because"}, {"confidence", confidence},
                {"details", details}};
}
inline Json curator_answer(std::vector<Json> actions, const std::string& summary = "Tidy up") {
    // Starting from an explicit array makes an answer without actions carry [] instead of null.
    Json list = Json::array();
    for (auto& a : actions) list.push_back(std::move(a));
    return Json{{"summary", summary}, {"actions", list}};
}

}  // namespace lumeth::graph_refactor_test
