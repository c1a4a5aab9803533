// The settings side of routing: listing, writing and removing a user's routing policies,
// and storing the routing preset. Each write is one statement in its own IMMEDIATE
// transaction; no provider is contacted except by the endpoint checks that building a
// candidate client runs.
#include <fmt/format.h>

#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::llm {
namespace {

LlmError db_error(const db::DbError& e) { return LlmError::provider(e.message); }

LlmError not_available(std::string_view provider) {
    return LlmError::invalid_request(fmt::format("Provider '{}' not available. Configure it first in Settings.", provider));
}

}  // namespace

// Rows come back grouped by task type with the highest priority first, so the first row of a group
// is the one load_routing_policy would pick. A user with no rows gets an empty vector, and a
// database error while stepping drops what was read so far.
Result<std::vector<RoutingPolicy>, LlmError> LlmRouter::list_policies(const UserId& user) const {
    auto conn = db->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto stmt = (*conn)->prepare(
        "SELECT policy_id, user_id, task_type, provider_name, model, priority FROM routing_policy WHERE user_id = ? "
        "ORDER BY task_type, priority DESC");
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    stmt->bind_all(user.str());
    std::vector<RoutingPolicy> policies;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) break;
        auto task = parse_task_type(stmt->text(2));
        // A stored task name that parse_task_type doesn't know is left out; the other rows still
        // reach the caller.
        if (!task) continue;
        policies.push_back(RoutingPolicy{stmt->text(0), stmt->text(1), *task, stmt->text(3), stmt->optional_text(4),
                                         static_cast<std::int32_t>(stmt->int64(5))});
    }
    return policies;
}

// Checks come before the write: the provider must be available to the user or registered, a client
// for it must resolve, and that client must serve the task. A failed check leaves the stored
// policy as it was.
Result<RoutingPolicy, LlmError> LlmRouter::set_policy(const UserId& user, TaskType task, std::string_view provider_id,
                                                      const std::optional<std::string>& model) const {
    // A provider that is only registered can be chosen too. A database error from
    // provider_available still ends the call, even when the provider is registered.
    const bool registered = providers->load()->get(provider_id) != nullptr;
    if (!TRY(provider_available(user, provider_id)) && !registered) return std::unexpected(not_available(provider_id));

    // The client that routing would build now (it is released unused).
    ProviderHandle provider = TRY(resolve_provider_connection(user, provider_id, std::nullopt));
    // An empty handle isn't an error: no connection gave a client, so the registered one stands
    // in. A connection that fails to build has already returned its error above and doesn't reach
    // this fallback.
    if (!provider) provider = providers->load()->get(provider_id);
    if (!provider) return std::unexpected(not_available(provider_id));
    if (!provider_serves_task(*provider, task))
        return std::unexpected(
            LlmError::invalid_request(fmt::format("Provider '{}' does not support '{}' tasks.", provider_id, task_name(task))));
    provider.reset();

    {
        // The block gives the connection back before load_routing_policy acquires its own, so one
        // call doesn't hold two at once.
        auto conn = db->acquire();
        if (!conn) return std::unexpected(db_error(conn.error()));
        auto tx = (*conn)->begin_immediate();
        if (!tx) return std::unexpected(db_error(tx.error()));
        // The priority written is always 0. Setting a task first to provider A and then to B
        // leaves one row at that priority, naming B; it keeps its first policy_id, and the id
        // generated for the second call is dropped.
        auto written = (*conn)->execute(
            "INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name, model, priority) "
            "VALUES (?, ?, ?, ?, ?, 0) ON CONFLICT(user_id, task_type, priority) DO UPDATE SET "
            "provider_name = excluded.provider_name, model = excluded.model",
            new_uuid_v4(), user.str(), task_name(task), provider_id, model);
        if (!written) return std::unexpected(db_error(written.error()));
        if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
    }

    // Read back from the table because the upsert may have kept an older policy_id than the one
    // generated above.
    auto stored = TRY(load_routing_policy(user, task));
    if (!stored) return std::unexpected(LlmError::provider("Failed to retrieve policy after upsert"));
    return std::move(*stored);
}

// Removes the user's rows for the task at every priority, not just the 0 that set_policy writes.
// The row count isn't looked at, so deleting a policy that doesn't exist succeeds too.
Result<void, LlmError> LlmRouter::delete_policy(const UserId& user, TaskType task) const {
    auto conn = db->acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto removed = (*conn)->execute("DELETE FROM routing_policy WHERE user_id = ? AND task_type = ?", user.str(),
                                    task_name(task));
    if (!removed) return std::unexpected(db_error(removed.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
    return {};
}

// The conflict on user_id keeps a user to one preset row: a second call overwrites the preset and
// its time.
Result<void, LlmError> LlmRouter::set_preset(const UserId& user, RoutingPreset preset) const {
    auto fail = [](const db::DbError& e) { return LlmError::provider("Failed to set preset: " + e.message); };
    auto conn = db->acquire();
    if (!conn) return std::unexpected(fail(conn.error()));
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(fail(tx.error()));
    auto written = (*conn)->execute(
        "INSERT INTO user_routing_preset (user_id, preset, updated_at) VALUES (?, ?, ?) ON CONFLICT(user_id) DO "
        "UPDATE SET preset = excluded.preset, updated_at = excluded.updated_at",
        user.str(), preset_name(preset), now_rfc3339());
    if (!written) return std::unexpected(fail(written.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(fail(done.error()));
    return {};
}

}  // namespace lumeth::llm
