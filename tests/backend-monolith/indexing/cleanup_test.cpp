// The version clean-up and the document deletion job: everything derived from the text
// goes, graph records go only when the clean-up itself took their last support, and
// hand-made relations and entities (and orphans from earlier) stay.
#include "lumeth/indexing/cleanup.h"

#include <gtest/gtest.h>

#include <string>

#include "lumeth/backend/jobs/handlers/indexing.h"
#include "lumeth/backend/services/area_hooks.h"
#include "lumeth/indexing/chunks_store.h"
#include "lumeth/base/ids.h"
#include "backend-monolith/indexing/fixture.h"

namespace lumeth::indexing::test {
namespace {

// Builds small knowledge graphs by hand, runs clean_up_version or run_delete_document over them,
// and checks row by row what is left. The helpers insert single rows and hand back new ids, so a
// test wires its own chain: an entity is held by mentions and relations, a relation by evidence,
// evidence by an anchor, and an anchor by a document version or chunk. Text has to be indexed, and
// the graph rows inserted, before the clean-up runs. The tests then read the database through the
// existence and count helpers. Survivors matter as much as removals, so most fixtures pair a row
// that must go with a similar one that must stay.
class GraphCleanup : public IndexingTest {
protected:
    // One alias is inserted with the entity, so aliases() gives 1 while the entity is kept and 0
    // once the clean-up has removed it together with its alias.
    std::string entity(const std::string& vault, const std::string& name) {
        const auto id = new_uuid_v4();
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)", id,
             name, vault);
        exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text) VALUES (?, ?, ?)", new_uuid_v4(), id,
             name + " alias");
        return id;
    }
    // The status is what the tests vary: an "inferred" relation goes when the clean-up takes its
    // last evidence, while an "accepted" one stays without any.
    std::string relation(const std::string& vault, const std::string& from, const std::string& to,
                         const std::string& status) {
        const auto id = new_uuid_v4();
        exec(
            "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, vault_id) "
            "VALUES (?, ?, 'related_to', ?, ?, ?)",
            id, from, to, status, vault);
        return id;
    }
    // Version and chunk are set independently, so an anchor can name one version while sitting on
    // a chunk of another. The offsets are fixed because the tests look at which rows survive, not
    // at the text they cover.
    std::string anchor(const std::string& doc, const std::optional<std::string>& version,
                       const std::optional<std::string>& chunk = std::nullopt) {
        const auto id = new_uuid_v4();
        exec(
            "INSERT INTO anchor (anchor_id, doc_id, doc_version_id, chunk_id, start_offset, end_offset) "
            "VALUES (?, ?, ?, ?, 0, 4)",
            id, doc, version, chunk);
        return id;
    }
    // Evidence reaches a document solely through its anchor. A relation thus loses support when
    // the anchor goes, even though the relation row names no document.
    void evidence(const std::string& relation_id, const std::string& anchor_id) {
        exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
             new_uuid_v4(), relation_id, anchor_id);
    }
    // The anchor need not belong to the document given here, which lets a test place one
    // document's mention at another document's anchor.
    void mention(const std::string& entity_id, const std::string& doc, const std::optional<std::string>& version,
                 const std::optional<std::string>& anchor_id = std::nullopt) {
        exec(
            "INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id, anchor_id) "
            "VALUES (?, ?, ?, ?, ?)",
            new_uuid_v4(), entity_id, doc, version, anchor_id);
    }
    void artifact(const std::string& doc, const std::string& version) {
        exec(
            "INSERT INTO derived_artifact (artifact_id, doc_id, doc_version_id, artifact_type, json_payload) "
            "VALUES (?, ?, ?, 'kg_extraction', '{}')",
            new_uuid_v4(), doc, version);
    }
    // The first argument is spliced into the SQL as table plus key column: "entity WHERE
    // entity_id" becomes "SELECT COUNT(*) FROM entity WHERE entity_id = ?". Pass literals there,
    // as the three wrappers below do; the id itself is bound as a parameter.
    bool exists(const std::string& table_key, const std::string& id) {
        return count("SELECT COUNT(*) FROM " + table_key + " = ?", id) == 1;
    }
    bool entity_exists(const std::string& id) { return exists("entity WHERE entity_id", id); }
    bool relation_exists(const std::string& id) { return exists("relation WHERE relation_id", id); }
    bool anchor_exists(const std::string& id) { return exists("anchor WHERE anchor_id", id); }
    std::int64_t aliases(const std::string& entity_id) {
        return count("SELECT COUNT(*) FROM entity_alias WHERE entity_id = ?", entity_id);
    }
    // A failed ASSERT in a void helper leaves the helper but not the calling test, so the test
    // runs on and later checks may fail as a consequence. Read the first failure, which carries
    // the error chain.
    void index(const NoteRef& note, const std::string& vault, const std::string& text, bool with_store = true) {
        auto done = index_text_chunks(*pool, with_store ? store.get() : nullptr,
                                      ChunkIndexTarget{note.doc_id, note.version_id, vault, "note", "en", "T"}, text);
        ASSERT_TRUE(done) << done.error().chain();
    }
};

