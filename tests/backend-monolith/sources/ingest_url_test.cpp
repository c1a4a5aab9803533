// POST /api/v1/sources/ingest/url over real HTTP: pages read from a fake web server
// through the test resolver and connection seams, the host check's refusals, redirects,
// posts on X through a fake oEmbed endpoint, YouTube links, and the reuse of a source of
// the same address.
#include <gtest/gtest.h>

#include <cstdlib>

#include "web_fixture.h"

namespace lumeth::sources_test {
namespace {

using WebIngest = WebFixture;

// The checks run from the answer to the rows and then to the recorded request. The answer carries
// just the page's short description, while the description column holds the whole extracted text,
// so the two are compared apart.
TEST_F(WebIngest, StoresAnArticleAndQueuesItsJobs) {
    page("/story", article_page("Floods Reach the Lower Valley Towns", "The river rose overnight."));
    auto r = ingest("  http://news.fake.test/story#top  ");
    ASSERT_EQ(r.status, 201) << r.body;
    const Json body = parse_json(r.body).value();
    // Vectors compare by length and position, so an extra member fails this check just as a
    // missing one does.
    EXPECT_EQ(members(body), (std::vector<std::string>{"source_id", "title", "description", "extraction_status",
                                                        "extraction_error", "job_id"}));
    const std::string id = body["source_id"].get<std::string>();
    EXPECT_EQ(body["title"], "Floods Reach the Lower Valley Towns");
    EXPECT_EQ(body["description"], "The river rose overnight.");
    EXPECT_EQ(body["extraction_status"], "processing");
    EXPECT_TRUE(body["extraction_error"].is_null());
    EXPECT_EQ(job_types_for(id), (std::vector<std::string>{"IndexDocument", "ExtractEntities"}));
    // Two jobs are queued but the answer names one. Finding the IndexDocument row by the doc_id in
    // its payload shows which of the two the id must belong to.
    EXPECT_EQ(text("SELECT job_id FROM job WHERE job_type = 'IndexDocument' AND json_extract(payload, '$.data.doc_id') = ?", id),
              body["job_id"].get<std::string>());

    EXPECT_EQ(text("SELECT source_type FROM source WHERE doc_id = ?", id), "web");
    EXPECT_EQ(text("SELECT url FROM source WHERE doc_id = ?", id), "http://news.fake.test/story");
    EXPECT_EQ(text("SELECT language_code FROM source WHERE doc_id = ?", id), "en");
    // A NULL column becomes an empty string here, so the checks below report a mismatch instead of
    // throwing on an empty optional. The stored text is the page's description, a blank line, then
    // the article's own text.
    const auto stored = text("SELECT description FROM source WHERE doc_id = ?", id).value_or("");
    EXPECT_TRUE(stored.starts_with("The river rose overnight.\n\nThe river rose slowly")) << stored;
    EXPECT_NE(stored.find("paragraph 6."), std::string::npos);
    EXPECT_EQ(stored.find("newsletter"), std::string::npos);
    // A first ingest writes no version row, as its text lives in source.description. A refresh of
    // a source that already has versions behaves otherwise, as RefreshesAFailedSourceInPlace
    // checks.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 0);
    EXPECT_EQ(text("SELECT doc_type FROM document WHERE doc_id = ?", id), "source");

    // The page was asked for like a browser asks.
    auto request = web.last_request("/story");
    // The lines below dereference the optional, so the test must stop here if the page was never
    // requested.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("User-Agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36");
    EXPECT_EQ(request->header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(request->header("Accept-Language"), "en-US,en;q=0.9,ko;q=0.8");
    // The header must carry the name from the address without a port, although the connection
    // itself ends at the fake server.
    EXPECT_EQ(request->header("Host"), "news.fake.test");
}

// A proxy would connect to a name of its own choosing: pages and the oEmbed lookup never
// use one, whatever the environment names.
TEST_F(WebIngest, IgnoresEnvironmentProxies) {
    // Clients differ in whether they read the lower-case or the upper-case spelling, so both are
    // set for each variable.
    const char* const variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    // The last argument overwrites a value already in the environment. A client that obeyed one of
    // these would turn to port 9 on the loopback address instead of the fake servers.
    for (const char* name : variables) setenv(name, "http://127.0.0.1:9", 1);
    page("/story", article_page("Floods Reach the Lower Valley Towns", "The river rose overnight."));
    tls.script("GET", "/oembed", fakes::Reply::json(200, Json{{"author_name", "amy"}, {"html", "<p>Hello</p>"}}));
    const auto page_answer = ingest("http://news.fake.test/story");
    const auto post_answer = ingest("https://x.com/amy/status/1");
    // The environment belongs to the whole process, so the variables are removed before the
    // answers are parsed: value() on an unreadable body could otherwise leave them set for later
    // tests.
    for (const char* name : variables) unsetenv(name);
    EXPECT_EQ(parse_json(page_answer.body).value()["extraction_status"], "processing") << page_answer.body;
    EXPECT_EQ(parse_json(post_answer.body).value()["extraction_status"], "processing") << post_answer.body;
    // One request at each fake server shows that the page and the oEmbed answer were both fetched
    // directly.
    EXPECT_EQ(web.request_count("/story"), 1u);
    EXPECT_EQ(tls.request_count("/oembed"), 1u);
}

TEST_F(WebIngest, RequestChecks) {
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"", "URL is required"},
        {" \t ", "URL is required"},
        {"HTTPS://news.fake.test/", "Invalid URL format"},
        {"ftp://news.fake.test/", "Invalid URL format"},
        {"news.fake.test/story", "Invalid URL format"},
    };
    for (const auto& c : cases) {
        auto r = ingest(c.url);
        EXPECT_EQ(r.status, 400) << c.url;
        EXPECT_EQ(r.body, error_body(AppError::bad_request(c.message))) << c.url;
    }
    // A body without the url member is a 422, unlike an empty url, which gets the 400 of the table
    // above.
    EXPECT_EQ(call("POST", "/api/v1/sources/ingest/url", Json{{"project_id", "x"}}).status, 422);
    // The address is a valid one, so the 403 can come from nothing but the viewer's role.
    auto viewer = ingest("http://news.fake.test/story", std::nullopt, member_token("viewer"));
    EXPECT_EQ(viewer.status, 403) << viewer.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM source"), 0);
}

// A host refused in the request itself is a 400 and stores nothing. The Redirects test shows the
// other outcome: the same kind of host met during the fetch gives a 201 and a failed source.
TEST_F(WebIngest, HostCheckRefusals) {
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"http://exa mple.com/", "Invalid URL format"},
        {"http://[::1/", "Invalid URL format"},
        {"http://metadata.google.internal/computeMetadata/v1/", "Cloud metadata endpoints not allowed"},
        {"http://169.254.169.254/latest/meta-data/", "Cloud metadata endpoints not allowed"},
        {"http://localhost:8080/", "Local/internal hosts not allowed"},
        {"http://printer.local/", "Local/internal hosts not allowed"},
        {"http://db.corp.internal/", "Local/internal hosts not allowed"},
        {"http://127.0.0.1/", "Private/local IP addresses not allowed"},
        {"http://2130706433/", "Private/local IP addresses not allowed"},
        {"http://0x7f.1/", "Private/local IP addresses not allowed"},
        {"http://10.1.2.3/", "Private/local IP addresses not allowed"},
        {"http://192.168.0.1/", "Private/local IP addresses not allowed"},
        {"http://100.64.0.1/", "Private/local IP addresses not allowed"},
        {"http://0.0.0.0/", "Private/local IP addresses not allowed"},
        {"http://[::1]/", "URL resolves to private/internal IP address"},
        {"http://[::ffff:10.0.0.1]/", "URL resolves to private/internal IP address"},
        {"http://[fe80::1]/", "URL resolves to private/internal IP address"},
        {"http://private.fake.test/", "URL resolves to private/internal IP address"},
        {"http://mixed.fake.test/", "URL resolves to private/internal IP address"},
        {"http://nowhere.fake.test/", "Failed to resolve hostname"},
        {"http://empty.fake.test/", "Hostname does not resolve to any address"},
        {"http://broken.fake.test/", "URL hostname validation failed: resolver crashed"},
        {"http://slow.fake.test/", "URL hostname validation timed out"},
    };
    for (const auto& c : cases) {
        auto r = ingest(c.url);
        EXPECT_EQ(r.status, 400) << c.url;
        EXPECT_EQ(r.body, error_body(AppError::bad_request(c.message))) << c.url;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM source"), 0);
    // The refusal must come before any connection: a check made after fetching would pass the
    // status checks above but leave a request here.
    EXPECT_EQ(web.requests().size(), 0u);
}

