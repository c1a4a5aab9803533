// The application data directory and what lies in it before the database opens: the
// directory itself (private to the user), the start-up lock held for the life of the
// process, and the two secret files (the token signing secret and the credential-cipher
// secret). Shared by the desktop program and the development server. Called from the
// start-up thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth::desktop {

inline constexpr const char* kStartupLockFile = "desktop-startup.lock";
inline constexpr const char* kDatabaseFile = "lumeth.db";
inline constexpr const char* kJwtSecretFile = "desktop-jwt-secret.txt";
inline constexpr const char* kEncryptionSecretFile = "desktop-encryption-secret.txt";
inline constexpr const char* kUserIdFile = "desktop-user-id.txt";
inline constexpr const char* kJwtSecretLabel = "desktop JWT secret";
inline constexpr const char* kEncryptionSecretLabel = "desktop encryption secret";

// The per-user data directory named after `identifier`: $XDG_DATA_HOME/<identifier> when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/<identifier> (the home
// directory from the password database when HOME is unset). Fails with "Failed to
// resolve app data dir" when no home directory is known.
Result<std::filesystem::path, Error> resolve_app_data_dir(std::string_view identifier);

// Creates the directory (and its parents) when missing and makes it private (0700),
// tightening one that already exists. Fails with "Failed to create app data dir".
Status prepare_data_dir(const std::filesystem::path& dir);

// An exclusive, non-blocking advisory lock (flock) on desktop-startup.lock, released when
// the object is destroyed (the descriptor is close-on-exec, so a child never holds it).
class StartupLock {
public:
    ~StartupLock();
    StartupLock(const StartupLock&) = delete;
    StartupLock& operator=(const StartupLock&) = delete;

private:
    friend Result<std::unique_ptr<StartupLock>, Error> acquire_startup_lock(const std::filesystem::path& dir,
                                                                            bool* already_held);
    explicit StartupLock(int fd) : fd_(fd) {}
    int fd_;
};

// Takes the lock. When another process holds it, fails and sets *already_held. Errors:
// "Failed to open desktop startup lock at {path}", "Failed to lock desktop startup file
// at {path}", each with the operating system's error as the cause.
Result<std::unique_ptr<StartupLock>, Error> acquire_startup_lock(const std::filesystem::path& dir,
                                                                 bool* already_held = nullptr);

// Makes the database file private (0600) before SQLite opens it: creates it empty when
// missing, and tightens an existing one and its -wal and -shm files (SQLite creates those
// with the database file's mode). Fails with "Failed to make the database file private".
Status make_database_private(const std::filesystem::path& path);

// A path as text, with byte sequences that are not valid UTF-8 replaced.
std::string sanitize_path_text(const std::filesystem::path& path);

// The whole file as UTF-8 text; the error is the operating system's, or the note that
// the content is not valid UTF-8.
Result<std::string, Error> read_text_file(const std::filesystem::path& path);

// Writes all of `bytes` to the descriptor, retrying interrupted writes; the error is the
// operating system's.
Status write_all_bytes(int fd, std::string_view bytes);

// Reads the secret in `file` (surrounding whitespace removed), or writes a new one
// ("desktop-" + a random UUID) when the file is missing or blank. The file is private
// (0600). A file that exists but cannot be read is replaced, except when `keep_unreadable`
// is set: then it is an error (replacing the encryption secret would make every stored
// provider key undecryptable).
Result<std::string, Error> read_or_create_secret(const std::filesystem::path& dir, const std::string& file,
                                                 const std::string& label, bool keep_unreadable = false);

}  // namespace lumeth::desktop
