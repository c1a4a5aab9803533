// Test fixtures: a TLS fake standing in for the fixed outside hosts (through the test
// seams), and a plain fake for local servers and user-configured endpoints.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lumeth/base/test_seams.h"
#include "lumeth/providers/lib/llm_types.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::llm::test {

// A request of one user prompt.
inline LlmRequest prompt(std::string text) {
    LlmRequest r;
    r.prompt = std::move(text);
    return r;
}

// Hosts whose addresses are fixed in the program and reach the TLS fake in tests.
inline const char* const kFixedHosts[] = {"api.openai.com", "api.anthropic.com", "auth.openai.com", "chatgpt.com", "openrouter.ai",
                                          "app.lumeth.app"};

class FakeServices : public ::testing::Test {
protected:
    void SetUp() override {
        fixed = std::make_unique<fakes::FakeLlmServer>(fakes::FakeLlmOptions{.tls = true});
        plain = std::make_unique<fakes::FakeLlmServer>();
        net::test_seams::reset();
        for (const char* host : kFixedHosts) net::test_seams::add_connect_to(host, 443, "127.0.0.1", fixed->port());
        net::test_seams::set_extra_ca_pem(fakes::test_pki().ca_pem);
    }
    void TearDown() override { net::test_seams::reset(); }

    std::unique_ptr<fakes::FakeLlmServer> fixed;  // https://api.openai.com and the other fixed hosts
    std::unique_ptr<fakes::FakeLlmServer> plain;  // http://127.0.0.1:PORT
};

}  // namespace lumeth::llm::test