// Routes are registered by path alone, so the host names in the addresses can change from hop to
// hop while the same fake server answers.
TEST_F(WebIngest, Redirects) {
    page("/final", article_page("Where the Redirects End Up Today", ""));
    // Ten hops, the last a relative reference, then the page.
    for (int i = 1; i <= 10; ++i)
        redirect("/r" + std::to_string(i), i == 10 ? "final" : "http://hop.fake.test/r" + std::to_string(i + 1),
                 i % 2 ? 301 : 307);
    auto r = ingest("http://news.fake.test/r1");
    ASSERT_EQ(r.status, 201) << r.body;
    Json body = parse_json(r.body).value();
    EXPECT_EQ(body["extraction_status"], "processing");
    EXPECT_EQ(body["title"], "Where the Redirects End Up Today");
    EXPECT_EQ(web.request_count("/final"), 1u);

    struct Case {
        std::string start;
        std::string why;
    };
    // This adds one hop in front of the chain that just succeeded, so the redirect from /r10 to
    // the page becomes the eleventh.
    redirect("/eleven", "/r1");                                                   // 11 redirects in all
    // The address uses the fake server's real port, so a fetch that skipped the check on redirect
    // targets would really reach /final and raise its count.
    redirect("/loopback", "http://127.0.0.1:" + std::to_string(web.port()) + "/final");
    redirect("/private", "http://private.fake.test/final");
    redirect("/nowhere", "http://nowhere.fake.test/final");
    redirect("/bad-location", "http://hop.fake.test/fin\xC3\xA9");
    redirect("/no-location", "");
    const Case cases[] = {
        {"http://other.fake.test/eleven", "an eleventh redirect"},
        {"http://other.fake.test/loopback", "a redirect to the loopback address"},
        {"http://other.fake.test/private", "a redirect to a private host"},
        {"http://other.fake.test/nowhere", "a redirect to a host that does not resolve"},
        {"http://other.fake.test/bad-location", "a Location with a byte outside visible ASCII"},
        {"http://other.fake.test/no-location", "an empty Location"},
    };
    for (const auto& c : cases) {
        // The successful chain has already fetched /final once, so each case compares with the
        // count before it and not with zero.
        const auto before = web.request_count("/final");
        auto refused = ingest(c.start);
        // The starting address passes the host check, so the request succeeds and the source is
        // kept; the trouble on the way shows just in its status and error.
        ASSERT_EQ(refused.status, 201) << c.why << ": " << refused.body;
        body = parse_json(refused.body).value();
        EXPECT_EQ(body["extraction_status"], "failed") << c.why;
        EXPECT_EQ(body["extraction_error"], "Unable to extract readable content from URL") << c.why;
        EXPECT_TRUE(body["job_id"].is_null()) << c.why;
        EXPECT_EQ(web.request_count("/final"), before) << c.why;
        const std::string id = body["source_id"].get<std::string>();
        EXPECT_TRUE(job_types_for(id).empty()) << c.why;
        // The source row exists, so an empty optional here means its language_code is NULL: no
        // language is recorded when nothing was read.
        EXPECT_FALSE(text("SELECT language_code FROM source WHERE doc_id = ?", id)) << c.why;
    }
}

