// The ExtractEntities job over a real database: what one run writes (entities, aliases,
// mentions, anchors, relations, evidence, the artifact, the verification job), what a
// rerun replaces, resolution against the vault's entities, the documents it leaves alone,
// its failures, two runs at once, and the whole road from a note created over HTTP through
// the real workers.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "job_fixture.h"
#include "lumeth/backend/jobs/handlers/kg_text.h"
#include "lumeth/backend/jobs/runner.h"
#include "lumeth/backend/kg/provider_choice.h"
#include "lumeth/base/crypto.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

namespace lumeth::kg::test {
namespace {

class ExtractionJob : public JobFixture {
protected:
    // A user's routing of structured work to their local server.
    void route_to_local(const std::string& user) {
        // Both rows are needed: the connection says where the local server is, and the routing
        // policy sends the user's structured work to it.
        exec(
            "INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, config_json) VALUES "
            "(?, ?, 'local', 'local_endpoint', ?)",
            new_uuid_v4(), user, dump_json(Json{{"endpoint_url", fake->openai_base_url()}}));
        exec(
            "INSERT INTO routing_policy (policy_id, user_id, task_type, provider_name) VALUES (?, ?, 'structured', "
            "'local')",
            new_uuid_v4(), user);
    }
};

const std::string kTitle = "Deal";
const std::string kBody = "Alpha Corp acquired Beta Labs. Beta Labs enables Gamma tools.";
// The text the job works on: the title with a full stop, a line break, then the body. The body
// therefore starts at byte 6, which the expected offsets build on. It has to be defined after
// kBody, since globals of one file are initialised in order.
const std::string kCleaned = "Deal.\n" + kBody;

// Two relations have confidences outside 0 to 1, to see them limited when stored, and the third
// has a quote that is not in the text, so it must not become a relation.
Json deal_answer() {
    return answer(
        {entity("Alpha Corp", "organization"), entity("Beta Labs", "org"), entity("Gamma", "concept", {"Gamma tools"})},
        {relation("Alpha Corp", "acquired", "Beta Labs", "Alpha Corp acquired Beta Labs", 1.7),
         relation("Beta Labs", "enables", "Gamma", "Beta Labs enables Gamma", -0.5),
         relation("Alpha Corp", "owns", "Gamma", "Alpha owns Gamma")});
}

TEST_F(ExtractionJob, WritesTheGraphOfANoteAndItsArtifact) {
    answer_all(deal_answer());
    // The tag and the kind of the note are there for the prompt: both add guidance that is checked
    // at the end of the test.
    const auto note = add_note(kTitle, kBody, R"(["research"])", "insight");
    ASSERT_EQ(error_of(extract(note.doc_id)), "");

    // Entities with their types, their names as unverified aliases, one mention each.
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"Alpha Corp", "organization"}, {"Beta Labs", "organization"}, {"Gamma", "concept"}}) {
        const auto id = entity_id(name);
        // entity_id() gives an empty string for a name that is not stored; stopping here keeps the
        // queries below from failing for an unclear reason.
        ASSERT_FALSE(id.empty()) << name;
        EXPECT_EQ(text("SELECT entity_type FROM entity WHERE entity_id = ?", id), type);
        EXPECT_EQ(count("SELECT COUNT(*) FROM entity_alias WHERE entity_id = ? AND alias_text = ? AND is_verified = 0 "
                        "AND language_code = 'en'",
                        id, name),
                  1);
        // The mention belongs to the document version as a whole and has no anchor; anchors are
        // made for the evidence of relations.
        EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE entity_id = ? AND doc_id = ? AND doc_version_id = ? "
                        "AND anchor_id IS NULL",
                        id, note.doc_id, note.version_id),
                  1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_alias WHERE alias_text = 'Gamma tools'"), 1);

    // Two relations with evidence anchored at the quotes' byte offsets in the cleaned text;
    // the paraphrased quote gave none.
    struct Expected {
        std::string from, type, to, quote;
        std::int64_t start, end;
        double confidence;
    };
    // "Alpha Corp acquired Beta Labs" has 29 bytes and starts at 6, so it ends at 35. The full
    // stop and the space take 35 and 36, and the next quote covers 37 to 60. The confidences 1.7
    // and -0.5 are stored as 1.0 and 0.0.
    const Expected expected[] = {{"Alpha Corp", "acquired", "Beta Labs", "Alpha Corp acquired Beta Labs", 6, 35, 1.0},
                                 {"Beta Labs", "enables", "Gamma", "Beta Labs enables Gamma", 37, 60, 0.0}};
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE vault_id = ?", vault), 2);
    for (const auto& e : expected) {
        const auto relation_id = text(
            "SELECT relation_id FROM relation WHERE entity_id_from = ? AND relation_type = ? AND entity_id_to = ? AND "
            "status = 'inferred' AND confidence = ?",
            entity_id(e.from), e.type, entity_id(e.to), e.confidence);
        ASSERT_TRUE(relation_id) << e.type;
        EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence re JOIN anchor a ON a.anchor_id = re.anchor_id JOIN "
                        "kg_anchor ka ON ka.anchor_id = a.anchor_id WHERE re.relation_id = ? AND a.doc_id = ? AND "
                        "a.doc_version_id = ? AND a.chunk_id IS NULL AND a.start_offset = ? AND a.end_offset = ? AND "
                        "a.quote = ? AND ka.rule_pack_version = 'kg-llm/2026-03-08a'",
                        *relation_id, note.doc_id, note.version_id, e.start, e.end, e.quote),
                  1)
            << e.type;
        // The end offset is exclusive, so the length is end minus start. This ties the expected
        // numbers to the text itself, so a wrong number in the table can't go unnoticed.
        EXPECT_EQ(kCleaned.substr(static_cast<std::size_t>(e.start), static_cast<std::size_t>(e.end - e.start)),
                  e.quote);
    }

    // The artifact records the answer as merged, before resolution.
    const std::string payload =
        text(
            "SELECT json_payload FROM derived_artifact WHERE doc_id = ? AND artifact_type = 'kg_extraction' AND "
            "is_stale = "
            "0 AND doc_version_id = ? AND model_id = 'openai:structured' AND prompt_version = 'kg-llm/2026-03-08a'",
            note.doc_id, note.version_id)
            .value_or("");
    // Compared as one string, so the order of the keys and the explicit nulls count too. The
    // confidences are still 1.7 and -0.5 here, because limiting them belongs to writing the
    // relations. The dropped relation survives as a warning.
    EXPECT_EQ(
        payload,
        R"({"content_sha256":")" + sha256_hex(kCleaned) +
            R"(","entities":[{"aliases":[],"canonical_name":"Alpha Corp","confidence":0.9,"entity_type":)"
            R"("organization","language_code":null},{"aliases":[],"canonical_name":"Beta Labs","confidence":0.9,)"
            R"("entity_type":"organization","language_code":null},{"aliases":["Gamma tools"],"canonical_name":)"
            R"("Gamma","confidence":0.9,"entity_type":"concept","language_code":null}],"language_hint":"en",)"
            R"("meta":{"mode":"llm"},"model_id":"openai:structured","prompt_version":"kg-llm/2026-03-08a",)"
            R"("relations":[{"confidence":1.7,"evidence_quote":"Alpha Corp acquired Beta Labs","from":"Alpha Corp",)"
            R"("relation_type":"acquired","to":"Beta Labs"},{"confidence":-0.5,"evidence_quote":)"
            R"("Beta Labs enables Gamma","from":"Beta Labs","relation_type":"enables","to":"Gamma"}],)"
            R"("warnings":["Dropped relation (evidence quote not found in chunk): Alpha Corp owns Gamma"]})");

    // The prompt carried the guidance of an insight note tagged research; one verification
    // job follows.
    const auto request = fake->last_request("/v1/chat/completions");
    ASSERT_TRUE(request);
    const std::string prompt = request->json()["messages"][1]["content"];
    EXPECT_NE(prompt.find("== DOMAIN CONTEXT ==\nThis is a personal memory/belief note."), std::string::npos);
    EXPECT_NE(prompt.find("Domain: Academic."), std::string::npos);
    EXPECT_NE(request->body.find("16384"), std::string::npos);
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 1);
}

