// One coaching turn over real HTTP against a fake model: the events in order and their
// data, the stored messages and queued jobs, failures before and during the stream, the
// coaching tags, retries, a long message that still retrieves, the brief and the concept
// map after a turn, and a client that leaves mid-stream.
#include <thread>

#include "lumeth/base/ids.h"
#include "turn_fixture.h"

namespace lumeth::session_turn_test {
namespace {

using testing::members;
using Strings = std::vector<std::string>;

// The map the fake model hands back when a test needs an extraction. What the server returns
// differs from it: " Pricing   power " comes back as "Pricing power", the types "Topic" and "idea"
// both become "concept", and churn is listed before pricing although it stands second here. The
// expected JSON below relies on these differences, so tidying this input would weaken the tests.
const Json kMap = Json{{"nodes",
                        Json::array({Json{{"entity_id", "pricing"}, {"canonical_name", " Pricing   power "},
                                          {"entity_type", "Topic"}, {"confidence", 0.8}},
                                     Json{{"entity_id", "churn"}, {"canonical_name", "Churn"}, {"entity_type", "idea"}}})},
                       {"edges", Json::array({Json{{"from_entity_id", "pricing"},
                                                   {"to_entity_id", "churn"},
                                                   {"relation_type", "raises"}}})}};

// The tests prepare the fake's next answers, run a turn through generate, then compare three views
// of it: the events the client got, the rows in the database and the requests the fake recorded.
class Turns : public TurnFixture {
protected:
    // Runs once the base constructors are done and before SetUp, so the server must already answer
    // at that point. Each test has its own object and thus its own session.
    std::string session = new_session();
};

// Follows one turn from the stream to the tables, then a second turn that starts from the map the
// first one left.
TEST_F(Turns, AFullTurnStreamsStoresAndGrowsTheMap) {
    // Each piece becomes one chunk event, hence three chunks in the expected names. The line break
    // belongs to the second piece and must survive the joining.
    fake.set_stream_pieces({"I hear", " a tension.\n", "What matters most?"});
    fake.set_structured_answer(kMap);
    const Turn turn = generate(session, Json{{"message", "We should raise prices"}});
    ASSERT_EQ(turn.status, 200u) << turn.body;
    EXPECT_EQ(turn.names,
              (Strings{"graph_status", "chunk", "chunk", "chunk", "graph_status", "graph_delta", "done", "complete"}));
    // Event data is compared as raw text, so the order of keys and the lack of spaces are part of
    // what is checked.
    EXPECT_EQ(turn.events[0].data, R"({"status":"running","node_count":0})");
    // The count rises from 0 to 2 because both nodes of kMap, pricing and churn, are new to this
    // session.
    EXPECT_EQ(turn.events[4].data, R"({"status":"done","node_count":2})");
    EXPECT_EQ(turn.events[5].data,
              R"({"nodes":[{"entity_id":"churn","canonical_name":"Churn","entity_type":"concept"},)"
              R"({"entity_id":"pricing","canonical_name":"Pricing power","entity_type":"concept"}],)"
              R"("edges":[{"from_entity_id":"pricing","to_entity_id":"churn","relation_type":"raises"}]})");
    EXPECT_EQ(turn.text(), "I hear a tension.\nWhat matters most?");
    EXPECT_EQ(turn.events.back().data, "{}");

    const Json done = turn.json("done");
    // The full list of keys is compared, so an additional one would fail. An answer with text must
    // not carry the "empty" key that a turn without text reports.
    EXPECT_EQ(members(done), (Strings{"coaching_intent", "coaching_question_text", "message_id", "model",
                                      "user_message_id"}));
    EXPECT_EQ(done["coaching_intent"], nullptr);
    EXPECT_EQ(done["model"], "gpt-5.4");  // the model, not its provider "openai"
    const auto stored = messages_of(session);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], (std::pair<std::string, std::string>{"user", "We should raise prices"}));
    EXPECT_EQ(stored[1], (std::pair<std::string, std::string>{"assistant", "I hear a tension.\nWhat matters most?"}));
    EXPECT_EQ(text("SELECT message_id FROM think_session_message WHERE role = 'user'"), done["user_message_id"]);
    EXPECT_EQ(text("SELECT message_id FROM think_session_message WHERE role = 'assistant'"), done["message_id"]);
    EXPECT_EQ(text("SELECT model_id FROM think_session_message WHERE role = 'assistant'"), "gpt-5.4");

