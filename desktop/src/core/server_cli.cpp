/*
 * Runs the backend as a command-line server until SIGTERM or SIGINT arrives. Both signals are
 * blocked before any thread starts, so later threads inherit the mask and a signal stays pending
 * until sigwait takes it. In between, the data directory is prepared and the backend is started on
 * the prepared pool. The exit status is 2 for bad usage, 1 when preparation or start fails, and 0
 * after a stop or when another instance holds the data directory.
 */
#include "lumeth/desktop/core/server_cli.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "lumeth/backend/lib/backend.h"
#include "lumeth/base/http_client.h"
#include "lumeth/base/memory.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/unicode.h"
#include "lumeth/desktop/core/startup.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::desktop {
namespace {

struct CommandLine {
    std::string data_dir;
    std::string host = "127.0.0.1";
    std::string port = "0";
};

// Options come as pairs of flag and value. An unknown flag, a flag with nothing after it or an
// empty data directory gives nullopt; a repeated flag keeps its last value.
std::optional<CommandLine> parse(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string* target = arg == "--data-dir" ? &line.data_dir
                              : arg == "--host"   ? &line.host
                              : arg == "--port"   ? &line.port
                                                  : nullptr;
        if (!target || i + 1 >= argc) return std::nullopt;
        *target = argv[++i];
    }
    if (line.data_dir.empty()) return std::nullopt;
    return line;
}

// Shared by the blocking and by sigwait, since waiting for a signal that is not blocked would let
// its default action end the process.
sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// LUMETH_LOCAL_VAULT_ENABLED, read as the local-providers switch is: on for "1", "on",
// "yes" or "true" (ASCII case folded), off when unset.
bool local_vault_enabled_from_env() {
    auto value = setting("LUMETH_LOCAL_VAULT_ENABLED");
    if (!value) return false;
    const std::string_view trimmed = trim_white_space(*value);
    return trimmed == "1" || ascii_iequals(trimmed, "on") || ascii_iequals(trimmed, "yes") ||
           ascii_iequals(trimmed, "true");
}

}  // namespace

int run_server_cli(int argc, char** argv, std::string_view program) {
    block_stop_signals();
    configure_allocator();
    net::http::global_init();  // before any thread uses libcurl
    const auto line = parse(argc, argv);
    if (!line) {
        std::cerr << "usage: " << program << " --data-dir DIR [--host 127.0.0.1] [--port 0]\n";
        return 2;
    }

    auto prepared = prepare_backend_environment(line->data_dir);
    if (!prepared) {
        std::cerr << prepared.error().chain() << std::endl;
        return prepared.error().duplicate_instance ? 0 : 1;
    }

    BackendConfig config;
    config.database_path = prepared->database_path.string();
    config.files_dir = (prepared->data_dir / "data" / "files").string();
    config.jwt_secret = prepared->jwt_secret;
    config.host = line->host;
    config.port = line->port;
    config.local_providers_enabled = llm::local_providers_enabled_from_env();  // as the registry reads it
    config.local_vault_enabled = local_vault_enabled_from_env();
    // Port 0 lets the system pick a port, so the address that was really bound is known here and
    // not from the options. std::endl flushes, so a reader on a pipe gets it at once.
    auto backend = start_backend(config, prepared->pool, [](const BoundAddress& bound) {
        std::cout << "listening on http://" << bound.address << std::endl;
    });
    if (!backend) {
        std::cerr << "Embedded backend failed: " << backend.error().chain() << std::endl;
        return 1;
    }

    const sigset_t stop_signals = stop_signal_set();
    int received = 0;
    sigwait(&stop_signals, &received);
    std::cerr << "stopping on " << strsignal(received) << std::endl;
    // Armed before the shutdown begins, so a stop that hangs still ends the process, with status
    // 1.
    limit_shutdown_time([](const std::string& text) { std::cerr << text << std::endl; });
    if (auto stopped = shut_down_backend(std::move(*backend), prepared->pool); !stopped)
        std::cerr << stopped.error().chain() << std::endl;
    return 0;
}

}  // namespace lumeth::desktop
