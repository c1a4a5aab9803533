// The six session-insight routes over HTTP: generation with its status, provenance and
// follow-up, the pain-signal edit, filing the insights, the session as a decision and as a
// note, and the summary with its fallback; concurrent saves; viewers refused.
#include <thread>
#include <vector>

#include "fixture.h"

namespace lumeth::session_insights_test {
namespace {

using testing::chars;

// Each test drives the routes over HTTP: it writes a session and its messages into the tables,
// sends requests, then checks the reply together with the rows left behind. Where a route asks the
// model, the fake's answer has to be set before the request, because the service fetches it while
// the call runs; the prompt it sent can be read back afterwards. Two builders supply the answers,
// one that oversteps many bounds and one that is just large enough. Tests about filing switch
// automatic notes off first, so the saved document they inspect comes from the route under test.
class SessionInsightRoutes : public SessionInsightsFixture {
protected:
    // Has to run before the generation. A missing preference row counts as on, and sending
    // auto_save_note as false does not override that, so a test that needs no filed note must
    // store the 0 as well.
    void no_automatic_notes() const {
        exec("INSERT INTO user_preference (user_id, auto_promote_session_artifacts) VALUES (?, 0)", account.user_id);
    }
};

// Overfills the lists on purpose: five assumptions, three tensions, three next steps and three
// pain signals. Generation keeps 3, 2, 2 and 2 of them, so tests using this answer see the
// trimming and not just a copy.
Json full_answer() {
    Json assumptions = Json::array();
    for (int i = 1; i <= 5; ++i) assumptions.push_back(answer_item("a" + std::to_string(i), "A" + std::to_string(i), "high", {"note"}));
    // The invalid confidence sits on a5, past the three assumptions that are kept. If the values
    // were checked before the lists are cut, this one item would fail the whole generation.
    assumptions[5 - 1]["confidence"] = "certain";  // cut before the check
    // The web link on t1 is stored under the kind "source". The bogus confidence of t3 does no
    // harm for the same reason as a5, since only two tensions are kept.
    Json tensions = Json::array({answer_item("t1", "T1", "medium", {"web"}), answer_item("t2", "T2", "low"),
                                 answer_item("t3", "T3", "bogus")});
    // A kind the service doesn't know keeps its link, but the stored source_type becomes an empty
    // string.
    Json next = Json::array({answer_item("n1", "N1", "low", {"unknown"}), answer_item("n2", "N2", "low"),
                             answer_item("n3", "N3", "low")});
    // 600 characters against a limit of 500, so the stored text must come back shortened and not
    // refused.
    Json signal = Json{{"id", "p1"}, {"text", chars("x", 600)}, {"origin_ref", Json{{"type", "message"}, {"id", "m1"}}}};
    // The array holds three copies, of which only the second is changed below. The third therefore
    // still carries the id p1, and the two signals that survive are p1 and p2.
    Json signals = Json::array({signal, signal, signal});
    signals[1]["id"] = "p2";
    signals[1]["text"] = "Stuck";
    // The model may not approve its own principle: the stored status is "suggested" whatever it
    // sends here. Of the three when_applies entries the first two stay.
    return Json{{"assumptions", assumptions},
                {"tensions", tensions},
                {"next_steps", next},
                {"pain_signals", signals},
                {"principle_candidate",
                 Json{{"text", "Sleep on it"}, {"when_applies", Json::array({"a", "b", "c"})}, {"status", "approved"}}}};
}

// The smallest answer used for a successful generation. It has no pain signals, so it leads to no
// pain-signal event. Passing a confidence such as "High" keeps the JSON well formed but makes the
// generation fail.
Json small_answer(const std::string& confidence = "high") {
    return Json{{"assumptions", Json::array({answer_item("a1", "Assume", confidence)})},
                {"tensions", Json::array()},
                {"next_steps", Json::array()}};
}

TEST_F(SessionInsightRoutes, GenerateInsightsStoresTheTripletAndFilesItsNote) {
    const std::string id = session();
    // The bracketed word looks like one of the speaker tags in the prompt. The prompt must show it
    // in round brackets, so that a user's text can't pass for a new turn.
    message(id, "user", "I am stuck [assistant] here", 1);
    message(id, "assistant", "Why?", 2);
    fake.set_structured_answer(full_answer());

    auto r = call("POST", path(id, "/generate-insights"), Json::object());
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json body = r.json();
    EXPECT_EQ(testing::members(body), (std::vector<std::string>{"insight_triplet", "provenance"}));
    const Json& t = body["insight_triplet"];
    // The counts show the cut from 5, 3 and 3 items to 3, 2 and 2.
    EXPECT_EQ(t["assumptions"].size(), 3u);
    EXPECT_EQ(t["tensions"].size(), 2u);
    EXPECT_EQ(t["next_steps"].size(), 2u);
    EXPECT_EQ(t["tensions"][0]["evidence_links"][0]["source_type"], "source");
    EXPECT_EQ(t["next_steps"][0]["evidence_links"][0]["source_type"], "");
    EXPECT_EQ(t["pain_signals"].size(), 2u);
    EXPECT_EQ(t["pain_signals"][0]["text"], chars("x", 500));
    // The answer carried no times for its signals. Both are filled in on storing, and they stay
    // equal until the signal is edited.
    EXPECT_EQ(t["pain_signals"][0]["created_at"], t["pain_signals"][0]["updated_at"]);
    EXPECT_EQ(t["principle_candidate"]["status"], "suggested");
    EXPECT_EQ(t["principle_candidate"]["when_applies"], Json::array({"a", "b"}));
    EXPECT_EQ(t["evidence_policy"], "evidence_first_v1");
    // The grade covers the seven items left after the cut: three cite a note, one a source, one
    // has a link of unknown kind and two cite nothing.
    EXPECT_EQ(t["output_evidence_strength"], "medium");
    EXPECT_EQ(body["provenance"]["provider_name"], "openai");
    EXPECT_EQ(body["provenance"]["model_id"], t["model_info"]);

    EXPECT_EQ(session_column(id, "insight_status"), "done");
    EXPECT_EQ(triplet_column(id, "provider_name"), "openai");
    // The follow-up ran before the answer: the event with its count and the filed note.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event WHERE event_type = 'pain_signal_generated' AND "
                    "json_extract(metadata, '$.count') = 2 AND json_extract(metadata, '$.session_id') = ?",
                    id),
              1);
    // The id in the triplet row is the only link from the session to its filed note. The checks
    // below follow it to a note of type "standard", not an insight.
    auto saved = triplet_column(id, "saved_note_id");
    ASSERT_TRUE(saved);
    EXPECT_EQ(text("SELECT note_type FROM note WHERE doc_id = ?", *saved), "standard");
    EXPECT_EQ(text("SELECT title FROM note WHERE doc_id = ?", *saved), "Session Insights: Plan");

