// Accounts: sign-up (each account gets a personal vault it owns), sign-in, the current
// user and the onboarding flag, with Argon2id password hashes in PHC form and HS256
// bearer tokens. Hashing and verification are slow by design (about 19 MiB and two
// passes each): call them from worker threads, never from I/O threads, and never while
// holding a database connection. At most password_hashing_permits() of them run at once
// in the process; later callers wait their turn. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/services/token_claims.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::accounts {

struct SignupRequest {
    std::string email;
    std::string password;
    std::optional<std::string> display_name;
};
LUMETH_RECORD(SignupRequest, email, password, display_name)

struct SigninRequest {
    std::string email;
    std::string password;
};
LUMETH_RECORD(SigninRequest, email, password)

// The answer of sign-up and sign-in.
struct AuthResponse {
    std::string user_id;
    std::string email;
    std::string token;
};
LUMETH_RECORD(AuthResponse, user_id, email, token)

struct CurrentUserResponse {
    std::string user_id;
    std::string email;
    std::optional<std::string> display_name;  // null when none
    bool onboarding_completed = false;
    std::string preferred_language;
};
LUMETH_RECORD(CurrentUserResponse, user_id, email, display_name, onboarding_completed, preferred_language)

// Seven days: the lifetime of tokens from sign-up and sign-in.
inline constexpr std::chrono::seconds kTokenLifetime{604'800};

// Trimmed of Unicode white space, then fully lower-cased with the root locale.
std::string normalize_email(std::string_view email);

// How many hashes and verifications run at once: the cores, at most kMaxConcurrentHashes.
inline constexpr std::size_t kMaxConcurrentHashes = 4;
std::size_t password_hashing_permits();

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt.
// Failure: Internal "Failed to hash password: {}".
Result<std::string, AppError> hash_password(std::string_view password);
// Recomputes with the algorithm, version, costs and salt recorded in `stored` and compares
// in constant time; anything that does not parse or verify gives false.
bool verify_password(std::string_view password, std::string_view stored);
// A hash of a fixed text, computed once per process, that sign-in verifies against when
// the e-mail has no account, so that case costs as much as a wrong password.
const std::string& timing_dummy_hash();

// The claims of a token issued now for `lifetime`; none when the expiry would leave the
// representable range.
std::optional<Claims> claims_for(std::string_view user_id, std::string_view email, std::chrono::seconds lifetime);
// header.payload.signature with the header {"typ":"JWT","alg":"HS256"} and the claims in
// their member order, signed with the bytes of `secret`.
std::string encode_token(const Claims& claims, std::string_view secret);
// A seven-day token. Failure: Internal "Failed to calculate token expiration".
Result<std::string, AppError> mint_token(std::string_view user_id, std::string_view email,
                                               std::string_view secret);

// The rows of a new account: the user (language 'en', onboarding not completed), its vault
// 'Personal' and the owner membership, all stamped with `now`.
struct NewAccount {
    std::string user_id;
    std::string email;
    std::string password_hash;
    std::optional<std::string> display_name;
    std::string vault_id;
    std::string now;
};

// The step of insert_account that failed, with the database's error.
struct AccountWriteError {
    enum class Step { Begin, User, Vault, Membership, Commit };
    Step step;
    db::DbError error;
};

// Writes the three rows of `account` in one transaction (nothing when a step fails).
Result<void, AccountWriteError> insert_account(db::Pool& pool, const NewAccount& account);

// Validates, hashes, writes the user, the vault 'Personal' and the owner membership in one
// transaction, and mints a token. Failures: BadRequest for the validation rules, Conflict
// "Email already registered", Internal otherwise.
Result<AuthResponse, AppError> sign_up(db::Pool& pool, std::string_view jwt_secret,
                                             const SignupRequest& request);
// Unauthorized "Invalid credentials" for an unknown e-mail and a wrong password alike.
Result<AuthResponse, AppError> sign_in(db::Pool& pool, std::string_view jwt_secret,
                                             const SigninRequest& request);

// Unauthorized "User not found" when the user row is gone.
Result<CurrentUserResponse, AppError> current_user(db::Pool& pool, std::string_view user_id);
// Sets the onboarding flag and stamps updated_at; Unauthorized "User not found" when no
// row changed.
Result<void, AppError> set_onboarding_completed(db::Pool& pool, std::string_view user_id, bool completed);

// The user's language, read on the caller's connection (inside its transaction when it has
// one); none when the user row is gone.
db::DbResult<std::optional<std::string>> preferred_language(db::Connection& conn, std::string_view user_id);
// Sets the user's language and stamps updated_at with `now`, on the caller's connection, so
// that it commits or rolls back with the caller's other writes. False when no row changed.
db::DbResult<bool> set_preferred_language(db::Connection& conn, std::string_view user_id, std::string_view language,
                                          std::string_view now);

}  // namespace lumeth::accounts
