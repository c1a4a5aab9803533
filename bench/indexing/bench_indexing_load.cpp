// Indexing under real load, end to end: notes of about 1 KB (one paragraph each, words of a
// vocabulary of 130) posted over HTTP by 8 clients on kept-alive connections, with both job
// workers indexing them (the fake embedder answers after about 1 ms) and extracting their
// graph. The fake model answers at once and names the same four entities and two relations
// in every note, quoting the chunk: the entities recur in every note, as a user's own
// projects, people and tools recur in a personal vault, so their mentions and the
// relations' evidence grow with the vault. Prints, for vaults of 1,000 and 5,000 notes, the
// posting rate, notes per second until every IndexNote job is done and until every job is
// done, and the bytes written and read per note (/proc/self/io: write_bytes less cancelled
// writes, read_bytes from storage, and rchar, every byte read through read calls, page
// cache included), then the written bytes again once the log is copied back.
//
// Beside each vault, the anchor: the same notes stored in plain SQLite by 8 threads fed by
// the same fake (an embedding request and an extraction request per note), one WAL
// transaction per note holding the note row, its FTS5 row, its vector as a float32 blob,
// and the entities, mentions, relations and evidence the model named, in plain tables.
//
// The server runs three times for each vault, side by side with the anchor: with the
// OpenAI-style client, with the client of a local model server in its place (the class every
// task goes to for a person with only a local provider), and with that local server set up
// as such a person does, in the settings (PUT /providers/local and the privacy-first
// preset, so every task is routed to a client built from the stored connection). All name
// the embedding model they ask for, and the same fake answers them all, so their rates and
// byte counts should match.
//
// A shared machine drifts over minutes, so each vault size runs in rounds: every set-up and
// the anchor once per round, each round starting with another of them. The ratios (rate and
// bytes per note against the OpenAI-style client, the rate against the anchor) are taken
// within each round, and the medians of the rounds' ratios are the figures to compare across
// runs; the load average before each run is printed beside it.
// LUMETH_BENCH_NOTES sets one count instead of the two, LUMETH_BENCH_ROUNDS the number of
// rounds (by default one per set-up and the anchor). Run by scripts/bench.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/jobs/runner.h"
#include "lumeth/base/settings.h"
#include "lumeth/providers/local/local_provider.h"
#include "support/fakes/extraction_reply.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 8;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What this process has read and written so far (/proc/self/io).
struct Io {
    long long written = 0;  // write_bytes less cancelled_write_bytes: to storage
    long long read = 0;     // read_bytes: from storage
    long long rchar = 0;    // through read calls, page cache included
};

Io io_now() {
    Io io;
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return io;
    long long write = 0, cancelled = 0, value = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "write_bytes: %lld", &value) == 1) write = value;
        if (std::sscanf(line, "cancelled_write_bytes: %lld", &value) == 1) cancelled = value;
        if (std::sscanf(line, "read_bytes: %lld", &value) == 1) io.read = value;
        if (std::sscanf(line, "rchar: %lld", &value) == 1) io.rchar = value;
    }
    std::fclose(f);
    io.written = write - cancelled;
    return io;
}

Io operator-(const Io& a, const Io& b) { return {a.written - b.written, a.read - b.read, a.rchar - b.rchar}; }

