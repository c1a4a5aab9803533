// POST /api/v1/think-sessions/:session_id/end and DELETE /api/v1/think-sessions/:session_id:
// the markers, the jobs, the output draft in its savepoint, the settled conflicts, the
// activation event, racing ends; the soft deletion with its archived insights and job.
#include <atomic>
#include <thread>

#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using SessionEnding = SessionsFixture;

// The id is put into the path unescaped, which suits the generated ids and the literal "unknown"
// used below.
std::string end_path(const std::string& id) { return "/api/v1/think-sessions/" + id + "/end"; }

// Each row stores a summary, ends the session with a body and compares the answer with the stored
// rows. The effective summary is the one in the body unless it is null or missing, in which case
// the stored one stays. A summary with visible text gives "done" and a null insight status; a
// missing or blank one leaves both markers "pending".
TEST_F(SessionEnding, MarkersFollowTheEffectiveSummary) {
    struct Case {
        std::optional<std::string> stored;
        Json body;
        Json answered;
        std::string summary_status;
        Json insight_status;
    };
    // A null in the body does not erase "Kept", but three spaces do replace it and, being blank,
    // put both markers back to "pending". The last row sends an array instead of an object: its
    // first element is taken as the output summary, so ["Given"] acts like
    // {"output_summary":"Given"}.
    const Case cases[] = {
        {std::nullopt, Json::object(), nullptr, "pending", "pending"},
        {"Kept", Json::object(), "Kept", "done", nullptr},
        {"Kept", Json{{"output_summary", nullptr}}, "Kept", "done", nullptr},
        {"Kept", Json{{"output_summary", "   "}}, "   ", "pending", "pending"},
        {std::nullopt, Json::array({"Given"}), "Given", "done", nullptr},
    };
    for (const auto& c : cases) {
        const std::string id = new_session();
        // The summary is written before the call because the end has to find it already stored;
        // nullopt stands for a session that has none.
        exec("UPDATE think_session SET output_summary = ? WHERE doc_id = ?", c.stored, id);
        auto r = call("POST", end_path(id), c.body);
        ASSERT_EQ(r.status, 200u) << r.body;
        const Json ended = r.json();
        // The vectors are compared element by element, so an added, missing or differently placed
        // name fails here even when all the values are right.
        EXPECT_EQ(members(ended), (std::vector<std::string>{"session_id", "topic", "purpose", "language_code", "status",
                                                            "created_at", "ended_at", "output_summary",
                                                            "summary_status", "insight_status", "job_id"}));
        EXPECT_EQ(ended["status"], "ended");
        EXPECT_EQ(ended["output_summary"], c.answered) << c.body;
        EXPECT_EQ(ended["summary_status"], c.summary_status) << c.body;
        EXPECT_EQ(ended["insight_status"], c.insight_status) << c.body;
        // A JSON null in the answer must go with an SQL NULL in the row, hence the mapping to
        // nullopt. The blank summary is expected back untrimmed, as three spaces.
        EXPECT_EQ(text("SELECT output_summary FROM think_session WHERE doc_id = ?", id),
                  c.answered.is_null() ? std::nullopt : std::optional<std::string>(c.answered.get<std::string>()));
        // The session's end time, its document's update time and the time in the answer must be
        // one and the same value, so a second clock reading for any of them could break these two
        // checks.
        EXPECT_EQ(text("SELECT ended_at FROM think_session WHERE doc_id = ?", id),
                  ended["ended_at"].get<std::string>());
        EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), ended["ended_at"].get<std::string>());
    }
    // An empty array has no first element to read as the summary and is refused, whereas the empty
    // object in the rows above is accepted with every field left out.
    EXPECT_EQ(call("POST", end_path(new_session()), Json::array()).status, 422u);
    // A body is required.
    EXPECT_EQ(server.request("POST", end_path(new_session()), "", {{"Content-Type", "application/json"}}, account.token)
                  .status,
              400u);
}

