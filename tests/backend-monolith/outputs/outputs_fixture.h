// A real server over a fresh data directory with one account, and the helpers the output,
// version, listing, suggestion and template tests share. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"

namespace lumeth::outputs_test {

using testing::HttpResponse;
using testing::TestServer;
using testing::bad_request;
using testing::chars;
using testing::error_body;
using testing::forbidden;
using testing::kInternal;
using testing::members;
using testing::not_found;

class OutputsFixture : public testing::ApiFixture {
protected:
    using testing::ApiFixture::ApiFixture;

    // POST /api/v1/outputs; the output object, or a failed test.
    Json create_output(Json body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/outputs", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["output"];
    }
    std::string new_output(const std::string& title = "A piece", const std::string& type = "standard",
                           const std::string& token = {}) const {
        return create_output(Json{{"output_type", type}, {"title", title}}, token)["output_id"];
    }
    // POST /api/v1/outputs/{id}/versions; the version object, or a failed test.
    Json add_version(const std::string& output_id, Json body = Json::object()) const {
        auto r = call("POST", "/api/v1/outputs/" + output_id + "/versions", body);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["version"];
    }

    std::string insert_session(const std::string& vault_id, const std::string& topic = "topic",
                               const std::optional<std::string>& purpose = "general") const {
        const std::string id = insert_document("think_session", vault_id);
        exec("INSERT INTO think_session (doc_id, topic, purpose, started_at) VALUES (?, ?, ?, datetime('now'))", id,
             topic, purpose);
        return id;
    }
};

}  // namespace lumeth::outputs_test