    // The user message queues the session's work; the assistant message queues nothing.
    EXPECT_EQ(jobs_of("IndexDocument", session), 1);
    // No worker takes jobs from the table, so a count of 1 means that the two messages together
    // queued this job once.
    EXPECT_EQ(jobs_of("ExtractEntities", session), 1);
    EXPECT_EQ(jobs_of("IngestSessionClaimsDelta", session), 1);

    // The stored map holds what the turn reported.
    EXPECT_EQ(call("GET", path(session, "/graph")).body,
              R"({"nodes":[{"entity_id":"churn","canonical_name":"Churn","entity_type":"concept"},)"
              R"({"entity_id":"pricing","canonical_name":"Pricing power","entity_type":"concept"}],)"
              R"("edges":[{"from_entity_id":"pricing","to_entity_id":"churn","relation_type":"raises"}]})");
    // One extraction per turn: index 0 below is this turn's request, and index 1 further down is
    // the second turn's.
    ASSERT_EQ(structured_calls().size(), 1u);
    // The whole message array is dumped to one string, so the search doesn't depend on which
    // message holds the transcript.
    const std::string extraction = dump_json(structured_calls()[0].json()["messages"]);
    EXPECT_NE(extraction.find("user: We should raise prices"), std::string::npos);
    EXPECT_NE(extraction.find("assistant: I hear a tension."), std::string::npos);

    // A second turn hands the map's nodes to the extraction and adds only what is new.
    const Turn second = generate(session, Json{{"message", "Churn worries me"}});
    // The opening status already counts the two nodes stored by the first turn.
    EXPECT_EQ(second.events[0].data, R"({"status":"running","node_count":2})");
    // The fake still answers with kMap, whose nodes and edge are all in the map by now. The delta
    // event is sent all the same, with both lists empty.
    EXPECT_EQ(second.json("graph_delta"), Json::parse(R"({"nodes":[],"edges":[]})"));
    const std::string existing = dump_json(structured_calls()[1].json()["messages"]);
    // The search runs over dumped JSON, where a line break is written as a backslash and an n.
    // That is why the needle has doubled backslashes.
    EXPECT_NE(existing.find("Existing graph nodes (id \u2192 name):\\n- churn \u2192 Churn\\n- pricing \u2192 Pricing power"),
              std::string::npos)
        << existing;
}

// When the provider refuses before the stream begins, the client must get a plain HTTP error
// instead of an event stream.
TEST_F(Turns, StartFailuresAnswerTheirStatusAndStoreNothing) {
    // provider_status is what the fake replies; status and body are what the client must see for
    // it.
    struct Case {
        int provider_status;
        unsigned status;
        std::string body;
    };
    // The provider's 429, 503 and 400 keep their number, while its 500 reaches the client as 502.
    const Case cases[] = {
        {429, 429, testing::error_body("TOO_MANY_REQUESTS", "Too many requests: Provider rate limited the request. "
                                                            "Please try again later.")},
        {503, 503, testing::error_body("SERVICE_UNAVAILABLE", "Service unavailable: Provider request failed. Please "
                                                              "try again.")},
        {400, 400, testing::bad_request("Provider rejected the request.")},
        {500, 502, testing::error_body("BAD_GATEWAY", "Bad gateway: Provider returned an invalid response. Please try "
                                                      "again.")},
    };
    for (const auto& c : cases) {
        // Scripts of the previous round are dropped first, so that a reply left over from it can't
        // answer this case.
        fake.clear_scripts();
        fake.script("POST", "/v1/chat/completions", fakes::Reply::json(c.provider_status, fakes::openai_error("no")));
        const Turn turn = generate(session, Json{{"message", "Hello"}});
        EXPECT_EQ(turn.status, c.status) << c.provider_status;
        EXPECT_EQ(turn.body, c.body) << c.provider_status;
    }
    // All four cases use the same session, so this one check after the loop covers each of them,
    // the user's message included.
    EXPECT_TRUE(messages_of(session).empty());
}

