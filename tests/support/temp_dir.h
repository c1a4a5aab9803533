// A fresh directory under the system temporary directory, removed with its contents when
// the object is destroyed. Test helper.
#pragma once

#include <filesystem>
#include <string>

namespace lumeth::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The directory of the test executables (where vec0.so lies).
std::filesystem::path bin_dir();

}  // namespace lumeth::testing
