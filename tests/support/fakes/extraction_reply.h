// A graph-extraction model for benchmarks: every chat completion is read as an extraction
// prompt and answered with four entities and two relations quoting the chunk between its
// "<<<" and ">>>" lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "lumeth/base/json.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::fakes {

// The chunk an extraction prompt carries; empty when the prompt has none.
inline std::string extraction_chunk(const std::string& prompt) {
    const std::size_t start = prompt.find("<<<\n");
    const std::size_t end = prompt.rfind("\n>>>");
    if (start == std::string::npos || end == std::string::npos || end < start + 4) return {};
    return prompt.substr(start + 4, end - start - 4);
}

// Answers each extraction after `latency`.
inline void serve_chunk_extraction(FakeLlmServer& fake, std::chrono::microseconds latency = {}) {
    fake.route("POST", "/v1/chat/completions", [latency](const RecordedRequest& request) {
        if (latency.count() > 0) std::this_thread::sleep_for(latency);
        const Json body = request.json();
        std::string prompt;
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "user") prompt = m.value("content", "");
        const std::string text = extraction_chunk(prompt);
        const std::string quote_a = text.substr(0, std::min<std::size_t>(40, text.size()));
        const std::string quote_b = text.substr(text.size() / 2, std::min<std::size_t>(40, text.size() / 2));
        Json answer = {
            {"entities",
             {{{"canonical_name", "Factor"}, {"entity_type", "concept"}, {"aliases", Json::array()}},
              {{"canonical_name", "Outcome"}, {"entity_type", "concept"}, {"aliases", {"Result"}}},
              {{"canonical_name", "Region"}, {"entity_type", "place"}, {"aliases", Json::array()}},
              {{"canonical_name", "Ada Lovelace"}, {"entity_type", "person"}, {"aliases", Json::array()}}}},
            {"relations",
             {{{"from", "Factor"}, {"relation_type", "causes"}, {"to", "Outcome"}, {"evidence_quote", quote_a}},
              {{"from", "Outcome"}, {"relation_type", "located_in"}, {"to", "Region"}, {"evidence_quote", quote_b}}}},
            {"warnings", Json::array()}};
        return Reply::json(200, openai_chat_completion(dump_json(answer)));
    });
}

}  // namespace lumeth::fakes
