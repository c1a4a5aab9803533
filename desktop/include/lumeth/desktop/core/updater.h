// The updater: asks the update server for a release newer than this build, downloads its
// package, verifies the package's minisign signature with the compiled-in public key, and
// installs it by replacing the program's own executable file (when the user may write
// it). One Updater per process; its methods may be called from any thread, one at a time
// per step (a mutex serialises them).
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumeth/desktop/core/config.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::desktop {

inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoReleaseText = "Could not fetch a valid release JSON from the remote";

struct UpdaterOptions {
    UpdaterSettings settings;
    std::string current_version;
    std::string target;       // "linux"
    std::string arch;         // "x86_64", "aarch64"
    std::string bundle_type;  // "bin"
    // The file an install replaces: the program's own executable.
    std::filesystem::path install_path;
    // A PEM bundle trusted instead of the system's (tests).
    std::optional<std::string> ca_pem;
    std::chrono::milliseconds check_timeout{30'000};
    std::chrono::milliseconds download_timeout{600'000};
};

// A release newer than this build.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// The JSON the frontend receives for an available update.
Json update_info_json(const UpdateInfo& info);

// The endpoint with its placeholders replaced (literal and percent-encoded forms).
std::string expand_endpoint(std::string_view endpoint, const UpdaterOptions& options);

// Reads a release record: none when its version is not newer; an error when it lacks
// what this build needs.
Result<std::optional<UpdateInfo>, Error> read_release(std::string_view body, const UpdaterOptions& options);

class Updater {
public:
    explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}

    const UpdaterOptions& options() const { return options_; }

    // None: no newer release. `headers` go with the request.
    Result<std::optional<UpdateInfo>, Error> check(const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Downloads the package of the last check and verifies its signature.
    Status download();
    // Replaces the executable with the verified package.
    Status install();
    Status download_and_install();

private:
    UpdaterOptions options_;
    std::mutex mutex_;
    std::optional<UpdateInfo> found_;
    std::optional<std::string> package_;  // verified bytes
};

// Writes `bytes` beside `target` and renames it over `target` (mode 0755). Fails clearly
// when the user may not replace the file.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);

}  // namespace lumeth::desktop
