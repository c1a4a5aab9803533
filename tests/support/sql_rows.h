// SqlRows: SQL helpers over a connection pool for tests — statements that must succeed (a
// failure fails the test) and single values read back. Each call holds a connection of
// the pool only for its own time; the helpers may run beside anything else using the pool.
// Test helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lumeth/base/pool.h"

namespace lumeth::testing {

class SqlRows {
public:
    explicit SqlRows(db::PoolHandle pool = nullptr) : pool(std::move(pool)) {}

    template <typename... Args>
    void exec(const std::string& statement, const Args&... args) const {
        auto conn = pool->acquire();
        ASSERT_TRUE(conn);
        auto done = (*conn)->execute(statement, args...);
        ASSERT_TRUE(done) << done.error().message << " in " << statement;
    }
    // The first column of the first row; -1 when the query fails or finds no row.
    template <typename... Args>
    std::int64_t count(const std::string& query, const Args&... args) const {
        auto conn = pool->acquire();
        auto value = (*conn)->query_int(query, args...);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value && *value ? **value : -1;
    }
    template <typename... Args>
    std::optional<std::string> text(const std::string& query, const Args&... args) const {
        auto conn = pool->acquire();
        auto value = (*conn)->query_text(query, args...);
        EXPECT_TRUE(value) << (value ? "" : value.error().message);
        return value ? *value : std::nullopt;
    }
    // The first column of every row.
    template <typename... Args>
    std::vector<std::string> texts(const std::string& query, const Args&... args) const {
        auto conn = pool->acquire();
        auto stmt = (*conn)->prepare(query);
        EXPECT_TRUE(stmt);
        stmt->bind_all(args...);
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(stmt->text(0));
        return out;
    }
    // The plan SQLite picks for `query` (EXPLAIN QUERY PLAN), one step a line.
    std::string plan(const std::string& query) const {
        auto conn = pool->acquire();
        auto stmt = (*conn)->prepare_uncached("EXPLAIN QUERY PLAN " + query);
        EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message) << " in " << query;
        std::string lines;
        while (stmt && *stmt->step()) lines += stmt->text(3) + "\n";
        return lines;
    }
    // A script of statements without parameters.
    void sql(const std::string& statements) const {
        auto conn = pool->acquire();
        ASSERT_TRUE(conn);
        auto done = (*conn)->exec(statements);
        ASSERT_TRUE(done) << done.error().message;
    }

    db::PoolHandle pool;
};

}  // namespace lumeth::testing
