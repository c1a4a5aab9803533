// lumeth-helper: the program's own child process for work that must not run inside the
// backend. It parses one PDF or DOCX file (a crash or a runaway parse ends this process,
// never the backend), or starts an outside program under the limits it was given.
//
//   lumeth-helper [--as BYTES] [--cpu SECONDS] [--fsize BYTES] pdf FILE
//   lumeth-helper [--as BYTES] [--cpu SECONDS] [--fsize BYTES] docx FILE [MAX_PART_BYTES]
//   lumeth-helper [--as BYTES] [--cpu SECONDS] [--fsize BYTES] run PROGRAM [ARGS...]
//
// The limits are set on this process first (and so hold for the program it starts); core
// dumps are always off. A parse writes "ok\n" and the text, or "error\n" and the failure
// text, to standard output and exits 0. `run` replaces this process with PROGRAM (an
// absolute path); when that fails it writes the reason to standard error and exits 127.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/document_text/docx_text.h"
#include "lumeth/backend/document_text/pdf_markdown.h"

namespace {

bool parse_number(std::string_view text, unsigned long long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    return ::setrlimit(resource, &limit) == 0;
}

int usage() {
    std::fputs("usage: lumeth-helper [--as BYTES] [--cpu SECONDS] [--fsize BYTES] (pdf FILE | docx FILE [MAX] | run "
               "PROGRAM [ARGS...])\n",
               stderr);
    return 2;
}

void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int answer(const lumeth::Result<std::string, std::string>& outcome) {
    write_all(outcome ? "ok\n" + *outcome : "error\n" + outcome.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    set_limit(RLIMIT_CORE, 0, 0);
    int i = 1;
    while (i + 1 < argc && std::string_view(argv[i]).starts_with("--")) {
        const std::string_view flag = argv[i];
        unsigned long long value = 0;
        if (!parse_number(argv[i + 1], value)) return usage();
        bool ok = true;
        if (flag == "--as")
            ok = set_limit(RLIMIT_AS, value, value);
        else if (flag == "--cpu")
            ok = set_limit(RLIMIT_CPU, value, value + 1);  // SIGXCPU first, SIGKILL a second later
        else if (flag == "--fsize")
            ok = set_limit(RLIMIT_FSIZE, value, value);
        else
            return usage();
        if (!ok) {
            std::fprintf(stderr, "lumeth-helper: cannot set %s: %s\n", argv[i], std::strerror(errno));
            return 2;
        }
        i += 2;
    }
    if (i >= argc) return usage();
    const std::string_view command = argv[i];
    if (command == "pdf" && i + 1 < argc) return answer(lumeth::document_text::extract_pdf_markdown(argv[i + 1]));
    if (command == "docx" && i + 1 < argc) {
        unsigned long long max = lumeth::document_text::kMaxDocumentXmlBytes;
        if (i + 2 < argc && !parse_number(argv[i + 2], max)) return usage();
        return answer(lumeth::document_text::extract_docx_text(argv[i + 1], static_cast<std::size_t>(max)));
    }
    if (command == "run" && i + 1 < argc) {
        std::vector<char*> args(argv + i + 1, argv + argc);
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::fprintf(stderr, "lumeth-helper: cannot run %s: %s\n", args[0], std::strerror(errno));
        return 127;
    }
    return usage();
}
