// The write transaction of the graph services: a pooled connection with an IMMEDIATE
// transaction on it, begun and committed with the graph's error texts, and a statement
// runner that names the failed step. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

// The transaction is declared last so it ends (rolled back unless committed) before the
// connection goes back to the pool.
struct GraphWrite {
    db::PooledConnection conn;
    db::Transaction tx;
    db::Connection& c() const { return *conn; }
};

// Internal "Failed to begin transaction: {}" when no connection or no transaction.
inline Result<GraphWrite, AppError> begin_graph_write(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    return GraphWrite{std::move(*conn), std::move(*tx)};
}

// Internal "Failed to commit transaction: {}".
inline Result<void, AppError> commit_graph_write(GraphWrite& write) {
    if (auto r = write.tx.commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

// Runs one statement; its failure is Internal "{context}{database error}". Gives the
// number of rows changed.
template <typename... Args>
Result<std::int64_t, AppError> run_step(db::Connection& conn, std::string_view context, std::string_view sql,
                                        const Args&... args) {
    auto r = conn.execute(sql, args...);
    if (!r) return lumeth::internal_error(context, r.error());
    return *r;
}

// A pooled connection for reads; Internal "Database error: {}" when none is free.
inline Result<db::PooledConnection, AppError> read_connection(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return std::move(*conn);
}

}  // namespace lumeth::entities