TEST_F(WebIngest, UnreadablePagesAreStoredFailed) {
    web.route("GET", "/pdf", [](const fakes::RecordedRequest&) { return fakes::Reply::text(200, "%PDF-1.7", "application/pdf"); });
    web.route("GET", "/gone", [](const fakes::RecordedRequest&) { return fakes::Reply::text(404, "<html>gone</html>", "text/html"); });
    page("/only-title", "<html><head><title>Just a Title</title></head><body><p>short</p></body></html>");
    struct Case {
        std::string path;
        std::string status;
        std::optional<std::string> title;
    };
    // A title is enough for "processing" and both jobs, even when the body has too little text to
    // keep. A PDF and a 404 fail although the server answered, and the HTML sent with the 404 is
    // not used.
    const Case cases[] = {
        {"/pdf", "failed", std::nullopt},
        {"/gone", "failed", std::nullopt},
        {"/only-title", "processing", "Just a Title"},
    };
    for (const auto& c : cases) {
        auto r = ingest("http://blog.fake.test" + c.path);
        ASSERT_EQ(r.status, 201) << c.path;
        const Json body = parse_json(r.body).value();
        const std::string id = body["source_id"].get<std::string>();
        EXPECT_EQ(body["extraction_status"], c.status) << c.path;
        // JSON null is mapped to an empty optional so that a missing title and a wrong title can
        // both be compared with the table.
        EXPECT_EQ(body["title"].is_null() ? std::nullopt : std::optional<std::string>(body["title"]), c.title) << c.path;
        EXPECT_EQ(job_types_for(id).size(), c.status == "processing" ? 2u : 0u) << c.path;
        if (c.title) {
            // The word "short" in the page's body is not stored as text: the description column
            // stays NULL.
            EXPECT_FALSE(text("SELECT description FROM source WHERE doc_id = ?", id)) << c.path;
        }
    }
}