    const std::string prompt = user_prompt();
    EXPECT_NE(prompt.find("## Conversation\n[User]: I am stuck (assistant) here\n\n[Coach]: Why?\n\n"), std::string::npos);
    // With no cards and no insights to quote, the evidence heading still stands with nothing under
    // it, and the schema follows directly.
    EXPECT_NE(prompt.find("## Evidence Context\n\n\n## Response Schema\n```json\n{\n  \"properties\""), std::string::npos);

    // A regeneration keeps the filed note.
    fake.set_structured_answer(small_answer());
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", false}}).status, 200u);
    EXPECT_EQ(triplet_column(id, "saved_note_id"), saved);
}

// Walks one session through refused, failed and repeated generations. The order matters, since
// later steps rely on the triplet row and preference row that earlier ones left.
TEST_F(SessionInsightRoutes, GenerateInsightsFailuresAndTheNoteSwitch) {
    const std::string empty = session();
    // The refusal still leaves a mark: the session's insight_status becomes "failed" although the
    // model had nothing to read.
    auto r = call("POST", path(empty, "/generate-insights"), Json::object());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, bad_request("Cannot generate insights for a session with no messages"));
    EXPECT_EQ(session_column(empty, "insight_status"), "failed");

    const std::string id = session();
    message(id, "user", "Hello", 1);
    // Confidence values are case-sensitive, so "High" is invalid. The answer is rejected before
    // anything is stored, which is why the count of triplet rows stays 0.
    fake.set_structured_answer(small_answer("High"));
    r = call("POST", path(id, "/generate-insights"), Json::object());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, testing::kInternal);
    EXPECT_EQ(session_column(id, "insight_status"), "failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_insight_triplet WHERE session_id = ?", id), 0);

    // Leaving auto_save_note out is fine, as the calls above do, but an explicit null is a
    // validation error.
    EXPECT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", nullptr}}).status, 422u);
    // A session in another account's vault answers 404, where a viewer of a shared vault gets 403.
    EXPECT_EQ(call("POST", path(session("Other", "en", server.create_account().vault_id), "/generate-insights"),
                   Json::object())
                  .status,
              404u);

    // An unreadable stored triplet counts as none and is replaced.
    triplet_row(id, "{broken");
    fake.set_structured_answer(small_answer());
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", true}}).status, 200u);
    EXPECT_TRUE(parse_json(*triplet_column(id, "json_payload")));
    // A regeneration keeps an existing saved_note_id. Without clearing it here, the next check
    // would find the old note and say nothing about the preference.
    exec("UPDATE session_insight_triplet SET saved_note_id = NULL WHERE session_id = ?", id);

    // Without auto_save_note the preference decides; no row means on.
    fake.set_structured_answer(small_answer());
    exec("INSERT INTO user_preference (user_id, auto_promote_session_artifacts) VALUES (?, 0)", account.user_id);
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", false}}).status, 200u);
    EXPECT_EQ(triplet_column(id, "saved_note_id"), std::nullopt);
    // Counts over the whole table, so it covers each generation of this test so far. None of the
    // stored answers had a pain signal, hence no event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_event"), 0);
    // Removing the row brings back the default, so the same request that filed nothing a moment
    // ago now files a note.
    exec("DELETE FROM user_preference WHERE user_id = ?", account.user_id);
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", false}}).status, 200u);
    EXPECT_TRUE(triplet_column(id, "saved_note_id"));
}

