// The working catalogue, the runner and the repairs, on small databases that reproduce
// the states older versions of the program left behind.
#include <gtest/gtest.h>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/db/vector_extension.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/ids.h"
#include "support/temp_dir.h"

namespace lumeth::db {
namespace {

using testing::TempDir;

// A database brought to `version` by the catalogue's own first migrations, plus whatever
// tables of that time the test adds itself (those the catalogue does not create yet).
class OldDatabase {
public:
    // The constructor runs the first `version` entries against a new file, so a test starts from
    // the schema as it stood after that migration. It uses the working catalogue, the form
    // init_database also accepts, so the digests recorded here match when a test later calls
    // init_database on the same pool.
    explicit OldDatabase(std::int64_t version) : catalogue_(working_catalogue(embedded_catalogue())) {
        register_vector_extension();
        pool_ = *Pool::create({.path = dir_.file("old.db")});
        // Entry i holds version i + 1, so the first `version` entries are exactly versions 1 to
        // `version`: 60 copies indexes 0 to 59. The value must lie between 0 and the catalogue's
        // size, since the iterator arithmetic checks nothing.
        Catalogue head(catalogue_.begin(), catalogue_.begin() + version);
        auto applied = run_migrations(*pool_, head);
        // ASSERT_TRUE returns from the enclosing function and does not compile in a constructor,
        // so a failed setup is recorded here and the test body still runs. The condition in the
        // message reads error() only when there is one.
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
    }
    Pool& pool() { return *pool_; }
    const Catalogue& catalogue() const { return catalogue_; }

