// The job payload: its canonical text, the names, and what the decoder accepts and
// refuses with which message.
#include <gtest/gtest.h>

#include "lumeth/domain/jobs/payload.h"

namespace lumeth::jobs {
namespace {

// Pins the two-way mapping between job values and their JSON text. This first test takes a table
// of values through serialize and parse_job_payload and back, so that writer and reader cannot
// drift apart. The tests after it leave that common path: they check the order of the names, the
// escaping, input that is accepted though the writer would not produce it, and refusals with the
// message and the position where reading stopped. Stored rows hold this text, so a changed byte
// here is a changed storage format.
TEST(JobPayload, CanonicalTextOfEveryVariant) {
    struct Case {
        JobType job;
        std::string text;
    };
    // The rows compare whole strings, so member order counts as well as content. A payload with an
    // optional field has two rows, one unset and one set: an unset project_id is written out as
    // null and not left out.
    const Case cases[] = {
        {IndexNote{"d1"}, R"({"type":"IndexNote","data":{"doc_id":"d1"}})"},
        {IndexDocument{"d1"}, R"({"type":"IndexDocument","data":{"doc_id":"d1"}})"},
        {UpdateDocumentProjectPayload{"d1", std::nullopt},
         R"({"type":"UpdateDocumentProjectPayload","data":{"doc_id":"d1","project_id":null}})"},
        {UpdateDocumentProjectPayload{"d1", "p1"},
         R"({"type":"UpdateDocumentProjectPayload","data":{"doc_id":"d1","project_id":"p1"}})"},
        {ExtractEntities{"d1"}, R"({"type":"ExtractEntities","data":{"doc_id":"d1"}})"},
        {VerifyRelations{"d1"}, R"({"type":"VerifyRelations","data":{"doc_id":"d1"}})"},
        {EmbedChunks{"v1"}, R"({"type":"EmbedChunks","data":{"doc_version_id":"v1"}})"},
        {DeleteDocument{"d1", "w1"}, R"({"type":"DeleteDocument","data":{"doc_id":"d1","vault_id":"w1"}})"},
        {ParsePdf{"/f.pdf", "d1"}, R"({"type":"ParsePdf","data":{"file_path":"/f.pdf","doc_id":"d1"}})"},
        {ParseDocx{"f.docx", "d1"}, R"({"type":"ParseDocx","data":{"file_path":"f.docx","doc_id":"d1"}})"},
        {PackageSession{"s1"}, R"({"type":"PackageSession","data":{"session_id":"s1"}})"},
        {TranscribeAudio{"a.mp3", "d1"}, R"({"type":"TranscribeAudio","data":{"file_path":"a.mp3","doc_id":"d1"}})"},
        {FetchYouTubeTranscript{"yt", "d1"},
         R"({"type":"FetchYouTubeTranscript","data":{"video_id":"yt","doc_id":"d1"}})"},
        {ExtractImageText{"i.png", "d1"}, R"({"type":"ExtractImageText","data":{"file_path":"i.png","doc_id":"d1"}})"},
        {GenerateMemorySuggestions{"s1", "w1"},
         R"({"type":"GenerateMemorySuggestions","data":{"session_id":"s1","vault_id":"w1"}})"},
        {RunSessionCompounding{"s1", "w1", "u1"},
         R"({"type":"RunSessionCompounding","data":{"session_id":"s1","vault_id":"w1","user_id":"u1"}})"},
        {ReindexVault{"w1"}, R"({"type":"ReindexVault","data":{"vault_id":"w1"}})"},
        {IngestSessionClaims{"s1", "w1", "u1"},
         R"({"type":"IngestSessionClaims","data":{"session_id":"s1","vault_id":"w1","user_id":"u1"}})"},
        {IngestSessionClaimsDelta{"s1", "w1", "u1"},
         R"({"type":"IngestSessionClaimsDelta","data":{"session_id":"s1","vault_id":"w1","user_id":"u1"}})"},
        {GenerateSessionSummary{"s1"}, R"({"type":"GenerateSessionSummary","data":{"session_id":"s1"}})"},
        {GenerateSessionBrief{"s1", "w1"},
         R"({"type":"GenerateSessionBrief","data":{"session_id":"s1","vault_id":"w1"}})"},
        {MergeSessionGraph{"s1", "w1"}, R"({"type":"MergeSessionGraph","data":{"session_id":"s1","vault_id":"w1"}})"},
        {RefactorGraph{"w1", "u1"}, R"({"type":"RefactorGraph","data":{"vault_id":"w1","user_id":"u1"}})"},
        {IncrementalGraphRefactor{"w1", std::nullopt},
         R"({"type":"IncrementalGraphRefactor","data":{"vault_id":"w1","doc_id":null}})"},
        {IncrementalGraphRefactor{"w1", "d1"},
         R"({"type":"IncrementalGraphRefactor","data":{"vault_id":"w1","doc_id":"d1"}})"},
        {ScanLocalVault{"c1"}, R"({"type":"ScanLocalVault","data":{"connection_id":"c1"}})"},
    };
    // Holds variant indices, not rows. The two payloads with an optional field have two rows but
    // one index each, so 26 rows come down to 24 entries.
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(serialize(c.job), c.text);
        EXPECT_EQ(serialize(c.job), serialize(c.job));
        // Reading starts from the expected text rather than from the serializer's output, so a
        // fault that writer and reader share cannot cancel itself out.
        auto back = parse_job_payload(c.text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(serialize(*back), c.text);
        EXPECT_EQ(type_name(*back), type_name(c.job));
        // There are two ways to the text, serialize directly and to_json followed by dump_json.
        // They must give the same bytes.
        EXPECT_EQ(dump_json(to_json(c.job)), c.text);
        covered.insert(c.job.index());
    }
    // A variant added to JobType without a row above makes this count fall short, for example 24
    // covered against 25 declared.
    EXPECT_EQ(covered.size(), kJobTypeCount);
}

// The position in this list is the variant index, which the queue tests rely on when they look up
// job_type_names()[i]. Checking the first, a middle and the last entry along with the size catches
// an insertion or removal that shifts the names.
TEST(JobPayload, NamesFollowDeclarationOrder) {
    const auto& names = job_type_names();
    ASSERT_EQ(names.size(), 24u);
    EXPECT_EQ(names.front(), "IndexNote");
    EXPECT_EQ(names[13], "GenerateMemorySuggestions");
    EXPECT_EQ(names.back(), "ScanLocalVault");
}

TEST(JobPayload, EscapesOnlyWhatJsonRequires) {
    const std::string value = std::string("q\"b\\n\nt\tc") + '\x1f' + "/\x7f" + "é✓";
    const std::string text = serialize(IndexNote{value});
    EXPECT_EQ(text, "{\"type\":\"IndexNote\",\"data\":{\"doc_id\":\"q\\\"b\\\\n\\nt\\tc\\u001f/\x7f" "é✓\"}}");
    auto back = parse_job_payload(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::get<IndexNote>(*back).doc_id, value);
    // The left side holds real control characters, the right side is a raw string holding the
    // escape text. Three of them have short forms; 0x01 needs the four-digit form.
    EXPECT_EQ(serialize(IndexNote{"\b\f\r\x01"}), R"({"type":"IndexNote","data":{"doc_id":"\b\f\r\u0001"}})");
}

// Input may vary in form, but the result is compared after writing it out again. One string
// comparison thus shows both that the fields were read and that the variation is gone from the
// stored form.
TEST(JobPayload, TolerantForms) {
    struct Case {
        std::string text;
        std::string canonical;
    };
    // In the last row the pair d83d, de00 is joined into one character: 0x10000 + 0x3d * 0x400 +
    // 0x200 = 0x1f600. It comes out as plain UTF-8, and the escaped slash comes out bare.
    const Case cases[] = {
        // data before type, whitespace, extra members at both levels
        {" {\n \"data\" : {\"extra\": [1, {\"x\": null}], \"doc_id\" : \"d\"}, \"other\": 5,\t\"type\":\"IndexNote\" } ",
         R"({"type":"IndexNote","data":{"doc_id":"d"}})"},
        // optional field missing or null
        {R"({"type":"UpdateDocumentProjectPayload","data":{"doc_id":"d"}})",
         R"({"type":"UpdateDocumentProjectPayload","data":{"doc_id":"d","project_id":null}})"},
        {R"({"type":"UpdateDocumentProjectPayload","data":{"project_id":null,"doc_id":"d"}})",
         R"({"type":"UpdateDocumentProjectPayload","data":{"doc_id":"d","project_id":null}})"},
        // the tag as a one-member object with null
        {R"({"type":{"ReindexVault":null},"data":{"vault_id":"w"}})", R"({"type":"ReindexVault","data":{"vault_id":"w"}})"},
        // the array form
        {R"(["ScanLocalVault", {"connection_id":"c"}])", R"({"type":"ScanLocalVault","data":{"connection_id":"c"}})"},
        // escapes and surrogate pairs in the input
        {R"({"type":"IndexNote","data":{"doc_id":"\u00e9\ud83d\ude00\/"}})",
         "{\"type\":\"IndexNote\",\"data\":{\"doc_id\":\"é😀/\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto job = parse_job_payload(c.text);
        ASSERT_TRUE(job) << job.error();
        EXPECT_EQ(serialize(*job), c.canonical);
    }
}

TEST(JobPayload, RefusalsCarryTheirMessageAndPlace) {
    std::string all_names;
    // Builds the list as the message prints it, each name in backquotes and separated by a comma
    // and a blank. Taking the names from job_type_names keeps the expected text right when a
    // variant is added.
    for (auto n : job_type_names()) all_names += (all_names.empty() ? "`" : ", `") + std::string(n) + "`";
    struct Case {
        std::string text;
        std::string message;  // without the place
    };
    // Several rows hold two faults and so fix which one is reported. With the type given twice and
    // an empty data object, the duplicate wins over the missing doc_id. The form matters too: a
    // number as the tag gives "expected value" in the object form but "invalid type" in the array
    // form, and the tag as a one-member object is refused in the array form. A third array element
    // counts as trailing characters, not as a wrong length.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"  \n ", "EOF while parsing a value"},
        {"42", "invalid type: integer `42`, expected adjacently tagged enum JobType"},
        {"\"IndexNote\"", "invalid type: string \"IndexNote\", expected adjacently tagged enum JobType"},
        {"null", "invalid type: null, expected adjacently tagged enum JobType"},
        {"{}", "missing field `type`"},
        {R"({"data":{"doc_id":"d"}})", "missing field `type`"},
        {R"({"type":"IndexNote"})", "missing field `data`"},
        {R"({"type":"IndexNote","type":"IndexNote","data":{}})", "duplicate field `type`"},
        {R"({"type":"IndexNote","data":{"doc_id":"d"},"type":"IndexNote"})", "duplicate field `type`"},
        {R"({"data":{},"data":{},"type":"IndexNote"})", "duplicate field `data`"},
        {R"({"type":"IndexNote","data":{"doc_id":"d"},"data":{}})", "duplicate field `data`"},
        {R"({"type":"indexnote","data":{}})", "unknown variant `indexnote`, expected one of " + all_names},
        {R"({"type":5,"data":{}})", "expected value"},
        {R"({"type":["IndexNote"],"data":{}})", "expected value"},
        {"[]", "invalid length 0, expected adjacently tagged enum JobType"},
        {R"(["IndexNote"])", "invalid length 1, expected adjacently tagged enum JobType"},
        {R"([5,{}])", "invalid type: integer `5`, expected variant identifier"},
        {R"([{"IndexNote":null},{"doc_id":"d"}])", "invalid type: map, expected variant identifier"},
        {R"(["IndexNote",{"doc_id":"d"},1])", "trailing characters"},
        {R"({"type":"IndexNote","data":["d"]})", "invalid type: sequence, expected struct variant JobType::IndexNote"},
        {R"({"type":"ParsePdf","data":"x"})", "invalid type: string \"x\", expected struct variant JobType::ParsePdf"},
        {R"({"type":"ScanLocalVault","data":null})", "invalid type: null, expected struct variant JobType::ScanLocalVault"},
        {R"({"type":"ParsePdf","data":{"doc_id":"d"}})", "missing field `file_path`"},
        {R"({"type":"IndexNote","data":{"doc_id":"d","doc_id":"d"}})", "duplicate field `doc_id`"},
        {R"({"type":"IndexNote","data":{"doc_id":null}})", "invalid type: null, expected a string"},
        {R"({"type":"IndexNote","data":{"doc_id":7}})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"UpdateDocumentProjectPayload","data":{"doc_id":"d","project_id":true}})",
         "invalid type: boolean `true`, expected a string"},
        {R"({"type":"IndexNote","data":{"doc_id":"d"}} x)", "trailing characters"},
        {R"({"type":"IndexNote","data":{"doc_id":"d"})", "EOF while parsing an object"},
        {R"({"type" "IndexNote"})", "expected `:`"},
        {R"({"type":"IndexNote" "data":{}})", "expected `,` or `}`"},
        {R"({type:"IndexNote"})", "key must be a string"},
        {R"({"type":"IndexNote","data":{"doc_id":"d",}})", "trailing comma"},
        {R"({"type":"IndexNote","data":{"doc_id":"d)", "EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto job = parse_job_payload(c.text);
        ASSERT_FALSE(job);
        // Compares the start of the error only, since the place follows the message. The next
        // check asks merely that a place is there; exact positions are left to the test below.
        EXPECT_EQ(job.error().substr(0, c.message.size()), c.message);
        EXPECT_NE(job.error().find(" at line "), std::string::npos) << job.error();
    }
}

TEST(JobPayload, PlaceOfTheStop) {
    // Nothing was read, so the column is 0. Lines count from 1.
    EXPECT_EQ(parse_job_payload("").error(), "EOF while parsing a value at line 1 column 0");
    // Column 2 is the closing brace: the missing field is reported when the object ends, before
    // the stray x is looked at.
    EXPECT_EQ(parse_job_payload("{} x").error(), "missing field `type` at line 1 column 2");
    // The array is complete and valid here. It takes 28 characters, the blank is the 29th, and the
    // x at column 30 is what stops the reader.
    EXPECT_EQ(parse_job_payload("[\"IndexNote\",{\"doc_id\":\"d\"}] x").error(),
              "trailing characters at line 1 column 30");
    // A newline starts the column count again, so the brace alone on the third line is column 1.
    EXPECT_EQ(parse_job_payload("{\n\"type\":\"IndexNote\"\n}").error(), "missing field `data` at line 3 column 1");
}

}  // namespace
}  // namespace lumeth::jobs
