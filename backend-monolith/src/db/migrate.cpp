/*
 * Brings the database schema up to the migrations compiled into the program. The phase adjusts the
 * catalogue, compares it with the bookkeeping table, and only when they differ repairs old data
 * and applies the pending scripts in version order; the shape of the note table is checked on
 * every run. The bookkeeping rows are the state the steps share: a repair may record a version so
 * that the later run skips it. The repairs depend on the highest applied version, so they must
 * come before the scripts that raise it. Steps take connections from the pool for themselves and
 * mostly release them before calling a step that needs another.
 */
#include "lumeth/backend/db/migrate.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <map>

#include "lumeth/base/crypto.h"
#include "lumeth/base/unicode.h"

namespace lumeth::db {
namespace {

// IF NOT EXISTS lets every run issue this statement. Version is the primary key, so recording the
// same version twice fails instead of leaving two rows.
constexpr std::string_view kCreateBookkeeping = R"(CREATE TABLE IF NOT EXISTS _sqlx_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";

constexpr std::string_view kInsertBookkeeping =
    "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) VALUES (?, ?, ?, ?, ?)";

// The two shapes of the `note` table the repairs write; they differ in the kinds of note.
std::string note_table_sql(std::string_view name, std::string_view note_types) {
    // The column order is part of the contract with kCopyNotes, which inserts by position. A null
    // source_type passes its CHECK, since SQLite rejects a row only when the condition is false.
    return "CREATE TABLE " + std::string(name) +
           " (\n"
           "    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),\n"
           "    note_type TEXT NOT NULL DEFAULT 'standard' CHECK (note_type IN (" +
           std::string(note_types) +
           ")),\n"
           "    title TEXT NOT NULL,\n"
           "    body TEXT,\n"
           "    tags TEXT,\n"
           "    source_type TEXT CHECK (source_type IN ('manual', 'imported', 'generated', 'local_vault'))\n"
           ")";
}
// Still admits 'memory' and 'compiled_knowledge', because the 66/67 repair copies rows that carry
// these kinds and a narrower CHECK would refuse them.
constexpr std::string_view kRepairNoteTypes = "'standard', 'inbox', 'daily_brief', 'memory', 'compiled_knowledge'";
// Rows must already be of one of these kinds when the table is rebuilt; the CHECK refuses any
// other and the rebuild fails. The words also matter to rebuild_note_table, which searches the
// table's stored definition for them.
constexpr std::string_view kCurrentNoteTypes = "'standard', 'inbox', 'daily_brief', 'insight'";

// INSERT names no columns, so the SELECT list must follow the column order of note_table_sql
// exactly.
constexpr std::string_view kCopyNotes =
    "INSERT INTO note_new SELECT doc_id, note_type, title, body, tags, source_type FROM note";

// "{context}{cause}" with the cause kept as the cause.
Error around(std::string context, Error cause) {
    // The message is copied into the context before the cause is moved from; in the other order
    // the text would be read from a moved-from object.
    context += cause.message();
    return Error(std::move(context), std::move(cause));
}

const Migration* find_version(const Catalogue& catalogue, std::int64_t version) {
    for (const auto& m : catalogue)
        if (m.version == version) return &m;
    return nullptr;
}

// Runs `sql` on `conn`, mapping a failure to the Database kind.
MigrationResult exec(Connection& conn, std::string_view sql) {
    if (auto r = conn.exec(sql); !r) return std::unexpected(MigrationError::database(r.error()));
    return {};
}

DbResult<std::int64_t> count(Pool& pool, std::string_view sql) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    auto n = (*conn)->query_int(sql);
    if (!n) return std::unexpected(std::move(n).error());
    return n->value_or(0);
}

// Marks a migration as applied without running its script, with an execution time of 0. The
// checksum must be the catalogue's, or the later run would report the version as modified.
MigrationResult record_migration(Connection& conn, const Migration& entry) {
    auto r = conn.execute(kInsertBookkeeping, entry.version, entry.description, 1, Blob{entry.checksum}, 0);
    if (!r) return std::unexpected(MigrationError::database(r.error()));
    return {};
}

// Step E on a connection whose foreign-key enforcement is off.
MigrationResult run_on(Connection& conn, const Catalogue& catalogue) {
    TRY(exec(conn, kCreateBookkeeping));

    // A row marked as failed stops the run before any script, and the lowest such version is the
    // one reported. The rows written here are all marked successful, and each script shares a
    // transaction with its row.
    auto partial = conn.query_int("SELECT version FROM _sqlx_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (!partial) return std::unexpected(MigrationError::database(partial.error()));
    if (*partial) return std::unexpected(MigrationError::partially_applied(**partial));

    // The history is read into memory and the statement goes out of scope before the scripts run,
    // so no open read on this connection gets in the way of their schema changes.
    std::map<std::int64_t, std::string> applied;
    {
        auto stmt = conn.prepare("SELECT version, checksum FROM _sqlx_migrations ORDER BY version");
        if (!stmt) return std::unexpected(MigrationError::database(stmt.error()));
        while (true) {
            auto row = stmt->step();
            if (!row) return std::unexpected(MigrationError::database(row.error()));
            if (!*row) break;
            applied.emplace(stmt->int64(0), stmt->blob(1));
        }
    }
    // An applied version that the catalogue does not know, as after a newer program has used the
    // database, is refused before any script runs.
    for (const auto& [version, checksum] : applied)
        if (!find_version(catalogue, version)) return std::unexpected(MigrationError::applied_but_missing(version));

    // Entries are applied in the order given, so the catalogue must be sorted by version, as
    // embedded_catalogue leaves it.
    for (const auto& entry : catalogue) {
        if (auto it = applied.find(entry.version); it != applied.end()) {
            // Checksums are compared as the loop reaches each entry, not up front. With 1 and 3
            // applied, 2 pending and 3 changed, version 2 is applied and committed before 3 is
            // reported.
            if (it->second != entry.checksum)
                return std::unexpected(MigrationError::applied_but_modified(entry.version));
            continue;
        }
        // The script and its bookkeeping row share this transaction, so neither is committed
        // without the other. A script must not open a transaction of its own: SQLite refuses a
        // BEGIN inside another. Taking the write lock at the start brings out a lock conflict
        // before the script does any work.
        auto tx = conn.begin_immediate();
        if (!tx) return std::unexpected(MigrationError::database(tx.error()));
        const auto started = std::chrono::steady_clock::now();
        if (auto r = conn.exec(entry.sql); !r) return std::unexpected(MigrationError::script(entry.version, r.error()));
        // The time is not known yet, so -1 is stored and replaced after the commit. If the program
        // stops in between, the row keeps -1 but still counts as applied, because only version,
        // success and checksum are read back.
        if (auto r = conn.execute(kInsertBookkeeping, entry.version, entry.description, true, Blob{entry.checksum},
                                  std::int64_t{-1});
            !r)
            return std::unexpected(MigrationError::database(r.error()));
        if (auto r = tx->commit(); !r) return std::unexpected(MigrationError::database(r.error()));
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        // Runs after the commit, so that the measured time includes it. A failure here is returned
        // although the migration stays applied; the next run then skips it.
        if (auto r = conn.execute("UPDATE _sqlx_migrations SET execution_time = ? WHERE version = ?",
                                  static_cast<std::int64_t>(elapsed), entry.version);
            !r)
            return std::unexpected(MigrationError::database(r.error()));
    }
    return {};
}

// Runs `body` on one connection with foreign-key enforcement off, switching it back on
// whatever happens; the body's failure comes before the pragma's.
template <typename Body>
MigrationResult with_foreign_keys_off(Pool& pool, Body body) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(MigrationError::database(conn.error()));
    TRY(exec(**conn, "PRAGMA foreign_keys=OFF"));
    MigrationResult result = body(**conn);
    auto restored = (*conn)->exec("PRAGMA foreign_keys=ON");
    if (!result) return result;
    if (!restored) return std::unexpected(MigrationError::database(restored.error()));
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

MigrationError MigrationError::database(const DbError& error) {
    // The texts nest, giving for instance "while executing migrations: error returned from
    // database: (code: 5) database is locked". The database's wording stays in the message and the
    // causes, where is_sqlite_lock_error finds it to decide on a retry.
    return MigrationError(Kind::Database, std::nullopt, around("while executing migrations: ", database_error(error)));
}

// Reports a problem in the catalogue under the Database kind, with two prefixes around the
// message, although no statement has failed.
MigrationError MigrationError::invalid_data(std::string message) {
    Error cause = around("encountered unexpected or invalid data: ", Error(std::move(message)));
    return MigrationError(Kind::Database, std::nullopt, around("while executing migrations: ", std::move(cause)));
}

MigrationError MigrationError::script(std::int64_t version, const DbError& error) {
    return MigrationError(Kind::Script, version,
                          around("while executing migration " + std::to_string(version) + ": ", database_error(error)));
}

MigrationError MigrationError::applied_but_missing(std::int64_t version) {
    return MigrationError(
        Kind::AppliedButMissing, version,
        Error("migration " + std::to_string(version) + " was previously applied but is missing in the resolved migrations"));
}

MigrationError MigrationError::applied_but_modified(std::int64_t version) {
    return MigrationError(Kind::AppliedButModified, version,
                          Error("migration " + std::to_string(version) + " was previously applied but has been modified"));
}

MigrationError MigrationError::partially_applied(std::int64_t version) {
    return MigrationError(Kind::PartiallyApplied, version,
                          Error("migration " + std::to_string(version) +
                                " is partially applied; fix and remove row from `_sqlx_migrations` table"));
}

// ---------------------------------------------------------------------------------------
// Catalogue

Migration make_migration(std::int64_t version, std::string description, std::string sql) {
    Migration m;
    m.version = version;
    m.description = std::move(description);
    m.no_transaction = sql.starts_with("-- no-transaction");
    // Hashed over the exact text, so even a changed blank or comment in an applied script makes
    // run_on refuse the database. It has to come before the move below, which takes the text away.
    m.checksum = sha384_raw(sql);
    m.sql = std::move(sql);
    return m;
}

Catalogue embedded_catalogue() {
    Catalogue out;
    for (const auto& file : embedded::migrations()) {
        // "NNN_some_words.sql": the version, then the description with blanks for underscores.
        std::string_view name = file.name;
        const auto underscore = name.find('_');
        // A file whose name does not fit the pattern is skipped without an error, so a misnamed
        // migration is simply not applied.
        if (underscore == std::string_view::npos || !name.ends_with(".sql")) continue;
        std::int64_t version = 0;
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + underscore, version);
        // The number must fill everything before the underscore: "066" gives 66, while "66a" stops
        // early and the file is skipped.
        if (ec != std::errc() || ptr != name.data() + underscore) continue;
        // The length leaves out the version, the underscore and ".sql": for "066_add_table.sql",
        // 17 - 3 - 1 - 4 = 9 characters, "add_table". It cannot go below zero, since ".sql" holds
        // no underscore and so lies wholly after the one found.
        std::string description(name.substr(underscore + 1, name.size() - underscore - 1 - 4));
        std::replace(description.begin(), description.end(), '_', ' ');
        out.push_back(make_migration(version, std::move(description), std::string(file.data)));
    }
    // Sorted by number and not by name, so that 100 follows 99 whatever the padding of the file
    // names.
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return out;
}

// Rewrites only migration 72, whose own BEGIN and COMMIT would clash with the transaction run_on
// opens around each script. Without both markers the entry is left alone.
Catalogue working_catalogue(Catalogue embedded) {
    for (auto& entry : embedded) {
        if (entry.version != 72) continue;
        if (entry.sql.find("BEGIN TRANSACTION;") == std::string::npos || entry.sql.find("COMMIT;") == std::string::npos)
            continue;
        std::string sql = replace_all(entry.sql, "BEGIN TRANSACTION;\n\n", "");
        sql = replace_all(sql, "COALESCE(dec.background, '_None recorded._')", "'_None recorded._'");
        // The longer pattern goes first so that the blank line before COMMIT disappears too; the
        // other order would leave a newline behind and change the checksum.
        sql = replace_all(sql, "\n\nCOMMIT;", "");
        sql = replace_all(sql, "\nCOMMIT;", "");
        // Databases store the checksum of this edited text, not of the embedded file. Changing any
        // replacement above would make databases that already have version 72 fail as modified.
        entry.checksum = sha384_raw(sql);
        entry.sql = std::move(sql);
    }
    return embedded;
}

// ---------------------------------------------------------------------------------------
// Steps

DbResult<bool> table_exists(Connection& conn, std::string_view name) {
    return conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1", name);
}

// None stands for two cases: the bookkeeping table does not exist, or it is empty and MAX yields
// null.
DbResult<std::optional<std::int64_t>> highest_applied_version(Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    auto exists = table_exists(**conn, "_sqlx_migrations");
    if (!exists) return std::unexpected(std::move(exists).error());
    if (!*exists) return std::optional<std::int64_t>{};
    return (*conn)->query_int("SELECT MAX(version) FROM _sqlx_migrations");
}

DbResult<bool> is_up_to_date(Pool& pool, const Catalogue& catalogue) {
    auto highest = highest_applied_version(pool);
    if (!highest) return std::unexpected(std::move(highest).error());
    std::optional<std::int64_t> latest;
    for (const auto& m : catalogue) latest = std::max(latest.value_or(m.version), m.version);
    // A cheap test first: with a catalogue up to 72 and 71 as the highest applied version, the
    // answer is false without reading any checksum.
    if (*highest != latest.value_or(0) || !*highest) return false;

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    // A catalogue entry whose row is marked as failed counts as missing here. The answer is then
    // false, and run_on goes on to report the partial migration.
    auto stmt = (*conn)->prepare("SELECT version, checksum FROM _sqlx_migrations WHERE success = TRUE");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    std::map<std::int64_t, std::string> applied;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) break;
        applied[stmt->int64(0)] = stmt->blob(1);
    }
    // With versions unique on both sides, equal sizes and a match for every catalogue entry mean
    // that the two sets are the same, with no extra applied version.
    if (applied.size() != catalogue.size()) return false;
    return std::all_of(catalogue.begin(), catalogue.end(), [&](const Migration& m) {
        auto it = applied.find(m.version);
        return it != applied.end() && it->second == m.checksum;
    });
}