// Starts from a paused session to show that ending does not require the status "active". The job
// id in the answer is then looked up to see which of the queued jobs it belongs to.
TEST_F(SessionEnding, QueuesTheFourJobsAndAnswersThePackageJob) {
    const std::string id = new_session();
    exec("UPDATE think_session SET status = 'paused', output_summary = 'Done' WHERE doc_id = ?", id);
    auto r = call("POST", end_path(id), Json::object());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(text("SELECT job_type FROM job WHERE job_id = ?", r.json()["job_id"].get<std::string>()),
              "PackageSession");
    // IndexDocument is left out of this loop because creating the session already queued one, so
    // its count differs from the others.
    for (const char* type : {"PackageSession", "GenerateSessionSummary", "MergeSessionGraph"})
        EXPECT_EQ(jobs(type, id), 1) << type;
    EXPECT_EQ(jobs("IndexDocument", id), 2);  // creation and end
    // The vault id has to appear twice for this job, once inside the JSON payload and once in the
    // job row's own column; the query matches only when both hold the account's vault.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'MergeSessionGraph' AND json_extract(payload, "
                    "'$.data.vault_id') = ? AND vault_id = ?",
                    account.vault_id, account.vault_id),
              1);

    // A second end is refused and queues nothing.
    const auto before = all_jobs();
    // The whole body is compared, so the refusal is told apart from other client errors, and the
    // job total taken beforehand shows that the refused call added nothing of any type.
    EXPECT_EQ(call("POST", end_path(id), Json::object()).body, bad_request("Session is already ended"));
    EXPECT_EQ(all_jobs(), before);
    EXPECT_EQ(call("POST", end_path("unknown"), Json::object()).body, not_found("Session not found: unknown"));
}

