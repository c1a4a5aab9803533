/*
 * Finds, fetches and installs a new release of the program. check stores the newer release in
 * found_, download fetches it and fills package_ once the signature has been verified, and install
 * swaps the executable for those bytes. The three steps must run in that order, and each holds
 * mutex_ for its whole length, network time included. A check that gets an answer drops any
 * package already downloaded, so package_ belongs to the release in found_.
 */
#include "lumeth/desktop/core/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumeth/base/unicode.h"
#include "lumeth/desktop/core/app_data.h"
#include "lumeth/desktop/core/http_fetch.h"
#include "lumeth/desktop/core/minisign.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/percent.h"
#include "lumeth/base/time.h"

namespace lumeth::desktop {
namespace {

std::optional<std::string> string_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Json update_info_json(const UpdateInfo& info) {
    Json out = Json::object();
    out["version"] = info.version;
    out["currentVersion"] = info.current_version;
    out["date"] = info.pub_date ? Json(*info.pub_date) : Json(nullptr);
    out["body"] = info.notes ? Json(*info.notes) : Json(nullptr);
    return out;
}

// Fills the placeholders with percent-encoded option values: with target "linux" and arch
// "x86_64", the path "/{{target}}/{{arch}}" becomes "/linux/x86_64". Braces that were already
// percent-encoded in the endpoint are matched too, in upper or lower case hex.
std::string expand_endpoint(std::string_view endpoint, const UpdaterOptions& options) {
    std::string url(endpoint);
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", net::percent_encode(options.current_version, net::EncodeSet::Unreserved)},
        {"target", net::percent_encode(options.target, net::EncodeSet::Unreserved)},
        {"arch", net::percent_encode(options.arch, net::EncodeSet::Unreserved)},
        {"bundle_type", net::percent_encode(options.bundle_type, net::EncodeSet::Unreserved)},
    };
    for (const auto& [name, value] : values) {
        url = replace_all(url, "{{" + std::string(name) + "}}", value);
        url = replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
        url = replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return url;
}

// There are three outcomes: an error, an empty optional when the release is not newer, or the
// update. Errors with kNoReleaseText let check go on to the next endpoint; the ones about a
// missing platform, url or signature end it.
Result<std::optional<UpdateInfo>, Error> read_release(std::string_view body, const UpdaterOptions& options) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::unexpected(Error(std::string(kNoReleaseText)));
    const Json& release = *parsed;
    auto version_text = string_member(release, "version");
    if (!version_text) return std::unexpected(Error(std::string(kNoReleaseText)));
    auto version = parse_semver(*version_text);
    if (!version) return std::unexpected(Error(std::string(kNoReleaseText), version.error()));
    auto current = TRY(parse_semver(options.current_version));

