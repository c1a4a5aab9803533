// Which vault a caller works in, and the membership questions other areas ask of the
// accounts' vault tables: the caller's vault (the first live vault by role, owners first),
// its role there, whether a user is a member, and the member who acts for a vault.
// Functions take the shared pool; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth {

// The caller's vault id. NotFound "User has no vault" when the user has no live vault,
// Unauthorized "User not found" when the user does not exist.
Result<std::string, AppError> resolve_user_vault(db::Pool& pool, const std::string& user_id);

struct VaultAccess {
    std::string vault_id;
    std::string role;  // "owner", "editor" or "viewer"
};
// The same resolution, also giving the caller's role in that vault.
Result<VaultAccess, AppError> resolve_user_vault_access(db::Pool& pool, const std::string& user_id);
// The vault for a handler that writes vault content: a viewer is refused with Forbidden.
Result<std::string, AppError> resolve_writable_vault(db::Pool& pool, const std::string& user_id);

// True when `user_id` is a member of `vault_id` (any role).
Result<bool, AppError> is_vault_member(db::Pool& pool, const std::string& user_id, const std::string& vault_id);
// The vault's first owner by row order; none when it has no owner.
Result<std::optional<std::string>, AppError> vault_owner(db::Pool& pool, const std::string& vault_id);
// The same on a caller's connection (its transaction, if one is open).
Result<std::optional<std::string>, AppError> vault_owner(db::Connection& conn, const std::string& vault_id);
// The vault's member with the strongest role (owner, then editor, then viewer); none when
// it has no member.
Result<std::optional<std::string>, AppError> vault_member_by_role(db::Pool& pool, const std::string& vault_id);
// The vault's first member, owners first, then by row order; none when it has none.
Result<std::optional<std::string>, AppError> first_vault_member(db::Pool& pool, const std::string& vault_id);

}  // namespace lumeth
