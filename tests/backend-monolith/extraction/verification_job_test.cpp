// The VerifyRelations job over a real database: the verdicts it applies, the candidates and
// prompt it builds, the provider outcomes it tolerates or passes on, the follow-up that
// takes the relations past the first 40, and the refactor the dispatcher queues after it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "job_fixture.h"
#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/jobs/runner.h"
#include "support/provider_environment.h"

namespace lumeth::kg::test {
namespace {

// Each test plants inferred relations between two fixed entities, scripts what the model answers,
// runs verify on the note, then reads the outcome from the database and from the last recorded
// chat request. The relations stay in the database between runs, so a second verify in the same
// test shows what the first one left to do.
class VerificationJob : public JobFixture {
protected:
    void SetUp() override {
        JobFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the inserts below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        note = add_note("Note", "Some text.");
        from = add_entity("From");
        to = add_entity("To");
    }

    // An inferred relation with one evidence anchor of the note per quote.
    void inferred(const std::string& id, const std::vector<std::optional<std::string>>& quotes,
                  const std::string& type = "causes") {
        // The insert gives no revision and the tests rely on it starting at 1: "inferred:1" means
        // that the job never wrote to the relation.
        exec(
            "INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
            "vault_id) VALUES (?, ?, ?, ?, 'inferred', 0.5, ?)",
            id, from, type, to, vault);
        // The anchor row comes first because both rows after it carry its id. An empty optional
        // gives an anchor without a quote, which is still evidence but nothing the model could
        // judge.
        for (const auto& quote : quotes) {
            const std::string anchor = new_uuid_v4();
            exec(
                "INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES (?, ?, "
                "?, 0, 1, ?)",
                anchor, note.doc_id, note.version_id, quote);
            exec("INSERT INTO kg_anchor (anchor_id, doc_id) VALUES (?, ?)", anchor, note.doc_id);
            exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
                 new_uuid_v4(), id, anchor);
        }
    }
    // "rel-01" ... for relations made in order.
    static std::string rel(int i) { return fmt::format("rel-{:02}", i); }

    // The relation ids of a verification prompt, in order.
    static std::vector<std::string> asked(const Json& body) {
        // Message 0 holds the system instruction and message 1 the candidates, so only the second
        // one is searched.
        const std::string prompt = body["messages"][1]["content"];
        std::vector<std::string> ids;
        for (std::size_t at = prompt.find("relation_id: "); at != std::string::npos;
             at = prompt.find("relation_id: ", at + 1)) {
            // The label "relation_id: " is 13 characters long, so the id starts right after it and
            // runs to the end of the line: "relation_id: rel-01\n" gives "rel-01".
            const std::size_t start = at + 13;
            ids.push_back(prompt.substr(start, prompt.find('\n', start) - start));
        }
        return ids;
    }
    // Carries all four fields, because an entry without a reason makes the whole answer
    // unreadable, as OnlyARateLimitFailsTheJob shows.
    static Json item(const std::string& id, const std::string& verdict) {
        return Json{{"relation_id", id}, {"verdict", verdict}, {"confidence", 0.9}, {"reason", "because"}};
    }
    // Every asked relation gets `verdict`.
    void judge_all(const std::string& verdict) {
        // The verdict is captured by value because the handler runs after judge_all has returned.
        // It reads the ids from each request, so one call also serves later runs that ask about
        // other relations.
        answer_with([verdict](const std::string&, const Json& body) {
            Json results = Json::array();
            for (const auto& id : asked(body)) results.push_back(item(id, verdict));
            return ChunkRoute::json_reply(Json{{"results", results}});
        });
    }
    // Joining the revision to the status shows whether a row was written as well as what it says.
    // A deleted relation reads "none".
    std::string status(const std::string& id) const {
        return text("SELECT status || ':' || revision FROM relation WHERE relation_id = ?", id).value_or("none");
    }
    // Counts stale artifacts along with the current one, so the number grows with each run that
    // stores an answer.
    std::int64_t artifacts() const {
        return count("SELECT COUNT(*) FROM derived_artifact WHERE artifact_type = 'kg_verification'");
    }

