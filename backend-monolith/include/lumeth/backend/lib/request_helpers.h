// Small helpers every handler shares: trimming optional text fields, checking a text's
// length in characters, reading comma-separated query values, and the answer of a save
// refused as built on an older state. Pure functions but for the read they are handed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/router.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"

namespace lumeth::llm {
class LlmRouter;
}  // namespace lumeth::llm

namespace lumeth {

struct AppState;

// The model router of a handler: the app's pool, registry and secret, with its
// local-providers switch.
llm::LlmRouter router_of(const AppState& state);

// The session a request's path names (its `session_id` parameter).
inline SessionId session_id_of(const http::Request& request) { return SessionId(request.param("session_id")); }

// The output a request's path names (its `output_id` parameter).
inline DocId output_id_of(const http::Request& request) { return DocId(request.param("output_id")); }

using lumeth::trim_optional;  // absent, empty and blank give absent; otherwise trimmed (Unicode White_Space)

// BadRequest "{field} exceeds maximum length of {max} characters" when `value` has more
// than `max` characters (Unicode scalar values).
Result<void, AppError> max_length_error(std::string_view field, std::string_view value, std::size_t max);

// Splits at commas, trims each piece, drops empty pieces; absent stays absent.
std::optional<std::vector<std::string>> split_comma_list(const std::optional<std::string>& value);

// The item as its GET route answers it now.
using CurrentAnswer = std::function<Result<Json, AppError>()>;

// The failure of a save that may name the state it builds on. The service's refusal of a
// save built on an older state (save_base::is_changed_elsewhere) is answered 409 with the
// usual error body and one more member, `current`: what `current` reads (its own failure is
// answered instead, as when the item is gone meanwhile). Any other error passes on as it is.
http::HandlerResult refused_save(const AppError& error, const CurrentAnswer& current);

// The same for a save whose service words its refusal in its own terms, which its callers
// already know (an entity's revision mismatch): `refused` tells that refusal from any other
// failure, and the message stays as the service gave it.
using IsRefusal = bool (*)(const AppError&);
http::HandlerResult refused_save(const AppError& error, const CurrentAnswer& current, IsRefusal refused);

}  // namespace lumeth