// Document D has two versions, both indexed, and the first is cleaned. Rows tied to the second
// version or to document E are the controls that show the clean-up is bound to one version and not
// to the whole document.
TEST_F(GraphCleanup, VersionCleanUpRemovesWhatTheVersionAloneSupported) {
    const auto vault = add_vault();
    const auto d = add_note(vault, "D", "First paragraph.\n\nSecond paragraph.");
    const auto w = add_version(d.doc_id, "Other version text.");
    const NoteRef dv{d.doc_id, d.version_id};
    const NoteRef dw{d.doc_id, w};
    index(dv, vault, "First paragraph.\n\nSecond paragraph.");
    index(dw, vault, "Other version text.");
    const auto e = add_note(vault, "E", "Elsewhere.");

    // The result is dereferenced unchecked, so both index() calls have to come first: without them
    // there is no chunk with ordinal 0 to find.
    const auto chunk_of_v = *text("SELECT chunk_id FROM chunk WHERE doc_version_id = ? AND ordinal = 0", d.version_id);
    const auto a1 = anchor(d.doc_id, d.version_id);
    const auto a2 = anchor(d.doc_id, w, chunk_of_v);  // on a chunk of the version, named with another version
    const auto a3 = anchor(d.doc_id, w);
    const auto a4 = anchor(e.doc_id, e.version_id);

    const auto x = entity(vault, "X");  // mentioned only by the version
    const auto y = entity(vault, "Y");  // mentioned by the other version
    const auto z = entity(vault, "Z");  // mentioned by another document
    const auto h = entity(vault, "H");  // hand-made: no mention, no relation
    const auto p = entity(vault, "P");
    const auto q = entity(vault, "Q");
    mention(x, d.doc_id, d.version_id);
    mention(y, d.doc_id, w);
    mention(z, e.doc_id, e.version_id);

    // Besides r1, the mention is the one thing holding x. With both gone x has no support left,
    // while y still has the mention in the other version and the relations r2 and r3.
    const auto r1 = relation(vault, x, y, "inferred");  // its only evidence is on the version
    evidence(r1, a1);
    // Loses a2 but keeps a4, so one piece of evidence remains and the relation must survive.
    const auto r2 = relation(vault, y, z, "inferred");  // evidence on the version and elsewhere
    evidence(r2, a2);
    evidence(r2, a4);
    const auto r3 = relation(vault, z, y, "accepted");  // reviewed: stays without evidence
    evidence(r3, a1);
    const auto r4 = relation(vault, p, q, "inferred");  // lost its evidence earlier, elsewhere

    // The annotation hangs on a1 and the kg_anchor row below on a2, so dependents are checked for
    // both ways an anchor can belong to the version: by its version column and by its chunk.
    exec(
        "INSERT INTO annotation (annotation_id, target_doc_id, anchor_id, annotation_type) VALUES (?, ?, ?, "
        "'highlight')",
        new_uuid_v4(), d.doc_id, a1);
    exec("INSERT INTO kg_anchor (anchor_id, doc_id) VALUES (?, ?)", a2, d.doc_id);
    // One artifact per version, so the count for the document must fall from 2 to 1.
    artifact(d.doc_id, d.version_id);
    artifact(d.doc_id, w);

    auto done = clean_up_version(*pool, store.get(), area_hooks().cleanup, d.doc_id, d.version_id);
    ASSERT_TRUE(done) << done.error().chain();

    // The order inside the clean-up shows here: x can be judged unsupported only after r1 is gone,
    // since r1 still names it.
    EXPECT_FALSE(relation_exists(r1));
    EXPECT_FALSE(entity_exists(x));
    EXPECT_EQ(aliases(x), 0);
    EXPECT_TRUE(relation_exists(r2));
    EXPECT_TRUE(relation_exists(r3));
    EXPECT_TRUE(relation_exists(r4));
    // Each survivor has its own reason: y has a mention and relations, z a mention in E and
    // relations, p and q are held by r4, and h lost nothing in this run, so having no support at
    // all is not enough to remove it.
    for (const auto& kept : {y, z, h, p, q}) EXPECT_TRUE(entity_exists(kept));
    EXPECT_EQ(aliases(h), 1);
    EXPECT_FALSE(anchor_exists(a1));
    // Its version column names the other version, yet its chunk belongs to the cleaned one.
    // Matching anchors by version alone would leave a2 pointing at a chunk that no longer exists.
    EXPECT_FALSE(anchor_exists(a2));
    EXPECT_TRUE(anchor_exists(a3));
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotation"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kg_anchor"), 0);
    // Two mentions were made in D, x in the cleaned version and y in the other, so one is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE doc_id = ?", d.doc_id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact WHERE doc_id = ?", d.doc_id), 1);
    // Chunks, keyword rows, vectors and vector references are separate records of the same text,
    // so each is checked; a leftover in one would not show in the others.
    EXPECT_EQ(chunk_rows(d.version_id), 0);
    EXPECT_EQ(keyword_rows(d.version_id), 0);
    EXPECT_EQ(vector_rows(d.version_id), 0);
    EXPECT_EQ(vector_refs(d.version_id), 0);
    EXPECT_EQ(chunk_rows(w), 1);
    // The version row itself stays: the clean-up takes what was derived from the text, not the
    // text's own record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_version_id = ?", d.version_id), 1);

    // A second run finds nothing left and succeeds.
    ASSERT_TRUE(clean_up_version(*pool, store.get(), area_hooks().cleanup, d.doc_id, d.version_id));
}

