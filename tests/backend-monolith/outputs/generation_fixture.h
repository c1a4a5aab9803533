// The server of the generation tests: the real backend with its job workers off (queued
// jobs stay in the job table), one account, and a fake LLM service as its only provider:
// an OpenAI-style one on loopback, or the Anthropic Messages API reached through the test
// seams. Scripted event streams come whole or cut into pieces, slowly, or broken off.
// Helpers for the rows the prompts read and the streams write. Test helper.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/base/test_seams.h"
#include "lumeth/providers/anthropic/anthropic_provider.h"
#include "outputs_fixture.h"
#include "stream_client.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::outputs_test {

using namespace std::chrono_literals;

// Provider variables blanked before the server starts and restored after it stops.
using testing::BlankProviders;

using testing::without_workers;

// The OpenAI-style event stream of `pieces`: one chunk each, the finish chunk, [DONE].
inline std::string openai_stream(const std::vector<std::string>& pieces) {
    std::string body;
    for (const auto& piece : pieces) body += fakes::openai_chunk_event(piece);
    return body + fakes::openai_finish_event() + fakes::openai_done_event();
}

// The chunk events the route sends for `pieces` (none of them holding a line end).
inline std::string chunk_events(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += "event: chunk\ndata: " + piece + "\n\n";
    return out;
}

inline std::string sse(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}

class GenerationFixture : private BlankProviders, public OutputsFixture {
protected:
    static constexpr const char* kChatPath = "/v1/chat/completions";

    GenerationFixture() : OutputsFixture(without_workers()) { use_openai(); }
    ~GenerationFixture() override { net::test_seams::reset(); }

    void use_openai() { server.state().providers->store(testing::fake_openai_registry(fake)); }
    // The Anthropic client as the only provider, its fixed host answered by a TLS fake.
    fakes::FakeLlmServer& use_anthropic() {
        anthropic = std::make_unique<fakes::FakeLlmServer>(fakes::FakeLlmOptions{.tls = true});
        net::test_seams::reset();
        net::test_seams::add_connect_to("api.anthropic.com", 443, "127.0.0.1", anthropic->port());
        net::test_seams::set_extra_ca_pem(fakes::test_pki().ca_pem);
        server.state().providers->store(testing::registry_of(std::make_shared<llm::AnthropicProvider>("ak-test")));
        return *anthropic;
    }

    // The next streamed answer of the OpenAI fake: `body` in HTTP chunks of the given sizes.
    void script_openai(const std::string& body, const std::vector<std::size_t>& sizes = {1 << 20},
                       std::chrono::milliseconds pause = 0ms, bool drop = false) {
        fakes::Reply reply = fakes::Reply::event_stream(fakes::split_pieces(body, sizes));
        reply.delay_between_chunks = pause;
        reply.drop_after_chunks = drop;
        fake.script("POST", kChatPath, std::move(reply));
    }

    // The next streamed answer of the OpenAI fake: each of `chunks` its own HTTP chunk.
    void script_chunks(std::vector<std::string> chunks, std::chrono::milliseconds pause = 0ms, bool drop = false) {
        fakes::Reply reply = fakes::Reply::event_stream(std::move(chunks));
        reply.delay_between_chunks = pause;
        reply.drop_after_chunks = drop;
        fake.script("POST", kChatPath, std::move(reply));
    }

    std::string path(const std::string& output_id, const std::string& route) const {
        return "/api/v1/outputs/" + output_id + "/" + route;
    }
    std::unique_ptr<StreamClient> open(const std::string& output_id, const std::string& route, const Json& body,
                                       const std::string& token = {}) const {
        return std::make_unique<StreamClient>(server.port(), path(output_id, route), dump_json(body),
                                              token.empty() ? account.token : token);
    }
    // The whole answer of a stream (or of a refusal).
    std::string stream(const std::string& output_id, const std::string& route, const Json& body) const {
        auto client = open(output_id, route, body);
        EXPECT_TRUE(client->read_to_end(20s)) << client->body();
        return client->body();
    }

    // A note written straight into the tables.
    std::string note(const std::string& title, const std::string& body, const std::string& vault_id = {}) const {
        const std::string id = insert_document("note", vault_id.empty() ? account.vault_id : vault_id);
        exec("INSERT INTO note (doc_id, title, body) VALUES (?, ?, ?)", id, title, body);
        return id;
    }
    std::optional<std::string> status_of(const std::string& output_id) const {
        return text("SELECT status FROM output WHERE doc_id = ?", output_id);
    }
    std::int64_t versions_of(const std::string& output_id) const {
        return count("SELECT COUNT(*) FROM output_version WHERE output_doc_id = ?", output_id);
    }
    // The newest version's column.
    std::optional<std::string> latest(const std::string& output_id, const std::string& column) const {
        return text("SELECT " + column +
                        " FROM output_version WHERE output_doc_id = ? ORDER BY version_number DESC LIMIT 1",
                    output_id);
    }
    // Waits up to `timeout` for the status.
    bool status_becomes(const std::string& output_id, const std::string& status,
                        std::chrono::milliseconds timeout = 1s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (status_of(output_id) == status) return true;
            std::this_thread::sleep_for(10ms);
        }
        return status_of(output_id) == status;
    }
    // The body the provider received for the last chat request.
    Json last_chat(const fakes::FakeLlmServer& which, const char* path = kChatPath) const {
        auto request = which.last_request(path);
        return request ? request->json() : Json();
    }

    fakes::FakeLlmServer fake;
    std::unique_ptr<fakes::FakeLlmServer> anthropic;
};

}  // namespace lumeth::outputs_test
