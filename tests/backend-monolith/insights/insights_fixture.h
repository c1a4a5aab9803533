// A real server over a fresh data directory with one account, and the helpers the insight
// route, list, promotion and store tests share. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"

namespace lumeth::insights_test {

using testing::HttpResponse;
using testing::TestServer;
using testing::bad_request;
using testing::chars;
using testing::error_body;
using testing::members;
using testing::not_found;

// The job workers are off, and with them the start-up backfill: the tests read the jobs as the
// requests queued them. With them on, a job of a system draft that failed for want of a
// provider could be queued again by the backfill, which a busy machine starts late.
class InsightsFixture : public testing::ApiFixture {
protected:
    InsightsFixture() : ApiFixture(testing::without_workers()) {}

    // POST /api/v1/insights; the insight, or a failed test.
    Json create(Json body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/insights", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    std::string new_insight(Json body, const std::string& token = {}) const {
        return create(std::move(body), token)["doc_id"];
    }
    // An ordinary note of the account's vault, through the note routes.
    std::string new_note(const std::string& title = "A note") const {
        auto r = call("POST", "/api/v1/notes", Json{{"title", title}, {"body", "body"}});
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["note_id"];
    }

    // The job types queued for a document, in the order they were queued.
    std::vector<std::string> jobs_of(const std::string& doc_id) const {
        return rows.texts("SELECT job_type FROM job WHERE json_extract(payload, '$.data.doc_id') = ? ORDER BY rowid",
                          doc_id);
    }
};

}  // namespace lumeth::insights_test