// Here the provider breaks off after text has been sent. The test then retries the stored message
// and tries retries that name a wrong one.
TEST_F(Turns, AFailureMidStreamSendsAnErrorAndStoresNoAnswer) {
    // Two chunks and no closing event: the connection drops where the rest of the answer would
    // come.
    fakes::Reply reply = fakes::Reply::event_stream({fakes::openai_chunk_event("Half an"), fakes::openai_chunk_event(" answer")});
    reply.drop_after_chunks = true;
    fake.script("POST", "/v1/chat/completions", reply);
    const Turn turn = generate(session, Json{{"message", "Hello"}});
    // The status line has gone out before the break, so the failure can only be told by an event
    // inside a 200 response.
    ASSERT_EQ(turn.status, 200u);
    ASSERT_FALSE(turn.names.empty());
    EXPECT_EQ(turn.names.front(), "graph_status");
    EXPECT_EQ(turn.names.back(), "error");
    EXPECT_EQ(std::count(turn.names.begin(), turn.names.end(), "done"), 0);
    const auto user_id = text("SELECT message_id FROM think_session_message WHERE role = 'user'");
    ASSERT_TRUE(user_id);
    // The error names the stored user message. A client needs that id to send
    // retry_for_message_id, as the retry below does.
    EXPECT_EQ(turn.events.back().data,
              R"({"error":"Generation failed. Please try again.","user_message_id":")" + *user_id + R"("})");
    // The user's message outlives the failure, but the half answer "Half an answer" is not kept.
    EXPECT_EQ(messages_of(session).size(), 1u);
    EXPECT_TRUE(structured_calls().empty());

    // The same message again: nothing new is stored for the user, the history carries it.
    fake.set_stream_pieces({"Let us", " look again."});
    const Turn retry = generate(session, Json{{"message", "ignored"}, {"retry_for_message_id", *user_id}});
    ASSERT_EQ(retry.status, 200u) << retry.body;
    EXPECT_EQ(retry.json("done")["user_message_id"], *user_id);
    const auto stored = messages_of(session);
    // One user row from the failed turn and one new answer make two; a third row would mean that
    // the retry stored its message again.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1], (std::pair<std::string, std::string>{"assistant", "Let us look again."}));
    // The model must see the stored "Hello" as the last message, not the text "ignored" sent with
    // the retry.
    const Json sent = stream_calls().back().json()["messages"];
    EXPECT_EQ(sent.back()["role"], "user");
    EXPECT_EQ(sent.back()["content"], "Hello");

    // A retry must name a user message of this session.
    const auto assistant_id = *text("SELECT message_id FROM think_session_message WHERE role = 'assistant'");
    // The first id exists in this session but belongs to an assistant message, the second exists
    // nowhere. Both get the same 404.
    for (const std::string& id : {assistant_id, new_uuid_v4()}) {
        const Turn bad = generate(session, Json{{"message", "x"}, {"retry_for_message_id", id}});
        EXPECT_EQ(bad.status, 404u);
        EXPECT_EQ(bad.body, testing::not_found("Message not found"));
    }
}

// A stream that ends without any text is a finished turn, not an error, yet it leaves no assistant
// row.
TEST_F(Turns, AnEmptyAnswerIsNotStored) {
    fake.set_stream_pieces({});
    const Turn turn = generate(session, Json{{"message", "Hello"}});
    ASSERT_EQ(turn.status, 200u);
    // There is no second graph_status and no graph_delta, so an empty answer ends the turn without
    // a map step being reported.
    EXPECT_EQ(turn.names, (Strings{"graph_status", "done", "complete"}));
    const auto user_id = *text("SELECT message_id FROM think_session_message WHERE role = 'user'");
    // Here done has an "empty" key and a null message_id and lacks the two coaching keys, so a
    // reader of done can't count on one fixed set of keys.
    EXPECT_EQ(turn.events[1].data,
              R"({"empty":true,"message_id":null,"model":"gpt-5.4","user_message_id":")" + user_id + R"("})");
    EXPECT_EQ(messages_of(session).size(), 1u);
}

