// Prints resource figures of the real lumeth-server over a fresh data directory:
//   - resident memory (VmRSS of the child) idle, at its peak during and after bursts of
//     8 and 40 concurrent sign-ins (each an Argon2id verification of about 19 MiB);
//   - a mixed load of 50 clients on kept-alive connections (sign-ins, note writes, note
//     lists and reads): memory and the size of lumeth.db-wal every 5 s, then while idle;
//   - SIGTERM at the end: how long the process takes to end, its exit status and what is
//     left of the write-ahead log.
// Usage: bench_resources [--load-seconds N] [--clients N] [--server PATH]
// (--server: another lumeth-server build to measure, e.g. an earlier revision's).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/process.h"
#include "server_child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Shared by sign-up and sign-in, so the sign-ins verify against the hash made from this same
// password.
constexpr const char* kPassword = "correct horse 1";

// A field of /proc/<pid>/status in KiB (0 when the process is gone).
long status_kib(pid_t pid, const std::string& field) {
    // The colon is part of the match, so a longer field name with the same beginning is not taken.
    // For "VmRSS: 20480 kB" strtol skips the blanks, stops at the unit and gives 20480, which
    // mib() turns into 20.0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Size of a file in MiB, or -1 when it does not exist.
double file_mib(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}

// Turns the -1 of file_mib into "absent", which keeps a missing file apart from an empty one,
// shown as "0.0 MiB".
std::string describe_file(double size) {
    if (size < 0) return "absent";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", size);
    return text;
}

// Samples the child's memory and the log's size in the background and keeps the peaks.
class Sampler {
public:
    // The thread starts in the constructor's body, when the members it reads are all initialised.
    // It holds this object's address, so the object has to stay where it is until the destructor
    // has joined the thread.
    Sampler(pid_t pid, fs::path wal) : pid_(pid), wal_(std::move(wal)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                // Both figures are read before the lock is taken, so a caller asking for a peak
                // waits only for the two comparisons and not for file access.
                const long rss = status_kib(pid_, "VmRSS");
                const double wal = file_mib(wal_);
                {
                    std::lock_guard lock(mutex_);
                    peak_rss_ = std::max(peak_rss_, rss);
                    peak_wal_ = std::max(peak_wal_, wal);
                }
                // A spike shorter than this pause can fall between two samples and miss the peak.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // The flag has to be set before the join, or the loop would never end. The join is needed
    // because destroying a running std::thread terminates the program; it waits for at most about
    // one sampling round.
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    // Starts the peaks anew from the present figures and not from 0, so a peak read right away is
    // already meaningful.
    void reset() {
        const long rss = status_kib(pid_, "VmRSS");
        const double wal = file_mib(wal_);
        std::lock_guard lock(mutex_);
        peak_rss_ = rss;
        peak_wal_ = wal;
    }
    long peak_rss() {
        std::lock_guard lock(mutex_);
        return peak_rss_;
    }
    double peak_wal() {
        std::lock_guard lock(mutex_);
        return peak_wal_;
    }

private:
    pid_t pid_;
    fs::path wal_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    long peak_rss_ = 0;
    // -1 stands for a log not seen yet; any real size, even 0, is larger and replaces it.
    double peak_wal_ = -1;
    std::thread thread_;
};

std::string signin_body(const std::string& email) {
    return dump_json(Json{{"email", email}, {"password", kPassword}});
}

// Signs up `count` accounts, `parallel` at a time; their tokens.
std::vector<std::string> sign_up(std::uint16_t port, const std::string& prefix, int count, int parallel) {
    // One slot for each account, sized in advance. Every index is handed to one thread only, so
    // the slots are written without a lock, and a failed sign-up leaves its slot empty.
    std::vector<std::string> tokens(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t)
        threads.emplace_back([&] {
            // The atomic increment claims the next account, and a thread ends once the number
            // reaches count. With count 1 and one thread, index 0 is signed up and index 1 ends
            // the loop.
            for (int i; (i = next++) < count;) {
                const std::string email = prefix + std::to_string(i) + "@example.com";
                auto r = testing::http_request(port, "POST", "/api/v1/auth/signup",
                                               dump_json(Json{{"email", email}, {"password", kPassword}}));
                if (r.status == 201)
                    tokens[static_cast<std::size_t>(i)] = r.json()["token"].get<std::string>();
                else
                    std::fprintf(stderr, "sign-up of %s answered %u: %s\n", email.c_str(), r.status, r.body.c_str());
            }
        });
    for (auto& t : threads) t.join();
    return tokens;
}

// All clients sign in to the one account burst0, which must exist already. The reset comes first
// so that the peak belongs to this burst and not to an earlier one.
void burst(std::uint16_t port, pid_t pid, Sampler& sampler, int clients) {
    sampler.reset();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            // An exception leaving a thread's function would terminate the whole program; a client
            // whose request throws is simply missing from the count of 200s.
            try {
                auto r = testing::http_request(port, "POST", "/api/v1/auth/signin", signin_body("burst0@example.com"));
                if (r.status == 200) ++ok;
            } catch (...) {
            }
        });
    for (auto& t : threads) t.join();
    // Runs from before the first thread starts until the last answer is in, so it includes
    // starting the threads.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long right_after = status_kib(pid, "VmRSS");
    // Gives the server time to return memory. The sampler goes on meanwhile, so the printed peak
    // covers these 3 seconds too.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long later = status_kib(pid, "VmRSS");
    std::printf("  %2d concurrent sign-ins: %2d answered 200 in %5.2f s; RSS peak %6.1f MiB, right after %6.1f MiB, "
                "3 s later %6.1f MiB\n",
                clients, ok.load(), wall, mib(sampler.peak_rss()), mib(right_after), mib(later));
}

