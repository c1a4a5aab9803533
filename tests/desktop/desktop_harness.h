// Helpers shared by the headless desktop tests: a thread-safe log sink, the fixture's
// application context and a Desktop over a temporary data directory with short waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumeth/desktop/core/desktop.h"
#include "support/temp_dir.h"
#include "desktop/fake_shell.h"

namespace lumeth::desktop {
// Declared here but not defined, so a test program that uses the harness must link a definition.
const AssetTable& fixture_assets();
}

namespace lumeth::testing {

// One mutex guards the lines. Readers get copies, so the desktop's threads may go on logging while
// a test looks at them.
class LogSink {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that start with `prefix`.
    std::vector<std::string> starting_with(const std::string& prefix) {
        std::vector<std::string> out;
        // Goes through a copy made by lines(), which takes the lock itself; holding the mutex here
        // as well would deadlock, as it is not recursive.
        for (auto& l : lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
    // Lines already logged count too, so a line that came before the wait is not missed. Returns
    // false when the limit passes.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            for (auto& l : lines_)
                if (l.starts_with(prefix)) return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Built once, on first use, and shared by the harnesses of the program. A context that cannot be
// built makes value() throw.
inline const desktop::AppContext& fixture_context() {
    static const desktop::AppContext context = desktop::build_context(desktop::fixture_assets()).value();
    return context;
}

// Member order matters: desktop is declared last and so destroyed first, while the shell, the log
// and the temporary directory it uses still exist.
struct Harness {
    TempDir tmp;
    std::filesystem::path dir = tmp.path() / "io.lumethlabs.lumeth";
    FakeShell shell;
    std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
    std::unique_ptr<desktop::Desktop> desktop;

    // A test's own data directory resolver and language are kept, but the log and the two timings
    // below are overwritten whatever the options say.
    explicit Harness(desktop::DesktopOptions options = {}) {
        if (!options.resolve_data_dir)
            options.resolve_data_dir = [d = dir]() -> Result<std::filesystem::path, Error> { return d; };
        options.log = [sink = log](const std::string& line) { sink->add(line); };
        if (!options.preferred_language) options.preferred_language = [] { return std::string("en-US"); };
        options.timings.watchdog = std::chrono::milliseconds(200);
        // Long enough that no rescan is due while a test runs.
        options.timings.rescan_delay = std::chrono::hours(1);
        desktop = std::make_unique<desktop::Desktop>(shell, fixture_context(), std::move(options));
    }
};

}  // namespace lumeth::testing