// Deletes outputs that have no document, together with their versions. A database without the
// output or document table, such as a new one, has nothing to repair and counts as success.
MigrationResult repair_orphaned_outputs(Pool& pool) {
    bool has_versions = false;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(MigrationError::database(conn.error()));
        for (const char* table : {"output", "document"}) {
            auto exists = table_exists(**conn, table);
            if (!exists) return std::unexpected(MigrationError::database(exists.error()));
            if (!*exists) return {};
        }
        auto exists = table_exists(**conn, "output_version");
        if (!exists) return std::unexpected(MigrationError::database(exists.error()));
        has_versions = *exists;
    }
    std::int64_t orphaned_versions = 0;
    // Counts only versions whose output row is gone. Versions of an output that merely lacks its
    // document are not counted, but that output is, which is enough to start the repair.
    if (has_versions) {
        auto n = count(pool,
                       "SELECT COUNT(*) FROM output_version ov WHERE NOT EXISTS "
                       "(SELECT 1 FROM output o WHERE o.doc_id = ov.output_doc_id)");
        if (!n) return std::unexpected(MigrationError::database(n.error()));
        orphaned_versions = *n;
    }
    auto orphaned_outputs =
        count(pool, "SELECT COUNT(*) FROM output o WHERE NOT EXISTS (SELECT 1 FROM document d WHERE d.doc_id = o.doc_id)");
    if (!orphaned_outputs) return std::unexpected(MigrationError::database(orphaned_outputs.error()));
    if (orphaned_versions == 0 && *orphaned_outputs == 0) return {};

    // The write transaction is opened only once there is something to delete. For an output
    // without a document but with two versions the counts are 0 and 1; the first DELETE removes
    // both versions, the second the output.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(MigrationError::database(conn.error()));
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(MigrationError::database(tx.error()));
    // Versions go with their output: those whose output is missing and those whose output
    // is about to go for want of its document. Deleting the versions first keeps a
    // version-to-output reference valid at every statement, and no version is left behind.
    if (has_versions)
        TRY(exec(**conn,
                 "DELETE FROM output_version WHERE NOT EXISTS (SELECT 1 FROM output WHERE output.doc_id = "
                 "output_version.output_doc_id AND EXISTS (SELECT 1 FROM document WHERE document.doc_id = "
                 "output.doc_id))"));
    TRY(exec(**conn, "DELETE FROM output WHERE NOT EXISTS (SELECT 1 FROM document WHERE document.doc_id = output.doc_id)"));
    if (auto r = tx->commit(); !r) return std::unexpected(MigrationError::database(r.error()));
    return {};
}

