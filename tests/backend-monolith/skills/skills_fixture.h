// The skills and voice routes against the real backend: the provider settings fixture (a
// TLS fake behind the fixed OpenAI and Anthropic hosts, a plain fake as the local model
// server), requests to any /api/v1 path, and multipart bodies. Test helper.
#pragma once

#include "backend-monolith/providers/providers_fixture.h"

namespace lumeth::skills_test {

struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string content;
};

inline constexpr const char* kBoundary = "lumeth-test-boundary-7d1f";

inline std::string multipart_body(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"";
        body += "\r\n";
        if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
        body += "\r\n" + part.content + "\r\n";
    }
    body += std::string("--") + kBoundary + "--\r\n";
    return body;
}

class SkillsApi : public provider_settings::test::ProvidersApi {
protected:
    testing::HttpResponse api(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                              const std::string& token = {}) {
        testing::HeaderList headers{{"Authorization", "Bearer " + (token.empty() ? user.token : token)}};
        std::string text;
        if (body) {
            headers.emplace_back("Content-Type", "application/json");
            text = dump_json(*body);
        }
        return testing::http_request(server->port(), method, "/api/v1" + path, text, headers);
    }
    testing::HttpResponse upload(const std::string& path, const std::string& body) {
        return testing::http_request(server->port(), "POST", "/api/v1" + path, body,
                                     {{"Authorization", "Bearer " + user.token},
                                      {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
    }
    // The user's own OpenAI key (what speech and realtime use).
    void connect_openai(const std::string& key = "sk-user") {
        ASSERT_EQ(call("POST", "/openai/configure", Json{{"api_key", key}}).status, 200u);
    }
};

}  // namespace lumeth::skills_test
