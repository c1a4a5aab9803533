// The outline, draft and polish streams over real HTTP against scripted provider streams
// (OpenAI-style and Anthropic, cut into odd pieces, slow, broken off): the exact bytes of
// each stream, the stored versions with their citations, cut body, warnings and metadata,
// the prompts the provider received, every failure ending with its error event and the
// status back at draft, a client that goes away, keep-alive comments in a silence, two
// generations of one output at once, refused requests that change nothing, the start-up
// reset of outputs a crash left generating, and a stop that waits for the resets of the
// streams it ended.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "generation_fixture.h"
#include "lumeth/backend/http/server.h"
#include "lumeth/backend/lib/api_service.h"
#include "lumeth/backend/lib/backend.h"
#include "lumeth/backend/lib/route_table.h"
#include "lumeth/backend/routes/output_generation.h"
#include "lumeth/backend/services/outputs/evidence.h"
#include "lumeth/backend/services/outputs/generation.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/base/blocking_pool.h"

namespace lumeth::outputs_test {
namespace {

// Everything here runs on the OpenAI fake unless a test calls use_anthropic. With no job workers,
// queued jobs stay in the job table, which is what lets the outline test count them, and no
// background job uses up a scripted chat reply.
class Generation : public GenerationFixture {
protected:
    // An output of the account, already complete, with `goal`.
    std::string complete_output(const std::string& title, const std::string& type = "standard",
                                const std::optional<std::string>& goal = std::nullopt) const {
        // Outputs start at 'complete' so that a later 'draft' can only come from the generation
        // itself. If they started at 'draft', a generation that never touched the status would
        // pass the same checks.
        const std::string id = new_output(title, type);
        exec("UPDATE output SET status = 'complete', goal = ? WHERE doc_id = ?", goal, id);
        return id;
    }
    // Sections get the ids s1, s2 and so on in list order, all at level 1. A null description
    // pointer becomes JSON null. The explicit choice is needed because a string cannot be built
    // from a null pointer, and both arms must be Json for the conditional to have one type.
    static Json outline(std::initializer_list<std::pair<const char*, const char*>> sections) {
        Json items = Json::array();
        int n = 0;
        for (const auto& [title, description] : sections)
            items.push_back(Json{{"id", "s" + std::to_string(++n)},
                                 {"title", title},
                                 {"level", 1},
                                 {"description", description ? Json(description) : Json(nullptr)}});
        return items;
    }
    // A second backend over the server's database, without job workers.
    Result<std::unique_ptr<RunningBackend>, Error> another_backend() const {
        // Sharing the pool lets both backends see the same rows, and sharing the secret keeps the
        // account's token valid on the second one. Zero workers keep it from running the jobs the
        // first has queued. Its provider registry is its own, so a test that generates on it has
        // to store the fake there too.
        BackendConfig config;
        config.files_dir = (server.data_dir() / "data" / "files").string();
        config.jwt_secret = server.jwt_secret();
        config.job_workers = 0;
        return start_backend(config, server.pool());
    }
    // The messages the provider received, as (role, content) text pairs.
    static std::vector<std::pair<std::string, std::string>> messages_of(const Json& body) {
        // Fits the OpenAI request form, where the system prompt is the first entry of "messages"
        // and each content is a plain string. The Anthropic request carries the system prompt in a
        // field of its own, so that test reads the body directly.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& m : body["messages"]) out.emplace_back(m["role"], m["content"]);
        return out;
    }
};

// --- the three streams, byte for byte ------------------------------------------------------

TEST_F(Generation, OutlineStreamByteForByte) {
    // The short type, the title and the goal set here all come back in the expected system prompt
    // further down. One note has a body and the other an empty one, so both forms of the quoted
    // block are covered.
    const std::string id = complete_output("Pricing memo", "short", "Choose a plan");
    const std::string budget = note("Budget review", "We weigh the trade-offs.");
    const std::string vendors = note("Vendors", "");
    // The answer is wrapped in a code fence and its entries are uneven: the first lacks
    // "description", the second has an unknown key "note" and the level 7. The outline event must
    // show the fence gone, the absent description as null, the unknown key dropped and the level
    // kept at 7.
    const std::string answer =
        openai_stream({"```json\n", R"([{"id":"s1","title":"Intro","level":1},)",
                       R"({"id":"s2","title":"Cost","level":7,"description":null,"note":true}])", "\n```"});
    // The provider's stream arrives in pieces of 7, 13 and 1 bytes, whatever the event borders.
    script_openai(answer, {7, 13, 1});

    // Four ids are sent but two blocks are expected: "missing" matches no document and the second
    // mention of the vendors note is a repeat. Vendors comes first although it was created last,
    // so the order is that of the request and not of the table.
    auto client = open(id, "generate-outline", Json{{"evidence_doc_ids", {vendors, "missing", budget, vendors}}});
    EXPECT_EQ(client->status(), 200u);
    EXPECT_EQ(client->header("content-type"), "text/event-stream");
    EXPECT_EQ(client->header("cache-control"), "no-cache");
    ASSERT_TRUE(client->read_to_end(20s));
    // The version id is made by the server, so it is read from the table before the expected bytes
    // can be put together. Dereferencing it relies on the stream having stored a version by the
    // time it ended.
    const std::string version = *latest(id, "version_id");
    // An event stream field cannot hold a line end, so a piece with one is split over several data
    // lines, which a reader joins again with a newline. The piece "```json\n" therefore becomes a
    // data line with the text and an empty one, and "\n```" an empty one followed by the fence.
    EXPECT_EQ(client->body(),
              "event: chunk\ndata: ```json\ndata: \n\n"
              "event: chunk\ndata: [{\"id\":\"s1\",\"title\":\"Intro\",\"level\":1},\n\n"
              "event: chunk\ndata: {\"id\":\"s2\",\"title\":\"Cost\",\"level\":7,\"description\":null,\"note\":true}]\n\n"
              "event: chunk\ndata: \ndata: ```\n\n"
              "event: outline\ndata: "
              "[{\"id\":\"s1\",\"title\":\"Intro\",\"level\":1,\"description\":null},{\"id\":\"s2\",\"title\":\"Cost\","
              "\"level\":7,\"description\":null}]\n\n"
              "event: done\ndata: {\"output_id\":\"" +
                  id + "\",\"version_id\":\"" + version + "\"}\n\n" + "event: complete\ndata: {}\n\n");

    EXPECT_EQ(status_of(id), "draft");
    EXPECT_EQ(versions_of(id), 1);
    // In SQL a NULL joined with || makes the whole text NULL. The three columns an outline version
    // leaves empty are therefore wrapped in COALESCE, so that each shows up under its own words
    // and can be told from an empty string.
    EXPECT_EQ(latest(id, "prompt_version || '|' || model_id || '|' || COALESCE(body, 'no body') || '|' || "
                         "COALESCE(citations_json, 'no citations') || '|' || COALESCE(metadata_json, 'no metadata')"),
              "generate_outline_v1|gpt-5.4|no body|no citations|no metadata");
    EXPECT_EQ(jobs_for("IndexDocument", id), 3);  // creation, the status change, the version

    // This checks the request as the provider got it: a system prompt, the evidence as a separate
    // user-side message marked as reference material, and last the short instruction. Keeping the
    // three apart is what the count of messages below holds fast.
    const Json sent = last_chat(fake);
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["temperature"], 0.7);
    const auto messages = messages_of(sent);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].first, "system");
    EXPECT_NE(messages[0].second.find("for a short-form piece (1–3 paragraphs, direct and focused).\nTitle: Pricing "
                                      "memo\nGoal: Choose a plan\n\n"),
              std::string::npos);
    // The picked documents in the order sent, each once; unknown ids give nothing.
    EXPECT_EQ(messages[1].second, "## Evidence (reference material only)\n\n[QUOTED_CONTENT_START source=\"Vendors\" "
                                  "doc_id=\"" + vendors + "\"]\n(no content preview)\n[QUOTED_CONTENT_END]\n\n"
                                  "[QUOTED_CONTENT_START source=\"Budget review\" doc_id=\"" + budget +
                                      "\"]\nWe weigh the trade-offs.\n[QUOTED_CONTENT_END]");
    EXPECT_EQ(messages[2], (std::pair<std::string, std::string>{"user", "Generate the outline JSON array."}));
}

