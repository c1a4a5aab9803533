/*
 * Binds the handlers for usage events, preferences, vault statistics, reindexing and export to
 * their route names. A handler decodes its input if it has any, resolves the caller's vault where
 * the data belongs to one, calls a service and encodes the answer as JSON. TRY ends the handler at
 * the first failure, so the order of the lines decides which error a client sees. The export
 * handler differs in answering with a file.
 */
#include "lumeth/backend/routes/analytics.h"

#include <cstdint>
#include <optional>
#include <string>

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/analytics.h"
#include "lumeth/backend/services/analytics/export.h"
#include "lumeth/backend/services/analytics/statistics.h"
#include "lumeth/backend/services/preferences.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

// The event type arrives as text and is checked in the handler, so an unknown one gets a specific
// message.
struct RecordEventRequest {
    std::string event_type;
    std::optional<Json> metadata;  // absent and null: no metadata
};
LUMETH_RECORD(RecordEventRequest, event_type, metadata)

struct RecordEventResponse {
    // Empty when the service returned no id, that is, when it recorded nothing.
    std::optional<std::string> event_id;
    bool recorded = false;
};
LUMETH_RECORD(RecordEventResponse, event_id, recorded)

struct ActivityQuery {
    // Optional, so a request without it is valid; the bounds are applied in the handler.
    std::optional<std::int32_t> limit;
};
LUMETH_RECORD(ActivityQuery, limit)

struct ReindexResponse {
    std::string job_id;
    std::string message;
};
LUMETH_RECORD(ReindexResponse, job_id, message)

}  // namespace

void bind_analytics_routes(http::Router& router, const AppState& state) {
    // Each handler captures its own copy of the state, so the reference passed in need not outlive
    // the binding.
    router.bind("record_event", [state](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<RecordEventRequest>(request));
        auto type = analytics::parse_event_type(body.event_type);
        // Checked before the vault lookup, so an unknown type is answered with a 400 without any
        // database work.
        if (!type) return std::unexpected(AppError::bad_request("Invalid event_type"));
        const UserId user_id(request.user_id());
        const VaultId vault_id(TRY(resolve_user_vault(*state.db, user_id.str())));
        RecordEventResponse answer;
        // The event type alone picks the recorder. Both take the same arguments and give back an
        // optional id, so the rest of the handler need not know which one ran.
        if (analytics::is_activation_event(*type)) {
            answer.event_id =
                TRY(analytics::record_activation_event(*state.db, user_id, vault_id, *type, body.metadata));
        } else {
            answer.event_id =
                TRY(analytics::record_analytics_event(*state.db, user_id, vault_id, *type, body.metadata));
        }
        // Derived from the id, so the two fields cannot disagree. The status is 201 even when
        // recorded is false; clients have to read the field.
        answer.recorded = answer.event_id.has_value();
        return http::Response::json(encode_json(answer), 201);
    });

    router.bind("get_preferences", [state](http::Request& request) -> http::HandlerResult {
        // Preferences are looked up by user, so no vault is resolved here or in the update below.
        auto preferences = TRY(preferences::get_preferences(*state.db, UserId(request.user_id())));
        return http::Response::json(encode_json(preferences));
    });

    router.bind("update_preferences", [state](http::Request& request) -> http::HandlerResult {
        auto changes = TRY(http::json_body<preferences::PreferenceChanges>(request));
        // The answer is the preferences the service returns after the update, not an echo of the
        // changes sent.
        auto preferences = TRY(preferences::update_preferences(*state.db, UserId(request.user_id()), changes));
        return http::Response::json(encode_json(preferences));
    });

    router.bind("analytics_stats", [state](http::Request& request) -> http::HandlerResult {
        const VaultId vault_id(TRY(resolve_user_vault(*state.db, request.user_id())));
        return http::Response::json(encode_json(TRY(analytics::vault_stats(*state.db, vault_id))));
    });

    router.bind("analytics_activity", [state](http::Request& request) -> http::HandlerResult {
        auto query = TRY(http::query_params<ActivityQuery>(request));
        const VaultId vault_id(TRY(resolve_user_vault(*state.db, request.user_id())));
        // The optional goes in as it is, so a missing limit and one out of range are both settled
        // by the clamp, and the feed gets a plain number.
        const std::int32_t limit = analytics::clamp_activity_limit(query.limit);
        return http::Response::json(encode_json(TRY(analytics::activity_feed(*state.db, vault_id, limit))));
    });

    router.bind("analytics_storage", [state](http::Request& request) -> http::HandlerResult {
        const VaultId vault_id(TRY(resolve_user_vault(*state.db, request.user_id())));
        return http::Response::json(encode_json(TRY(analytics::storage_stats(*state.db, vault_id))));
    });

    router.bind("analytics_quality", [state](http::Request& request) -> http::HandlerResult {
        const VaultId vault_id(TRY(resolve_user_vault(*state.db, request.user_id())));
        return http::Response::json(encode_json(TRY(analytics::quality_metrics(*state.db, vault_id))));
    });

    router.bind("trigger_reindex", [state](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        // The vault id is used twice, in the job's payload and as the queue's own argument; both
        // must name the same vault.
        auto job_id = TRY(jobs::enqueue_job(*state.db, jobs::ReindexVault{vault_id}, vault_id));
        // The status is 202 because the work has only been queued; the job id is what the client
        // gets to refer to it.
        return http::Response::json(encode_json(ReindexResponse{std::move(job_id), "Reindex job queued"}), 202);
    });

    router.bind("export_vault", [state](http::Request& request) -> http::HandlerResult {
        const VaultId vault_id(TRY(resolve_user_vault(*state.db, request.user_id())));
        // The export is written to disk first, in a spool directory derived from the files
        // directory, so a failure while writing still becomes an ordinary error response.
        auto file = TRY(analytics::write_vault_export(*state.db, vault_id, analytics::export_spool_directory(state.files_dir)));
        // Handed over as a temporary file, so the response takes charge of the path from here on.
        return http::Response::temporary_file(std::move(file.path), "application/json");
    });
}

}  // namespace lumeth