// One element with 100,000 attributes (a 1.4 MB page) would take the parser minutes: the
// page is read as its tag-stripped text, and the request answers at once.
TEST_F(WebIngest, APageWithTooManyAttributesIsReadAsItsText) {
    std::string html = "<html><head><title>Crowded Page</title></head><body><div";
    // Each attribute gets its own name, data-a0 to data-a99999, so none of them repeats another.
    for (int i = 0; i < 100'000; ++i) html += " data-a" + std::to_string(i) + "=\"x\"";
    html += "><p>The river rose slowly through the night, and by morning the low fields were under water.</p>"
            "<p>The towns downstream opened their shelters &amp; schools before noon.</p></div></body></html>";
    page("/crowded", html);
    auto r = ingest("http://news.fake.test/crowded");
    ASSERT_EQ(r.status, 201) << r.body;
    const Json body = parse_json(r.body).value();
    EXPECT_EQ(body["title"], "Crowded Page");
    EXPECT_EQ(body["extraction_status"], "processing");
    const std::string id = body["source_id"].get<std::string>();
    // Comparing the whole text proves that no attribute leaks into it. The title is part of the
    // stripped text, tags between blocks leave a single space, and "&amp;" is decoded to "&".
    EXPECT_EQ(text("SELECT description FROM source WHERE doc_id = ?", id),
              "Crowded Page The river rose slowly through the night, and by morning the low fields were under water. "
              "The towns downstream opened their shelters & schools before noon.");
    EXPECT_EQ(job_types_for(id), (std::vector<std::string>{"IndexDocument", "ExtractEntities"}));
}

TEST_F(WebIngest, ReusesTheSourceOfTheSameAddress) {
    page("/story", article_page("Floods Reach the Lower Valley Towns", "The river rose overnight."));
    page("/Story", article_page("A Different Page With Capitals", "Another page."));
    const Json first = parse_json(ingest("http://news.fake.test/story").body).value();
    const std::string id = first["source_id"].get<std::string>();

    struct Case {
        std::string url;
        bool same_source;
    };
    // Addresses are compared in a normal form: the fragment is dropped, the host is lower-cased
    // and port 80 is left out for http, but the path keeps its case.
    const Case cases[] = {
        {"http://news.fake.test/story#comments", true},
        {"http://NEWS.Fake.Test:80/story", true},
        {"http://news.fake.test/Story", false},  // another path is another page
    };
    for (const auto& c : cases) {
        // The old date is set again on each pass, so that every reuse has to move updated_at by
        // itself.
        exec("UPDATE document SET updated_at = '2000-01-01T00:00:00Z' WHERE doc_id = ?", id);
        auto r = ingest(c.url);
        ASSERT_EQ(r.status, 201) << c.url;
        const Json body = parse_json(r.body).value();
        EXPECT_EQ(body["source_id"] == id, c.same_source) << c.url;
        if (c.same_source) {
            // A reuse queues nothing, so there is no job to name, and the status is the stored
            // one.
            EXPECT_TRUE(body["job_id"].is_null()) << c.url;
            EXPECT_EQ(body["extraction_status"], "processing");
            EXPECT_NE(text("SELECT updated_at FROM document WHERE doc_id = ?", id), "2000-01-01T00:00:00Z") << c.url;
        }
    }
    // Of the four ingests so far the first fetched /story, the two reuses fetched nothing and the
    // last one read /Story.
    EXPECT_EQ(web.request_count("/story"), 1u);
    EXPECT_EQ(job_types_for(id).size(), 2u);

    // A stored NULL status reads as completed; a deleted source is not found.
    exec("UPDATE source SET extraction_status = NULL WHERE doc_id = ?", id);
    EXPECT_EQ(parse_json(ingest("http://news.fake.test/story").body).value()["extraction_status"], "completed");
    exec("UPDATE document SET deleted_at = '2024-01-01T00:00:00Z' WHERE doc_id = ?", id);
    // Deleting sets deleted_at and leaves the row in place, so the lookup has to skip it and make
    // a new source for the same address.
    EXPECT_NE(parse_json(ingest("http://news.fake.test/story").body).value()["source_id"], id);
}

TEST_F(WebIngest, RefreshesAFailedSourceInPlace) {
    exec("INSERT INTO project (project_id, vault_id, name) VALUES ('p-old', ?, 'Old'), ('p-new', ?, 'New')",
         account.vault_id, account.vault_id);
    // The middle value has blanks and mixed case: the stored status is trimmed and lower-cased
    // before it is judged. A status ending in "_failed" counts as failed too.
    for (const char* status : {"failed", " FETCH_failed ", "transcription_failed"}) {
        const std::string id = seed({.source_type = "web", .url = "http://news.fake.test/later",
                                     .extraction_status = std::string(status), .project_id = "p-old"});
        page("/later", article_page("The Page That Came Back Later On", "Back again."));
        // The request names p-new while the source sits in p-old. A refresh renews the content and
        // leaves the project as it was.
        auto r = ingest("http://news.fake.test/later", "p-new");
        ASSERT_EQ(r.status, 201) << r.body;
        const Json body = parse_json(r.body).value();
        EXPECT_EQ(body["source_id"], id) << status;
        EXPECT_EQ(body["extraction_status"], "processing");
        EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", id), "p-old");
        EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", id), "The Page That Came Back Later On");
        EXPECT_EQ(job_types_for(id), (std::vector<std::string>{"IndexDocument", "ExtractEntities"}));
        // All passes use the same address. Without this the next pass could find this source, now
        // "processing", instead of the failed one it seeds.
        exec("UPDATE document SET deleted_at = '2024-01-01T00:00:00Z' WHERE doc_id = ?", id);
    }
    // A failed source that kept the text of an earlier fetch gets the fresh text as its
    // newest version, which is what the indexing job reads.
    const std::string fetched_before = seed({.source_type = "web", .url = "http://news.fake.test/later",
                                            .extraction_status = "failed"});
    exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, normalized_text_ref) VALUES "
         "('v-old', ?, 1, 'Old text.')",
         fetched_before);
    ASSERT_EQ(ingest("http://news.fake.test/later").status, 201);
    // Version 1 holds "Old text.", so finding "Back again." in the highest version shows that a
    // newer one was added. With no row at all, the empty string fails the check.
    EXPECT_NE(text("SELECT normalized_text_ref FROM document_version WHERE doc_id = ? ORDER BY version_number DESC "
                   "LIMIT 1",
                   fetched_before)
                  .value_or("")
                  .find("Back again."),
              std::string::npos);
    // The project is checked before the lookup, even for an address that is already a source.
    seed({.source_type = "web", .url = "http://news.fake.test/kept", .extraction_status = "completed"});
    // A completed source would be reused with a 201, so the 404 shows that the project check ran
    // first.
    auto missing = ingest("http://news.fake.test/kept", "no-such-project");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error_body(AppError::not_found("Project not found: no-such-project")));
}

