// Vault resolution for authenticated callers: the vault in which a user works (owned
// before edited before viewed, then the oldest membership), with the caller's role, and
// the check that refuses writes to a viewer. Reads the membership tables through the pool.
#pragma once

#include <string>

#include "backend-monolith/src/http/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth {

// The caller's vault id. NotFound "User has no vault" when the user has no live vault,
// Unauthorized "User not found" when the user does not exist.
Result<std::string, http::AppError> resolve_user_vault(db::Pool& pool, const std::string& user_id);

struct VaultAccess {
    std::string vault_id;
    std::string role;  // "owner", "editor" or "viewer"
};
// The same resolution, also giving the caller's role in that vault.
Result<VaultAccess, http::AppError> resolve_user_vault_access(db::Pool& pool, const std::string& user_id);
// The vault for a handler that writes vault content: a viewer is refused with Forbidden.
Result<std::string, http::AppError> resolve_writable_vault(db::Pool& pool, const std::string& user_id);

}  // namespace lumeth
