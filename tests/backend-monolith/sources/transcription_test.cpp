// The transcription client against the fake service, the audio job over real recordings
// of every format (made with espeak-ng, sox and ffmpeg), and the YouTube job: captions
// from the fake watch page and caption service, and the audio fallback through a stub
// yt-dlp on the search path (success, failure, hang, no file) and the real ffmpeg.
#include <cstdlib>
#include <optional>
#include <gtest/gtest.h>

#include "extraction_fixture.h"
#include "lumeth/backend/jobs/handlers/source_extract.h"
#include "lumeth/backend/services/whisper.h"
#include "lumeth/backend/services/youtube_captions.h"

namespace lumeth::sources_test {
namespace {

using Transcription = ExtractionFixture;

// The reply is taken by value, so a caller can pass a fresh temporary and get back a changed copy
// while a shared reply stays as it was. The header is appended, not replaced, so a second call
// with the same name would leave two entries.
fakes::Reply with_header(fakes::Reply reply, std::string name, std::string value) {
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
}

// Finds the first form part whose name is "file" and returns it as a copy, so the result outlives
// the list of parts it was found in. Callers take it with value() or the arrow, so check here
// first when a test dies on a missing part.
std::optional<fakes::FormPart> file_part(const fakes::RecordedRequest& request) {
    for (auto& part : fakes::form_parts(request))
        if (part.name == "file") return part;
    return std::nullopt;
}

// --- the client ---------------------------------------------------------------------------

TEST_F(Transcription, ClientChecksFirstThenReadsEveryAnswer) {
    // One client serves the whole test. It holds the key, the model and the byte limit, and the
    // form check further down looks for the first two in what was sent.
    auto client = whisper::new_whisper_client("sk-test", "whisper-1", whisper::kMaxFileBytes);
    // 26'214'401 is one byte over 25 MiB (25 * 1024 * 1024 = 26'214'400). The type is not an audio
    // type either, yet the expected message speaks of the size, which fixes the order: size first,
    // then type.
    auto oversized = whisper::whisper_transcribe(client, std::string(26'214'401, 'x'), "a.mp3", "text/plain");
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().display(), "File too large: 26214401 bytes exceeds 26214400 byte limit");
    EXPECT_EQ(whisper::whisper_transcribe(client, "x", "a.bin", "audio/aac").error().display(),
              "Unsupported audio format: audio/aac");
    // Both refusals above have to come from the client itself. A request in the fake's log would
    // mean a hopeless file had been sent anyway.
    EXPECT_EQ(llm.request_count("/v1/audio/transcriptions"), 0u);

