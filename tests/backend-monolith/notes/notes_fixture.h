// A real server over a fresh data directory with one account, and the small helpers the
// note, project, anchor and annotation tests share. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"

namespace lumeth::notes_test {

using testing::HttpResponse;
using testing::TestServer;
using testing::bad_request;
using testing::chars;
using testing::error_body;
using testing::forbidden;
using testing::kInternal;
using testing::members;
using testing::not_found;

class NotesFixture : public testing::ApiFixture {
protected:
    explicit NotesFixture(testing::TestServerOptions options = {}) : ApiFixture(std::move(options)) {}

    // POST /api/v1/notes; the created note, or a failed test.
    Json create_note(Json body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/notes", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    Json new_note(const std::string& title, const std::string& text = "body text") const {
        return create_note(Json{{"title", title}, {"body", text}});
    }
    Json create_project(const std::string& name, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/projects", Json{{"name", name}}, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }

    // A think session document with a stored scope.
    std::string insert_session(const std::string& vault_id, const std::string& scope_mode,
                               const std::optional<std::string>& scope_ids,
                               const std::optional<std::string>& project_id = std::nullopt) const;
};

inline std::string NotesFixture::insert_session(const std::string& vault_id, const std::string& scope_mode,
                                                const std::optional<std::string>& scope_ids,
                                                const std::optional<std::string>& project_id) const {
    const std::string id = insert_document("think_session", vault_id, project_id);
    exec("INSERT INTO think_session (doc_id, topic, purpose, started_at, scope_mode, scope_project_ids) VALUES (?, "
         "'topic', 'general', datetime('now'), ?, ?)",
         id, scope_mode, scope_ids);
    return id;
}

}  // namespace lumeth::notes_test
