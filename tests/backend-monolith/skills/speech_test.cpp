// Speech transcription and realtime voice over HTTP, with the fake OpenAI service behind
// the fixed host: the audio part chosen and how it is sent, every failure row, the body
// limit, and the realtime session request and its answers.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "skills_fixture.h"
#include "support/api_fixture.h"

namespace lumeth::skills_test {
namespace {

using testing::members;
using Strings = std::vector<std::string>;

// Exercises voice input and realtime sessions through the HTTP routes, with the fake service
// giving set or scripted answers. A test uploads a hand-built multipart body or posts JSON, then
// checks the answer to the caller and, where it matters, what reached the service. The calls that
// expect a missing key come before connect_openai, as the key stays in place for the rest of the
// test. The helper here reads an audio fixture as raw bytes and gives an empty string when the
// file can't be opened, so a caller that relies on real audio has to check for that.
std::string recording(const std::string& name) {
    std::ifstream in(std::string(LUMETH_FIXTURES_DIR) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads an upload back as the service saw it, which may differ in name and type from what the
// client sent.
class Speech : public SkillsApi {
protected:
    // The file part of the last transcription the fake received.
    fakes::FormPart sent_file() {
        for (auto& part : fakes::form_parts(fixed->last_request("/v1/audio/transcriptions").value()))
            if (part.name == "file") return part;
        // ADD_FAILURE marks the test as failed and goes on, since the fatal ASSERT macros need a
        // function that returns void; the empty part lets the caller continue.
        ADD_FAILURE() << "no file part";
        return {};
    }
};

TEST_F(Speech, TranscribesTheLastAudioPartAsSent) {
    connect_openai();
    fixed->set_transcription("Hello there", "english");
    const std::string mp3 = recording("speech.mp3");
    // A fixture that failed to load would be empty on both sides of the content comparison below,
    // which would then pass on nothing.
    ASSERT_FALSE(mp3.empty());
    // Both file and audio hold a recording, and the later one is taken.
    const auto answer = upload("/speech/transcribe", multipart_body({{"language", {}, {}, "fr"},
                                                                     {"file", "first.wav", "audio/wav", "RIFF"},
                                                                     {"audio", "talk.mp3", "audio/mpeg", mp3}}));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(members(answer.json()), (Strings{"text", "language", "duration"}));
    EXPECT_EQ(answer.json()["text"], "Hello there");
    EXPECT_EQ(answer.json()["language"], "english");
    // The client called this part audio, but it goes out to the service under the name file.
    EXPECT_EQ(sent_file().filename, "talk.mp3");
    EXPECT_EQ(sent_file().content, mp3);
    EXPECT_EQ(fixed->last_request("/v1/audio/transcriptions")->header("authorization"), "Bearer sk-user");

    // The part is what the client uploads; name and type are what the service must receive for it.
    struct Case {
        Part part;
        std::string name;
        std::string type;
    };
    // A part with no file name and no type becomes audio.webm of type audio/webm, and a codecs
    // parameter is kept. The type audio/x-flac goes out as audio/flac, and speech.opus is renamed
    // speech.ogg with type audio/ogg. An empty recording isn't refused here but sent on with no
    // content.
    const Case cases[] = {
        {{"audio", {}, {}, "raw"}, "audio.webm", "audio/webm"},
        {{"file", "clip.webm", "audio/webm; codecs=opus", "x"}, "clip.webm", "audio/webm; codecs=opus"},
        {{"audio", "speech.flac", "audio/x-flac", recording("speech.flac")}, "speech.flac", "audio/flac"},
        {{"audio", "speech.opus", "audio/opus", recording("speech.opus")}, "speech.ogg", "audio/ogg"},
        {{"audio", "empty.mp3", "audio/mpeg", ""}, "empty.mp3", "audio/mpeg"},
    };
    for (const auto& c : cases) {
        const auto r = upload("/speech/transcribe", multipart_body({c.part}));
        ASSERT_EQ(r.status, 200u) << c.name << " " << r.body;
        const auto part = sent_file();
        EXPECT_EQ(part.filename, c.name);
        EXPECT_EQ(part.content_type, c.type);
        // Only the labels may change on the way: the bytes must arrive as uploaded.
        EXPECT_EQ(part.content, c.part.content);
    }

    // No language and no duration from the service: both null.
    fixed->script("POST", "/v1/audio/transcriptions", fakes::Reply::json(200, Json{{"text", "only"}}));
    const auto bare = upload("/speech/transcribe", multipart_body({{"audio", "a.mp3", "audio/mpeg", "x"}}));
    EXPECT_EQ(bare.body, R"({"text":"only","language":null,"duration":null})");
}

TEST_F(Speech, EveryFailureHasItsAnswer) {
    const std::string audio = multipart_body({{"audio", "a.mp3", "audio/mpeg", "bytes"}});
    // No key anywhere: told so, whatever the body holds.
    const auto keyless = upload("/speech/transcribe", multipart_body({{"other", {}, {}, "x"}}));
    EXPECT_EQ(keyless.status, 400u);
    EXPECT_EQ(error_message(keyless),
              "Bad request: OpenAI API key not configured. Add it in Settings to enable voice transcription. (no key "
              "found for provider 'openai')");

    connect_openai();
    // Takes the reply by value, so a header can be added to it inside the table and the result
    // handed on.
    auto with_header = [](fakes::Reply reply, std::string name, std::string value) {
        reply.headers.emplace_back(std::move(name), std::move(value));
        return reply;
    };
    struct Case {
        std::string label;
        std::string body;
        // Empty in the rows that are refused for the upload itself, where the service has no part
        // in the answer.
        std::optional<fakes::Reply> service;
        unsigned status;
        std::string message;
    };
    // A refusal by the service (401) comes back as 400 with the service's own message, but its 503
    // comes back as 502 with fixed words and none of the HTML. A 429 keeps its status and turns
    // the Retry-After of 20 into the 20 seconds of the message. A 200 without text becomes a 500
    // that gives no reason.
    const Case cases[] = {
        {"broken body", std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"audio\"\r\n\r\nab",
         {}, 400, "Bad request: Failed to read multipart: "},
        {"no audio part", multipart_body({{"language", {}, {}, "en"}}), {}, 400, "Bad request: No audio file provided"},
        {"unsupported type", multipart_body({{"audio", "a.aac", "audio/aac", "x"}}), {}, 415,
         "Unsupported media type: Unsupported audio format: audio/aac"},
        {"service refuses", audio,
         fakes::Reply::json(401, Json{{"error", Json{{"message", "Incorrect API key"}, {"code", "x"}}}}), 400,
         "Bad request: Incorrect API key"},
        {"service down", audio, fakes::Reply::text(503, "<html>down</html>", "text/html"), 502,
         "Bad gateway: Transcription service error. Please try again."},
        {"rate limited", audio, with_header(fakes::Reply::json(429, Json::object()), "Retry-After", "20"), 429,
         "Too many requests: Rate limited, retry after: 20 seconds"},
        {"unreadable answer", audio, fakes::Reply::json(200, Json{{"language", "en"}}), 500,
         "An internal error occurred"},
    };
    for (const auto& c : cases) {
        if (c.service) fixed->script("POST", "/v1/audio/transcriptions", *c.service);
        const auto r = upload("/speech/transcribe", c.body);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        // Only the start is compared, because the multipart failure may go on with details of the
        // parsing.
        EXPECT_TRUE(error_message(r).starts_with(c.message)) << c.label << ": " << error_message(r);
    }
    // JSON sent to the multipart route gives 400, not 415; the 415 in the table is about the type
    // of the audio part.
    const auto not_multipart = api("POST", "/speech/transcribe", Json{{"audio", "x"}});
    EXPECT_EQ(not_multipart.status, 400u);
}

TEST_F(Speech, TheBodyLimitIsTwentyFiveMebibytes) {
    connect_openai();
    // The limit covers the whole body, not just the recording. The framing is therefore measured
    // first with empty content and taken off the limit, so a recording of room bytes makes a body
    // of exactly 25 * 1024 * 1024 = 26,214,400 bytes.
    const std::string frame = multipart_body({{"audio", "a.mp3", "audio/mpeg", ""}});
    const std::size_t room = 26'214'400 - frame.size();
    const auto at_limit = upload("/speech/transcribe", multipart_body({{"audio", "a.mp3", "audio/mpeg", std::string(room, 'a')}}));
    EXPECT_EQ(at_limit.status, 200u) << at_limit.body.substr(0, 200);
    // The largest upload reaches the service whole, not cut short.
    EXPECT_EQ(sent_file().content.size(), room);
    // One byte more makes the body 26,214,401 bytes, the figure that the message quotes.
    const auto over = upload("/speech/transcribe", multipart_body({{"audio", "a.mp3", "audio/mpeg", std::string(room + 1, 'a')}}));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(error_message(over), "Payload too large: Audio file too large: 26214401 bytes (max 26214400 bytes)");
}

class Realtime : public SkillsApi {};

TEST_F(Realtime, SessionsAndTheirFailures) {
    // No key: told so before the voice is looked at.
    const auto keyless = api("POST", "/realtime/session", Json{{"voice", "Coral"}});
    EXPECT_EQ(keyless.status, 400u);
    EXPECT_EQ(error_message(keyless),
              "Bad request: OpenAI API key not configured. Add it in Settings to enable realtime sessions. (no key "
              "found for provider 'openai')");

    connect_openai();
    // A missing voice and a null one both mean the default, coral. The fake's token ends in the
    // voice it was asked for, so the answer shows which one was sent.
    for (const Json& body : {Json::object(), Json{{"voice", nullptr}}}) {
        const auto session = api("POST", "/realtime/session", body);
        ASSERT_EQ(session.status, 200u) << session.body;
        EXPECT_EQ(session.body, R"({"token":"ek_fake_coral"})");
    }
    // This is the request of the null case, the last one run, and it shows the default filled in
    // rather than a null passed on.
    const auto sent = fixed->last_request("/v1/realtime/sessions").value();
    EXPECT_EQ(sent.body, R"({"model":"gpt-realtime-1.5","voice":"coral"})");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-user");
    EXPECT_EQ(api("POST", "/realtime/session", Json{{"voice", "verse"}}).body, R"({"token":"ek_fake_verse"})");

    struct Case {
        Json body;
        std::optional<fakes::Reply> service;
        unsigned status;
        std::string message;
    };
    // Voices are matched with their capitals, so Coral is refused although coral is the default,
    // and an empty string isn't taken as missing. A 401 from the service gives 502 here, where
    // transcription gives 400. The secret in the last row is 2 << 20 = 2,097,152 characters long,
    // and the answer ends as a parse failure.
    const Case cases[] = {
        {Json{{"voice", "Coral"}}, {}, 400, "Bad request: Invalid voice: Coral"},
        {Json{{"voice", ""}}, {}, 400, "Bad request: Invalid voice: "},
        {Json::object(), fakes::Reply::json(401, fakes::openai_error("bad key")), 502,
         "Bad gateway: OpenAI realtime session creation failed with status 401"},
        {Json::object(), fakes::Reply::json(200, Json{{"id", "sess"}}), 502,
         "Bad gateway: Failed to parse OpenAI response: missing field `client_secret`"},
        // An answer far past any session's size is not read to its end.
        {Json::object(), fakes::Reply::json(200, Json{{"client_secret", Json{{"value", std::string(2u << 20, 'k')}}}}),
         502, "Bad gateway: Failed to parse OpenAI response: "},
    };
    for (const auto& c : cases) {
        if (c.service) fixed->script("POST", "/v1/realtime/sessions", *c.service);
        const auto r = api("POST", "/realtime/session", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(error_message(r).starts_with(c.message)) << error_message(r);
    }
    // Further members anywhere are ignored; only the secret goes back.
    fixed->script("POST", "/v1/realtime/sessions",
                  fakes::Reply::json(200, Json{{"client_secret", Json{{"value", "ek_1"}, {"expires_at", 5}}},
                                               {"id", "s"}}));
    EXPECT_EQ(api("POST", "/realtime/session", Json::object()).body, R"({"token":"ek_1"})");
    // A number for voice gets 422, whereas a string that names no known voice gets 400.
    EXPECT_EQ(api("POST", "/realtime/session", Json{{"voice", 3}}).status, 422u);
}

}  // namespace
}  // namespace lumeth::skills_test
