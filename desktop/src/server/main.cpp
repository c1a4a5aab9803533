// lumeth-server: the backend without the window, for development, tests, benchmarks and
// browser tests (lumeth/desktop/core/server_cli.h).
#include "lumeth/desktop/core/server_cli.h"

int main(int argc, char** argv) { return lumeth::desktop::run_server_cli(argc, argv); }
