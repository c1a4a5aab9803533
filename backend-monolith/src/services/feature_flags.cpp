/*
 * Decides whether a feature is on for a user or a vault, reading the flag's row from the database
 * on each call. A disabled or unknown flag is off; otherwise the allow lists are tried first, and
 * then a percentage rollout that hashes the user or vault id into one of 100 buckets.
 */
#include "lumeth/backend/services/feature_flags.h"

#include <algorithm>

#include "lumeth/backend/db/db_error.h"
#include "lumeth/base/json.h"

namespace lumeth::feature_flags {
namespace {

// A JSON array of strings; anything else reads as an empty list.
std::vector<std::string> id_list(const std::optional<std::string>& text) {
    if (!text) return {};
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& item : *parsed) {
        // One entry of another type discards the whole list, not just that entry.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// The hash wraps on overflow, which is well defined for unsigned numbers, so a key keeps its
// bucket across runs. For "a" it is 5381 * 33 + 97 = 177670, hence bucket 70.
std::uint64_t rollout_bucket(std::string_view key) {
    std::uint64_t hash = 5381;
    for (unsigned char byte : key) hash = hash * 33 + byte;
    return hash % 100;
}

Result<std::optional<FeatureFlag>, AppError> load_feature_flag(db::Pool& pool, std::string_view flag_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::database(db::database_error_text(conn.error())));
    auto stmt = (*conn)->prepare(
        "SELECT flag_id, name, description, enabled, rollout_percentage, allowed_users, allowed_vaults, created_at, "
        "updated_at FROM feature_flag WHERE flag_id = ?");
    if (!stmt) return std::unexpected(AppError::database(db::database_error_text(stmt.error())));
    stmt->bind_all(flag_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(AppError::database(db::database_error_text(row.error())));
    // A missing row is not an error: the caller gets an empty optional.
    if (!*row) return std::optional<FeatureFlag>{};
    return FeatureFlag{.flag_id = stmt->text(0),
                       .name = stmt->text(1),
                       .description = stmt->optional_text(2),
                       .enabled = stmt->int64(3) != 0,
                       .rollout_percentage = static_cast<std::int32_t>(stmt->int64(4)),
                       .allowed_users = id_list(stmt->optional_text(5)),
                       .allowed_vaults = id_list(stmt->optional_text(6)),
                       .created_at = stmt->text(7),
                       .updated_at = stmt->text(8)};
}

Result<bool, AppError> flag_is_enabled(db::Pool& pool, std::string_view flag_id,
                                             const std::optional<std::string>& user_id,
                                             const std::optional<std::string>& vault_id) {
    auto flag = TRY(load_feature_flag(pool, flag_id));
    if (!flag || !flag->enabled) return false;
    if (user_id && contains(flag->allowed_users, *user_id)) return true;
    if (vault_id && contains(flag->allowed_vaults, *vault_id)) return true;
    if (flag->rollout_percentage > 99) return true;
    // This has to precede the cast below, where a negative percentage would become a huge unsigned
    // number.
    if (flag->rollout_percentage <= 0) return false;
    // The flag id is not part of the key, so a user has the same bucket for every flag. With
    // neither id the key is "default", bucket 54, so such calls are on from 55 percent upwards.
    const std::string_view key = user_id ? std::string_view(*user_id) : vault_id ? std::string_view(*vault_id) : "default";
    return rollout_bucket(key) < static_cast<std::uint64_t>(flag->rollout_percentage);
}

}  // namespace lumeth::feature_flags
