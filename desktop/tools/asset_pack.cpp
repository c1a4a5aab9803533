// lumeth-asset-pack: turns a directory of built frontend files into the compiled-in asset
// table. Every file (except the build's ".vite" bookkeeping directory) is compressed with
// Brotli into one blob; a generated C++ file embeds the blob and declares the table with
// its hash index and the content security policy derived from the boot page's inline
// scripts (their SHA-256 hashes).
//
//   lumeth-asset-pack DIST OUT.cpp OUT.bin FUNCTION
//
// FUNCTION is the name of the generated accessor, `const lumeth::desktop::AssetTable&
// lumeth::desktop::FUNCTION()`. Exits non-zero with a message on any failure.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/desktop/core/assets.h"
#include "lumeth/desktop/core/csp.h"

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string data;
    std::string compressed;
};

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: lumeth-asset-pack DIST OUT.cpp OUT.bin FUNCTION\n";
        return 2;
    }
    const fs::path dist = fs::absolute(argv[1]);
    const fs::path out_cpp = argv[2];
    const fs::path out_bin = fs::absolute(argv[3]);
    const std::string function = argv[4];

    std::vector<File> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && it->path().filename() == ".vite") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        File f;
        f.key = "/" + fs::relative(it->path(), dist).generic_string();
        if (!read_file(it->path(), f.data)) {
            std::cerr << "lumeth-asset-pack: cannot read " << it->path() << "\n";
            return 1;
        }
        files.push_back(std::move(f));
    }
    if (ec) {
        std::cerr << "lumeth-asset-pack: cannot list " << dist << ": " << ec.message() << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    const auto index = std::find_if(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; });
    if (index == files.end()) {
        std::cerr << "lumeth-asset-pack: " << dist << " has no index.html\n";
        return 1;
    }
    const std::string policy = lumeth::desktop::content_security_policy_for(index->data);

    // Compress on every core; the largest files first.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return files[a].data.size() > files[b].data.size(); });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < count; ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
                File& f = files[order[i]];
                f.compressed = compress(f.data);
                if (f.compressed.empty() && !f.data.empty()) failed = true;
            }
        });
    for (auto& w : workers) w.join();
    if (failed) {
        std::cerr << "lumeth-asset-pack: compression failed\n";
        return 1;
    }

    // The blob and the offsets into it.
    std::string blob;
    std::vector<std::size_t> offsets;
    std::size_t raw_total = 0;
    for (const auto& f : files) {
        offsets.push_back(blob.size());
        blob += f.compressed;
        raw_total += f.data.size();
    }
    // The hash index: a power of two at least twice the entry count.
    std::size_t slots_size = 1;
    while (slots_size < files.size() * 2) slots_size <<= 1;
    std::vector<std::uint32_t> slots(slots_size, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::size_t at = lumeth::desktop::asset_key_hash(files[i].key) & (slots_size - 1);
        while (slots[at] != 0) at = (at + 1) & (slots_size - 1);
        slots[at] = static_cast<std::uint32_t>(i + 1);
    }

    {
        std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
        bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!bin) {
            std::cerr << "lumeth-asset-pack: cannot write " << out_bin << "\n";
            return 1;
        }
    }
    const std::string sym = "lumeth_assets_" + function;
    std::ostringstream cpp;
    cpp << "// Generated by lumeth-asset-pack from " << dist.generic_string() << "; do not edit.\n"
        << "#include \"lumeth/desktop/core/assets.h\"\n\n"
        << "__asm__(\".section .rodata\\n.balign 16\\n.global " << sym << "\\n" << sym << ":\\n.incbin \\\""
        << out_bin.generic_string() << "\\\"\\n.byte 0\\n.previous\\n\");\n"
        << "extern \"C\" const char " << sym << "[];\n\n"
        << "namespace lumeth::desktop {\n\n"
        << "const AssetTable& " << function << "() {\n"
        << "    static const AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        cpp << "        {" << cpp_string(files[i].key) << ", {" << sym << " + " << offsets[i] << ", "
            << files[i].compressed.size() << "}, " << files[i].data.size() << "},\n";
    if (files.empty()) cpp << "        {\"\", {}, 0},\n";
    cpp << "    };\n    static const std::uint32_t slots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) cpp << (i % 16 == 0 ? "\n        " : " ") << slots[i] << ",";
    cpp << "\n    };\n"
        << "    static const AssetTable table{std::span<const AssetEntry>(entries, " << files.size() << "), slots,\n"
        << "                                  " << cpp_string(policy) << "};\n"
        << "    return table;\n}\n\n}  // namespace lumeth::desktop\n";
    const std::string text = cpp.str();
    // Leave an unchanged file alone, so that nothing recompiles needlessly.
    std::string previous;
    if (!read_file(out_cpp, previous) || previous != text) {
        std::ofstream out(out_cpp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            std::cerr << "lumeth-asset-pack: cannot write " << out_cpp << "\n";
            return 1;
        }
    }
    std::cout << "lumeth-asset-pack: " << files.size() << " files, " << raw_total << " bytes, " << blob.size()
              << " compressed\n";
    return 0;
}
