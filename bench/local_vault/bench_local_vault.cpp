// Local vault figures: files per second of a first scan and of an unchanged rescan of a
// folder of 10,000 markdown pages (2 to 20 KB each, with front matter, tags and wiki
// links), and the peak resident memory of each scan above the level before it. The scan
// runs as the job does (run_local_vault_scan) against a real server's database. Prints a
// table; run by scripts/bench. LUMETH_BENCH_VAULT_FILES changes the number of files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lumeth/backend/services/local_vault/scan.h"
#include "resident_memory.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace lumeth;
using bench::reset_peak;
using bench::status_kib;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"garden", "project", "meeting", "research", "travel", "recipe", "budget", "health",
                        "reading", "music",  "family",  "design",   "coding", "ideas",  "weekly", "review"};

std::string page(int i) {
    std::string text = "---\ntitle: Page " + std::to_string(i) + "\ntags: [bench, " + kWords[i % 16] + "]\n---\n";
    const std::size_t size = 2048 + static_cast<std::size_t>((i * 7919) % (18 * 1024));
    int w = 0;
    while (text.size() < size) {
        if (w % 50 == 0) text += "[[Page " + std::to_string((i * 31 + w) % 10000) + "]] ";
        if (w % 70 == 0) text += "#" + std::string(kWords[(w / 70) % 16]) + " ";
        text += kWords[(i + w * 3) % 16];
        text += (w % 12 == 11) ? ".\n" : " ";
        ++w;
    }
    return text;
}

struct Figures {
    double seconds;
    double files_per_second;
    double peak_mib;
};

Figures timed_scan(const testing::TestServer& server, const std::string& connection_id, int files) {
    reset_peak();
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    auto scanned = local_vault::run_local_vault_scan(*server.pool(), connection_id);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!scanned) std::fprintf(stderr, "scan failed: %s\n", scanned.error().display().c_str());
    return {seconds, files / seconds, (status_kib("VmHWM") - before) / 1024.0};
}

}  // namespace

int main() {
    const int files = std::getenv("LUMETH_BENCH_VAULT_FILES") ? std::atoi(std::getenv("LUMETH_BENCH_VAULT_FILES")) : 10000;
    testing::TempDir home;
    testing::TestServer server({.settings = {{"HOME", home.path().string()}}, .job_workers = 0});
    auto account = server.create_account();
    const auto folder = home.path() / "vault";
    std::size_t bytes = 0;
    for (int i = 0; i < files; ++i) {
        const auto dir = folder / ("folder-" + std::to_string(i % 50));
        std::filesystem::create_directories(dir);
        const std::string text = page(i);
        bytes += text.size();
        std::ofstream(dir / ("page-" + std::to_string(i) + ".md"), std::ios::binary) << text;
    }
    auto created = server.post("/api/v1/local-vault/connections", Json{{"vault_path", folder.string()}}, account.token);
    if (created.status != 201) {
        std::fprintf(stderr, "connect failed: %u %s\n", created.status, created.body.c_str());
        return 1;
    }
    const std::string id = created.json()["connection_id"];

    std::printf("%d files, %.1f MiB of markdown\n", files, bytes / 1048576.0);
    std::printf("%-18s %10s %12s %14s\n", "scan", "seconds", "files/s", "peak RSS MiB");
    const Figures first = timed_scan(server, id, files);
    std::printf("%-18s %10.2f %12.0f %14.1f\n", "first", first.seconds, first.files_per_second, first.peak_mib);
    const Figures again = timed_scan(server, id, files);
    std::printf("%-18s %10.2f %12.0f %14.1f\n", "unchanged rescan", again.seconds, again.files_per_second, again.peak_mib);
    return 0;
}
