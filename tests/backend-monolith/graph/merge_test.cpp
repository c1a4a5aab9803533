// Entity merges over HTTP and in process: what moves to the target, how duplicate
// relations collapse, that true duplicates (a shared alias text, one document mentioning
// both, claim links in the same role) merge instead of failing, that nothing is left
// pointing at the source, and the tombstone and journal entry afterwards.
#include "graph_fixture.h"

#include "lumeth/backend/services/entities/merge.h"
#include "lumeth/backend/services/entities/store.h"
#include "lumeth/backend/services/trust/suppression.h"

namespace lumeth::graph_test {
namespace {

// Most checks go through the route. Tests that need the list of deleted rows, a call without a
// user or a vault of their choice call entities::merge_entities directly.
class EntityMerge : public GraphFixture {
protected:
    // The response is returned unchecked so that refusals can use it too. Mind the order: the
    // source comes first here, while entities::merge_entities takes the target before the source.
    HttpResponse merge(const std::string& source, const std::string& target, const std::string& token = {}) const {
        return call("POST", "/api/v1/entities/merge",
                    Json{{"source_entity_id", source}, {"target_entity_id", target}}, token);
    }
    // Call it after a merge: it fails if a moved or deleted row left a reference to an entity or
    // relation that is gone.
    void expect_consistent() const {
        EXPECT_TRUE(foreign_key_violations().empty());
        EXPECT_EQ(orphans(), 0);
    }
};

TEST_F(EntityMerge, EverythingOfTheSourceMovesToTheTarget) {
    const std::string target = create_entity("Lovelace", "person");
    const std::string source = create_entity("Ada", "person");
    const std::string x = create_entity("Babbage", "person");
    const Doc note = add_note(account.vault_id);
    const Doc other = add_note(account.vault_id);
    // The source now has two aliases, "Ada" from its creation over HTTP and this one.
    add_alias_row(source, "Countess");
    mention(source, note.doc_id);
    const std::string out = create_relation(source, x, "knows");
    const std::string in = create_relation(x, source, "wrote_to");
    // Re-pointing the source turns this relation into target to target, the self-loop case checked
    // below.
    const std::string between = create_relation(source, target, "same_as");
    // One citation sits on a relation that moves and one on the relation that disappears, so
    // exactly one evidence row should be left.
    cite(out, add_anchor(other));
    cite(between, add_anchor(note));
    // Read before the merge because the check further down expects the merge to leave the target's
    // revision as it was.
    const std::string target_revision = text("SELECT revision FROM entity WHERE entity_id = ?", target).value();

    auto r = merge(source, target);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, kSuccess);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", source), 0);
    // "Lovelace" is the target's own alias and the other two came from the source. The ORDER BY
    // makes the comparison independent of row order.
    EXPECT_EQ(rows.texts("SELECT alias_text FROM entity_alias WHERE entity_id = ? ORDER BY alias_text", target),
              (std::vector<std::string>{"Ada", "Countess", "Lovelace"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE entity_id = ?", target), 1);
    // Joining both ids checks the two ends at once: source to x has become target to x, with the
    // far end untouched.
    EXPECT_EQ(text("SELECT entity_id_from || entity_id_to FROM relation WHERE relation_id = ?", out), target + x);
    EXPECT_EQ(text("SELECT entity_id_from || entity_id_to FROM relation WHERE relation_id = ?", in), x + target);
    // The former relation between the two became a self-loop and went with its evidence.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ?", between), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence"), 1);
    EXPECT_EQ(text("SELECT revision FROM entity WHERE entity_id = ?", target), target_revision);
    expect_consistent();

    // The tombstone: the target's vault, the merging user, the signature of the pair.
    const std::string signature = trust::merge_tombstone_signature(EntityId(source), EntityId(target));
    // The columns are joined into one text. In SQL a NULL in any of them would make the whole
    // result NULL, so this also proves that each is filled. The closing 1 means that expires_at is
    // NULL.
    EXPECT_EQ(text("SELECT rule_type || '|' || signature_hash || '|' || payload || '|' || reason || '|' || vault_id || "
                   "'|' || user_id || '|' || (expires_at IS NULL) FROM suppression_rule"),
              "entity_merge|" + signature + R"(|{"primary_entity_id":")" + target + R"(","tombstone_entity_id":")" +
                  source + R"("}|Entity )" + source + " merged into " + target + "|" + account.vault_id + "|" +
                  account.user_id + "|1");
    // The expected text above is built from the same function and would accept a signature of any
    // length, so the length is pinned separately.
    EXPECT_EQ(signature.size(), 64u);
    // Takes the newest journal entry, as the target may have earlier ones. The payload is compared
    // as text, so its key order counts.
    EXPECT_EQ(text("SELECT override_payload FROM user_override WHERE target_id = ? ORDER BY rowid DESC LIMIT 1", target),
              R"({"action":"merge","source_entity_id":")" + source + R"(","target_entity_id":")" + target + R"("})");
    // A repeated merge is refused because the source row no longer exists. An id that exists in no
    // vault gets this plain message, without the word "Source".
    EXPECT_EQ(merge(source, target).body, not_found("Entity not found: " + source));
}

// The ranking goes by status first (edited, accepted, inferred, rejected), then by higher
// confidence with none lowest, then by smaller id. In each case a relation of the source wins, so
// merely keeping the target's row would fail.
TEST_F(EntityMerge, DuplicateRelationsCollapseIntoTheBest) {
    struct Twin {
        std::string status;
        std::optional<double> confidence;
        std::string id_prefix;  // the ids' order decides the last tie
    };
    struct Case {
        std::string name;
        std::vector<Twin> twins;  // the first is the target's relation, the rest the source's
        // Index into twins, and equally into ids, which is filled in the same order.
        std::size_t survivor;
    };
    // In "three at once" the rejected twin loses on status despite the highest confidence and the
    // smallest id. The other two tie at inferred and 0.3, and the id starting with "b" sorts
    // before "c", so index 2 survives.
    const Case cases[] = {
        {"edited before accepted", {{"accepted", 0.9, "a"}, {"edited", 0.1, "b"}}, 1},
        {"accepted before inferred", {{"inferred", 1.0, "a"}, {"accepted", std::nullopt, "b"}}, 1},
        {"inferred before rejected", {{"rejected", 1.0, "a"}, {"inferred", 0.2, "b"}}, 1},
        {"higher confidence", {{"inferred", 0.5, "a"}, {"inferred", 0.6, "b"}}, 1},
        {"any confidence before none", {{"inferred", std::nullopt, "a"}, {"inferred", 0.01, "b"}}, 1},
        {"smaller id last", {{"accepted", 0.5, "b"}, {"accepted", 0.5, "a"}}, 1},
        {"three at once", {{"inferred", 0.3, "c"}, {"rejected", 0.9, "a"}, {"inferred", 0.3, "b"}}, 2},
    };
    for (const auto& c : cases) {
        // All cases share one database, so each round makes new entities and the queries below
        // filter by their ids.
        const std::string target = add_entity(account.vault_id, "T");
        const std::string source = add_entity(account.vault_id, "S");
        const std::string x = add_entity(account.vault_id, "X");
        const Doc note = add_note(account.vault_id);
        const std::string shared_anchor = add_anchor(note);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < c.twins.size(); ++i) {
            const auto& twin = c.twins[i];
            // The prefix comes before the random part and so fixes the sort order of the ids.
            // relate() picks its own id, which is why the row is inserted by hand.
            const std::string id = twin.id_prefix + new_uuid_v4();
            exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
                 "vault_id) VALUES (?, ?, 'knows', ?, ?, ?, ?)",
                 id, i == 0 ? target : source, x, twin.status, twin.confidence, account.vault_id);
            // Each twin cites the shared anchor and one of its own. Two twins have 4 evidence rows
            // over 3 distinct anchors, three twins have 6 rows over 4.
            cite(id, shared_anchor);
            cite(id, add_anchor(note));
            ids.push_back(id);
        }
        // A relation of another type, differing only in case, stays apart.
        const std::string cased = relate(account.vault_id, source, x, "Knows");
        // A failure here ends the whole test, not just this case, since the checks below mean
        // nothing without a finished merge.
        ASSERT_EQ(merge(source, target).status, 200u) << c.name;
        EXPECT_EQ(rows.texts("SELECT relation_id FROM relation WHERE entity_id_from = ? AND relation_type = 'knows'",
                             target),
                  std::vector<std::string>{ids[c.survivor]})
            << c.name;
        // Every anchor of the twins is cited once by the survivor.
        EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_id = ?", ids[c.survivor]),
                  static_cast<std::int64_t>(c.twins.size() + 1))
            << c.name;
        // The relation typed "Knows" still moves to the target. It only takes no part in the
        // collapse.
        EXPECT_EQ(text("SELECT entity_id_from FROM relation WHERE relation_id = ?", cased), target) << c.name;
        expect_consistent();
    }
}

