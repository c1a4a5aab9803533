/*
 * Gathers the program's fixed settings into one context and supplies the version arithmetic that
 * goes with them. build_context() copies build-time constants, parses the version and refuses to
 * continue when the version, the window icon or the boot page is unusable, so these faults appear
 * at start and not at first use. Version ordering follows semantic versioning, with build metadata
 * dropped during parsing.
 */
#include "lumeth/desktop/core/config.h"

#include <charconv>

#include "desktop_build_config.h"
#include "lumeth/base/embedded.h"

#ifndef LUMETH_UPDATER_ENDPOINT
#error "LUMETH_UPDATER_ENDPOINT must name the update server's URL template"
#endif
#ifndef LUMETH_UPDATER_PUBKEY
#error "LUMETH_UPDATER_PUBKEY must hold the update signing public key"
#endif

namespace lumeth::embedded {
std::span<const EmbeddedFile> desktop_icons();
}

namespace lumeth::desktop {
namespace {

// Accepts plain decimal digits only: "0" and "10" pass, while "", "01", "+1" and "12a" fail. A
// value too large for unsigned fails too, since from_chars then reports an error.
bool parse_number(std::string_view text, unsigned& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Pre-release identifiers compared by semantic versioning's rules.
int compare_pre(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
    if (a.empty()) return 1;
    if (b.empty()) return -1;
    while (!a.empty() && !b.empty()) {
        const auto ea = a.find('.'), eb = b.find('.');
        const std::string_view ia = a.substr(0, ea), ib = b.substr(0, eb);
        unsigned na = 0, nb = 0;
        const bool num_a = parse_number(ia, na), num_b = parse_number(ib, nb);
        // Numbers compare by value, so "rc.2" comes before "rc.10"; as text the order would be
        // reversed.
        if (num_a && num_b) {
            if (na != nb) return na < nb ? -1 : 1;
        } else if (num_a != num_b) {
            // A numeric identifier ranks below a textual one, so "1" comes before "alpha".
            return num_a ? -1 : 1;
        } else if (ia != ib) {
            return ia < ib ? -1 : 1;
        }
        a = ea == std::string_view::npos ? std::string_view() : a.substr(ea + 1);
        b = eb == std::string_view::npos ? std::string_view() : b.substr(eb + 1);
        // When all shared identifiers are equal, the shorter list ranks lower: "alpha" comes
        // before "alpha.1".
        if (a.empty() != b.empty()) return a.empty() ? -1 : 1;
    }
    return 0;
}

}  // namespace

// Example: "v1.2.3-rc.1+b5" loses the "v" and "+b5", gives "rc.1" as the pre-release, and leaves
// "1.2.3" for the loop. The "+" is cut first so that a dash inside build metadata, as in
// "1.0.0+a-b", is not read as a pre-release.
Result<SemVer, Error> parse_semver(std::string_view text) {
    const std::string original(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    SemVer v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
        if (v.pre.empty()) return std::unexpected(Error("Invalid version `" + original + "`"));
    }
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos) || !parse_number(text.substr(0, dot), *parts[i]))
            return std::unexpected(Error("Invalid version `" + original + "`"));
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return compare_pre(a.pre, b.pre);
}

std::string_view updater_target() { return "linux"; }

std::string_view updater_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

std::string_view updater_bundle_type() { return "bin"; }

// The context keeps a pointer to `assets`, so the table must outlive it.
Result<AppContext, Error> build_context(const AssetTable& assets) {
    AppContext ctx;
    ctx.product_name = std::string(kProductName);
    ctx.version = std::string(kVersion);
    ctx.identifier = std::string(kIdentifier);
    ctx.dev_url = std::string(kDevUrl);
    ctx.frontend_dist = "../frontend/dist";
    ctx.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
    ctx.updater.endpoints = {LUMETH_UPDATER_ENDPOINT};
    ctx.updater.pubkey = LUMETH_UPDATER_PUBKEY;
    ctx.updater.windows_install_mode = "passive";
    ctx.assets = &assets;
    ctx.package.name = std::string(kProductName);
    ctx.package.version = TRY(parse_semver(kVersion));
    ctx.package.crate_name = std::string(kPackageName);
    ctx.permissions = &permission_table();
    const EmbeddedFile* icon = find_embedded(embedded::desktop_icons(), "32x32.png");
    if (!icon) return std::unexpected(Error("The default window icon is missing from the build"));
    ctx.default_icon_png = icon->data;
    // serve_asset() uses this key as its last candidate for every path, so without it an unknown
    // route could not fall back to the boot page.
    if (!find_asset(assets, "/index.html")) return std::unexpected(Error("The asset table has no /index.html"));
    return ctx;
}

}  // namespace lumeth::desktop
