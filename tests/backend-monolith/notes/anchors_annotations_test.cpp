// Anchors and annotations over HTTP (and create_anchor as extraction calls it).
#include "lumeth/backend/services/anchors.h"
#include "notes_fixture.h"

namespace lumeth::notes_test {
namespace {

// The job workers are off: a deleted note keeps its rows (and annotations) as the deletion
// left them, whatever its clean-up job would remove later.
class AnchorsAndAnnotations : public NotesFixture {
protected:
    // The body adds nothing; the constructor only hands the fixture its options, before the
    // members below send their first request through it.
    AnchorsAndAnnotations() : NotesFixture(testing::without_workers()) {}

    // Made anew for each test, as the members are initialised with each fixture object. The
    // declaration order matters: the query for version binds doc, so doc must stay above it.
    std::string doc = new_note("Anchored", "some text to anchor on")["note_id"];
    // The dereference relies on creating a note having already written its document_version row.
    std::string version = *text("SELECT doc_version_id FROM document_version WHERE doc_id = ?", doc);

    // For requests that must succeed. A wrong status is recorded with EXPECT, so the test goes on
    // and the body is still parsed; the refused cases post directly instead.
    Json annotate(Json body) const {
        auto r = call("POST", "/api/v1/annotations", body);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    // Counts anchor rows by document alone, whether or not an annotation uses them, so a test can
    // see both an anchor that was made and one that was not.
    std::int64_t anchors_of(const std::string& doc_id) const {
        return count("SELECT COUNT(*) FROM anchor WHERE doc_id = ?", doc_id);
    }
};

TEST_F(AnchorsAndAnnotations, AnchorCreationChecks) {
    const std::string other_doc = new_note("Other")["note_id"];
    const std::string other_version = *text("SELECT doc_version_id FROM document_version WHERE doc_id = ?", other_doc);
    const std::string chunk = "c0ffee00c0ffee00c0ffee00c0ffee00";
    // The chunk is written straight to the table, under doc's own version and over offsets 0 to 4,
    // so that the chunk checks have a real row to match.
    exec("INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, content_hash) "
         "VALUES (?, ?, 0, 0, 4, 'h')",
         chunk, version);
    // A second account owns this note. The first account must get the same 404 for it as for an id
    // that does not exist.
    const auto foreign = server.create_account();
    const std::string foreign_doc = create_note(Json{{"title", "f"}, {"body", "b"}}, foreign.token)["note_id"];
    const std::string gone = new_note("gone")["note_id"];
    // An ASSERT, because the last 404 case below means something only if this note is really
    // deleted.
    ASSERT_EQ(call("DELETE", "/api/v1/notes/" + gone).status, 200u);

    struct Case {
        Json body;
        unsigned status;
        std::string error;  // exact error body when not 201
    };
    auto span = [&](const std::string& d, int start, int end) { return Json{{"doc_id", d}, {"start_offset", start}, {"end_offset", end}}; };
    // The span 10 to 42 lies outside the chunk's 0 to 4 and runs past the end of the 22-character
    // body, yet 201 is expected: offsets are held against neither.
    Json with_version = span(doc, 10, 42);
    with_version["doc_version_id"] = version;
    with_version["chunk_id"] = chunk;
    Json chunk_only = span(doc, 0, 1);
    chunk_only["chunk_id"] = chunk;
    // Two faults at once: an unknown document and a chunk without a version. The expected 404
    // shows that the document is looked up before the chunk rule is applied.
    Json chunk_unknown_doc = span("nope", 0, 1);
    chunk_unknown_doc["chunk_id"] = chunk;
    // This version exists and belongs to the same account, but to the other note, so only the link
    // between version and document is at fault.
    Json wrong_version = span(doc, 0, 1);
    wrong_version["doc_version_id"] = other_version;
    Json wrong_chunk = span(doc, 0, 1);
    wrong_chunk["doc_version_id"] = version;
    wrong_chunk["chunk_id"] = "ffff";
    // Both the range (5 to 4) and the version are wrong. The version error is the one expected, so
    // the offset check has to come after the ownership checks.
    Json bad_offsets_after_checks = span(doc, 5, 4);
    bad_offsets_after_checks["doc_version_id"] = other_version;
    // An unknown document with a quote one character too long expects the quote error, so the
    // length is checked before the document is looked up.
    Json long_quote = span("nope", 0, 1);
    long_quote["quote"] = chars("é", 10001);
    // The limit counts characters, not bytes: é takes two bytes in UTF-8, so this accepted quote
    // of 10000 characters is 20000 bytes long.
    Json full_quote = span(doc, 0, 1);
    full_quote["quote"] = chars("é", 10000);
    Json empty_quote = span(doc, 0, 1);
    empty_quote["quote"] = "";

    // The first five cases each leave one row and the others must leave none, which the count of 6
    // further down depends on. An empty span (5 to 5) is valid, a reversed or negative one is not.
    // The last two are refused with 422 for their shape: end_offset is missing, or is 2147483648,
    // one more than a signed 32-bit integer holds.
    const Case cases[] = {
        {span(doc, 5, 5), 201, ""},
        {span(doc, 1000000, 2000000), 201, ""},
        {with_version, 201, ""},
        {full_quote, 201, ""},
        {empty_quote, 201, ""},
        {span(doc, 5, 4), 400, error_body("BAD_REQUEST", "Bad request: Invalid offset range")},
        {span(doc, -1, 4), 400, error_body("BAD_REQUEST", "Bad request: Invalid offset range")},
        {chunk_only, 400, error_body("BAD_REQUEST", "Bad request: chunk_id requires doc_version_id")},
        {chunk_unknown_doc, 404, error_body("NOT_FOUND", "Resource not found: Document not found: nope")},
        {wrong_version, 400, error_body("BAD_REQUEST", "Bad request: doc_version_id does not belong to doc_id")},
        {wrong_chunk, 400, error_body("BAD_REQUEST", "Bad request: chunk_id does not belong to doc_version_id")},
        {bad_offsets_after_checks, 400,
         error_body("BAD_REQUEST", "Bad request: doc_version_id does not belong to doc_id")},
        {long_quote, 400,
         error_body("BAD_REQUEST", "Bad request: quote exceeds maximum length of 10000 characters")},
        {span(foreign_doc, 0, 1), 404, error_body("NOT_FOUND", "Resource not found: Document not found: " + foreign_doc)},
        {span(gone, 0, 1), 404, error_body("NOT_FOUND", "Resource not found: Document not found: " + gone)},
        {Json{{"doc_id", doc}, {"start_offset", 0}}, 422, ""},
        {Json{{"doc_id", doc}, {"start_offset", 0}, {"end_offset", 2147483648LL}}, 422, ""},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/anchors", c.body);
        // The request and reply are cut short in the failure message, since some bodies carry
        // quotes of about 10000 characters.
        EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 120) << " " << r.body.substr(0, 200);
        // The 422 cases leave error empty, so only their status is compared.
        if (c.status != 201 && !c.error.empty()) {
            EXPECT_EQ(r.body, c.error);
        }
    }
    // The same body was already posted in the table. Posting it again makes a second anchor; equal
    // requests are not merged.
    auto created = call("POST", "/api/v1/anchors", with_version);
    const Json anchor = created.json();
    // The reply leaves out doc_version_id and chunk_id, so the stored chunk has to be read from
    // the table below.
    EXPECT_EQ(members(anchor), (std::vector<std::string>{"anchor_id", "doc_id", "start_offset", "end_offset", "quote"}));
    EXPECT_EQ(anchor["start_offset"], 10);
    // No quote was sent, and the reply still has the member, as null.
    EXPECT_TRUE(anchor["quote"].is_null());
    EXPECT_EQ(text("SELECT chunk_id FROM anchor WHERE anchor_id = ?", anchor["anchor_id"].get<std::string>()), chunk);
    // Five accepted cases plus the repeated one make 6. This must run before the direct service
    // call below, which adds another anchor to doc.
    EXPECT_EQ(anchors_of(doc), 6);