// A null store limits the clean-up to what it can do without one: the chunk and its vector
// reference go, the vector row remains, and the call still succeeds.
TEST_F(GraphCleanup, VersionCleanUpWithoutStoreLeavesTheVectors) {
    const auto vault = add_vault();
    const auto d = add_note(vault, "D", "Text.");
    index(d, vault, "Text.");
    ASSERT_TRUE(clean_up_version(*pool, nullptr, area_hooks().cleanup, d.doc_id, d.version_id));
    EXPECT_EQ(vector_rows(d.version_id), 1);
    EXPECT_EQ(vector_refs(d.version_id), 0);
    EXPECT_EQ(chunk_rows(d.version_id), 0);
}

// D holds two versions and E supplies the support from elsewhere. The second half repeats the
// deletion for a document whose relation and entities have no other holder.
TEST_F(GraphCleanup, DocumentDeletionLeavesHandMadeRecordsAlone) {
    const auto vault = add_vault();
    const auto other_vault = add_vault();
    const auto d = add_note(vault, "D", "Old text.");
    const auto v2 = add_version(d.doc_id, "New text.\n\nMore.");
    ASSERT_TRUE(jobs::index_note_document(context(), d.doc_id));
    const auto e = add_note(vault, "E", "Elsewhere.");
    const auto session = add_note(vault, "Session", "s");  // any document can hold pins

    const auto a1 = anchor(d.doc_id, v2);
    const auto a4 = anchor(e.doc_id, e.version_id);
    exec("INSERT INTO kg_anchor (anchor_id, doc_id) VALUES (?, ?)", a1, d.doc_id);
    exec(
        "INSERT INTO annotation (annotation_id, target_doc_id, anchor_id, annotation_type) VALUES (?, ?, ?, 'comment')",
        new_uuid_v4(), d.doc_id, a1);
    const auto x = entity(vault, "X");
    const auto y = entity(vault, "Y");
    const auto h = entity(vault, "Hand made");
    const auto p = entity(vault, "P");
    const auto q = entity(vault, "Q");
    mention(x, d.doc_id, v2);
    mention(y, e.doc_id, e.version_id);
    // When D's anchor a1 goes, this mention goes with it although it belongs to E. E then keeps
    // one of its two mentions, and p survives through the orphan relation to q.
    mention(p, e.doc_id, e.version_id, a1);  // another document's mention at this document's anchor
    const auto inferred = relation(vault, x, y, "inferred");
    evidence(inferred, a1);
    // Runs from y to x, opposite to the relation above, and has evidence at both a1 and a4. Losing
    // a1 therefore leaves it standing on a4.
    const auto shared = relation(vault, y, x, "inferred");
    evidence(shared, a1);
    evidence(shared, a4);
    const auto hand_made = relation(vault, h, y, "accepted");
    const auto orphan = relation(vault, p, q, "inferred");
    artifact(d.doc_id, v2);
    // The same session pins D and E; after the deletion the single remaining card is E's.
    exec("INSERT INTO session_pinned_card (session_id, doc_id) VALUES (?, ?)", session.doc_id, d.doc_id);
    exec("INSERT INTO session_pinned_card (session_id, doc_id) VALUES (?, ?)", session.doc_id, e.doc_id);
    // Here D itself takes the session's place, with one row for each vault. The job removes the
    // row for the vault named in its payload and leaves the other vault's row.
    exec("INSERT INTO session_graph (session_id, vault_id) VALUES (?, ?)", d.doc_id, vault);
    exec("INSERT INTO session_graph (session_id, vault_id) VALUES (?, ?)", d.doc_id, other_vault);
    delete_document(d.doc_id);

    ASSERT_TRUE(jobs::run_delete_document(context(), jobs::DeleteDocument{d.doc_id, vault}));

    EXPECT_FALSE(relation_exists(inferred));
    EXPECT_TRUE(relation_exists(shared));  // still has evidence in E, and still names X
    EXPECT_TRUE(entity_exists(x));         // ... so X keeps a relation
    EXPECT_TRUE(relation_exists(hand_made));
    EXPECT_TRUE(relation_exists(orphan));
    for (const auto& kept : {y, h, p, q}) EXPECT_TRUE(entity_exists(kept));
    EXPECT_FALSE(anchor_exists(a1));
    EXPECT_TRUE(anchor_exists(a4));
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE doc_id = ?", d.doc_id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE doc_id = ?", e.doc_id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kg_anchor"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotation"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact"), 0);
    // Both versions are checked because deletion covers the whole document, not just its latest
    // text.
    for (const auto& version : {d.version_id, v2}) {
        EXPECT_EQ(chunk_rows(version), 0);
        EXPECT_EQ(keyword_rows(version), 0);
        EXPECT_EQ(vector_rows(version), 0);
        EXPECT_EQ(vector_refs(version), 0);
    }
    // The version rows remain after the job; only what was derived from them has been removed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", d.doc_id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_pinned_card"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_graph WHERE vault_id = ?", other_vault), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_graph WHERE vault_id = ?", vault), 0);

    // The relation that only the document supported takes its entities with it when
    // nothing else holds them.
    const auto lone = add_note(vault, "Lone", "Lone text.");
    // Lone is not passed to delete_document first, so the job is seen to work from the id in its
    // payload without that step. Its chain then falls in order: anchor a5, its evidence, the
    // relation, and at last m and n with their aliases.
    const auto a5 = anchor(lone.doc_id, lone.version_id);
    const auto m = entity(vault, "M");
    const auto n = entity(vault, "N");
    mention(m, lone.doc_id, lone.version_id);
    mention(n, lone.doc_id, lone.version_id);
    const auto lone_relation = relation(vault, m, n, "inferred");
    evidence(lone_relation, a5);
    ASSERT_TRUE(jobs::run_delete_document(context(), jobs::DeleteDocument{lone.doc_id, vault}));
    EXPECT_FALSE(relation_exists(lone_relation));
    EXPECT_FALSE(entity_exists(m));
    EXPECT_FALSE(entity_exists(n));
    EXPECT_EQ(aliases(m), 0);
    // Still present after a second deletion, since h had no link to the deleted document and so
    // was no candidate for removal.
    EXPECT_TRUE(entity_exists(h));

    // A document that matches nothing is a success.
    ASSERT_TRUE(jobs::run_delete_document(context(), jobs::DeleteDocument{"no-such-doc", vault}));
}

