// A thin RAII layer over the sqlite3 C API: connections with a per-connection cache of
// prepared statements, statements with bound parameters only, typed column reads, and
// transactions as scoped objects (a write transaction always begins IMMEDIATE).
// A Connection is used by one thread at a time (the pool hands it out exclusively); a
// StatementStop's token may be stopped from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumeth/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumeth::db {

// A failed database call: SQLite's result code and its message text.
struct DbError {
    int code = 0;           // primary result code (SQLITE_BUSY, ...)
    int extended_code = 0;  // extended result code
    std::string message;

    bool is_busy_or_locked() const;
    bool is_constraint() const;
    bool is_interrupted() const;
    Error to_error() const { return Error(message); }
};

template <typename T>
using DbResult = Result<T, DbError>;

// Values a statement parameter can take.
struct Null {};
struct Blob {
    std::string_view bytes;
};

class Connection;

// A prepared statement borrowed from a connection's cache. Destruction resets it and
// clears its bindings, so the next user starts clean.
class Stmt {
public:
    Stmt(Stmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), conn_(other.conn_) {}
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    ~Stmt();

    // Binding (1-based positions).
    Stmt& bind(int index, Null);
    Stmt& bind(int index, std::nullptr_t) { return bind(index, Null{}); }
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, unsigned value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, long long value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, std::uint64_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Stmt& bind(int index, double value);
    Stmt& bind(int index, float value) { return bind(index, static_cast<double>(value)); }
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, Blob value);
    template <typename T>
    Stmt& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, Null{});
    }
    template <typename... Args>
    Stmt& bind_all(const Args&... args) {
        int index = 1;
        (bind(index++, args), ...);
        return *this;
    }

    // Steps once: true when a row is ready, false when done.
    DbResult<bool> step();
    // Steps to completion; gives the number of rows changed.
    DbResult<std::int64_t> execute();

    // Column reads of the current row (0-based). A NULL reads as empty/0.
    int column_count() const;
    bool is_null(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t int64(int column) const;
    std::optional<std::int64_t> optional_int64(int column) const;
    double real(int column) const;
    std::optional<double> optional_real(int column) const;
    std::string blob(int column) const;
    bool boolean(int column) const { return int64(column) != 0; }
    std::string column_name(int column) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Stmt(sqlite3_stmt* stmt, Connection* conn) : stmt_(stmt), conn_(conn) {}
    sqlite3_stmt* stmt_;
    Connection* conn_;
};

class Transaction;

class Connection {
public:
    // Opens (creating when missing) the database file at `path`; ":memory:" opens an
    // in-memory database.
    static DbResult<std::unique_ptr<Connection>> open(const std::string& path, bool create = true);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements without parameters.
    DbResult<void> exec(std::string_view sql);
    // A prepared statement from the cache (prepared on first use).
    DbResult<Stmt> prepare(std::string_view sql);
    // A statement prepared for one use, not cached (dynamic SQL built from placeholders).
    DbResult<Stmt> prepare_uncached(std::string_view sql);

    // Prepares, binds and steps to completion; gives the number of changed rows.
    template <typename... Args>
    DbResult<std::int64_t> execute(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        stmt->bind_all(args...);
        return stmt->execute();
    }
    // True when the query yields at least one row.
    template <typename... Args>
    DbResult<bool> exists(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        stmt->bind_all(args...);
        return stmt->step();
    }
    // The first column of the first row as text (absent when no row or NULL).
    template <typename... Args>
    DbResult<std::optional<std::string>> query_text(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        stmt->bind_all(args...);
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return std::optional<std::string>{};
        return stmt->optional_text(0);
    }
    // The first column of the first row as an integer (absent when no row or NULL).
    template <typename... Args>
    DbResult<std::optional<std::int64_t>> query_int(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        stmt->bind_all(args...);
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return std::optional<std::int64_t>{};
        return stmt->optional_int64(0);
    }

    // BEGIN IMMEDIATE: every transaction that may write starts here.
    DbResult<Transaction> begin_immediate();
    // BEGIN (deferred): read-only transactions.
    DbResult<Transaction> begin_read();

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    bool in_transaction() const;
    DbError last_error() const;
    sqlite3* handle() const { return db_; }
    // Drops every cached statement (before schema changes that invalidate them).
    void clear_statement_cache();

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    friend class Stmt;
    friend class StatementStop;
    void release(sqlite3_stmt* stmt);
    void finalize(sqlite3_stmt* stmt);
    static int on_progress(void* self);
    bool only_own_statements_busy() const;

    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    std::vector<sqlite3_stmt*> uncached_;
    // Every statement prepared through this connection and not yet finalized, borrowed or not.
    std::unordered_set<sqlite3_stmt*> own_;
    // The stop of the innermost live StatementStop (none when no stop is watched).
    std::stop_token stop_;
};

// Ends the statements of a connection once `stop` is requested, for as long as it lives: the
// statement running then fails with SQLITE_INTERRUPT at its next progress check (every few
// hundred virtual-machine steps), and so does every later one until the guard goes. Only
// statements prepared through this Connection are ended, and only while no other statement
// of the connection is busy: the queries that SQLite or an extension runs inside ours (a
// virtual table's reads of its own tables, a schema load) are never cut short, since an
// extension may not survive a failure there (sqlite-vec does not). Their outer statement
// is ended as soon as they are done. sqlite3_interrupt is never used: it would reach those
// inner queries too. Guards on one connection nest; construct and destroy on the thread
// that uses the connection.
class StatementStop {
public:
    StatementStop(Connection& conn, std::stop_token stop);
    ~StatementStop();
    StatementStop(const StatementStop&) = delete;
    StatementStop& operator=(const StatementStop&) = delete;

private:
    Connection& conn_;
    std::stop_token previous_;
};

// A scoped transaction: rolled back on destruction unless committed.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    DbResult<void> commit();
    DbResult<void> rollback();
    Connection& conn() const { return *conn_; }
    Connection* operator->() const { return conn_; }

private:
    friend class Connection;
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

// "?, ?, ?" with `count` placeholders, for IN lists.
std::string placeholders(std::size_t count);

}  // namespace lumeth::db