// For databases older than 66 whose notes still have a retired kind: runs 66's script, rebuilds
// the note table with a CHECK that admits those kinds, and records 66 and 67 as applied. Without
// the table or such notes it does nothing, and the ordinary run applies both versions. The
// bookkeeping table must already exist, which the caller ensures by requiring a highest version.
MigrationResult repair_migrations_66_67(Pool& pool, const Catalogue& catalogue) {
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(MigrationError::database(conn.error()));
        auto exists = table_exists(**conn, "note");
        if (!exists) return std::unexpected(MigrationError::database(exists.error()));
        if (!*exists) return {};
    }
    auto retired = count(pool, "SELECT COUNT(*) FROM note WHERE note_type IN ('memory', 'compiled_knowledge')");
    if (!retired) return std::unexpected(MigrationError::database(retired.error()));
    if (*retired == 0) return {};

    // Both entries are looked up before anything is written, since their versions, descriptions
    // and checksums go into the bookkeeping rows.
    const Migration* m66 = find_version(catalogue, 66);
    if (!m66) return std::unexpected(MigrationError::invalid_data("Missing migration 66 metadata"));
    const Migration* m67 = find_version(catalogue, 67);
    if (!m67) return std::unexpected(MigrationError::invalid_data("Missing migration 67 metadata"));

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(MigrationError::database(conn.error()));
    auto& c = **conn;
    auto tx = c.begin_immediate();
    if (!tx) return std::unexpected(MigrationError::database(tx.error()));
    // Inside a transaction SQLite ignores the foreign-key pragma; the pragma statements stay
    // to mirror migration 66, and the connection keeps its setting. The local-vault tables
    // come from migration 66's own text.
    TRY(exec(c, "PRAGMA foreign_keys=OFF"));
    TRY(exec(c, m66->sql));
    // SQLite cannot alter a CHECK in place, so a new table is filled, the old one dropped and the
    // new one renamed. The index goes with the old table, which frees its name and makes it
    // necessary to create it again.
    TRY(exec(c, note_table_sql("note_new", kRepairNoteTypes)));
    TRY(exec(c, kCopyNotes));
    TRY(exec(c, "DROP TABLE note"));
    TRY(exec(c, "ALTER TABLE note_new RENAME TO note"));
    TRY(exec(c, "CREATE INDEX idx_note_doc ON note(doc_id)"));
    // Committed together with the rebuild, these rows make run_on skip both versions. The script
    // of 67 is thus not run on such a database.
    TRY(record_migration(c, *m66));
    TRY(record_migration(c, *m67));
    TRY(exec(c, "PRAGMA foreign_keys=ON"));
    if (auto r = tx->commit(); !r) return std::unexpected(MigrationError::database(r.error()));
    return {};
}