    // Runs statements with foreign-key enforcement off, the way old rows could arise.
    void exec(std::string_view sql) {
        // SQLite keeps foreign_keys per connection, so the switch, the statements and the switch
        // back must share this one connection. Another connection from the pool would still
        // enforce the keys and refuse the orphan rows some tests need. The ASSERTs leave only this
        // helper, not the test that called it.
        auto conn = pool_->acquire();
        ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=OFF"));
        auto r = (*conn)->exec(sql);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=ON"));
    }
    // A query that yields no value gives -1, which no COUNT(*) can return, so it cannot pass for
    // an expected 0.
    std::int64_t count(std::string_view sql) { return (*pool_->acquire())->query_int(sql)->value_or(-1); }
    // A missing value and an empty string both come back as "", so expectations on this helper
    // compare with text that is not empty.
    std::string text(std::string_view sql) { return (*pool_->acquire())->query_text(sql)->value_or(""); }
    // Collects the first column of each row as text, numbers included, which is why versions are
    // compared as "66" and "67". Rows keep the order the statement gives them, so callers add
    // ORDER BY when more than one row can come back. The statement is declared after the
    // connection and is therefore destroyed before it.
    std::vector<std::string> column(std::string_view sql) {
        auto conn = pool_->acquire();
        auto stmt = (*conn)->prepare(sql);
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(stmt->text(0));
        return out;
    }

private:
    // Members are destroyed in reverse order, so the pool goes before the directory that holds its
    // database file. The directory must also come first because the constructor body asks it for
    // the path.
    TempDir dir_;
    Catalogue catalogue_;
    PoolHandle pool_;
};

// Inserts only the vault row 'v'. The rows from documents() refer to it, so this text comes first
// in each script.
constexpr std::string_view kDocuments = "INSERT INTO vault (vault_id, name) VALUES ('v', 'Vault');";

// Document rows of the given kind in vault 'v'.
std::string documents(std::initializer_list<const char*> ids, const char* kind = "note") {
    // Builds one multi-row INSERT: {"d1", "d2"} with the default kind ends in VALUES ('d1', 'v',
    // 'note'), ('d2', 'v', 'note'); and the comma is written before each row but the first. The
    // list needs at least one id, as an empty one leaves VALUES without rows, and ids are pasted
    // in unescaped, so they must not contain a quote.
    std::string sql = "INSERT INTO document (doc_id, vault_id, doc_type) VALUES ";
    bool first = true;
    for (const char* id : ids) {
        sql += std::string(first ? "" : ", ") + "('" + id + "', 'v', '" + kind + "')";
        first = false;
    }
    return sql + ";";
}

// Both arguments are ready-made SQL lists with their quotes, pasted into the CHECK constraints.
// The DROP discards the table the catalogue built together with its rows and indexes, so the index
// is created again. Tests insert without naming columns and depend on the order doc_id, note_type,
// title, body, tags, source_type. A NULL source_type passes its CHECK, because SQLite rejects a
// row only when the condition is false.
std::string old_note_table(std::string_view note_types, std::string_view source_types) {
    return "DROP TABLE IF EXISTS note; CREATE TABLE note (doc_id TEXT PRIMARY KEY REFERENCES document(doc_id), "
           "note_type TEXT NOT NULL DEFAULT 'standard' CHECK (note_type IN (" +
           std::string(note_types) + ")), title TEXT NOT NULL, body TEXT, tags TEXT, source_type TEXT CHECK (source_type IN (" +
           std::string(source_types) + "))); CREATE INDEX idx_note_doc ON note(doc_id);";
}

// The `document` table of the program before insights, when decisions were documents of
// their own kind, with the indexes of that time.
constexpr std::string_view kOldDocumentTable =
    "DROP TABLE document; CREATE TABLE document (doc_id TEXT PRIMARY KEY, vault_id TEXT NOT NULL REFERENCES "
    "vault(vault_id), doc_type TEXT NOT NULL CHECK (doc_type IN ('note', 'source', 'think_session', 'output', "
    "'decision')), project_id TEXT REFERENCES project(project_id), created_at TEXT NOT NULL DEFAULT "
    "(datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')), deleted_at TEXT);"
    "CREATE INDEX idx_document_new_vault ON document(vault_id);"
    "CREATE INDEX idx_document_vault_updated ON document(vault_id, updated_at);";

// The stored definitions of a table and its indexes, by name.
std::vector<std::string> definitions(OldDatabase& db, std::string_view table) {
    // In sqlite_master, tbl_name is the owning table for an index too, so one filter finds both.
    // The automatic index behind a primary key has a NULL sql, which would turn the whole
    // concatenation into NULL without IFNULL. Ordering by name makes two databases comparable
    // whatever order their objects were created in.
    return db.column("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master WHERE tbl_name = '" +
                     std::string(table) + "' ORDER BY name");
}

// The tables of older versions that migration 72 folds into insights.
constexpr const char* kLegacyTables[] = {"memory",           "memory_version",     "memory_evidence",
                                         "memory_entity_link", "memory_conflict",  "compiled_knowledge",
                                         "decision",         "decision_evidence"};

// Compares the embedded scripts with the working ones made from them. Only entry 72 may differ in
// its text, and the other tests build on the numbering and digests checked here.
TEST(MigrationCatalogue, HoldsEightyNineEntriesAndRewritesSeventyTwo) {
    const Catalogue embedded = embedded_catalogue();
    ASSERT_EQ(embedded.size(), 89u);
    const Catalogue working = working_catalogue(embedded);
    for (std::size_t i = 0; i < embedded.size(); ++i) {
        // Versions run from 1 without gaps, so version v sits at index v - 1. Lookups such as [71]
        // for migration 72 depend on this.
        EXPECT_EQ(embedded[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(embedded[i].checksum, sha384_raw(embedded[i].sql));
        EXPECT_EQ(embedded[i].no_transaction, embedded[i].version == 61);
        if (embedded[i].version != 72) {
            EXPECT_EQ(working[i].sql, embedded[i].sql);
        }
    }
    const std::string& before = embedded[71].sql;
    const std::string& after = working[71].sql;
    // The embedded script opens and commits its own transaction. SQLite refuses a BEGIN inside an
    // open transaction, so the working text must contain neither BEGIN TRANSACTION nor COMMIT,
    // while the two foreign_keys lines stay at its ends.
    EXPECT_TRUE(before.starts_with("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n"));
    EXPECT_TRUE(before.ends_with("\n\nCOMMIT;\n\nPRAGMA foreign_keys=ON;\n"));
    EXPECT_EQ(after.find("BEGIN TRANSACTION;"), std::string::npos);
    EXPECT_EQ(after.find("COMMIT;"), std::string::npos);
    // The working script no longer reads dec.background and selects a fixed text as the context
    // instead. That text appears under the Context heading of the decision bodies expected further
    // down.
    EXPECT_EQ(after.find("dec.background"), std::string::npos);
    EXPECT_NE(after.find("'_None recorded._' AS context"), std::string::npos);
    EXPECT_TRUE(after.starts_with("PRAGMA foreign_keys=OFF;\n"));
    EXPECT_TRUE(after.ends_with("\n\nPRAGMA foreign_keys=ON;\n"));
    // The digest belongs to the rewritten text and not to the embedded one. A database that
    // recorded the embedded digest for 72 therefore no longer matches, which the next test relies
    // on.
    EXPECT_EQ(working[71].checksum, sha384_raw(after));
    EXPECT_EQ(working[71].description, "insight unification");
}

// The pool opens on a fully migrated database, so row 72 already holds the working digest.
// Replacing it with the embedded digest is the only change, and init_database must then refuse to
// start instead of accepting either one.
TEST(MigrationCatalogue, SeventyTwoRecordedWithItsOriginalDigestCountsAsModified) {
    TempDir dir;
    auto pool = open_pool_with_retry(dir.file("lumeth.db"));
    ASSERT_TRUE(pool);
    // The digest is bound as a Blob because the column holds raw SHA-384 bytes, not hex text.
    ASSERT_TRUE((*(*pool)->acquire())
                    ->execute("UPDATE _sqlx_migrations SET checksum = ? WHERE version = 72",
                              Blob{sha384_raw(embedded_catalogue()[71].sql)}));
    auto result = init_database(**pool);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), MigrationError::Kind::AppliedButModified);
    EXPECT_EQ(result.error().message(), "migration 72 was previously applied but has been modified");
}

// In both cases the first statement of migration 2 succeeds and the second fails, so table `a`
// exists for a moment and must be gone afterwards. The second case carries the no-transaction mark
// and must be undone just the same.
TEST(MigrationRunner, AFailingScriptLeavesNoTraceEvenWithTheNoTransactionMark) {
    struct Case {
        const char* sql;
        const char* text;
    };
    const Case cases[] = {
        {"CREATE TABLE a (x); CREATE TABLE a (y);",
         "while executing migration 2: error returned from database: (code: 1) table a already exists"},
        {"-- no-transaction\nCREATE TABLE a (x); INSERT INTO missing VALUES (1);",
         "while executing migration 2: error returned from database: (code: 1) no such table: missing"},
    };
    for (const auto& k : cases) {
        register_vector_extension();
        TempDir dir;
        // Each case gets its own directory and database, so a table left by one could not disturb
        // the next.
        auto pool = *Pool::create({.path = dir.file("x.db")});
        const Catalogue catalogue = {make_migration(1, "first", "CREATE TABLE first (x);"),
                                     make_migration(2, "second", k.sql)};
        auto result = run_migrations(*pool, catalogue);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), MigrationError::Kind::Script);
        // The error names migration 2, the one that failed. Migration 1 has already been applied
        // by then and stays recorded.
        EXPECT_EQ(result.error().version(), 2);
        EXPECT_EQ(result.error().message(), k.text);
        auto conn = pool->acquire();
        // The CREATE TABLE before the failing statement did run, so a count of 0 shows that it was
        // rolled back. SQLite schema changes are transactional, which makes this possible.
        EXPECT_EQ(*(*conn)->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 0);
        EXPECT_EQ(*(*conn)->query_int("SELECT group_concat(version) FROM _sqlx_migrations"), 1);
        EXPECT_EQ(*(*conn)->query_int("PRAGMA foreign_keys"), 1);  // switched back on after the failure
    }
}