TEST_F(WebIngest, PostsOnXThroughOembed) {
    struct Case {
        std::string name;
        fakes::Reply reply;
        std::string status;
        std::optional<std::string> title;
        std::optional<std::string> stored;
    };
    const std::string post = "https://x.com/someone/status/12345?s=20#frag";
    // This answer is a usable post. If the 302 below were followed, its case would end as
    // "processing" instead of "failed".
    tls.route("GET", "/elsewhere", [](const fakes::RecordedRequest&) {
        return fakes::Reply::json(200, Json{{"author_name", "moved"}, {"html", "<p>Moved</p>"}});
    });
    fakes::Reply redirect_reply;
    redirect_reply.status = 302;
    redirect_reply.headers = {{"Location", "https://publish.twitter.com/elsewhere"}};
    // The outcome hangs on the html member and not on the HTTP status: the 404 with one is used,
    // the 200 without one fails. The title is "@" and the author, or "@unknown". The text is the
    // html without tags and with entities decoded, so "Tom &amp; Jerry &lt;3" becomes "Tom & Jerry
    // <3"; if nothing is left, a line with the author and the full address stands in. In the last
    // case the html alone is 10,485,760 bytes, so the JSON around it takes the answer past 10 MiB.
    const Case cases[] = {
        {"a post", fakes::Reply::json(200, Json{{"author_name", "Some One"}, {"html", "<blockquote><p>Tom &amp; Jerry &lt;3</p></blockquote>"}}),
         "processing", "@Some One", "Tom & Jerry <3"},
        {"no author", fakes::Reply::json(200, Json{{"html", "<p>Words</p>"}}), "processing", "@unknown", "Words"},
        {"only tags", fakes::Reply::json(200, Json{{"author_name", "amy"}, {"html", "<p><a></a></p>"}}), "processing",
         "@amy", "Tweet by @amy: " + post},
        {"error status with an html member", fakes::Reply::json(404, Json{{"author_name", "bo"}, {"html", "<p>Still used</p>"}}),
         "processing", "@bo", "Still used"},
        {"no html member", fakes::Reply::json(200, Json{{"author_name", "cy"}}), "failed", std::nullopt, std::nullopt},
        {"not JSON", fakes::Reply::text(200, "<html>nope</html>", "text/html"), "failed", std::nullopt, std::nullopt},
        {"a redirect is not followed", redirect_reply, "failed", std::nullopt, std::nullopt},
        {"an answer over 10 MiB", fakes::Reply::json(200, Json{{"author_name", "big"}, {"html", std::string(10 * 1024 * 1024, 'a')}}),
         "failed", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        tls.script("GET", "/oembed", c.reply);
        auto r = ingest(post);
        ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
        const Json body = parse_json(r.body).value();
        const std::string id = body["source_id"].get<std::string>();
        EXPECT_EQ(body["extraction_status"], c.status) << c.name;
        // The answer leaves the description null even for a post that was read; its text is found
        // in the column checked below.
        EXPECT_TRUE(body["description"].is_null()) << c.name;
        EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", id), c.title) << c.name;
        EXPECT_EQ(text("SELECT description FROM source WHERE doc_id = ?", id), c.stored) << c.name;
        EXPECT_EQ(text("SELECT source_type FROM source WHERE doc_id = ?", id), "web") << c.name;
        auto request = tls.last_request("/oembed");
        ASSERT_TRUE(request) << c.name;
        // The post's address travels fully encoded, its fragment included. A bare "#" would end
        // the query there, and omit_script would be lost with it.
        EXPECT_EQ(request->target,
                  "/oembed?url=https%3A%2F%2Fx.com%2Fsomeone%2Fstatus%2F12345%3Fs%3D20%23frag&omit_script=true");
        // The next case must fetch again: leave this one behind.
        exec("UPDATE document SET deleted_at = '2024-01-01T00:00:00Z' WHERE doc_id = ?", id);
    }
    EXPECT_EQ(web.requests().size(), 0u);
    EXPECT_EQ(tls.request_count("/elsewhere"), 0u);
}

// The document, the source and its jobs commit together: a job that cannot be queued
// leaves no source behind.
TEST_F(WebIngest, AFailedEnqueueLeavesNothing) {
    page("/story", article_page("Floods Reach the Lower Valley Towns", "The river rose overnight."));
    // The trigger stays for the rest of the test, so it also stops the reprocess request further
    // down.
    exec("CREATE TRIGGER refuse_jobs BEFORE INSERT ON job BEGIN SELECT RAISE(ABORT, 'no jobs today'); END");
    auto r = ingest("http://news.fake.test/story");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM source"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document"), 0);

    // The seeded title and text differ from what /story serves, so any part of a reprocess that
    // outlived the failed job insert would show in the checks that follow.
    const std::string id = seed({.source_type = "web", .title = "Kept", .url = "http://news.fake.test/story",
                                 .extraction_status = "completed", .versions = {"Old text"}});
    r = call("POST", "/api/v1/sources/" + id + "/reprocess");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", id), "Kept");
    EXPECT_EQ(text("SELECT extraction_status FROM source WHERE doc_id = ?", id), "completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 1);
}