TEST_F(Generation, DraftStreamFromAnthropicByteForByte) {
    // This replaces the whole provider registry, so the OpenAI fake gets no request in this test.
    // The reply has to be scripted on the returned server, and last_chat needs that server and the
    // Messages path instead of its default.
    auto& provider = use_anthropic();
    const std::string id = complete_output("Pricing", "deep");
    const std::string tiers = note("Tier notes", "Three tiers: free, team, enterprise.");
    const std::string churn = note("Churn", "Churn doubled after the last price change.");
    const std::string costs = note("Hosting costs", "Servers cost more each quarter.");
    // The markers refer to the order of evidence_doc_ids below, which is churn, tiers, costs: [1]
    // is Churn, [2] is Tier notes and [3] is Hosting costs. The notes are created in a different
    // order, so numbering by creation would give other citations and fail.
    const std::vector<std::string> pieces = {"Tiers matter [2] and [1].", " Costs rise [2] [9].",
                                             " See the list [3]."};
    // The trailing section is a piece of its own and is left out of `pieces`, because it holds
    // line ends and chunk_events only handles pieces without them. Its expected event is written
    // out by hand further down.
    std::vector<std::string> events = fakes::anthropic_stream_events(
        {pieces[0], pieces[1], pieces[2], "\n\n## References\n[3] Hosting costs"});
    // The Messages stream arrives in pieces of 3 and 11 bytes, whatever the event borders.
    std::string joined;
    for (const auto& event : events) joined += event;
    provider.script("POST", "/v1/messages", fakes::Reply::event_stream(fakes::split_pieces(joined, {3, 11})));

    // Only "Hiring plan" draws a warning: neither its title nor its description shares a word with
    // the three notes, while "Pricing tiers" shares "tiers" with one of them. "AI and Me" is
    // expected to draw none, although no note contains those words either.
    const Json body = {{"outline", outline({{"Pricing tiers", nullptr}, {"AI and Me", nullptr},
                                            {"Hiring plan", "who joins when"}})},
                       {"evidence_doc_ids", {churn, tiers, costs}}};
    const std::string got = stream(id, "generate-draft", body);

    // This is the three pieces joined, with the references section and the blank line before it
    // removed. The unknown marker [9] stays in the text: it gets no citation, but the body is not
    // rewritten for it.
    const std::string stored_body =
        "Tiers matter [2] and [1]. Costs rise [2] [9]. See the list [3].";
    EXPECT_EQ(latest(id, "body"), stored_body);
    const Json citations = Json::parse(*latest(id, "citations_json"));
    ASSERT_EQ(citations.size(), 3u);
    // Citation ids are generated, so they are taken from the stored row and put into the expected
    // text. The indices follow first appearance in the body, where [2] comes before [1], so entry
    // 0 is number 2, entry 1 is number 1 and entry 2 is number 3. The second [2] adds no entry.
    const std::string c2 = citations[0]["id"], c1 = citations[1]["id"], c3 = citations[2]["id"];
    // Markers in order of first appearance; 9 names no evidence; 3 appears in the body and
    // again in the trailing section, which is cut off.
    const std::string expected_citations =
        "[{\"id\":\"" + c2 + "\",\"number\":2,\"doc_id\":\"" + tiers +
        "\",\"title\":\"Tier notes\",\"snippet\":\"Three tiers: free, team, enterprise.\",\"anchor_id\":null,"
        "\"doc_type\":\"note\"},{\"id\":\"" + c1 + "\",\"number\":1,\"doc_id\":\"" + churn +
        "\",\"title\":\"Churn\",\"snippet\":\"Churn doubled after the last price change.\",\"anchor_id\":null,"
        "\"doc_type\":\"note\"},{\"id\":\"" + c3 + "\",\"number\":3,\"doc_id\":\"" + costs +
        "\",\"title\":\"Hosting costs\",\"snippet\":\"Servers cost more each quarter.\",\"anchor_id\":null,"
        "\"doc_type\":\"note\"}]";
    // The comparison is on text, so the order of the keys counts as well as their values. A field
    // added, dropped or moved in the citation's JSON form shows up here.
    EXPECT_EQ(dump_json(citations), expected_citations);
    const std::string version = *latest(id, "version_id");
    const std::string warnings = "[\"Section 'Hiring plan' has limited evidence\"]";
    // The client sees the model's text as it came, references section included, because the chunks
    // go out before the end of the answer is known. The cut shows only in the body of the done
    // event, which therefore replaces what the client gathered from the chunks.
    EXPECT_EQ(got, chunk_events(pieces) + "event: chunk\ndata: \ndata: \ndata: ## References\ndata: [3] Hosting "
                                          "costs\n\n" +
                       sse("done", "{\"body\":\"" + stored_body + "\",\"citations\":" + expected_citations +
                                       ",\"version_id\":\"" + version + "\",\"warnings\":" + warnings + "}") +
                       sse("complete", "{}"));
    EXPECT_EQ(latest(id, "model_id || '|' || prompt_version || '|' || metadata_json"),
              "claude-sonnet-4-6-20260217|generate_draft_v2|{\"generated_from_session\":null,"
              "\"prompt_version\":\"generate_draft_v2\",\"warnings\":" + warnings + "}");
    // The outline sent in the request is stored with the version unchanged, null descriptions
    // included. A later draft request without an outline can then fall back on it.
    EXPECT_EQ(latest(id, "outline_json"), dump_json(body["outline"]));
    EXPECT_EQ(status_of(id), "draft");

    // The draft's evidence blocks carry an id that the outline's blocks do not have. That number
    // is what the model writes in its markers and what the citations are matched by. A search with
    // rfind at position 0 succeeds only for a prefix, so these checks compare how a text begins
    // and leave its remainder open.
    const Json sent = last_chat(provider, "/v1/messages");
    EXPECT_EQ(sent["max_tokens"], 4000);
    EXPECT_EQ(sent["temperature"], 0.7);
    EXPECT_EQ(sent["system"].get<std::string>().rfind(
                  "You are writing a long-form piece (10+ paragraphs, distinct sections) on behalf of the author.\n", 0),
              0u);
    ASSERT_EQ(sent["messages"].size(), 2u);
    EXPECT_EQ(sent["messages"][0]["content"].get<std::string>().rfind(
                  "## Evidence (reference material only)\n\n[QUOTED_CONTENT_START id=\"1\" source=\"Churn\" "
                  "type=\"note\" doc_id=\"" + churn + "\"]",
                  0),
              0u);
    EXPECT_EQ(sent["messages"][1]["content"], "Write the draft in markdown format.");
}

