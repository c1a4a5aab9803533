// Child processes for outside programs and our own helpers: started with posix_spawn (never
// a fork without exec in this threaded process) in a process group of their own, with
// standard input from /dev/null, every other descriptor of ours closed, the signal mask
// and dispositions reset, standard output and standard error read at the same time (each
// up to a cap), and a time limit after which the whole group is killed. Also the search of
// a program name through a PATH value. Each run blocks its calling thread; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/result.h"

namespace lumeth::proc {

struct RunOptions {
    // argv[0] is the program: an absolute path (no search here; see find_on_path).
    std::vector<std::string> argv;
    // The child's environment, "NAME=value" each; none: a copy of this process's.
    std::optional<std::vector<std::string>> env;
    // The whole run, from the start to the exit of the child; then the group is killed.
    std::chrono::milliseconds timeout{60'000};
    // Bytes kept of each stream; the rest is read and dropped (and the cut is reported).
    std::size_t max_stdout_bytes = 16u << 20;
    std::size_t max_stderr_bytes = 1u << 20;
};

struct RunOutcome {
    // The exit status of a child that exited; none when a signal ended it.
    std::optional<int> exit_code;
    std::optional<int> signal;  // the signal that ended it
    bool timed_out = false;     // killed at the time limit
    bool cancelled = false;     // killed because the stop token fired
    bool stdout_cut = false;
    bool stderr_cut = false;
    std::string out;
    std::string err;

    bool succeeded() const { return exit_code && *exit_code == 0; }
};

// Why a child could not be started: the system's error text (strerror) and its errno.
struct SpawnError {
    int code = 0;
    std::string message;
};

// Runs the child to its end (or to the time limit, or until `stop` fires) and gives what it
// left. The child cannot outlive the call: on a time-out or a stop its whole process group
// is killed with SIGKILL and reaped.
Result<RunOutcome, SpawnError> run(const RunOptions& options, std::stop_token stop = {});

// The first executable regular file named `name` in the directories of `path_value` (split
// at ':'; an empty entry means the current directory). None when there is none, or when
// `name` is empty or holds a '/'.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_value);

// The environment of this process, "NAME=value" each, with `overrides` ("NAME=value")
// replacing or adding their names.
std::vector<std::string> current_environment(const std::vector<std::string>& overrides = {});

}  // namespace lumeth::proc
