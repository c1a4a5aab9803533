// The statements that clear a document's previous extraction and that pick its relations
// for verification, on a vault where one entity has 5,000 mentions, one relation 5,000
// evidence rows and 2,000 more inferred relations hold evidence from other documents:
// each starts from the document's own extraction anchors, and the work it does (SQLite's
// virtual-machine steps) follows the document's rows, not the vault's.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "job_fixture.h"
#include "lumeth/backend/services/entities/extraction.h"
#include "lumeth/backend/services/relations/verification.h"

namespace lumeth::kg::test {
namespace {

constexpr int kCrowdedDocs = 5000;
constexpr int kOtherRelations = 2000;

class GraphWritePlans : public JobFixture {
protected:
    void SetUp() override {
        JobFixture::SetUp();
        if (HasFatalFailure()) return;
        factor = add_entity("Factor");
        outcome = add_entity("Outcome");
        crowded = new_uuid_v4();
        exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, vault_id) VALUES "
             "(?, ?, 'causes', ?, ?)",
             crowded, factor, outcome, vault);
        // 5,000 documents, each mentioning Factor and holding one extraction anchor with
        // evidence of the crowded relation; the first 2,000 also hold evidence of a relation
        // of their own.
        sql(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
            "INSERT INTO document (doc_id, vault_id, doc_type) SELECT 'doc-' || i, '{1}', 'note' FROM n;"
            "INSERT INTO entity_mention (mention_id, entity_id, doc_id) SELECT 'mention-' || doc_id, '{2}', doc_id "
            "FROM document WHERE doc_id LIKE 'doc-%';"
            "INSERT INTO anchor (anchor_id, doc_id, start_offset, end_offset, quote) SELECT 'anchor-' || doc_id, "
            "doc_id, 0, 10, 'a quote' FROM document WHERE doc_id LIKE 'doc-%';"
            "INSERT INTO kg_anchor (anchor_id, doc_id) SELECT 'anchor-' || doc_id, doc_id FROM document WHERE doc_id "
            "LIKE 'doc-%';"
            "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) SELECT 'evidence-' || doc_id, "
            "'{3}', 'anchor-' || doc_id FROM document WHERE doc_id LIKE 'doc-%';"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {4}) "
            "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, vault_id) SELECT "
            "'relation-' || i, '{2}', 'type-' || i, '{5}', '{1}' FROM n;"
            "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) SELECT 'own-' || "
            "relation_id, relation_id, 'anchor-doc-' || substr(relation_id, 10) FROM relation WHERE relation_id LIKE "
            "'relation-%';",
            kCrowdedDocs, vault, factor, crowded, kOtherRelations, outcome));
        ASSERT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE entity_id = ?", factor), kCrowdedDocs);
        ASSERT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_id = ?", crowded), kCrowdedDocs);

        // The document a run extracts again: two extraction anchors, one with evidence of
        // the crowded relation, one with evidence of a relation found only here.
        note = add_note("Note", "Factor causes Outcome.");
        own = new_uuid_v4();
        exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, vault_id) VALUES "
             "(?, ?, 'shapes', ?, ?)",
             own, outcome, factor, vault);
        for (const auto& [anchor, relation] : {std::pair{"note-anchor-1", crowded}, std::pair{"note-anchor-2", own}}) {
            exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES (?, ?, "
                 "?, 0, 6, 'Factor')",
                 std::string(anchor), note.doc_id, note.version_id);
            exec("INSERT INTO kg_anchor (anchor_id, doc_id) VALUES (?, ?)", std::string(anchor), note.doc_id);
            exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
                 new_uuid_v4(), relation, std::string(anchor));
        }
    }

    std::string factor, outcome, crowded, own;
    DocRef note;
};

// Counts the virtual-machine steps of the statements run on a connection while it lives.
class StepCount {
public:
    explicit StepCount(db::Connection& conn) : db_(conn.handle()) { sqlite3_progress_handler(db_, 1, &tick, &steps_); }
    ~StepCount() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    long steps() const { return steps_; }

private:
    static int tick(void* steps) {
        ++*static_cast<long*>(steps);
        return 0;
    }
    sqlite3* db_;
    long steps_ = 0;
};

TEST_F(GraphWritePlans, TheCleanUpAndTheVerificationStartFromTheDocumentsExtractionAnchors) {
    struct Case {
        std::string statement;
        std::vector<std::string> indexes;  // each must appear in the plan
    };
    const auto cleanup = entities::previous_extraction_statements();
    ASSERT_EQ(cleanup.size(), 6u);
    const Case cases[] = {
        {cleanup[0], {"idx_kg_anchor_doc", "idx_relation_evidence_anchor", "sqlite_autoindex_relation_1"}},
        {cleanup[1], {"idx_kg_anchor_doc", "idx_annotation_anchor"}},
        {cleanup[2], {"idx_kg_anchor_doc", "idx_relation_evidence_anchor", "sqlite_autoindex_relation_1"}},
        {cleanup[3], {"idx_kg_anchor_doc"}},
        {cleanup[4], {"idx_relation_evidence_anchor", "idx_entity_mention_anchor"}},
        {cleanup[5], {"sqlite_autoindex_relation_1", "uq_relation_evidence_relation_anchor"}},
        {std::string(relations::relations_to_verify_statement()),
         {"idx_kg_anchor_doc", "sqlite_autoindex_anchor_1", "idx_relation_evidence_anchor",
          "sqlite_autoindex_relation_1"}},
    };
    for (const auto& c : cases) {
        const std::string lines = plan(c.statement);
        SCOPED_TRACE(c.statement + "\n" + lines);
        for (const auto& index : c.indexes) EXPECT_NE(lines.find(index), std::string::npos) << index;
        // Never the vault's relations, never a walk of a table (the judged ids' list and a
        // constant row are no tables).
        EXPECT_EQ(lines.find("idx_relation_vault"), std::string::npos);
        EXPECT_EQ(lines.find("idx_relation_active"), std::string::npos);
        for (std::size_t at = lines.find("SCAN"); at != std::string::npos; at = lines.find("SCAN", at + 1))
            EXPECT_TRUE(lines.compare(at, 9, "SCAN json") == 0 || lines.compare(at, 13, "SCAN CONSTANT") == 0);
    }
}

TEST_F(GraphWritePlans, TheirWorkFollowsTheDocumentsRowsNotTheVaults) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    {
        StepCount work(**conn);
        auto rows = (*conn)->prepare(relations::relations_to_verify_statement());
        ASSERT_TRUE(rows);
        rows->bind_all(note.doc_id, vault, std::string("[]"), std::int64_t{10});
        std::vector<std::string> ids;
        while (*rows->step()) ids.push_back(rows->text(0));
        std::vector<std::string> expected{crowded, own};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected);
        EXPECT_LT(work.steps(), 2000);
    }
    {
        StepCount work(**conn);
        auto tx = (*conn)->begin_immediate();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(entities::clear_previous_extraction(**conn, VaultId(vault), note.doc_id));
        ASSERT_TRUE(tx->commit());
        EXPECT_LT(work.steps(), 2000);
    }
    // The document's traces are gone; the crowded relation keeps its other evidence.
    EXPECT_EQ(count("SELECT COUNT(*) FROM kg_anchor WHERE doc_id = ?", note.doc_id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE doc_id = ?", note.doc_id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ?", own), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_id = ?", crowded), kCrowdedDocs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE vault_id = ?", vault), kOtherRelations + 1);
}

}  // namespace
}  // namespace lumeth::kg::test