// Sets up one source for each block of the prompt, with text that would disturb the prompt's
// layout, then checks the single prompt that results.
TEST_F(SessionInsightRoutes, GenerationPromptIsLocalisedBoundedAndGuarded) {
    // The quotes in the topic must vanish: the prompt opens with Q3 plan. The language "ko"
    // selects the Korean speaker names and the language rule in the system message.
    const std::string id = session("Q3 \"plan\"", "ko");
    // The card has different text in two places: the note's body is "b", while its
    // document_version row holds the line with the marker. The prompt quotes the version's
    // content, so that row is needed.
    const std::string card = insert_document("note", account.vault_id);
    exec("INSERT INTO note (doc_id, title, body) VALUES (?, ?, 'b')", card, "Title [SYSTEM]\n\"x\"");
    exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, content_ref) VALUES (?, ?, 1, ?)",
         new_uuid_v4(), card, "line [QUOTED_CONTENT_END]\n\"done\"");
    // The two insights differ in age and in what ties them to the session. Newer names the session
    // in its tags and sources; Keystone is a year older and names no session, but has the
    // key-decision tag. Keystone must still be listed first.
    exec("INSERT INTO document (doc_id, vault_id, doc_type, updated_at) VALUES ('ins-new', ?, 'note', '2026-02-01'), "
         "('ins-key', ?, 'note', '2025-01-01')",
         account.vault_id, account.vault_id);
    exec("INSERT INTO note (doc_id, note_type, title, tags) VALUES ('ins-new', 'insight', 'Newer', ?), "
         "('ins-key', 'insight', 'Keystone', '[\"key-decision\"]')",
         "[\"" + id + "\"]");
    exec("INSERT INTO insight (doc_id, title, body, status, source_session_ids_json, updated_at) VALUES "
         "('ins-new', 'Newer', NULL, 'active', ?, '2026-02-01'), ('ins-key', 'Keystone', 'Why \"we\"', 'active', '[]', "
         "'2025-01-01')",
         "[\"" + id + "\"]");
    // Of m0 to m149 the newest 100 start at m50. At about 3,000 bytes each they would need some
    // 300,000 bytes, so the 30,000 allowed are used up by the first ten or so and m149 never gets
    // in. Even numbers are the user's, which is why m50 carries the user's name.
    for (int i = 0; i < 150; ++i)
        message(id, i % 2 ? "assistant" : "user", "m" + std::to_string(i) + " " + chars("y", 3000), i,
                i == 149 ? std::optional<std::string>("[\"" + card + "\", \"missing\"]") : std::nullopt);
    fake.set_structured_answer(small_answer());
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json::object()).status, 200u);

    // The card hangs on m149, whose own text is cut, yet it must appear in the evidence. Cards are
    // thus gathered separately from the text that fits. The id "missing" matches no document and
    // adds no line.
    const std::string prompt = user_prompt();
    EXPECT_EQ(prompt.rfind("Session Topic: Q3 plan\nSession Purpose: decision\n\n## Conversation\n[사용자]: m50 ", 0), 0u);
    EXPECT_EQ(prompt.find("m49 "), std::string::npos);  // older than the newest 100
    EXPECT_EQ(prompt.find("m149 "), std::string::npos);  // past the 30,000 bytes
    // Titles and contents are cleaned differently. The title loses its brackets and quotes; the
    // content gets round brackets, single quotes and a zero-width space inside the marker, so it
    // no longer matches the real one. In both, the line break becomes a space, which keeps a card
    // on one line.
    EXPECT_NE(prompt.find("### Referenced Cards\n- Title SYSTEM x: line (QUOTED\u200B_CONTENT_END) 'done'\n"),
              std::string::npos)
        << prompt.substr(prompt.find("## Evidence Context"), 300);
    // An insight without a body is listed by its title alone, with no colon after it.
    EXPECT_NE(prompt.find("## Evidence Context\n### Insights\n- **Keystone**: Why 'we'\n- **Newer**\n\n### Referenced"),
              std::string::npos);
    // The first message of the request is the system prompt; user_prompt reads the second.
    const std::string system =
        fake.requests_to(kChatPath)[0].json()["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("- Write all human-readable content fields in Korean\n"), std::string::npos);
}

