/*
 * Finds or creates the local user that the desktop app acts as, and mints a token for it.
 * mint_desktop_token asks find_or_create_desktop_user, which tries the id file, then a search by
 * e-mail form, and last a new account from ensure_desktop_user. The user table has the final say:
 * an id in the file counts only if a row has it, and the file is rewritten when the user was found
 * another way.
 */
#include "lumeth/desktop/core/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumeth/backend/db/db_error.h"
#include "lumeth/backend/services/accounts.h"
#include "lumeth/desktop/core/app_data.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::desktop {
namespace {

// Replaces the old content. If a failed write leaves the file empty, the next lookup treats it as
// having no id.
Status write_user_id(const std::filesystem::path& path, std::string_view user_id) {
    const std::string context = "Failed to persist desktop user id at " + path.string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(Error(context, Error(std::strerror(errno))));
    auto written = write_all_bytes(fd, user_id);
    ::close(fd);
    if (!written) return std::unexpected(Error(context, written.error()));
    return {};
}

Result<std::optional<DesktopUser>, Error> user_by_id(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db::database_error(conn.error()));
    auto stmt = (*conn)->prepare("SELECT user_id, email FROM user WHERE user_id = ? LIMIT 1");
    if (!stmt) return std::unexpected(db::database_error(stmt.error()));
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(db::database_error(row.error()));
    // The outer result reports a failed query and the inner value whether a row came back. No
    // match is therefore an empty optional, not an error, and the caller can try the next way.
    if (!*row) return std::optional<DesktopUser>{};
    return std::optional<DesktopUser>(DesktopUser{stmt->text(0), stmt->text(1)});
}

// The oldest user whose stored e-mail has the desktop form.
Result<std::optional<DesktopUser>, Error> user_by_desktop_email(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db::database_error(conn.error()));
    // The rowid settles ties in created_at, so repeated starts pick the same user.
    auto stmt = (*conn)->prepare(
        "SELECT user_id, email FROM user WHERE email GLOB ? ORDER BY created_at, rowid LIMIT 1");
    if (!stmt) return std::unexpected(db::database_error(stmt.error()));
    // Eight hex digits, a dash and three more are the twelve characters that desktop_email_for
    // takes from an id, so the two must change together. GLOB is case-sensitive and matches
    // lower-case digits only.
    stmt->bind(1, "desktop+[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f]@" +
                      std::string(kDesktopEmailDomain));
    auto row = stmt->step();
    if (!row) return std::unexpected(db::database_error(row.error()));
    if (!*row) return std::optional<DesktopUser>{};
    return std::optional<DesktopUser>(DesktopUser{stmt->text(0), stmt->text(1)});
}

}  // namespace

// For an id starting "0f8e2c41-7b3d" the local part is "desktop+0f8e2c41-7b3". An id shorter than
// twelve characters is used whole.
std::string desktop_email_for(std::string_view user_id) {
    return "desktop+" + std::string(user_id.substr(0, 12)) + "@" + std::string(kDesktopEmailDomain);
}

Result<DesktopUser, Error> ensure_desktop_user(db::Pool& pool, const std::filesystem::path& dir) {
    DesktopUser user{new_uuid_v4(), {}};
    user.email = desktop_email_for(user.user_id);
    // The password is a random value that is neither returned nor stored in plain form here.
    auto hash = accounts::hash_password(new_uuid_v4());
    if (!hash) return std::unexpected(Error("Failed to hash desktop bootstrap password: " + hash.error().message()));
    auto written = accounts::insert_account(pool, {.user_id = user.user_id,
                                                   .email = user.email,
                                                   .password_hash = std::move(*hash),
                                                   .display_name = "Desktop User",
                                                   .vault_id = new_uuid_v4(),
                                                   .now = now_rfc3339()});
    if (!written) return std::unexpected(db::database_error(written.error().error));
    // Written after the insert, so the file never names an account that could not be stored. If
    // this write fails the account remains, and the next start can find it by its e-mail.
    TRY(write_user_id(dir / kUserIdFile, user.user_id));
    return user;
}

Result<DesktopUser, Error> find_or_create_desktop_user(db::Pool& pool, const std::filesystem::path& dir) {
    const auto path = dir / kUserIdFile;
    std::string id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto text = read_text_file(path);
        // A file that exists but can't be read stops the lookup, so a read problem does not lead
        // to a second user.
        if (!text) return std::unexpected(Error("Failed to read desktop user id at " + path.string(), text.error()));
        id = std::string(trim_white_space(*text));
    }
    if (!id.empty()) {
        // An id without a row falls through to the e-mail search, while a database error returns
        // at once instead of creating an account.
        if (auto found = TRY(user_by_id(pool, id))) return std::move(*found);
    }
    // No usable id: the local user made by an earlier start keeps its notes in view.
    if (auto found = TRY(user_by_desktop_email(pool))) {
        // Lets the next start find this user directly by id.
        TRY(write_user_id(path, found->user_id));
        return std::move(*found);
    }
    return ensure_desktop_user(pool, dir);
}

Result<std::string, Error> mint_desktop_token(db::Pool& pool, const std::filesystem::path& dir,
                                              std::string_view jwt_secret) {
    // May create the account and the id file as a side effect.
    auto user = TRY(find_or_create_desktop_user(pool, dir));
    auto claims = accounts::claims_for(user.user_id, user.email, kDesktopTokenLifetime);
    if (!claims) return std::unexpected(Error("Failed to calculate desktop token expiration"));
    return accounts::encode_token(*claims, jwt_secret);
}

}  // namespace lumeth::desktop
