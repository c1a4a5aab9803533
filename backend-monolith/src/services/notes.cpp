#include "backend-monolith/src/services/notes.h"

namespace lumeth {

Result<VaultAccess, http::AppError> resolve_user_vault_access(db::Pool& pool, const std::string& user_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(http::AppError::database(conn.error().message));
    auto stmt = (*conn)->prepare(
        "SELECT uv.vault_id, uv.role FROM user_vault uv JOIN vault v ON uv.vault_id = v.vault_id WHERE uv.user_id = ? "
        "AND v.deleted_at IS NULL ORDER BY CASE uv.role WHEN 'owner' THEN 0 WHEN 'editor' THEN 1 WHEN 'viewer' THEN "
        "2 ELSE 3 END, uv.rowid ASC, uv.vault_id ASC LIMIT 1");
    if (!stmt) return std::unexpected(http::AppError::database(stmt.error().message));
    stmt->bind_all(user_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(http::AppError::database(row.error().message));
    if (*row) return VaultAccess{stmt->text(0), stmt->text(1)};
    auto exists = (*conn)->exists("SELECT 1 FROM user WHERE user_id = ?", user_id);
    if (!exists) return std::unexpected(http::AppError::database(exists.error().message));
    if (*exists) return std::unexpected(http::AppError::not_found("User has no vault"));
    return std::unexpected(http::AppError::unauthorized("User not found"));
}

Result<std::string, http::AppError> resolve_user_vault(db::Pool& pool, const std::string& user_id) {
    auto access = resolve_user_vault_access(pool, user_id);
    if (!access) return std::unexpected(std::move(access).error());
    return std::move(access->vault_id);
}

Result<std::string, http::AppError> resolve_writable_vault(db::Pool& pool, const std::string& user_id) {
    auto access = resolve_user_vault_access(pool, user_id);
    if (!access) return std::unexpected(std::move(access).error());
    if (access->role == "viewer")
        return std::unexpected(http::AppError::forbidden("Viewers cannot change this vault"));
    return std::move(access->vault_id);
}

}  // namespace lumeth
