// The schema the migrations leave: every foreign-key child column leads an index (the
// deletes and clean-ups search by them, and SQLite checks each delete of a parent row
// through them), and the vector table exists in its final form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend-monolith/indexing/fixture.h"

namespace lumeth::indexing::test {
namespace {

class Schema : public IndexingTest {};

TEST_F(Schema, EveryForeignKeyChildColumnLeadsAnIndex) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    std::vector<std::string> tables;
    {
        // Virtual tables and SQLite's internal tables declare no foreign keys, so they are left
        // out.
        auto stmt = (*conn)->prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name");
        while (*stmt->step()) tables.push_back(stmt->text(0));
    }
    // An empty or short list would let the loop below pass with next to nothing checked.
    ASSERT_GT(tables.size(), 10u);

    std::vector<std::string> unindexed;
    std::size_t checked = 0;
    for (const auto& table : tables) {
        // Each foreign key's child columns, in key order.
        std::vector<std::vector<std::string>> keys;
        {
            auto stmt = (*conn)->prepare(R"(SELECT id, "from" FROM pragma_foreign_key_list(?) ORDER BY id, seq)");
            stmt->bind(1, table);
            // SQLite numbers foreign keys from 0, so -1 makes the first row open a group before
            // keys.back() is used.
            std::int64_t current = -1;
            while (*stmt->step()) {
                if (stmt->int64(0) != current) {
                    keys.emplace_back();
                    current = stmt->int64(0);
                }
                keys.back().push_back(stmt->text(1));
            }
        }
        // The leading columns of every index of the table.
        std::vector<std::vector<std::string>> indexes;
        {
            auto list = (*conn)->prepare("SELECT name FROM pragma_index_list(?)");
            list->bind(1, table);
            std::vector<std::string> names;
            while (*list->step()) names.push_back(list->text(0));
            for (const auto& name : names) {
                auto info = (*conn)->prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
                info->bind(1, name);
                indexes.emplace_back();
                while (*info->step()) indexes.back().push_back(info->text(0));
            }
        }
        // A lone INTEGER PRIMARY KEY is the rowid itself and appears in no index list. The count
        // rules out composite keys, whose first column also has pk = 1.
        const auto rowid_key = (*conn)->query_text(
            "SELECT name FROM pragma_table_info(?) WHERE pk = 1 AND upper(type) = 'INTEGER' "
            "AND (SELECT COUNT(*) FROM pragma_table_info(?) WHERE pk > 0) = 1",
            table, table);
        for (const auto& key : keys) {
            ++checked;
            bool led = key.size() == 1 && rowid_key && *rowid_key && **rowid_key == key[0];
            // The key must be a prefix of the index in the same order: (a, b) is served by (a, b,
            // c) but not by (a) or (b, a). The size test keeps std::equal inside the index.
            for (const auto& index : indexes)
                led = led || (index.size() >= key.size() && std::equal(key.begin(), key.end(), index.begin()));
            if (!led) {
                std::string columns;
                for (const auto& c : key) columns += (columns.empty() ? "" : ", ") + c;
                unindexed.push_back(table + "(" + columns + ")");
            }
        }
    }
    EXPECT_GT(checked, 20u);
    std::string listed;
    for (const auto& u : unindexed) listed += "\n  " + u;
    EXPECT_TRUE(unindexed.empty()) << "foreign-key child columns without an index:" << listed;
}

TEST_F(Schema, TheVectorTableIsCreatedInItsFinalForm) {
    const auto sql = text("SELECT sql FROM sqlite_master WHERE name = 'chunk_vectors'");
    ASSERT_TRUE(sql);
    // SQLite keeps the column definitions as written, so case and spacing must match too.
    for (const char* part : {"USING vec0", "embedding float[1536]", "vault_id TEXT", "project_id TEXT", "+text TEXT"})
        EXPECT_NE(sql->find(part), std::string::npos) << part;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunk_vectors_v2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('vector_ref') WHERE name IN ('point_id', 'vector_rowid')"),
              2);
    // This count would also be 0 if the table did not exist; the 2 above shows that it does.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('vector_ref') WHERE name = 'qdrant_point_id'"), 0);
}

}  // namespace
}  // namespace lumeth::indexing::test
