// Building the process-wide provider registry from the environment and the stored shared
// connections, with its default and embedding providers. Runs at start-up and at every
// reload of the provider settings; each call builds a fresh registry that the caller
// swaps in (RegistryCell::store under the reload mutex). Takes no lock; database reads go
// through the pool one at a time. Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

enum class EndpointCheck {
    // Start-up: the remote rules without name resolution (the clients then vet and pin the
    // addresses before their first connection).
    WithoutResolution,
    // Reload: the remote rules with name resolution under the deadline.
    Resolving,
};

struct BootstrapOptions {
    EndpointCheck endpoint_check = EndpointCheck::WithoutResolution;
    std::chrono::milliseconds resolve_deadline = kEndpointCheckDeadline;
};

// Errors are ProviderError "Failed to load ... settings: {database text}".
Result<ProviderRegistry, LlmError> bootstrap_providers(const db::PoolHandle& pool, std::string_view secret,
                                                       BootstrapOptions options = {});

}  // namespace lumeth::llm