// A tag such as [risk] with its question is cut from the stored answer and reported in done. What
// the client saw while streaming depends on where the pieces were split.
TEST_F(Turns, CoachingTagsLeaveTheStoredAnswer) {
    // streamed is the text of the chunk events joined, stored is the content of the message row;
    // they may differ.
    struct Case {
        const char* name;
        Strings pieces;
        std::string streamed;
        std::string stored;
        Json intent;
        Json question;
    };
    const Case cases[] = {
        {"split over two pieces",
         {"I hear you.\n\n[assum", "ption] What are you assuming?"},
         "I hear you.\n\n[assumption] What are you assuming?",
         "I hear you.",
         "assumption",
         "What are you assuming?"},
        {"whole inside one piece",
         {"I hear you.", "\n\n[Risk] What could go wrong?"},
         "I hear you.",
         "I hear you.",
         "risk",
         "What could go wrong?"},
        {"no tag", {"Plain."}, "Plain.", "Plain.", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A new session per case keeps the last message, and the single assistant row queried
        // below, tied to this turn.
        const std::string s = new_session();
        fake.set_stream_pieces(c.pieces);
        const Turn turn = generate(s, Json{{"message", "Hello"}});
        ASSERT_EQ(turn.status, 200u) << c.name;
        EXPECT_EQ(turn.text(), c.streamed) << c.name;
        EXPECT_EQ(messages_of(s).back().second, c.stored) << c.name;
        EXPECT_EQ(turn.json("done")["coaching_intent"], c.intent) << c.name;
        EXPECT_EQ(turn.json("done")["coaching_question_text"], c.question) << c.name;
        // A missing intent must be SQL NULL, which reads as nullopt. The JSON null is translated
        // before the comparison because get<std::string> throws on it.
        EXPECT_EQ(text("SELECT coaching_intent FROM think_session_message WHERE session_doc_id = ? AND role = "
                       "'assistant'",
                       s),
                  c.intent.is_null() ? std::nullopt : std::optional<std::string>(c.intent.get<std::string>()))
            << c.name;
    }
}

// Lines of coaching chatter are removed from the stored answer, and which lines count as chatter
// depends on the session's language.
TEST_F(Turns, AnswerLinesOfChatterAreFilteredForOtherLanguages) {
    struct Case {
        std::string language;
        std::string stored;
    };
    const std::string answer = "Today we start our coaching conversation.\n  Real point.  \nWhy this question? Because.";
    // For "de" the first and the last line both go. For "en-GB" the opening line stays and only
    // the "Why this question?" line goes. In both, the spaces around "Real point." are trimmed.
    const Case cases[] = {{"de", "Real point."}, {"en-GB", "Today we start our coaching conversation.\nReal point."}};
    for (const auto& c : cases) {
        const std::string s = new_session("Topic", Json{{"language_code", c.language}});
        fake.set_stream_pieces({answer});
        ASSERT_EQ(generate(s, Json{{"message", "Hello"}}).status, 200u);
        EXPECT_EQ(messages_of(s).back().second, c.stored) << c.language;
    }
    // Every line filtered: the answer is kept as streamed.
    const std::string s = new_session();
    // Filtering this single line would leave nothing to store, which is where the rule above
    // applies.
    fake.set_stream_pieces({"Why this question?"});
    ASSERT_EQ(generate(s, Json{{"message", "Hello"}}).status, 200u);
    EXPECT_EQ(messages_of(s).back().second, "Why this question?");
}

// Each bad request must be answered before the provider is called, and the order of the checks
// shows in which error wins.
TEST_F(Turns, ChecksBeforeTheModelIsAsked) {
    struct Case {
        const char* name;
        std::string session;
        Json body;
        unsigned status;
        std::string answer;
    };
    // The status is set by SQL, so the case needs no route that pauses a session.
    const std::string paused = new_session();
    exec("UPDATE think_session SET status = 'paused' WHERE doc_id = ?", paused);
    const std::string unknown = new_uuid_v4();
    // The first case has two faults, a blank message and an unknown session. It must get the 400
    // for the message, which fixes that check ahead of the session lookup.
    const Case cases[] = {
        {"blank message, unknown session", unknown, Json{{"message", "  \n "}}, 400,
         testing::bad_request("Message is required")},
        {"blank seed", session, Json{{"message", ""}, {"system_seed", " "}}, 400,
         testing::bad_request("Message is required")},
        {"unknown session", unknown, Json{{"message", "Hi"}}, 404, testing::not_found("Session not found: " + unknown)},
        {"paused session", paused, Json{{"message", "Hi"}}, 400,
         testing::bad_request("Cannot generate in session with status: paused")},
    };
    for (const auto& c : cases) {
        const Turn turn = generate(c.session, c.body);
        EXPECT_EQ(turn.status, c.status) << c.name;
        EXPECT_EQ(turn.body, c.answer) << c.name;
    }
    EXPECT_TRUE(stream_calls().empty());
    // A message of the wrong type is a 422, unlike a blank string, which is a 400.
    EXPECT_EQ(generate(session, Json{{"message", 5}}).status, 422u);

    // This has to come last, since the calls above need an account that may write.
    demote_to_viewer();
    const Turn viewer = generate(session, Json{{"message", "Hi"}});
    EXPECT_EQ(viewer.status, 403u);
}

// Two turns without ordinary user text: one driven by a seed, one whose message is hidden.
TEST_F(Turns, ASeedOnlyTurnAndASuppressedTurn) {
    fake.set_stream_pieces({"Welcome."});
    // An empty message passes when the seed has text; the earlier test shows that a blank seed
    // doesn't help.
    const Turn seeded = generate(session, Json{{"message", ""}, {"system_seed", "Start from the pricing memo"}});
    ASSERT_EQ(seeded.status, 200u) << seeded.body;
    const Json sent = stream_calls().back().json()["messages"];
    // The seed travels in the second message of the request, so the position is checked along with
    // the text.
    EXPECT_NE(sent[1]["content"].get<std::string>().find("Start from the pricing memo"), std::string::npos);
    EXPECT_EQ(sent.back()["role"], "user");
    // The last message is still a user message, with empty content.
    EXPECT_EQ(sent.back()["content"], "");

    fake.set_structured_answer(kMap);
    const Turn quiet = generate(session, Json{{"message", "Hidden"}, {"suppress_user_message", true}});
    ASSERT_EQ(quiet.status, 200u);
    EXPECT_EQ(quiet.json("done")["user_message_id"], nullptr);
    // The last three events are graph_status, done and complete, so size minus 3 is the closing
    // status. It counts no nodes although the fake has kMap ready, and gives "low_signal" as the
    // reason.
    EXPECT_EQ(quiet.events[quiet.events.size() - 3].data, R"({"status":"done","node_count":0,"reason":"low_signal"})");
    EXPECT_EQ(std::count(quiet.names.begin(), quiet.names.end(), "graph_delta"), 0);
    // The hidden text isn't sent as a closing user message either.
    EXPECT_NE(stream_calls().back().json()["messages"].back()["role"], "user");
    // The count covers both turns. The quiet turn reported a null id, so the one row is the seeded
    // turn's empty message.
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session_message WHERE role = 'user'"), 1);
}

// A message of 50000 characters must still find the matching note and be stored whole.
TEST_F(Turns, ALongMessageStillRetrieves) {
    const std::string note = indexed_note("Heron migration", "Herons migrate along the coast every spring.");
    std::string message;
    while (message.size() < 50'000) message += "heron migration ";
    // The phrase has 16 characters, so 3125 repeats give exactly 50000 and the resize changes
    // nothing. It keeps the length exact if the phrase is ever changed.
    message.resize(50'000);
    fake.set_stream_pieces({"Noted."});
    const Turn turn = generate(session, Json{{"message", message}});
    ASSERT_EQ(turn.status, 200u) << turn.body;
    const std::string system = system_text(stream_calls().back());
    EXPECT_NE(system.find("## Reference Coaching Agenda"), std::string::npos);
    // The note must be named by title, type and id in the system text, so a heading without its
    // source isn't enough.
    EXPECT_NE(system.find("source=\"Heron migration\" type=\"note\" doc_id=\"" + note + "\""), std::string::npos);
    // The text ends in a space, so the full length also shows that the stored message isn't
    // trimmed.
    EXPECT_EQ(messages_of(session).front().second.size(), 50'000u);
    // The answer's row lists the cards it drew on as a JSON array of document ids.
    EXPECT_EQ(text("SELECT referenced_card_ids FROM think_session_message WHERE role = 'assistant'"),
              "[\"" + note + "\"]");
}

TEST_F(Turns, RetrievalPastItsBudgetIsDropped) {
    indexed_note("Heron migration", "Herons migrate along the coast every spring.");
    // The reply itself is valid and only its head is held back for 20 seconds, so lateness is the
    // one reason to go without it.
    fakes::Reply slow = fakes::Reply::json(200, fakes::openai_embeddings({"heron"}, 1536, "text-embedding-3-small"));
    slow.delay_before_head = std::chrono::seconds(20);
    fake.script("POST", "/v1/embeddings", slow);
    fake.set_stream_pieces({"Noted."});
    // A steady clock isn't moved by changes to the system time. The 15 second limit below lies
    // under the 20 second delay, so a turn that waited for the reply would fail.
    const auto started = std::chrono::steady_clock::now();
    const Turn turn = generate(session, Json{{"message", "heron migration"}});
    ASSERT_EQ(turn.status, 200u) << turn.body;
    // The turn went on without the late retrieval instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // The indexed note matches the message, so a missing agenda means that retrieval was dropped,
    // not that it found nothing.
    EXPECT_EQ(system_text(stream_calls().back()).find("## Reference Coaching Agenda"), std::string::npos);
    EXPECT_EQ(turn.names.back(), "complete");
}

// Four turns over one session: a planned turn, its retry, a turn with an unusable brief and a turn
// without cards. They build on each other's rows, so their order matters.
TEST_F(Turns, CardsGiveTheTurnABriefAndAPlan) {
    const std::string note = indexed_note("Pricing memo", "Value-based pricing beats cost-plus.");
    // The note's id is spliced in as a source of the first theme and of the whole brief. The
    // second theme has no key_quotes, and "extra" is a key the saved brief must not keep.
    const std::string brief =
        R"({"themes":[{"id":"t1","label":"Value pricing","summary":"Charge for value.","probe_angles":["Who pays?"],)"
        R"("source_doc_ids":[")" + note + R"("],"key_quotes":["beats cost-plus"]},)"
        R"({"id":"t2","label":"Churn","summary":"Losing users.","probe_angles":["Why leave?"],"source_doc_ids":[]}],)"
        R"("source_doc_ids":[")" + note + R"("],"generated_at":"2024-06-01T00:00:00+00:00","extra":1})";
    exec("UPDATE think_session SET brief_json = ? WHERE doc_id = ?", brief, session);
    fake.set_stream_pieces({"Who pays for value?"});
    const Turn turn = generate(session, Json{{"message", "Let us talk"}, {"context_card_ids", Strings{note}}});
    ASSERT_EQ(turn.status, 200u) << turn.body;
    const std::string system = system_text(stream_calls().back());
    // Neither theme has been explored, so both carry the same mark and the directive turns to the
    // first, "Value pricing".
    EXPECT_NE(system.find("## Content Map\nTheme exploration status:\n\u25CB Value pricing\n\u25CB Churn\n\n"
                          "[TURN DIRECTIVE]\nDECISION: PIVOT away from the current thread to \"Value pricing\"."),
              std::string::npos)
        << system;
    EXPECT_NE(system.find("Grounding evidence:\n- 'beats cost-plus'"), std::string::npos);
    // The stored brief had no total_turns, so the first planned turn brings it to 1. The pending
    // theme and angle are those of the directive.
    const Json saved = Json::parse(*text("SELECT brief_json FROM think_session WHERE doc_id = ?", session));
    EXPECT_EQ(saved["total_turns"], 1);
    EXPECT_EQ(saved["pending_theme_id"], "t1");
    EXPECT_EQ(saved["pending_angle"], "Who pays?");
    // The brief is written back without keys it doesn't know, so it isn't a patched copy of the
    // old JSON.
    EXPECT_FALSE(saved.contains("extra"));

    // A retried turn shows the focus instead and changes nothing.
    const auto user_id = *text("SELECT message_id FROM think_session_message WHERE role = 'user'");
    ASSERT_EQ(generate(session, Json{{"message", "x"}, {"retry_for_message_id", user_id},
                                     {"context_card_ids", Strings{note}}})
                  .status,
              200u);
    // The line breaks on both sides make sure that the focus stands on a line of its own.
    EXPECT_NE(system_text(stream_calls().back()).find("\nFOCUS: Value pricing\n"), std::string::npos);
    EXPECT_EQ(Json::parse(*text("SELECT brief_json FROM think_session WHERE doc_id = ?", session))["total_turns"], 1);

    // An unreadable brief gives the recent statements instead of a plan.
    exec("UPDATE think_session SET brief_json = '{\"themes\":[]' WHERE doc_id = ?", session);
    // The brief is valid JSON, but with no themes it counts as unreadable. The turn still
    // succeeds.
    ASSERT_EQ(generate(session, Json{{"message", "Again"}, {"context_card_ids", Strings{note}}}).status, 200u);
    const std::string fallback = system_text(stream_calls().back());
    EXPECT_NE(fallback.find("## Recent User Statements (oldest first)\n- Let us talk"), std::string::npos);
    EXPECT_EQ(fallback.find("[TURN DIRECTIVE]"), std::string::npos);

    // No cards at all: no agenda, no brief.
    ASSERT_EQ(generate(session, Json{{"message", "Pricing"}, {"context_card_ids", Strings{}}}).status, 200u);
    // An empty card list is not the same as leaving the field out. "Pricing" would match the
    // note's title, yet no agenda appears.
    EXPECT_EQ(system_text(stream_calls().back()).find("## Reference Coaching Agenda"), std::string::npos);
}

// The session is ended while its answer is still arriving, so the turn fails at the point of
// saving.
TEST_F(Turns, ASessionEndedWhileStreamingKeepsNoAnswer) {
    std::vector<std::string> chunks;
    for (int i = 0; i < 5; ++i) chunks.push_back(fakes::openai_chunk_event("piece "));
    chunks.push_back(fakes::openai_done_event());
    fakes::Reply slow = fakes::Reply::event_stream(chunks);
    // Five pieces 150 milliseconds apart keep the stream open long enough for the /end call to
    // land inside it.
    slow.delay_between_chunks = std::chrono::milliseconds(150);
    fake.script("POST", "/v1/chat/completions", slow);
    // generate returns only after the whole answer, so a reader that yields single events is
    // needed to act in the middle.
    testing::SseReader reader(server.port(), "POST", path(session, "/generate"), dump_json(Json{{"message", "Hi"}}),
                              {{"Authorization", "Bearer " + account.token}});
    ASSERT_EQ(reader.status(), 200u);
    // Receiving one event proves that the turn is under way before the session is ended.
    ASSERT_TRUE(reader.next(std::chrono::seconds(5)));
    ASSERT_EQ(call("POST", path(session, "/end"), Json::object()).status, 200u);
    std::vector<SseEvent> rest;
    while (auto event = reader.next(std::chrono::seconds(5))) rest.push_back(*event);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().event, "error");
    const auto user_id = *text("SELECT message_id FROM think_session_message WHERE role = 'user'");
    // The text differs from that of a broken provider stream: here the generation went well and
    // the saving failed.
    EXPECT_EQ(rest.back().data,
              R"({"error":"Failed to save response. Please try again.","user_message_id":")" + user_id + R"("})");
    EXPECT_EQ(messages_of(session).size(), 1u);
}

// When the client disconnects, the server must drop the provider's stream and skip the saving and
// the map.
TEST_F(Turns, AClientThatLeavesStopsTheLaterSteps) {
    std::vector<std::string> chunks;
    // 40 pieces at 100 milliseconds take about four seconds, so the stream is far from its end
    // when the client closes.
    for (int i = 0; i < 40; ++i) chunks.push_back(fakes::openai_chunk_event("piece "));
    chunks.push_back(fakes::openai_done_event());
    fakes::Reply slow = fakes::Reply::event_stream(chunks);
    slow.delay_between_chunks = std::chrono::milliseconds(100);
    fake.script("POST", "/v1/chat/completions", slow);
    // A map is ready, so an empty graph at the end can't be explained by a missing answer.
    fake.set_structured_answer(kMap);
    {
        testing::SseReader reader(server.port(), "POST", path(session, "/generate"), dump_json(Json{{"message", "Hi"}}),
                                  {{"Authorization", "Bearer " + account.token}});
        ASSERT_EQ(reader.status(), 200u);
        auto first = reader.next(std::chrono::seconds(5));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->event, "graph_status");
        // Waiting for a chunk makes sure that the provider's stream is running; after the first
        // event alone it might not have begun.
        auto second = reader.next(std::chrono::seconds(5));
        ASSERT_TRUE(second);
        EXPECT_EQ(second->event, "chunk");
        reader.close();
    }
    // The fake reports the stream as abandoned once the server has let go of it, which is what
    // shows that the disconnect was passed on.
    ASSERT_TRUE(fake.wait_for_abandoned_streams(1));
    // The checks below are for things that must not happen. Without this pause they could pass
    // before a late step had its chance to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(messages_of(session).size(), 1u);  // the user message only
    EXPECT_TRUE(structured_calls().empty());
    EXPECT_EQ(call("GET", path(session, "/graph")).body, R"({"nodes":[],"edges":[]})");
}

}  // namespace
}  // namespace lumeth::session_turn_test