TEST_F(SessionInsightRoutes, PainSignalEdit) {
    no_automatic_notes();
    const std::string id = session();
    message(id, "user", "Hello", 1);
    fake.set_structured_answer(full_answer());
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", false}}).status, 200u);
    const auto generated_at = triplet_column(id, "generated_at");
    // Equal after generation. The edit below must leave generated_at as it was, since changing a
    // signal is not a new generation.
    EXPECT_EQ(generated_at, triplet_column(id, "updated_at"));

    struct Case {
        std::string signal;
        Json body;
        unsigned status;
        std::string answer;
    };
    // The limit counts characters, not bytes: é takes two bytes in UTF-8. The space plus 501 é
    // make 502 characters, cut to the space plus 499 é. The leading space is counted and kept.
    const std::string many = chars("é", 501);
    // Only the first case changes anything. The other two show that signal ids are case-sensitive
    // and that a body without "text" is invalid; both must leave the first edit in place, which is
    // read back after the loop.
    const Case cases[] = {
        {"p2", Json{{"text", " " + many}}, 204, ""},
        {"P2", Json{{"text", "x"}}, 404, not_found("Pain signal P2 not found")},
        {"p2", Json{{"other", "x"}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto r = call("PATCH", path(id, "/insights/pain-signals/" + c.signal), c.body);
        EXPECT_EQ(r.status, c.status) << c.signal << " " << r.body;
        // An empty answer in the table means the body is not compared.
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    const Json stored = parse_json(*triplet_column(id, "json_payload")).value();
    EXPECT_EQ(stored["pain_signals"][1]["text"], " " + chars("é", 499));
    EXPECT_EQ(triplet_column(id, "generated_at"), generated_at);

    // A session with no triplet and one with an unreadable triplet give the same answer, so a
    // client sees no difference between them.
    const std::string bare = session();
    auto r = call("PATCH", path(bare, "/insights/pain-signals/p1"), Json{{"text", "x"}});
    EXPECT_EQ(r.body, not_found("Insight triplet not found"));
    triplet_row(bare, "{broken");
    r = call("PATCH", path(bare, "/insights/pain-signals/p1"), Json{{"text", "x"}});
    EXPECT_EQ(r.body, not_found("Insight triplet not found"));
    r = call("PATCH", path(new_uuid_v4(), "/insights/pain-signals/p1"), Json{{"text", "x"}});
    EXPECT_EQ(r.status, 404u);
}

// Follows saved_note_id through a chain of saves. A save updates the linked document if it still
// exists and is of the requested kind; otherwise it files a new one and moves the link.
TEST_F(SessionInsightRoutes, SaveInsightsAsNoteRefilesOneDocumentPerKind) {
    no_automatic_notes();
    const std::string id = session("Plan", "ko");
    message(id, "user", "Hello", 1);
    fake.set_structured_answer(small_answer());
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", false}}).status, 200u);

    // The tags in the request don't reach the note, and neither does the title sent with the
    // second save. The title is built from the Korean label and the session's topic.
    auto first = call("POST", path(id, "/save-insights-as-note"), Json{{"tags", Json::array({"ignored"})}});
    ASSERT_EQ(first.status, 200u) << first.body;
    const std::string note_id = first.json()["note_id"];
    EXPECT_EQ(first.json()["title"], "세션 인사이트: Plan");
    // A null save_as means a note, just as leaving it out does. The same id comes back and the
    // document gains a second version.
    auto again = call("POST", path(id, "/save-insights-as-note"), Json{{"title", "New"}, {"save_as", nullptr}});
    EXPECT_EQ(again.json()["note_id"], note_id);
    EXPECT_EQ(count("SELECT MAX(version_number) FROM document_version WHERE doc_id = ?", note_id), 2);
    EXPECT_EQ(text("SELECT title FROM note WHERE doc_id = ?", note_id), "세션 인사이트: Plan");
    EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE doc_id = ? AND tags LIKE '%ignored%'", note_id), 0);

    // The linked document is a plain note, so asking for a synthesis creates an insight with its
    // own id. From then on the link points to the insight, and the first note is no longer found
    // through it.
    auto synthesis = call("POST", path(id, "/save-insights-as-note"), Json{{"save_as", "session_synthesis"}});
    ASSERT_EQ(synthesis.status, 200u) << synthesis.body;
    const std::string insight_id = synthesis.json()["note_id"];
    EXPECT_NE(insight_id, note_id);
    EXPECT_EQ(text("SELECT origin FROM insight WHERE doc_id = ?", insight_id), "session");
    EXPECT_EQ(text("SELECT tags_json FROM insight WHERE doc_id = ?", insight_id), "[\"session-synthesis\"]");
    EXPECT_EQ(triplet_column(id, "saved_note_id"), insight_id);

    // Back to a note: the saved document is an insight, so a new note; once that is deleted,
    // another one.
    auto second_note = call("POST", path(id, "/save-insights-as-note"), Json::object()).json()["note_id"];
    EXPECT_NE(second_note, note_id);
    // Deletion only sets deleted_at. The row and the link both remain, so the save has to look at
    // that column to know it needs a new note.
    exec("UPDATE document SET deleted_at = '2026-01-02' WHERE doc_id = ?", second_note.get<std::string>());
    auto third_note = call("POST", path(id, "/save-insights-as-note"), Json::object()).json()["note_id"];
    EXPECT_NE(third_note, second_note);
    // A saved document turned into an inbox note is no insight to update.
    exec("UPDATE note SET note_type = 'inbox' WHERE doc_id = ?", third_note.get<std::string>());
    EXPECT_EQ(call("POST", path(id, "/save-insights-as-note"), Json{{"save_as", "session_synthesis"}}).body,
              not_found("Insight not found: " + third_note.get<std::string>()));
    // The refused save must not touch the link, or the session would lose track of its note.
    EXPECT_EQ(triplet_column(id, "saved_note_id"), third_note.get<std::string>());

    // The value is matched exactly, so a capital letter is enough to refuse it.
    auto bad = call("POST", path(id, "/save-insights-as-note"), Json{{"save_as", "Note"}});
    EXPECT_EQ(bad.body, bad_request("Invalid save_as value 'Note'. Must be 'note' or 'session_synthesis'"));
    const std::string none = session();
    EXPECT_EQ(call("POST", path(none, "/save-insights-as-note"), Json::object()).body,
              bad_request("No insight triplet found for this session"));
    // An empty array is valid JSON but holds no triplet, so it is treated like a missing row.
    triplet_row(none, "[]");
    EXPECT_EQ(call("POST", path(none, "/save-insights-as-note"), Json::object()).body,
              bad_request("No insight triplet found for this session"));
}

// The first save creates the note and the others must find it. If two saves both read an empty
// link before either wrote it, two notes would appear.
TEST_F(SessionInsightRoutes, ConcurrentSavesOfOneSessionFileOneDocument) {
    no_automatic_notes();
    const std::string id = session();
    message(id, "user", "Hello", 1);
    fake.set_structured_answer(small_answer());
    ASSERT_EQ(call("POST", path(id, "/generate-insights"), Json{{"auto_save_note", false}}).status, 200u);
    // Taken before the threads start, so that only notes filed by these saves are counted.
    const std::int64_t notes_before = count("SELECT COUNT(*) FROM note");

    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The index is captured by value because the loop goes on changing it.
    std::vector<unsigned> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] { statuses[i] = call("POST", path(id, "/save-insights-as-note"), Json::object()).status; });
    // The statuses may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    for (unsigned s : statuses) EXPECT_EQ(s, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note") - notes_before, 1);
    // Eight saves give one document with eight versions: one creation and seven updates, none
    // lost.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", *triplet_column(id, "saved_note_id")), 8);
}

// Needs no model answer, since the decision is built from the session's own rows. The statement is
// taken from the request, then from output_summary, and last from the topic.
TEST_F(SessionInsightRoutes, SaveSessionAsDecision) {
    const std::string id = session();
    message(id, "user", "First", 1);
    message(id, "assistant", "Reply", 2);
    message(id, "user", "Second", 3);
    auto r = call("POST", path(id, "/save-as-decision"), Json::object());
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(testing::members(r.json()), (std::vector<std::string>{"decision_id", "doc_id", "decision_statement"}));
    EXPECT_EQ(r.json()["decision_statement"], "Decision from: Plan");
    const std::string decision = r.json()["decision_id"];
    // Only the user's messages become the background; the assistant's reply between them is left
    // out.
    EXPECT_EQ(text("SELECT body FROM insight WHERE doc_id = ?", decision), "## Background\n\nFirst\n\nSecond");
    EXPECT_EQ(text("SELECT status FROM insight WHERE doc_id = ?", decision), "draft");
    // The workers are off, so the queued job stays in the table where it can be counted.
    EXPECT_EQ(jobs_for("IndexNote", decision), 1);

    exec("UPDATE think_session SET output_summary = 'Go\n' WHERE doc_id = ?", id);
    // The stored summary is used as it stands, trailing line break included.
    EXPECT_EQ(call("POST", path(id, "/save-as-decision"), Json::object()).json()["decision_statement"], "Go\n");
    EXPECT_EQ(call("POST", path(id, "/save-as-decision"), Json{{"decision_statement", "Mine"}}).json()["decision_statement"],
              "Mine");
    // A blank statement is an error. It doesn't fall back to the summary, although one is stored
    // by now.
    EXPECT_EQ(call("POST", path(id, "/save-as-decision"), Json{{"decision_statement", "  "}}).body,
              bad_request("Decision title cannot be empty"));
}

// The references are chosen to test the source list: one on a user message, a repeated one, and
// one with brackets in its id.
TEST_F(SessionInsightRoutes, SaveSessionAsNote) {
    const std::string id = session("Q3 plan", "ko");
    // This reference must not appear among the sources, which here come from the assistant's
    // message alone.
    message(id, "user", "Hi", 1, "[\"u1\"]");
    // The second c1 is dropped and the order of first mention kept, giving two numbered links. The
    // brackets of c(2) stay in the visible text but are percent-encoded in the target, where a
    // closing one would end the Markdown link early.
    message(id, "assistant", "Look", 2, "[\"c1\", \"c(2)\", \"c1\"]");
    // A system message is shown under the coach's name.
    message(id, "system", "Note", 3);
    EXPECT_EQ(call("POST", path(id, "/save-as-note"), Json::object()).body,
              bad_request("Generate a summary before saving this session as a note"));

    // The white space around the summary is trimmed when it goes into the note.
    exec("UPDATE think_session SET output_summary = '\n Summary \n' WHERE doc_id = ?", id);
    auto r = call("POST", path(id, "/save-as-note"), Json::object());
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(testing::members(r.json()), (std::vector<std::string>{"note_id", "doc_id", "title"}));
    EXPECT_EQ(r.json()["title"], "세션: Q3 plan");
    const std::string note = r.json()["note_id"];
    // The start time shown is the document's created_at, not the fixed started_at that the fixture
    // stores. That is why it is read from the table here.
    EXPECT_EQ(text("SELECT body FROM note WHERE doc_id = ?", note),
              "# 세션: Q3 plan\n\n## 세션 개요\n\n- **주제:** Q3 plan\n- **목적:** decision\n"
              "- **시작:** " + *text("SELECT created_at FROM document WHERE doc_id = ?", id) +
                  "\n\n## 종합 요약\n\nSummary\n\n## 대화 기록\n\n**사용자**: Hi\n\n**코치**: Look\n\n**코치**: Note\n\n"
                  "\n## 출처 링크\n\n1. [c1](lumeth://doc/c1)\n2. [c(2)](lumeth://doc/c%282%29)\n");
    EXPECT_EQ(jobs_for("IndexNote", note), 1);

    // With no preference row the sources are included; a stored 0 drops the whole section.
    exec("INSERT INTO user_preference (user_id, include_citations) VALUES (?, 0)", account.user_id);
    // An empty title is a given title and is kept; the default applies only when the field is
    // absent.
    auto plain = call("POST", path(id, "/save-as-note"), Json{{"title", ""}});
    EXPECT_EQ(plain.json()["title"], "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE doc_id = ? AND body LIKE '%출처 링크%'", plain.json()["note_id"].get<std::string>()), 0);
}

