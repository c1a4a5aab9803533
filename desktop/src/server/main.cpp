// lumeth-server: the backend without the window. It prepares a data directory the way
// the desktop program prepares its own (private directory, start-up lock, secret files,
// database), starts the backend and prints one line "listening on http://HOST:PORT" once
// bound. SIGTERM or SIGINT stop it gracefully (exit status 0). Used for development,
// tests, benchmarks and browser tests.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "lumeth/backend/lib/backend.h"
#include "lumeth/desktop/core/startup.h"
#include "lumeth/base/http_client.h"
#include "lumeth/base/memory.h"
#include "lumeth/base/settings.h"
#include "lumeth/providers/lib/provider.h"

namespace {

void usage() { std::cerr << "usage: lumeth-server --data-dir DIR [--host 127.0.0.1] [--port 0]\n"; }

}  // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by sigwait below; blocked before any thread starts, so
    // that every thread inherits the mask and none of them is killed by the signal.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    lumeth::configure_allocator();
    lumeth::net::http::global_init();  // before any thread uses libcurl
    std::string data_dir, host = "127.0.0.1", port = "0";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--data-dir")
            data_dir = value();
        else if (arg == "--host")
            host = value();
        else if (arg == "--port")
            port = value();
        else {
            usage();
            return 2;
        }
    }
    if (data_dir.empty()) {
        usage();
        return 2;
    }

    auto prepared = lumeth::desktop::prepare_backend_environment(data_dir);
    if (!prepared) {
        std::cerr << prepared.error().chain() << std::endl;
        return prepared.error().duplicate_instance ? 0 : 1;
    }

    lumeth::BackendConfig config;
    config.database_path = prepared->database_path.string();
    config.files_dir = (prepared->data_dir / "data" / "files").string();
    config.jwt_secret = prepared->jwt_secret;
    config.host = host;
    config.port = port;
    config.local_providers_enabled = lumeth::llm::local_providers_enabled_from_env();  // as the registry reads it
    auto backend = lumeth::start_backend(config, prepared->pool, [](const lumeth::BoundAddress& bound) {
        std::cout << "listening on http://" << bound.address << std::endl;
    });
    if (!backend) {
        std::cerr << "Embedded backend failed: " << backend.error().chain() << std::endl;
        return 1;
    }

    int received = 0;
    sigwait(&stop_signals, &received);
    std::cerr << "stopping on " << strsignal(received) << std::endl;
    lumeth::desktop::limit_shutdown_time([](const std::string& line) { std::cerr << line << std::endl; });
    if (auto stopped = lumeth::desktop::shut_down_backend(std::move(*backend), prepared->pool); !stopped)
        std::cerr << stopped.error().chain() << std::endl;
    return 0;
}
