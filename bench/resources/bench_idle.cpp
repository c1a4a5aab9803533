// What the real lumeth-server costs while nothing happens: a fresh data directory, one
// account whose local model server (a fake on loopback) embeds and answers, 50 notes saved
// and every job they queued settled; then, over a quiet spell, the wake-ups of all the
// server's threads (voluntary and involuntary context switches) per second and its share of
// one core, with the threads that woke most.
// Usage: bench_idle [--seconds N] [--server PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "desktop/process.h"
#include "server_child.h"
#include "lumeth/base/sqlite.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Both counters of one thread added together. They run from the thread's start, so only the
// difference between two snapshots tells how often it woke in a given spell.
struct ThreadFigures {
    std::string name;
    long switches = 0;
};

// Context switches of every thread of `pid`, by thread id.
std::map<std::string, ThreadFigures> thread_switches(pid_t pid) {
    std::map<std::string, ThreadFigures> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With an error code the iterator's constructor gives an empty range when the process has
    // gone, so the result is an empty map and not an exception.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        ThreadFigures figures;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, figures.name);
        std::ifstream status(task.path() / "status");
        // Both prefixes are tested because "nonvoluntary" does not start with "voluntary". The two
        // values are added up, and a status file that cannot be read leaves the sum at 0.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                figures.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        // The key is the thread id as text, since several threads may share a name; main pairs the
        // two snapshots by it.
        out[task.path().filename().string()] = figures;
    }
    return out;
}

