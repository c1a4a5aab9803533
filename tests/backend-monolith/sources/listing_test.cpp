// GET /api/v1/sources over real HTTP: paging and `total`, the kind filter (with `pdfs`),
// the project scopes, the search (full Unicode case folding on both sides, the whole
// newest text, LIKE wildcards kept), what is never listed, and each item's shape.
#include <fmt/format.h>

#include "backend-monolith/sources/sources_fixture.h"

namespace lumeth::sources_test {
namespace {

// Adds to SourcesFixture the three helpers these tests share: list runs a query over HTTP, ids
// reduces the answer to document ids, and at makes timestamps. Since the seeded times fix the
// order, one vector comparison checks both which sources are listed and how they are sorted.
class Listing : public SourcesFixture {
protected:
    // The query must bring its own question mark, as it is appended to the path unchanged. A
    // status other than 200 is recorded but does not stop the test, and the body is parsed anyway,
    // so requests that should be refused go through call instead.
    Json list(const std::string& query = {}) const {
        auto r = call("GET", "/api/v1/sources" + query);
        EXPECT_EQ(r.status, 200u) << query << ": " << r.body;
        return r.json();
    }
    // The ids of a listing's items, in order.
    static std::vector<std::string> ids(const Json& answer) {
        // Keeps the order of the answer, so that comparisons catch wrong sorting as well as wrong
        // membership. An empty page gives an empty vector.
        std::vector<std::string> out;
        for (const auto& item : answer["items"]) out.push_back(item["doc_id"]);
        return out;
    }
    // The second is padded to two digits, so at(9) comes before at(10) even when compared as text.
    // Use values from 0 to 59; anything above would not be a valid time.
    static std::string at(int second) { return fmt::format("2024-03-01T10:00:{:02d}+00:00", second); }
};

TEST_F(Listing, PagesNewestChangeFirstWithTheTotal) {
    std::vector<std::string> newest_first;
    // updated_at rises with i and each id goes in at the front, so the vector is already the
    // expected listing: index 0 holds the source of second 24, index 24 that of second 0.
    for (int i = 0; i < 25; ++i) newest_first.insert(newest_first.begin(), seed({.title = "s" + std::to_string(i), .updated_at = at(i)}));
    // Second 59 is later than any other seed here, so if deleted sources were listed this one
    // would head the first page and the total would be 26.
    seed({.title = "deleted", .updated_at = at(59), .deleted = true});
    const auto other = server.create_account();
    // This one belongs to another account's vault and is also newer than the 25 expected sources,
    // so a leak between vaults would show on the first page.
    seed({.title = "elsewhere", .updated_at = at(58), .vault_id = other.vault_id});

    const Json first = list();
    EXPECT_EQ(members(first), (std::vector<std::string>{"items", "total"}));
    // With no limit given a page holds 20 items, while total counts the 25 matching sources and
    // not the items of the page.
    EXPECT_EQ(ids(first), std::vector<std::string>(newest_first.begin(), newest_first.begin() + 20));
    EXPECT_EQ(first["total"], 25);

    // The expected page is the part of newest_first that starts at index first and is count long.
    // first + count may not go past 25, or the iterators below would run off the end.
    struct Case {
        const char* query;
        std::size_t first, count;
    };
    // Out-of-range numbers are moved into range: limits 0 and -5 act as 1, and offset -3 acts as
    // 0. Offset 23 leaves the last 2 of 25, offset 40 gives an empty page with the total
    // unchanged, and an unknown parameter is ignored.
    const Case cases[] = {
        {"?limit=0", 0, 1},   {"?limit=-5", 0, 1},          {"?limit=500", 0, 25},
        {"?offset=-3&limit=2", 0, 2}, {"?offset=23", 23, 2}, {"?offset=40", 0, 0},
        {"?limit=5&offset=10&unknown=1", 10, 5},
    };
    for (const auto& c : cases) {
        const Json page = list(c.query);
        EXPECT_EQ(ids(page), std::vector<std::string>(newest_first.begin() + static_cast<std::ptrdiff_t>(c.first),
                                                      newest_first.begin() + static_cast<std::ptrdiff_t>(c.first + c.count)))
            << c.query;
        EXPECT_EQ(page["total"], 25) << c.query;
    }
    // Unlike a negative number, a value that is empty, not a number, too large or given twice is
    // refused and not adjusted. The refusal is plain text, which list could not parse as JSON.
    for (const char* bad : {"?limit=", "?limit=x", "?offset=99999999999", "?limit=1&limit=2"}) {
        auto r = call("GET", std::string("/api/v1/sources") + bad);
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << bad;
    }
}

TEST_F(Listing, AtMostAHundredPerPage) {
    // Five more than the cap. The seeds share a title and set no time, so only counts are checked
    // here and no order.
    for (int i = 0; i < 105; ++i) seed({.title = "t"});
    const Json page = list("?limit=500");
    EXPECT_EQ(page["items"].size(), 100u);
    EXPECT_EQ(page["total"], 105);
}

TEST_F(Listing, KindsAndScopes) {
    const std::string p1 = call("POST", "/api/v1/projects", Json{{"name", "One"}}).json()["project_id"];
    const std::string p2 = call("POST", "/api/v1/projects", Json{{"name", "Two"}}).json()["project_id"];
    const std::string p3 = call("POST", "/api/v1/projects", Json{{"name", "Three"}}).json()["project_id"];
    // The seconds 1 to 5 fix the full order as image, audio, txt, pdf, web, and each expected list
    // below is a part of that sequence. txt and image have no project, which is what the global
    // scope looks for.
    const std::string web = seed({.source_type = "web", .url = "https://example.com", .project_id = p1, .updated_at = at(1)});
    // The mixed-case MIME type makes the pdfs filter prove that it ignores case. No source_type is
    // given, yet the file filter is expected to find this source too.
    const std::string pdf = seed({.mime_type = "Application/PDF", .project_id = p2, .updated_at = at(2)});
    const std::string txt = seed({.mime_type = "text/plain", .updated_at = at(3)});
    const std::string audio = seed({.source_type = "audio", .mime_type = "audio/mpeg", .project_id = p3, .updated_at = at(4)});
    const std::string image = seed({.source_type = "image", .mime_type = "image/png", .updated_at = at(5)});
    using Ids = std::vector<std::string>;
    struct Case {
        std::string query;
        Ids expected;
    };
    // The type is trimmed and matched without regard to case, but scope modes are case-sensitive:
    // Project with a capital is not recognised and lists everything. A project scope adds the
    // sources without a project to those of the named ones, so p1 gives image, txt and web. With a
    // missing or blank project id the answer is empty, without even the unassigned sources.
    const Case cases[] = {
        {"?type=%20PDFS%20", {pdf}},
        {"?type=file", {txt, pdf}},
        {"?type=Web", {web}},
        {"?type=audio", {audio}},
        {"?type=%20%20", {image, audio, txt, pdf, web}},
        {"?scope_mode=project", {}},
        {"?scope_mode=project&project_id=%20", {}},
        {"?scope_mode=project&project_id=" + p1, {image, txt, web}},
        {"?scope_mode=projects&project_ids=,%20,", {}},
        {"?scope_mode=projects", {}},
        {"?scope_mode=projects&project_ids=" + p1 + ",%20" + p2, {image, txt, pdf, web}},
        {"?scope_mode=global", {image, txt}},
        {"?scope_mode=Project&project_id=" + p1, {image, audio, txt, pdf, web}},
        {"?scope_mode=all", {image, audio, txt, pdf, web}},
        {"?scope_mode=global&type=file", {txt}},
    };
    for (const auto& c : cases) {
        const Json page = list(c.query);
        EXPECT_EQ(ids(page), c.expected) << c.query;
        EXPECT_EQ(page["total"], c.expected.size()) << c.query;
    }
    // Image sources are stored and listed, but image is not a filter value. The message quotes the
    // value after trimming and lower-casing, so a space followed by Image comes back as 'image'.
    auto bad = call("GET", "/api/v1/sources?type=%20Image");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, error_body(AppError::bad_request(
                            "Invalid source type 'image'. Must be one of: web, file, audio, video, pdfs")));
}

TEST_F(Listing, SearchFoldsEveryScriptAndReadsTheWholeText) {
    const std::string long_text = chars("filler words ", 500) + "the heron appears";  // past 5,000 characters
    // The seeds place their words in different fields (title, newest text, file name, URL,
    // description), so the expected ids show which fields the search reads.
    const std::string etude = seed({.title = "Étude in blue", .updated_at = at(1)});
    const std::string upper = seed({.title = "HERON NOTES", .updated_at = at(2)});
    const std::string deep = seed({.title = "long read", .updated_at = at(3), .versions = {"old", long_text}});
    const std::string named = seed({.file_name = "ÜBERSICHT.pdf", .updated_at = at(4)});
    const std::string link = seed({.source_type = "web", .url = "https://birds.example/Heron", .updated_at = at(5)});
    const std::string percent = seed({.description = "50% off", .updated_at = at(6)});
    const std::string fifty = seed({.description = "50 apples", .updated_at = at(7)});
    // The last entry of versions is the newest text. Here heron stands only in the replaced
    // version, so a search for it must not return this source.
    const std::string older = seed({.title = "t", .updated_at = at(8), .versions = {"the heron was here", "gone now"}});
    using Ids = std::vector<std::string>;
    struct Case {
        std::string query;
        Ids expected;
    };
    // Each non-ASCII word is stored in one case and searched in another, so folding ASCII letters
    // alone would not find it. With its wildcard meaning the percent sign in 50% matches any text,
    // so 50 apples is found as well; a literal match would return percent alone. A search that is
    // blank after trimming filters nothing and lists all eight seeds.
    const Case cases[] = {
        {"?search=%C3%A9tude", {etude}},               // "étude"
        {"?search=%C3%89TUDE", {etude}},               // "ÉTUDE"
        {"?search=%C3%BCbersicht", {named}},           // "übersicht"
        {"?search=%20heron%20", {link, deep, upper}},  // trimmed; the old version of `older` is not read
        {"?search=50%25", {fifty, percent}},           // "50%": the percent sign keeps its LIKE meaning
        {"?search=%20", {older, fifty, percent, link, named, deep, upper, etude}},
        {"?search=nothing-like-it", {}},
    };
    for (const auto& c : cases) {
        const Json page = list(c.query);
        EXPECT_EQ(ids(page), c.expected) << c.query;
        EXPECT_EQ(page["total"], c.expected.size()) << c.query;
    }
    // The listed preview is cut to 5,000 characters and so ends before the match.
    const Json page = list("?search=appears");
    // Has to stop the test on failure, because the next line reads the first item.
    ASSERT_EQ(page["items"].size(), 1u);
    const std::string preview = page["items"][0]["content_preview"];
    EXPECT_EQ(preview, long_text.substr(0, 5000));
    // The word is missing from the preview although the source was found, so the search must have
    // read the stored text and not the shortened copy.
    EXPECT_EQ(preview.find("appears"), std::string::npos);
}

TEST_F(Listing, ItemsCarryTheRecordAndTheirPipelines) {
    const std::string project = call("POST", "/api/v1/projects", Json{{"name", "One"}}).json()["project_id"];
    // This source has no version text, so its preview is taken from the description: 6,000
    // characters cut to 5,000. Being one second newer than b, it is the first item.
    const std::string a = seed({.title = "A", .mime_type = "text/plain", .description = std::string(6000, 'd'),
                                .extraction_status = "queued", .project_id = project, .updated_at = at(2)});
    const std::string b = seed({.title = "B", .extraction_status = "completed", .updated_at = at(1),
                                .versions = {"version text"}});
    // One running and one pending job for a, one completed job for b: the two pipeline states
    // checked below come from these rows.
    seed_job(a, {.type = "ParsePdf", .status = "running"});
    seed_job(a, {.type = "IndexDocument", .status = "pending"});
    seed_job(b, {.type = "IndexDocument", .status = "completed"});

    const Json page = list();
    ASSERT_EQ(page["items"].size(), 2u);
    const Json& first = page["items"][0];
    // An exact comparison, so an added field fails the test just as a missing one does.
    EXPECT_EQ(members(first),
              (std::vector<std::string>{"doc_id", "source_type", "url", "file_name", "mime_type", "file_size_bytes",
                                        "title", "description", "content_preview", "extraction_status",
                                        "extraction_error", "language_code", "pipeline", "project_id", "created_at"}));
    EXPECT_EQ(first["doc_id"], a);
    EXPECT_EQ(first["description"].get<std::string>().size(), 6000u);  // the description is answered whole
    EXPECT_EQ(first["content_preview"].get<std::string>().size(), 5000u);
    EXPECT_EQ(first["project_id"], project);
    // The stage names the running job, while the pending one still counts towards total_steps.
    EXPECT_EQ(first["pipeline"]["state"], "processing");
    EXPECT_EQ(first["pipeline"]["stage"], "ParsePdf");
    EXPECT_EQ(first["pipeline"]["eta_ms"], 25000 + 18000);
    EXPECT_EQ(first["pipeline"]["total_steps"], 2);
    const Json& second = page["items"][1];
    EXPECT_EQ(second["content_preview"], "version text");
    // The only job of b has completed, which makes its pipeline ready with one completed step.
    EXPECT_EQ(second["pipeline"]["state"], "ready");
    EXPECT_EQ(second["pipeline"]["completed_steps"], 1);
    // The member list above already excludes this field; the separate check still fails if someone
    // adds it to that list.
    EXPECT_FALSE(first.contains("file_path"));
}

}  // namespace
}  // namespace lumeth::sources_test