    DocRef note;
    std::string from, to;
};

TEST_F(VerificationJob, AcceptsRejectsAndLeavesTheRestInferred) {
    for (int i = 1; i <= 6; ++i) inferred(rel(i), {"quote " + std::to_string(i)});
    answer_with([](const std::string&, const Json&) {
        // The answer mixes usable and odd entries: rel-04 has a capitalised verdict, rel-05 is
        // left out, "ghost" was never asked about, and rel-06 comes twice with opposite verdicts.
        return ChunkRoute::json_reply(Json{
            {"results",
             {item("rel-01", "accept"), item("rel-02", "reject"), item("rel-03", "uncertain"), item("rel-04", "Accept"),
              item("ghost", "accept"), item("rel-06", "reject"), item("rel-06", "accept")}}});
    });
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    // Verdicts match by exact case, so "Accept" changes nothing. For rel-06 the later entry wins,
    // and its revision of 2 shows one update instead of a reject followed by an accept.
    const std::pair<std::string, std::string> expected[] = {{"rel-01", "accepted:2"}, {"rel-02", "rejected:2"},
                                                            {"rel-03", "inferred:1"}, {"rel-04", "inferred:1"},
                                                            {"rel-05", "inferred:1"}, {"rel-06", "accepted:2"}};
    for (const auto& [id, state] : expected) EXPECT_EQ(status(id), state) << id;

    // The whole answer as given, with the number of candidates asked.
    const auto payload = parse_json(text("SELECT json_payload FROM derived_artifact WHERE artifact_type = "
                                         "'kg_verification' AND is_stale = 0 AND doc_version_id = ? AND model_id = "
                                         "'openai:structured' AND prompt_version = 'kg-verify-llm/2026-02-10'",
                                         note.version_id)
                                        .value_or(""));
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["meta"]["candidates_count"], 6);
    // All seven entries are kept although six relations were asked about: the artifact records the
    // unknown id and the duplicate too, while applying the verdicts filters them.
    EXPECT_EQ((*payload)["results"].size(), 7u);
    EXPECT_EQ((*payload)["results"][4]["relation_id"], "ghost");
    EXPECT_EQ(text("SELECT created_at FROM derived_artifact WHERE artifact_type = 'kg_verification'"),
              (*payload)["meta"]["verified_at"].get<std::string>());
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 0);  // all fitted into one job

    // A second run asks only what this round has not judged, and supersedes the artifact.
    judge_all("uncertain");
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    // Only rel-05 is left, since it got no entry at all. rel-03 and rel-04 are still inferred, but
    // an entry in the current artifact counts as judged, even with a verdict that was not
    // recognised.
    EXPECT_EQ(asked(fake->last_request("/v1/chat/completions")->json()), (std::vector<std::string>{"rel-05"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact WHERE artifact_type = 'kg_verification' AND is_stale = 1"),
              1);
    EXPECT_EQ(artifacts(), 2);
}

TEST_F(VerificationJob, EachCandidateCarriesItsSmallestQuote) {
    // The smallest quote is the first in text order, not the first inserted: "a first quote" wins
    // although it was added second.
    inferred(rel(1), {"b second quote", "a first quote"});
    // A relation whose only quote is blank or missing is no candidate, so rel-02 and rel-03 appear
    // neither in the prompt nor in candidates_count.
    inferred(rel(2), {"   "});
    inferred(rel(3), {std::nullopt});
    // Quotation marks and brackets in a name are dropped before it enters the prompt, so this one
    // is sent as "From x y".
    exec("UPDATE entity SET canonical_name = 'From \"x\" [y]' WHERE entity_id = ?", from);
    judge_all("uncertain");
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    const Json body = fake->last_request("/v1/chat/completions")->json();
    EXPECT_EQ(asked(body), (std::vector<std::string>{"rel-01"}));
    EXPECT_EQ(body["messages"][0]["content"],
              "You are a strict knowledge-graph relation verifier. Only use the Evidence Quote. If the quote does not "
              "explicitly support the relation, respond reject. If it is ambiguous, respond uncertain. Return ONLY "
              "valid JSON.");
    EXPECT_NE(std::string(body["messages"][1]["content"])
                  .find("relation_id: rel-01\nrelation_type: causes\nfrom: From x y\nto: To\nevidence_quote: a first "
                        "quote\n\n"),
              std::string::npos);
    EXPECT_EQ(text("SELECT json_extract(json_payload, '$.meta.candidates_count') FROM derived_artifact"), "1");
}

TEST_F(VerificationJob, OnlyARateLimitFailsTheJob) {
    inferred(rel(1), {"quote"});
    struct Case {
        std::string name;
        fakes::Reply reply;
        bool rate_limited;
    };
    // Lacks the reason field, which is enough to have the answer discarded even though its verdict
    // is a valid accept.
    const Json no_reason = Json{{"results", {{{"relation_id", "rel-01"}, {"verdict", "accept"}, {"confidence", 1}}}}};
    const std::vector<Case> cases = {
        {"rate limited", fakes::Reply::json(429, fakes::openai_error("slow down")), true},
        {"server error", fakes::Reply::json(500, fakes::openai_error("boom")), false},
        {"unreadable answer", ChunkRoute::json_reply(no_reason), false},
        {"not JSON", fakes::Reply::json(200, fakes::openai_chat_completion("no json here")), false},
    };
    // The cases can share one relation because none of them stores an artifact or changes its
    // status, so each run finds it unjudged and asks again.
    for (const auto& c : cases) {
        const fakes::Reply reply = c.reply;
        answer_with([reply](const std::string&, const Json&) { return reply; });
        auto result = verify(note.doc_id);
        if (c.rate_limited) {
            ASSERT_FALSE(result) << c.name;
            ASSERT_TRUE(result.error().llm_error()) << c.name;
            EXPECT_EQ(result.error().llm_error()->kind(), llm::LlmError::Kind::RateLimited);
            // A delay is returned, so the runner may try the job again. The other provider
            // failures end as a success that leaves the relation inferred.
            EXPECT_TRUE(jobs::retry_delay_for(result.error(), 1));
        } else {
            EXPECT_EQ(error_of(result), "") << c.name;
        }
        EXPECT_EQ(artifacts(), 0) << c.name;
        EXPECT_EQ(status(rel(1)), "inferred:1") << c.name;
    }
}

TEST_F(VerificationJob, ProviderChecksComeOnlyWhenThereIsSomethingToVerify) {
    const std::string none = "Internal server error: Relation verification requires a configured LLM provider";
    const std::string mock = "Internal server error: Relation verification requires a real LLM provider (not mock)";
    // An empty registry makes any need for a provider show up as an error, so the two successes
    // below prove that the job returns before it looks for one.
    cell->store(std::make_shared<const llm::ProviderRegistry>());
    EXPECT_EQ(error_of(verify(note.doc_id)), "");    // no relation: no provider needed
    EXPECT_EQ(error_of(verify(new_uuid_v4())), "");  // no document
    inferred(rel(1), {std::nullopt});                // only a quote-less relation: still checked
    auto failed = verify(note.doc_id);
    EXPECT_EQ(error_of(failed), none);
    // No delay is offered, unlike for a rate limit: repeating the job would not bring a provider
    // into being.
    EXPECT_FALSE(jobs::retry_delay_for(failed.error(), 1));
    // The scripted call would succeed, so the error that follows comes from the provider being the
    // mock and not from its answer.
    cell->store(testing::registry_of(std::make_shared<ScriptedProvider>(
        [](const std::string&, const llm::LlmRequest&) { return Result<Json, llm::LlmError>(Json::object()); },
        "mock")));
    failed = verify(note.doc_id);
    EXPECT_EQ(error_of(failed), mock);
    EXPECT_FALSE(jobs::retry_delay_for(failed.error(), 1));
}

TEST_F(VerificationJob, AFollowUpVerifiesRelation41Onwards) {
    // With 45 relations and 40 per job, the first run takes rel-01 to rel-40 and leaves five.
    for (int i = 1; i <= 45; ++i) inferred(rel(i), {"quote " + std::to_string(i)});
    judge_all("accept");
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    const auto first = asked(fake->last_request("/v1/chat/completions")->json());
    ASSERT_EQ(first.size(), 40u);
    EXPECT_EQ(first.front(), "rel-01");
    EXPECT_EQ(first.back(), "rel-40");
    EXPECT_EQ(status(rel(40)), "accepted:2");
    EXPECT_EQ(status(rel(41)), "inferred:1");
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 1);  // the follow-up

    // Runs the second pass directly instead of through the queued job, whose row therefore stays
    // in the table. The count of 1 below is still that row, which shows that this pass added none.
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    EXPECT_EQ(asked(fake->last_request("/v1/chat/completions")->json()),
              (std::vector<std::string>{"rel-41", "rel-42", "rel-43", "rel-44", "rel-45"}));
    EXPECT_EQ(status(rel(45)), "accepted:2");
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 1);  // nothing more to take
}