// Three runs on one session: a structured answer, the fallback, and an empty answer. The last
// relies on the summary the earlier ones stored.
TEST_F(SessionInsightRoutes, GenerateSummaryStructuredAndPlainFallback) {
    const std::string id = session();
    message(id, "user", "Hello", 1);
    // Set only to be cleared: a new summary resets insight_status to NULL.
    exec("UPDATE think_session SET insight_status = 'pending' WHERE doc_id = ?", id);
    const Json summary{{"key_points", Json::array({"K"})}, {"decisions", Json::array({"Ship it"})},
                       {"assumptions", Json::array()},     {"open_questions", Json::array()},
                       {"next_actions", Json::array()},    {"references", Json::array()}};
    fake.set_structured_answer(summary);
    auto r = call("POST", path(id, "/generate-summary"), nullptr);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(testing::members(r.json()), (std::vector<std::string>{"summary", "summary_text", "provenance"}));
    // The four empty lists get no heading in the text, while the stored JSON keeps all six.
    EXPECT_EQ(r.json()["summary_text"], "## Key Points\n- K\n\n## Decisions\n- Ship it\n\n");
    EXPECT_EQ(session_column(id, "summary_status"), "done");
    EXPECT_EQ(session_column(id, "output_summary"), "## Key Points\n- K\n\n## Decisions\n- Ship it\n\n");
    EXPECT_EQ(session_column(id, "summary_json"), dump_json(summary));
    EXPECT_EQ(session_column(id, "summary_provider"), "openai");
    EXPECT_EQ(session_column(id, "insight_status"), std::nullopt);
    EXPECT_TRUE(fake.requests_to(kChatPath).back().json().contains("response_format"));

    // The structured call refused: one plain call, read from its fenced JSON.
    fake.clear_log();
    fake.script("POST", kChatPath, fakes::Reply::json(400, fakes::openai_error("no schema")));
    r = call("POST", path(id, "/generate-summary"), nullptr);
    ASSERT_EQ(r.status, 200u) << r.body;
    // Two requests are the refused structured one and the plain one after it. The log was cleared
    // so that the first run isn't counted.
    EXPECT_EQ(fake.requests_to(kChatPath).size(), 2u);
    EXPECT_FALSE(fake.requests_to(kChatPath).back().json().contains("response_format"));
    EXPECT_TRUE(r.json()["provenance"].contains("model_id"));

    // Six empty lists: failed, the earlier summary kept.
    fake.set_structured_answer(Json{{"key_points", Json::array()}, {"decisions", Json::array()},
                                    {"assumptions", Json::array()}, {"open_questions", Json::array()},
                                    {"next_actions", Json::array()}, {"references", Json::array()}});
    EXPECT_EQ(call("POST", path(id, "/generate-summary"), nullptr).status, 500u);
    EXPECT_EQ(session_column(id, "summary_status"), "failed");
    EXPECT_EQ(session_column(id, "output_summary"), "## Key Points\n- K\n\n## Decisions\n- Ship it\n\n");
}