    // Extraction calls the service directly and gets the anchor or the error text.
    auto direct = anchors::create_anchor(*server.pool(), VaultId(account.vault_id),
                                         anchors::CreateAnchorRequest{doc, version, std::nullopt, 0, 4, "some"});
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->quote, "some");
    auto missing = anchors::create_anchor(*server.pool(), VaultId(account.vault_id),
                                          anchors::CreateAnchorRequest{"nope", std::nullopt, std::nullopt, 0, 4, {}});
    ASSERT_FALSE(missing);
    // The service's message is bare; over HTTP the same failure reads "Resource not found:
    // Document not found: nope".
    EXPECT_EQ(missing.error().message(), "Document not found: nope");
}

TEST_F(AnchorsAndAnnotations, CreateAndListAnnotations) {
    const std::string other_doc = new_note("Other")["note_id"];
    // Foreign here means another document of the same account, not another account. That is why
    // using it on doc is answered with 400 further down, and not with 404.
    const std::string foreign_anchor =
        call("POST", "/api/v1/anchors", Json{{"doc_id", other_doc}, {"start_offset", 0}, {"end_offset", 1}})
            .json()["anchor_id"];
    const std::string named =
        call("POST", "/api/v1/anchors", Json{{"doc_id", doc}, {"start_offset", 2}, {"end_offset", 6}, {"quote", "me"}})
            .json()["anchor_id"];

    // Both offsets are given and no anchor is named, so the annotation makes its own anchor. Start
    // equal to end is a valid, empty range here too.
    const Json spanned = annotate(Json{{"target_doc_id", doc},
                                       {"start_offset", 4},
                                       {"end_offset", 4},
                                       {"quote", "q"},
                                       {"type", "highlight"},
                                       {"color", "yellow"}});
    EXPECT_EQ(members(spanned), (std::vector<std::string>{"annotation_id", "target_doc_id", "anchor_id", "type",
                                                          "comment", "color", "created_at"}));
    ASSERT_TRUE(spanned["anchor_id"].is_string());
    const std::string own = spanned["anchor_id"];
    // An anchor made this way has the document and the quote but no version or chunk, unlike one
    // posted with those ids.
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE anchor_id = ? AND doc_id = ? AND doc_version_id IS NULL AND "
                    "chunk_id IS NULL AND quote = 'q'",
                    own, doc),
              1);
    // A named anchor wins over offsets, which are then not checked.
    const Json on_named = annotate(Json{{"target_doc_id", doc}, {"anchor_id", named}, {"start_offset", 9},
                                        {"end_offset", 3}, {"type", "comment"}, {"comment", "note"}});
    // The offsets sent were 9 to 3, which would be refused if they were used.
    EXPECT_EQ(on_named["anchor_id"], named);
    // One offset alone makes no anchor and drops the quote.
    const Json whole = annotate(Json{{"target_doc_id", doc}, {"start_offset", 3}, {"quote", "dropped"}, {"type", "bookmark"}});
    EXPECT_TRUE(whole["anchor_id"].is_null());
    // The two are the named anchor and the one made for the spanned annotation; the other two
    // annotations added none.
    EXPECT_EQ(anchors_of(doc), 2);

    struct Case {
        Json body;
        unsigned status;
        std::string error;
    };
    // Several cases hold two faults to fix the order of the checks. The lengths of type, comment
    // and quote are checked before the document is looked up, as "nope" would otherwise give 404.
    // The 101 x's are no valid type either, but the length error comes first. The type is
    // case-sensitive, so "Highlight" is refused. A missing type or an offset sent as the string
    // "4" gives 422.
    const Case cases[] = {
        {{{"target_doc_id", doc}, {"type", "Highlight"}}, 400,
         error_body("BAD_REQUEST", "Bad request: annotation_type must be 'highlight', 'comment', or 'bookmark'")},
        {{{"target_doc_id", "nope"}, {"type", chars("x", 101)}}, 400,
         error_body("BAD_REQUEST", "Bad request: annotation_type exceeds maximum length of 100 characters")},
        {{{"target_doc_id", "nope"}, {"type", "comment"}, {"comment", chars("c", 50001)}}, 400,
         error_body("BAD_REQUEST", "Bad request: comment exceeds maximum length of 50000 characters")},
        {{{"target_doc_id", "nope"}, {"type", "comment"}, {"anchor_id", named}, {"quote", chars("q", 10001)}}, 400,
         error_body("BAD_REQUEST", "Bad request: quote exceeds maximum length of 10000 characters")},
        {{{"target_doc_id", "nope"}, {"type", "comment"}}, 404,
         error_body("NOT_FOUND", "Resource not found: Document not found: nope")},
        {{{"target_doc_id", doc}, {"type", "comment"}, {"anchor_id", "missing"}}, 404,
         error_body("NOT_FOUND", "Resource not found: Anchor not found: missing")},
        {{{"target_doc_id", doc}, {"type", "comment"}, {"anchor_id", foreign_anchor}}, 400,
         error_body("BAD_REQUEST", "Bad request: Anchor does not belong to the target document")},
        {{{"target_doc_id", doc}, {"type", "comment"}, {"start_offset", 4}, {"end_offset", 3}}, 400,
         error_body("BAD_REQUEST", "Bad request: Invalid offset range")},
        {{{"target_doc_id", doc}}, 422, ""},
        {{{"target_doc_id", doc}, {"type", "comment"}, {"start_offset", "4"}}, 422, ""},
    };
    // Annotations and anchors are added up so that a refused request that had already stored its
    // anchor would show as well.
    const auto before = count("SELECT COUNT(*) FROM annotation") + count("SELECT COUNT(*) FROM anchor");
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/annotations", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 100) << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, c.error);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotation") + count("SELECT COUNT(*) FROM anchor"), before);

    // Backdating gives this annotation a known place in the list. Requests made so close together
    // may not have clearly different times.
    exec("UPDATE annotation SET created_at = ? WHERE annotation_id = ?", "2024-01-01T00:00:00+00:00",
         spanned["annotation_id"].get<std::string>());
    const Json list = call("GET", "/api/v1/annotations?doc_id=" + doc).json();
    EXPECT_EQ(members(list), (std::vector<std::string>{"items", "total"}));
    // The three are the spanned, the named-anchor and the whole-document annotations. The refused
    // cases above must not appear.
    ASSERT_EQ(list["total"], 3);
    // The list runs from newest to oldest, so the backdated annotation is last. The order of the
    // other two is not checked.
    const Json& oldest = list["items"][2];
    // A list item holds the anchor as a nested object, where the reply to a creation has only
    // anchor_id.
    EXPECT_EQ(members(oldest), (std::vector<std::string>{"annotation_id", "target_doc_id", "type", "comment", "color",
                                                         "created_at", "anchor"}));
    EXPECT_EQ(oldest["annotation_id"], spanned["annotation_id"]);
    EXPECT_EQ(oldest["anchor"], Json::parse(R"({"anchor_id":")" + own + R"(","start_offset":4,"end_offset":4,"quote":"q"})"));
    std::size_t without_anchor = 0;
    // Each null anchor adds one; only the bookmark sent with a single offset has none.
    for (const auto& item : list["items"]) without_anchor += item["anchor"].is_null();
    EXPECT_EQ(without_anchor, 1u);

    // This document has an anchor but no annotation, so the list is empty rather than an error.
    EXPECT_EQ(call("GET", "/api/v1/annotations?doc_id=" + other_doc).body, R"({"items":[],"total":0})");
    EXPECT_EQ(call("GET", "/api/v1/annotations").status, 400u);
    // A repeated doc_id is refused, rather than one of the two values being picked.
    EXPECT_EQ(call("GET", "/api/v1/annotations?doc_id=a&doc_id=b").status, 400u);
    const auto foreign = server.create_account();
    EXPECT_EQ(call("GET", "/api/v1/annotations?doc_id=" + doc, nullptr, foreign.token).body,
              error_body("NOT_FOUND", "Resource not found: Document not found: " + doc));
}