    UpdateInfo info;
    info.version = *version_text;
    // The shown version loses one leading "v", so "v1.4.0" is reported as "1.4.0".
    if (info.version.starts_with('v')) info.version.erase(0, 1);
    info.current_version = options.current_version;
    info.notes = string_member(release, "notes");
    if (auto date = string_member(release, "pub_date")) {
        if (!parse_rfc3339(*date)) return std::unexpected(Error(std::string(kNoReleaseText), Error("invalid pub_date")));
        info.pub_date = *date;
    }
    // A record without "platforms" describes a single package, with url and signature at its top
    // level.
    const Json* package = &release;
    if (auto platforms = release.find("platforms"); platforms != release.end()) {
        if (!platforms->is_object()) return std::unexpected(Error(std::string(kNoReleaseText)));
        // The more specific key goes first: target "linux", arch "x86_64" and bundle type "deb"
        // try "linux-x86_64-deb", then "linux-x86_64".
        const std::string keys[] = {options.target + "-" + options.arch + "-" + options.bundle_type,
                                    options.target + "-" + options.arch};
        package = nullptr;
        for (const auto& key : keys)
            if (auto it = platforms->find(key); it != platforms->end() && it->is_object()) {
                package = &*it;
                break;
            }
        if (!package)
            return std::unexpected(Error("None of the fallback platforms `" + keys[0] + "` or `" + keys[1] +
                                         "` were found in the response `platforms` object"));
    }
    auto url = string_member(*package, "url");
    if (!url) return std::unexpected(Error("the `url` field was not set on the updater response"));
    auto signature = string_member(*package, "signature");
    if (!signature) return std::unexpected(Error("the `signature` field was not set on the updater response"));
    info.url = *url;
    info.signature = *signature;
    // Compared last, so a record that lacks its url or signature is an error even when its version
    // is not newer. An equal version counts as no update.
    if (compare_semver(*version, current) <= 0) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>(std::move(info));
}

Result<std::optional<UpdateInfo>, Error> Updater::check(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::lock_guard lock(mutex_);
    if (options_.settings.endpoints.empty()) return std::unexpected(Error("Updater does not have any endpoints set."));
    std::optional<Error> last;
    for (const auto& endpoint : options_.settings.endpoints) {
        const std::string url = expand_endpoint(endpoint, options_);
        // This returns instead of trying the next endpoint, so one endpoint without https ends the
        // check.
        if (!url.starts_with("https://")) return std::unexpected(Error(std::string(kInsecureEndpointText)));
        FetchRequest request;
        request.url = url;
        request.headers.emplace_back("Accept", "application/json");
        for (const auto& header : headers) request.headers.push_back(header);
        request.timeout = options_.check_timeout;
        request.https_only = true;
        request.ca_pem = options_.ca_pem;
        // At most 1 MiB (1,048,576 bytes) for the release record.
        request.max_body = 1 << 20;
        auto response = fetch(request);
        if (!response) {
            last = response.error();
            continue;
        }
        // Status 204 is the server's answer for "no update"; it has no body to read, and what an
        // earlier check found is forgotten.
        if (response->status == 204) {
            found_.reset();
            package_.reset();
            return std::optional<UpdateInfo>{};
        }
        if (response->status < 200 || response->status >= 300) {
            last = Error("the update server answered with status " + std::to_string(response->status));
            continue;
        }
        auto release = read_release(response->body, options_);
        if (!release) {
            // A record that lacks what this build needs ends the check with its own text.
            if (release.error().message() != kNoReleaseText) return std::unexpected(release.error());
            last = release.error();
            continue;
        }
        // *release may be an empty optional, which clears found_ and makes a later download fail
        // with its "check first" text. The package is dropped because it was verified for the
        // earlier release.
        found_ = *release;
        package_.reset();
        return *release;
    }
    // Reached when every endpoint failed in a way that allowed the next to be tried; the last
    // failure becomes the cause.
    return std::unexpected(last ? Error(std::string(kNoReleaseText), *last) : Error(std::string(kNoReleaseText)));
}

Status Updater::download() {
    std::lock_guard lock(mutex_);
    if (!found_) return std::unexpected(Error("No update is available to download; check for updates first"));
    // This url comes from the release record and not from the settings, so it needs its own https
    // test.
    if (!found_->url.starts_with("https://")) return std::unexpected(Error(std::string(kInsecureEndpointText)));
    FetchRequest request;
    request.url = found_->url;
    request.headers.emplace_back("Accept", "application/octet-stream");
    request.timeout = options_.download_timeout;
    request.follow_https_redirects = true;
    request.https_only = true;
    request.ca_pem = options_.ca_pem;
    request.max_body = std::size_t(1) << 30;
    auto response = fetch(request);
    if (!response) return std::unexpected(Error("Failed to download the update", response.error()));
    if (response->status < 200 || response->status >= 300)
        return std::unexpected(Error("Failed to download the update: the server answered with status " +
                                     std::to_string(response->status)));
    // package_ is set after the signature matches and nowhere else, so install can rely on it
    // holding verified bytes. A failed download leaves an earlier package for the same release in
    // place.
    auto key = TRY(parse_minisign_public_key(options_.settings.pubkey));
    TRY(verify_minisign(key, found_->signature, response->body));
    package_ = std::move(response->body);
    return {};
}

Status Updater::install() {
    std::lock_guard lock(mutex_);
    if (!package_) return std::unexpected(Error("No verified update has been downloaded; download it first"));
    // When the replacement fails, package_ and found_ stay as they are, so install can be tried
    // again without a new download.
    TRY(replace_executable(options_.install_path, *package_));
    package_.reset();
    found_.reset();
    return {};
}

// Takes no lock itself because both steps do. The mutex is free between them, so a check that
// finishes there drops the package and install reports that none was downloaded.
Status Updater::download_and_install() {
    TRY(download());
    return install();
}

// Writes the bytes to a new file beside the target and renames it over the target. The rename is
// atomic within one file system, so the target's name leads to the whole old file or the whole new
// one; a running process keeps the old file open.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes) {
    const std::string cannot = "Cannot install the update: " + target.string() + " cannot be replaced by this user";
    if (target.empty()) return std::unexpected(Error("Cannot install the update: the program's own file is unknown"));
    // The rename itself needs write permission on the directory alone, so the file's own
    // permission is asked for here. A target that does not exist fails too.
    if (::access(target.c_str(), W_OK) != 0) return std::unexpected(Error(cannot, Error(std::strerror(errno))));
    const auto temp = target.parent_path() / ("." + target.filename().string() + ".update-" + new_uuid_v4().substr(0, 8));
    // O_EXCL refuses a name that already exists, symbolic links included, so no other file is
    // overwritten.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(Error(cannot, Error(std::strerror(errno))));
    auto written = write_all_bytes(fd, bytes);
    // fsync puts the data on disk before the rename makes it the program. fchmod is needed because
    // the umask cuts the mode given to open: with umask 077, 0755 would become 0700.
    if (written && (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0)) written = std::unexpected(Error(std::strerror(errno)));
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(Error("Cannot install the update: writing " + temp.string() + " failed", written.error()));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(Error(cannot, Error(std::strerror(err))));
    }
    return {};
}

}  // namespace lumeth::desktop