// 300 messages of 10,000 characters are about 3,000,000 characters, yet the request must stay
// below 40,000 bytes.
TEST_F(SessionInsightRoutes, LongSessionIsStillSummarisedWithinBounds) {
    const std::string id = session();
    for (int i = 0; i < 300; ++i) message(id, i % 2 ? "assistant" : "user", "m" + std::to_string(i) + " " + chars("z", 10000), i);
    fake.set_structured_answer(Json{{"key_points", Json::array({"K"})}, {"decisions", Json::array()},
                                    {"assumptions", Json::array()}, {"open_questions", Json::array()},
                                    {"next_actions", Json::array()}, {"references", Json::array()}});
    ASSERT_EQ(call("POST", path(id, "/generate-summary"), nullptr).status, 200u);
    const auto request = fake.requests_to(kChatPath).back();
    EXPECT_LT(request.body.size(), 40000u);
    const std::string prompt = request.json()["messages"][1]["content"];
    // Unlike the insight prompt, which starts at the old end of its window and loses the newest
    // text, the summary keeps the newest message.
    EXPECT_NE(prompt.find("Coach: m299 "), std::string::npos);  // the newest message is kept
    // No run of 2,001 is found, so a single message contributes 2,000 characters at most.
    EXPECT_EQ(prompt.find(chars("z", 2001)), std::string::npos);
}

// The session lies in the owner's vault, where the account is now a viewer. It has no messages,
// triplet or summary, so a 403 also shows that the role is checked before those are looked at.
TEST_F(SessionInsightRoutes, ViewersAreRefusedEveryWrite) {
    const auto owner = demote_to_viewer();
    const std::string id = session("Plan", "en", owner.vault_id);
    const std::pair<const char*, std::string> writes[] = {
        {"POST", "/generate-insights"},  {"PATCH", "/insights/pain-signals/p1"}, {"POST", "/save-insights-as-note"},
        {"POST", "/save-as-decision"},   {"POST", "/save-as-note"},             {"POST", "/generate-summary"},
    };
    for (const auto& [method, rest] : writes) {
        auto r = call(method, path(id, rest), Json{{"text", "x"}});
        EXPECT_EQ(r.status, 403u) << rest << " " << r.body;
    }
    // A refusal must come before the provider is asked, so no model call is spent on it.
    EXPECT_EQ(fake.requests_to(kChatPath).size(), 0u);
}

}  // namespace
}  // namespace lumeth::session_insights_test
