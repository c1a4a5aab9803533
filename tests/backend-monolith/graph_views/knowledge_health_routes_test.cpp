// The knowledge-health routes over HTTP: the issues of draft manual insights and failed
// sources with their severities, details and order, the filters and the page, the summary,
// and dismissals that stay within their vault.
#include "graph_views_fixture.h"

namespace lumeth::graph_views_test {
namespace {

using testing::bad_request;
using testing::members;
using testing::not_found;

// The expected texts are compared whole through lines(), so a change of wording in the server's
// details has to be made here as well.
constexpr const char* kDraftDetail =
    "This manual insight is still in draft state and may need review before it becomes trusted reference material.";
constexpr const char* kFailedDetail = "This source could not be processed and may need to be retried.";
constexpr const char* kNoTextDetail =
    "This source did not produce readable text and may need to be reviewed or replaced.";
// Expected when the error text alone makes a source an issue, whatever its status: both a NULL
// status and "completed" end up here.
constexpr const char* kGenericDetail = "This source needs attention and may need to be retried.";

// Adds sources with extraction columns, which the shared source() helper leaves unset, and a
// one-line form of the issues so that a whole page can be compared in order.
class KnowledgeHealthRoutes : public GraphViewsFixture {
protected:
    // A source with its extraction state; titled by whichever of title, file name, URL is given.
    Doc failed_source(const std::optional<std::string>& status, const std::optional<std::string>& error,
                      const std::string& created_at, const std::optional<std::string>& title = "Src",
                      const std::optional<std::string>& file_name = std::nullopt,
                      const std::optional<std::string>& url = std::nullopt, const std::string& vault_id = {}) const {
        // The document row comes first because the source row refers to it by doc_id; the document
        // also carries the created_at that the issue shows and is sorted by.
        Doc doc = document("source", created_at, std::nullopt, vault_id);
        // A nullopt is written as NULL, which lets a test tell an absent error or status from an
        // empty one. The source_type stays 'file' even when only a URL is given, so the title
        // cases differ just in the three naming columns.
        exec("INSERT INTO source (doc_id, source_type, title, file_name, url, extraction_status, extraction_error) "
             "VALUES (?, 'file', ?, ?, ?, ?, ?)",
             doc.doc_id, title, file_name, url, status, error);
        return doc;
    }
    // "id|type|severity|title|detail|created_at" per item.
    static std::vector<std::string> lines(const Json& page) {
        std::vector<std::string> out;
        // Reading each member as a string makes a null or non-string member fail the test instead
        // of passing as an empty field.
        for (const auto& i : page["items"])
            out.push_back(i["issue_id"].get<std::string>() + "|" + i["issue_type"].get<std::string>() + "|" +
                          i["severity"].get<std::string>() + "|" + i["title"].get<std::string>() + "|" +
                          i["detail"].get<std::string>() + "|" + i["created_at"].get<std::string>());
        return out;
    }
};

// Puts one row next to each rule: those that must be listed get distinct past dates, apart from
// one deliberate tie, and those that must not be listed each miss a single condition. The expected
// list then proves selection, severity, title fallback and order together.
TEST_F(KnowledgeHealthRoutes, IssuesOfDraftManualInsightsAndFailedSources) {
    // The raw body is compared, so this also fixes the order of the members and the defaults of
    // limit 20 and offset 0 for an empty vault.
    EXPECT_EQ(call("GET", "/api/v1/knowledge-health/issues").body, R"({"items":[],"total":0,"limit":20,"offset":0})");
    const Doc draft = insight("Draft idea", "draft", "manual", std::nullopt, "2025-04-05T10:00:00+00:00");
    // An insight is an issue when it is a draft, of manual origin and not deleted. These five each
    // break one of those conditions. They are created now, later than the dated rows, so one that
    // slipped through would show up at the head of the list.
    insight("From a session", "draft", "session");
    insight("From the system", "draft", "system");
    insight("Active", "active", "manual");
    insight("Archived", "archived", "manual");
    delete_document(insight("Deleted", "draft", "manual"));
    // Shares its time with the failed source below; the expected order puts the insight before the
    // source on a tie.
    const Doc tie = insight("Tied", "draft", "manual", std::nullopt, "2025-04-01T10:00:00+00:00");
    const Doc failed = failed_source("extraction_failed", std::nullopt, "2025-04-01T10:00:00+00:00");
    // With title, file name and URL all NULL the issue falls back to "Untitled source".
    const Doc failed_err = failed_source("extraction_failed", "boom", "2025-04-04T10:00:00+00:00", std::nullopt,
                                         std::nullopt, std::nullopt);
    // No title, so the file name "a.pdf" is shown. Without an error text the no_text_content
    // status gives medium severity.
    const Doc no_text = failed_source("no_text_content", std::nullopt, "2025-04-03T10:00:00+00:00", std::nullopt,
                                      "a.pdf");
    // The error text raises the severity from medium to high, but the detail still follows the
    // status. The URL is the title here because title and file name are both NULL.
    const Doc no_text_err = failed_source("no_text_content", "empty", "2025-04-02T10:00:00+00:00", std::nullopt,
                                          std::nullopt, "https://example.org/x");
    // A NULL status with an error text is still an issue: high severity with the generic detail.
    const Doc error_only = failed_source(std::nullopt, "lost", "2025-03-01T10:00:00+00:00");
    // Neither of these two statuses is an issue without an error text. Their date is later than
    // the listed rows, so a wrong match would come first.
    failed_source("completed", std::nullopt, "2025-04-06T10:00:00+00:00");
    failed_source("pending", std::nullopt, "2025-04-06T10:00:00+00:00");
    delete_document(failed_source("extraction_failed", "x", "2025-04-06T10:00:00+00:00"));
    // Another vault's issues stay there.
    failed_source("extraction_failed", "x", "2025-04-06T10:00:00+00:00", "Theirs", std::nullopt, std::nullopt,
                  server.create_account().vault_id);

    const Json page = get_json("/api/v1/knowledge-health/issues");
    // Newest first by created_at: April 5, 4, 3, 2, the two of April 1, then March 1. The order of
    // the lines matters as much as their content.
    EXPECT_EQ(lines(page),
              (std::vector<std::string>{
                  "insight:manual:" + draft.doc_id + "|memory_drift|medium|Draft idea|" + kDraftDetail +
                      "|2025-04-05T10:00:00+00:00",
                  "source:" + failed_err.doc_id + "|reprocess_candidate|high|Untitled source|" + kFailedDetail +
                      "|2025-04-04T10:00:00+00:00",
                  "source:" + no_text.doc_id + "|reprocess_candidate|medium|a.pdf|" + kNoTextDetail +
                      "|2025-04-03T10:00:00+00:00",
                  "source:" + no_text_err.doc_id + "|reprocess_candidate|high|https://example.org/x|" + kNoTextDetail +
                      "|2025-04-02T10:00:00+00:00",
                  "insight:manual:" + tie.doc_id + "|memory_drift|medium|Tied|" + kDraftDetail +
                      "|2025-04-01T10:00:00+00:00",
                  "source:" + failed.doc_id + "|reprocess_candidate|high|Src|" + kFailedDetail +
                      "|2025-04-01T10:00:00+00:00",
                  "source:" + error_only.doc_id + "|reprocess_candidate|high|Src|" + kGenericDetail +
                      "|2025-03-01T10:00:00+00:00",
              }));
    // Two draft insights and five sources; the other vault's source is not counted.
    EXPECT_EQ(page["total"], 7);
    const Json& first = page["items"][0];
    // Checks the names and their order in the answer; the values that lines() leaves out are
    // checked one by one below.
    EXPECT_EQ(members(first), (std::vector<std::string>{"issue_id", "issue_type", "severity", "status", "source_doc_id",
                                                        "source_doc_type", "title", "detail", "remediation_action",
                                                        "remediation_target", "created_at"}));
    EXPECT_EQ(first["status"], "open");
    EXPECT_EQ(first["source_doc_id"], draft.doc_id);
    EXPECT_EQ(first["source_doc_type"], "note");
    EXPECT_EQ(first["remediation_action"], "Review the insight and either activate it or archive it.");
    EXPECT_EQ(first["remediation_target"], "insight");
    // The second item is the failed source of April 4, so this covers the source side of the
    // members that differ between insights and sources.
    EXPECT_EQ(page["items"][1]["source_doc_type"], "source");
    EXPECT_EQ(page["items"][1]["remediation_action"], "Retry processing or delete the problematic source.");
    EXPECT_EQ(page["items"][1]["remediation_target"], "source");

    // The summary counts by issue type: memory_drift appears as "drift" with the two insights, and
    // the five sources are under "reprocess_candidate". Types without issues are written as zero.
    EXPECT_EQ(call("GET", "/api/v1/knowledge-health/summary").body,
              R"({"drift":2,"stale":0,"review_pending":0,"reprocess_candidate":5})");
}

// The steps that succeed store an empty error text (a processed PDF or DOCX, an indexed
// text, a retry just queued): such a source needs attention only by its status.
TEST_F(KnowledgeHealthRoutes, AnEmptyOrBlankErrorTextIsNoError) {
    // A NULL status or error is a nullopt; an empty string is stored as an empty string, which is
    // the difference under test.
    struct Case {
        std::optional<std::string> status;
        std::optional<std::string> error;
        std::string issue;  // "severity|detail", or empty for none
    };
    // Blank error texts, including spaces, newline and tab, count as none. So "completed" with "
    // \n\t" gives no issue and no_text_content with "" stays medium, while "completed" with a real
    // text is high.
    const Case cases[] = {
        {"completed", "", ""},
        {"completed", " \n\t", ""},
        {"queued", "", ""},
        {std::nullopt, "", ""},
        {"no_text_content", "", std::string("medium|") + kNoTextDetail},
        {"extraction_failed", "", std::string("high|") + kFailedDetail},
        {"completed", "Request timed out", std::string("high|") + kGenericDetail},
    };
    // Gives each source its own date, 2025-05-01 to 2025-05-07. The single digit after the zero
    // holds for at most nine cases.
    int day = 1;
    for (const Case& c : cases) {
        const Doc doc = failed_source(c.status, c.error, "2025-05-0" + std::to_string(day++));
        std::string shown;
        const Json page = get_json("/api/v1/knowledge-health/issues");
        // Sources of earlier cases stay in the vault, so the issue is looked up by document id
        // rather than by position. When none matches, shown stays empty, which is how the cases
        // write "no issue".
        for (const auto& item : page["items"])
            if (item["source_doc_id"] == doc.doc_id)
                shown = item["severity"].get<std::string>() + "|" + item["detail"].get<std::string>();
        EXPECT_EQ(shown, c.issue) << c.status.value_or("<null>") << " with \"" << c.error.value_or("<null>") << "\"";
    }
    // Only the last three of the seven cases are issues, so sources with an empty error text must
    // not be counted in the summary either.
    EXPECT_EQ(get_json("/api/v1/knowledge-health/summary")["reprocess_candidate"], 3);
}

// Sets up six issues: three medium drafts, two medium sources without text and one high failed
// source. The totals in the cases follow from these.
TEST_F(KnowledgeHealthRoutes, FiltersAndPage) {
    for (int i = 0; i < 3; ++i) insight("Draft " + std::to_string(i), "draft", "manual");
    for (int i = 0; i < 2; ++i) failed_source("no_text_content", std::nullopt, "2025-01-0" + std::to_string(i + 1));
    failed_source("extraction_failed", std::nullopt, "2025-01-05");
    // This account keeps a working token but loses its vault link, so a request with it gets as
    // far as the vault lookup and fails there.
    const auto vaultless = server.create_account();
    exec("DELETE FROM user_vault WHERE user_id = ?", vaultless.user_id);
    // The numbers are read for a 200 only; a refused query is compared by its answer text, and its
    // numbers are left at zero.
    struct Case {
        std::string query;
        std::string token;
        unsigned status;
        std::string answer;  // prefix of the body, or empty
        std::size_t items;
        std::int64_t total, limit, offset;
    };
    // The limit is clamped to 1..100 and a negative offset to 0, while total counts the matches
    // before paging: limit=4&offset=4 leaves 2 of 6. The largest 64-bit offset must give an empty
    // page, not an overflow. Filters are trimmed and lowercased, and checked in the order
    // issue_type, severity, status. The account without a vault gets 404 although its status
    // filter is invalid too, so the vault is looked up before the filters are checked.
    const Case cases[] = {
        {"", "", 200, "", 6, 6, 20, 0},
        {"?limit=0", "", 200, "", 1, 6, 1, 0},
        {"?limit=1000&offset=-5", "", 200, "", 6, 6, 100, 0},
        {"?limit=4&offset=4", "", 200, "", 2, 6, 4, 4},
        {"?offset=6", "", 200, "", 0, 6, 20, 6},
        {"?offset=9223372036854775807", "", 200, "", 0, 6, 20, 9223372036854775807},
        {"?severity=%20HIGH%20", "", 200, "", 1, 1, 20, 0},
        {"?severity=Medium&issue_type=memory_drift", "", 200, "", 3, 3, 20, 0},
        {"?issue_type=REPROCESS_candidate&status=open", "", 200, "", 3, 3, 20, 0},
        {"?status=dismissed", "", 200, "", 0, 0, 20, 0},
        {"?status=resolved", "", 200, "", 0, 0, 20, 0},
        {"?issue_type=stale_artifact", "", 200, "", 0, 0, 20, 0},
        {"?issue_type=review_pending", "", 200, "", 0, 0, 20, 0},
        {"?severity=%20Urgent", "", 400, bad_request("Invalid severity filter: urgent"), 0, 0, 0, 0},
        {"?status=", "", 400, bad_request("Invalid status filter: "), 0, 0, 0, 0},
        {"?status=x&severity=y&issue_type=z", "", 400, bad_request("Invalid issue_type filter: z"), 0, 0, 0, 0},
        {"?status=x&severity=y", "", 400, bad_request("Invalid severity filter: y"), 0, 0, 0, 0},
        {"?status=x", vaultless.token, 404, not_found("User has no vault"), 0, 0, 0, 0},
        {"?limit=ten", "", 400, "Failed to deserialize query string: ", 0, 0, 0, 0},
        {"?severity=high&severity=low", "", 400, "Failed to deserialize query string: duplicate field `severity`", 0,
         0, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/knowledge-health/issues" + c.query, nullptr, c.token);
        EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
        // Only a prefix is compared, because the query parser's own wording follows the fixed
        // start of some messages. The numbers do not apply to an error body, hence the continue.
        if (c.status != 200) {
            EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.query;
            continue;
        }
        const Json page = r.json();
        EXPECT_EQ(page["items"].size(), c.items) << c.query;
        EXPECT_EQ(page["total"], c.total) << c.query;
        EXPECT_EQ(page["limit"], c.limit) << c.query;
        EXPECT_EQ(page["offset"], c.offset) << c.query;
    }
}

// Follows the dismissal rows and the issue list side by side: first in one vault, then from a
// second vault with the same issue id, then with free text, and last by a viewer. The row counts
// build on each other, so the order of the steps matters.
TEST_F(KnowledgeHealthRoutes, DismissalsStayWithinTheirVault) {
    const Doc mine = failed_source("extraction_failed", std::nullopt, "2025-01-01");
    const Doc draft = insight("Draft", "draft", "manual");
    // The issue id is built from the kind and the document id, so it stays the same between
    // requests and a dismissal can be matched to it.
    const std::string id = "source:" + mine.doc_id;
    const std::string path = "/api/v1/knowledge-health/issues/" + id + "/dismiss";
    auto r = call("POST", path);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, dump_json(Json{{"issue_id", id}, {"status", "dismissed"}}));
    // Fetches the list anew at each call, so it shows the state after the latest step.
    auto listed = [&] { return lines(get_json("/api/v1/knowledge-health/issues")); };
    // Asserted rather than expected, because the next line reads the first element.
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].rfind("insight:manual:" + draft.doc_id, 0), 0u);
    // A dismissed issue leaves the summary as well as the list: the failed source no longer
    // counts, the draft still does.
    EXPECT_EQ(call("GET", "/api/v1/knowledge-health/summary").body,
              R"({"drift":1,"stale":0,"review_pending":0,"reprocess_candidate":0})");