// The expected output picks the draft's type: "article" gives "standard", "memo" and "decision"
// give "short", while "none", NULL and blank text give no draft. The goal is the trimmed summary,
// so " The gist " becomes "The gist", and a blank or missing summary leaves it NULL.
TEST_F(SessionEnding, AnExpectedOutputOpensADraftOfItsKind) {
    const std::string project = new_project(account.vault_id);
    struct Case {
        std::optional<std::string> expected;
        std::optional<std::string> summary;
        std::optional<std::string> type;  // none: no draft
        std::optional<std::string> goal;
    };
    const Case cases[] = {
        {"article", " The gist ", "standard", "The gist"}, {"memo", std::nullopt, "short", std::nullopt},
        {"decision", "   ", "short", std::nullopt},        {"none", "x", std::nullopt, std::nullopt},
        {std::nullopt, "x", std::nullopt, std::nullopt},   {"  ", "x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The session is created with a single project in its scope because the draft's document
        // is later expected to be filed under that same project.
        const std::string id = create_session(
            Json{{"topic", "Draft me"}, {"scope_mode", "project"}, {"scope_project_ids", {project}}})["session_id"];
        // Written straight to the column, so that NULL and blank values reach the end handler
        // whatever the creation route would make of them.
        exec("UPDATE think_session SET expected_output = ? WHERE doc_id = ?", c.expected, id);
        Json body = Json::object();
        // Without a summary the key is left out altogether, so the body stays an empty object
        // rather than carrying a null.
        if (c.summary) body["output_summary"] = *c.summary;
        ASSERT_EQ(call("POST", end_path(id), body).status, 200u);
        // The draft is found through its link back to the session; no row here means that no draft
        // was opened.
        const auto output = text("SELECT doc_id FROM output WHERE source_session_id = ?", id);
        ASSERT_EQ(output.has_value(), c.type.has_value()) << c.expected.value_or("NULL");
        // The three rows that expect no draft stop here; the assertion above has already confirmed
        // that its absence was intended.
        if (!output) continue;
        EXPECT_EQ(text("SELECT output_type FROM output WHERE doc_id = ?", *output), c.type);
        EXPECT_EQ(text("SELECT goal FROM output WHERE doc_id = ?", *output), c.goal);
        // The title comes from the session's topic, and the tags start as the text of an empty
        // JSON list, not as NULL.
        EXPECT_EQ(count("SELECT COUNT(*) FROM output WHERE doc_id = ? AND title = 'Draft me' AND tags = '[]' AND "
                        "status = 'draft'",
                        *output),
                  1);
        EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ? AND doc_type = 'output'", *output), project);
        // The draft is a document of its own and gets its own indexing job, separate from the ones
        // queued for the session.
        EXPECT_EQ(jobs("IndexDocument", *output), 1);
    }
}

// The draft is optional work: when it cannot be written, the end must still succeed with its
// status and its own jobs in place. The trigger makes each insert into the output table fail while
// the other tables keep working.
TEST_F(SessionEnding, AFailingDraftIsLeftOutAndTheSessionStillEnds) {
    const std::string id = new_session();
    exec("UPDATE think_session SET expected_output = 'memo' WHERE doc_id = ?", id);
    rows.sql("CREATE TRIGGER refuse_output BEFORE INSERT ON output BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto r = call("POST", end_path(id), Json::object());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(text("SELECT status FROM think_session WHERE doc_id = ?", id), "ended");
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. A document
    // row written for the draft before that statement would therefore survive unless the draft's
    // writes are rolled back as a unit.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_type = 'output'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM output"), 0);
    for (const char* type : {"PackageSession", "GenerateSessionSummary", "MergeSessionGraph"})
        EXPECT_EQ(jobs(type, id), 1) << type;
    // A sixth job would be the IndexDocument of the draft that was given up.
    EXPECT_EQ(all_jobs(), 5);  // the creation's IndexDocument and the end's four
}

// Unlike the draft, the session's own jobs are not optional. One refused insert must undo the
// status change, the jobs queued beside it and the activation event, so that the caller can end
// the session again later.
TEST_F(SessionEnding, AFailedSessionJobRollsTheEndBack) {
    const std::string id = new_session();
    // The WHEN clause limits the refusal to one job type, so other jobs of the same end can be
    // inserted and have to be taken back.
    rows.sql(
        "CREATE TRIGGER refuse_summary BEFORE INSERT ON job WHEN NEW.job_type = 'GenerateSessionSummary' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(call("POST", end_path(id), Json::object()).status, 500u);
    EXPECT_EQ(text("SELECT status FROM think_session WHERE doc_id = ?", id), "active");
    // The one job left is the IndexDocument queued by the creation, which was committed before the
    // failing request began.
    EXPECT_EQ(all_jobs(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event"), 0);
}

// Starting from the first row, which is settled, each further row changes one condition: the
// status, the conflict type or the session. Only a pending conflict within the ended session
// becomes "resolved"; the three others must keep their status.
TEST_F(SessionEnding, OwnContradictionsAreSettledAndOthersKept) {
    const std::string id = new_session();
    const std::string other = new_session();
    struct Case {
        std::string session;
        std::string type;
        std::string status;
        std::string after;
    };
    const Case cases[] = {
        {id, "within_session", "pending", "resolved"},
        {id, "within_session", "dismissed", "dismissed"},
        {id, "session_vs_past", "pending", "pending"},
        {other, "within_session", "pending", "pending"},
    };
    std::vector<std::string> conflict_ids;
    for (const auto& c : cases) {
        // The ids are kept in row order, so index i finds both the stored conflict and the case it
        // came from.
        conflict_ids.push_back(new_uuid_v4());
        exec(
            "INSERT INTO session_conflict (conflict_id, session_id, conflict_type, summary, evidence_a_json, "
            "evidence_b_json, status, signature) VALUES (?, ?, ?, 's', '{}', '{}', ?, ?)",
            conflict_ids.back(), c.session, c.type, c.status, new_uuid_v4());
    }
    // Only the first session is ended; the other stays active, so its pending conflict must not
    // move.
    ASSERT_EQ(call("POST", end_path(id), Json::object()).status, 200u);
    for (std::size_t i = 0; i < conflict_ids.size(); ++i)
        EXPECT_EQ(text("SELECT status FROM session_conflict WHERE conflict_id = ?", conflict_ids[i]), cases[i].after)
            << i;
    // The resolution is compared as text, so spacing and key names count as well as the recorded
    // choice.
    EXPECT_EQ(text("SELECT resolution_json FROM session_conflict WHERE conflict_id = ?", conflict_ids[0]),
              R"({"choice":"both_valid"})");
    // GLOB has to match the whole value: a date, a space and a time to the second, such as
    // "2024-01-02 03:04:05". A "T" separator, a fraction or an offset would fail.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_conflict WHERE conflict_id = ? AND updated_at GLOB "
                    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'",
                    conflict_ids[0]),
              1);
}

// Two sessions are ended in turn by the same user in the same vault, and only the first of them
// may write the activation event.
TEST_F(SessionEnding, TheFirstCompletedSessionIsRecordedOnce) {
    for (int i = 0; i < 2; ++i) {
        const std::string id = new_session();
        ASSERT_EQ(call("POST", end_path(id), Json::object()).status, 200u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event WHERE user_id = ? AND vault_id = ? AND event_type = "
                    "'first_think_session_completed'",
                    account.user_id, account.vault_id),
              1);
    // The query needs no filter because the vault's event is expected to be the only row in the
    // table. Only the opening of the metadata is checked, not which session it names.
    const auto metadata = text("SELECT metadata FROM analytics_event");
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->starts_with(R"({"session_id":")")) << *metadata;
}

// Six threads end one session at the same time. Exactly one may get 200 and the other five the
// refusal, and the jobs and the event must exist once, as after a single call.
TEST_F(SessionEnding, RacingEndsGiveOneSuccess) {
    const std::string id = new_session();
    constexpr int kRacers = 6;
    // The counters are atomic because the threads raise them concurrently, and the results are
    // checked only on the test's own thread.
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.emplace_back([&] {
            auto r = call("POST", end_path(id), Json::object());
            if (r.status == 200) ++ok;
            // An answer that is neither a success nor this exact refusal, such as a 500 from a
            // busy database, is counted nowhere and makes the sum fall short of six.
            if (r.body == bad_request("Session is already ended")) ++refused;
        });
    // The lambdas hold references to the locals of this test, so all the threads must finish
    // before the counters are read and the scope is left.
    for (auto& t : racers) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), kRacers - 1);
    EXPECT_EQ(jobs("PackageSession", id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event"), 1);
}

using SessionDeletion = SessionsFixture;

// Deleting a session marks its document and archives the insights drawn from it, but keeps the
// session and message rows. An insight is affected when its origin is not "manual", it is still
// live, and its source list holds the session id as a whole element.
TEST_F(SessionDeletion, SoftDeletesArchivesLinkedInsightsAndQueuesTheCleanUp) {
    const std::string id = new_session();
    post_message(id, "kept");
    struct Case {
        std::string origin;
        std::string status;
        std::string sources;
        bool deleted;
        std::string after;
        // Whether the insight's document takes over the session's deletion time as its update
        // time.
        bool touched;
    };
    // The first row has the id in second place in its list. The last two contain the id only as
    // part of a longer string and inside text that is not JSON, so a plain substring search would
    // wrongly archive them.
    const Case cases[] = {
        {"session", "active", "[\"other\",\"" + id + "\"]", false, "archived", true},
        {"system", "draft", "[\"" + id + "\"]", false, "archived", true},
        {"manual", "active", "[\"" + id + "\"]", false, "active", false},
        {"session", "active", "[\"" + id + "\"]", true, "active", false},
        {"session", "archived", "[\"" + id + "\"]", false, "archived", true},
        {"session", "active", "[\"x" + id + "x\"]", false, "active", false},
        {"session", "active", "not json " + id, false, "active", false},
    };
    std::vector<std::string> insights;
    for (const auto& c : cases) {
        insights.push_back(new_uuid_v4());
        // An insight takes three rows under one doc_id: document, note and insight. The update
        // time "old" can never equal a real timestamp, which makes any touch visible.
        exec(
            "INSERT INTO document (doc_id, vault_id, doc_type, updated_at, deleted_at) VALUES (?, ?, 'note', 'old', ?)",
            insights.back(), account.vault_id, c.deleted ? std::optional<std::string>("x") : std::nullopt);
        exec("INSERT INTO note (doc_id, note_type, title) VALUES (?, 'insight', 'i')", insights.back());
        exec(
            "INSERT INTO insight (doc_id, title, status, origin, source_session_ids_json, updated_at) VALUES (?, 'i', "
            "?, ?, ?, 'old')",
            insights.back(), c.status, c.origin, c.sources);
    }
    auto r = call("DELETE", path(id));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"success":true})");
    // The time is read back from the session's document and serves as the reference for every row
    // touched by the same deletion.
    const auto deleted_at = text("SELECT deleted_at FROM document WHERE doc_id = ?", id);
    ASSERT_TRUE(deleted_at);
    EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), deleted_at);
    for (std::size_t i = 0; i < insights.size(); ++i) {
        EXPECT_EQ(text("SELECT status FROM insight WHERE doc_id = ?", insights[i]), cases[i].after) << i;
        // Both sides are truth values: the comparison says whether the time was taken over, and
        // the case says whether it should have been. The insight that was already archived still
        // has its document touched.
        EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", insights[i]) == deleted_at, cases[i].touched)
            << i;
    }
    // An insight already archived keeps its own row's time.
    EXPECT_EQ(text("SELECT updated_at FROM insight WHERE doc_id = ?", insights[4]), "old");
    // The payload is matched as exact text, so the order of its keys and the lack of spaces are
    // part of what is checked.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM job WHERE job_type = 'DeleteDocument' AND status = 'pending' AND payload = ? "
              "AND vault_id = ?",
              R"({"type":"DeleteDocument","data":{"doc_id":")" + id + R"(","vault_id":")" + account.vault_id + R"("}})",
              account.vault_id),
        1);
    // These rows outlive the request; removing them is not part of the delete call itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message WHERE session_doc_id = ?", id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session WHERE doc_id = ?", id), 1);

    // Once marked, the session is gone for the API: a second delete, its messages and the listing
    // all miss it. Empty sessions are included in that listing so that the zero cannot come from
    // the filter on them.
    EXPECT_EQ(call("DELETE", path(id)).body, not_found("Session not found: " + id));
    EXPECT_EQ(call("GET", path(id, "/messages")).status, 404u);
    EXPECT_EQ(call("GET", "/api/v1/think-sessions?exclude_empty=false").json()["total"], 0);
}

// The mark and the clean-up job stand or fall together. If the job cannot be queued, the session
// must stay readable, or it would be hidden with nothing left to clean it up.
TEST_F(SessionDeletion, AFailedCleanUpJobKeepsTheSessionLive) {
    const std::string id = new_session();
    rows.sql(
        "CREATE TRIGGER refuse_delete BEFORE INSERT ON job WHEN NEW.job_type = 'DeleteDocument' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(call("DELETE", path(id)).status, 500u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NULL", id), 1);
    EXPECT_EQ(call("GET", path(id)).status, 200u);
}

// A session in another account's vault gives the same answer as an id that does not exist, and
// neither its document nor the job table may change.
TEST_F(SessionDeletion, SessionsOfOtherVaultsAreNotFoundAndUntouched) {
    auto other = server.create_account();
    const std::string theirs = new_session("Theirs", other.token);
    EXPECT_EQ(call("DELETE", path(theirs)).body, not_found("Session not found: " + theirs));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NULL", theirs), 1);
    EXPECT_EQ(jobs("DeleteDocument", theirs), 0);
}

}  // namespace
}  // namespace lumeth::sessions_test
