// The working catalogue, the runner and the repairs, on small databases that reproduce
// the states older versions of the program left behind.
#include <gtest/gtest.h>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/db/vector_extension.h"
#include "lumeth/base/crypto.h"
#include "support/temp_dir.h"

namespace lumeth::db {
namespace {

using testing::TempDir;

// A database brought to `version` by the catalogue's own first migrations, plus whatever
// tables of that time the test adds itself (those the catalogue does not create yet).
class OldDatabase {
public:
    explicit OldDatabase(std::int64_t version) : catalogue_(working_catalogue(embedded_catalogue())) {
        register_vector_extension();
        pool_ = *Pool::create({.path = dir_.file("old.db")});
        Catalogue head(catalogue_.begin(), catalogue_.begin() + version);
        auto applied = run_migrations(*pool_, head);
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
    }
    Pool& pool() { return *pool_; }
    const Catalogue& catalogue() const { return catalogue_; }

    // Runs statements with foreign-key enforcement off, the way old rows could arise.
    void exec(std::string_view sql) {
        auto conn = pool_->acquire();
        ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=OFF"));
        auto r = (*conn)->exec(sql);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys=ON"));
    }
    std::int64_t count(std::string_view sql) { return (*pool_->acquire())->query_int(sql)->value_or(-1); }
    std::string text(std::string_view sql) { return (*pool_->acquire())->query_text(sql)->value_or(""); }
    std::vector<std::string> column(std::string_view sql) {
        auto conn = pool_->acquire();
        auto stmt = (*conn)->prepare(sql);
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(stmt->text(0));
        return out;
    }

private:
    TempDir dir_;
    Catalogue catalogue_;
    PoolHandle pool_;
};

constexpr std::string_view kDocuments = "INSERT INTO vault (vault_id, name) VALUES ('v', 'Vault');";

// Document rows of the given kind in vault 'v'.
std::string documents(std::initializer_list<const char*> ids, const char* kind = "note") {
    std::string sql = "INSERT INTO document (doc_id, vault_id, doc_type) VALUES ";
    bool first = true;
    for (const char* id : ids) {
        sql += std::string(first ? "" : ", ") + "('" + id + "', 'v', '" + kind + "')";
        first = false;
    }
    return sql + ";";
}

std::string old_note_table(std::string_view note_types, std::string_view source_types) {
    return "DROP TABLE IF EXISTS note; CREATE TABLE note (doc_id TEXT PRIMARY KEY REFERENCES document(doc_id), "
           "note_type TEXT NOT NULL DEFAULT 'standard' CHECK (note_type IN (" +
           std::string(note_types) + ")), title TEXT NOT NULL, body TEXT, tags TEXT, source_type TEXT CHECK (source_type IN (" +
           std::string(source_types) + "))); CREATE INDEX idx_note_doc ON note(doc_id);";
}

TEST(MigrationCatalogue, HoldsEightyNineEntriesAndRewritesSeventyTwo) {
    const Catalogue embedded = embedded_catalogue();
    ASSERT_EQ(embedded.size(), 89u);
    const Catalogue working = working_catalogue(embedded);
    for (std::size_t i = 0; i < embedded.size(); ++i) {
        EXPECT_EQ(embedded[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(embedded[i].checksum, sha384_raw(embedded[i].sql));
        EXPECT_EQ(embedded[i].no_transaction, embedded[i].version == 61);
        if (embedded[i].version != 72) {
            EXPECT_EQ(working[i].sql, embedded[i].sql);
        }
    }
    const std::string& before = embedded[71].sql;
    const std::string& after = working[71].sql;
    EXPECT_TRUE(before.starts_with("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n"));
    EXPECT_TRUE(before.ends_with("\n\nCOMMIT;\n\nPRAGMA foreign_keys=ON;\n"));
    EXPECT_EQ(after.find("BEGIN TRANSACTION;"), std::string::npos);
    EXPECT_EQ(after.find("COMMIT;"), std::string::npos);
    EXPECT_EQ(after.find("dec.background"), std::string::npos);
    EXPECT_NE(after.find("'_None recorded._' AS context"), std::string::npos);
    EXPECT_TRUE(after.starts_with("PRAGMA foreign_keys=OFF;\n"));
    EXPECT_TRUE(after.ends_with("\n\nPRAGMA foreign_keys=ON;\n"));
    EXPECT_EQ(working[71].checksum, sha384_raw(after));
    EXPECT_EQ(working[71].description, "insight unification");
}

TEST(MigrationCatalogue, SeventyTwoRecordedWithItsOriginalDigestCountsAsModified) {
    TempDir dir;
    auto pool = open_pool_with_retry(dir.file("lumeth.db"));
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*(*pool)->acquire())
                    ->execute("UPDATE _sqlx_migrations SET checksum = ? WHERE version = 72",
                              Blob{sha384_raw(embedded_catalogue()[71].sql)}));
    auto result = init_database(**pool);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), MigrationError::Kind::AppliedButModified);
    EXPECT_EQ(result.error().message(), "migration 72 was previously applied but has been modified");
}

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
        auto pool = *Pool::create({.path = dir.file("x.db")});
        const Catalogue catalogue = {make_migration(1, "first", "CREATE TABLE first (x);"),
                                     make_migration(2, "second", k.sql)};
        auto result = run_migrations(*pool, catalogue);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), MigrationError::Kind::Script);
        EXPECT_EQ(result.error().version(), 2);
        EXPECT_EQ(result.error().message(), k.text);
        auto conn = pool->acquire();
        EXPECT_EQ(*(*conn)->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 0);
        EXPECT_EQ(*(*conn)->query_int("SELECT group_concat(version) FROM _sqlx_migrations"), 1);
        EXPECT_EQ(*(*conn)->query_int("PRAGMA foreign_keys"), 1);  // switched back on after the failure
    }
}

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

