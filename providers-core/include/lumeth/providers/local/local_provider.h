// LocalProvider: the client of a self-hosted model server on this machine that speaks the
// chat-completions dialect of the OpenAI API (Ollama and the like), for the kinds "local"
// and "ollama"; the Local row of the wire client. No credential; error texts name the
// server and what to check. Built once, then only read; calls may run concurrently.
#pragma once

#include <chrono>
#include <string>

#include "lumeth/providers/lib/openai_wire.h"

namespace lumeth::llm {

inline constexpr std::chrono::milliseconds kLocalClientTimeout{300'000};

class LocalProvider final : public OpenAiWireClient {
public:
    explicit LocalProvider(std::string base_url, std::chrono::milliseconds timeout = kLocalClientTimeout);

    LocalProvider with_name(std::string name) &&;
    LocalProvider with_model(std::string model) &&;
};

}  // namespace lumeth::llm