TEST_F(ExtractionJob, ARerunReplacesThePreviousRunsInferredRelations) {
    answer_all(deal_answer());
    const auto note = add_note(kTitle, kBody);
    ASSERT_EQ(error_of(extract(note.doc_id)), "");
    // Ids are made anew for each inserted row, so comparing ids before and after a rerun tells a
    // kept relation from one that was deleted and written again.
    const auto first = texts("SELECT relation_id FROM relation ORDER BY relation_id");
    const auto first_anchors = texts("SELECT anchor_id FROM anchor ORDER BY anchor_id");
    ASSERT_EQ(first.size(), 2u);

    // Unchanged text, all relations still inferred: deleted and written anew.
    ASSERT_EQ(error_of(extract(note.doc_id)), "");
    const auto second = texts("SELECT relation_id FROM relation ORDER BY relation_id");
    ASSERT_EQ(second.size(), 2u);
    for (const auto& id : first) EXPECT_EQ(std::count(second.begin(), second.end(), id), 0);
    for (const auto& id : first_anchors) EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE anchor_id = ?", id), 0);
    // The counts stay at two although the ids changed: the old anchors went away with the
    // relations whose evidence they were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor"), 2);
    // The earlier artifact is marked stale and kept, and one current artifact stands beside it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact WHERE artifact_type = 'kg_extraction' AND is_stale = 1"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact WHERE artifact_type = 'kg_extraction' AND is_stale = 0"), 1);
    // Entities and mentions are found again and reused by the rerun, so they are not doubled.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention"), 3);
    // Counted over both runs: the rewritten relations are new, so the rerun asked for verification
    // once more.
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 2);

    // An accepted relation keeps its id, its evidence and its anchor, and gets no second
    // evidence row for the same quote; an annotated anchor stays too.
    const auto acquired = *text("SELECT relation_id FROM relation WHERE relation_type = 'acquired'");
    const auto acquired_anchor = *text("SELECT anchor_id FROM relation_evidence WHERE relation_id = ?", acquired);
    // From here on this relation is no longer inferred, which is what protects it from being
    // deleted by the next run.
    exec("UPDATE relation SET status = 'accepted' WHERE relation_id = ?", acquired);
    const auto enables_anchor = *text(
        "SELECT re.anchor_id FROM relation_evidence re JOIN relation r ON r.relation_id = re.relation_id WHERE "
        "r.relation_type = 'enables'");
    // The relation of this anchor is still inferred and will be deleted; the annotation is the
    // only thing that holds the anchor itself.
    exec(
        "INSERT INTO annotation (annotation_id, target_doc_id, anchor_id, annotation_type) VALUES (?, ?, ?, "
        "'highlight')",
        new_uuid_v4(), note.doc_id, enables_anchor);
    ASSERT_EQ(error_of(extract(note.doc_id)), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_id = ? AND status = 'accepted'", acquired), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence WHERE relation_id = ?", acquired), 1);
    EXPECT_EQ(text("SELECT anchor_id FROM relation_evidence WHERE relation_id = ?", acquired), acquired_anchor);
    // The annotated anchor is found again by its quote and carries the new relation's evidence.
    EXPECT_EQ(text("SELECT re.anchor_id FROM relation_evidence re JOIN relation r ON r.relation_id = re.relation_id "
                   "WHERE r.relation_type = 'enables'"),
              enables_anchor);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation"), 2);
    // Still two: one anchor stayed with the accepted relation and the other with the annotation,
    // and the rerun used both again instead of adding copies.
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor"), 2);
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 3);  // the enables relation is new again
}

