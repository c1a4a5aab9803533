/*
 * Gives a client for a keyless local endpoint: construction fixes the wire kind, URL and timeout,
 * and each rvalue setter moves the whole provider on to the next call in a chain.
 */
#include "lumeth/providers/local/local_provider.h"

namespace lumeth::llm {

LocalProvider::LocalProvider(std::string base_url, std::chrono::milliseconds timeout)
    : OpenAiWireClient(WireKind::Local, std::move(base_url), {}, net::http::ClientOptions{.timeout = timeout}) {}

LocalProvider LocalProvider::with_name(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
}
LocalProvider LocalProvider::with_model(std::string model) && {
    model_ = std::move(model);
    return std::move(*this);
}

}  // namespace lumeth::llm