TEST_F(WebIngest, YouTubeLinks) {
    tls.route("GET", "/watch", [](const fakes::RecordedRequest&) {
        return fakes::Reply::text(200,
                                  "<html><head><title>A Video - YouTube</title><meta name=\"description\" "
                                  "content=\"Enjoy the video.\"></head><body></body></html>",
                                  "text/html");
    });
    // The id is taken from the v parameter alone; "&t=42" must not end up in the marker or the
    // job.
    auto r = ingest("https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42");
    ASSERT_EQ(r.status, 201) << r.body;
    Json body = parse_json(r.body).value();
    std::string id = body["source_id"].get<std::string>();
    EXPECT_EQ(body["description"], "Enjoy the video.");
    EXPECT_EQ(body["extraction_status"], "processing");
    EXPECT_EQ(text("SELECT source_type FROM source WHERE doc_id = ?", id), "video");
    // The id marker is added to the stored description but not to the one in the answer.
    EXPECT_EQ(text("SELECT description FROM source WHERE doc_id = ?", id), "Enjoy the video. [YouTube Video ID: dQw4w9WgXcQ]");
    // A readable video with a valid id gets the transcript job in place of the usual pair, and the
    // answer's job_id names that job.
    EXPECT_EQ(job_types_for(id), std::vector<std::string>{"FetchYouTubeTranscript"});
    EXPECT_EQ(text("SELECT json_extract(payload, '$.data.video_id') FROM job WHERE job_id = ?", body["job_id"].get<std::string>()),
              "dQw4w9WgXcQ");

    // A short link whose page cannot be read: failed, with the id marker, and no job.
    tls.route("GET", "/abcDEF_-123", [](const fakes::RecordedRequest&) { return fakes::Reply::text(500, "", "text/html"); });
    body = parse_json(ingest("https://youtu.be/abcDEF_-123").body).value();
    id = body["source_id"].get<std::string>();
    EXPECT_EQ(body["extraction_status"], "failed");
    // The leading space is expected: the marker is appended with a space before it, here to an
    // empty description.
    EXPECT_EQ(text("SELECT description FROM source WHERE doc_id = ?", id), " [YouTube Video ID: abcDEF_-123]");
    EXPECT_TRUE(job_types_for(id).empty());
    // The 500 is taken as final: the page is not asked for a second time.
    EXPECT_EQ(tls.request_count("/abcDEF_-123"), 1u);

    // A link whose id is not an id: a video without a transcript job.
    tls.route("GET", "/shorts/abc.def", [](const fakes::RecordedRequest&) {
        return fakes::Reply::text(200, "<html><head><title>Short clip here</title></head></html>", "text/html");
    });
    // The mobile host counts as YouTube as well. "abc.def" has seven characters and a dot, unlike
    // the eleven-character ids above, so the source is still a video but gets the jobs of an
    // ordinary page.
    body = parse_json(ingest("https://m.youtube.com/shorts/abc.def").body).value();
    id = body["source_id"].get<std::string>();
    EXPECT_EQ(text("SELECT source_type FROM source WHERE doc_id = ?", id), "video");
    EXPECT_EQ(job_types_for(id), (std::vector<std::string>{"IndexDocument", "ExtractEntities"}));
}

}  // namespace
}  // namespace lumeth::sources_test
