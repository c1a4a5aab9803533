// The compiled-in application context: identity, the scheme and origin the pages are
// served under, the updater settings, the default window icon, the asset table and the
// command permission table. Built once at start-up by build_context and read-only after;
// nothing in it comes from disk or the environment at run time. Thread-safe once built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumeth/desktop/core/acl.h"
#include "lumeth/desktop/core/assets.h"
#include "lumeth/base/result.h"

namespace lumeth::desktop {

inline constexpr std::string_view kProductName = "Lumeth";
inline constexpr std::string_view kVersion = "0.1.0";
// Two-letter top-level domain, the maker's name, the product's name: 20 characters.
inline constexpr std::string_view kIdentifier = "io.lumethlabs.lumeth";
inline constexpr std::string_view kPackageName = "lumeth-desktop";
// The private scheme the compiled-in pages are served from, and their origin.
inline constexpr std::string_view kScheme = "lumeth";
inline constexpr std::string_view kOrigin = "lumeth://localhost";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kErrorLabel = "startup-error";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:3001/";

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release text after "-", empty for a release
    auto operator<=>(const SemVer&) const = default;
};
// "1.2.3", "1.2.3-beta.1" (build metadata after "+" ignored); a leading "v" is accepted.
Result<SemVer, Error> parse_semver(std::string_view text);
// Precedence order of semantic versioning (a pre-release sorts before its release).
int compare_semver(const SemVer& a, const SemVer& b);

struct UpdaterSettings {
    // URL templates with {{target}}, {{arch}}, {{current_version}}, {{bundle_type}}.
    std::vector<std::string> endpoints;
    // Base64 of a minisign public-key file (two lines, 114 bytes).
    std::string pubkey;
    std::string windows_install_mode = "passive";
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
    UpdaterSettings updater;
    PackageInfo package;
    const AssetTable* assets = nullptr;
    const PermissionTable* permissions = nullptr;
    // The default window icon: the bytes of icons/32x32.png.
    std::string_view default_icon_png;
};

// Builds the context around the caller's asset table.
Result<AppContext, Error> build_context(const AssetTable& assets);

// The updater's target and architecture keys of this build ("linux", "x86_64" or
// "aarch64") and its package kind ("bin": the program's own executable file).
std::string_view updater_target();
std::string_view updater_arch();
std::string_view updater_bundle_type();

}  // namespace lumeth::desktop
