// The backend's side of lumeth-helper, the child process beside the program: parsing a
// stored PDF or DOCX there (a crash, a runaway parse or an exhausted memory limit ends the
// child, never the backend, and is answered as a failed extraction), and starting the
// outside programs (yt-dlp, ffmpeg) through it under a file-size limit, found on the
// search path at each run, each with a time limit that kills its whole process group.
// Calls block their thread; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumeth/base/result.h"
#include "lumeth/base/subprocess.h"

namespace lumeth::extraction {

inline constexpr std::string_view kHelperName = "lumeth-helper";

// lumeth-helper in the directory of the running executable (/proc/self/exe).
std::filesystem::path helper_path();

struct Limits {
    std::chrono::milliseconds timeout;
    std::uint64_t address_space_bytes = 0;  // 0: no limit
    std::uint64_t cpu_seconds = 0;          // 0: no limit
    std::uint64_t file_size_bytes = 0;      // 0: no limit
};

// Parsers: 3 minutes, 2 GiB of address space, 120 s of CPU, no files written.
Limits parser_limits();
// yt-dlp: 30 minutes; ffmpeg: 10 minutes; both at most 2 GiB per file written.
Limits download_limits();
Limits cutting_limits();

enum class DocumentKind { Pdf, Docx };

struct ParsedText {
    std::string text;
};
// A failure of the extraction itself, recorded on the source: the parser's own message,
// or "{PDF|DOCX} extraction failed: the parser stopped" (a crash, a limit, a garbled
// answer) / "... the parser timed out".
struct ParseFailure {
    std::string message;
};
using ParseOutcome = std::variant<ParsedText, ParseFailure>;

// Parses the file in the helper. The error (the job's own failure): the helper cannot be
// started ("Failed to start the extraction helper: {}"), or `stop` fired.
Result<ParseOutcome, std::string> parse_document(DocumentKind kind, const std::filesystem::path& path,
                                                 std::stop_token stop = {});

// An outside program that could not be started: not on the search path ("No such file or
// directory (os error 2)"), or its start failed (the system's reason).
struct StartError {
    std::string message;
};

// Runs `name` (searched in the PATH setting at this call) with `args`, standard input
// from /dev/null, under `limits`. The outcome holds the exit, the streams and whether the
// time limit killed it.
Result<proc::RunOutcome, StartError> run_program(std::string_view name, const std::vector<std::string>& args,
                                                 const Limits& limits, std::stop_token stop = {});

#if LUMETH_TEST_SEAMS
// Test builds only: another helper program (a stub that crashes or hangs), and shorter
// time limits; an absent value restores the default.
void set_helper_for_tests(std::optional<std::filesystem::path> path);
void set_timeouts_for_tests(std::optional<std::chrono::milliseconds> parser,
                            std::optional<std::chrono::milliseconds> programs);
#endif

}  // namespace lumeth::extraction