TEST_F(AnchorsAndAnnotations, DeletingAnnotationsAndTheirAnchors) {
    const Json first = annotate(Json{{"target_doc_id", doc}, {"start_offset", 0}, {"end_offset", 4}, {"type", "highlight"}});
    const std::string shared = first["anchor_id"];
    // The second annotation names the first one's anchor, so two annotations now share one row.
    const Json second = annotate(Json{{"target_doc_id", doc}, {"anchor_id", shared}, {"type", "comment"}});

    EXPECT_EQ(call("DELETE", "/api/v1/annotations/" + first["annotation_id"].get<std::string>()).body, R"({"success":true})");
    // The second annotation still uses the anchor, so deleting the first must leave it. It goes
    // with the last annotation, as the next check shows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE anchor_id = ?", shared), 1);
    EXPECT_EQ(call("DELETE", "/api/v1/annotations/" + second["annotation_id"].get<std::string>()).status, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE anchor_id = ?", shared), 0);
    const std::string again = second["annotation_id"];
    // Deleting twice is not accepted silently: the second attempt gets 404.
    EXPECT_EQ(call("DELETE", "/api/v1/annotations/" + again).body,
              error_body("NOT_FOUND", "Resource not found: Annotation not found: " + again));

    // An anchor that graph rows also use stays when its last annotation goes.
    exec("INSERT INTO entity (entity_id, vault_id, canonical_name, entity_type) VALUES ('e1', ?, 'A', 'concept'), ('e2', ?, 'B', "
         "'concept')",
         account.vault_id, account.vault_id);
    // The rows go in by dependency: this relation names both entities, and the first holder below
    // names the relation.
    exec("INSERT INTO relation (relation_id, vault_id, entity_id_from, entity_id_to, relation_type, status) VALUES "
         "('r1', ?, 'e1', 'e2', 'related_to', 'inferred')",
         account.vault_id);
    // In each statement ?1 is the anchor and ?2 the document, so one exec call with the same
    // arguments serves all three, whatever order their columns have.
    const char* const holders[] = {
        "INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES ('ev1', 'r1', ?1)",
        "INSERT INTO entity_mention (mention_id, entity_id, doc_id, anchor_id) VALUES ('m1', 'e1', ?2, ?1)",
        "INSERT INTO kg_anchor (anchor_id, doc_id) VALUES (?1, ?2)",
    };
    // The rounds use the spans 1 to 2, 2 to 3 and 3 to 4. Each makes a fresh anchor, so only that
    // round's holder can keep it.
    int offset = 1;
    for (const char* holder : holders) {
        SCOPED_TRACE(holder);
        const Json held_by = annotate(
            Json{{"target_doc_id", doc}, {"start_offset", offset}, {"end_offset", offset + 1}, {"type", "highlight"}});
        ++offset;
        const std::string held = held_by["anchor_id"];
        // The holder must be in place before the deletion; otherwise the anchor would go with its
        // only annotation, as it did above.
        exec(holder, held, doc);
        auto kept = call("DELETE", "/api/v1/annotations/" + held_by["annotation_id"].get<std::string>());
        EXPECT_EQ(kept.status, 200u) << kept.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM annotation WHERE annotation_id = ?", held_by["annotation_id"].get<std::string>()),
                  0);
        // The annotation is gone and the request succeeded; only the removal of the anchor was
        // skipped.
        EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE anchor_id = ?", held), 1);
    }

    // Annotations of a soft-deleted document are not listed but can still be deleted; other
    // vaults cannot touch them.
    const Json late = annotate(Json{{"target_doc_id", doc}, {"type", "bookmark"}});
    const std::string late_id = late["annotation_id"];
    const auto foreign = server.create_account();
    // This comes first, while the annotation and its note still exist, so the 404 can only come
    // from the caller being another account.
    EXPECT_EQ(call("DELETE", "/api/v1/annotations/" + late_id, nullptr, foreign.token).status, 404u);
    ASSERT_EQ(call("DELETE", "/api/v1/notes/" + doc).status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/annotations?doc_id=" + doc).status, 404u);
    // The bookmark's row is still there because no clean-up job runs in this fixture.
    EXPECT_EQ(call("DELETE", "/api/v1/annotations/" + late_id).status, 200u);
}

}  // namespace
}  // namespace lumeth::notes_test