TEST_F(ExtractionJob, AnEmptyAnswerStillClearsThePreviousRun) {
    answer_all(deal_answer());
    const auto note = add_note(kTitle, kBody);
    ASSERT_EQ(error_of(extract(note.doc_id)), "");
    // A mention that points at one of the run's anchors keeps that anchor (deleting it
    // would break the mention's reference and fail every later run).
    const auto kept = *text("SELECT anchor_id FROM kg_anchor LIMIT 1");
    // Mentions are written without an anchor, so the reference is made by hand here.
    exec("UPDATE entity_mention SET anchor_id = ? WHERE entity_id = ?", kept, entity_id("Gamma"));
    // Replaces the earlier answer. An answer without entities is a valid result, so the run still
    // replaces what the one before it wrote.
    answer_all(answer({}));
    ASSERT_EQ(error_of(extract(note.doc_id)), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation"), 0);
    EXPECT_EQ(texts("SELECT anchor_id FROM anchor"), std::vector<std::string>{kept});
    // The anchor that was kept is no longer registered as belonging to an extraction run, though
    // its own row remains.
    EXPECT_EQ(count("SELECT COUNT(*) FROM kg_anchor"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity"), 3);  // entities and mentions are never removed here
    // The empty result is recorded as the current artifact, with an empty list and not a missing
    // one.
    EXPECT_EQ(text("SELECT json_extract(json_payload, '$.entities') FROM derived_artifact WHERE is_stale = 0"), "[]");
    // The one job is from the first run: the empty run created no relations, so there was nothing
    // to verify.
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 1);
}

TEST_F(ExtractionJob, ResolvesNamesAgainstTheVault) {
    const auto planet = add_entity("Mercury", "place");
    // Names are compared without regard to case, so this second entry makes "Mercury" ambiguous
    // even though the two have different types.
    add_entity("mercury", "concept");
    const auto orbit = add_entity("Orbit Co", "organization");
    // The alias is stored as verified. The model will offer "O.C. Group" with the alias "OC", and
    // that alias is the only link to the stored "Orbit Co".
    add_alias(orbit, "OC", true);
    const auto acme = add_entity("Acme", "organization");
    add_entity("Xy", "concept");  // too short to be offered, though the text holds it
    std::vector<std::string> fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back("E" + std::to_string(i));
    // Acme is used as the end of a relation but is not among the answer's entities, so that
    // relation can only hold if the stored name is taken into account.
    answer_with([&](const std::string&, const Json&) {
        return ChunkRoute::json_reply(answer(
            {entity("Mercury"), entity("O.C. Group", "organization", {"OC"}),
             entity("Delta", "concept", {"DELTA", "delta", "Dx"}), entity("Epsilon", "concept", fifteen),
             entity("Zed")},
            {relation("Mercury", "orbits", "Zed", "Mercury orbits"), relation("Zed", "uses", "Acme", "Zed uses acme's"),
             relation("Delta", "supports", "Epsilon", "Delta and Epsilon")}));
    });
    const auto v1 = add_note("Sky", "Mercury orbits. Zed uses acme's tools. Delta and Epsilon. O.C. Group. Xy.");
    ASSERT_EQ(error_of(extract(v1.doc_id)), "");

    // Two stored Mercurys: the candidate is skipped, with no mention, and so is its relation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE canonical_name = 'Mercury' COLLATE NOCASE"), 2);
    // With two equal matches the job picks neither: it adds no third Mercury and attaches nothing
    // to the ones that exist.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE entity_id = ?", planet), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_type = 'orbits'"), 0);
    // A verified alias matches: no new entity, a mention of the stored one.
    EXPECT_EQ(entity_id("O.C. Group"), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE entity_id = ?", orbit), 1);
    // Aliases equal to the name but for ASCII case are not added; at most 12 are.
    const auto delta = entity_id("Delta");
    // The list holds the name itself, which is stored as an alias too, and "Dx". The offered
    // "DELTA" and "delta" differ from the name by case alone.
    EXPECT_EQ(texts("SELECT alias_text FROM entity_alias WHERE entity_id = ? ORDER BY alias_text", delta),
              (std::vector<std::string>{"Delta", "Dx"}));
    // Twelve of the fifteen offered aliases plus the name itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_alias WHERE entity_id = ?", entity_id("Epsilon")), 13);
    // A stored name the text holds is offered and resolves a relation's end.
    const std::string prompt = fake->last_request("/v1/chat/completions")->json()["messages"][1]["content"];
    EXPECT_NE(prompt.find("Known Entities (prefer these canonical spellings if they appear in Text):\n"),
              std::string::npos);
    // The text has "acme's" in lower case, and the name is still found and listed in its stored
    // spelling. The line breaks in the search make sure it is a whole entry of the list.
    EXPECT_NE(prompt.find("\n- Acme\n"), std::string::npos);
    EXPECT_EQ(prompt.find("- Orbit Co"), std::string::npos);  // not in the text
    EXPECT_EQ(prompt.find("- Xy"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE relation_type = 'uses' AND entity_id_to = ?", acme), 1);

    // A second version: the mention stays on the first.
    const std::string v2 = new_uuid_v4();
    exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, content_ref) VALUES (?, ?, 2, 'x')", v2,
         v1.doc_id);
    ASSERT_EQ(error_of(extract(v1.doc_id)), "");
    // A document has one mention per entity. The second run finds the existing one and leaves its
    // version as it was.
    EXPECT_EQ(text("SELECT doc_version_id FROM entity_mention WHERE entity_id = ?", delta), v1.version_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE canonical_name = 'Delta'"), 1);
}

// Five documents with nothing to extract: deleted, only a code block, only markup, no detail row,
// and an id that doesn't exist. Each run ends without an error, so the queue doesn't try again,
// and before the model is asked.
TEST_F(ExtractionJob, LeavesMissingDeletedAndEmptyDocumentsAlone) {
    answer_all(deal_answer());
    const auto deleted = add_note(kTitle, kBody);
    exec("UPDATE document SET deleted_at = '2026-01-01T00:00:00+00:00' WHERE doc_id = ?", deleted.doc_id);
    const auto code_only = add_note(" ", "```\nint main() {}\n```");
    const auto markup_only = add_note(" ", "<i></i> &nbsp;");
    // A document marked as a source but without a row in the source table, so there is no title or
    // text to load.
    const std::string kindless = new_uuid_v4();
    exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'source')", kindless, vault);
    for (const auto& doc : {deleted.doc_id, code_only.doc_id, markup_only.doc_id, kindless, new_uuid_v4()})
        EXPECT_EQ(error_of(extract(doc)), "") << doc;
    EXPECT_EQ(chat_calls(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job"), 0);
}

TEST_F(ExtractionJob, WithoutARealProviderItFailsForGood) {
    const auto note = add_note(kTitle, kBody);
    const std::string message = "Internal server error: KG extraction requires a configured LLM provider (not mock)";
    // An empty registry, and no provider from the environment or the user's routing, leaves the
    // job without a model to ask.
    cell->store(std::make_shared<const llm::ProviderRegistry>());
    auto none = extract(note.doc_id);
    EXPECT_EQ(error_of(none), message);
    // No delay means no further attempt: a missing configuration is not mended by waiting, so the
    // job fails at its first attempt.
    EXPECT_FALSE(jobs::retry_delay_for(none.error(), 1));
    // This provider would answer properly. It is refused for its name, so that made-up answers
    // never reach the graph.
    cell->store(testing::registry_of(std::make_shared<ScriptedProvider>(
        [](const std::string&, const llm::LlmRequest&) { return Result<Json, llm::LlmError>(answer({})); }, "mock")));
    EXPECT_EQ(error_of(extract(note.doc_id)), message);
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact"), 0);
}

TEST_F(ExtractionJob, ProviderFailuresAndTheTimeLimitLeaveThePreviousRun) {
    answer_all(deal_answer());
    const auto note = add_note(kTitle, kBody);
    ASSERT_EQ(error_of(extract(note.doc_id)), "");
    // The ids, not just the count, are kept for comparison, since a run that deleted and rewrote
    // the relations would leave the same number.
    const auto relations = texts("SELECT relation_id FROM relation ORDER BY relation_id");
    struct Case {
        std::string name;
        fakes::Reply reply;
        std::optional<std::string> job_timeout;
        std::string error;
    };
    // The time limit comes last on purpose: its setting stays in force until the test ends and
    // would also cover the cases after it.
    const std::vector<Case> cases = {
        {"unauthorised", fakes::Reply::json(401, fakes::openai_error("bad key")), std::nullopt,
         "Internal server error: KG extraction failed: Authentication failed: bad key"},
        {"rate limited", fakes::Reply::json(429, fakes::openai_error("slow down")), std::nullopt,
         "Internal server error: KG extraction failed: Rate limited: retry later"},
        {"time limit", ChunkRoute::stall(), "1", "Internal server error: KG extraction timed out after 1 seconds"},
    };
    for (const auto& c : cases) {
        if (c.job_timeout) set("KG_EXTRACTION_JOB_TIMEOUT_SECS", *c.job_timeout);
        const fakes::Reply reply = c.reply;
        // The reply is captured by value, because the handler outlives this round of the loop.
        answer_with([reply](const std::string&, const Json&) { return reply; });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(extract(note.doc_id)), c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
        // The old run is replaced only once a new answer is there, so after a failure the
        // relations are still the same rows, and neither the artifact nor the anchors have
        // changed.
        EXPECT_EQ(texts("SELECT relation_id FROM relation ORDER BY relation_id"), relations) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact"), 1) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM anchor"), 2) << c.name;
    }
    // The timed-out call's transfer was stopped, not left running.
    EXPECT_TRUE(fake->wait_for_abandoned_streams(1, std::chrono::seconds(5)));
}

TEST_F(ExtractionJob, VerificationFollowsOnlyNewRelationsUnlessSwitchedOff) {
    answer_all(deal_answer());
    const auto off = add_note(kTitle, kBody);
    set("KG_VERIFY_RELATIONS", " NO ");
    // The setting is read without regard to case or surrounding spaces, so " NO " switches the
    // verification off. The extraction itself still runs and writes its relations.
    ASSERT_EQ(error_of(extract(off.doc_id)), "");
    EXPECT_EQ(jobs_of("VerifyRelations", off.doc_id), 0);
    set("KG_VERIFY_RELATIONS", "off");
    // The same relations from another note already exist: nothing new, nothing to verify.
    const auto again = add_note(kTitle, kBody);
    ASSERT_EQ(error_of(extract(again.doc_id)), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation"), 2);
    // Both notes support the same two relations, so the relations are shared while each note adds
    // its own evidence: 2 * 2 = 4 rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence"), 4);
    EXPECT_EQ(jobs_of("VerifyRelations", again.doc_id), 0);
}

TEST_F(ExtractionJob, TwoRunsAtOnceCreateANewNameOnce) {
    // Each reply is held back for 400 ms so that the second run asks the model before the first
    // one has its answer. Without the delay the runs could simply follow each other and the race
    // would not be tested.
    answer_with(
        [](const std::string&, const Json&) {
            return ChunkRoute::json_reply(
                answer({entity("Zeta Project"), entity("Omega")},
                       {relation("Zeta Project", "causes", "Omega", "Zeta Project causes Omega")}));
        },
        std::chrono::milliseconds(400));
    const auto a = add_note("A", "Zeta Project causes Omega.");
    const auto b = add_note("B", "Zeta Project causes Omega here too.");
    // Each thread writes its own result, and both are read after the joins, so no lock is needed.
    jobs::JobResult first, second;
    std::thread one([&] { first = extract(a.doc_id); });
    std::thread two([&] { second = extract(b.doc_id); });
    one.join();
    two.join();
    EXPECT_EQ(error_of(first), "");
    EXPECT_EQ(error_of(second), "");
    EXPECT_EQ(route->max_in_flight(), 2);  // the model calls overlapped
    // Neither name was stored when the two runs began, yet the run that writes second has to find
    // the first one's entity instead of adding its own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE canonical_name = 'Zeta Project'"), 1);
    // The entity is shared, but each of the two documents has its own mention of it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE entity_id = ?", entity_id("Zeta Project")), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence"), 2);
}

TEST_F(ExtractionJob, TheTextOfEachDocumentKind) {
    // Loads the text as the given kind. A failed query fails the test, while "no text for this
    // document" comes back as nullopt, so the two can't be mixed up. The kind is passed separately
    // from the id, which lets the last check ask for the wrong one.
    const auto raw = [&](const std::string& doc_id, const std::string& kind) {
        auto conn = pool->acquire();
        auto text = jobs::load_kg_text(**conn, doc_id, kind);
        EXPECT_TRUE(text);
        return text ? *text : std::nullopt;
    };
    // Inserts the general row alone; the row with the title or the topic is added by each case, or
    // left out on purpose.
    auto document = [&](const std::string& kind) {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, ?)", id, vault, kind);
        return id;
    };
    const auto source = document("source");
    exec("INSERT INTO source (doc_id, source_type, title) VALUES (?, 'web', 'Page')", source);
    // Without a version there is just the title, and no full stop is added when no text follows.
    EXPECT_EQ(raw(source, "source"), "Page");
    exec(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, normalized_text_ref) VALUES (?, ?, 1, "
        "'old')",
        new_uuid_v4(), source);
    exec(
        "INSERT INTO document_version (doc_version_id, doc_id, version_number, normalized_text_ref) VALUES (?, ?, 2, "
        "' Page text ')",
        new_uuid_v4(), source);
    // The highest version number wins, so "old" is ignored. The text is trimmed and the title is
    // closed with a full stop before the line break.
    EXPECT_EQ(raw(source, "source"), "Page.\nPage text");

    const auto output = document("output");
    exec("INSERT INTO output (doc_id, output_type, title) VALUES (?, 'short', 'Essay')", output);
    exec("INSERT INTO output_version (version_id, output_doc_id, version_number, body) VALUES (?, ?, 1, 'v1')",
         new_uuid_v4(), output);
    exec("INSERT INTO output_version (version_id, output_doc_id, version_number, body) VALUES (?, ?, 2, 'v2')",
         new_uuid_v4(), output);
    // Outputs keep their text in a version table of their own, and there too the latest version is
    // used.
    EXPECT_EQ(raw(output, "output"), "Essay.\nv2");

    const auto session = document("think_session");
    exec("INSERT INTO think_session (doc_id, topic, started_at) VALUES (?, 'Topic', '2026-01-01')", session);
    // The times rise by a second per message, for example message 75 at 00:01:15, so the order is
    // fixed by the data and not by the random ids.
    for (int i = 0; i < 100; ++i)
        exec(
            "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, ?, "
            "'user', ?, ?)",
            new_uuid_v4(), session, "u" + std::to_string(i), fmt::format("2026-01-01 00:{:02}:{:02}", i / 60, i % 60));
    // These are all later than the user's messages. If they counted towards the limit of 80, just
    // 30 user messages would be left.
    for (int i = 0; i < 50; ++i)
        exec(
            "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, ?, "
            "'assistant', 'a', '2026-01-02')",
            new_uuid_v4(), session);
    std::string expected = "Session Topic:\nTopic\n\nUser Messages:\n";
    // The newest 80 of the 100 user messages, u20 to u99, listed from oldest to newest.
    for (int i = 20; i < 100; ++i) expected += "- u" + std::to_string(i) + "\n";
    EXPECT_EQ(raw(session, "think_session"), expected);

    EXPECT_EQ(raw(document("source"), "source"), std::nullopt);
    // The id exists, but as a source: the kind decides which table is read, and that table has no
    // row for it.
    EXPECT_EQ(raw(source, "insight"), std::nullopt);
}

TEST_F(ExtractionJob, TheProviderForGraphWorkIsChosenForTheVaultsOwner) {
    // The environment says local providers are off; the app state's switch, which the job
    // carries, says on: the switch decides.
    set("LUMETH_LOCAL_PROVIDERS_ENABLED", "false");
    // The handle itself is kept, so the checks below can tell the registry's own provider from a
    // new one that merely has the same name.
    const auto registry_default = cell->load()->get("openai");
    const auto choose = [&](const std::string& vault_id, bool local_providers_enabled = true) {
        return resolve_graph_provider(testing::kJwtSecret, pool, cell, local_providers_enabled, vault_id);
    };
    // The owner has no routing yet, so the choice falls back to the registry.
    EXPECT_EQ(choose(vault), registry_default);
    route_to_local(owner);
    EXPECT_EQ(choose(vault)->name(), "local");
    // With local providers switched off, the owner's routing is passed over and the registry's
    // provider is used; it is not an error.
    EXPECT_EQ(choose(vault, false), registry_default);
    // The three preferred ids come first, each with its own model.
    set("OPENAI_API_KEY", "sk-test-openai-key");
    // The owner's routing to the local server is still stored, so this also shows that a preferred
    // provider with credentials wins over it.
    auto chosen = choose(vault);
    EXPECT_EQ(chosen->name(), "openai");
    // The same name as the registry's provider but a different object: it was built from the key
    // that was just set.
    EXPECT_NE(chosen, registry_default);
    EXPECT_EQ(chosen->model(), "gpt-5.4");
    set("CHATGPT_ACCESS_TOKEN", "token");
    chosen = choose(vault);
    // Both credentials are set now, and this one comes before the API key.
    EXPECT_EQ(chosen->name(), "chatgpt_subscription");
    EXPECT_EQ(chosen->model(), "gpt-5.4");
    set("OPENAI_API_KEY", "");
    set("CHATGPT_ACCESS_TOKEN", "");

    // Without members: the registry's default. Without an owner: the earliest member.
    const std::string empty = new_uuid_v4();
    exec("INSERT INTO vault (vault_id, name) VALUES (?, 'Empty')", empty);
    // The credentials have been emptied above; otherwise a preferred provider would be chosen here
    // whatever the members are.
    EXPECT_EQ(choose(empty), registry_default);
    // Adds a user to the vault. The random id serves as the mail name too, so that users never
    // clash. The order of the calls matters, since the earliest member stands in for a missing
    // owner.
    const auto member = [&](const std::string& vault_id, const std::string& role) {
        const std::string user = new_uuid_v4();
        exec("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user, user + "@example.test");
        exec("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, ?)", user, vault_id, role);
        return user;
    };
    const std::string shared = new_uuid_v4();
    exec("INSERT INTO vault (vault_id, name) VALUES (?, 'Shared')", shared);
    const auto editor = member(shared, "editor");
    member(shared, "viewer");
    // The editor joined before the viewer, so the editor's routing is the one that counts for this
    // vault.
    route_to_local(editor);
    EXPECT_EQ(choose(shared)->name(), "local");
    const std::string other = new_uuid_v4();
    exec("INSERT INTO vault (vault_id, name) VALUES (?, 'Other')", other);
    member(other, "viewer");
    // The routing belongs to the second member, and it is not searched for: only the first member
    // is asked, and having no routing there leads to the registry.
    route_to_local(member(other, "editor"));
    EXPECT_EQ(choose(other), registry_default);  // the viewer came first
}

// A worker's batch keeps each vault's choice: a change of the owner's routing reaches the
// next batch, not the rest of the batch under way, and each vault of a batch has its own.
TEST_F(ExtractionJob, ABatchKeepsEachVaultsProviderUntilTheNextBatch) {
    const auto registry_default = cell->load()->get("openai");
    GraphProviders batch(testing::kJwtSecret, pool, cell, true);
    // The first request for a vault settles its choice for the life of this object, so it has to
    // happen before the routing changes.
    EXPECT_EQ(batch.for_vault(vault), registry_default);
    route_to_local(owner);
    EXPECT_EQ(batch.for_vault(vault), registry_default);

    const std::string other = add_vault();  // a second vault, with an owner of its own
    // The routing is meant for the second vault, so `owner` has to name that vault's owner by now,
    // while `vault` still names the first.
    route_to_local(owner);
    ASSERT_TRUE(batch.for_vault(other));
    EXPECT_EQ(batch.for_vault(other)->name(), "local");
    // Settling the second vault's choice leaves the first one's as it was.
    EXPECT_EQ(batch.for_vault(vault), registry_default);

    // A new object starts without any choices and reads the routing as it is now.
    GraphProviders next(testing::kJwtSecret, pool, cell, true);
    ASSERT_TRUE(next.for_vault(vault));
    EXPECT_EQ(next.for_vault(vault)->name(), "local");
}

// Several documents' runs written in one transaction: each run as it would be alone, a run
// whose writes fail rolled back alone (its document went away after the model answered),
// and the caller's completion step run for the written runs only.
TEST_F(ExtractionJob, RunsWrittenTogetherFailAlone) {
    answer_all(deal_answer());
    const DocRef notes[] = {add_note(kTitle, kBody), add_note(kTitle, kBody), add_note(kTitle, kBody)};
    std::vector<jobs::PreparedExtraction> prepared;
    for (const auto& note : notes) {
        // The first half of a run: it loads the text and asks the model but leaves the graph
        // alone. The outer layer of the result is an error, the inner one is empty when there is
        // nothing to extract.
        auto run = jobs::prepare_extraction(context(), jobs::ExtractEntities{note.doc_id});
        ASSERT_TRUE(run && *run) << (run ? "nothing to extract" : run.error().display());
        prepared.push_back(std::move(**run));
    }
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", notes[1].doc_id);
    // Pointers into the vector, so they are taken after the last push_back; growing the vector
    // could move its elements and leave them dangling.
    const std::vector<const jobs::PreparedExtraction*> runs = {&prepared[0], &prepared[1], &prepared[2]};
    std::vector<std::size_t> finished;
    // The callback gets the connection of the shared transaction, so a caller can complete its own
    // rows together with the run. Here it notes the index and reports success through a harmless
    // query.
    const auto outcomes = jobs::write_extractions_together(*pool, runs, [&](db::Connection& conn, std::size_t i) {
        finished.push_back(i);
        return conn.exec("SELECT 1");
    });
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_FALSE(outcomes[0].error);
    EXPECT_TRUE(outcomes[0].created_relations);
    ASSERT_TRUE(outcomes[1].error);
    // The deletion is noticed when the run is written, not just when it is prepared, so results
    // never reach a document that has gone away in between.
    EXPECT_EQ(outcomes[1].error->display(), "Resource not found: Document not found: " + notes[1].doc_id);
    EXPECT_FALSE(outcomes[2].error);
    EXPECT_FALSE(outcomes[2].created_relations);  // the first run created them
    EXPECT_EQ(finished, (std::vector<std::size_t>{0, 2}));
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The factor for the expected rows: the failed run must leave nothing behind, and each of
        // the others the same rows as a run on its own.
        const std::int64_t rows = i == 1 ? 0 : 1;
        EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE doc_id = ?", notes[i].doc_id), 3 * rows);
        EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE doc_id = ?", notes[i].doc_id), 2 * rows);
        EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact WHERE doc_id = ?", notes[i].doc_id), rows);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE vault_id = ?", vault), 3);
    // The two written runs share the two relations and add two rows of evidence each.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence"), 4);
}

// --- through the real server and its workers -------------------------------------------------

class ExtractionOverHttp : public ::testing::Test {
protected:
    // The environment is blanked before the server starts, so that it can't pick up real
    // credentials, and the registry is then exchanged for one that leads to the fake. The account
    // comes last because it needs the running server.
    void SetUp() override {
        testing::blank_provider_environment();
        server = std::make_unique<testing::TestServer>(testing::TestServerOptions{.job_workers = 2});
        server->state().providers->store(testing::fake_openai_registry(fake));
        account = server->create_account();
    }
    // The server goes first: its workers may still be running a job, and they must not see the
    // restored environment.
    void TearDown() override {
        server.reset();
        testing::restore_provider_environment();
    }
    // Gives -1 when the query fails or has no value, which no expected count can equal, so a
    // broken query can't pass for zero rows.
    template <typename... Args>
    std::int64_t count(const std::string& query, const Args&... args) const {
        auto conn = server->pool()->acquire();
        auto value = (*conn)->query_int(query, args...);
        return value && *value ? **value : -1;
    }
    template <typename... Args>
    std::optional<std::string> text(const std::string& query, const Args&... args) const {
        auto conn = server->pool()->acquire();
        auto value = (*conn)->query_text(query, args...);
        return value ? *value : std::nullopt;
    }
    // Waits until the job of the type for the document has ended (completed or failed).
    std::string await_job(const std::string& type, const std::string& doc_id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = text(
                "SELECT status FROM job WHERE job_type = ? AND json_extract(payload, '$.data.doc_id') = ? "
                "AND status IN ('completed', 'failed') ORDER BY created_at DESC LIMIT 1",
                type, doc_id);
            if (status) return *status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "timed out";
    }

    // Declared before the server and so destroyed after it, which keeps the fake reachable for as
    // long as the server could call it.
    fakes::FakeLlmServer fake;
    std::unique_ptr<testing::TestServer> server;
    testing::TestServer::Account account;
};

TEST_F(ExtractionOverHttp, ANoteYieldsItsGraphThroughTheWorkers) {
    std::mutex mutex;
    std::vector<std::string> prompts;
    // The same endpoint serves both jobs, so the handler tells the verification apart by its key.
    // It may be called from several threads, hence the lock around the list of prompts.
    ChunkRoute route(fake, [&](const std::string& key, const Json& body) {
        {
            std::lock_guard lock(mutex);
            prompts.push_back(body["messages"][1]["content"]);
        }
        if (key == "verify") {
            // Accept whatever is asked.
            const std::string prompt = body["messages"][1]["content"];
            // 13 is the length of "relation_id: ", so the id runs from there to the end of the
            // line. The answer below names just this one relation, which is enough because the
            // note yields only one.
            const std::size_t at = prompt.find("relation_id: ") + 13;
            const std::string id = prompt.substr(at, prompt.find('\n', at) - at);
            return ChunkRoute::json_reply(Json{
                {"results", {{{"relation_id", id}, {"verdict", "accept"}, {"confidence", 0.9}, {"reason", "ok"}}}}});
        }
        // The quote has "water" in lower case as in the note, while the entity is called "Water":
        // the evidence must match the text, and the entity's name need not.
        return ChunkRoute::json_reply(answer({entity("Hydrogen"), entity("Water")},
                                             {relation("Hydrogen", "part_of", "Water", "Hydrogen is part of water")}));
    });
    auto created = server->post(
        "/api/v1/notes", Json{{"title", "Chemistry"}, {"body", "Hydrogen is part of water, and a < b holds too."}},
        account.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string doc_id = created.json()["note_id"];
    // Nothing here starts the job: creating the note queued it, and a worker picked it up.
    ASSERT_EQ(await_job("ExtractEntities", doc_id), "completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE vault_id = ?", account.vault_id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity_mention WHERE doc_id = ?", doc_id), 2);
    // The text after "a < b" reached the model and the artifact's digest.
    const std::string cleaned = "Chemistry.\nHydrogen is part of water, and a < b holds too.";
    EXPECT_EQ(text("SELECT json_extract(json_payload, '$.content_sha256') FROM derived_artifact WHERE doc_id = ? AND "
                   "artifact_type = 'kg_extraction'",
                   doc_id),
              sha256_hex(cleaned));
    // Queued by the extraction because it created a relation, so it can only be waited for after
    // the first job has ended.
    ASSERT_EQ(await_job("VerifyRelations", doc_id), "completed");
    // The relation was written as inferred; the accepted status comes from the verdict of the
    // verification.
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE vault_id = ? AND status = 'accepted'", account.vault_id), 1);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM derived_artifact WHERE doc_id = ? AND artifact_type = 'kg_verification'", doc_id),
        1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'IncrementalGraphRefactor' AND vault_id = ?",
                    account.vault_id),
              1);
    // The workers are still alive and may call the handler again, so the list is read under the
    // lock as well.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(prompts.empty());
    // The first prompt belongs to the extraction, since the verification starts after it.
    EXPECT_NE(prompts.front().find("a < b holds too."), std::string::npos);
}

TEST_F(ExtractionOverHttp, WithoutAProviderTheJobFailsWithoutRetries) {
    // Exchanged before the note is created, as a worker could start the job at once and would
    // otherwise still find the fake provider.
    server->state().providers->store(std::make_shared<const llm::ProviderRegistry>());
    auto created = server->post("/api/v1/notes", Json{{"title", "T"}, {"body", "Some text."}}, account.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string doc_id = created.json()["note_id"];
    ASSERT_EQ(await_job("ExtractEntities", doc_id), "failed");
    // There is one note in this database and so one such job; no filter by document is needed.
    EXPECT_EQ(text("SELECT error_message FROM job WHERE job_type = 'ExtractEntities'"),
              "Internal server error: KG extraction requires a configured LLM provider (not mock)");
    // The job failed at its first attempt and was not queued again.
    EXPECT_EQ(count("SELECT retry_count FROM job WHERE job_type = 'ExtractEntities'"), 0);
}

}  // namespace
}  // namespace lumeth::kg::test