TEST_F(VerificationJob, AJobThatSettlesNothingQueuesNoFollowUp) {
    for (int i = 1; i <= 45; ++i) inferred(rel(i), {"quote " + std::to_string(i)});
    judge_all("uncertain");
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    // Five relations are still unasked, yet nothing is queued: a follow-up needs at least one
    // relation that was accepted or rejected.
    EXPECT_EQ(jobs_of("VerifyRelations", note.doc_id), 0);
    // Asked again by hand, the job moves past what this round judged, then has nothing left.
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    EXPECT_EQ(asked(fake->last_request("/v1/chat/completions")->json()).front(), "rel-41");
    const auto calls = chat_calls();
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    // With all 45 judged uncertain, the job ends successfully without calling the model.
    EXPECT_EQ(chat_calls(), calls);
    // A new extraction of the document starts a new round.
    exec(
        "INSERT INTO derived_artifact (artifact_id, doc_id, artifact_type, json_payload) VALUES (?, ?, "
        "'kg_extraction', '{}')",
        new_uuid_v4(), note.doc_id);
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    // The newer kg_extraction artifact makes the earlier verdicts stop counting, so the still
    // inferred relations are asked about again from the first.
    EXPECT_EQ(asked(fake->last_request("/v1/chat/completions")->json()).front(), "rel-01");
}

