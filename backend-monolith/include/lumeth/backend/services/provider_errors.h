// The HTTP answer of an LLM failure: one fixed text per error kind, so a client never sees
// a provider's own error text (or anything the routing layer wrapped around it). Pure.
#pragma once

#include "lumeth/base/app_error.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::services {

// No provider for the task (routing found none to ask): 503 "No provider available", as
// the skills answer it; timeouts, network failures and overload: 503; rate limits: 429;
// refusals of the request (authentication, model, request, content filter, context
// length): 400; anything the provider answered that could not be used: 502.
AppError app_error_from_llm(const llm::LlmError& error);

}  // namespace lumeth::services