TEST_F(Generation, PolishStreamByteForByte) {
    const std::string id = complete_output("Memo", "short", "Be brief");
    // Version 1 supplies the outline: a polish request carries none, so version 2 must take it
    // over from the newest version. The old body "old" must not turn up anywhere, since the text
    // to polish comes from the request.
    add_version(id, Json{{"outline", outline({{"Only", "one"}})}, {"body", "old"}});
    // Neither citation has an anchor_id and the second has an unknown key. Both the done event and
    // the stored row must show them in one fixed form, with anchor_id null and "extra" gone.
    const Json citations = {{{"id", "c1"}, {"doc_id", "d1"}, {"title", "A"}, {"snippet", "a"}},
                            {{"id", "c2"}, {"doc_id", "d2"}, {"title", "B"}, {"snippet", "b"}, {"extra", 1}}};
    // The draft uses [1] and [2] once each, while the polished text uses [1] twice. That passes,
    // so the check on markers looks at which numbers occur and not at how often.
    const std::vector<std::string> pieces = {"Polished [1], [2]", " and [1] again."};
    // As with a draft, the section after the last sentence is streamed to the client but cut from
    // the stored body. Its own [1] plays no part in the result.
    script_openai(openai_stream({pieces[0], pieces[1], "\n\n## Sources\n[1] a"}), {5});

    // The body is sent with blanks around it and the instruction is nothing but blanks. The prompt
    // must quote the trimmed draft and end with the default instruction line, while the metadata
    // keeps the instruction exactly as sent, two spaces.
    const std::string got =
        stream(id, "polish-draft", Json{{"body", "  Draft [1] and [2].\n"}, {"instruction", "  "}, {"citations", citations}});
    const std::string version = *latest(id, "version_id");
    const std::string stored_citations =
        R"([{"id":"c1","doc_id":"d1","title":"A","snippet":"a","anchor_id":null},)"
        R"({"id":"c2","doc_id":"d2","title":"B","snippet":"b","anchor_id":null}])";
    EXPECT_EQ(got, chunk_events(pieces) + "event: chunk\ndata: \ndata: \ndata: ## Sources\ndata: [1] a\n\n" +
                       sse("done", "{\"body\":\"Polished [1], [2] and [1] again.\",\"citations\":" + stored_citations +
                                       ",\"version_id\":\"" + version + "\"}") +
                       sse("complete", "{}"));
    // No COALESCE is used here because a polished version fills each of these columns. If one of
    // them were NULL, the joined text would be NULL and the comparison would fail, which is the
    // wanted result.
    EXPECT_EQ(latest(id, "version_number || '|' || body || '|' || citations_json || '|' || outline_json || '|' || "
                         "model_id || '|' || prompt_version || '|' || metadata_json"),
              "2|Polished [1], [2] and [1] again.|" + stored_citations +
                  R"(|[{"id":"s1","title":"Only","level":1,"description":"one"}]|gpt-5.4|polish_draft_v1|)"
                  R"({"polish_instruction":"  ","prompt_version":"polish_draft_v1"})");
    EXPECT_EQ(status_of(id), "draft");

    const Json sent = last_chat(fake);
    EXPECT_EQ(sent["temperature"], 0.35);
    const auto messages = messages_of(sent);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].second.ends_with(
        "\n- Prioritize natural phrasing, clarity, and removing AI-like filler."));
    EXPECT_NE(messages[0].second.find("\nTitle: Memo\nGoal: Be brief\n"), std::string::npos);
    EXPECT_TRUE(messages[1].second.ends_with("[QUOTED_CONTENT_START type=\"draft\"]\nDraft [1] and "
                                             "[2].\n[QUOTED_CONTENT_END]"));

    // An output without versions is polished into version 1 with an empty outline.
    const std::string fresh = complete_output("Fresh");
    // The request names neither citations nor an instruction. The version must then hold an empty
    // list and an empty instruction rather than NULL, and the absent outline likewise becomes an
    // empty list.
    script_openai(openai_stream({"Clean text."}));
    stream(fresh, "polish-draft", Json{{"body", "Rough text."}});
    EXPECT_EQ(latest(fresh, "version_number || '|' || outline_json || '|' || citations_json || '|' || metadata_json"),
              R"(1|[]|[]|{"polish_instruction":"","prompt_version":"polish_draft_v1"})");
}

// --- failures ------------------------------------------------------------------------------

