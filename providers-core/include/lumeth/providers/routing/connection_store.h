// The stored provider connections (`provider_connection`): what the settings write when a
// user configures, replaces or removes a provider. Routing reads the same rows when it
// builds a user's providers, and the token refresh writes renewed subscription tokens
// into them. Functions take the shared pool; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::llm {

struct ConnectionWrite {
    std::string provider_id;
    std::string auth_method;  // api_key, oauth or local_endpoint
    std::string scope = "user";
    std::string config_json;
    std::optional<std::string> secret_encrypted_json;
    std::optional<std::string> expires_at;
};

// Inserts the row, or replaces credential, settings and expiry of the row of the same
// (user, provider, scope) and makes it active again; its id and creation time stay.
db::DbResult<void> upsert_connection(db::Pool& pool, const UserId& user, const ConnectionWrite& row);
// Every row of the user for that provider, in all scopes, becomes 'disabled'.
db::DbResult<void> disable_connection(db::Pool& pool, const UserId& user, std::string_view provider_id);
// The same, and the stored tokens and their expiry are dropped with it (a subscription
// that is disconnected keeps no credential behind).
db::DbResult<void> disable_connection_clearing_secret(db::Pool& pool, const UserId& user,
                                                      std::string_view provider_id);

// One active row of a user among the given providers: its provider and the account id of
// its settings (config_json $.account_id), in the order the database returns them.
struct ActiveConnectionAccount {
    std::string provider_id;
    std::optional<std::string> account_id;
};
db::DbResult<std::vector<ActiveConnectionAccount>> active_connection_accounts(db::Pool& pool, const UserId& user,
                                                                              std::string_view first_provider,
                                                                              std::string_view second_provider);

}  // namespace lumeth::llm
