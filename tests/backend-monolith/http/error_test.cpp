/*
 * Pins the exact bytes that errors, success flags and server-sent events put on the wire. An
 * AppError pairs a kind with a message; the kind settles status, code and message prefix, and
 * into_response turns them into a JSON body. Internal errors are the exception, as their message
 * is kept from the client. Comparisons are on whole strings, so a change in member order or
 * spacing fails here too.
 */
#include <gtest/gtest.h>

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/message.h"

namespace lumeth::http {
namespace {

TEST(AppError, KindsMapToStatusCodeAndBody) {
    using K = AppError::Kind;
    struct Case {
        K kind;
        const char* message;
        unsigned status;
        const char* body;
    };
    // Both Internal rows expect the same body, whether or not a message was given. The last row
    // checks escaping: quote, backslash and newline are escaped, while é stays as raw UTF-8.
    const Case cases[] = {
        {K::NotFound, "User has no vault", 404,
         R"({"error":{"code":"NOT_FOUND","message":"Resource not found: User has no vault"}})"},
        {K::BadRequest, "", 400, R"({"error":{"code":"BAD_REQUEST","message":"Bad request: "}})"},
        {K::Unauthorized, "Invalid token", 401,
         R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid token"}})"},
        {K::Forbidden, "no", 403, R"({"error":{"code":"FORBIDDEN","message":"Forbidden: no"}})"},
        {K::Conflict, "c", 409, R"({"error":{"code":"CONFLICT","message":"Conflict: c"}})"},
        {K::Internal, "Database error: disk I/O error", 500,
         R"({"error":{"code":"INTERNAL_ERROR","message":"An internal error occurred"}})"},
        {K::Internal, "", 500, R"({"error":{"code":"INTERNAL_ERROR","message":"An internal error occurred"}})"},
        {K::ServiceUnavailable, "s", 503,
         R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"Service unavailable: s"}})"},
        {K::PayloadTooLarge, "p", 413, R"({"error":{"code":"PAYLOAD_TOO_LARGE","message":"Payload too large: p"}})"},
        {K::UnsupportedMediaType, "u", 415,
         R"({"error":{"code":"UNSUPPORTED_MEDIA_TYPE","message":"Unsupported media type: u"}})"},
        {K::TooManyRequests, "t", 429, R"({"error":{"code":"TOO_MANY_REQUESTS","message":"Too many requests: t"}})"},
        {K::BadGateway, "b", 502, R"({"error":{"code":"BAD_GATEWAY","message":"Bad gateway: b"}})"},
        {K::BadRequest, "say \"hi\"\\\nnow é", 400,
         "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"Bad request: say \\\"hi\\\"\\\\\\nnow é\"}}"},
    };
    for (const auto& c : cases) {
        AppError e(c.kind, c.message);
        Response r = into_response(e);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("content-type"), "application/json");
    }
}

// display gives the prefixed text, debug the kind with the quoted message.
TEST(AppError, DisplayDebugAndStatusTriple) {
    AppError e = AppError::unauthorized("User not found");
    EXPECT_EQ(e.display(), "Unauthorized: User not found");
    EXPECT_EQ(e.debug(), "Unauthorized(\"User not found\")");
    EXPECT_EQ(api_error_status(AppError::payload_too_large("x")),
              std::make_tuple(std::uint16_t{413}, std::string("PAYLOAD_TOO_LARGE"), std::string("Payload too large: x")));
    // The triple hides internal details just as the response body does.
    EXPECT_EQ(api_error_status(AppError::internal("secret detail")),
              std::make_tuple(std::uint16_t{500}, std::string("INTERNAL_ERROR"),
                              std::string("An internal error occurred")));
}

// False is an ordinary answer with status 200; only an error in place of the flag changes the
// status, here to 404.
TEST(AppError, SuccessFlagAnswers) {
    EXPECT_EQ(success_json_response(true).body, R"({"success":true})");
    Response f = success_json_response(false);
    EXPECT_EQ(f.status, 200u);
    EXPECT_EQ(f.body, R"({"success":false})");
    Response e = success_json_response(std::unexpected(AppError::not_found("Project not found")));
    EXPECT_EQ(e.status, 404u);
}

TEST(ServerSentEvents, EventFormatting) {
    // Each line of the data needs its own data field, and \r\n counts as one break, so three lines
    // come out. The blank line ends the event.
    EXPECT_EQ(format_sse_event("token", "a\nb\r\nc"), "event: token\ndata: a\ndata: b\ndata: c\n\n");
    // The third argument puts data before the event name.
    EXPECT_EQ(format_sse_event("job_update", "{}", true), "data: {}\nevent: job_update\n\n");
    // An empty name drops the event line, but empty data still gets its data line.
    EXPECT_EQ(format_sse_event("", ""), "data: \n\n");
}

}  // namespace
}  // namespace lumeth::http
