// Feature flags: rows of `feature_flag`, written only by migrations. A flag is off for
// everyone, on for listed users or vaults, on for a stable percentage of users or vaults
// (djb2 buckets), or on for all. Every evaluation reads the row afresh; nothing is cached.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth::feature_flags {

// The flag that switches session memory, session compounding and their start-up backfill.
inline constexpr std::string_view kSessionCompounding = "session_compounding_enabled";

struct FeatureFlag {
    std::string flag_id;
    std::string name;
    std::optional<std::string> description;
    bool enabled = false;
    std::int32_t rollout_percentage = 0;
    std::vector<std::string> allowed_users;   // NULL or not a JSON array of strings: empty
    std::vector<std::string> allowed_vaults;  // the same
    std::string created_at;
    std::string updated_at;
};

// The row of `flag_id`, none without one. Failure: Internal "Database error: {}".
Result<std::optional<FeatureFlag>, AppError> load_feature_flag(db::Pool& pool, std::string_view flag_id);

// Whether the flag is on for this user and vault; false without a row.
Result<bool, AppError> flag_is_enabled(db::Pool& pool, std::string_view flag_id,
                                             const std::optional<std::string>& user_id,
                                             const std::optional<std::string>& vault_id);

// The rollout bucket (0 to 99) of a key: djb2 over its bytes on wrapping 64-bit integers.
std::uint64_t rollout_bucket(std::string_view key);

}  // namespace lumeth::feature_flags