// 130 words of a personal vault.
const char* kWords[] = {
    "garden",   "project",  "meeting",  "research", "travel",   "recipe",   "budget",   "health",   "reading",
    "music",    "family",   "design",   "coding",   "ideas",    "weekly",   "review",   "morning",  "evening",
    "planning", "notes",    "team",     "client",   "draft",    "release",  "bug",      "feature",  "sprint",
    "roadmap",  "goal",     "habit",    "exercise", "sleep",    "coffee",   "book",     "article",  "podcast",
    "lecture",  "course",   "exam",     "lesson",   "teacher",  "student",  "friend",   "dinner",   "lunch",
    "market",   "shopping", "invoice",  "payment",  "contract", "office",   "remote",   "commute",  "weather",
    "rain",     "summer",   "winter",   "holiday",  "flight",   "hotel",    "museum",   "city",     "village",
    "river",    "mountain", "forest",   "beach",    "camera",   "photo",    "video",    "editing",  "writing",
    "journal",  "thought",  "question", "answer",   "problem",  "solution", "pattern",  "system",   "process",
    "workflow", "tool",     "library",  "server",   "database", "query",    "index",    "search",   "memory",
    "language", "grammar",  "vocabulary", "practice", "progress", "result", "metric",   "chart",    "report",
    "summary",  "insight",  "decision", "priority", "deadline", "schedule", "calendar", "reminder", "task",
    "list",     "checklist", "idea",    "sketch",   "prototype", "feedback", "interview", "survey", "user",
    "customer", "product",  "price",    "cost",     "saving",   "plan",     "future",   "past",     "today",
    "tomorrow", "quiet",    "busy",     "slow",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

// About 1 KB: one paragraph of sentences of 6 to 13 words.
std::string note_body(int i) {
    std::uint64_t x = static_cast<std::uint64_t>(i) * 2654435761u + 12345;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::string body;
    while (body.size() < 1000) {
        const int words = 6 + static_cast<int>(next() % 8);
        for (int w = 0; w < words; ++w) {
            std::string word = kWords[next() % kWordCount];
            if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            body += word;
            body += w + 1 == words ? ". " : " ";
        }
    }
    body.pop_back();
    return body;
}

std::string note_title(int i) { return "Note " + std::to_string(i); }

// Embeddings after about 1 ms; extraction answered at once with the same four entities and
// two relations in every note, quoting the chunk.
void serve(fakes::FakeLlmServer& fake) {
    fake.route("POST", "/v1/embeddings", [](const fakes::RecordedRequest& request) {
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
        const Json body = request.json();
        std::vector<std::string> inputs;
        if (body["input"].is_string())
            inputs.push_back(body["input"].get<std::string>());
        else
            for (const auto& item : body["input"]) inputs.push_back(item.get<std::string>());
        return fakes::Reply::json(
            200, fakes::openai_embeddings(inputs, 1536, body.value("model", std::string("text-embedding-3-small"))));
    });
    fakes::serve_chunk_extraction(fake);
}

struct Figures {
    int notes = 0;
    double posted = 0;    // seconds until the last post was answered
    double indexed = 0;   // until every IndexNote job was done (0: timed out)
    double all_done = 0;  // until every job was done (0: timed out)
    Io io;                // until every job was done
    long long written_checkpointed = 0;
    int failed = 0;
    long long entities = 0, mentions = 0, evidence = 0;
};

double rate(int notes, double seconds) { return seconds > 0 ? notes / seconds : 0; }

// Runs `client(c)` for c = 0 .. kClients - 1 on a thread each and waits for them all.
template <typename Client>
void on_clients(const Client& client) {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) threads.emplace_back(client, c);
    for (auto& t : threads) t.join();
}
double kib_per(long long bytes, int notes) { return double(bytes) / 1024.0 / notes; }

long long count(const testing::TestServer& server, const char* sql) {
    auto conn = server.pool()->acquire();
    if (!conn) return -1;
    auto n = (*conn)->query_int(sql);
    return n && *n ? **n : -1;
}

// The provider set-ups the server runs with: a registry (the providers of the
// environment), and what the account sets up over HTTP before the notes come.
struct ProviderSetup {
    const char* name;
    std::shared_ptr<const llm::ProviderRegistry> (*registry)(const fakes::FakeLlmServer&);
    bool in_settings;  // the local server set up in the account's settings, privacy-first
};
const ProviderSetup kSetups[] = {
    {"OpenAI-compatible", testing::fake_openai_registry, false},
    {"local server",
     [](const fakes::FakeLlmServer& fake) {
         return testing::registry_of(std::make_shared<llm::LocalProvider>(fake.openai_base_url()));
     },
     false},
    {"local server, in settings",
     [](const fakes::FakeLlmServer&) { return std::make_shared<const llm::ProviderRegistry>(); }, true},
};
constexpr std::size_t kSetupCount = sizeof kSetups / sizeof kSetups[0];