// The target holds both twins before the merge starts, so collapsing only the relations that the
// merge moved would miss them.
TEST_F(EntityMerge, TwinsOfTheTargetCollapseEvenWhenTheSourceHasNoRelations) {
    const std::string target = create_entity("T");
    const std::string source = create_entity("S");
    const std::string x = create_entity("X");
    const std::string first = relate(account.vault_id, target, x, "knows", "inferred", 0.4);
    // Wins on status although its confidence of 0.1 is below the other's 0.4.
    const std::string second = relate(account.vault_id, target, x, "knows", "accepted", 0.1);
    // A relation that names the collapsed one as its successor now names the survivor.
    const std::string older = relate(account.vault_id, x, target, "knew");
    // The older relation refers to the twin that will be deleted. If the merge did not change this
    // reference, it would point at a missing row.
    exec("UPDATE relation SET superseded_by_id = ?, superseded_at = '2024-02-01' WHERE relation_id = ?", first, older);
    ASSERT_EQ(merge(source, target).status, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ?", first), 0);
    EXPECT_EQ(text("SELECT superseded_by_id FROM relation WHERE relation_id = ?", older), second);
    expect_consistent();
}

TEST_F(EntityMerge, TrueDuplicatesMergeIntoTheTargetsRows) {
    const std::string target = create_entity("Tokyo", "place");
    const std::string source = create_entity("TOKYO", "place");  // the same alias text, ASCII case aside
    add_alias_row(target, "Edo");
    // Matches "Edo" apart from case but is verified, while the target's row is not. The merged row
    // should keep the target's spelling and take the flag.
    add_alias_row(source, "edo", true);
    add_alias_row(source, "東京");
    // Both mentioned in one document: the target's mention keeps its row and takes the
    // source's anchor; in a second document the target takes the version.
    const Doc both = add_note(account.vault_id);
    const Doc also = add_note(account.vault_id);
    const std::string anchor = add_anchor(both);
    // The two mentions complement each other: this one has a version and no anchor, the source's
    // has an anchor and no version. The kept row should end with both.
    const std::string kept = mention(target, both.doc_id, both.version_id);
    const std::string dropped = mention(source, both.doc_id, std::nullopt, anchor);
    const std::string kept2 = mention(target, also.doc_id);
    // The id is not needed, as this mention folds into kept2 and only its version lives on.
    mention(source, also.doc_id, also.version_id);
    // Claim links: the same claim in the same role folds, another role moves.
    const std::string claim = add_claim({{target, "subject"}, {source, "subject"}, {source, "object"}});

    // Called in process because the route answers only with success, while the checks at the end
    // need the list of deleted rows.
    const auto outcome = entities::merge_entities(*server.pool(), VaultId(account.vault_id), UserId(account.user_id),
                                                  EntityId(target), EntityId(source));
    ASSERT_TRUE(outcome) << outcome.error().message();
    // "Edo:1" shows the target's spelling with the source's flag. The third alias had no
    // counterpart and moved with its flag still 0.
    EXPECT_EQ(rows.texts("SELECT alias_text || ':' || is_verified FROM entity_alias WHERE entity_id = ? ORDER BY "
                         "alias_text",
                         target),
              (std::vector<std::string>{"Edo:1", "Tokyo:1", "東京:0"}));
    // The ids are random, so min and max put the two kept ones in the order of the query.
    EXPECT_EQ(rows.texts("SELECT mention_id FROM entity_mention WHERE entity_id = ? ORDER BY mention_id", target),
              (std::vector<std::string>{std::min(kept, kept2), std::max(kept, kept2)}));
    EXPECT_EQ(text("SELECT doc_version_id || '|' || anchor_id FROM entity_mention WHERE mention_id = ?", kept),
              both.version_id + "|" + anchor);
    EXPECT_EQ(text("SELECT doc_version_id FROM entity_mention WHERE mention_id = ?", kept2), also.version_id);
    EXPECT_EQ(rows.texts("SELECT entity_id || ':' || role FROM claim_entity_link WHERE claim_id = ? ORDER BY role",
                         claim),
              (std::vector<std::string>{target + ":object", target + ":subject"}));
    expect_consistent();

    // What the merge deleted, for a refactoring to restore.
    EXPECT_EQ(outcome->source.canonical_name, "TOKYO");
    EXPECT_EQ(outcome->source.vault_id, account.vault_id);
    // Only folded aliases are reported, with the source's spelling and entity id. The alias that
    // moved was not deleted and is absent. Sorting makes the check independent of the reported
    // order.
    std::vector<std::string> aliases;
    for (const auto& a : outcome->aliases) aliases.push_back(a.alias_text + ":" + a.entity_id);
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(aliases, (std::vector<std::string>{"TOKYO:" + source, "edo:" + source}));
    // One folded mention from each document. The order is left open, so the known id may be in
    // either place.
    ASSERT_EQ(outcome->mentions.size(), 2u);
    EXPECT_TRUE(outcome->mentions[0].mention_id == dropped || outcome->mentions[1].mention_id == dropped);
    // Only the folded subject link is listed, since the object link still exists on the target.
    ASSERT_EQ(outcome->claim_links.size(), 1u);
    EXPECT_EQ(outcome->claim_links[0].role, "subject");
    EXPECT_EQ(outcome->claim_links[0].entity_id, source);
}

TEST_F(EntityMerge, TheOutcomeHoldsCollapsedRelationsAsTheyWere) {
    const std::string target = create_entity("T");
    const std::string source = create_entity("S");
    const std::string x = create_entity("X");
    const Doc note = add_note(account.vault_id);
    const std::string anchor = add_anchor(note);
    // Has no confidence, yet beats the other twin's 0.7 because accepted ranks above inferred.
    const std::string keep = relate(account.vault_id, target, x, "knows", "accepted");
    const std::string lose = relate(account.vault_id, source, x, "knows", "inferred", 0.7);
    const std::string loop = relate(account.vault_id, target, source, "is");
    cite(keep, anchor);
    // Repeats the anchor that the surviving twin already cites, so this evidence is dropped
    // instead of moved.
    const std::string repeated = cite(lose, anchor);
    // This anchor is cited nowhere else, but the evidence goes anyway because its relation becomes
    // a self-loop.
    const std::string loop_evidence = cite(loop, add_anchor(note));
    auto outcome = entities::merge_entities(*server.pool(), VaultId(account.vault_id), std::nullopt, EntityId(target),
                                            EntityId(source));
    ASSERT_TRUE(outcome) << outcome.error().message();
    // The checks below rely on the order: the collapsed twin comes first, then the self-loop. The
    // evidence list follows the same order.
    ASSERT_EQ(outcome->relations.size(), 2u);
    EXPECT_EQ(outcome->relations[0].relation_id, lose);
    EXPECT_EQ(outcome->relations[0].entity_id_from, source);  // before the merge re-pointed it
    EXPECT_EQ(outcome->relations[0].confidence, 0.7);
    EXPECT_EQ(outcome->relations[1].relation_id, loop);
    EXPECT_EQ(outcome->relations[1].entity_id_to, source);
    std::vector<std::string> evidence;
    for (const auto& e : outcome->evidence) evidence.push_back(e.relation_evidence_id);
    EXPECT_EQ(evidence, (std::vector<std::string>{repeated, loop_evidence}));
    // Without a caller the tombstone names no user.
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule WHERE user_id IS NULL AND vault_id = ?", account.vault_id), 1);
}

TEST_F(EntityMerge, DeletionAndMergeOfLinkedEntities) {
    const std::string a = create_entity("A");
    const std::string b = create_entity("B");
    const std::string c = create_entity("C");
    // After a merges into b, the same claim links b twice. Both links stay because the roles
    // differ, whereas two links in one role would fold.
    const std::string claim = add_claim({{a, "subject"}, {b, "related"}, {c, "object"}});
    ASSERT_EQ(merge(a, b).status, 200u);
    // A merge moves the links; a deletion would drop the user's own link, so it is refused.
    EXPECT_EQ(call("DELETE", "/api/v1/entities/" + c).body, conflict("Entity is linked by claims"));
    // Also shows that the refused deletion left the link of c in place.
    EXPECT_EQ(rows.texts("SELECT entity_id || ':' || role FROM claim_entity_link WHERE claim_id = ? ORDER BY role",
                         claim),
              (std::vector<std::string>{c + ":object", b + ":related", b + ":subject"}));
    expect_consistent();
}

// Refusals must leave the data alone, so the entity and tombstone counts are checked once all of
// them have run.
TEST_F(EntityMerge, Refusals) {
    const std::string target = create_entity("T");
    const std::string source = create_entity("S");
    const auto other = server.create_account();
    const std::string foreign = add_entity(other.vault_id, "F");
    const std::string missing = new_uuid_v4();
    struct Case {
        std::string source;
        std::string target;
        unsigned status;
        std::string answer;
    };
    // An id that exists nowhere gets the plain message on either side. An entity of another vault
    // also gets 404, but the message names the side it was on.
    const Case cases[] = {
        {target, target, 400, bad_request("Cannot merge entity with itself")},
        {source, missing, 404, not_found("Entity not found: " + missing)},
        {missing, target, 404, not_found("Entity not found: " + missing)},
        {source, foreign, 404, not_found("Target entity not found: " + foreign)},
        {foreign, target, 404, not_found("Source entity not found: " + foreign)},
    };
    for (const auto& c : cases) {
        auto r = merge(c.source, c.target);
        EXPECT_EQ(r.status, c.status) << c.answer;
        EXPECT_EQ(r.body, c.answer);
    }
    // Sent raw because the merge helper always fills in both ids. Here the target is missing.
    EXPECT_EQ(call_raw("POST", "/api/v1/entities/merge", R"({"source_entity_id":"x"})").status, 422u);
    // T, S and the other account's F are all still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule"), 0);

    // In process the vault is checked too: another vault's entity is not merged.
    auto crossed = entities::merge_entities(*server.pool(), VaultId(account.vault_id), std::nullopt, EntityId(target),
                                            EntityId(foreign));
    ASSERT_FALSE(crossed);
    EXPECT_EQ(crossed.error().message(), "Source entity not found: " + foreign);
    // With the other account's vault the roles are reversed: now the target is the stranger and is
    // named in the error. The check follows the vault passed in.
    auto denied = entities::merge_entities(*server.pool(), VaultId(other.vault_id), std::nullopt, EntityId(target),
                                           EntityId(foreign));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "Target entity not found: " + target);
    // So is a deletion.
    auto deleted = entities::delete_entity(*server.pool(), EntityId(foreign), VaultId(account.vault_id));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "Entity not found: " + foreign);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", foreign), 1);
}

TEST_F(EntityMerge, AFailedTombstoneLeavesTheMergeStanding) {
    const std::string target = create_entity("T");
    const std::string source = create_entity("S");
    // The trigger makes every insert into suppression_rule fail, so the merge succeeds only if a
    // tombstone error does not undo it. The caller still gets the plain success body.
    exec("CREATE TRIGGER refuse_rules BEFORE INSERT ON suppression_rule BEGIN SELECT RAISE(ABORT, 'no rules'); END");
    EXPECT_EQ(merge(source, target).body, kSuccess);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE entity_id = ?", source), 0);
}

}  // namespace
}  // namespace lumeth::graph_test
