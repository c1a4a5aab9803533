/*
 * Runs coaching turns through the HTTP API against a fake model provider and hands the tests what
 * came of them. Setup blanks the provider environment and then puts a registry built on the fake
 * into the server, so a turn's model requests can be read back afterwards. Sessions are made
 * through the API, while notes and insights are written straight into the database. A finished
 * turn can be judged from three sides: the events it streamed, the requests the fake recorded, and
 * the message and job rows it left.
 */
#include "turn_fixture.h"

#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/indexing/chunks_store.h"
#include "support/provider_environment.h"

namespace lumeth::session_turn_test {
using testing::without_workers;

// Splits a finished event stream at blank lines and each block at line feeds. A last block without
// its blank line is still read, so a stream that ends early shows the events it got out.
std::vector<SseEvent> parse_events(const std::string& body) {
    std::vector<SseEvent> events;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find("\n\n", start);
        const std::string block = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? body.size() : end + 2;
        SseEvent ev;
        bool any = false;
        std::size_t pos = 0;
        while (pos <= block.size()) {
            const std::size_t nl = block.find('\n', pos);
            const std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (line.rfind("event:", 0) == 0) {
                // Just one blank after the colon belongs to the format. Further ones are kept,
                // since a chunk may begin with a blank: "data:  hi" yields " hi".
                ev.event = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
                any = true;
            } else if (line.rfind("data:", 0) == 0) {
                // Text with line breaks arrives as several data lines in one block; "data: a" and
                // "data: b" join to "a", a line feed and "b".
                if (any && !ev.data.empty()) ev.data += '\n';
                ev.data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
                any = true;
            }
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        // A block with neither field, such as a bare comment line, gives no event and so can't
        // disturb checks on the order of events.
        if (any) events.push_back(std::move(ev));
    }
    return events;
}

// Keeps order and repeats, so a test can compare the whole sequence of a turn.
std::vector<std::string> event_names(const std::vector<SseEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.event);
    return names;
}

TurnFixture::TurnFixture() : ApiFixture(without_workers()) {}

void TurnFixture::SetUp() {
    testing::blank_provider_environment();
    server.state().providers->store(testing::fake_openai_registry(fake));
}

// The environment belongs to the whole process, so leaving it blanked would reach into later
// tests.
void TurnFixture::TearDown() { testing::restore_provider_environment(); }

// Entries in extra are laid over the body, so a "topic" in there replaces the argument. The status
// is only expected, because gtest's fatal asserts can't be used in a function that returns a
// value.
std::string TurnFixture::new_session(const std::string& topic, const Json& extra) const {
    Json body = Json{{"topic", topic}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    auto r = call("POST", "/api/v1/think-sessions", body);
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.json().value("session_id", std::string());
}

// Takes the first event of that name. A null result means either that no such event came or that
// its data was not valid JSON.
Json TurnFixture::Turn::json(const std::string& name) const {
    for (const auto& e : events)
        if (e.event == name) {
            auto parsed = parse_json(e.data);
            return parsed ? *parsed : Json(nullptr);
        }
    return nullptr;
}

// Joins the chunks with nothing between them: "Hel" and "lo" give "Hello".
std::string TurnFixture::Turn::text() const {
    std::string out;
    for (const auto& e : events)
        if (e.event == "chunk") out += e.data;
    return out;
}

// Events are parsed only for status 200. Any other answer leaves events and names empty, and its
// body has to be read as it is.
TurnFixture::Turn TurnFixture::generate(const std::string& session_id, const Json& body,
                                        const std::string& token) const {
    auto r = call("POST", path(session_id, "/generate"), body, token);
    Turn turn;
    turn.status = r.status;
    turn.body = r.body;
    if (r.status == 200) {
        turn.events = parse_events(r.body);
        turn.names = event_names(turn.events);
    }
    return turn;
}

// Writes the document, its version and the note under one doc_id, then indexes the body within the
// call, so the chunks are there on return. An empty vault_id means the account's own vault.
std::string TurnFixture::indexed_note(const std::string& title, const std::string& body, const std::string& note_type,
                                      const std::string& vault_id) const {
    const std::string vault = vault_id.empty() ? account.vault_id : vault_id;
    const std::string doc = new_uuid_v4(), version = new_uuid_v4(), now = now_rfc3339();
    exec("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, 'note', ?, ?)", doc,
         vault, now, now);
    exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
         "language_code) VALUES (?, ?, 1, ?, ?, 'en')",
         version, doc, now, body);
    exec("INSERT INTO note (doc_id, note_type, title, body, source_type) VALUES (?, ?, ?, ?, 'manual')", doc, note_type,
         title, body);
    indexing::ChunkIndexTarget target{doc, version, vault, "note", "en", title};
    auto done = indexing::index_text_chunks(*server.pool(), nullptr, target, body);
    EXPECT_TRUE(done) << (done ? "" : done.error().chain());
    return doc;
}

