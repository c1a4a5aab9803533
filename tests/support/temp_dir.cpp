/*
 * Creates a uniquely named directory per object and deletes it afterwards; also finds the running
 * executable's directory, unless LUMETH_BIN_DIR names another.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace lumeth::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumeth-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path bin_dir() {
    if (const char* dir = std::getenv("LUMETH_BIN_DIR")) return dir;
    char buf[4096];
    // readlink adds no terminator, so one byte is kept for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return std::filesystem::path(buf).parent_path();
}

}  // namespace lumeth::testing
