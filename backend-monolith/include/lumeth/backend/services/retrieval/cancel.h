// Cancellation of retrieval work. A retrieval runs under a std::stop_token (the client went
// away, or a caller's time budget ran out): a statement in flight is ended at its next
// progress check (db::StatementStop: never inside a query that an extension such as
// sqlite-vec runs, which only ends once that query is done), network calls take the token,
// and every step checks it before it starts, so a stopped call returns promptly and never
// hands back a result made after the stop; for_each_row runs one read statement that way.
// Thread-safe (the stop may be requested from any thread).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

inline constexpr const char* kCancelledText = "Retrieval was cancelled";

// Ends the statements running on `conn` once `stop` is requested, for as long as this
// object lives (the connection must outlive it; see db::StatementStop).
class StatementInterrupt {
public:
    StatementInterrupt(std::stop_token stop, db::Connection& conn) : guard_(conn, std::move(stop)) {}

private:
    db::StatementStop guard_;
};

inline AppError cancelled_error() { return AppError::service_unavailable(kCancelledText); }

// Fails with cancelled_error once `stop` is requested.
inline Result<void, AppError> check_stop(const std::stop_token& stop) {
    if (stop.stop_requested()) return std::unexpected(cancelled_error());
    return {};
}

// The failure of a database call: Internal "Database error: ..." with the database's text.
AppError database_failure(const db::DbError& error);

// A connection of the pool, or database_failure of the pool's error.
Result<db::PooledConnection, AppError> acquire_connection(db::Pool& pool);

// How for_each_row prepares its statement: for this use only, or kept in the connection's
// cache (for texts of a few shapes that run often: the cache keeps every text it sees).
enum class Preparation { Once, Cached };

// Runs one read statement: fails with cancelled_error once `stop` is requested, holds a
// pooled connection for the statement's length only and interrupts the statement when
// `stop` is requested, binds with `bind(stmt)` and hands each row to `on_row(stmt)`.
// Database failures are database_failure.
template <typename Bind, typename OnRow>
Result<void, AppError> for_each_row(db::Pool& pool, const std::stop_token& stop, std::string_view sql, Bind bind,
                                    OnRow on_row, Preparation preparation = Preparation::Once) {
    TRY(check_stop(stop));
    auto conn = TRY(acquire_connection(pool));
    StatementInterrupt interrupt(stop, *conn);
    auto stmt = preparation == Preparation::Cached ? conn->prepare(sql) : conn->prepare_uncached(sql);
    if (!stmt) return std::unexpected(database_failure(stmt.error()));
    bind(*stmt);
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(database_failure(row.error()));
        if (!*row) return {};
        on_row(*stmt);
    }
}

// Requests stop on `source` when `budget` has passed, unless destroyed first. One thread
// per budget; destruction wakes and joins it.
class Deadline {
public:
    Deadline(std::stop_source source, std::chrono::milliseconds budget);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // True when the budget ran out (the stop was requested by this deadline).
    bool expired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::jthread timer_;
};

}  // namespace lumeth::retrieval