// Covers two ways a version can lose its parent. 'v4' names an output that never existed, while
// 'v2' and 'v3' name 'gone', which is still present until the repair removes it for lacking a
// document. Versions judged only before that removal would leave those two behind as new orphans.
// Of two outputs and four versions, 'd1' and 'v1' remain.
TEST(MigrationRepairs, OrphanedOutputsGoWithTheirVersionsLeavingNoOrphan) {
    OldDatabase db(60);
    db.exec(std::string(kDocuments) +
            "DROP TABLE IF EXISTS output_version; DROP TABLE IF EXISTS output;"
            "CREATE TABLE output (doc_id TEXT PRIMARY KEY REFERENCES document(doc_id), output_type TEXT);"
            "CREATE TABLE output_version (version_id TEXT PRIMARY KEY, "
            "  output_doc_id TEXT NOT NULL REFERENCES output(doc_id), body TEXT);"
            + documents({"d1"}, "output") +
            "INSERT INTO output (doc_id) VALUES ('d1'), ('gone');"  // 'gone' lost its document
            "INSERT INTO output_version VALUES ('v1', 'd1', ''), ('v2', 'gone', ''), ('v3', 'gone', ''),"
            "  ('v4', 'never', '');");
    ASSERT_TRUE(init_database(db.pool()));
    EXPECT_EQ(db.column("SELECT doc_id FROM output ORDER BY doc_id"), std::vector<std::string>{"d1"});
    EXPECT_EQ(db.column("SELECT version_id FROM output_version ORDER BY version_id"), std::vector<std::string>{"v1"});
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations"), 89);
}

