// The application data directory and what lies in it before the database opens: the
// directory itself (private to the user), the start-up lock held for the life of the
// process, and the two secret files (the token signing secret and the credential-cipher
// secret). Shared by the desktop program and the development server. Called from the
// start-up thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lumeth/base/result.h"

namespace lumeth::desktop {

inline constexpr const char* kStartupLockFile = "desktop-startup.lock";
inline constexpr const char* kDatabaseFile = "lumeth.db";
inline constexpr const char* kJwtSecretFile = "desktop-jwt-secret.txt";
inline constexpr const char* kEncryptionSecretFile = "desktop-encryption-secret.txt";
inline constexpr const char* kUserIdFile = "desktop-user-id.txt";

// Creates the directory (and its parents) when missing and makes it private (0700).
Status prepare_data_dir(const std::filesystem::path& dir);

// An exclusive, non-blocking advisory lock on desktop-startup.lock, released when the
// object is destroyed (or the process ends).
class StartupLock {
public:
    ~StartupLock();
    StartupLock(const StartupLock&) = delete;
    StartupLock& operator=(const StartupLock&) = delete;
    int fd() const { return fd_; }

private:
    friend Result<std::unique_ptr<StartupLock>, Error> acquire_startup_lock(const std::filesystem::path& dir,
                                                                            bool* already_held);
    explicit StartupLock(int fd) : fd_(fd) {}
    int fd_;
};

// Takes the lock. When another process holds it, fails and sets *already_held.
Result<std::unique_ptr<StartupLock>, Error> acquire_startup_lock(const std::filesystem::path& dir,
                                                                 bool* already_held = nullptr);

// Reads the secret in `file` (surrounding whitespace removed), or writes a new one
// ("desktop-" + a random UUID) when the file is missing or blank. The file is private
// (0600). A file that exists but cannot be read is replaced, except when `keep_unreadable`
// is set: then it is an error (replacing the encryption secret would make every stored
// provider key undecryptable).
Result<std::string, Error> read_or_create_secret(const std::filesystem::path& dir, const std::string& file,
                                                 const std::string& label, bool keep_unreadable = false);

}  // namespace lumeth::desktop
