// The command line of lumeth-server, shared with its test-build twin lumeth-e2e-server:
// it prepares a data directory the way the desktop program prepares its own (private
// directory, start-up lock, secret files, database), starts the backend and prints one
// line "listening on http://HOST:PORT" once bound. SIGTERM or SIGINT stop it gracefully
// (exit status 0). Call it once, from main.
#pragma once

#include <string_view>

namespace lumeth::desktop {

// Blocks SIGTERM and SIGINT in the calling thread, so that every thread started after it
// inherits the mask and the signals wait for run_server_cli. Call it first in main.
void block_stop_signals();

// Reads "--data-dir DIR [--host 127.0.0.1] [--port 0]" and serves until a stop signal;
// answers the process's exit status (2 for a bad command line, 0 when another instance
// holds the data directory or after a graceful stop, 1 when the backend fails).
int run_server_cli(int argc, char** argv, std::string_view program = "lumeth-server");

}  // namespace lumeth::desktop
