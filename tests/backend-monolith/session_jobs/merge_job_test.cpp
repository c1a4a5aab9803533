// The session graph merge job: the concept map's visible part promoted into the vault's
// graph once, with the quotes of the user's words as evidence; the user's switch; and a
// failure that leaves nothing of the run behind.
#include "fixture.h"

namespace lumeth::session_jobs_test {
namespace {

// Each test writes its input straight into the tables, runs the job once or more through run(),
// and judges it by the rows left behind. All tests share the one session `s` made with the
// fixture. run() gives an empty string when the job succeeds and the error text when it fails.
class MergeJob : public SessionJobsFixture {
protected:
    std::string s = session();

    std::string run() const { return run_job(jobs::MergeSessionGraph{s, account.vault_id}); }
    // Replacing the row lets a test store a second map for the same session and run the job again
    // over what the first run wrote. Hidden edge keys are always empty here, so an edge disappears
    // only through its nodes or its own content.
    void store_map(const Json& nodes, const Json& edges, const Json& hidden_nodes = Json::array()) const {
        exec("INSERT OR REPLACE INTO session_graph (session_id, vault_id, nodes_json, edges_json, hidden_node_ids_json, "
             "hidden_edge_keys_json) VALUES (?, ?, ?, ?, ?, '[]')",
             s, account.vault_id, nodes.dump(), edges.dump(), hidden_nodes.dump());
    }
    // A table name cannot be bound as a parameter, so it is joined into the statement; pass only
    // literal names. The count covers the whole table, whatever the vault.
    std::int64_t rows(const std::string& table) const {
        return count("SELECT COUNT(*) FROM " + table);
    }
    static Json node(const std::string& id, const std::string& name, const std::string& type = "concept") {
        return Json{{"entity_id", id}, {"canonical_name", name}, {"entity_type", type}};
    }
    // Both optional values default to JSON null, so their keys are present in the stored edge even
    // when a test gives no quote or confidence.
    static Json edge(const std::string& from, const std::string& to, const std::string& type,
                     const Json& quote = nullptr, const Json& confidence = nullptr) {
        return Json{{"from_entity_id", from}, {"to_entity_id", to},       {"relation_type", type},
                    {"confidence", confidence}, {"evidence_quote", quote}};
    }
};

TEST_F(MergeJob, TheVisibleMapIsPromotedOnce) {
    // The vault already knows "Budget". The map's "budget" node must resolve to this entity
    // through its alias instead of adding another.
    exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES ('old', 'Budget', 'concept', ?)",
         account.vault_id);
    exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text) VALUES ('a-old', 'old', 'Budget')");
    message(s, "user", "We think growth causes hiring pressure.", 0);
    message(s, "assistant", "Only the assistant says budget limits growth.", 1);
    // Each node tests one rule: "  Growth " must be trimmed, "budget" must match the existing
    // alias, "x" is hidden by the last argument, and a name of only spaces is dropped.
    store_map(Json::array({node("g", "  Growth "), node("h", "Hiring"), node("b", "budget"), node("x", "Secret"),
                           node("blank", "  ")}),
              Json::array({edge("g", "h", "Causes", "Growth causes hiring", 0.4),
                           edge("b", "g", "limits", "budget limits growth"), edge("x", "g", "causes"),
                           edge("g", "g", "causes")}),
              Json::array({"x"}));
    ASSERT_EQ(run(), "");
    // Two new entities (the budget node found the existing alias by ASCII case), each with one alias.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE vault_id = ?", account.vault_id), 3);
    // The stored name and the alias are both the trimmed text, and the alias counts as verified.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_alias ea JOIN entity e ON e.entity_id = ea.entity_id WHERE "
                    "e.canonical_name = 'Growth' AND ea.alias_text = 'Growth' AND ea.is_verified = 1"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE canonical_name = 'Secret'"), 0);
    // Four edges go in and two come out: the edge from hidden "x" loses an endpoint, and the edge
    // from "g" to itself is dropped.
    EXPECT_EQ(rows("relation"), 2);
    // "Causes" is stored in lower case, with no separate source label. The confidence is compared
    // with a tolerance because 0.4 has no exact binary form.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_type = 'causes' AND status = 'inferred' AND "
                    "source_relation_label IS NULL AND ABS(confidence - 0.4) < 1e-6"),
              1);
    // The "limits" edge starts at the entity that was there before the run, which proves that node
    // ids of the map are translated to vault ids.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE entity_id_from = 'old'"), 1);
    // Only the quote of the user's words is evidence, at its byte offsets.
    EXPECT_EQ(rows("relation_evidence"), 0) << "the quote differs in case from the user's words";
    // This map reuses the names of the first, so no entity is added, but its edge runs the other
    // way and is a new relation. Its quote now matches the user's message exactly, case included.
    store_map(Json::array({node("g", "Growth"), node("h", "Hiring")}),
              Json::array({edge("h", "g", "needs", "growth causes hiring pressure")}));
    ASSERT_EQ(run(), "");
    EXPECT_EQ(rows("relation_evidence"), 1);
    // The session's id serves as the document id of the anchor. "We think " takes 9 bytes, so the
    // quote starts at offset 9.
    EXPECT_EQ(count("SELECT start_offset FROM anchor WHERE doc_id = ? AND quote = 'growth causes hiring pressure'", s),
              9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kg_anchor WHERE doc_id = ? AND rule_pack_version = 'session-promote/2026-01'",
                    s),
              1);
    // Nothing new on a second run.
    const auto entities = rows("entity"), relations = rows("relation"), anchors = rows("anchor");
    ASSERT_EQ(run(), "");
    EXPECT_EQ(rows("entity"), entities);
    EXPECT_EQ(rows("relation"), relations);
    EXPECT_EQ(rows("anchor"), anchors);
}

// In all three cases the job must succeed and write no entity: no stored map, a good map with the
// switch off, and unreadable nodes with the switch on.
TEST_F(MergeJob, TheSwitchAndAnEmptyMapWriteNothing) {
    EXPECT_EQ(run(), "") << "no map";
    store_map(Json::array({node("g", "Growth")}), Json::array());
    exec("INSERT INTO user_preference (user_id, auto_combine_session_graph) VALUES (?, 0)", account.user_id);
    ASSERT_EQ(run(), "");
    EXPECT_EQ(rows("entity"), 0);
    exec("UPDATE session_graph SET nodes_json = 'not json' WHERE session_id = ?", s);
    // The switch goes back on before the last run, so that the empty result comes from the
    // unreadable text and not from the user's preference.
    exec("UPDATE user_preference SET auto_combine_session_graph = 1");
    ASSERT_EQ(run(), "");
    EXPECT_EQ(rows("entity"), 0);
}

TEST_F(MergeJob, AFailedRelationInsertLeavesNothing) {
    store_map(Json::array({node("g", "Growth"), node("h", "Hiring")}), Json::array({edge("g", "h", "causes")}));
    // RAISE(ABORT) undoes only the statement that fired the trigger. Entities and aliases written
    // earlier in the run vanish only if the job rolls back its own transaction, which the two zero
    // counts check.
    exec("CREATE TRIGGER refuse_relation BEFORE INSERT ON relation BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_NE(run(), "");
    EXPECT_EQ(rows("entity"), 0);
    EXPECT_EQ(rows("entity_alias"), 0);
}

}  // namespace
}  // namespace lumeth::session_jobs_test
