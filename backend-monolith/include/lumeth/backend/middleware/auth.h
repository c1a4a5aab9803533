// Bearer tokens: HS256 JSON Web Tokens signed with the backend's JWT secret. The check
// that admits a request to a protected route (the Authorization header, "Bearer " in any
// letter case, then the token) and the signing used by the account routes and the desktop
// shell. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/message.h"
#include "lumeth/base/json.h"

namespace lumeth::auth {

// Seconds of tolerance on the expiry check.
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

// Verifies a token and reads its claims. Any failure is Unauthorized "Invalid token".
Result<http::Claims, AppError> decode_claims(std::string_view token, std::string_view secret);
// The same against a given clock reading (seconds since the Unix epoch).
Result<http::Claims, AppError> decode_claims_at(std::string_view token, std::string_view secret,
                                                      std::int64_t now_seconds);
// The bearer check of a request: reads the first Authorization header and verifies it.
Result<http::Claims, AppError> require_auth(const http::Headers& headers, std::string_view secret);

// header.payload.signature with HMAC-SHA-256 under the bytes of `secret`; the header and
// payload objects are written compactly in their member order.
std::string sign_hs256(const Json& header, const Json& payload, std::string_view secret);
// The claims as a JSON object: sub, email, exp, iat.
Json claims_json(const http::Claims& claims);

}  // namespace lumeth::auth