MigrationResult run_migrations(Pool& pool, const Catalogue& catalogue) {
    return with_foreign_keys_off(pool, [&](Connection& conn) { return run_on(conn, catalogue); });
}

// Replaces a note table whose definition is out of date and leaves a current one alone. It judges
// by the stored definition and not by the migration history, so it can run at every start.
MigrationResult rebuild_note_table(Pool& pool) {
    std::optional<std::string> definition;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(MigrationError::database(conn.error()));
        auto sql = (*conn)->query_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'note' LIMIT 1");
        if (!sql) return std::unexpected(MigrationError::database(sql.error()));
        definition = std::move(*sql);
    }
    if (!definition) return {};
    const std::string& d = *definition;
    // Plain substring tests on the stored CREATE TABLE text. The table built below must pass them,
    // or it would be rebuilt at every start; a new column with "memory" in its name would have
    // that effect.
    const bool current = d.find("insight") != std::string::npos && d.find("compiled_knowledge") == std::string::npos &&
                         d.find("memory") == std::string::npos && d.find("local_vault") != std::string::npos;
    if (current) return {};

    // With enforcement on, DROP TABLE would first delete the rows of note implicitly and so act on
    // tables that refer to it. Hence enforcement goes off before the transaction begins.
    return with_foreign_keys_off(pool, [](Connection& c) -> MigrationResult {
        auto tx = c.begin_immediate();
        if (!tx) return std::unexpected(MigrationError::database(tx.error()));
        TRY(exec(c, note_table_sql("note_new", kCurrentNoteTypes)));
        TRY(exec(c, kCopyNotes));
        TRY(exec(c, "DROP TABLE note"));
        TRY(exec(c, "ALTER TABLE note_new RENAME TO note"));
        // Dropping the old table removed all its indexes and triggers. Only those created here
        // exist afterwards, so an index that a migration adds to note has to be added here as
        // well.
        TRY(exec(c, "CREATE INDEX idx_note_doc ON note(doc_id)"));
        TRY(exec(c, "CREATE INDEX idx_note_listing_type ON note(note_type, doc_id)"));  // the note list's counts
        if (auto r = tx->commit(); !r) return std::unexpected(MigrationError::database(r.error()));
        return {};
    });
}

MigrationResult run_migration_phase(Pool& pool, const Catalogue& embedded) {
    const Catalogue catalogue = working_catalogue(embedded);

    auto current = is_up_to_date(pool, catalogue);
    if (!current) return std::unexpected(MigrationError::database(current.error()));
    if (!*current) {
        auto highest = highest_applied_version(pool);
        if (!highest) return std::unexpected(MigrationError::database(highest.error()));
        // The two limits are independent: a highest version of 58 gets both repairs, 63 only the
        // second, 70 neither. A database without history gets the first, which returns at once
        // when its tables are missing.
        if (!*highest || **highest <= 60) TRY(repair_orphaned_outputs(pool));

        highest = highest_applied_version(pool);
        if (!highest) return std::unexpected(MigrationError::database(highest.error()));
        if (*highest && **highest < 66) TRY(repair_migrations_66_67(pool, catalogue));

        TRY(run_migrations(pool, catalogue));
    }
    // Outside the version check on purpose of order: it follows the scripts, which may change the
    // table themselves, and also covers a database whose history is complete but whose note table
    // has an older shape.
    TRY(rebuild_note_table(pool));
    return {};
}

}  // namespace lumeth::db
