#include "lumeth/backend/lib/request_helpers.h"

#include <fmt/format.h>

#include "lumeth/backend/http/message.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/save_base.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth {

llm::LlmRouter router_of(const AppState& state) {
    llm::LlmRouter router(state.providers, state.db, state.jwt_secret);
    router.local_providers_enabled = state.local_providers_enabled;
    return router;
}

Result<void, AppError> max_length_error(std::string_view field, std::string_view value, std::size_t max) {
    if (char_count(value) > max)
        return std::unexpected(
            AppError::bad_request(fmt::format("{} exceeds maximum length of {} characters", field, max)));
    return {};
}

std::optional<std::vector<std::string>> split_comma_list(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return split_trimmed(*value, ',');
}

http::HandlerResult refused_save(const AppError& error, const CurrentAnswer& current) {
    return refused_save(error, current, save_base::is_changed_elsewhere);
}

http::HandlerResult refused_save(const AppError& error, const CurrentAnswer& current, IsRefusal refused) {
    if (!refused(error)) return std::unexpected(error);
    auto stored = current();
    if (!stored) return std::unexpected(std::move(stored).error());
    return http::into_response(error, std::move(*stored));
}

}  // namespace lumeth
