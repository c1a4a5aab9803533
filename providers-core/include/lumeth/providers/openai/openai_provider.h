// OpenAiCompatibleProvider: the client of OpenAI-style chat completions and embeddings
// with an API key — the OpenAI API itself ("openai"), any compatible server ("api") and
// OpenRouter ("openrouter"); the OpenAi row of the wire client. Built once with the
// builder steps, then only read; any number of calls may run at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumeth/base/net_address.h"
#include "lumeth/providers/lib/openai_wire.h"

namespace lumeth::llm {

inline constexpr std::chrono::milliseconds kRemoteClientTimeout{120'000};

class OpenAiCompatibleProvider final : public OpenAiWireClient {
public:
    // `timeout` bounds a whole exchange, or for streams the wait for each next byte.
    explicit OpenAiCompatibleProvider(std::string api_key,
                                      std::chrono::milliseconds timeout = kRemoteClientTimeout);

    OpenAiCompatibleProvider with_base_url(std::string base_url) &&;
    OpenAiCompatibleProvider with_name(std::string name) &&;
    OpenAiCompatibleProvider with_model(std::string model) &&;
    OpenAiCompatibleProvider with_openrouter_headers() &&;
    // Restricts connections to public addresses (user-configured remote endpoints), pinned
    // to `vetted` when the caller has already checked the host.
    OpenAiCompatibleProvider with_public_addresses_only(std::optional<net::VettedHost> vetted = std::nullopt) &&;

    void set_extra_headers(std::vector<std::pair<std::string, std::string>> headers) {
        extra_headers_ = std::move(headers);
    }
};

}  // namespace lumeth::llm
