// Front matter figures: the time and the peak resident memory that reading one markdown
// file (parse_markdown_note) takes for front matters built to be costly (a tag directive
// whose prefix every tagged node repeats, tag directives by the thousand, aliases of a large
// anchored text as keys and as tags, brackets and block lines by the megabyte, deep
// nesting, alias and merge-key fan-outs) and for legitimate ones of the same size (block
// scalars of flow-looking rows, with an indentation indicator, carriage returns or a
// verbatim tag). Each file is read in a child process, so its peak is its own; the figure
// is that peak above the child's level before the read. The last column says whether the
// reading is the expected one: the title and tags of a legitimate file, the file's name
// for a hostile one. Prints a table; run by scripts/bench.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lumeth/backend/services/local_vault/markdown.h"
#include "resident_memory.h"
#include "support/yaml_fan_out.h"

using namespace lumeth;
using bench::reset_peak;
using bench::status_kib;
using testing::alias_fan_out;
using testing::merge_fan_out;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string file(std::string_view front) { return "---\n" + std::string(front) + "\n---\nbody"; }

struct Shape {
    std::string name;
    std::string content;
    std::size_t tags;  // a legitimate file keeps the title "Kept" and this many tags; 0 for a hostile one,
                       // which is titled by the file's name
};

std::vector<Shape> shapes() {
    const std::string tags = "tags: [a, b]\n";
    std::vector<Shape> out;

    std::string tagged =
        "%TAG !e! tag:example.com,2000:" + std::string(20 * 1024, 'p') + ":\n--- \ntitle: Tagged\ntags: [";
    for (int i = 0; i < 24'000; ++i) tagged += i ? ", !e!a" : "!e!a";
    out.push_back({"tag directive, 24k tagged items", file(tagged + "]"), 0});

    std::string alias_keys = "title: Kept\n" + tags + "big: &big " + std::string(kMiB, 'x') + "\nl:\n";
    for (int i = 0; i < 2'000; ++i) alias_keys += "- *big : 1\n";
    out.push_back({"alias keys of a 1 MB anchor", file(alias_keys), 2});

    std::string tag_aliases = "title: Kept\nbig: &big " + std::string(kMiB, 'x') + "\ntags: [a, b";
    for (int i = 0; i < 40'000; ++i) tag_aliases += ", *big";
    out.push_back({"40k tag aliases of a 1 MB anchor", file(tag_aliases + "]"), 3});

    std::string directives;
    for (int i = 0; i < 40'000; ++i) directives += "%TAG !t" + std::to_string(i) + "! tag:example.com,2000:\n";
    out.push_back({"40k tag directives", file(directives + "---\ntitle: Directed\ntags: [!t1!a]"), 0});

    std::string rows;
    for (int i = 0; i < 12'000; ++i) rows += "    row " + std::to_string(i) + ": [a, b], {c: d}\n";
    out.push_back({"block scalar |2 of flow rows", file("title: Kept\n" + tags + "code: |2\n" + rows), 2});
    out.push_back({"block scalar | of flow rows", file("title: Kept\n" + tags + "code: |\n" + rows), 2});
    std::string cr_rows;
    for (int i = 0; i < 12'000; ++i) cr_rows += "  row " + std::to_string(i) + ": [a, b], {c: d}\r\n";
    out.push_back({"block scalar with carriage returns", file("title: Kept\n" + tags + "code: |\n" + cr_rows), 2});
    out.push_back({"verbatim tag title, flow rows",
                   file("title: !<tag:yaml.org,2002:str> Kept\n" + tags + "code: |\n" + rows), 2});

    const std::size_t ten = 10 * kMiB;
    out.push_back({"10 MiB of [", file("k: " + std::string(ten, '[')), 0});
    out.push_back({"10 MiB of {", file("k: " + std::string(ten, '{')), 0});
    out.push_back({"10 MiB of [{", file("k: " + repeat("[{", ten / 2)), 0});
    out.push_back({"a list never closed", file("tags: [a," + repeat("a,", ten / 2)), 0});
    out.push_back({"block lines nested", file(repeat("- ", ten / 2) + "a"), 0});
    out.push_back({"100k deep flow nesting", file("k: " + std::string(100'000, '[') + std::string(100'000, ']')), 0});
    out.push_back({"100k deep flow mappings", file("k: " + repeat("{a: ", 100'000) + std::string(100'000, '}')), 0});
    out.push_back({"alias fan-out, 9^10", file(alias_fan_out(10) + "title: Kept\n" + tags), 2});
    out.push_back({"merge-key fan-out, 9^10", file(merge_fan_out(10) + "title: Kept\n" + tags), 2});
    return out;
}

}  // namespace

int main() {
    std::printf("%-36s %9s %10s %14s  %s\n", "front matter", "MiB", "seconds", "peak +RSS MiB", "reading");
    for (const Shape& shape : shapes()) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            reset_peak();
            const long before = status_kib("VmRSS");
            const auto start = Clock::now();
            const auto note = local_vault::parse_markdown_note("dir/hostile.md", shape.content, false);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double peak_mib = (status_kib("VmHWM") - before) / 1024.0;
            const bool expected = shape.tags ? note.title == "Kept" && note.tags.size() == shape.tags &&
                                                   note.tags[0] == "a" && note.tags[1] == "b"
                                             : note.title == "hostile" && note.tags.empty();
            std::printf("%-36s %9.2f %10.3f %14.1f  %s (title \"%.20s\", %zu tags)\n", shape.name.c_str(),
                        static_cast<double>(shape.content.size()) / kMiB, seconds, peak_mib,
                        expected ? "as expected" : "UNEXPECTED", note.title.c_str(), note.tags.size());
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    return 0;
}
