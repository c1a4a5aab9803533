/*
 * Runs document parsers and external programs through a separate helper executable, so that limits
 * and timeouts apply to a child process and not to the backend. Both entry points build the same
 * kind of command line, the helper with its limit flags first and then a command with its
 * arguments, and hand it to proc::run with a stop token. The parse path reads a small text
 * protocol from standard output, while the program path hands back the raw outcome. Replacement
 * paths and timeouts sit in one mutex-guarded object that is consulted only in builds with test
 * seams.
 */
#include "lumeth/backend/services/extraction_helper.h"

#include <mutex>

#include <fmt/format.h>

#include "lumeth/backend/document_text/docx_text.h"
#include "lumeth/base/settings.h"

namespace lumeth::extraction {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// The answer of a parse: the text of a 20 MiB document is far below this.
constexpr std::size_t kMaxParserAnswerBytes = 256u << 20;

struct Overrides {
    std::mutex mutex;
    std::optional<std::filesystem::path> helper;
    std::optional<milliseconds> parser_timeout;
    std::optional<milliseconds> program_timeout;
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

std::filesystem::path effective_helper() {
#if LUMETH_TEST_SEAMS
    std::lock_guard lock(overrides().mutex);
    if (overrides().helper) return *overrides().helper;
#endif
    return helper_path();
}

// The member pointer lets one locked read serve both timeouts. Without test seams the answer is
// always empty, so the value_or defaults of the callers apply.
std::optional<milliseconds> override_of(std::optional<milliseconds> Overrides::*field) {
#if LUMETH_TEST_SEAMS
    std::lock_guard lock(overrides().mutex);
    return overrides().*field;
#else
    (void)field;
    return std::nullopt;
#endif
}

// The helper's command line up to its command: the limits as flags.
std::vector<std::string> helper_argv(const Limits& limits) {
    // For the parser limits this gives the helper's path, then --as 2147483648 --cpu 120 --fsize
    // 1. The timeout has no flag: the callers pass it to proc::run themselves.
    std::vector<std::string> argv{effective_helper().string()};
    auto flag = [&](std::string_view name, std::uint64_t value) {
        // Zero stands for "no limit", so its flag is left out altogether.
        if (value == 0) return;
        argv.emplace_back(name);
        argv.push_back(std::to_string(value));
    };
    flag("--as", limits.address_space_bytes);
    flag("--cpu", limits.cpu_seconds);
    flag("--fsize", limits.file_size_bytes);
    return argv;
}

std::string_view label(DocumentKind kind) { return kind == DocumentKind::Pdf ? "PDF" : "DOCX"; }

}  // namespace

std::filesystem::path helper_path() {
    // The helper is looked for beside the running executable. If the link cannot be read, the bare
    // name is returned without a directory.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::path(kHelperName);
    return exe.parent_path() / kHelperName;
}

Limits parser_limits() {
    // A parse may not write files at all: one byte of file size is the smallest limit.
    return Limits{override_of(&Overrides::parser_timeout).value_or(milliseconds(180'000)), 2 * kGiB, 120, 1};
}

Limits download_limits() {
    return Limits{override_of(&Overrides::program_timeout).value_or(milliseconds(1'800'000)), 0, 0, 2 * kGiB};
}

Limits cutting_limits() {
    return Limits{override_of(&Overrides::program_timeout).value_or(milliseconds(600'000)), 0, 0, 2 * kGiB};
}

// An unexpected result means the run was never started or was cut short by a shutdown, which says
// nothing about the document. A ParseFailure is an ordinary outcome recorded for this document, a
// timeout included.
Result<ParseOutcome, std::string> parse_document(DocumentKind kind, const std::filesystem::path& path,
                                                 std::stop_token stop) {
    const Limits limits = parser_limits();
    proc::RunOptions options;
    options.argv = helper_argv(limits);
    options.argv.emplace_back(kind == DocumentKind::Pdf ? "pdf" : "docx");
    options.argv.push_back(path.string());
    if (kind == DocumentKind::Docx) options.argv.push_back(std::to_string(document_text::kMaxDocumentXmlBytes));
    options.env = std::vector<std::string>{"LC_ALL=C.UTF-8"};
    options.timeout = limits.timeout;
    options.max_stdout_bytes = kMaxParserAnswerBytes;

    auto run = proc::run(options, stop);
    if (!run) return std::unexpected(fmt::format("Failed to start the extraction helper: {}", run.error().message));
    if (run->cancelled) return std::unexpected(std::string("Extraction stopped: the backend is shutting down"));
    if (run->timed_out) return ParseFailure{fmt::format("{} extraction failed: the parser timed out", label(kind))};
    const std::string stopped = fmt::format("{} extraction failed: the parser stopped", label(kind));
    // A cut answer must be refused before its first line is read: it could still begin with "ok"
    // and would pass off part of the text as the whole.
    if (!run->succeeded() || run->stdout_cut) return ParseFailure{stopped};
    // The first line is the verdict and the rest its payload, so "ok\nHello" yields the text
    // Hello. An answer with neither verdict counts as a stopped parser.
    std::string_view answer = run->out;
    if (answer.starts_with("ok\n")) return ParsedText{std::string(answer.substr(3))};
    if (answer.starts_with("error\n")) return ParseFailure{std::string(answer.substr(6))};
    return ParseFailure{stopped};
}

Result<proc::RunOutcome, StartError> run_program(std::string_view name, const std::vector<std::string>& args,
                                                 const Limits& limits, std::stop_token stop) {
    const std::string path_value = setting("PATH").value_or(std::string(kDefaultPath));
    // Resolving the name here reports a missing program before any helper is started. The child's
    // environment then gets the same PATH value that was searched.
    const auto program = proc::find_on_path(name, path_value);
    if (!program) return std::unexpected(StartError{"No such file or directory (os error 2)"});

    proc::RunOptions options;
    options.argv = helper_argv(limits);
    options.argv.emplace_back("run");
    options.argv.push_back(program->string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = proc::current_environment({"PATH=" + path_value});
    options.timeout = limits.timeout;

    auto run = proc::run(options, stop);
    if (!run) return std::unexpected(StartError{fmt::format("{} (os error {})", run.error().message, run.error().code)});
    // The launcher's own refusal: the program could not be started after all.
    constexpr std::string_view kCannotRun = "lumeth-helper: cannot run ";
    // The exit code alone is not enough, since a program that did start may itself end with 127.
    // The prefix, the program's path and two separating characters are cut off to leave the
    // reason.
    if (run->exit_code == 127 && run->err.starts_with(kCannotRun)) {
        std::string_view reason = run->err;
        reason.remove_prefix(kCannotRun.size() + program->string().size() + 2);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
        return std::unexpected(StartError{std::string(reason)});
    }
    // Timeouts, cancellation and failing exit codes are not turned into errors here; the caller
    // has to check the outcome for them.
    return std::move(*run);
}

#if LUMETH_TEST_SEAMS
void set_helper_for_tests(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(overrides().mutex);
    overrides().helper = std::move(path);
}

void set_timeouts_for_tests(std::optional<milliseconds> parser, std::optional<milliseconds> programs) {
    std::lock_guard lock(overrides().mutex);
    overrides().parser_timeout = parser;
    overrides().program_timeout = programs;
}
#endif

}  // namespace lumeth::extraction