// Walks one database through the repair alone, then the runner, then a full start, and checks the
// state after each stage. The stages must stay in this order, as each expectation describes what
// the previous call left.
TEST(MigrationRepairs, RetiredNoteKindsGetTheRepairShapeAndMigrations66And67) {
    OldDatabase db(60);
    db.exec(std::string(kDocuments) + documents({"d1", "d2", "d3"}) +
            old_note_table("'standard', 'inbox', 'daily_brief', 'memory', 'compiled_knowledge'",
                           "'manual', 'imported', 'generated'") +
            "INSERT INTO note VALUES ('d1', 'standard', 'One', 'b1', '[\"t\"]', 'manual'),"
            "  ('d2', 'memory', 'Two', NULL, NULL, NULL), ('d3', 'compiled_knowledge', 'Three', 'b3', NULL, 'generated');");

    // Without the catalogue entries the repair refuses before writing anything.
    Catalogue without_66;
    // Copies the catalogue without entry 66, leaving 88 entries. The repair needs that entry's
    // metadata to record the migration as applied.
    for (const auto& m : db.catalogue())
        if (m.version != 66) without_66.push_back(m);
    auto missing = repair_migrations_66_67(db.pool(), without_66);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), MigrationError::Kind::Database);
    EXPECT_EQ(missing.error().message(),
              "while executing migrations: encountered unexpected or invalid data: Missing migration 66 metadata");

    ASSERT_TRUE(repair_orphaned_outputs(db.pool()));  // no output table: nothing to do
    ASSERT_TRUE(repair_migrations_66_67(db.pool(), db.catalogue()));
    // The repair adds 'local_vault' to the allowed values but keeps the retired kinds, because
    // rows 'd2' and 'd3' still use them until migration 72 converts them.
    const std::string note = db.text("SELECT sql FROM sqlite_master WHERE name = 'note'");
    EXPECT_NE(note.find("'memory', 'compiled_knowledge'"), std::string::npos) << note;
    EXPECT_NE(note.find("'local_vault'"), std::string::npos) << note;
    for (const char* name : {"local_vault_connection", "local_vault_file_hash", "idx_local_vault_connection_path",
                             "idx_note_doc"})
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + std::string(name) + "'"), 1) << name;
    // Joins each row into one string with '-' for NULL, since a bare NULL would make the whole
    // string NULL. Row 'd2' reads d2, memory, Two and three dashes, which shows that the rebuild
    // copied NULLs as NULLs.
    EXPECT_EQ(db.column("SELECT doc_id || note_type || title || IFNULL(body, '-') || IFNULL(tags, '-') || "
                        "IFNULL(source_type, '-') FROM note ORDER BY doc_id"),
              (std::vector<std::string>{"d1standardOneb1[\"t\"]manual", "d2memoryTwo---",
                                        "d3compiled_knowledgeThreeb3-generated"}));
    // An execution time of 0 marks the rows the repair wrote itself. Those written by the runner
    // have a time above 0, as the next test checks for the same two versions.
    EXPECT_EQ(db.column("SELECT version || ':' || execution_time FROM _sqlx_migrations WHERE version IN (66, 67) "
                        "ORDER BY version"),
              (std::vector<std::string>{"66:0", "67:0"}));
    // The highest version is 67 although 61 to 65 are still missing. The runner therefore cannot
    // start from the highest number and has to look for each version that is not recorded.
    EXPECT_EQ(*highest_applied_version(db.pool()), 67);

    // The runner then applies what lies between 60 and 65 and everything from 68 on.
    ASSERT_TRUE(run_migrations(db.pool(), db.catalogue()));
    // The 60 initial rows and the 2 from the repair are joined by 61 to 65 and 68 to 89, which is
    // 5 + 22 more, making 89.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations"), 89);
    EXPECT_EQ(db.column("SELECT version FROM _sqlx_migrations WHERE execution_time = 0 ORDER BY version"),
              (std::vector<std::string>{"66", "67"}));
    {
        // The block ends the life of this connection and its statements before init_database works
        // on the same pool.
        auto conn = db.pool().acquire();
        for (std::int64_t v : {66, 67}) {
            auto stored = (*conn)->prepare("SELECT checksum FROM _sqlx_migrations WHERE version = ?");
            stored->bind_all(v);
            ASSERT_TRUE(*stored->step());
            // The stored digest must equal the catalogue's, or the runner would report 66 or 67 as
            // modified on a later start.
            EXPECT_EQ(stored->blob(0), db.catalogue()[static_cast<std::size_t>(v - 1)].checksum);
        }
    }

    // Migration 72 turned the retired kinds into insights, so a full start finds the `note`
    // table current and the program's own definition of it.
    ASSERT_TRUE(init_database(db.pool()));
    // A database built from the catalogue alone serves as the reference, so the test need not
    // spell out the final table definition.
    OldDatabase fresh(89);
    EXPECT_EQ(definitions(db, "note"), definitions(fresh, "note"));
    // The LEFT JOIN keeps 'd1', which has no insight, and IFNULL turns its missing status and
    // origin into 'no insight'. 'd2' came from a memory note and gets origin manual, 'd3' from
    // compiled knowledge and gets system. Their NULL tags have become an empty JSON list.
    EXPECT_EQ(db.column("SELECT n.doc_id || n.note_type || n.title || IFNULL(n.body, '-') || IFNULL(n.tags, '-') || "
                        "IFNULL(n.source_type, '-') || ' ' || IFNULL(i.status || i.origin, 'no insight') "
                        "FROM note n LEFT JOIN insight i ON i.doc_id = n.doc_id ORDER BY n.doc_id"),
              (std::vector<std::string>{"d1standardOneb1[\"t\"]manual no insight", "d2insightTwo-[]- activemanual",
                                        "d3insightThreeb3[]generated activesystem"}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST(MigrationRepairs, NoteTableOutOfDateIsRebuiltAfterTheRunner) {
    // At version 63 without retired kinds: C and D do nothing, the runner applies 64 to 89
    // (66 and 67 included), and migration 72 rebuilds a table without 'local_vault'.
    OldDatabase db(63);
    // Kept in a variable because the test installs this table twice, before the first start and
    // again on the finished database. It already allows 'insight' but not 'local_vault', so the
    // missing source type alone makes it out of date.
    const std::string old_note =
        old_note_table("'standard', 'inbox', 'daily_brief', 'insight'", "'manual', 'imported', 'generated'");
    db.exec(std::string(kDocuments) + documents({"d1", "d2"}) + old_note +
            "INSERT INTO note VALUES ('d1', 'insight', 'One', 'b', NULL, 'imported'), "
            "('d2', 'inbox', 'Two', NULL, '[]', NULL);");
    ASSERT_TRUE(init_database(db.pool()));
    // Times above 0 show that the runner executed 66 and 67 here, in contrast to the zeros the
    // repair records.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations WHERE execution_time > 0 AND version IN (66, 67)"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations"), 89);
    OldDatabase fresh(89);
    EXPECT_EQ(definitions(db, "note"), definitions(fresh, "note"));
    EXPECT_EQ(db.column("SELECT doc_id || note_type || title FROM note ORDER BY doc_id"),
              (std::vector<std::string>{"d1insightOne", "d2inboxTwo"}));

    // A current database whose table lost 'local_vault' again: the `note` check rebuilds it
    // after the up-to-date check, and a further start leaves the definition alone.
    db.exec(old_note + "INSERT INTO note VALUES ('d1', 'insight', 'One', 'b', NULL, 'imported');");
    // All 89 migrations are recorded by now, so the runner has nothing to apply and only the
    // separate check on `note` can bring 'local_vault' back.
    ASSERT_TRUE(init_database(db.pool()));
    const std::string note = db.text("SELECT sql FROM sqlite_master WHERE name = 'note'");
    EXPECT_NE(note.find("'local_vault'"), std::string::npos) << note;
    EXPECT_NE(note.find("'insight'"), std::string::npos) << note;
    // Dropping a table drops its indexes, so the rebuild has to create this one again, and exactly
    // once.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_note_doc'"), 1);
    // Only 'd1' is expected, because installing the old table dropped the earlier rows and the
    // test put back just that one.
    EXPECT_EQ(db.column("SELECT doc_id || note_type || title FROM note ORDER BY doc_id"),
              (std::vector<std::string>{"d1insightOne"}));
    ASSERT_TRUE(init_database(db.pool()));
    EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'note'"), note);
}

TEST(InsightUnification, ANewDatabaseKeepsItsDocumentAndNoteDefinitionsAndNoOlderTable) {
    // Version 71 is the state just before the unification. The loop below first confirms that the
    // older tables exist, since their absence afterwards would otherwise prove nothing.
    OldDatabase before(71);
    for (const char* table : kLegacyTables)
        EXPECT_EQ(before.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                               std::string(table) + "'"),
                  1)
            << table;
    const auto document = definitions(before, "document");
    const auto note = definitions(before, "note");
    ASSERT_EQ(document.size(), 11u);  // the table, its primary key and nine indexes
    ASSERT_EQ(note.size(), 4u);

    ASSERT_TRUE(init_database(before.pool()));
    // The stored SQL text is compared as well as the names, so a rebuild that changed a column, a
    // constraint or an index would show up here.
    EXPECT_EQ(definitions(before, "document"), document);
    EXPECT_EQ(definitions(before, "note"), note);
    for (const char* table : kLegacyTables)
        EXPECT_EQ(before.count("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + std::string(table) + "'"), 0)
            << table;
    // Tables that name `document` still do, the new insight table included.
    EXPECT_EQ(before.count("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%document_legacy%' OR sql LIKE "
                           "'%note_legacy%'"),
              0);
    // Renaming a table in SQLite can also rewrite the foreign keys of tables that point to it. The
    // insight table must still name `document` itself and not a copy set aside under another name.
    EXPECT_NE(before.text("SELECT sql FROM sqlite_master WHERE name = 'insight'").find("REFERENCES document(doc_id)"),
              std::string::npos);
    EXPECT_EQ(before.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// Seeds each kind of older record with blank, NULL and malformed values, then checks the resulting
// insight field by field. The old document table has to be installed before the documents are
// inserted, because its CHECK is what admits the kind 'decision'. The memory, compiled knowledge
// and decision tables come from the first 60 migrations.
TEST(InsightUnification, MemoryNotesCompiledKnowledgeAndDecisionsBecomeInsights) {
    OldDatabase db(60);
    db.exec(std::string(kDocuments) + std::string(kOldDocumentTable) +
            old_note_table("'standard', 'inbox', 'daily_brief', 'memory', 'compiled_knowledge'",
                           "'manual', 'imported', 'generated'") +
            documents({"m1", "m2", "m3", "m4", "m5", "k1", "k2", "k3", "n1"}) + documents({"s1"}, "think_session") +
            documents({"src1"}, "source") + documents({"d1", "d2", "d3"}, "decision") +
            "UPDATE document SET created_at = '2024-01-01 10:00:00', updated_at = '2024-02-01 10:00:00';"
            "UPDATE document SET deleted_at = '2024-03-01 10:00:00' WHERE doc_id = 'd3';"
            "INSERT INTO note VALUES"
            " ('m1', 'memory', '  ', 'note body', '[\"a\", \"b\"]', 'manual'),"
            " ('m2', 'memory', 'Plain', 'plain body', NULL, NULL),"
            " ('m3', 'memory', 'Three', 'b3', 'not json', 'generated'),"
            " ('m4', 'memory', 'Four', NULL, '{\"a\": 1}', NULL),"
            " ('m5', 'memory', 'Five', NULL, '[\"x\", 2]', NULL),"
            " ('k1', 'compiled_knowledge', 'Compiled', 'ck body', '[\"c\"]', 'generated'),"
            " ('k2', 'compiled_knowledge', 'Review', NULL, NULL, 'generated'),"
            " ('k3', 'compiled_knowledge', 'Bare', 'bare', NULL, NULL),"
            " ('n1', 'standard', 'Kept', 'kept body', '[\"k\"]', 'manual');"
            "INSERT INTO memory (memory_id, doc_id, status) VALUES ('mm1', 'm1', 'needs_review'),"
            " ('mm3', 'm3', 'superseded'), ('mm4', 'm4', 'disputed'), ('mm5', 'm5', 'odd');"
            "INSERT INTO memory_version VALUES ('v1a', 'mm1', 1, 'Old statement', 'Old reason'),"
            " ('v1b', 'mm1', 2, 'Newest statement', 'Because it held'),"
            " ('v3', 'mm3', 1, 'Three says', '  '), ('v5', 'mm5', 1, NULL, 'why');"
            "INSERT INTO memory_evidence VALUES ('v1a', 0, 'old snippet'), ('v1b', 6, 'six'), ('v1b', 2, 'two'),"
            " ('v1b', 1, 'one'), ('v1b', 3, NULL), ('v1b', 5, 'five'), ('v1b', 4, 'four'), ('v1b', 0, 'zero');"
            "INSERT INTO memory_entity_link VALUES ('mm1', 'e1');"
            "INSERT INTO memory_conflict VALUES ('mm1', 'mm3');"
            "INSERT INTO compiled_knowledge VALUES ('k1', 'published', '[ \"s1\" ]', '[\"src1\", 7]'),"
            " ('k2', 'needs_review', NULL, 'oops');"
            "INSERT INTO decision VALUES ('d1', 'Go with A', ' Cheaper ', 'resolved', '[\"Call Bob\", \" Sign \"]', 1),"
            " ('d2', '  ', NULL, 'draft', '[]', 0), ('d3', 'Gone', NULL, 'active', NULL, 1);"
            "INSERT INTO decision_evidence VALUES ('d1', 'src1', 1), ('d1', 's1', 0);"
            "INSERT INTO document_version (doc_version_id, doc_id, version_number, content_ref) VALUES"
            " ('dv2', 'd2', 1, 'old record'), ('nv1', 'n1', 1, 'kept body');");

    ASSERT_TRUE(init_database(db.pool()));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations"), 89);

    // The expected statuses follow one mapping: needs_review, disputed and draft become draft,
    // superseded and resolved become archived, and published becomes active. An unknown status
    // such as 'odd' on 'm5' also becomes active, as do 'm2' and 'k3', which have no row in their
    // older table. Memories and decisions get origin manual, compiled knowledge gets system.
    struct Case {
        const char* doc_id;
        std::string insight;  // title | body | tags | status | origin | sessions | documents | evidence
    };
    // 'm1' takes its statement and reasoning from version 2, the highest, and ignores version 1
    // with its evidence. Snippets are ordered by position, the NULL at 3 is skipped and the list
    // ends at five, so 'six' is left out. The blank reason on 'm3' adds no reasoning part. Tags
    // that are not a JSON array become [], as on 'm3' and 'm4', and entries that are not strings
    // are dropped, so ["x", 2] on 'm5' becomes ["x"].
    const Case cases[] = {
        {"m1", "Untitled|Newest statement\n\n---\n_Reasoning: Because it held_|[\"a\",\"b\"]|draft|manual|[]|[]|"
               "[\"zero\",\"one\",\"two\",\"four\",\"five\"]"},
        {"m2", "Plain|plain body|[]|active|manual|[]|[]|[]"},
        {"m3", "Three|Three says|[]|archived|manual|[]|[]|[]"},
        {"m4", "Four|-|[]|draft|manual|[]|[]|[]"},
        {"m5", "Five|-|[\"x\"]|active|manual|[]|[]|[]"},
        {"k1", "Compiled|ck body|[\"c\"]|active|system|[\"s1\"]|[\"src1\"]|[]"},
        {"k2", "Review|-|[]|draft|system|[]|[]|[]"},
        {"k3", "Bare|bare|[]|active|system|[]|[]|[]"},
        {"d1", "Go with A|## Decision\n\nGo with A\n\n## Context\n\n_None recorded._\n\n## Rationale\n\nCheaper"
               "\n\n## Next Actions\n\n- Call Bob\n- Sign|[\"key-decision\"]|archived|manual|[]|[\"s1\",\"src1\"]|[]"},
        {"d2", "Untitled Decision|## Decision\n\nUntitled Decision\n\n## Context\n\n_None recorded._|[]|draft|manual|"
               "[]|[]|[]"},
    };
    // The decision bodies are put together from sections. 'd1' has a rationale and two actions,
    // trimmed to "Cheaper" and "Sign", and its flag of 1 becomes the key-decision tag. Its sources
    // follow the evidence position, 's1' at 0 before 'src1' at 1. 'd2' has a blank title, no
    // rationale and an empty action list, so it gets the default title and those two sections are
    // left out.
    for (const auto& c : cases) {
        EXPECT_EQ(db.text("SELECT title || '|' || IFNULL(body, '-') || '|' || tags_json || '|' || status || '|' || "
                          "origin || '|' || source_session_ids_json || '|' || source_doc_ids_json || '|' || "
                          "evidence_snippets_json FROM insight WHERE doc_id = '" + std::string(c.doc_id) + "'"),
                  c.insight)
            << c.doc_id;
        // The note row carries the insight's title, body and tags; the times are the document's.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON "
                           "d.doc_id = i.doc_id WHERE i.doc_id = '" + std::string(c.doc_id) +
                           "' AND n.note_type = 'insight' AND n.title = i.title AND n.body IS i.body AND n.tags = "
                           "i.tags_json AND d.doc_type = 'note' AND i.created_at = '2024-01-01 10:00:00' AND "
                           "i.updated_at = '2024-02-01 10:00:00'"),
                  1)
            << c.doc_id;
    }
    // Five memories, three compiled notes and two decisions make 10. The deleted 'd3' and the
    // standard note 'n1' add none.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM insight"), 10);
    // Converted notes keep the source type they had, NULL included, while the notes created for
    // decisions are marked generated.
    EXPECT_EQ(db.column("SELECT doc_id || ':' || IFNULL(source_type, '-') FROM note WHERE doc_id IN ('m1', 'm2', "
                        "'k1', 'd1', 'd2') ORDER BY doc_id"),
              (std::vector<std::string>{"d1:generated", "d2:generated", "k1:generated", "m1:manual", "m2:-"}));
    // The deleted decision stays a deleted document, now of kind note, without a note.
    EXPECT_EQ(db.text("SELECT doc_type || ' ' || deleted_at FROM document WHERE doc_id = 'd3'"),
              "note 2024-03-01 10:00:00");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM note WHERE doc_id = 'd3'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM document WHERE doc_type NOT IN ('note', 'source', 'think_session')"), 0);
    // Other notes are untouched.
    EXPECT_EQ(db.text("SELECT note_type || title || body || tags || source_type FROM note WHERE doc_id = 'n1'"),
              "standardKeptkept body[\"k\"]manual");
    // A decision without a version gets its record as version 1; one with a version keeps it.
    EXPECT_EQ(db.column("SELECT doc_id || ':' || version_number || ':' || content_ref FROM document_version WHERE "
                        "doc_id IN ('d1', 'd2') ORDER BY doc_id"),
              (std::vector<std::string>{"d1:1:" + db.text("SELECT body FROM insight WHERE doc_id = 'd1'"),
                                        "d2:1:old record"}));
    // The seed data gives 'd1' no version row, so its id is created along the way and only its
    // UUID form can be checked.
    EXPECT_TRUE(is_uuid_text(db.text("SELECT doc_version_id FROM document_version WHERE doc_id = 'd1'")));

    OldDatabase fresh(89);
    EXPECT_EQ(definitions(db, "document"), definitions(fresh, "document"));
    EXPECT_EQ(definitions(db, "note"), definitions(fresh, "note"));
    for (const char* table : kLegacyTables)
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + std::string(table) + "'"), 0)
            << table;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// Session insight notes saved as standard notes become insights of origin session; deleted
// notes, other kinds and notes that already are insights stay as they were.
TEST(SessionArtifactPromotion, SavedStandardNotesBecomeSessionInsights) {
    // At version 88 only the last migration is left to run, so the changes checked below come from
    // that step and from what init_database does around it.
    OldDatabase db(88);
    db.exec(std::string(kDocuments) + documents({"s1", "s2", "s3", "s4"}, "think_session") +
            documents({"n1", "n2", "n3", "n4", "n5"}) +
            "UPDATE document SET created_at = '2024-01-01 10:00:00', updated_at = '2024-02-01 10:00:00';"
            "UPDATE document SET deleted_at = '2024-03-01 10:00:00' WHERE doc_id = 'n2';"
            "INSERT INTO note (doc_id, note_type, title, body, tags, source_type) VALUES"
            " ('n1', 'standard', 'Session Insights: Plan', '# body', '[\"x\"]', 'manual'),"
            " ('n2', 'standard', 'Deleted', 'b', NULL, 'manual'),"
            " ('n3', 'inbox', 'Inbox', 'b', NULL, 'manual'),"
            " ('n4', 'standard', 'Untagged', NULL, NULL, 'manual'),"
            " ('n5', 'standard', 'Unsaved', 'b', NULL, 'manual');"
            "INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, evidence_policy, updated_at,"
            " saved_note_id) VALUES ('s1', '{}', 't', 'evidence_first_v1', 't', 'n1'),"
            " ('s2', '{}', 't', 'evidence_first_v1', 't', 'n2'), ('s3', '{}', 't', 'evidence_first_v1', 't', 'n3'),"
            " ('s4', '{}', 't', 'evidence_first_v1', 't', 'n4');");

    ASSERT_TRUE(init_database(db.pool()));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations"), 89);
    // Of five notes only 'n1' and 'n4' qualify. 'n2' is deleted, 'n3' is of kind inbox, and 'n5'
    // is not named by any session's saved_note_id. The session id lands in both source lists,
    // since a session is a document too, and the NULL tags of 'n4' become []. The times come from
    // the document rows.
    EXPECT_EQ(db.column("SELECT doc_id || ' ' || title || ' ' || IFNULL(body, '-') || ' ' || tags_json || ' ' || status "
                        "|| ' ' || origin || ' ' || source_session_ids_json || ' ' || source_doc_ids_json || ' ' || "
                        "evidence_snippets_json || ' ' || created_at || ' ' || updated_at FROM insight ORDER BY doc_id"),
              (std::vector<std::string>{
                  "n1 Session Insights: Plan # body [\"x\"] active session [\"s1\"] [\"s1\"] [] 2024-01-01 10:00:00 "
                  "2024-02-01 10:00:00",
                  "n4 Untagged - [] active session [\"s4\"] [\"s4\"] [] 2024-01-01 10:00:00 2024-02-01 10:00:00"}));
    // Promotion changes the note row as well: its kind becomes insight and its source type goes
    // from manual to generated. The three notes passed over keep both values.
    EXPECT_EQ(db.column("SELECT doc_id || ' ' || note_type || ' ' || source_type FROM note ORDER BY doc_id"),
              (std::vector<std::string>{"n1 insight generated", "n2 standard manual", "n3 inbox manual",
                                        "n4 insight generated", "n5 standard manual"}));
}

}  // namespace
}  // namespace lumeth::db