TEST(MigrationRepairs, RetiredNoteKindsGetTheRepairShapeAndMigrations66And67) {
    OldDatabase db(60);
    db.exec(std::string(kDocuments) + documents({"d1", "d2", "d3"}) +
            old_note_table("'standard', 'inbox', 'daily_brief', 'memory', 'compiled_knowledge'",
                           "'manual', 'imported', 'generated'") +
            "INSERT INTO note VALUES ('d1', 'standard', 'One', 'b1', '[\"t\"]', 'manual'),"
            "  ('d2', 'memory', 'Two', NULL, NULL, NULL), ('d3', 'compiled_knowledge', 'Three', 'b3', NULL, 'generated');");

    // Without the catalogue entries the repair refuses before writing anything.
    Catalogue without_66;
    for (const auto& m : db.catalogue())
        if (m.version != 66) without_66.push_back(m);
    auto missing = repair_migrations_66_67(db.pool(), without_66);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), MigrationError::Kind::Database);
    EXPECT_EQ(missing.error().message(),
              "while executing migrations: encountered unexpected or invalid data: Missing migration 66 metadata");

    ASSERT_TRUE(repair_orphaned_outputs(db.pool()));  // no output table: nothing to do
    ASSERT_TRUE(repair_migrations_66_67(db.pool(), db.catalogue()));
    const std::string note = db.text("SELECT sql FROM sqlite_master WHERE name = 'note'");
    EXPECT_NE(note.find("'memory', 'compiled_knowledge'"), std::string::npos) << note;
    EXPECT_NE(note.find("'local_vault'"), std::string::npos) << note;
    for (const char* name : {"local_vault_connection", "local_vault_file_hash", "idx_local_vault_connection_path",
                             "idx_note_doc"})
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + std::string(name) + "'"), 1) << name;
    EXPECT_EQ(db.column("SELECT doc_id || note_type || title || IFNULL(body, '-') || IFNULL(tags, '-') || "
                        "IFNULL(source_type, '-') FROM note ORDER BY doc_id"),
              (std::vector<std::string>{"d1standardOneb1[\"t\"]manual", "d2memoryTwo---",
                                        "d3compiled_knowledgeThreeb3-generated"}));
    EXPECT_EQ(db.column("SELECT version || ':' || execution_time FROM _sqlx_migrations WHERE version IN (66, 67) "
                        "ORDER BY version"),
              (std::vector<std::string>{"66:0", "67:0"}));
    EXPECT_EQ(*highest_applied_version(db.pool()), 67);

    // The runner then applies what lies between 60 and 65 and everything from 68 on.
    ASSERT_TRUE(run_migrations(db.pool(), db.catalogue()));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations"), 89);
    EXPECT_EQ(db.column("SELECT version FROM _sqlx_migrations WHERE execution_time = 0 ORDER BY version"),
              (std::vector<std::string>{"66", "67"}));
    auto conn = db.pool().acquire();
    for (std::int64_t v : {66, 67}) {
        auto stored = (*conn)->prepare("SELECT checksum FROM _sqlx_migrations WHERE version = ?");
        stored->bind_all(v);
        ASSERT_TRUE(*stored->step());
        EXPECT_EQ(stored->blob(0), db.catalogue()[static_cast<std::size_t>(v - 1)].checksum);
    }
}

TEST(MigrationRepairs, NoteTableOutOfDateIsRebuiltAfterTheRunner) {
    // At version 63 without retired kinds: C and D do nothing, the runner applies 64 to 89
    // (66 and 67 included), and the `note` check rebuilds a table without 'local_vault'.
    OldDatabase db(63);
    db.exec(std::string(kDocuments) + documents({"d1", "d2"}) +
            old_note_table("'standard', 'inbox', 'daily_brief', 'insight'", "'manual', 'imported', 'generated'") +
            "INSERT INTO note VALUES ('d1', 'insight', 'One', 'b', NULL, 'imported'), "
            "('d2', 'inbox', 'Two', NULL, '[]', NULL);");
    ASSERT_TRUE(init_database(db.pool()));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations WHERE execution_time > 0 AND version IN (66, 67)"), 2);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM _sqlx_migrations"), 89);
    const std::string note = db.text("SELECT sql FROM sqlite_master WHERE name = 'note'");
    EXPECT_NE(note.find("'local_vault'"), std::string::npos) << note;
    EXPECT_NE(note.find("'insight'"), std::string::npos) << note;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_note_doc'"), 1);
    EXPECT_EQ(db.column("SELECT doc_id || note_type || title FROM note ORDER BY doc_id"),
              (std::vector<std::string>{"d1insightOne", "d2inboxTwo"}));

    // Current now: a further start leaves the definition alone.
    ASSERT_TRUE(init_database(db.pool()));
    EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'note'"), note);
}

}  // namespace
}  // namespace lumeth::db
