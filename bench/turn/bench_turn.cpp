// Session turn figures: one coaching turn over real HTTP, from the request to its first
// server-sent event and to its `done` event, p50 and p95 over a run of turns. The model is a
// fake OpenAI-style server on loopback that streams 200 pieces (the concept-map extraction
// answers at once); the vault holds 10,000 chunks with keyword rows (1,000 notes of ten
// paragraphs), so the turn's retrieval searches a real index. Each turn runs in a fresh
// session. Prints a table; run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/time.h"
#include "lumeth/indexing/chunks_store.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// kNotes times kParagraphs gives the 10,000 paragraphs to index; kPieces is the length of the
// streamed answer.
constexpr int kNotes = 1000;
constexpr int kParagraphs = 10;
constexpr int kTurns = 30;
constexpr int kPieces = 200;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

const char* kWords[] = {"pricing", "churn",   "growth", "hiring", "roadmap", "budget", "launch",
                        "market",  "product", "team",   "value",  "risk",    "trust",  "speed"};

// The text depends only on the two numbers, so every run searches the same vault. Stepping by 5
// through fourteen words reaches all of them within forty, so each paragraph contains "pricing"
// and "churn", the subject of the benchmark's question. Note 0, paragraph 0 begins "pricing budget
// value".
std::string paragraph(int note, int p) {
    std::string out;
    for (int w = 0; w < 40; ++w) {
        out += kWords[(note * 7 + p * 3 + w * 5) % 14];
        out += w % 9 == 8 ? ". " : " ";
    }
    return out;
}

// Writes the document, version and note rows of each note first and indexes its text afterwards
// under the same ids. It stops at the first failure, leaving the notes before it in place.
bool seed(const testing::TestServer& server, const std::string& vault_id) {
    auto& pool = *server.pool();
    for (int n = 0; n < kNotes; ++n) {
        std::string body;
        for (int p = 0; p < kParagraphs; ++p) body += (p ? "\n\n" : "") + paragraph(n, p);
        const std::string doc = new_uuid_v4(), version = new_uuid_v4(), now = now_rfc3339();
        {
            // The connection is held only inside this block, as the indexing below works from the
            // pool.
            auto conn = pool.acquire();
            if (!conn) return false;
            auto& c = **conn;
            if (!c.execute("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, "
                       "'note', ?, ?)",
                       doc, vault_id, now, now) ||
            !c.execute("INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, "
                       "content_ref, language_code) VALUES (?, ?, 1, ?, ?, 'en')",
                       version, doc, now, body) ||
            !c.execute("INSERT INTO note (doc_id, note_type, title, body, source_type) VALUES (?, 'standard', ?, ?, "
                       "'manual')",
                       doc, "Note " + std::to_string(n), body))
                return false;
        }
        indexing::ChunkIndexTarget target{doc, version, vault_id, "note", "en", "Note " + std::to_string(n)};
        if (!indexing::index_text_chunks(pool, nullptr, target, body)) return false;
    }
    return true;
}

// Sorts its own copy of the values, which must not be empty. For the 30 turns, p50 is the value at
// index 15 and p95 the one at index 28.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main() {
    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    std::vector<std::string> pieces;
    // Every twentieth piece, at i = 19, 39, ..., 199, ends a line with a question mark, so the
    // answer has ten lines.
    for (int i = 0; i < kPieces; ++i) pieces.push_back(i % 20 == 19 ? "piece?\n" : "piece ");
    // The fake is given two answers: these pieces for streamed calls, and a fixed JSON graph for
    // structured ones.
    fake.set_stream_pieces(pieces);
    fake.set_structured_answer(Json::parse(
        R"({"nodes":[{"entity_id":"pricing","canonical_name":"Pricing","entity_type":"concept"}],"edges":[]})"));

    testing::TestServerOptions options;
    options.job_workers = 0;
    testing::TestServer server(options);
    // Has to happen before the first turn, so that the model calls go to the fake.
    server.state().providers->store(testing::fake_openai_registry(fake));
    const auto account = server.create_account();
    const auto seeded_at = Clock::now();
    if (!seed(server, account.vault_id)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
    }
    // Read back from the table, so the printed figure is what was really indexed, or 0 if the
    // query fails.
    std::int64_t chunks = 0;
    if (auto conn = server.pool()->acquire())
        if (auto n = (*conn)->query_int("SELECT COUNT(*) FROM chunk")) chunks = n->value_or(0);
    std::printf("vault: %d notes, %lld chunks with keyword rows (seeded in %.0f ms)\n", kNotes,
                static_cast<long long>(chunks), ms_since(seeded_at));

    const testing::HeaderList auth = {{"Authorization", "Bearer " + account.token}};
    std::vector<double> first_event, done;
    // A new session for each turn keeps the messages of earlier turns out of later ones, so that
    // all turns do comparable work. Creating it lies outside the timed part.
    for (int t = 0; t < kTurns; ++t) {
        auto created = server.request("POST", "/api/v1/think-sessions",
                                      dump_json(Json{{"topic", "Pricing and churn"}, {"purpose", "decision"}}), {},
                                      account.token);
        const std::string session = created.json().value("session_id", std::string());
        const std::string body = dump_json(Json{{"message", "How should pricing change if churn keeps rising?"}});
        // Started before the reader is constructed, so connecting, sending the request and waiting
        // for the status count in both figures.
        const auto t0 = Clock::now();
        testing::SseReader reader(server.port(), "POST", "/api/v1/think-sessions/" + session + "/generate", body, auth);
        if (reader.status() != 200) {
            std::fprintf(stderr, "turn answered %u\n", reader.status());
            return 1;
        }
        bool first = true, finished = false;
        // The 30 seconds apply to each wait for an event, not to the whole turn. When next yields
        // no event, the loop ends with finished still false.
        while (auto event = reader.next(std::chrono::seconds(30))) {
            // Any kind of event counts as the first, not just a piece of the answer.
            if (first) {
                first_event.push_back(ms_since(t0));
                first = false;
            }
            // Reading stops here, so whatever the server sends after this event is not part of the
            // figure.
            if (event->event == "done") {
                done.push_back(ms_since(t0));
                finished = true;
                break;
            }
        }
        // Giving up on an incomplete turn keeps both lists at exactly one value per turn, so their
        // percentiles cover the same turns.
        if (!finished) {
            std::fprintf(stderr, "turn %d did not finish\n", t);
            return 1;
        }
    }
    std::printf("%-28s %10s %10s\n", "turn, 200 streamed pieces", "p50 ms", "p95 ms");
    std::printf("%-28s %10.1f %10.1f\n", "to the first event", percentile(first_event, 0.5),
                percentile(first_event, 0.95));
    std::printf("%-28s %10.1f %10.1f\n", "to done", percentile(done, 0.5), percentile(done, 0.95));
    testing::restore_provider_environment();
    return 0;
}
