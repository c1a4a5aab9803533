/*
 * Signs HS256 tokens and turns a bearer header back into verified claims. require_auth takes the
 * token out of the header and hands it to decode_claims, which adds the current time and calls
 * decode_claims_at for the actual checks. Those run in a fixed order: shape, signature, header
 * algorithm, payload members, expiry. sign_hs256 and claims_json are the issuing side and must
 * stay in step with what the decoder accepts. No state is kept between calls; the secret is passed
 * in each time.
 */
#include "lumeth/backend/middleware/auth.h"

#include "lumeth/base/crypto.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::auth {
namespace {

AppError invalid_token() { return AppError::unauthorized("Invalid token"); }
AppError invalid_header() { return AppError::unauthorized("Missing or invalid authorization header"); }

// Far above any token this program signs (a few hundred bytes); a longer one is refused
// before any of it is decoded.
constexpr std::size_t kMaxTokenBytes = 8 * 1024;

// Three non-empty segments of the base64url alphabet, joined by dots.
bool has_token_shape(std::string_view token) {
    // For "a.b.c" the two dots each close a non-empty segment and the last segment has length 1,
    // so it passes. "a..c" fails at the second dot because the segment count is 0, and "a.b.c.d"
    // fails when the third dot raises the count above 2.
    if (token.size() > kMaxTokenBytes) return false;
    std::size_t dots = 0, segment = 0;
    for (char c : token) {
        if (c == '.') {
            if (segment == 0 || ++dots > 2) return false;
            segment = 0;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            ++segment;
        } else {
            return false;
        }
    }
    return dots == 2 && segment > 0;
}

// A non-negative JSON integer.
std::optional<std::uint64_t> unsigned_claim(const Json& value) {
    // A fraction such as 1.5, a string such as "12" and a negative number all give no value, so
    // the caller refuses the token instead of rounding or wrapping.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

Result<http::Claims, AppError> decode_claims(std::string_view token, std::string_view secret) {
    // The clock is read only here; decode_claims_at takes the time as an argument, so its verdict
    // depends on its inputs alone.
    return decode_claims_at(token, secret, now_epoch_seconds());
}

Result<http::Claims, AppError> decode_claims_at(std::string_view token, std::string_view secret,
                                                      std::int64_t now) {
    // Size and shape first, then the signature: nothing of a token that was not signed
    // with our secret reaches the JSON reader.
    if (!has_token_shape(token)) return std::unexpected(invalid_token());
    // The shape check guarantees exactly two dots, so neither find can miss and the three views
    // below are non-empty.
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    const std::string_view header_b64 = token.substr(0, first);
    const std::string_view payload_b64 = token.substr(first + 1, second - first - 1);
    const std::string_view signature_b64 = token.substr(second + 1);

    if (!base64url_decode(signature_b64)) return std::unexpected(invalid_token());
    // The signature covers the encoded header, the dot and the encoded payload exactly as
    // received, the same text sign_hs256 signs. Comparing encoded forms also means that only the
    // spelling our encoder produces can match.
    const std::string expected =
        base64url_encode(hmac_sha256_raw(secret, token.substr(0, second)));
    if (!constant_time_equal(expected, signature_b64)) return std::unexpected(invalid_token());

    auto header_text = base64url_decode(header_b64);
    if (!header_text) return std::unexpected(invalid_token());
    auto header = parse_json(*header_text);
    if (!header || !header->is_object()) return std::unexpected(invalid_token());
    // Only HS256 is accepted, since that is the one algorithm computed above; a signed token
    // naming another is still refused.
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256")
        return std::unexpected(invalid_token());

    auto payload_text = base64url_decode(payload_b64);
    if (!payload_text) return std::unexpected(invalid_token());
    auto payload = parse_json_document(*payload_text);
    if (!payload || !payload->value.is_object()) return std::unexpected(invalid_token());
    const Json& p = payload->value;
    // A repeated member would make the claim depend on which copy the reader keeps, so the token
    // is refused before any of these is looked up.
    for (const char* member : {"/sub", "/email", "/exp", "/iat", "/aud"})
        if (payload->duplicates.count(member)) return std::unexpected(invalid_token());

    http::Claims claims;
    auto sub = p.find("sub");
    auto email = p.find("email");
    auto exp = p.find("exp");
    auto iat = p.find("iat");
    if (sub == p.end() || !sub->is_string() || email == p.end() || !email->is_string() || exp == p.end() ||
        iat == p.end())
        return std::unexpected(invalid_token());
    auto exp_value = unsigned_claim(*exp);
    auto iat_value = unsigned_claim(*iat);
    if (!exp_value || !iat_value) return std::unexpected(invalid_token());
    // There is no audience here to compare with, so the mere presence of the member, even as null,
    // refuses the token.
    if (p.contains("aud")) return std::unexpected(invalid_token());
    // An exp of INT64_MAX or above skips the comparison, as it has no smaller signed value to
    // compare, and counts as not expired. Otherwise the token holds while exp is at least now
    // minus the leeway; equality still passes.
    if (*exp_value < static_cast<std::uint64_t>(INT64_MAX) &&
        static_cast<std::int64_t>(*exp_value) < now - kExpiryLeewaySeconds)
        return std::unexpected(invalid_token());

    claims.sub = sub->get<std::string>();
    claims.email = email->get<std::string>();
    claims.exp = *exp_value;
    claims.iat = *iat_value;
    return claims;
}

Result<http::Claims, AppError> require_auth(const http::Headers& headers, std::string_view secret) {
    auto value = headers.get("authorization");
    if (!value) return std::unexpected(invalid_header());
    // Only tab and printable ASCII may appear; anything else gives the header error rather than
    // the token error.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(invalid_header());
    // Seven is the length of "bearer " with its space, matched in any letter case. A second space
    // would stay in the token and fail the shape check.
    if (value->size() < 7 || !ascii_iequals(value->substr(0, 7), "bearer ")) return std::unexpected(invalid_header());
    return decode_claims(value->substr(7), secret);
}

// The header is signed as given: the caller must put "alg": "HS256" in it, or decode_claims_at
// will refuse the result.
std::string sign_hs256(const Json& header, const Json& payload, std::string_view secret) {
    std::string signing_input = base64url_encode(dump_json(header)) + "." + base64url_encode(dump_json(payload));
    std::string signature = base64url_encode(hmac_sha256_raw(secret, signing_input));
    return signing_input + "." + signature;
}

Json claims_json(const http::Claims& claims) {
    // These are the four members decode_claims_at requires; adding an "aud" here would make every
    // token built from it unreadable.
    Json j = Json::object();
    j["sub"] = claims.sub;
    j["email"] = claims.email;
    j["exp"] = claims.exp;
    j["iat"] = claims.iat;
    return j;
}

}  // namespace lumeth::auth
