// The desktop's identity: the local user with its personal vault, created on the first
// start and found again through desktop-user-id.txt (or, when that file is missing, empty
// or names a user that is gone, through the local user's stored e-mail form), and the
// desktop token, a one-year bearer token for that user signed with the JWT secret.
// Functions keep no state between calls and may run on any thread; the password hash is
// slow by design (tens of milliseconds).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::desktop {

// The fixed local-only domain of the desktop user's e-mail address (never resolved).
inline constexpr std::string_view kDesktopEmailDomain = "lumeth.invalid";
// 365 days.
inline constexpr std::chrono::seconds kDesktopTokenLifetime{31'536'000};

struct DesktopUser {
    std::string user_id;
    std::string email;
};

// "desktop+" + the first 12 characters of `user_id` + "@" + the local domain.
std::string desktop_email_for(std::string_view user_id);

// Creates the local user, its vault 'Personal' and the owner membership in one
// transaction, then writes the id file.
Result<DesktopUser, Error> ensure_desktop_user(db::Pool& pool, const std::filesystem::path& dir);

// The local user: the one the id file names; else the oldest user with the desktop
// e-mail form (its id is written back to the file); else a new one.
Result<DesktopUser, Error> find_or_create_desktop_user(db::Pool& pool, const std::filesystem::path& dir);

// A new desktop token for the local user (created when none exists).
Result<std::string, Error> mint_desktop_token(db::Pool& pool, const std::filesystem::path& dir,
                                              std::string_view jwt_secret);

}  // namespace lumeth::desktop
