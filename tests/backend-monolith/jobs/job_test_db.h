// A real SQLite database file holding the job table exactly as its migrations build it,
// beside minimal account tables and, on request, small fixture tables standing in for
// the documents, sessions and insights of other areas. Test helper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumeth/backend/jobs/context.h"
#include "lumeth/domain/jobs/payload.h"
#include "lumeth/base/pool.h"
#include "support/temp_dir.h"

namespace lumeth::testing {

struct JobRow {
    std::string job_type;
    std::string status;
    std::string payload;
    std::optional<std::string> result;
    std::optional<std::string> error_message;
    std::int64_t retry_count = 0;
    std::int64_t max_retries = 0;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> vault_id;
    std::optional<std::int64_t> not_before_ts;
    std::string sort_key;  // as text: a migration may store text in it
};

class JobTestDb {
public:
    JobTestDb();
    db::Pool& pool() const { return *pool_; }
    const db::PoolHandle& handle() const { return pool_; }

    struct Account {
        std::string user_id;
        std::string vault_id;
    };
    // A user owning a new vault.
    Account add_account() const;
    // Documents, sessions, messages, insights, notes, chunks, mentions and feature flags.
    void add_fixture_tables() const;
    void exec(const std::string& sql) const;
    std::int64_t count(const std::string& sql) const;

    std::string enqueue(const jobs::JobType& job, const std::optional<std::string>& vault_id) const;
    // A worker's context over this database, without providers or vector index; a new
    // event channel when none is given.
    jobs::WorkerContext worker_context(std::shared_ptr<jobs::JobEventChannel> events = nullptr) const;
    JobRow row(const std::string& job_id) const;

private:
    TempDir dir_;
    db::PoolHandle pool_;
};

}  // namespace lumeth::testing