    // Again: the same answer, one row with a new time.
    exec("UPDATE knowledge_health_issue_dismissal SET dismissed_at = '2000-01-01T00:00:00+00:00'");
    EXPECT_EQ(call("POST", path).body, r.body);
    // Dismissing again updates the row that is there instead of adding one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_health_issue_dismissal"), 1);
    // The time is compared as text, so anything after the year 2000 passes, and the row must still
    // belong to this vault.
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_health_issue_dismissal WHERE dismissed_at > '2000-01-02' AND "
                    "vault_id = ?",
                    account.vault_id),
              1);

    // Another vault dismissing the same text keeps its own row; this vault's stays.
    const auto other = server.create_account();
    const Doc theirs = failed_source("extraction_failed", std::nullopt, "2025-01-01", "Theirs", std::nullopt,
                                     std::nullopt, other.vault_id);
    // The id names a source of the first vault, and the answer is still 200: the route does not
    // require the id to be an issue of the caller's vault.
    EXPECT_EQ(call("POST", path, nullptr, other.token).status, 200u);
    // Two rows with the same issue id, so a dismissal is kept per vault and id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_health_issue_dismissal"), 2);
    // This vault still sees just the draft: the other vault's dismissal neither brought back its
    // source nor hid anything more.
    EXPECT_EQ(listed().size(), 1u);
    const Json their_page = get_json("/api/v1/knowledge-health/issues", other.token);
    ASSERT_EQ(their_page["total"], 1);  // the other vault's own issue is not hidden by this dismissal
    EXPECT_EQ(their_page["items"][0]["issue_id"], "source:" + theirs.doc_id);

    // Any text is stored as sent; a viewer may not dismiss.
    r = call("POST", "/api/v1/knowledge-health/issues/not%20an%20issue%3A%20%2F%20x/dismiss");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["issue_id"], "not an issue: / x");
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_health_issue_dismissal WHERE issue_id = 'not an issue: / x'"), 1);
    // The viewer belongs to this account's vault, so the refusal below comes from the role and not
    // from a missing vault.
    const auto viewer = add_member("viewer");
    r = call("POST", "/api/v1/knowledge-health/issues/insight:manual:" + draft.doc_id + "/dismiss", nullptr,
             viewer.token);
    EXPECT_EQ(r.status, 403u) << r.body;
    // The three rows are this vault's, the other vault's and the free text; the refused request
    // added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_health_issue_dismissal"), 3);
    // The one issue is the draft the viewer tried to dismiss, still open.
    EXPECT_EQ(get_json("/api/v1/knowledge-health/issues", viewer.token)["total"], 1);  // viewers still read
}

}  // namespace
}  // namespace lumeth::graph_views_test