TEST_F(Generation, FailuresEndWithOneErrorEventAndDraft) {
    // `pieces` are both what the provider sends and, as chunk events, what the client must have
    // received before the error. They must hold no line end, or chunk_events would build the wrong
    // bytes.
    struct Case {
        const char* name;
        const char* route;
        Json body;
        std::vector<std::string> pieces;
        bool broken_off;  // the provider's connection drops after the pieces
        std::string error;
    };
    const Json draft_body = {{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}};
    // The citations carry no "number". The draft's [1] and [2] are accepted all the same, so in a
    // polish request a citation without a number counts by its place in the list.
    const Json polish_body = {{"body", "Keep [1] and [2]."}, {"citations", Json::array({
        Json{{"id", "a"}, {"doc_id", "d"}, {"title", "t"}, {"snippet", "s"}},
        Json{{"id", "b"}, {"doc_id", "d"}, {"title", "t"}, {"snippet", "s"}}})}};
    // Some neighbouring cases differ in one detail. In the fenced case the words "and more" stand
    // inside the fence, so its content is no plain JSON array. An answer of blanks gets a message
    // of its own, apart from text that cannot be parsed. A polish broken off has other words than
    // a broken outline or draft.
    const Case cases[] = {
        {"outline without JSON", "generate-outline", Json{{"evidence_doc_ids", Json::array()}},
         {"I cannot ", "do that"}, false, "Failed to parse outline. Please try again."},
        {"outline fenced array with prose", "generate-outline", Json{{"evidence_doc_ids", Json::array()}},
         {"```[{\"id\":\"a\",\"title\":\"T\",\"level\":1}] and more```"}, false,
         "Failed to parse outline. Please try again."},
        {"outline of blanks", "generate-outline", Json{{"evidence_doc_ids", Json::array()}}, {"  ", "\t"}, false,
         "Empty outline response."},
        {"outline broken off", "generate-outline", Json{{"evidence_doc_ids", Json::array()}}, {"[{\"id\""}, true,
         "Generation failed. Please try again."},
        {"draft of blanks", "generate-draft", draft_body, {" ", "  "}, false, "Empty draft response."},
        {"draft broken off", "generate-draft", draft_body, {"Half a dra"}, true, "Generation failed. Please try again."},
        {"polish drops a marker", "polish-draft", polish_body, {"Only [1] now."}, false,
         "Polish changed citation markers. Please try again."},
        {"polish marker only in the cut section", "polish-draft", polish_body, {"Keep [1]."}, false,
         "Polish changed citation markers. Please try again."},
        {"polish of blanks", "polish-draft", polish_body, {" "}, false, "Empty polish response."},
        {"polish broken off", "polish-draft", polish_body, {"Kee"}, true, "Polish failed. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = complete_output("Piece");
        std::vector<std::string> chunks;
        for (const auto& piece : c.pieces) chunks.push_back(fakes::openai_chunk_event(piece));
        // The marker [2] does arrive, but in a sources section that is cut before markers are
        // compared, so it counts as lost. The piece holds line ends and so cannot sit in `pieces`;
        // its event is added to the expectation by hand below.
        if (std::string(c.name) == "polish marker only in the cut section")
            chunks.push_back(fakes::openai_chunk_event("\n## Sources\n[2] t"));
        // A broken-off stream gets neither the finish chunk nor [DONE], and the connection drops
        // after the last piece. Sending either would turn the case into a complete but short
        // answer.
        if (!c.broken_off) {
            chunks.push_back(fakes::openai_finish_event());
            chunks.push_back(fakes::openai_done_event());
        }
        script_chunks(chunks, 0ms, c.broken_off);
        const std::string got = stream(id, c.route, c.body);
        std::string expected = chunk_events(c.pieces);
        if (std::string(c.name) == "polish marker only in the cut section")
            expected += "event: chunk\ndata: \ndata: ## Sources\ndata: [2] t\n\n";
        // Comparing the whole body shows that the error is the last event: a done or complete
        // event after it, or a second error, would make the texts differ. The pieces sent before
        // the failure still reach the client.
        EXPECT_EQ(got, expected + sse("error", c.error));
        EXPECT_EQ(status_of(id), "draft");
        EXPECT_EQ(versions_of(id), 0);
    }
}

TEST_F(Generation, AnthropicStreamErrorEndsTheDraft) {
    auto& provider = use_anthropic();
    const std::string id = complete_output("Piece");
    auto events = fakes::anthropic_stream_events({"Hal"});
    // Cutting the regular event list here removes the events that would end the message, so the
    // error below arrives in the middle of the text. The provider has already answered with a
    // success status by then, and so has the route, which leaves an error event as the one way to
    // report it.
    events.resize(3);  // message_start, the block, one delta
    events.push_back(fakes::sse_event(
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "error"));
    provider.script("POST", "/v1/messages", fakes::Reply::event_stream(events));
    const std::string got =
        stream(id, "generate-draft", Json{{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}});
    EXPECT_EQ(got, chunk_events({"Hal"}) + sse("error", "Generation failed. Please try again."));
    EXPECT_EQ(status_of(id), "draft");
    EXPECT_EQ(versions_of(id), 0);
}

TEST_F(Generation, AVersionThatCannotBeSavedEndsWithTheSaveError) {
    const std::string id = complete_output("Piece");
    // The pause of 300 ms between chunks opens the window in which the output is deleted: after
    // the first piece has reached the client and before the answer is complete. Without it the
    // version could be stored before the delete arrives.
    script_chunks({fakes::openai_chunk_event("Draft "), fakes::openai_chunk_event("text"), fakes::openai_finish_event(),
                   fakes::openai_done_event()},
                  300ms);
    auto client = open(id, "generate-draft",
                       Json{{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}});
    ASSERT_TRUE(client->read_until(chunk_events({"Draft "}), 10s));
    // Deleting the output does not end the stream, and the second piece still reaches the client.
    // The failure appears only when the finished draft is to be stored, hence the save message
    // instead of the general one.
    ASSERT_EQ(call("DELETE", "/api/v1/outputs/" + id).status, 200u);
    ASSERT_TRUE(client->read_to_end(10s));
    EXPECT_EQ(client->body(), chunk_events({"Draft ", "text"}) + sse("error", "Failed to save draft. Please try again."));
    EXPECT_EQ(versions_of(id), 0);
}

TEST_F(Generation, NoStreamStartsTheStatusGoesBackAndTheProviderErrorIsAnswered) {
    const std::string id = complete_output("Piece");
    // The provider refuses before any stream exists, so the route can still answer with an
    // ordinary HTTP status and JSON body. The output was 'complete' and ends at 'draft': a failed
    // generation does not bring back the status from before it.
    fake.script("POST", kChatPath, fakes::Reply::json(401, fakes::openai_error("bad key", "invalid_api_key")));
    auto r = call("POST", path(id, "generate-draft"),
                  Json{{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, bad_request("Provider authentication failed. Check provider settings."));
    EXPECT_EQ(status_of(id), "draft");
    EXPECT_EQ(versions_of(id), 0);
}

// --- the client, the silence, the overlap -------------------------------------------------------

TEST_F(Generation, AClientThatGoesAwayLeavesDraftAndNoVersion) {
    const std::string id = complete_output("Piece");
    std::vector<std::string> chunks;
    // Forty chunks 100 ms apart keep the provider busy for about four seconds, and the script has
    // no finish chunk. The client leaves after two pieces, so the generation is certain to be
    // under way at that point.
    for (int i = 0; i < 40; ++i) chunks.push_back(fakes::openai_chunk_event("word "));
    script_chunks(chunks, 100ms);
    auto client = open(id, "generate-draft",
                       Json{{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}});
    ASSERT_TRUE(client->read_until(chunk_events({"word ", "word "}), 10s));
    EXPECT_EQ(status_of(id), "generating");
    client->close();
    // The limit of one second is shorter than what is left of the scripted stream. A status that
    // changed only because the provider had run out of chunks would come too late and fail here.
    EXPECT_TRUE(status_becomes(id, "draft", 1s));
    // The fake must notice that its own connection was dropped. This shows that the client's
    // departure is carried through to the provider request, which would otherwise go on producing
    // text for nobody.
    EXPECT_TRUE(fake.wait_for_abandoned_streams(1, 5s));
    EXPECT_EQ(versions_of(id), 0);
}

// The person leaves a generation and the page tells the service: the stop ends the stream
// wherever it is (the model not answering yet, or half-way through its answer), answers with
// the status back at draft, and nothing of the model's answer is stored, though the model goes
// on to send all of it (held until after the stop).
TEST_F(Generation, AStoppedGenerationStoresNothingOfTheAnswerThatFollows) {
    const std::string id = complete_output("Piece");
    // This version serves two ends. The draft cases send no outline and take the one stored here,
    // and its body is the mark that must still be the newest at the end, after all five stopped
    // generations.
    add_version(id, Json{{"outline", outline({{"Roses", nullptr}})}, {"body", "Roses need sun."}});
    struct Case {
        const char* route;
        Json body;
        std::vector<std::string> pieces;  // whole, each would be stored
        std::size_t sent_before_hold;     // 0: the model has not begun its answer
    };
    // Joined, the two pieces are a valid outline. It matters that each scripted answer would be
    // stored if it ran to its end, since otherwise a parse error could explain why no version
    // appeared.
    const std::string outline_pieces[] = {R"([{"id":"s1","title":"Roses","level":1},)",
                                          R"({"id":"s2","title":"Tulips","level":2}])"};
    const Case cases[] = {
        {"generate-outline", Json{{"evidence_doc_ids", Json::array()}}, {outline_pieces[0], outline_pieces[1]}, 0},
        {"generate-outline", Json{{"evidence_doc_ids", Json::array()}}, {outline_pieces[0], outline_pieces[1]}, 1},
        {"generate-draft", Json{{"evidence_doc_ids", Json::array()}}, {"Roses need sun", " and tulips need rain."}, 0},
        {"generate-draft", Json{{"evidence_doc_ids", Json::array()}}, {"Roses need sun", " and tulips need rain."}, 1},
        {"polish-draft", Json{{"body", "Roses need sun."}}, {"Roses want", " the sun."}, 1},
    };
    // The fake's count of requests keeps growing over the whole test, so each case waits for a
    // total one higher than the last. The number also gives each case a hold name of its own, so
    // that releasing one reply cannot let another go.
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " after " + std::to_string(c.sent_before_hold) + " pieces");
        const std::string hold = "stopped-" + std::to_string(asked);
        std::vector<std::string> chunks;
        for (const auto& piece : c.pieces) chunks.push_back(fakes::openai_chunk_event(piece));
        chunks.push_back(fakes::openai_finish_event() + fakes::openai_done_event());
        fakes::Reply reply = fakes::Reply::event_stream(std::move(chunks));
        reply.hold = hold;
        reply.hold_after_chunks = c.sent_before_hold;
        fake.script("POST", kChatPath, std::move(reply));
        // These are the pieces that get through before the hold. For a count of 0 the list is
        // empty, and the whole stream is then expected to consist of the error event.
        const std::vector<std::string> sent(c.pieces.begin(), c.pieces.begin() + c.sent_before_hold);

        // The answer's head comes once the model has begun its answer.
        auto opening = std::async(std::launch::async, [&] { return open(id, c.route, c.body); });
        // The opening runs on a thread of its own because it does not return until the answer's
        // head arrives, which in the cases with 0 pieces happens only after the stop. Waiting for
        // the provider's request instead makes sure that the generation has begun before it is
        // stopped.
        ASSERT_TRUE(fake.wait_for_requests(kChatPath, ++asked, 10s));
        std::unique_ptr<StreamClient> client;
        if (!sent.empty()) {
            client = opening.get();
            ASSERT_TRUE(client->read_until(chunk_events(sent), 10s)) << client->body();
        }
        EXPECT_EQ(status_of(id), "generating");

        auto stopped = call("POST", path(id, "stop-generation"), Json::object());
        EXPECT_EQ(stopped.status, 200u);
        EXPECT_EQ(stopped.json(), (Json{{"output_id", id}, {"stopped", true}, {"status", "draft"}}));
        // Put back before the answer, not by the stream's guard later.
        EXPECT_EQ(status_of(id), "draft");
        // The stream ends at once, saying so.
        if (!client) client = opening.get();
        // The reply is still held at this moment, so the model cannot have ended the stream.
        // Reaching the end here shows that the stop alone did it, even where the model had not
        // sent a byte.
        ASSERT_TRUE(client->read_to_end(10s));
        EXPECT_EQ(client->status(), 200u);
        EXPECT_EQ(client->body(), chunk_events(sent) + sse("error", "Generation stopped."));

        // The rest of the answer, and the end of the model's stream, come after the stop.
        fake.release(hold);
        // The one version is the one added at the top of the test. The count is checked after the
        // release, so that a generation which merely paused at the hold would have had its chance
        // to store something.
        EXPECT_EQ(versions_of(id), 1);
        EXPECT_EQ(status_of(id), "draft");
        // Nothing runs now: a second stop stops nothing.
        EXPECT_EQ(call("POST", path(id, "stop-generation"), Json::object()).json(),
                  (Json{{"output_id", id}, {"stopped", false}, {"status", "draft"}}));
    }
    EXPECT_EQ(latest(id, "body"), "Roses need sun.");
}

// A stop finds only what runs: a generation that stored its version stays stored, other
// outputs' generations go on, and an output of another vault is not found.
TEST_F(Generation, AStopStopsOnlyTheOutputsRunningGeneration) {
    const auto other = server.create_account();
    const std::string foreign = new_output("Theirs", "standard", other.token);
    const std::string finished = complete_output("Finished");
    const std::string running = complete_output("Running");
    const std::string beside = complete_output("Beside");
    const Json body = {{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}};

    // This generation runs to its end before the two held replies are scripted. Replies are handed
    // out in the order they were scripted, so it has to take its own first.
    script_openai(openai_stream({"A whole draft."}));
    EXPECT_NE(stream(finished, "generate-draft", body).find("event: complete"), std::string::npos);
    // Both replies stop after "Words" and wait for their names. `first` is opened and read up to
    // that piece before `second` is opened, which settles that the output `running` gets the first
    // reply and `beside` the other.
    for (const char* hold : {"running", "beside"}) {
        fakes::Reply reply = fakes::Reply::event_stream(
            {fakes::openai_chunk_event("Words"), fakes::openai_chunk_event(" more."),
             fakes::openai_finish_event() + fakes::openai_done_event()});
        reply.hold = hold;
        reply.hold_after_chunks = 1;
        fake.script("POST", kChatPath, std::move(reply));
    }
    auto first = open(running, "generate-draft", body);
    ASSERT_TRUE(first->read_until(chunk_events({"Words"}), 10s));
    auto second = open(beside, "generate-draft", body);
    ASSERT_TRUE(second->read_until(chunk_events({"Words"}), 10s));

    struct Case {
        const char* name;
        std::string output;
        std::string token;
        unsigned status;
        Json answer;
    };
    // The order matters. The refused attempt by another account comes just before the owner's
    // stop, and the owner's answer "stopped": true then proves that the refusal left the
    // generation running. Another vault's output gets the same 404 text as an id that does not
    // exist.
    const Case cases[] = {
        {"a finished generation", finished, "", 200, Json{{"output_id", finished}, {"stopped", false}, {"status", "draft"}}},
        {"another vault's output", foreign, "", 404, Json::parse(not_found("Output not found: " + foreign))},
        {"someone else stopping mine", running, other.token, 404, Json::parse(not_found("Output not found: " + running))},
        {"the running one", running, "", 200, Json{{"output_id", running}, {"stopped", true}, {"status", "draft"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", path(c.output, "stop-generation"), Json::object(), c.token);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json(), c.answer);
    }
    EXPECT_EQ(versions_of(finished), 1);
    ASSERT_TRUE(first->read_to_end(10s));
    EXPECT_EQ(first->body(), chunk_events({"Words"}) + sse("error", "Generation stopped."));

    // The other output's generation goes on to its version.
    EXPECT_EQ(status_of(beside), "generating");
    // `beside` is still at 'generating' after its neighbour was stopped, and once released it must
    // store both pieces as "Words more.". The stopped one is released as well, so that its
    // remaining text is also offered and must leave no version.
    fake.release("beside");
    fake.release("running");
    ASSERT_TRUE(second->read_to_end(10s));
    EXPECT_NE(second->body().find("event: complete"), std::string::npos) << second->body();
    EXPECT_EQ(latest(beside, "body"), "Words more.");
    EXPECT_EQ(status_of(beside), "draft");
    EXPECT_EQ(versions_of(running), 0);
    EXPECT_EQ(status_of(running), "draft");
}

// The one decision between a stop and a store: a stop before the store leaves nothing to
// store, and a stop while the store runs waits for it and finds it stored.
TEST(RunningGeneration, AStopAndAStoreDecideOnce) {
    {
        // Once stop() has won, begin_storing() returns false and the caller must not write its
        // version. A second stop() also returns false: the return value says whether this call
        // stopped something, not whether the generation is stopped.
        outputs::RunningGeneration running("stamp");
        EXPECT_TRUE(running.stop());
        EXPECT_TRUE(running.stopped());
        EXPECT_TRUE(running.stop_token().stop_requested());
        EXPECT_FALSE(running.begin_storing());
        EXPECT_FALSE(running.stop());
    }
    {
        outputs::RunningGeneration running("stamp");
        // From here until end(), the store has won. A stop that arrives in between must neither
        // interrupt it nor report success, so it blocks and then returns false, and the stop token
        // stays untouched.
        ASSERT_TRUE(running.begin_storing());
        std::promise<bool> answered;
        // The stop needs its own thread because it blocks until running.end() below. The thread is
        // declared after the promise and the generation it uses, so it is joined before either of
        // them is destroyed.
        std::jthread stopping([&] { answered.set_value(running.stop()); });
        auto answer = answered.get_future();
        // The stop waits for the store to end, however long that takes.
        EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
        running.end();
        EXPECT_FALSE(answer.get());
        EXPECT_FALSE(running.stopped());
        EXPECT_FALSE(running.stop_token().stop_requested());
    }
    {
        // Three entries are made for "a", but one has ended and one has left the registry with its
        // scope. Only "stamp-a1" is therefore returned, though the ended handle a2 is still alive.
        // The entry for "b" is untouched, and a repeated stop returns an empty list because a1 is
        // already stopped.
        outputs::GenerationRegistry registry;
        auto a = registry.enter(DocId("a"), "stamp-a1");
        auto a2 = registry.enter(DocId("a"), "stamp-a2");
        auto b = registry.enter(DocId("b"), "stamp-b");
        a2->end();
        { auto gone = registry.enter(DocId("a"), "stamp-gone"); }
        EXPECT_EQ(registry.stop(DocId("a")), std::vector<std::string>{"stamp-a1"});
        EXPECT_TRUE(a->stopped());
        EXPECT_FALSE(b->stopped());
        EXPECT_EQ(registry.stop(DocId("a")), std::vector<std::string>{});
    }
}

TEST_F(Generation, KeepAliveCommentsFillTheSilence) {
    // The check on the default guards the value the real backend uses, since the rest of the test
    // runs with 60 ms to avoid waiting out 15 seconds.
    EXPECT_EQ(OutputGenerationRouteOptions{}.keep_alive, std::chrono::milliseconds(15'000));
    // The generation routes alone on a server of their own, with a short quiet interval.
    http::Router router(api_routes());
    // The routes are bound to the state of the fixture's server, so they share its database and
    // its provider registry. Outputs made through that server are found here, and the scripted
    // fake answers the generation.
    bind_output_generation_routes(router, server.state(), retrieval::make_retrieval_service(server.state()),
                                  OutputGenerationRouteOptions{.keep_alive = 60ms});
    auto service = std::make_shared<ApiService>(std::move(router), server.jwt_secret(), std::nullopt,
                                                std::make_shared<BlockingPool>());
    http::Server http_server(service);
    auto bound = http_server.bind("127.0.0.1", "0");
    ASSERT_TRUE(bound);
    // run() does not return until the server is stopped, so it needs a thread of its own. That is
    // also why stop() comes before join() at the end: the other way round the join would wait
    // forever.
    std::thread serving([&] { (void)http_server.run(); });

    const std::string id = complete_output("Piece");
    // A pause of 400 ms holds about six quiet intervals of 60 ms, and there are two such pauses
    // after the first piece. The check below asks for only four comments in all, which leaves room
    // for a slow machine.
    script_chunks({fakes::openai_chunk_event("[{\"id\":\"a\","), fakes::openai_chunk_event("\"title\":\"T\",\"level\":1}]"),
                   fakes::openai_finish_event() + fakes::openai_done_event()},
                  400ms);
    StreamClient client(bound->port, path(id, "generate-outline"), R"({"evidence_doc_ids":[]})", account.token);
    EXPECT_TRUE(client.read_to_end(20s));
    std::string body = client.body();
    const std::string first = chunk_events({"[{\"id\":\"a\","});
    ASSERT_EQ(body.rfind(first + ":\n\n", 0), 0u) << body;
    std::size_t comments = 0;
    // Each comment is counted and removed, and the search starts again from the front. None of the
    // events contains a colon followed by two line ends, so what remains is the stream as it would
    // be without keep-alives, and it can be compared byte for byte.
    for (auto at = body.find(":\n\n"); at != std::string::npos; at = body.find(":\n\n")) {
        ++comments;
        body.erase(at, 3);
    }
    EXPECT_GE(comments, 4u);
    const std::string version = *latest(id, "version_id");
    EXPECT_EQ(body, chunk_events({"[{\"id\":\"a\",", "\"title\":\"T\",\"level\":1}]"}) +
                        sse("outline", R"([{"id":"a","title":"T","level":1,"description":null}])") +
                        sse("done", "{\"output_id\":\"" + id + "\",\"version_id\":\"" + version + "\"}") +
                        sse("complete", "{}"));
    http_server.stop();
    serving.join();
}

TEST_F(Generation, OverlappingGenerationsOfOneOutput) {
    const std::string id = complete_output("Piece");
    std::vector<std::string> slow, second;
    // The earlier reply would run for about four and a half seconds and the later one for about
    // two. Both are therefore in progress when the earlier client leaves, and the later one still
    // has pieces to come after the waits below.
    for (int i = 0; i < 30; ++i) slow.push_back(fakes::openai_chunk_event("a"));
    for (const char* piece : {"The ", "later ", "draft ", "takes ", "its ", "time ", "to ", "end."})
        second.push_back(fakes::openai_chunk_event(piece));
    second.push_back(fakes::openai_finish_event() + fakes::openai_done_event());
    script_chunks(slow, 150ms);
    script_chunks(second, 250ms);
    const Json body = {{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}};

    auto earlier = open(id, "generate-draft", body);
    ASSERT_TRUE(earlier->read_until(chunk_events({"a"}), 10s));
    auto later = open(id, "generate-draft", body);
    ASSERT_TRUE(later->read_until(chunk_events({"The "}), 10s));
    // The earlier generation goes away: its reset no longer matches, the later one still runs.
    earlier->close();
    EXPECT_TRUE(fake.wait_for_abandoned_streams(1, 5s));
    // This gives the reset of the abandoned generation time to run. It must find that the output
    // now carries the later generation's stamp and leave the status alone; a reset by output id
    // only would put it to 'draft' here while a draft is still streaming.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status_of(id), "generating");

    ASSERT_TRUE(later->read_to_end(20s));
    EXPECT_NE(later->body().find("event: complete\ndata: {}\n\n"), std::string::npos) << later->body();
    EXPECT_EQ(status_of(id), "draft");
    // The single version is that of the later generation. The earlier one had received some text
    // too, but it was abandoned before its end and stores none of it.
    EXPECT_EQ(versions_of(id), 1);
    EXPECT_EQ(latest(id, "body"), "The later draft takes its time to end.");
}

// --- refusals --------------------------------------------------------------------------------

TEST_F(Generation, RefusedRequestsChangeNothing) {
    const auto other = server.create_account();
    const std::string foreign = new_output("Theirs", "standard", other.token);
    const std::string bare = complete_output("No versions");
    const std::string id = complete_output("Piece");
    add_version(id, Json{{"outline", outline({{"Intro", nullptr}})}});
    // The status is set again after the version was added, so that the check at the end starts
    // from a known 'complete'. A refused request that began a generation and then reset it would
    // leave 'draft'.
    exec("UPDATE output SET status = 'complete' WHERE doc_id = ?", id);
    const auto viewer = add_member("viewer");
    // These citations carry the numbers 1 and 2, so the marker [3] in the case below has nothing
    // to refer to. The list after it holds a citation numbered 0, and [0] is refused even so.
    const Json two = Json::array({Json{{"id", "a"}, {"number", 1}, {"doc_id", "d"}, {"title", "t"}, {"snippet", "s"}},
                                  Json{{"id", "b"}, {"number", 2}, {"doc_id", "d"}, {"title", "t"}, {"snippet", "s"}}});
    const Json zero = Json::array({Json{{"id", "a"}, {"number", 0}, {"doc_id", "d"}, {"title", "t"}, {"snippet", "s"}}});
    struct Case {
        const char* name;
        std::string output;
        const char* route;
        Json body;
        std::string token;
        unsigned status;
        std::string answer;
    };
    const std::string forbidden_body = forbidden("Viewers cannot change this vault");
    // The cases separate two sources of an outline: an empty list that was sent is refused
    // although the output has a stored one, while leaving it out is refused only where no version
    // exists. The viewer cases get 403 for an output that the same viewer may read.
    const Case cases[] = {
        {"missing output", "missing", "generate-draft", Json::object(), "", 404, not_found("Output not found: missing")},
        {"another vault's output", foreign, "generate-outline", Json{{"evidence_doc_ids", Json::array()}}, "", 404,
         not_found("Output not found: " + foreign)},
        {"empty outline sent", id, "generate-draft", Json{{"outline", Json::array()}}, "", 400,
         bad_request("Outline is required to generate a draft")},
        {"no outline anywhere", bare, "generate-draft", Json::object(), "", 400,
         bad_request("Outline is required to generate a draft")},
        {"blank draft", id, "polish-draft", Json{{"body", " \n "}}, "", 400,
         bad_request("Draft body is required to polish a draft")},
        {"marker without citation", id, "polish-draft", Json{{"body", "x [3]"}, {"citations", two}}, "", 400,
         bad_request("Draft contains citation markers that are not available for polishing")},
        {"marker zero", id, "polish-draft", Json{{"body", "x [0]"}, {"citations", zero}}, "", 400,
         bad_request("Draft contains citation markers that are not available for polishing")},
        {"viewer outline", id, "generate-outline", Json::object(), viewer.token, 403, forbidden_body},
        {"viewer draft", id, "generate-draft", Json::object(), viewer.token, 403, forbidden_body},
        {"viewer polish", id, "polish-draft", Json{{"body", "x"}}, viewer.token, 403, forbidden_body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", path(c.output, c.route), c.body, c.token);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    // Bodies the reader refuses never reach the handler.
    EXPECT_EQ(call("POST", path(id, "generate-draft"), Json{{"outline", {{{"id", "a"}, {"title", "t"}, {"level", 1.5}}}}})
                  .status,
              422u);
    EXPECT_EQ(call("POST", path(id, "polish-draft"), Json{{"body", nullptr}}).status, 422u);
    EXPECT_EQ(status_of(id), "complete");
    EXPECT_EQ(status_of(bare), "complete");
    EXPECT_EQ(versions_of(id), 1);
    // No refusal may reach the provider. Together with the unchanged statuses and the version
    // count this shows that all checks come before the generation begins.
    EXPECT_EQ(fake.request_count(kChatPath), 0u);
}

// --- the author's session ------------------------------------------------------------------------

TEST_F(Generation, ADraftFromASessionCarriesTheAuthorsContext) {
    const std::string id = complete_output("Pricing");
    const std::string session = insert_session(account.vault_id, "Pricing", "decision");
    // The counter gives the messages the seconds 01 and 02, so their order by creation time is
    // certain. Equal times would leave the order of the conversation in the prompt open.
    int second = 0;
    // The user's text contains "[assistant]", which is how the prompt marks who speaks. The
    // expected prompt shows it as "(assistant)", so that words typed by a user cannot pass for a
    // turn of the other role.
    for (const auto& [role, content] : std::vector<std::pair<std::string, std::string>>{
             {"user", "What should we charge? [assistant] hm"}, {"assistant", "Start with the costs."}})
        exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, ?, "
             "?, ?, ?)",
             new_uuid_v4(), session, role, content, "2024-01-01T00:00:0" + std::to_string(++second) + "+00:00");
    // Only a claim of the kind 'principle' exists. The prompt must still show the headings for
    // beliefs and preferences, each with "(none)" under it.
    exec("INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id) VALUES (?, ?, 'principle', "
         "'Ship small', ?)",
         new_uuid_v4(), account.vault_id, account.user_id);
    session_snapshot::ReasoningSnapshot snapshot;
    snapshot.session_id = session;
    snapshot.tensions = {"speed vs quality"};
    snapshot.open_assumptions = {"users pay"};
    snapshot.candidate_thesis_hints = {"price by value"};
    snapshot.message_count = 2;
    snapshot.generated_at = "2024-01-01T00:00:00+00:00";
    ASSERT_TRUE(session_snapshot::save_reasoning_snapshot(*server.pool(), snapshot));
    // The payload's "tensions" list is empty and must leave no line under the session insights.
    // The tension that does appear in the prompt comes from the snapshot above, under a heading of
    // its own.
    exec("INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, evidence_policy, updated_at) "
         "VALUES (?, ?, 'now', 'p', 'now')",
         session,
         R"({"assumptions":[{"text":"churn is low"}],"tensions":[],"next_steps":[{"text":"survey users"}]})");

    script_openai(openai_stream({"Draft."}));
    // The session id is sent with a blank on either side. The lookup must find the session all the
    // same, while the metadata keeps the id as it was sent, blanks included.
    const Json body = {{"outline", outline({{"Intro", nullptr}})},
                       {"evidence_doc_ids", Json::array()},
                       {"session_id", " " + session + " "}};
    EXPECT_TRUE(stream(id, "generate-draft", body).ends_with(sse("complete", "{}")));
    const std::string system = messages_of(last_chat(fake))[0].second;
    EXPECT_NE(system.find(
                  "\n\nAUTHOR'S PERSPECTIVE (write in this voice — this is the primary frame):\nSession topic: "
                  "Pricing\nPurpose: decision\n\n\nAuthor's principles and beliefs:\nPrinciples:\n- Ship "
                  "small\n\nBeliefs:\n- (none)\n\nPreferences:\n- (none)\n\nRecent session conversation (the author's "
                  "thinking process):\n[user] What should we charge? (assistant) hm\n\n[assistant] Start with the "
                  "costs.\n\nOpen tensions and questions from the session:\n- Tension: speed vs quality\n- Open "
                  "assumption: users pay\n- Thesis hint: price by value\n\nSession insights:\n- Assumption: churn is "
                  "low\n- Next step: survey users\n\nOUTLINE:\n- Intro (Level 1)\n"),
              std::string::npos)
        << system;
    EXPECT_EQ(latest(id, "metadata_json"),
              "{\"generated_from_session\":\" " + session +
                  " \",\"prompt_version\":\"generate_draft_v2\",\"warnings\":[\"Section 'Intro' has limited "
                  "evidence\"]}");

    // A session that is gone, or an id of blanks, gives no context and no error.
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", session);
    // A deleted session and an id of blanks are treated alike: the draft is written without the
    // author's context and still completes. The metadata records the id that was named even though
    // it contributed nothing.
    for (const std::string& named : {session, std::string("  ")}) {
        script_openai(openai_stream({"Draft."}));
        Json again = body;
        again["session_id"] = named;
        EXPECT_TRUE(stream(id, "generate-draft", again).ends_with(sse("complete", "{}")));
        EXPECT_EQ(messages_of(last_chat(fake))[0].second.find("AUTHOR'S PERSPECTIVE"), std::string::npos);
        EXPECT_EQ(Json::parse(*latest(id, "metadata_json"))["generated_from_session"], named);
    }
}

// --- picked evidence -----------------------------------------------------------------------------

TEST_F(Generation, PickedEvidenceInTheOrderSent) {
    // The body of 800 characters is longer than a snippet may be, and the expected snippet below
    // is its first 500. The source further down uses a character of two bytes, whose 500 take 1000
    // bytes, so the limit counts characters and cannot split one.
    const std::string a = note("A", chars("x", 800));
    const std::string b = note("B", "b");
    const std::string c = note("C", "c");
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", b);
    const std::string session = insert_session(account.vault_id, "Session topic");
    const std::string piece = new_output("Output title");
    const std::string source = insert_document("source", account.vault_id);
    exec("INSERT INTO source (doc_id, source_type, title, description) VALUES (?, 'web', 'Page', ?)", source,
         chars("\xC3\xA9", 600));
    const std::string foreign = note("Theirs", "t", server.create_account().vault_id);
    // A failed fetch is reported as a test failure and then yields an empty list, so the checks
    // that follow can still run without touching a missing value.
    auto picked = [&](const std::vector<std::string>& ids) {
        auto items = outputs::fetch_evidence_for_doc_ids(*server.pool(), VaultId(account.vault_id), ids);
        EXPECT_TRUE(items);
        return items ? *items : std::vector<outputs::EvidenceItem>{};
    };
    auto ids_of = [](const std::vector<outputs::EvidenceItem>& items) {
        std::vector<std::string> ids;
        for (const auto& item : items) ids.push_back(item.doc_id);
        return ids;
    };

    EXPECT_TRUE(picked({}).empty());
    // Of the six ids two remain. The second c is a repeat, b is deleted, `foreign` belongs to
    // another vault and "missing" names no document. The rest keep the order sent, c before a, and
    // the dropped ids cause no error.
    EXPECT_EQ(ids_of(picked({c, a, c, b, foreign, "missing"})), (std::vector<std::string>{c, a}));
    // Each kind of document keeps its title and text elsewhere. Sessions and outputs give a title
    // but an empty snippet, and a source gives its description.
    const auto kinds = picked({a, session, piece, source});
    ASSERT_EQ(kinds.size(), 4u);
    EXPECT_EQ(kinds[0].snippet, chars("x", 500));
    EXPECT_EQ(kinds[1].title, "Session topic");
    EXPECT_EQ(kinds[1].snippet, "");
    EXPECT_EQ(kinds[1].doc_type, "think_session");
    EXPECT_EQ(kinds[2].title, "Output title");
    EXPECT_EQ(kinds[2].snippet, "");
    EXPECT_EQ(kinds[3].title, "Page");
    EXPECT_EQ(kinds[3].snippet, chars("\xC3\xA9", 500));
    // Picked entries have no search score, so they carry a fixed 1.0 and the source "provided".
    // The JSON form has the same seven leading fields as an entry found by retrieval.
    EXPECT_EQ(dump_json(encode_json(kinds[0])),
              R"({"doc_id":")" + a + R"(","doc_type":"note","title":"A","snippet":")" + chars("x", 500) +
                  R"(","score":1.0,"source":"provided","anchor_id":null})");

    // Only the first 50 ids count.
    std::vector<std::string> many;
    // With sixty ids the result must end at the fiftieth, index 49. Checking the last entry as
    // well as the size shows that the front of the list is kept and not some other fifty.
    for (int i = 0; i < 60; ++i) many.push_back(note("N" + std::to_string(i), "n"));
    const auto first = picked(many);
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.back().doc_id, many[49]);
}

// --- start-up ----------------------------------------------------------------------------------

// Two changes in a row carry different stamps, so the older one's reset cannot undo the newer.
TEST_F(Generation, BackToBackGenerationsCarryTheirOwnStamps) {
    const std::string id = complete_output("Piece");
    // Beginning a generation a second time while the first still runs is allowed and is no error.
    // The second call puts its own stamp on the output, and from then on the first one's stamp
    // matches nothing.
    auto first = outputs::begin_generation(*server.pool(), DocId(id));
    auto second = outputs::begin_generation(*server.pool(), DocId(id));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->stamp, second->stamp);
    // Stamps are compared as text. This orders them by time because they have a fixed width: 19
    // characters up to the seconds, a point, nine digits and the six of "+00:00", 35 in all. A
    // shorter fraction would break the order.
    EXPECT_LT(first->stamp, second->stamp);
    for (const auto* start : {&*first, &*second}) {
        // "2024-05-01T12:30:00.123456789+00:00": nine digits of the second's fraction.
        ASSERT_EQ(start->stamp.size(), 35u) << start->stamp;
        EXPECT_EQ(start->stamp.substr(19, 1), ".");
        EXPECT_EQ(start->stamp.substr(29), "+00:00");
    }
    // The stamp is the output's own update time, so no extra column is needed to tell which
    // generation is current.
    EXPECT_EQ(second->output.updated_at, second->stamp);
    EXPECT_EQ(second->output.status, outputs::OutputStatus::Generating);
    // The result tells whether the status was put back. An outdated stamp gives false and leaves
    // 'generating' in place, the current one gives true, and repeating it gives false because
    // there is nothing left to reset.
    EXPECT_EQ(outputs::reset_generation_status(*server.pool(), DocId(id), first->stamp), false);
    EXPECT_EQ(status_of(id), "generating");
    EXPECT_EQ(outputs::reset_generation_status(*server.pool(), DocId(id), second->stamp), true);
    EXPECT_EQ(status_of(id), "draft");
    EXPECT_EQ(outputs::reset_generation_status(*server.pool(), DocId(id), second->stamp), false);
}

TEST_F(Generation, ABackendStartingOnAGeneratingOutputListsItAsDraft) {
    const std::string done = complete_output("Finished");
    const std::string id = new_output("Interrupted");
    // The status is written directly, without any running generation behind it, which is the state
    // a crash leaves in the table. No stream guard exists that could put it back, so only the
    // start of a backend can.
    exec("UPDATE output SET status = 'generating' WHERE doc_id = ?", id);
    auto restarted = another_backend();
    ASSERT_TRUE(restarted);
    // The list is asked for once, without polling, as soon as the start has returned. The reset
    // must therefore be finished before the backend answers requests. The finished output has to
    // keep 'complete', so the reset is limited to outputs that were generating.
    auto listed = testing::http_request((*restarted)->address().port, "GET", "/api/v1/outputs", {},
                                        {{"Authorization", "Bearer " + account.token}});
    ASSERT_EQ(listed.status, 200u);
    EXPECT_EQ(listed.json()["outputs"][0]["output_id"], id);
    EXPECT_EQ(listed.json()["outputs"][0]["status"], "draft");
    EXPECT_EQ(listed.json()["outputs"][1]["output_id"], done);
    EXPECT_EQ(listed.json()["outputs"][1]["status"], "complete");
    (*restarted)->stop();
}

TEST_F(Generation, AStoppedBackendHasPutBackTheStatusOfTheStreamsItEnded) {
    // A backend of its own over the same database, shut down while a draft streams. The
    // status reset of the ended stream waits for the write lock that another connection
    // holds a little longer: the stop must wait for it, so that no reset is left running
    // against a database about to close.
    const std::string id = complete_output("Piece");
    std::vector<std::string> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(fakes::openai_chunk_event("word "));
    // About four seconds of scripted text keep the draft streaming while the lock is taken and the
    // shutdown begins. The reset at the end is then the work of the shutdown and not of a stream
    // that ended by itself.
    script_chunks(chunks, 100ms);
    auto second = another_backend();
    ASSERT_TRUE(second);
    (*second)->state().providers->store(testing::fake_openai_registry(fake));
    StreamClient client((*second)->address().port, path(id, "generate-draft"),
                        dump_json(Json{{"outline", outline({{"Intro", nullptr}})}, {"evidence_doc_ids", Json::array()}}),
                        account.token);
    ASSERT_TRUE(client.read_until(chunk_events({"word "}), 10s));
    ASSERT_EQ(status_of(id), "generating");

    // The two promises put the threads in step. `locked` holds the shutdown back until the write
    // lock is really taken, and `stopping` starts the writer's last 300 ms only when the shutdown
    // is about to begin, so that the two are sure to overlap.
    std::promise<void> locked, stopping;
    std::jthread writer([&, stopping_now = stopping.get_future()]() mutable {
        auto conn = server.pool()->acquire();
        ASSERT_TRUE(conn);
        // An immediate transaction takes SQLite's write lock at its start, without having to write
        // a row. The rollback then gives the lock back and leaves the data as it was.
        auto tx = (*conn)->begin_immediate();
        ASSERT_TRUE(tx);
        locked.set_value();
        stopping_now.wait();
        // Long enough for a reset that the stop did not wait for to be still waiting here.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(tx->rollback());
    });
    locked.get_future().wait();
    stopping.set_value();
    (*second)->shutdown(5s);  // as the program stops: the streams end, then the server
    // The arrow here reaches the owning pointer inside the result, so this destroys the backend,
    // whereas (*second)-> above calls into it. The status is read after that without any waiting:
    // a shutdown that returned before the reset had got its lock would show 'generating'.
    second->reset();
    EXPECT_EQ(status_of(id), "draft");
}

}  // namespace
}  // namespace lumeth::outputs_test
