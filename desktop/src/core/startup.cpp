#include "lumeth/desktop/core/startup.h"

#include "lumeth/base/cipher.h"
#include "lumeth/base/settings.h"

namespace lumeth::desktop {

Result<PreparedEnvironment, EnvironmentError> prepare_backend_environment(const std::filesystem::path& data_dir,
                                                               const EnvironmentOptions& options) {
    auto done = [&](std::string_view step) {
        if (options.step_done) options.step_done(step);
    };
    PreparedEnvironment env;
    env.data_dir = std::filesystem::absolute(data_dir);
    TRY(prepare_data_dir(env.data_dir));
    done("app_data_dir");

    bool held = false;
    auto lock = acquire_startup_lock(env.data_dir, &held);
    if (!lock) {
        if (held) return std::unexpected(EnvironmentError(Error(kDuplicateInstanceMessage), true));
        return std::unexpected(std::move(lock).error());
    }
    env.lock = std::move(*lock);
    done("startup_lock");

    env.jwt_secret = TRY(read_or_create_secret(env.data_dir, kJwtSecretFile, kJwtSecretLabel));
    done("jwt_secret");

    auto encryption = TRY(read_or_create_secret(env.data_dir, kEncryptionSecretFile, kEncryptionSecretLabel, true));
    set_setting(std::string(kSecretKeyVariable), std::move(encryption));
    done("encryption_secret");

    env.database_path = env.data_dir / kDatabaseFile;
    const std::string database = sanitize_path_text(env.database_path);
    TRY(make_database_private(database));
    env.pool = TRY(db::open_pool_with_retry(database, options.database));
    done("pool+migrations");
    return env;
}

}  // namespace lumeth::desktop
