#include "lumeth/backend/services/accounts.h"

#include <argon2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "lumeth/backend/db/db_error.h"
#include "lumeth/backend/middleware/auth.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/semaphore.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::accounts {
namespace {


// Argon2id parameters of every hash written here.
constexpr std::uint32_t kIterations = 2;
constexpr std::uint32_t kMemoryKiB = 19'456;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Hashed once per process for sign-ins of unknown e-mails; no account can have it.
constexpr std::string_view kDummyPassword = "lumeth:timing-dummy:1f9d2c7";
static_assert(kDummyPassword.size() == 27);

std::string text_of(const db::DbError& e) { return db::database_error_text(e); }

// A turn at hashing: each hash or verification holds its 19 MiB for its whole run, so a
// burst of sign-ins waits here instead of growing the process by that much per request.
CountingSemaphore::Permit hashing_turn() {
    static const auto gate = std::make_shared<CountingSemaphore>(password_hashing_permits());
    // Never closed and never cancelled: the wait always ends with a permit.
    return *gate->acquire(std::stop_token());
}

std::optional<AppError> validate(std::string_view email, const SignupRequest& request) {
    if (email.empty() || email.find('@') == std::string_view::npos) return AppError::bad_request("Invalid email format");
    const std::string& password = request.password;
    const std::size_t length = char_count(password);
    if (length < 8) return AppError::bad_request("Password must be at least 8 characters");
    if (length > 512) return AppError::bad_request("Password must be at most 512 characters");
    auto is_ascii_letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto is_ascii_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    if (std::none_of(password.begin(), password.end(), is_ascii_letter))
        return AppError::bad_request("Password must contain at least one letter");
    if (std::none_of(password.begin(), password.end(), is_ascii_digit))
        return AppError::bad_request("Password must contain at least one number");
    if (request.display_name && char_count(*request.display_name) > 200)
        return AppError::bad_request("Display name must be at most 200 characters");
    return std::nullopt;
}

AppError sign_up_error(const AccountWriteError& failure) {
    using Step = AccountWriteError::Step;
    const std::string text = text_of(failure.error);
    switch (failure.step) {
        case Step::Begin: return AppError::internal("Failed to begin transaction: " + text);
        case Step::User:
            if (text.find("UNIQUE constraint failed") != std::string::npos)
                return AppError::conflict("Email already registered");
            return AppError::internal("Failed to create user: " + text);
        case Step::Vault: return AppError::internal("Failed to create default vault: " + text);
        case Step::Membership: return AppError::internal("Failed to link user to vault: " + text);
        case Step::Commit: return AppError::internal("Failed to commit transaction: " + text);
    }
    return AppError::internal(text);
}

}  // namespace

std::string normalize_email(std::string_view email) { return to_lower_root(trim_white_space(email)); }

std::size_t password_hashing_permits() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxConcurrentHashes);
}