    struct Case {
        fakes::Reply reply;
        std::string display;  // empty: success
    };
    // A 429 carries its Retry-After value into the message, or "unknown" without one. An error
    // body that is not the expected JSON gives a fixed text instead of echoing the page. A 201
    // counts as an error even though it holds a text. Column 17 in the parse error is the closing
    // brace of {"language":"en"}: one brace, ten characters of name, a colon, four of value, then
    // the brace.
    const Case cases[] = {
        {with_header(fakes::Reply::json(429, Json::object()), "Retry-After", "20"), "Rate limited, retry after: 20"},
        {fakes::Reply::json(429, Json::object()), "Rate limited, retry after: unknown"},
        {fakes::Reply::json(401, Json{{"error", Json{{"message", "Incorrect API key"}, {"code", "invalid_api_key"}}}}),
         "API error: 401 - Incorrect API key"},
        {fakes::Reply::text(502, "<html>bad gateway</html>", "text/html"),
         "API error: 502 - Transcription service returned an invalid error response"},
        {fakes::Reply::json(201, Json{{"text", "created"}}),
         "API error: 201 - Transcription service returned an invalid error response"},
        {fakes::Reply::json(200, Json{{"language", "en"}}), "Parse error: missing field `text` at line 1 column 17"},
        {fakes::Reply::json(200, Json{{"text", "only text"}}), ""},
    };
    for (const auto& c : cases) {
        // One scripted reply per round, queued just before the call that uses it, so each answer
        // belongs to its own row.
        llm.script("POST", "/v1/audio/transcriptions", c.reply);
        auto result = whisper::whisper_transcribe(client, fixture_bytes("speech.mp3"), "talk.mp3", "audio/mpeg");
        if (c.display.empty()) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result->text, "only text");
            // Fields the service left out stay absent. They must not turn into an empty string or
            // an empty list, because callers could then not tell "not told" from "told nothing".
            EXPECT_EQ(result->language, std::nullopt);
            EXPECT_EQ(result->segments, std::nullopt);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.display);
        }
    }
    EXPECT_EQ(whisper::WhisperError::rate_limited(20).debug(), "RateLimited { retry_after: Some(20) }");

    // The form: model, response_format and the file, under a name that can travel.
    llm.clear_log();
    // The name holds a quote and a slash, which would break or mislead the form's header. The
    // client sends "audio" plus an extension taken from the type instead: audio/webm gives
    // audio.webm, although the name ended in .mp3. The type itself travels with its codecs
    // parameter.
    ASSERT_TRUE(whisper::whisper_transcribe(client, "abc", "we\"ird/name.mp3", "audio/webm; codecs=opus"));
    const auto sent = llm.last_request("/v1/audio/transcriptions").value();
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
    const auto parts = fakes::form_parts(sent);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "model");
    EXPECT_EQ(parts[0].content, "whisper-1");
    EXPECT_EQ(parts[1].content, "verbose_json");
    EXPECT_EQ(parts[2].filename, "audio.webm");
    EXPECT_EQ(parts[2].content_type, "audio/webm; codecs=opus");
    EXPECT_EQ(parts[2].content, "abc");
}

