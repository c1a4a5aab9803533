// Starting a server-sent-event stream: the exchange runs on a thread of its own, the head
// comes back to the caller, and for status 200 the body flows through an SseReader into a
// bounded channel whose receiving end the caller gets. Used by every streaming client.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "lumeth/base/http_client.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/llm_stream.h"
#include "lumeth/providers/lib/sse.h"

namespace lumeth::llm {

struct SseStreamStart {
    long status = 0;
    std::string error_body;          // the whole body when the status is not 200
    std::optional<LlmStream> stream;  // present for status 200
};

Result<SseStreamStart, net::http::Error> start_sse_stream(const net::http::HttpClient& client,
                                                          net::http::Request request, std::size_t capacity,
                                                          SseReader::PayloadHandler handler, std::stop_token stop,
                                                          std::string_view ended_text = kStreamEndedText);

}  // namespace lumeth::llm
