// Prints the desktop program's figures:
//   - start-up, the "total" phase, headless (the core with the tests' recording window
//     system): cold (a fresh data directory: secrets, migrations, the local user with its
//     password hash) and warm (the same directory again);
//   - with a display (run under xvfb-run), the real program: "total", the time from launch
//     until the boot page is committed (WebKit's own start-up) and until the window is
//     revealed (the frontend's first paint reported), cold and warm. LUMETH_BENCH_PROGRAM
//     names another build of the program to start instead (to compare two builds);
//   - the asset handler over the compiled-in frontend: requests and decompressed bytes
//     per second, and the slowest asset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "lumeth/desktop/core/assets.h"
#include "lumeth/desktop/core/config.h"
#include "lumeth/desktop/core/desktop.h"
#include "desktop/fake_shell.h"
#include "desktop/process.h"

namespace lumeth::desktop {
const AssetTable& frontend_assets();
}

using namespace lumeth;
using namespace lumeth::desktop;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path fresh_dir(const char* tag) {
    auto dir = std::filesystem::temp_directory_path() /
               ("lumeth-bench-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    return dir;
}

long parse_ms(const std::string& line, const std::string& prefix) {
    return std::stol(line.substr(prefix.size()));
}

// One headless start; the "total" phase in milliseconds (-1 on failure).
long headless_start(const AppContext& context, const std::filesystem::path& dir) {
    lumeth::testing::FakeShell shell;
    long total = -1;
    DesktopOptions options;
    options.resolve_data_dir = [dir]() -> Result<std::filesystem::path, Error> { return dir; };
    options.log = [&total](const std::string& line) {
        if (line.starts_with("[desktop:startup] total ")) total = parse_ms(line, "[desktop:startup] total ");
    };
    options.timings.rescan_delay = std::chrono::hours(24);
    Desktop desktop(shell, context, options);
    if (!desktop.run_desktop_startup()) return -1;
    return total;
}

void summary(const char* name, std::vector<long> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
    std::printf("  %-34s n=%-3zu median %5ld ms   min %5ld ms   max %5ld ms   mean %7.1f ms\n", name, values.size(),
                values[values.size() / 2], values.front(), values.back(), mean);
}

void bench_headless_startup(const AppContext& context) {
    std::printf("start-up, \"total\" phase, headless core (real SQLite, real backend):\n");
    std::vector<long> cold, warm;
    for (int i = 0; i < 5; ++i) {
        const auto dir = fresh_dir("cold");
        cold.push_back(headless_start(context, dir));
        std::filesystem::remove_all(dir);
    }
    const auto dir = fresh_dir("warm");
    headless_start(context, dir);
    for (int i = 0; i < 10; ++i) warm.push_back(headless_start(context, dir));
    std::filesystem::remove_all(dir);
    summary("cold (first start)", cold);
    summary("warm (later starts)", warm);
}

struct ProgramStart {
    long total = -1;      // the start-up sequence's "total" phase
    long committed = -1;  // launch until the boot page is committed
    long revealed = -1;   // launch until the window is revealed
    bool watchdog = false;  // revealed by the watchdog, not by the frontend's ready signal
};

std::string program_path() {
    const char* other = std::getenv("LUMETH_BENCH_PROGRAM");
    return other && *other ? other : LUMETH_DESKTOP_BIN;
}

// The real program under the current display: the figures of one launch.
ProgramStart program_start(const std::filesystem::path& home) {
    lumeth::testing::ChildProcess program(program_path(), {},
                                          {{"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()}});
    ProgramStart out;
    if (!program.wait_for_line("[desktop] window revealed ", std::chrono::seconds(60))) return out;
    for (const auto& line : program.lines()) {
        if (line.starts_with("[desktop:startup] total ")) out.total = parse_ms(line, "[desktop:startup] total ");
        if (line.starts_with("[desktop] boot page committed "))
            out.committed = parse_ms(line, "[desktop] boot page committed ");
        if (line.starts_with("[desktop] window revealed ")) out.revealed = parse_ms(line, "[desktop] window revealed ");
        if (line.starts_with("[desktop] frontend ready signal timed out")) out.watchdog = true;
    }
    return out;
}

void bench_program_startup() {
    if (!std::getenv("DISPLAY")) {
        std::printf("start-up of the real program: skipped (no DISPLAY; run under xvfb-run)\n");
        return;
    }
    std::printf("start-up of the real program (frontend compiled in), under the current display: %s\n",
                program_path().c_str());
    struct Series {
        std::vector<long> total, committed, revealed;
        int watchdog = 0;
        void add(const ProgramStart& start) {
            total.push_back(start.total);
            if (start.committed >= 0) committed.push_back(start.committed);
            revealed.push_back(start.revealed);
            watchdog += start.watchdog;
        }
    } cold, warm;
    for (int i = 0; i < 3; ++i) {
        const auto home = fresh_dir("program-cold");
        cold.add(program_start(home));
        std::filesystem::remove_all(home);
    }
    const auto home = fresh_dir("program-warm");
    program_start(home);
    for (int i = 0; i < 8; ++i) warm.add(program_start(home));
    std::filesystem::remove_all(home);
    summary("cold \"total\"", cold.total);
    summary("cold launch to boot page committed", cold.committed);
    summary("cold launch to revealed window", cold.revealed);
    summary("warm \"total\"", warm.total);
    summary("warm launch to boot page committed", warm.committed);
    summary("warm launch to revealed window", warm.revealed);
    std::printf("  revealed by the watchdog instead of the ready signal: %d of %zu launches\n", cold.watchdog + warm.watchdog,
                cold.revealed.size() + warm.revealed.size());
}

void bench_assets() {
    const AssetTable& table = frontend_assets();
    std::size_t compressed = 0, raw = 0;
    for (const auto& e : table.entries) {
        compressed += e.brotli.size();
        raw += e.size;
    }
    std::printf("asset handler over the compiled-in frontend: %zu assets, %.2f MB compressed, %.2f MB decompressed\n",
                table.entries.size(), compressed / 1e6, raw / 1e6);
    std::vector<std::string> urls;
    for (const auto& e : table.entries) urls.push_back("lumeth://localhost" + std::string(e.key) + "?v=1");

    // Every asset in turn, as a page load does.
    std::size_t requests = 0, bytes = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(3)) {
        for (const auto& url : urls) {
            const AssetResponse r = serve_asset(table, url, "lumeth://localhost");
            bytes += r.body.size();
            ++requests;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  all assets in turn:     %9.0f requests/s   %8.1f MB/s decompressed\n", requests / seconds,
                bytes / 1e6 / seconds);

    // The slowest single asset, and a deep link answered with the boot page.
    auto per_request = [&](const std::string& url) {
        const int n = 200;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) (void)serve_asset(table, url, "lumeth://localhost");
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    };
    std::string slowest_url;
    double slowest = 0;
    for (const auto& url : urls) {
        const double us = per_request(url);
        if (us > slowest) {
            slowest = us;
            slowest_url = url;
        }
    }
    std::printf("  slowest asset:          %9.1f us per request (%s)\n", slowest, slowest_url.c_str());
    std::printf("  deep link (boot page):  %9.1f us per request\n",
                per_request("lumeth://localhost/sessions/8e0c0c5e-1d5a-4f6a-9b3e-2f1d0a9c7b61"));
    // The lookup alone.
    const int lookups = 2'000'000;
    const auto t0 = Clock::now();
    std::size_t found = 0;
    for (int i = 0; i < lookups; ++i) found += find_asset(table, table.entries[i % table.entries.size()].key) != nullptr;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / lookups;
    std::printf("  key lookup alone:       %9.1f ns (%zu found)\n", ns, found);
}

}  // namespace

int main() {
    auto context = build_context(frontend_assets());
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().chain().c_str());
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bench_assets();
    bench_headless_startup(*context);
    bench_program_startup();
    return 0;
}