Result<std::string, AppError> hash_password(std::string_view password) {
    unsigned char salt[kSaltBytes];
    if (RAND_bytes(salt, static_cast<int>(kSaltBytes)) != 1)
        return std::unexpected(AppError::internal("Failed to hash password: the random source failed"));
    std::string encoded(argon2_encodedlen(kIterations, kMemoryKiB, kParallelism, kSaltBytes, kHashBytes, Argon2_id), '\0');
    const auto turn = hashing_turn();
    const int rc = argon2id_hash_encoded(kIterations, kMemoryKiB, kParallelism, password.data(), password.size(), salt,
                                         kSaltBytes, kHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK)
        return std::unexpected(AppError::internal(std::string("Failed to hash password: ") + argon2_error_message(rc)));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool verify_password(std::string_view password, std::string_view stored) {
    argon2_type type;
    if (stored.starts_with("$argon2id$"))
        type = Argon2_id;
    else if (stored.starts_with("$argon2i$"))
        type = Argon2_i;
    else if (stored.starts_with("$argon2d$"))
        type = Argon2_d;
    else
        return false;
    if (stored.find('\0') != std::string_view::npos) return false;
    const std::string encoded(stored);  // NUL-terminated for the library
    const auto turn = hashing_turn();
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

const std::string& timing_dummy_hash() {
    // Initialised once; concurrent first callers wait for the first.
    static const std::string dummy = [] {
        auto hash = hash_password(kDummyPassword);
        return hash ? *hash : std::string("invalid_dummy_password_hash");
    }();
    return dummy;
}

std::optional<Claims> claims_for(std::string_view user_id, std::string_view email, std::chrono::seconds lifetime) {
    const std::int64_t iat = now_epoch_seconds();
    if (iat < 0 || lifetime.count() < 0 || iat > std::numeric_limits<std::int64_t>::max() - lifetime.count())
        return std::nullopt;
    return Claims{.sub = std::string(user_id),
                        .email = std::string(email),
                        .exp = static_cast<std::uint64_t>(iat + lifetime.count()),
                        .iat = static_cast<std::uint64_t>(iat)};
}

std::string encode_token(const Claims& claims, std::string_view secret) {
    Json header = Json::object();
    header["typ"] = "JWT";
    header["alg"] = "HS256";
    return auth::sign_hs256(header, auth::claims_json(claims), secret);
}

Result<std::string, AppError> mint_token(std::string_view user_id, std::string_view email, std::string_view secret) {
    auto claims = claims_for(user_id, email, kTokenLifetime);
    if (!claims) return std::unexpected(AppError::internal("Failed to calculate token expiration"));
    return encode_token(*claims, secret);
}

Result<void, AccountWriteError> insert_account(db::Pool& pool, const NewAccount& account) {
    using Step = AccountWriteError::Step;
    auto failed = [](Step step, db::DbError error) { return std::unexpected(AccountWriteError{step, std::move(error)}); };
    auto conn = pool.acquire();
    if (!conn) return failed(Step::Begin, std::move(conn).error());
    auto& c = **conn;
    auto tx = c.begin_immediate();
    if (!tx) return failed(Step::Begin, std::move(tx).error());
    if (auto r = c.execute("INSERT INTO user (user_id, email, password_hash, display_name, preferred_language, "
                           "onboarding_completed, created_at, updated_at) VALUES (?, ?, ?, ?, 'en', FALSE, ?, ?)",
                           account.user_id, account.email, account.password_hash, account.display_name, account.now,
                           account.now);
        !r)
        return failed(Step::User, std::move(r).error());
    if (auto r = c.execute("INSERT INTO vault (vault_id, name, created_at) VALUES (?, 'Personal', ?)", account.vault_id,
                           account.now);
        !r)
        return failed(Step::Vault, std::move(r).error());
    if (auto r = c.execute("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", account.user_id,
                           account.vault_id);
        !r)
        return failed(Step::Membership, std::move(r).error());
    if (auto r = tx->commit(); !r) return failed(Step::Commit, std::move(r).error());
    return {};
}

Result<AuthResponse, AppError> sign_up(db::Pool& pool, std::string_view jwt_secret, const SignupRequest& request) {
    const std::string email = normalize_email(request.email);
    if (auto invalid = validate(email, request)) return std::unexpected(std::move(*invalid));

    const std::string user_id = new_uuid_v4();
    const std::string password_hash = TRY(hash_password(request.password));
    auto written = insert_account(pool, {.user_id = user_id,
                                         .email = email,
                                         .password_hash = password_hash,
                                         .display_name = request.display_name,
                                         .vault_id = new_uuid_v4(),
                                         .now = now_rfc3339()});
    if (!written) return std::unexpected(sign_up_error(written.error()));

    std::string token = TRY(mint_token(user_id, email, jwt_secret));
    return AuthResponse{.user_id = user_id, .email = email, .token = std::move(token)};
}

Result<AuthResponse, AppError> sign_in(db::Pool& pool, std::string_view jwt_secret, const SigninRequest& request) {
    const std::string email = normalize_email(request.email);
    std::optional<AuthResponse> found;
    std::string stored_hash;
    {
        // The connection goes back before the slow verification.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(AppError::database(text_of(conn.error())));
        auto stmt = (*conn)->prepare("SELECT user_id, email, password_hash FROM user WHERE email = ?");
        if (!stmt) return std::unexpected(AppError::database(text_of(stmt.error())));
        stmt->bind_all(email);
        auto row = stmt->step();
        if (!row) return std::unexpected(AppError::database(text_of(row.error())));
        if (*row) {
            found = AuthResponse{.user_id = stmt->text(0), .email = stmt->text(1), .token = {}};
            stored_hash = stmt->text(2);
        }
    }
    if (!found) {
        (void)verify_password(request.password, timing_dummy_hash());
        return std::unexpected(AppError::unauthorized("Invalid credentials"));
    }
    if (!verify_password(request.password, stored_hash))
        return std::unexpected(AppError::unauthorized("Invalid credentials"));
    found->token = TRY(mint_token(found->user_id, found->email, jwt_secret));
    return std::move(*found);
}

Result<CurrentUserResponse, AppError> current_user(db::Pool& pool, std::string_view user_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::database(text_of(conn.error())));
    auto stmt = (*conn)->prepare(
        "SELECT user_id, email, display_name, onboarding_completed, preferred_language FROM user WHERE user_id = ?");
    if (!stmt) return std::unexpected(AppError::database(text_of(stmt.error())));
    stmt->bind_all(user_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(AppError::database(text_of(row.error())));
    if (!*row) return std::unexpected(AppError::unauthorized("User not found"));
    return db::read_row<CurrentUserResponse>(*stmt);
}

Result<void, AppError> set_onboarding_completed(db::Pool& pool, std::string_view user_id, bool completed) {
    const std::string now = now_rfc3339();
    auto conn = pool.acquire();
    auto failed = [](const db::DbError& e) {
        return AppError::internal("Failed to update onboarding status: " + text_of(e));
    };
    if (!conn) return std::unexpected(failed(conn.error()));
    auto changed = (*conn)->execute("UPDATE user SET onboarding_completed = ?, updated_at = ? WHERE user_id = ?",
                                    completed, now, user_id);
    if (!changed) return std::unexpected(failed(changed.error()));
    if (*changed == 0) return std::unexpected(AppError::unauthorized("User not found"));
    return {};
}

db::DbResult<std::optional<std::string>> preferred_language(db::Connection& conn, std::string_view user_id) {
    return conn.query_text("SELECT preferred_language FROM user WHERE user_id = ?", user_id);
}

db::DbResult<bool> set_preferred_language(db::Connection& conn, std::string_view user_id, std::string_view language,
                                          std::string_view now) {
    auto changed = TRY(conn.execute("UPDATE user SET preferred_language = ?, updated_at = ? WHERE user_id = ?",
                                    language, now, user_id));
    return changed > 0;
}

}  // namespace lumeth::accounts
