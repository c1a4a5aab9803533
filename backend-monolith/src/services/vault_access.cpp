/*
 * Answers which vault a user works in and which users belong to a vault, by querying user_vault.
 * The resolve functions build on one another: resolve_user_vault_access picks a single vault and
 * role, and the other two narrow that answer to a vault id. Database failures are returned as
 * errors, distinct from a lookup that finds nothing.
 */
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {

Result<VaultAccess, AppError> resolve_user_vault_access(db::Pool& pool, const std::string& user_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // The join leaves out deleted vaults. The strongest role wins, then the lowest rowid: a viewer
    // entry at rowid 3 loses to an editor entry at rowid 9.
    auto stmt = (*conn)->prepare(
        "SELECT uv.vault_id, uv.role FROM user_vault uv JOIN vault v ON uv.vault_id = v.vault_id WHERE uv.user_id = ? "
        "AND v.deleted_at IS NULL ORDER BY CASE uv.role WHEN 'owner' THEN 0 WHEN 'editor' THEN 1 WHEN 'viewer' THEN "
        "2 ELSE 3 END, uv.rowid ASC, uv.vault_id ASC LIMIT 1");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(user_id);
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    // Column order must match the SELECT: vault id first, then role.
    if (*row) return VaultAccess{stmt->text(0), stmt->text(1)};
    // Without a row, a second query separates the two causes: a known user with no live vault gets
    // not_found, an unknown user gets unauthorized.
    auto exists = (*conn)->exists("SELECT 1 FROM user WHERE user_id = ?", user_id);
    if (!exists) return lumeth::database_error(exists.error());
    if (*exists) return std::unexpected(AppError::not_found("User has no vault"));
    return std::unexpected(AppError::unauthorized("User not found"));
}

Result<std::string, AppError> resolve_user_vault(db::Pool& pool, const std::string& user_id) {
    auto access = resolve_user_vault_access(pool, user_id);
    if (!access) return std::unexpected(std::move(access).error());
    return std::move(access->vault_id);
}

Result<std::string, AppError> resolve_writable_vault(db::Pool& pool, const std::string& user_id) {
    auto access = resolve_user_vault_access(pool, user_id);
    if (!access) return std::unexpected(std::move(access).error());
    // Since stronger roles sort first, "viewer" here means the user is neither owner nor editor of
    // any live vault.
    if (access->role == "viewer")
        return std::unexpected(AppError::forbidden("Viewers cannot change this vault"));
    return std::move(access->vault_id);
}

// Membership in any role counts; the role itself is not examined.
Result<bool, AppError> is_vault_member(db::Pool& pool, const std::string& user_id, const std::string& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto member = (*conn)->exists("SELECT 1 FROM user_vault WHERE user_id = ? AND vault_id = ?", user_id, vault_id);
    if (!member) return lumeth::database_error(member.error());
    return *member;
}

Result<std::optional<std::string>, AppError> vault_owner(db::Pool& pool, const std::string& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return vault_owner(**conn, vault_id);
}

// For callers that already hold a connection; the pool overload delegates here. If a vault has
// several owners, the lowest rowid decides.
Result<std::optional<std::string>, AppError> vault_owner(db::Connection& conn, const std::string& vault_id) {
    auto owner = conn.query_text(
        "SELECT user_id FROM user_vault WHERE vault_id = ? AND role = 'owner' ORDER BY rowid LIMIT 1", vault_id);
    if (!owner) return lumeth::database_error(owner.error());
    return *owner;
}

// Ranks members by role alone; rowid plays no part, so the query sets no order between two members
// of equal role.
Result<std::optional<std::string>, AppError> vault_member_by_role(db::Pool& pool, const std::string& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto member = (*conn)->query_text(
        "SELECT user_id FROM user_vault WHERE vault_id = ? "
        "ORDER BY CASE role WHEN 'owner' THEN 1 WHEN 'editor' THEN 2 WHEN 'viewer' THEN 3 ELSE 4 END LIMIT 1",
        vault_id);
    if (!member) return lumeth::database_error(member.error());
    return *member;
}

// Only the owner gets priority; everyone else ranks by rowid. In a vault without an owner, a
// viewer at rowid 5 comes before an editor at rowid 8, where vault_member_by_role would choose the
// editor.
Result<std::optional<std::string>, AppError> first_vault_member(db::Pool& pool, const std::string& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto member = (*conn)->query_text(
        "SELECT user_id FROM user_vault WHERE vault_id = ? "
        "ORDER BY CASE role WHEN 'owner' THEN 0 ELSE 1 END, rowid ASC LIMIT 1",
        vault_id);
    if (!member) return lumeth::database_error(member.error());
    return *member;
}

}  // namespace lumeth