TEST_F(VerificationJob, ARelationGoneMidwayFailsTheJobAfterTheArtifact) {
    for (int i = 1; i <= 3; ++i) inferred(rel(i), {"quote " + std::to_string(i)});
    answer_with([this](const std::string&, const Json& body) {
        // The handler runs while the job waits for its answer, after the candidates were read and
        // before any verdict is applied. The evidence goes first because it refers to the
        // relation.
        exec("DELETE FROM relation_evidence WHERE relation_id = 'rel-02'");
        exec("DELETE FROM relation WHERE relation_id = 'rel-02'");
        Json results = Json::array();
        for (const auto& id : asked(body)) results.push_back(item(id, "accept"));
        return ChunkRoute::json_reply(Json{{"results", results}});
    });
    EXPECT_EQ(error_of(verify(note.doc_id)), "Resource not found: Relation not found: rel-02");
    // Verdicts are applied in order and not undone on failure: rel-01 keeps its accept, rel-02
    // stops the job, and rel-03 is not reached. The artifact was stored before all of this.
    EXPECT_EQ(status(rel(1)), "accepted:2");
    EXPECT_EQ(status(rel(3)), "inferred:1");
    EXPECT_EQ(artifacts(), 1);
    // The retry asks again for the verdict that was never applied.
    judge_all("accept");
    ASSERT_EQ(error_of(verify(note.doc_id)), "");
    // rel-03 already has an accept in the stored artifact but is still inferred, so it is asked
    // about again. A stored "uncertain" would have kept it out.
    EXPECT_EQ(asked(fake->last_request("/v1/chat/completions")->json()), (std::vector<std::string>{"rel-03"}));
    EXPECT_EQ(status(rel(3)), "accepted:2");
}

TEST_F(VerificationJob, TheDispatcherQueuesOneRefactorPerVaultAtATime) {
    inferred(rel(1), {"quote"});
    judge_all("accept");
    jobs::JobRecord record;
    record.job_type = jobs::VerifyRelations{note.doc_id};
    // Queries the table on each call, so the same lambda serves before and after the job's status
    // changes.
    const auto refactors = [&] {
        return count(
            "SELECT COUNT(*) FROM job WHERE job_type = 'IncrementalGraphRefactor' AND vault_id = ? AND "
            "json_extract(payload, '$.data.doc_id') = ?",
            vault, note.doc_id);
    };
    // Goes through execute_job because the refactor is queued by the dispatcher; verify alone
    // would not show it.
    ASSERT_TRUE(jobs::execute_job(context(), record));
    EXPECT_EQ(refactors(), 1);
    // While that one waits, another verified document queues none.
    ASSERT_TRUE(jobs::execute_job(context(), record));
    EXPECT_EQ(refactors(), 1);
    // Only an unfinished refactor blocks a new one. The next run has no relation left to judge,
    // but it succeeds, and that is enough to queue a second.
    exec("UPDATE job SET status = 'completed' WHERE job_type = 'IncrementalGraphRefactor'");
    ASSERT_TRUE(jobs::execute_job(context(), record));
    EXPECT_EQ(refactors(), 2);
    // A failed verification queues nothing.
    cell->store(std::make_shared<const llm::ProviderRegistry>());
    // A fresh relation is needed to make the job fail: with nothing to verify it would succeed
    // even without a provider.
    inferred(rel(2), {"another"});
    EXPECT_FALSE(jobs::execute_job(context(), record));
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'IncrementalGraphRefactor'"), 2);
}

}  // namespace
}  // namespace lumeth::kg::test