TEST(WhisperTypes, SupportedTypesAndRetryAfter) {
    // A parameter after the semicolon and blanks around the type are ignored, but letter case is
    // not: AUDIO/MPEG is refused. Near relatives of accepted names are no match either, as
    // audio/x-flac shows.
    const std::pair<std::string, bool> types[] = {
        {"audio/webm;codecs=opus", true}, {" audio/ogg ", true}, {"audio/x-wav", true}, {"video/mp4", true},
        {"AUDIO/MPEG", false},            {"audio/aac", false},  {"audio/x-flac", false}, {"", false},
    };
    for (const auto& [type, supported] : types) EXPECT_EQ(whisper::is_supported_audio_type(type), supported) << type;
    // Only a plain count of seconds is read. The date form that HTTP also allows gives no value,
    // nor does a negative number, nor one that does not fit 64 bits (20 nines is above 2^64 - 1,
    // about 1.8 * 10^19), so an overflow cannot wrap into a short wait.
    const std::pair<std::string, std::optional<std::uint64_t>> waits[] = {
        {"20", 20}, {"+7", 7}, {"0", 0}, {"-1", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [value, seconds] : waits) EXPECT_EQ(whisper::parse_retry_after(value), seconds) << value;
    // The wait is held between bounds: 120 seconds asked becomes 30, 0 becomes 1, and no value at
    // all becomes 2. A service can therefore neither stall a job for minutes nor make it retry
    // without a pause.
    EXPECT_EQ(jobs::rate_limit_wait(120), std::chrono::seconds(30));
    EXPECT_EQ(jobs::rate_limit_wait(0), std::chrono::seconds(1));
    EXPECT_EQ(jobs::rate_limit_wait(std::nullopt), std::chrono::seconds(2));
    EXPECT_EQ(jobs::audio_type_by_extension("talk.MP3"), "audio/mpeg");
    EXPECT_EQ(jobs::audio_type_by_extension("recording"), "application/octet-stream");
}

// --- the audio job ------------------------------------------------------------------------

TEST_F(Transcription, EveryRecordedFormatIsSentUnderASupportedType) {
    set_setting("OPENAI_API_KEY", "sk-openai-test");
    struct Case {
        std::string fixture;
        std::string declared;
        std::optional<std::string> sent_type;  // none: refused before sending
        std::string sent_extension;
    };
    // The sent type follows the content, not the declaration: WAV declared audio/wav goes out as
    // audio/x-wav, and Opus as audio/ogg under an .ogg name. Where the bytes tell nothing, the
    // extension decides, in any letter case. "recording" has neither signature nor extension, and
    // its declared audio/mpeg is not enough to have it sent.
    const Case cases[] = {
        {"speech.mp3", "audio/mpeg", "audio/mpeg", ".mp3"},   {"speech.wav", "audio/wav", "audio/x-wav", ".wav"},
        {"speech.ogg", "audio/ogg", "audio/ogg", ".ogg"},     {"speech.flac", "audio/flac", "audio/flac", ".flac"},
        {"speech.opus", "audio/opus", "audio/ogg", ".ogg"},   {"speech.m4a", "audio/mp4", "audio/m4a", ".m4a"},
        {"speech.webm", "video/webm", "video/webm", ".webm"}, {"clip.aac", "audio/aac", std::nullopt, ""},
        {"clip.mkv", "video/x-matroska", std::nullopt, ""},   {"talk.MP3", "audio/mpeg", "audio/mpeg", ".MP3"},
        {"recording", "audio/mpeg", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        llm.clear_log();
        std::string content;
        // Two formats are given as a few inline bytes with an explicit length instead of a
        // recording, since they are refused before anything is decoded. The two files with plain
        // words match no format, so their names alone settle the type.
        if (c.fixture == "clip.aac") content = std::string("\xFF\xF1\x50\x80\x02\x1F\xFC", 7);
        else if (c.fixture == "clip.mkv") content = std::string("\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska", 16);
        else if (c.fixture == "talk.MP3" || c.fixture == "recording") content = "no signature here";
        else content = fixture_bytes(c.fixture);
        const auto [doc_id, job_id] = upload_source(c.fixture, c.declared, content);
        // The job itself succeeds even for a refused format. The refusal is recorded on the
        // source, so it must be read from the outcome and not from the job's result.
        ASSERT_TRUE(run_job(job_id));
        if (!c.sent_type) {
            EXPECT_EQ(outcome(doc_id).status, "transcription_failed");
            EXPECT_EQ(outcome(doc_id).error, "Audio transcription failed");
            EXPECT_EQ(llm.request_count("/v1/audio/transcriptions"), 0u);
            continue;
        }
        const auto part = file_part(llm.last_request("/v1/audio/transcriptions").value()).value();
        EXPECT_EQ(part.content_type, c.sent_type);
        EXPECT_TRUE(part.filename->ends_with(c.sent_extension)) << *part.filename;
        // The bytes arrive unchanged, so a new name or type never means that the audio was
        // converted.
        EXPECT_EQ(part.content, content);
        EXPECT_EQ(outcome(doc_id).status, "completed");
        EXPECT_EQ(outcome(doc_id).error, std::nullopt);
        // This is the fake's standard answer. Its language is stored as the service words it,
        // "english", without being turned into a two-letter code.
        EXPECT_EQ(latest_text(doc_id), "Hello from the fake transcription");
        EXPECT_EQ(text("SELECT language_code FROM source WHERE doc_id = ?", doc_id), "english");
        EXPECT_EQ(jobs_for("IndexDocument", doc_id), 1);
        EXPECT_EQ(jobs_for("ExtractEntities", doc_id), 1);
    }
}

TEST_F(Transcription, AudioOutcomesAndARetryThatIsNotPaidTwice) {
    struct Case {
        std::string key;
        std::optional<fakes::Reply> reply;
        std::string transcript;
        std::string language;
        std::optional<std::string> status;  // none: the job fails and the status stays queued
        std::optional<std::string> error;   // the source's error, or the job's when it fails
    };
    // The rows part lasting failures from passing ones. A rejected key ends the job normally and
    // marks the source failed, as trying again would not help. A rate limit fails the job and
    // leaves the source queued, so that a later run can still finish it. A transcript of nothing
    // but whitespace is an outcome of its own, without an error.
    const Case cases[] = {
        {"", std::nullopt, "x", "english", "no_api_key",
         "OpenAI key required for transcription: no key found for provider 'openai'"},
        {"sk-o", with_header(fakes::Reply::json(429, Json::object()), "Retry-After", "20"), "x", "english", std::nullopt,
         "Rate limited, retry after: 20"},
        {"sk-o", fakes::Reply::json(401, fakes::openai_error("bad key")), "x", "english", "transcription_failed",
         "Audio transcription failed"},
        {"sk-o", std::nullopt, " \n\t ", "english", "no_speech_detected", std::nullopt},
        {"sk-o", std::nullopt, "Words without a language", "", "completed", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or(c.status.value_or("")));
        set_setting("OPENAI_API_KEY", c.key);
        // Scripts and transcript are set anew in each round, so a reply that one case left unused
        // cannot answer the next.
        llm.clear_scripts();
        llm.set_transcription(c.transcript, c.language);
        if (c.reply) llm.script("POST", "/v1/audio/transcriptions", *c.reply);
        const auto [doc_id, job_id] = upload_source("talk.mp3", "audio/mpeg", fixture_bytes("speech.mp3"));
        auto result = run_job(job_id);
        if (!c.status) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
            EXPECT_EQ(outcome(doc_id).status, "queued");
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(outcome(doc_id).status, c.status);
        EXPECT_EQ(outcome(doc_id).error, c.error);
        if (c.status == "completed") {
            // The completed row is the one without a language, and the column then holds the word
            // "unknown" rather than nothing.
            EXPECT_EQ(text("SELECT language_code FROM source WHERE doc_id = ?", doc_id), "unknown");
        }
        if (c.status == "no_speech_detected") {
            // Silence must not leave an empty version behind, which later steps would take for
            // real text.
            EXPECT_EQ(version_count(doc_id), 0);
        }
    }

    // The same job run again after its text was stored: no second request, no second version.
    set_setting("OPENAI_API_KEY", "sk-o");
    llm.set_transcription("Once only");
    const auto [doc_id, job_id] = upload_source("once.mp3", "audio/mpeg", fixture_bytes("speech.mp3"));
    ASSERT_TRUE(run_job(job_id));
    // The count is taken after the first run because the log still holds the requests of the cases
    // above. What matters is that the second run adds nothing to it.
    const auto sent = llm.request_count("/v1/audio/transcriptions");
    ASSERT_TRUE(run_job(job_id));
    EXPECT_EQ(llm.request_count("/v1/audio/transcriptions"), sent);
    EXPECT_EQ(version_count(doc_id), 1);
}

// --- YouTube ------------------------------------------------------------------------------

TEST(YouTubeCaptions, TrackAddressesElementsAndReferences) {
    auto url = youtube::find_caption_track_url(
        "x \"captionTracks\":\xC2\xA0[ {\"baseUrl\": \"https:\\/\\/www.youtube.com\\/api\\/timedtext?v=a\\u0026lang=de\"}]");
    EXPECT_EQ(url, "https://www.youtube.com/api/timedtext?v=a&lang=de");
    // A page without captionTracks can still name its track in a "timedtext" object, and baseUrl
    // need not be the first member there.
    EXPECT_EQ(youtube::find_caption_track_url("\"timedtext\": {\"x\":1, \"baseUrl\": \"https://y\"}"), "https://y");
    struct Refusal {
        std::string page, display;
    };
    // The fragments are cut off in the middle of an object, so the status has to be found by
    // searching the text, not by parsing it as JSON. A playability refusal is reported in its own
    // words. A page that says nothing falls back to the message about missing tracks.
    const Refusal refusals[] = {
        {"\"playabilityStatus\":{\"status\":\"LOGIN_REQUIRED\"", "Video is private or age-restricted: Video requires login"},
        {"\"playabilityStatus\":{\"status\":\"UNPLAYABLE\"", "Video is private or age-restricted: Video is unplayable"},
        {"<html></html>", "No captions available for video: No caption tracks found in page"},
    };
    for (const auto& r : refusals) EXPECT_EQ(youtube::find_caption_track_url(r.page).error().display(), r.display);

    // Times are seconds in the XML and milliseconds in the result, so 1.5 becomes 1500. A start
    // that is no number counts as 0 and its element stays, while the element with an empty start
    // is dropped, leaving three of four. An unknown attribute does no harm.
    auto transcript = youtube::parse_caption_xml(
        "vid", "<transcript><text start=\"1.5\" dur=\"2\">Hello</text><text start=\"x\" dur=\"1\"></text>"
               "<text start=\"3\" dur=\"1\" extra=\"y\">world</text><text start=\"\" dur=\"1\">skipped</text></transcript>");
    ASSERT_TRUE(transcript);
    ASSERT_EQ(transcript->segments.size(), 3u);
    EXPECT_EQ(transcript->segments[0].start_ms, 1500u);
    EXPECT_EQ(transcript->segments[0].duration_ms, 2000u);
    EXPECT_EQ(transcript->segments[1].start_ms, 0u);
    // There are two blanks because the empty middle segment is joined like the others: "Hello", a
    // blank, nothing, a blank, "world".
    EXPECT_EQ(transcript->full_text, "Hello  world");
    EXPECT_EQ(transcript->language, "en");
    EXPECT_EQ(youtube::parse_caption_xml("vid", "<transcript/>").error().display(), "No captions available for video: vid");

    // Each reference is decoded once: &amp;#39; becomes &#39; and stops there. Unknown names,
    // zero, a surrogate and 1114112 (0x110000, one past the last code point) stay as written. One
    // name can give two code points, as the long one does. Without its semicolon a reference is
    // left alone, though browsers accept &amp that way.
    const std::pair<std::string, std::string> references[] = {
        {"Fish &amp; Chips &#39;n&#x27; more", "Fish & Chips 'n' more"},
        {"&amp;#39;", "&#39;"},
        {"&notaname; &#0; &#xD800; &#1114112;", "&notaname; &#0; &#xD800; &#1114112;"},
        {"&NotNestedGreaterGreater; &eacute;", "\xE2\xAA\xA2\xCC\xB8 \xC3\xA9"},
        {"&amp no semicolon", "&amp no semicolon"},
    };
    for (const auto& [in, out] : references) EXPECT_EQ(youtube::decode_html_references(in), out) << in;
    // The address comes out of a downloaded page, so it is checked before it is fetched. The right
    // path does not help if the scheme is plain http or the host is a foreign one.
    EXPECT_FALSE(youtube::is_fetchable_track_url("http://www.youtube.com/api/timedtext"));
    EXPECT_FALSE(youtube::is_fetchable_track_url("https://evil.example/api/timedtext"));
    EXPECT_TRUE(youtube::is_fetchable_track_url("https://www.youtube.com/api/timedtext?v=1"));
}

// Sets the stage for a whole job: a private temporary directory, a yt-dlp stub found before a real
// one, and helpers that shape the watch page, the caption track and the stub's behaviour. The
// environment belongs to the whole process, so what the constructor changes in TMPDIR the
// destructor has to put back.
class YouTubeJob : public ExtractionFixture {
protected:
    YouTubeJob() {
        // Runs make their directories under the temporary directory; a private one keeps the count ours
        // when other test programs run alongside.
        const char* tmpdir = std::getenv("TMPDIR");
        // Copied at once, since the pointer from getenv may no longer hold after the setenv below.
        // An unset variable is kept apart from an empty one, so the destructor can unset it again.
        saved_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
        setenv("TMPDIR", run_dirs.path().c_str(), 1);
        set_setting("OPENAI_API_KEY", "sk-openai-test");
        put_stubs_first_on_path();
        // The stub writes its arguments one per line, then acts on the mode file. The seventh
        // argument is the output template, after -x, two options with their values and -o. Cutting
        // its ".%(ext)s" turns /tmp/run/vid2.%(ext)s into /tmp/run/vid2, and mode m4a then copies
        // audio.m4a to vid2.m4a. The hanging mode uses exec, so that stopping the stub's process
        // stops the sleep as well.
        write_stub("yt-dlp",
                   "#!/bin/sh\n"
                   "dir=\"$(dirname \"$0\")\"\n"
                   "printf '%s\\n' \"$@\" > \"$dir/yt-dlp.args\"\n"
                   "mode=\"$(cat \"$dir/yt-dlp.mode\")\"\n"
                   "base=\"${7%.%(ext)s}\"\n"
                   "case \"$mode\" in\n"
                   "  fail) echo 'ERROR: [youtube] Video unavailable' >&2; exit 1 ;;\n"
                   "  hang) exec sleep 30 ;;\n"
                   "  none) exit 0 ;;\n"
                   "  *) cp \"$dir/audio.$mode\" \"$base.$mode\" ;;\n"
                   "esac\n");
        // The script reads the mode file on each run, so a mode and its matching sample have to
        // exist before the first job starts.
        stub_mode("m4a");
        write_file(stubs.path() / "audio.m4a", fixture_bytes("speech.m4a"));
    }
    ~YouTubeJob() override {
        if (saved_tmpdir) setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    // A mode other than fail, hang or none is also a file extension: it picks the sample
    // audio.<mode> and names the result, so the sample must be written too.
    void stub_mode(const std::string& mode) const { write_file(stubs.path() / "yt-dlp.mode", mode); }

    void watch_page(const std::string& html, int status = 200) {
        // Page and status are captured by copy because the handler runs later, when the job asks,
        // and the caller's strings may be gone by then.
        tls.route("GET", "/watch", [html, status](const fakes::RecordedRequest&) { return fakes::Reply::text(status, html, "text/html"); });
    }
    void caption_track(const std::string& xml, int status = 200) {
        tls.route("GET", "/api/timedtext",
                  [xml, status](const fakes::RecordedRequest&) { return fakes::Reply::text(status, xml, "text/xml"); });
    }
    static std::string page_with_track(const std::string& url) {
        // The address is pasted in as it stands, so the caller has to escape it as a JSON string
        // would be.
        return "<script>var ytInitialPlayerResponse = {\"captions\":{\"playerCaptionsTracklistRenderer\":{"
               "\"captionTracks\":[{\"baseUrl\":\"" + url + "\",\"languageCode\":\"de\"}]}}};</script>";
    }
    // A YouTube source with its transcript job, as ingestion leaves them.
    std::pair<std::string, std::string> video(const std::string& video_id) {
        const std::string doc_id = seed(SeedSource{.source_type = "video",
                                                   .url = "https://www.youtube.com/watch?v=" + video_id,
                                                   .extraction_status = "processing"});
        const std::string job_id = new_uuid_v4();
        exec("INSERT INTO job (job_id, job_type, status, payload, vault_id) VALUES (?, 'FetchYouTubeTranscript', "
             "'running', ?, ?)",
             job_id, dump_json(Json{{"type", "FetchYouTubeTranscript"}, {"data", Json{{"video_id", video_id}, {"doc_id", doc_id}}}}),
             account.vault_id);
        return {doc_id, job_id};
    }
    // Counts the directories that runs have left. temp_directory_path follows TMPDIR, so this
    // looks into the private directory set by the constructor.
    std::size_t temp_runs() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            if (e.path().filename().string().starts_with("lumeth-youtube-")) ++n;
        return n;
    }

    testing::TempDir run_dirs;
    std::optional<std::string> saved_tmpdir;
};

TEST_F(YouTubeJob, CaptionsAndTheirFailures) {
    struct Case {
        std::string page;
        int page_status;
        std::string track;
        std::optional<std::string> status;  // none: the job fails
        std::optional<std::string> error;
        std::string stored;
    };
    const std::string track_url = "https:\\/\\/www.youtube.com\\/api\\/timedtext?v=vid\\u0026lang=de";
    // "&amp;amp;" loses one layer and is stored as "&amp;", and the two segments are joined by a
    // blank. A missing video is final and is noted on the source. A 503 may pass, so it fails the
    // job and leaves the source in processing for another run.
    const Case cases[] = {
        {page_with_track(track_url), 200, "<text start=\"0\" dur=\"1\">Fish &amp;amp; chips</text><text start=\"1\" dur=\"1\">today</text>",
         "completed", std::nullopt, "Fish &amp; chips today"},
        {page_with_track(track_url), 200, "<text start=\"0\" dur=\"1\"> </text>", "empty_transcript", std::nullopt, ""},
        {"gone", 404, "", "fetch_failed", "Video not found: vid", ""},
        {"busy", 503, "", std::nullopt, "Network error: HTTP 503", ""},
        {"\"playabilityStatus\":{\"status\":\"LOGIN_REQUIRED\"", 200, "", "fetch_failed",
         "Video is private or age-restricted: Video requires login", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or(c.status.value_or("")));
        watch_page(c.page, c.page_status);
        caption_track(c.track);
        // Removes any record of an earlier call, so the check after the run speaks of this run
        // alone. Removing a file that is not there is no error.
        fs::remove(stubs.path() / "yt-dlp.args");
        const auto [doc_id, job_id] = video("vid");
        auto result = run_job(job_id);
        EXPECT_FALSE(fs::exists(stubs.path() / "yt-dlp.args"));  // captions never start the download
        if (!c.status) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
            EXPECT_EQ(outcome(doc_id).status, "processing");
            continue;
        }
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(outcome(doc_id).status, c.status);
        EXPECT_EQ(outcome(doc_id).error, c.error);
        if (c.status == "completed") {
            EXPECT_EQ(latest_text(doc_id), c.stored);
            // The track is announced as German both in the page and in its address, yet "en" is
            // stored: the caption parser sets the language itself.
            EXPECT_EQ(text("SELECT language_code FROM source WHERE doc_id = ?", doc_id), "en");
            const auto sent = tls.last_request("/api/timedtext").value();
            EXPECT_EQ(sent.target, "/api/timedtext?v=vid&lang=de");
            EXPECT_EQ(sent.header("user-agent"), "Mozilla/5.0 (compatible; Lumeth/1.0)");
        }
    }
}

TEST_F(YouTubeJob, TheAudioFallbackAndItsOutcomes) {
    // Long enough for the stubs that finish on a loaded machine; the hanging one is cut.
    extraction::set_timeouts_for_tests(std::nullopt, std::chrono::milliseconds(3000));
    struct Case {
        std::string page;   // the watch page (its track, when it names one, answers 404)
        std::string video_id;
        std::string mode;   // the stub's behaviour; "missing": no yt-dlp on the search path
        std::string status;
        std::optional<std::string> error;
    };
    // The first three rows reach the audio by different roads: no track, a track on a foreign
    // host, and a track that answers 404. Failures of the download tool all end as no_captions,
    // whether it fails, hangs, writes nothing or is absent. An id with characters that do not
    // belong in one is a failure of another kind, with its own status.
    const Case cases[] = {
        {"<html>no tracks</html>", "vid-1_a", "m4a", "completed", std::nullopt},
        {page_with_track("https://evil.example/api/timedtext"), "vid2", "m4a", "completed", std::nullopt},
        {page_with_track("https:\\/\\/www.youtube.com\\/api\\/timedtext?v=gone"), "vid3", "m4a", "completed", std::nullopt},
        {"<html></html>", "vid4", "fail", "no_captions", "Video has no captions available"},
        {"<html></html>", "vid5", "hang", "no_captions", "Video has no captions available"},
        {"<html></html>", "vid6", "none", "no_captions", "Video has no captions available"},
        {"<html></html>", "vid7", "missing", "no_captions", "Video has no captions available"},
        {"<html></html>", "bad id!", "m4a", "transcription_failed", "YouTube audio transcription failed"},
    };
    caption_track("", 404);
    llm.set_transcription("Spoken words");
    const auto before = temp_runs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video_id + " " + c.mode);
        llm.clear_log();
        watch_page(c.page);
        // Done in each round because the "missing" case replaces PATH, and the row after it needs
        // a usable one again.
        put_stubs_first_on_path(c.mode != "missing");
        if (c.mode == "missing") set_setting("PATH", "/nonexistent-dir");
        stub_mode(c.mode);
        const auto [doc_id, job_id] = video(c.video_id);
        ASSERT_TRUE(run_job(job_id));
        EXPECT_EQ(outcome(doc_id).status, c.status);
        EXPECT_EQ(outcome(doc_id).error, c.error);
        if (c.status != "completed") continue;
        EXPECT_EQ(latest_text(doc_id), "Spoken words");
        EXPECT_EQ(text("SELECT language_code FROM source WHERE doc_id = ?", doc_id), "en");  // the default, untouched
        const auto part = file_part(llm.last_request("/v1/audio/transcriptions").value()).value();
        // The tool was asked for mp3 but the stub left an m4a. The job has to take the file that
        // is there and derive name and type from it, not from what it asked for.
        EXPECT_EQ(part.filename, c.video_id + ".m4a");
        EXPECT_EQ(part.content_type, "audio/m4a");
        // With one argument per line, the start and the end fix the options and their order. The
        // run's directory in between differs each time and is left open.
        const std::string args = read_file(stubs.path() / "yt-dlp.args");
        EXPECT_TRUE(args.starts_with("-x\n--audio-format\nmp3\n--audio-quality\n5\n-o\n")) << args;
        EXPECT_TRUE(args.ends_with("/" + c.video_id + ".%(ext)s\nhttps://www.youtube.com/watch?v=" + c.video_id + "\n"))
            << args;
    }
    EXPECT_EQ(temp_runs(), before);  // every run's directory is gone
}