// Three entities each have one mention in D and no relation, so the claim link is the one
// difference between them: a live claim for linked, none for loose, a deleted claim for forgotten.
TEST_F(GraphCleanup, AnEntityThatAClaimLinksOutlivesItsLastMention) {
    const auto vault = add_vault();
    const auto d = add_note(vault, "D", "Some text.");
    const auto linked = entity(vault, "Linked");
    const auto loose = entity(vault, "Loose");
    mention(linked, d.doc_id, d.version_id);
    mention(loose, d.doc_id, d.version_id);
    const auto claim = new_uuid_v4();
    exec("INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id) VALUES (?, ?, 'belief', 's', "
         "'u')",
         claim, vault);
    exec("INSERT INTO claim_entity_link (link_id, claim_id, entity_id, role) VALUES (?, ?, ?, 'subject')", new_uuid_v4(),
         claim, linked);
    // A deleted claim's link holds nothing: the entity goes, and the link with it.
    const auto forgotten = entity(vault, "Forgotten");
    mention(forgotten, d.doc_id, d.version_id);
    const auto deleted_claim = new_uuid_v4();
    // Differs from the claim above by its deleted_at value, which is what makes its link count for
    // nothing.
    exec("INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id, deleted_at) VALUES (?, ?, "
         "'belief', 's', 'u', '2024-01-01T00:00:00+00:00')",
         deleted_claim, vault);
    exec("INSERT INTO claim_entity_link (link_id, claim_id, entity_id, role) VALUES (?, ?, ?, 'subject')", new_uuid_v4(),
         deleted_claim, forgotten);
    ASSERT_TRUE(jobs::run_delete_document(context(), jobs::DeleteDocument{d.doc_id, vault}));
    EXPECT_TRUE(entity_exists(linked));
    EXPECT_EQ(aliases(linked), 1);
    EXPECT_FALSE(entity_exists(loose));
    EXPECT_FALSE(entity_exists(forgotten));
    // The link has to go along with its entity, or it would name an entity that is gone. The live
    // claim's link, checked next, must be untouched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link WHERE claim_id = ?", deleted_claim), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_entity_link WHERE claim_id = ?", claim), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE doc_id = ?", d.doc_id), 0);
}

// The job follows the same rule as the direct clean-up without a store. Indexing runs with a store
// first, so that there is a vector row to be left behind.
TEST_F(GraphCleanup, DocumentDeletionWithoutStoreKeepsVectorRows) {
    const auto vault = add_vault();
    const auto d = add_note(vault, "D", "Some text.");
    ASSERT_TRUE(jobs::index_note_document(context(), d.doc_id));
    ASSERT_TRUE(jobs::run_delete_document(context(/*with_store=*/false), jobs::DeleteDocument{d.doc_id, vault}));
    EXPECT_EQ(vector_rows(d.version_id), 1);
    EXPECT_EQ(vector_refs(d.version_id), 0);
    EXPECT_EQ(chunk_rows(d.version_id), 0);
}

}  // namespace
}  // namespace lumeth::indexing::test
