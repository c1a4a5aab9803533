/*
 * Wraps SQLite connections, prepared statements and transactions in owning types that report
 * failures as values. A statement is borrowed from its connection and goes back on destruction, to
 * be cached for the next use of the same text or finalized. Transactions roll back unless they
 * were ended explicitly, and a stop token can interrupt running statements through SQLite's
 * progress handler. Statements, transactions and stop scopes all point to their connection, so it
 * must outlive them.
 */
#include "lumeth/base/sqlite.h"

#include <sqlite3.h>

namespace lumeth::db {
namespace {

DbError error_of(sqlite3* db, int rc) {
    DbError e;
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 517 & 0xFF = 5,
    // SQLITE_BUSY. The predicates below compare against primary codes only.
    e.code = rc & 0xFF;
    e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    e.message = msg ? msg : sqlite3_errstr(rc);
    return e;
}

}  // namespace

bool DbError::is_busy_or_locked() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
bool DbError::is_constraint() const { return code == SQLITE_CONSTRAINT; }
bool DbError::is_interrupted() const { return code == SQLITE_INTERRUPT; }

// ---------------------------------------------------------------------------------------
// Stmt

Stmt::~Stmt() {
    // Resetting happens in release(), so a read left half done stops holding its locks once the
    // statement object goes.
    if (stmt_) conn_->release(stmt_);
}

// Parameters are numbered from 1, whereas the column readers below count from 0. Each overload
// returns the statement so that calls can be chained.
Stmt& Stmt::bind(int index, Null) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}
Stmt& Stmt::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}
Stmt& Stmt::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}
Stmt& Stmt::bind(int index, std::string_view value) {
    // SQLite copies the bytes, so the caller's buffer need not last until the statement is
    // stepped.
    sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
Stmt& Stmt::bind(int index, Blob value) {
    sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

// True means a row is ready to be read, false that the statement has finished.
DbResult<bool> Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(conn_->handle(), rc));
}

DbResult<std::int64_t> Stmt::execute() {
    while (true) {
        int rc = sqlite3_step(stmt_);
        // Rows, such as those of a RETURNING clause, are stepped over and dropped, so that the
        // statement runs to its end.
        if (rc == SQLITE_ROW) continue;
        if (rc == SQLITE_DONE) break;
        return std::unexpected(error_of(conn_->handle(), rc));
    }
    // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so it has a meaning only
    // after such a statement.
    return static_cast<std::int64_t>(sqlite3_changes64(conn_->handle()));
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Stmt::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    // Asked for after the text, since fetching that may convert the value and change its length.
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Stmt::optional_text(int column) const {
    // The type is tested before the value is read, because a conversion may change what SQLite
    // reports as the type. text() alone gives an empty string for NULL.
    if (is_null(column)) return std::nullopt;
    return text(column);
}
std::int64_t Stmt::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
std::optional<std::int64_t> Stmt::optional_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}
double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }
std::optional<double> Stmt::optional_real(int column) const {
    if (is_null(column)) return std::nullopt;
    return real(column);
}
std::string Stmt::blob(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::string Stmt::column_name(int column) const {
    const char* n = sqlite3_column_name(stmt_, column);
    return n ? n : "";
}

// ---------------------------------------------------------------------------------------
// Connection

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, bool create) {
    sqlite3* db = nullptr;
    // Without SQLite's own mutex, a connection must not be used by two threads at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError e = error_of(db, rc);
        // A failed open can still leave a handle that has to be closed, but only after the error
        // was read from it.
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
    clear_statement_cache();
    sqlite3_close_v2(db_);
}

void Connection::finalize(sqlite3_stmt* stmt) {
    // Forgotten before it is freed: SQLite may reuse the address for a statement that was not
    // prepared here, which own_ would then wrongly claim.
    own_.erase(stmt);
    sqlite3_finalize(stmt);
}

// Reaches only the statements at rest. Those in use were taken out of the cache by prepare() and
// stay valid.
void Connection::clear_statement_cache() {
    for (auto& [sql, stmt] : cache_) finalize(stmt);
    cache_.clear();
}

DbResult<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        DbError e = error_of(db_, rc);
        if (err) {
            e.message = err;
            sqlite3_free(err);
        }
        return std::unexpected(std::move(e));
    }
    return {};
}