// Three rows share one doc_id, with no version and no chunks, unlike indexed_note. A given
// updated_at goes into the insight row alone; the document row keeps the current time.
// source_sessions is stored as passed, so the caller supplies the JSON text.
std::string TurnFixture::insight(const std::string& title, const std::string& body, const std::string& origin,
                                 const std::string& status, const std::string& source_sessions,
                                 const std::optional<std::string>& updated_at) const {
    const std::string doc = new_uuid_v4(), now = now_rfc3339();
    exec("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, 'note', ?, ?)", doc,
         account.vault_id, now, now);
    exec("INSERT INTO note (doc_id, note_type, title, body, source_type) VALUES (?, 'insight', ?, ?, 'generated')", doc,
         title, body);
    exec("INSERT INTO insight (doc_id, title, body, status, origin, source_session_ids_json, updated_at) VALUES (?, ?, "
         "?, ?, ?, ?, ?)",
         doc, title, body, status, origin, source_sessions, updated_at.value_or(now));
    return doc;
}

// Together with structured_calls this splits the chat requests in two by their stream flag; a
// request without the flag counts as structured.
std::vector<fakes::RecordedRequest> TurnFixture::stream_calls() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fake.requests_to("/v1/chat/completions"))
        if (r.json().value("stream", false)) out.push_back(std::move(r));
    return out;
}

std::vector<fakes::RecordedRequest> TurnFixture::structured_calls() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fake.requests_to("/v1/chat/completions"))
        if (!r.json().value("stream", false)) out.push_back(std::move(r));
    return out;
}

std::string TurnFixture::system_text(const fakes::RecordedRequest& request) {
    std::string out;
    // The parsed body is held in a local so that it outlives the loop over its messages. The
    // request must have a "messages" key, as reading a const object doesn't add a missing one.
    const Json body = request.json();
    for (const auto& m : body["messages"])
        if (m.value("role", std::string()) == "system") out += m.value("content", std::string()) + "\n\n";
    return out;
}

std::vector<std::pair<std::string, std::string>> TurnFixture::messages_of(const std::string& session_id) const {
    std::vector<std::pair<std::string, std::string>> out;
    const auto n = count("SELECT COUNT(*) FROM think_session_message WHERE session_doc_id = ?", session_id);
    // The count bounds the offsets, so each lookup below finds a row to dereference. Both lookups
    // need the same ordering, or a role would be paired with another row's content; rowid settles
    // equal times.
    for (std::int64_t i = 0; i < n; ++i)
        out.emplace_back(*text("SELECT role FROM think_session_message WHERE session_doc_id = ? ORDER BY created_at, "
                               "rowid LIMIT 1 OFFSET ?",
                               session_id, i),
                         *text("SELECT content FROM think_session_message WHERE session_doc_id = ? ORDER BY "
                               "created_at, rowid LIMIT 1 OFFSET ?",
                               session_id, i));
    return out;
}

// A payload may name the session under either key, so the id is bound twice. A job with both still
// counts once.
std::int64_t TurnFixture::jobs_of(const std::string& type, const std::string& session_id) const {
    return count(
        "SELECT COUNT(*) FROM job WHERE job_type = ? AND (json_extract(payload, '$.data.doc_id') = ? OR "
        "json_extract(payload, '$.data.session_id') = ?)",
        type, session_id, session_id);
}

}  // namespace lumeth::session_turn_test