// User and system time of the process in seconds: the 14th and 15th fields of its stat
// line, the 12th and 13th after the command name (which may hold spaces, in parentheses).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search runs from the end because the command name may itself contain a closing
    // parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the space after it, so the first field read is the 3rd of the
    // line. Dropping 11 fields (3rd to 13th) leaves the stream at the 14th.
    std::istringstream fields(text.substr(close + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return 0;
    // The fields count clock ticks: at 100 ticks a second, 250 ticks become 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Jobs still pending or running, or -1 when the database cannot be opened or queried. The caller
// waits for exactly 0, so a failed look counts as "not settled yet" and is tried again.
std::int64_t unsettled_jobs(const fs::path& database) {
    auto conn = db::Connection::open(database.string(), false);
    if (!conn) return -1;
    auto value = (*conn)->query_int(
        "SELECT COUNT(*) FROM job WHERE status IN ('pending', 'running')");
    return value && *value ? **value : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    std::string binary = LUMETH_SERVER_BIN;
    // Options are read as name and value pairs; a last name without a value is ignored, and so is
    // an unknown pair.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (arg == "--server") binary = argv[i + 1];
    }

    fakes::FakeLlmServer model;
    // The same empty graph serves as structured answer and as chat text, so either kind of request
    // gets valid JSON with no entities and no relations.
    const Json nothing_found = Json{{"entities", Json::array()}, {"relations", Json::array()}};
    model.set_structured_answer(nothing_found);
    model.set_chat_text(dump_json(nothing_found));

    // Declared before the server, so it is destroyed after it: the child's object goes first, then
    // its data directory, and the fake model last.
    testing::TempDir dir;
    testing::ChildProcess server(binary, {"--data-dir", dir.path().string()},
                                 {{"LUMETH_LOCAL_PROVIDERS_ENABLED", "true"}});
    const auto listening = bench::listening_port(server);
    if (!listening) return 1;
    const std::uint16_t port = *listening;
    const pid_t pid = server.pid();

    auto signed_up = testing::http_request(port, "POST", "/api/v1/auth/signup",
                                           dump_json(Json{{"email", "idle@example.com"}, {"password", "correct horse 1"}}));
    if (signed_up.status != 201) {
        std::fprintf(stderr, "sign-up answered %u: %s\n", signed_up.status, signed_up.body.c_str());
        return 1;
    }
    const std::string token = signed_up.json()["token"].get<std::string>();
    const testing::HeaderList auth = {{"Authorization", "Bearer " + token}};
    auto local = testing::http_request(port, "PUT", "/api/v1/providers/local",
                                       dump_json(Json{{"endpoint_url", model.openai_base_url()}}), auth);
    if (local.status != 200) {
        std::fprintf(stderr, "the local provider answered %u: %s\n", local.status, local.body.c_str());
        return 1;
    }
    // The rules are in place before the first note is saved, so the jobs the notes queue already
    // find the local provider for each of these tasks.
    for (const char* task : {"embedding", "chat", "structured", "graph_extraction", "extraction"}) {
        auto rule = testing::http_request(port, "PUT", std::string("/api/v1/providers/routing/") + task,
                                          dump_json(Json{{"provider", "local"}}), auth);
        if (rule.status != 200) {
            std::fprintf(stderr, "the %s rule answered %u: %s\n", task, rule.status, rule.body.c_str());
            return 1;
        }
    }
    constexpr int kNotes = 50;
    for (int i = 0; i < kNotes; ++i) {
        const std::string n = std::to_string(i);
        auto created = testing::http_request(
            port, "POST", "/api/v1/notes",
            dump_json(Json{{"title", "Marsh " + n}, {"body", "Herons wait by the reeds " + n + ".\n\nFrogs call at dusk."}}),
            auth);
        if (created.status != 201) {
            std::fprintf(stderr, "a note answered %u: %s\n", created.status, created.body.c_str());
            return 1;
        }
    }
    const auto settle_from = Clock::now();
    // Anything but 0 keeps the loop going, -1 included; the five-minute limit ends it if the jobs
    // hang or the database stays unreadable.
    while (unsettled_jobs(dir.path() / "lumeth.db") != 0) {
        if (Clock::now() - settle_from > std::chrono::minutes(5)) {
            std::fprintf(stderr, "the notes' jobs did not settle\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double settled_after = std::chrono::duration<double>(Clock::now() - settle_from).count();
    // Keeps the work that trails the last job out of the measured spell.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Switches, CPU time and clock are read in the same order before and after the sleep, so each
    // difference covers nearly the same spell.
    const auto before = thread_switches(pid);
    const double cpu_before = cpu_seconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The measured time is the divisor for the rates, since a sleep may last longer than asked.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto after = thread_switches(pid);
    const double cpu = cpu_seconds(pid) - cpu_before;

    long total = 0;
    std::vector<std::pair<long, std::string>> wakers;
    // A thread born during the spell counts from 0, and one that ended in it is left out. A thread
    // at 120 before and 180 after woke 60 times, which is 2.00 a second over 30 s.
    for (const auto& [tid, figures] : after) {
        const auto earlier = before.find(tid);
        const long woke = figures.switches - (earlier == before.end() ? 0 : earlier->second.switches);
        total += woke;
        if (woke > 0) wakers.emplace_back(woke, figures.name + " (" + tid + ")");
    }
    // Sorting through reverse iterators puts the largest count first.
    std::sort(wakers.rbegin(), wakers.rend());
    // The request counts run from the start of the fake model, so they include the indexing and
    // not just the quiet spell.
    std::printf("lumeth-server idle after indexing %d notes (%zu embedding and %zu chat requests; jobs settled %.1f s "
                "after the last save), %zu threads:\n",
                kNotes, model.request_count("/v1/embeddings"), model.request_count("/v1/chat/completions"),
                settled_after, after.size());
    // CPU seconds over wall seconds: 0.03 s used in 30 s prints as 0.100 %. Several busy threads
    // could take it above 100.
    std::printf("  over %.0f s: %.2f wake-ups a second in all, %.3f %% of one core\n", wall, total / wall,
                100.0 * cpu / wall);
    for (std::size_t i = 0; i < std::min<std::size_t>(wakers.size(), 5); ++i)
        std::printf("    %6.2f /s  %s\n", wakers[i].first / wall, wakers[i].second.c_str());
    return 0;
}