// Two live statements with the same text never share a handle: the first took the cached one out,
// so the second is compiled anew.
DbResult<Stmt> Connection::prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
        sqlite3_stmt* stmt = it->second;
        cache_.erase(it);  // borrowed while in use; returned by release()
        return Stmt(stmt, this);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    // SQLite reports success without a statement for text that is blank or holds only a comment.
    if (!stmt) return std::unexpected(DbError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
    own_.insert(stmt);
    return Stmt(stmt, this);
}

DbResult<Stmt> Connection::prepare_uncached(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (!stmt) return std::unexpected(DbError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
    own_.insert(stmt);
    // Marks the statement for release(), which finalizes it instead of caching it.
    uncached_.push_back(stmt);
    return Stmt(stmt, this);
}

void Connection::release(sqlite3_stmt* stmt) {
    // Reset comes first, as bindings belong to a finished run; clearing them keeps the next
    // borrower from inheriting old values. The code returned by the reset only repeats an error
    // that step() has already reported.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (auto it = uncached_.begin(); it != uncached_.end(); ++it) {
        if (*it == stmt) {
            uncached_.erase(it);
            finalize(stmt);
            return;
        }
    }
    const char* sql = sqlite3_sql(stmt);
    auto [it, inserted] = cache_.emplace(sql ? sql : "", stmt);
    if (!inserted) finalize(stmt);  // the same text was prepared twice concurrently
}

// Asks for the write lock at once, so a busy database shows here and not at the first write.
DbResult<Transaction> Connection::begin_immediate() {
    auto r = exec("BEGIN IMMEDIATE");
    if (!r) return std::unexpected(std::move(r).error());
    return Transaction(this);
}

// A plain BEGIN takes no snapshot yet; the first read does.
DbResult<Transaction> Connection::begin_read() {
    auto r = exec("BEGIN");
    if (!r) return std::unexpected(std::move(r).error());
    return Transaction(this);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
DbError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// ---------------------------------------------------------------------------------------
// StatementStop

namespace {
// Virtual-machine steps between two looks at the stop: a few microseconds of work.
constexpr int kProgressSteps = 500;
}  // namespace

// Statements that sqlite3_exec prepares internally, such as COMMIT or ROLLBACK from exec(), are
// not in own_. While one of them runs, this is false and a stop does not interrupt it.
bool Connection::only_own_statements_busy() const {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s))
        if (sqlite3_stmt_busy(s) && !own_.contains(s)) return false;
    return true;
}

int Connection::on_progress(void* self) {
    const auto& conn = *static_cast<const Connection*>(self);
    if (!conn.stop_.stop_requested()) return 0;
    // A nonzero answer makes SQLite end the running statement with SQLITE_INTERRUPT, which
    // is_interrupted() recognises.
    return conn.only_own_statements_busy() ? 1 : 0;
}

// Scopes may nest: each keeps the token it replaced and puts it back, so they must end in reverse
// order. Only the innermost token is looked at meanwhile.
StatementStop::StatementStop(Connection& conn, std::stop_token stop)
    : conn_(conn), previous_(std::exchange(conn.stop_, std::move(stop))) {
    sqlite3_progress_handler(conn_.db_, kProgressSteps, &Connection::on_progress, &conn_);
}

StatementStop::~StatementStop() {
    conn_.stop_ = std::move(previous_);
    // The handler stays while an outer scope's token can still fire, and is removed otherwise.
    if (!conn_.stop_.stop_possible()) sqlite3_progress_handler(conn_.db_, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------
// Transaction

Transaction::~Transaction() {
    // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail, hence
    // the look at the connection first.
    if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

DbResult<void> Transaction::commit() {
    // Giving up the pointer keeps the destructor from acting again. It also means a transaction is
    // ended once: neither commit() nor rollback() may follow.
    Connection* c = std::exchange(conn_, nullptr);
    auto r = c->exec("COMMIT");
    if (!r) {
        // A COMMIT refused as busy leaves the transaction open. It is rolled back here, and the
        // caller gets the error of the COMMIT.
        if (c->in_transaction()) (void)c->exec("ROLLBACK");
        return r;
    }
    return {};
}

DbResult<void> Transaction::rollback() {
    Connection* c = std::exchange(conn_, nullptr);
    if (!c->in_transaction()) return {};
    return c->exec("ROLLBACK");
}

// Builds the list for an IN clause or VALUES: 3 gives "?, ?, ?", and 0 gives an empty string.
std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '?';
    }
    return out;
}

}  // namespace lumeth::db
