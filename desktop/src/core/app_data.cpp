/*
 * Prepares the files the desktop program keeps for one user: the data directory, the start-up
 * lock, the database file's permissions and the stored secrets. The directory has to exist before
 * the rest, since opening a file creates the file but not its parents. The lock should be held
 * before secrets are read or created, because two processes doing that at once could each write a
 * different one. Failures come back as nested errors, the outer naming the step and the inner the
 * system's reason.
 */
#include "lumeth/desktop/core/app_data.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"

namespace lumeth::desktop {
namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

}  // namespace

// An empty or relative XDG_DATA_HOME is ignored. With HOME "/home/u" and identifier "x" the result
// is "/home/u/.local/share/x". Nothing is created here.
Result<std::filesystem::path, Error> resolve_app_data_dir(std::string_view identifier) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / std::string(identifier);
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        // A user without an entry gives return code 0 and a null result, hence both tests.
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty())
        return std::unexpected(Error("Failed to resolve app data dir", Error("no home directory is known")));
    return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
}

Status prepare_data_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(Error("Failed to create app data dir", Error(dir.string() + ": " + ec.message())));
    // Needed even after creation: the umask shapes a new directory's mode, and an existing one
    // keeps its own. Parents created on the way are not tightened.
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(Error("Failed to create app data dir", Error(dir.string() + ": " + std::strerror(errno))));
    return {};
}

// Closing the descriptor releases the lock. The file stays on disk, so its presence says nothing
// about a running instance.
StartupLock::~StartupLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<StartupLock>, Error> acquire_startup_lock(const std::filesystem::path& dir, bool* already_held) {
    if (already_held) *already_held = false;
    auto path = dir / kStartupLockFile;
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, and with it the
    // lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(Error("Failed to open desktop startup lock at " + path.string(), os_error(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may overwrite errno.
        int err = errno;
        ::close(fd);
        // Only EWOULDBLOCK means another holder; other failures leave the flag false.
        if (err == EWOULDBLOCK && already_held) *already_held = true;
        return std::unexpected(Error("Failed to lock desktop startup file at " + path.string(), os_error(err)));
    }
    return std::unique_ptr<StartupLock>(new StartupLock(fd));
}

// Call this before the process opens the database: closing any descriptor of a file drops the
// POSIX record locks the process has on it.
Status make_database_private(const std::filesystem::path& path) {
    auto failed = [&](const std::filesystem::path& file, int err) {
        return std::unexpected(Error("Failed to make the database file private", Error(file.string() + ": " + std::strerror(err))));
    };
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failed(path, errno);
    // The mode given to open applies only to a file it creates, so an existing one is tightened
    // here.
    const int rc = ::fchmod(fd, 0600);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return failed(path, err);
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path companion = path.string() + suffix;
        // The companions may not exist yet, so ENOENT is no failure.
        if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT) return failed(companion, errno);
    }
    return {};
}

std::string sanitize_path_text(const std::filesystem::path& path) { return sanitize_utf8(path.string()); }

Result<std::string, Error> read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return std::unexpected(Error("stream did not contain valid UTF-8"));
    return text;
}

// A write may take only part: if 4 of 10 bytes go out, the next round offers the other 6. The
// descriptor stays open for the caller to close.
Status write_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// An unreadable file is an error when keep_unreadable is set; otherwise it is logged and replaced.
// A file with only white space counts as holding no secret.
Result<std::string, Error> read_or_create_secret(const std::filesystem::path& dir, const std::string& file,
                                                 const std::string& label, bool keep_unreadable) {
    const auto path = dir / file;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto text = read_text_file(path);
        if (!text) {
            if (keep_unreadable)
                return std::unexpected(Error("Failed to read existing " + label + " at " + path.string(), text.error()));
            std::cerr << "[desktop] failed to read existing " << label << " at " << path.string() << ": "
                      << text.error().chain() << "; regenerating" << std::endl;
        } else {
            // Trimming keeps a trailing newline out of the secret; the file's text is left as it
            // is.
            auto trimmed = trim_white_space(*text);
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
    auto written = write_all_bytes(fd, secret);
    ::close(fd);
    if (!written)
        return std::unexpected(Error("Failed to persist " + label,
                                     Error("Failed to persist secret file at " + path.string(), written.error())));
    return secret;
}

}  // namespace lumeth::desktop