Figures run_server(int notes, fakes::FakeLlmServer& fake, const ProviderSetup& provider) {
    testing::TestServer server(testing::TestServerOptions{.job_workers = 2});
    server.state().providers->store(provider.registry(fake));
    const auto account = server.create_account();
    if (provider.in_settings) {
        const testing::HeaderList headers = {{"Authorization", "Bearer " + account.token},
                                             {"Content-Type", "application/json"}};
        testing::HttpConnection conn(server.port());
        for (const auto& [path, body] :
             {std::pair{"/api/v1/providers/local", Json{{"endpoint_url", fake.openai_base_url()}}},
              std::pair{"/api/v1/providers/routing/preset", Json{{"preset", "privacy_first"}}}}) {
            auto r = conn.request("PUT", path, dump_json(body), headers);
            if (r.status != 200) {
                std::fprintf(stderr, "set-up failed: PUT %s: %u %s\n", path, r.status, r.body.c_str());
                std::exit(1);
            }
        }
    }

    Figures f;
    f.notes = notes;
    ::sync();  // the previous run's writes reach storage before this run's figures start
    const Io before = io_now();
    const auto start = Clock::now();
    std::atomic<int> failed{0};
    on_clients([&](int c) {
        testing::HttpConnection conn(server.port());
        const testing::HeaderList headers = {{"Authorization", "Bearer " + account.token},
                                             {"Content-Type", "application/json"}};
        for (int i = c; i < notes; i += kClients) {
            const Json body{{"title", note_title(i)}, {"body", note_body(i)}};
            auto r = conn.request("POST", "/api/v1/notes", dump_json(body), headers);
            if (r.status != 201 && failed.fetch_add(1) < 3)
                std::fprintf(stderr, "create failed: %u %s\n", r.status, r.body.c_str());
        }
    });
    f.posted = seconds_since(start);
    f.failed = failed.load();

    // Polled every 20 ms on one pooled connection; each poll stops at the first waiting job
    // it finds in the status and claim indexes (the claim class is 1 for IndexNote here), so
    // that it costs the server little however many jobs wait.
    const std::string waiting_index_notes =
        "SELECT EXISTS (SELECT 1 FROM job WHERE status IN ('pending', 'running') AND " +
        std::string(jobs::claim_class_sql()) + " = 1)";
    const auto give_up = start + std::chrono::minutes(20);
    while (Clock::now() < give_up) {
        if (f.indexed == 0 && count(server, waiting_index_notes.c_str()) == 0) f.indexed = seconds_since(start);
        if (f.indexed > 0 &&
            count(server, "SELECT EXISTS (SELECT 1 FROM job WHERE status IN ('pending', 'running'))") == 0) {
            f.all_done = seconds_since(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    f.io = io_now() - before;
    // What the log still holds is copied back into the database at the next checkpoint:
    // counted too, so that a longer log does not hide writes.
    {
        auto conn = server.pool()->acquire();
        if (conn) (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    f.written_checkpointed = (io_now() - before).written;
    f.entities = count(server, "SELECT COUNT(*) FROM entity");
    f.mentions = count(server, "SELECT COUNT(*) FROM entity_mention");
    f.evidence = count(server, "SELECT COUNT(*) FROM relation_evidence");
    std::printf("  server, %s, %d notes: failed posts %d; vectors %lld, entities %lld, mentions %lld, evidence %lld, "
                "failed jobs %lld, jobs %lld\n",
                provider.name, notes, f.failed,
                count(server, "SELECT COUNT(*) FROM vector_ref WHERE vector_rowid IS NOT NULL"),
                f.entities, f.mentions, f.evidence, count(server, "SELECT COUNT(*) FROM job WHERE status = 'failed'"),
                count(server, "SELECT COUNT(*) FROM job"));
    return f;
}

// --- the anchor: plain SQLite ------------------------------------------------------------

constexpr const char* kAnchorSchema = R"(
CREATE TABLE note (note_id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL);
CREATE VIRTUAL TABLE note_fts USING fts5(body);
CREATE TABLE note_vector (note_id INTEGER PRIMARY KEY, embedding BLOB NOT NULL);
CREATE TABLE entity (entity_id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, entity_type TEXT NOT NULL);
CREATE TABLE mention (entity_id INTEGER NOT NULL, note_id INTEGER NOT NULL, PRIMARY KEY (entity_id, note_id));
CREATE TABLE relation (relation_id INTEGER PRIMARY KEY, from_id INTEGER NOT NULL, relation_type TEXT NOT NULL,
                       to_id INTEGER NOT NULL, UNIQUE (from_id, relation_type, to_id));
CREATE TABLE evidence (relation_id INTEGER NOT NULL, note_id INTEGER NOT NULL, start_offset INTEGER NOT NULL,
                       end_offset INTEGER NOT NULL, quote TEXT NOT NULL, PRIMARY KEY (relation_id, note_id, start_offset));
)";

bool ok(sqlite3* db, int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    std::fprintf(stderr, "anchor: %s: %s\n", what, sqlite3_errmsg(db));
    return false;
}

sqlite3* open_anchor(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    return db;
}

// One statement, bound and stepped once; its first column when it gives a row.
struct Statement {
    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* d, const char* sql) : db(d) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement& text(int i, const std::string& v) {
        sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int i, long long v) {
        sqlite3_bind_int64(stmt, i, v);
        return *this;
    }
    Statement& blob(int i, const void* p, int n) {
        sqlite3_bind_blob(stmt, i, p, n, SQLITE_TRANSIENT);
        return *this;
    }
    bool run(long long* first = nullptr) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW && first) *first = sqlite3_column_int64(stmt, 0);
        const bool good = ok(db, rc, sqlite3_sql(stmt));
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return good;
    }
};

// One note into the anchor: an embedding request and an extraction request to the fake,
// then one transaction.
bool anchor_note(sqlite3* db, testing::HttpConnection& fake, int i) {
    const std::string title = note_title(i), body = note_body(i);
    const testing::HeaderList headers = {{"Content-Type", "application/json"}};
    auto embedded = fake.request("POST", "/v1/embeddings",
                                 dump_json(Json{{"model", "text-embedding-3-small"}, {"input", Json::array({body})}}),
                                 headers);
    if (embedded.status != 200) return false;
    std::vector<float> vector;
    const Json vectors = embedded.json();
    for (const auto& x : vectors["data"][0]["embedding"]) vector.push_back(x.get<float>());
    if (vector.empty()) return false;
    // The text the model reads: the title and the body, as the extraction joins them.
    const std::string text = title + ".\n" + body;
    const Json chat{{"model", "gpt-5.4"},
                    {"messages", Json::array({Json{{"role", "user"}, {"content", "Extract.\n<<<\n" + text + "\n>>>"}}})}};
    auto extracted = fake.request("POST", "/v1/chat/completions", dump_json(chat), headers);
    if (extracted.status != 200) return false;
    const Json completion = extracted.json();
    auto parsed = parse_json(completion["choices"][0]["message"]["content"].get<std::string>());
    if (!parsed) return false;
    const Json answer = std::move(*parsed);

    if (!ok(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin")) return false;
    bool good = true;
    long long note_id = 0;
    good = good && Statement(db, "INSERT INTO note (title, body) VALUES (?, ?) RETURNING note_id")
                       .text(1, title)
                       .text(2, body)
                       .run(&note_id);
    good = good && Statement(db, "INSERT INTO note_fts (rowid, body) VALUES (?, ?)").integer(1, note_id).text(2, body).run();
    good = good && Statement(db, "INSERT INTO note_vector (note_id, embedding) VALUES (?, ?)")
                       .integer(1, note_id)
                       .blob(2, vector.data(), static_cast<int>(vector.size() * sizeof(float)))
                       .run();
    Statement add_entity(db, "INSERT INTO entity (name, entity_type) VALUES (?, ?) ON CONFLICT (name) DO NOTHING");
    Statement find_entity(db, "SELECT entity_id FROM entity WHERE name = ?");
    Statement add_mention(db, "INSERT OR IGNORE INTO mention (entity_id, note_id) VALUES (?, ?)");
    auto entity_id = [&](const std::string& name, const std::string& type) {
        long long id = 0;
        good = good && add_entity.text(1, name).text(2, type).run() && find_entity.text(1, name).run(&id);
        return id;
    };
    for (const auto& e : answer["entities"]) {
        const long long id = entity_id(e["canonical_name"].get<std::string>(), e["entity_type"].get<std::string>());
        good = good && add_mention.integer(1, id).integer(2, note_id).run();
    }
    Statement add_relation(db,
                           "INSERT INTO relation (from_id, relation_type, to_id) VALUES (?, ?, ?) "
                           "ON CONFLICT (from_id, relation_type, to_id) DO NOTHING");
    Statement find_relation(db, "SELECT relation_id FROM relation WHERE from_id = ? AND relation_type = ? AND to_id = ?");
    Statement add_evidence(db,
                           "INSERT OR IGNORE INTO evidence (relation_id, note_id, start_offset, end_offset, quote) "
                           "VALUES (?, ?, ?, ?, ?)");
    for (const auto& r : answer["relations"]) {
        const std::string quote = r["evidence_quote"].get<std::string>();
        const std::size_t at = text.find(quote);
        if (at == std::string::npos) continue;
        const long long from = entity_id(r["from"].get<std::string>(), "concept");
        const long long to = entity_id(r["to"].get<std::string>(), "concept");
        const std::string type = r["relation_type"].get<std::string>();
        long long relation_id = 0;
        good = good && add_relation.integer(1, from).text(2, type).integer(3, to).run() &&
               find_relation.integer(1, from).text(2, type).integer(3, to).run(&relation_id) &&
               add_evidence.integer(1, relation_id)
                   .integer(2, note_id)
                   .integer(3, static_cast<long long>(at))
                   .integer(4, static_cast<long long>(at + quote.size()))
                   .text(5, quote)
                   .run();
    }
    good = good && ok(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    if (!good) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return good;
}

Figures run_anchor(int notes, fakes::FakeLlmServer& fake) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "anchor.db").string();
    {
        sqlite3* db = open_anchor(path);
        if (!db || !ok(db, sqlite3_exec(db, kAnchorSchema, nullptr, nullptr, nullptr), "schema")) std::exit(1);
        sqlite3_close(db);
    }
    Figures f;
    f.notes = notes;
    ::sync();  // the previous run's writes reach storage before this run's figures start
    const Io before = io_now();
    const auto start = Clock::now();
    std::atomic<int> failed{0};
    on_clients([&](int c) {
        sqlite3* db = open_anchor(path);
        testing::HttpConnection conn(fake.port());
        for (int i = c; i < notes; i += kClients)
            if (!db || !anchor_note(db, conn, i)) failed.fetch_add(1);
        sqlite3_close(db);
    });
    f.posted = f.indexed = f.all_done = seconds_since(start);
    f.io = io_now() - before;
    f.failed = failed.load();
    {
        sqlite3* db = open_anchor(path);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    f.written_checkpointed = (io_now() - before).written;
    if (f.failed) std::fprintf(stderr, "anchor: %d notes failed\n", f.failed);
    return f;
}

// The 1-minute load average of the machine, read before a run.
double load_average() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

// The median of some figures (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One round: every set-up once, and the anchor, with the machine's load before each run.
struct Round {
    Figures server[kSetupCount];
    Figures anchor;
    double load[kSetupCount + 1] = {};  // before each set-up's run; the anchor's last
};

// A ratio of two figures of one round; none when either is missing (a wait that timed out).
std::optional<double> ratio(double ours, double theirs) {
    if (ours <= 0 || theirs <= 0) return std::nullopt;
    return ours / theirs;
}

}  // namespace

int main() {
    std::vector<int> counts = {1000, 5000};
    if (auto text = setting("LUMETH_BENCH_NOTES")) counts = {std::max(kClients, std::stoi(*text))};
    for (auto& n : counts) n -= n % kClients;
    // As many rounds as runs in a round by default, so that each set-up runs once in each place.
    int round_count = static_cast<int>(kSetupCount + 1);
    if (auto text = setting("LUMETH_BENCH_ROUNDS")) round_count = std::max(1, std::stoi(*text));

    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    serve(fake);

    std::printf(
        "Indexing end to end, recurring entities: ~1 KB notes (one paragraph, 130 words) posted over HTTP by %d\n"
        "clients, 2 job workers, embedder answering after ~1 ms, extraction answered at once with the same 4\n"
        "entities and 2 relations in every note; the anchor stores the same notes in plain SQLite (tables, FTS5,\n"
        "float32 vector blob, the graph rows; one WAL transaction per note), fed by the same fake.\n"
        "%d rounds per vault size; the set-ups and the anchor take turns at running first, and each ratio is\n"
        "taken within a round (the median of the rounds' ratios is the figure to compare across runs)\n",
        kClients, round_count);

    struct Size {
        int notes = 0;
        std::vector<Round> rounds;
    };
    std::vector<Size> sizes;
    constexpr std::size_t kRuns = kSetupCount + 1;  // the set-ups, then the anchor
    for (const int notes : counts) {
        Size size{notes, {}};
        for (int r = 0; r < round_count; ++r) {
            Round round;
            // Round r starts with run r (shifted by the vault size), so that no set-up always
            // runs first, or always after the same other one, on a machine still busy with the
            // previous run's files.
            for (std::size_t i = 0; i < kRuns; ++i) {
                const std::size_t k = (i + static_cast<std::size_t>(r) + sizes.size()) % kRuns;
                round.load[k] = load_average();
                if (k < kSetupCount)
                    round.server[k] = run_server(notes, fake, kSetups[k]);
                else
                    round.anchor = run_anchor(notes, fake);
            }
            // A rate line; a time of 0 is a wait that timed out.
            const auto print_rate = [notes](const std::string& label, double seconds) {
                if (seconds > 0)
                    std::printf("    %-64s %10.0f notes/s (%.2f s)\n", label.c_str(), rate(notes, seconds), seconds);
                else
                    std::printf("    %-64s %10s\n", label.c_str(), "timed out");
            };
            const auto print_kib = [notes](const std::string& label, long long bytes, long long anchor_bytes) {
                std::printf("    %-64s %10.1f KiB a note (anchor %.1f)\n", label.c_str(), kib_per(bytes, notes),
                            kib_per(anchor_bytes, notes));
            };
            std::printf("  %d notes, round %d of %d\n", notes, r + 1, round_count);
            for (std::size_t k = 0; k < kSetupCount; ++k) {
                const Figures& server = round.server[k];
                const std::string name = kSetups[k].name;
                std::printf("    %s: load average %.2f before the run\n", name.c_str(), round.load[k]);
                print_rate(name + ": posted (201 answers)", server.posted);
                print_rate(name + ": to every IndexNote job done", server.indexed);
                print_rate(name + ": to every job done", server.all_done);
                print_kib(name + ": written (write_bytes)", server.io.written, round.anchor.io.written);
                print_kib(name + ": written, with the log copied back", server.written_checkpointed,
                          round.anchor.written_checkpointed);
                print_kib(name + ": read from storage (read_bytes)", server.io.read, round.anchor.io.read);
                print_kib(name + ": read through read calls (rchar)", server.io.rchar, round.anchor.io.rchar);
            }
            std::printf("    anchor: load average %.2f before the run\n", round.load[kSetupCount]);
            print_rate("anchor, every note stored", round.anchor.all_done);
            std::fflush(stdout);
            size.rounds.push_back(round);
        }
        sizes.push_back(std::move(size));
    }

    // Every job done; written is write_bytes until then. Each ratio is taken within a round,
    // and the table gives the median over the rounds (rates and sizes too). The local
    // set-ups should keep up with the OpenAI-style client: their last two columns near 1.
    std::printf("\n  Medians over the rounds (ratios taken within each round):\n");
    std::printf("  | notes | provider | every job done | / anchor | written/note | anchor | rate / OpenAI-compatible | "
                "written / OpenAI-compatible | load |\n");
    std::printf("  |---|---|---|---|---|---|---|---|---|\n");
    // The median rate of a set-up over the rounds (k == kSetupCount: the anchor).
    const auto median_rate = [](const Size& size, std::size_t k) {
        std::vector<double> rates;
        for (const auto& round : size.rounds)
            rates.push_back(rate(size.notes, k < kSetupCount ? round.server[k].all_done : round.anchor.all_done));
        return median(rates);
    };
    for (const auto& size : sizes) {
        const int n = size.notes;
        std::vector<double> anchor_kib, loads;
        for (const auto& round : size.rounds) {
            anchor_kib.push_back(kib_per(round.anchor.io.written, n));
            for (double load : round.load) loads.push_back(load);
        }
        for (std::size_t k = 0; k < kSetupCount; ++k) {
            std::vector<double> kib, to_anchor, to_first, kib_to_first;
            for (const auto& round : size.rounds) {
                const Figures& ours = round.server[k];
                const Figures& first = round.server[0];
                kib.push_back(kib_per(ours.io.written, n));
                if (auto x = ratio(rate(n, ours.all_done), rate(n, round.anchor.all_done))) to_anchor.push_back(*x);
                if (auto x = ratio(rate(n, ours.all_done), rate(n, first.all_done))) to_first.push_back(*x);
                if (auto x = ratio(double(ours.io.written), double(first.io.written))) kib_to_first.push_back(*x);
            }
            std::printf("  | %d | %s | %.0f notes/s | %.2f | %.0f KiB | %.0f KiB | %.2f | %.2f | %.1f |\n", n,
                        kSetups[k].name, median_rate(size, k), median(to_anchor), median(kib), median(anchor_kib),
                        median(to_first), median(kib_to_first), median(loads));
        }
        std::printf("  | %d | anchor | %.0f notes/s | | %.0f KiB | | | | %.1f |\n", n, median_rate(size, kSetupCount),
                    median(anchor_kib), median(loads));
    }
    if (sizes.size() == 2)
        for (std::size_t k = 0; k < kSetupCount; ++k) {
            const double small = median_rate(sizes[0], k), large = median_rate(sizes[1], k);
            if (small > 0 && large > 0)
                std::printf("  %s: median rate at %d notes / median rate at %d notes: %.2f\n", kSetups[k].name,
                            sizes[1].notes, sizes[0].notes, large / small);
        }
    testing::restore_provider_environment();
    return 0;
}