// A WAV file of `bytes` bytes of silence (8 kHz, mono, 16-bit).
std::string silent_wav(std::size_t bytes) {
    const std::uint32_t data = static_cast<std::uint32_t>(bytes - 44);
    // Lowest byte first, as WAV wants it. Building the string from a list of characters keeps zero
    // bytes, where a C string would end at the first one.
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::string wav = "RIFF" + le32(data + 36) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) +
                      le16(2) + le16(16) + "data" + le32(data);
    wav.resize(bytes, '\0');
    return wav;
}

TEST_F(YouTubeJob, LongAudioIsCutByFfmpegAndAFailedPieceIsLeftOut) {
    watch_page("<html></html>");
    // The file is above the 26'214'400 byte limit, so it must be cut. Its 26'230'357 data bytes at
    // 16000 a second last about 1639 seconds, which makes pieces of 600, 600 and about 439
    // seconds.
    write_file(stubs.path() / "audio.wav", silent_wav(26'214'401 + 16'000));
    stub_mode("wav");
    // Three pieces of 600 s: the middle one fails on every attempt.
    llm.script("POST", "/v1/audio/transcriptions", fakes::Reply::json(200, fakes::openai_transcription("first")));
    llm.script("POST", "/v1/audio/transcriptions", fakes::Reply::json(500, fakes::openai_error("broken")));
    llm.script("POST", "/v1/audio/transcriptions", fakes::Reply::json(200, fakes::openai_transcription("last")));
    const auto [doc_id, job_id] = video("longvid");
    ASSERT_TRUE(run_job(job_id));
    EXPECT_EQ(outcome(doc_id).status, "completed");
    EXPECT_EQ(latest_text(doc_id), "first last");
    const auto requests = llm.requests_to("/v1/audio/transcriptions");
    ASSERT_EQ(requests.size(), 3u);
    // Pieces are numbered from 000 and sent in order. The last keeps its own number 002, although
    // the one before it failed.
    EXPECT_EQ(file_part(requests[0])->filename, "longvid_chunk_000.wav");
    EXPECT_EQ(file_part(requests[2])->filename, "longvid_chunk_002.wav");
    EXPECT_EQ(file_part(requests[0])->content_type, "audio/wav");

    // Without ffmpeg the long file cannot be cut; a short one is still sent whole.
    write_stub("ffmpeg", "#!/bin/sh\nexit 1\n");
    const auto uncut = video("longvid2");
    ASSERT_TRUE(run_job(uncut.second));
    EXPECT_EQ(outcome(uncut.first).status, "transcription_failed");
    // Exactly at the limit, one byte less than would need cutting, so the failing ffmpeg does not
    // matter.
    write_file(stubs.path() / "audio.wav", silent_wav(26'214'400));
    llm.set_transcription("whole");
    const auto whole = video("shortvid");
    ASSERT_TRUE(run_job(whole.second));
    EXPECT_EQ(latest_text(whole.first), "whole");
}

}  // namespace
}  // namespace lumeth::sources_test
