#include "desktop/src/core/app_data.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"

namespace lumeth::desktop {
namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

}  // namespace

Status prepare_data_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error("Failed to create the application data directory " + dir.string(), Error(ec.message())));
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(Error("Failed to protect the application data directory " + dir.string(), os_error(errno)));
    return {};
}

StartupLock::~StartupLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<StartupLock>, Error> acquire_startup_lock(const std::filesystem::path& dir, bool* already_held) {
    if (already_held) *already_held = false;
    auto path = dir / kStartupLockFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error("Failed to open startup lock at " + path.string(), os_error(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK && already_held) *already_held = true;
        return std::unexpected(Error("Failed to lock " + path.string(), os_error(err)));
    }
    return std::unique_ptr<StartupLock>(new StartupLock(fd));
}

Result<std::string, Error> read_or_create_secret(const std::filesystem::path& dir, const std::string& file,
                                                 const std::string& label, bool keep_unreadable) {
    const auto path = dir / file;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        bool read_ok = bool(in);
        if (read_ok) {
            content << in.rdbuf();
            read_ok = !in.bad();
        }
        std::string text = content.str();
        if (!read_ok || !is_valid_utf8(text)) {
            std::string reason = !read_ok ? std::string(std::strerror(errno)) : "stream did not contain valid UTF-8";
            if (keep_unreadable)
                return std::unexpected(Error("Failed to read existing " + label + " at " + path.string(), Error(reason)));
            std::cerr << "[desktop] failed to read existing " << label << " at " << path.string() << ": " << reason
                      << "; regenerating" << std::endl;
        } else {
            auto trimmed = trim_white_space(text);
            if (!trimmed.empty()) {
                ::chmod(path.c_str(), 0600);  // tighten a file created elsewhere
                return std::string(trimmed);
            }
        }
    }
    const std::string secret = "desktop-" + new_uuid_v4();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(Error("Failed to persist " + label,
                                     Error("Failed to open secret file at " + path.string(), os_error(errno))));
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    while (written < secret.size()) {
        ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(Error("Failed to persist " + label,
                                         Error("Failed to persist secret file at " + path.string(), os_error(err))));
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return secret;
}

}  // namespace lumeth::desktop