// Shared by all client threads. The two totals are atomic, so main can print the request count
// while the load runs; the maps need the mutex, and main reads them without it only after joining
// the clients.
struct LoadCounters {
    std::atomic<long> requests{0};
    std::atomic<long> failures{0};
    std::mutex mutex;
    std::map<std::string, long> failed;  // "METHOD path status" -> count
    std::map<std::string, std::pair<long, double>> done;  // kind -> count, total milliseconds

    void fail(const std::string& what) {
        ++failures;
        std::lock_guard lock(mutex);
        ++failed[what];
    }
    // A new kind starts at 0 and 0.0. Answers of 100 ms and 300 ms leave 2 and 400, from which
    // main prints a mean of 200.0 ms.
    void took(const std::string& kind, double ms) {
        std::lock_guard lock(mutex);
        auto& [count, total] = done[kind];
        ++count;
        total += ms;
    }
};

// One client of the mixed load: a kept-alive connection (renewed after a failure) and a
// random mix of sign-ins, note writes, note lists and note reads.
void client(std::uint16_t port, const std::string& token, const std::string& email, std::atomic<bool>& stop,
            LoadCounters& counters, unsigned seed) {
    // The seed is fixed for each client, so its sequence of random numbers is the same in every
    // run; how far it gets depends on the server's speed.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 99);
    const testing::HeaderList auth = {{"Authorization", "Bearer " + token}};
    std::vector<std::string> notes;
    const std::string paragraph(1500, 'x');
    std::unique_ptr<testing::HttpConnection> conn;
    int n = 0;
    // The flag is looked at between requests, so a request under way is finished before the client
    // ends.
    while (!stop) {
        try {
            if (!conn) conn = std::make_unique<testing::HttpConnection>(port);
            // Rolls go from 0 to 99: 0 to 9 sign in, 10 to 49 write a note, 50 to 74 list notes
            // and 75 to 99 read one. Until this client has saved a note, the last group lists as
            // well.
            const int roll = pick(rng);
            testing::HttpResponse r;
            std::string what;
            const auto t0 = Clock::now();
            if (roll < 10) {
                what = "POST signin";
                r = conn->request("POST", "/api/v1/auth/signin", signin_body(email));
            } else if (roll < 50) {
                what = "POST notes";
                const Json body{{"title", "Load note " + std::to_string(n++)},
                                {"body", "Herons stand still.\n\n" + paragraph + "\n\nThey wait for fish."}};
                r = conn->request("POST", "/api/v1/notes", dump_json(body), auth);
                // Only notes the server confirmed are remembered, so the reads ask for ids that
                // this same account created.
                if (r.status == 201) notes.push_back(r.json()["note_id"].get<std::string>());
            } else if (roll < 75 || notes.empty()) {
                what = "GET notes";
                r = conn->request("GET", "/api/v1/notes?limit=20", {}, auth);
            } else {
                what = "GET note";
                // The branch before this one takes the case of no notes, so the remainder never
                // divides by 0.
                r = conn->request("GET", "/api/v1/notes/" + notes[rng() % notes.size()], {}, auth);
            }
            // Counts every answer, refusals included. A request that throws gets no count here and
            // no time, only a failure.
            ++counters.requests;
            counters.took(what, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // The start of the body is part of the key, so equal refusals fall under one line of
            // the final list; the cut at 120 characters keeps that line short.
            if (r.status >= 400) counters.fail(what + " " + std::to_string(r.status) + " " + r.body.substr(0, 120));
            // The server will not take another request on this connection, so the next round opens
            // a new one.
            if (r.header("Connection") == "close") conn.reset();
        } catch (const std::exception& e) {
            counters.fail(std::string("connection: ") + e.what());
            // After an exception the connection may be stuck in the middle of an answer, so it is
            // dropped. The pause keeps the client from spinning when the server cannot be reached.
            conn.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int load_seconds = 30, clients = 50;
    std::string binary = LUMETH_SERVER_BIN;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--load-seconds") load_seconds = std::atoi(argv[i + 1]);
        else if (arg == "--clients") clients = std::atoi(argv[i + 1]);
        else if (arg == "--server") binary = argv[i + 1];
    }

    testing::TempDir dir;
    testing::ChildProcess server(binary, {"--data-dir", dir.path().string()}, {});
    const auto listening = bench::listening_port(server);
    if (!listening) return 1;
    const std::uint16_t port = *listening;
    const pid_t pid = server.pid();
    const fs::path wal = dir.path() / "lumeth.db-wal";
    // Declared last of these objects, so it is destroyed first: its thread has ended before the
    // server object and the directory go.
    Sampler sampler(pid, wal);

    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("lumeth-server (pid %d), resident memory:\n", static_cast<int>(pid));
    std::printf("  idle after start-up: %6.1f MiB\n", mib(status_kib(pid, "VmRSS")));
    // Creates burst0, the account that every burst signs in to; an empty token means the sign-up
    // was refused.
    if (sign_up(port, "burst", 1, 1).front().empty()) {
        std::fprintf(stderr, "sign-up failed\n");
        return 1;
    }
    // The size of 40 runs twice, so the second round shows whether memory levels off or grows
    // again under the same burst.
    for (int n : {8, 40, 40}) burst(port, pid, sampler, n);

    std::printf("\nmixed load, %d clients for %d s (10%% sign-ins, 40%% note writes, 50%% note reads):\n", clients,
                load_seconds);
    // Done before the peaks are reset, so the password hashing of these sign-ups stays out of the
    // load's figures.
    const auto tokens = sign_up(port, "client", clients, 8);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  %6s %10s %10s %12s %12s %9s\n", "t", "RSS", "RSS peak", "WAL", "WAL peak", "requests");
    // Prints the figures of this moment beside the peaks since the last reset.
    auto row = [&](const std::string& t, long requests) {
        std::printf("  %6s %6.1f MiB %6.1f MiB %12s %12s %9ld\n", t.c_str(), mib(status_kib(pid, "VmRSS")),
                    mib(sampler.peak_rss()), describe_file(file_mib(wal)).c_str(),
                    describe_file(sampler.peak_wal()).c_str(), requests);
    };
    sampler.reset();
    row("before", 0);
    LoadCounters counters;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Client c gets token c and the address that sign_up built from the same number, so its
    // sign-ins and its notes belong to one account.
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(client, port, tokens[static_cast<std::size_t>(c)],
                             "client" + std::to_string(c) + "@example.com", std::ref(stop), std::ref(counters),
                             static_cast<unsigned>(c + 1));
    const auto start = Clock::now();
    for (int s = 5; s <= load_seconds; s += 5) {
        // Waits for a moment counted from the start and not for 5 s from now, so the time spent
        // printing does not add up. A load of 30 s gives six rows.
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        row(std::to_string(s) + " s", counters.requests.load());
    }
    // All clients must be joined before the maps below are read, since that is done without the
    // mutex.
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("  load done: %ld requests, %ld failed or refused\n", counters.requests.load(), counters.failures.load());
    for (const auto& [what, count] : counters.failed) std::printf("    %6ld x %s\n", count, what.c_str());
    // An entry in this map exists only because took() counted a request in it, so the division for
    // the mean never meets 0.
    for (const auto& [kind, figures] : counters.done)
        std::printf("    %-12s %6ld requests, mean %7.1f ms\n", kind.c_str(), figures.first, figures.second / figures.first);
    // The peaks are not reset here, so the idle rows still show the load's peak next to the
    // falling or steady present value.
    const auto idle_from = Clock::now();
    for (int s : {0, 5, 15, 30, 60}) {
        std::this_thread::sleep_until(idle_from + std::chrono::seconds(s));
        row("idle+" + std::to_string(s), counters.requests.load());
    }

    std::printf("\nSIGTERM:\n");
    // Taken before the signal is sent, so the time covers the whole shutdown.
    const auto t0 = Clock::now();
    ::kill(pid, SIGTERM);
    // No status after 30 s means the process is still running, and the line below says so.
    const auto status = server.wait_exit(std::chrono::seconds(30));
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The sizes are read after the wait. SQLite removes the -wal and -shm files when the last
    // connection closes cleanly, so "absent" for both is the mark of an orderly end.
    std::printf("  ended after %.0f ms with status %s; lumeth.db %s, -wal %s, -shm %s\n", took,
                status ? std::to_string(*status).c_str() : "(still running)",
                describe_file(file_mib(dir.path() / "lumeth.db")).c_str(), describe_file(file_mib(wal)).c_str(),
                describe_file(file_mib(dir.path() / "lumeth.db-shm")).c_str());
    return 0;
}
