// Saves that name the stored state they build on, over HTTP, for every route that saves an
// item a page edits: one built on the latest state is taken, one built on an older state is
// refused with 409 and the item as its GET answers it now (and nothing is stored), one that
// names no base is taken as before, and a mistyped or unknown base is refused.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "lumeth/backend/services/notes.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"

namespace lumeth::testing {
namespace {

class ConditionalWrites;

// A route family: how its item is made, where it is read and saved, and the body of a save.
struct Family {
    const char* name;
    std::string collection;  // the item's GET is collection + "/" + id
    std::string method;
    std::string save_suffix;  // after the item's path
    unsigned saved_status;
    std::string base_member;  // "base_version_number" or "base"
    std::function<std::string(const ConditionalWrites&)> create;
    // The save of `words`, built on `read` (the item's GET answer) when given, else on nothing.
    std::function<Json(const std::string& words, const Json* read)> save;
};

void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

// The output of a GET /outputs/:id answer.
const Json& output_of(const Json& read) { return read["output"]; }

class ConditionalWrites : public ApiFixture, public ::testing::WithParamInterface<Family> {
protected:
    ConditionalWrites() : ApiFixture(without_workers()) {}

public:
    // POST to `path` (201, or 200 as templates answer); the new item's id from `id_member`
    // (a JSON pointer).
    std::string created(const std::string& path, const Json& body, const std::string& id_member) const {
        auto r = call("POST", path, body);
        EXPECT_TRUE(r.status == 201u || r.status == 200u) << r.body;
        return r.json()[Json::json_pointer(id_member)].get<std::string>();
    }
    Json read(const std::string& item) const {
        auto r = call("GET", item);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
};

const Family kFamilies[] = {
    {"note_versions", "/api/v1/notes", "POST", "/versions", 201, "base_version_number",
     [](const ConditionalWrites& t) {
         return t.created("/api/v1/notes", Json{{"title", "Greenhouse"}, {"body", "<p>first</p>"}}, "/note_id");
     },
     [](const std::string& words, const Json* read) {
         Json body{{"body", "<p>" + words + "</p>"}, {"title", words}};
         if (read) body["base_version_number"] = (*read)["version_number"];
         return body;
     }},
    {"output_versions", "/api/v1/outputs", "POST", "/versions", 201, "base_version_number",
     [](const ConditionalWrites& t) {
         return t.created("/api/v1/outputs", Json{{"output_type", "short"}, {"title", "Essay"}}, "/output/output_id");
     },
     [](const std::string& words, const Json* read) {
         Json body{{"body", words}, {"outline", Json::array({Json{{"id", "s1"}, {"title", words}, {"level", 1}}})}};
         if (read) {
             const Json& latest = output_of(*read)["latest_version"];
             body["base_version_number"] = latest.is_null() ? Json(0) : latest["version_number"];
         }
         return body;
     }},
    {"output", "/api/v1/outputs", "PATCH", "", 200, "base",
     [](const ConditionalWrites& t) {
         return t.created("/api/v1/outputs", Json{{"output_type", "short"}, {"title", "Essay"}, {"tags", {"soil"}}},
                          "/output/output_id");
     },
     [](const std::string& words, const Json* read) {
         Json body{{"title", words}, {"goal", "Goal: " + words}, {"tags", {words}}};
         if (read)
             body["base"] = Json{{"title", output_of(*read)["title"]},
                                 {"goal", output_of(*read)["goal"]},
                                 {"tags", output_of(*read)["tags"]}};
         return body;
     }},
    {"insight", "/api/v1/insights", "PATCH", "", 200, "base",
     [](const ConditionalWrites& t) {
         return t.created("/api/v1/insights", Json{{"title", "Idea"}, {"body", "b"}, {"tags", {"x"}}}, "/doc_id");
     },
     [](const std::string& words, const Json* read) {
         Json body{{"title", words}, {"body", words + " body"}, {"tags", {words}}};
         if (read) body["base"] = Json{{"title", (*read)["title"]}, {"body", (*read)["body"]}, {"tags", (*read)["tags"]}};
         return body;
     }},
    {"template", "/api/v1/templates", "PUT", "", 200, "base",
     [](const ConditionalWrites& t) {
         return t.created("/api/v1/templates",
                          Json{{"name", "Mine"},
                               {"sections", Json::array({Json{{"id", "s1"}, {"title", "Intro"}, {"prompt", "p"}}})},
                               {"locale", "en"}},
                          "/template_id");
     },
     [](const std::string& words, const Json* read) {
         Json body{{"name", words},
                   {"sections", Json::array({Json{{"id", "s1"}, {"title", words}, {"prompt", "p"}}})}};
         if (read) {
             // The sections as read, their members in another order: objects compare by content.
             Json sections = Json::array();
             for (const auto& s : (*read)["sections"])
                 sections.push_back(Json{{"prompt", s["prompt"]}, {"title", s["title"]}, {"id", s["id"]}});
             body["base"] = Json{{"name", (*read)["name"]}, {"sections", sections}};
         }
         return body;
     }},
    {"project", "/api/v1/projects", "PUT", "", 200, "base",
     [](const ConditionalWrites& t) { return t.created("/api/v1/projects", Json{{"name", "Garden"}}, "/project_id"); },
     [](const std::string& words, const Json* read) {
         Json body{{"name", words}, {"description", words + " description"}};
         if (read) body["base"] = Json{{"name", (*read)["name"]}, {"description", (*read)["description"]}};
         return body;
     }},
    {"session", "/api/v1/think-sessions", "PATCH", "", 200, "base",
     [](const ConditionalWrites& t) { return t.created("/api/v1/think-sessions", Json{{"topic", "Plan"}}, "/session_id"); },
     [](const std::string& words, const Json* read) {
         Json body{{"topic", words}};
         if (read) body["base"] = Json{{"topic", (*read)["topic"]}};
         return body;
     }},
    // A concept's rename names the revision its GET answer shows.
    {"entity_rename", "/api/v1/entities", "PUT", "", 200, "expected_revision",
     [](const ConditionalWrites& t) {
         return t.created("/api/v1/entities", Json{{"canonical_name", "Compost"}, {"entity_type", "concept"}},
                          "/entity_id");
     },
     [](const std::string& words, const Json* read) {
         Json body{{"canonical_name", words}};
         if (read) body["expected_revision"] = read->value("revision", Json(nullptr));
         return body;
     }},
};

// The message of the refusal of a save built on `on` while `now` is stored: the shared one, or
// for a concept's rename the words its callers have always met (the revision sent and the
// revision stored).
std::string refusal_message(const Family& family, const Json& on, const Json& now) {
    if (family.base_member != "expected_revision") return "Conflict: Changed elsewhere since it was read";
    return "Conflict: Entity revision mismatch: expected " + on.value("revision", Json(nullptr)).dump() +
           ", actual " + now.value("revision", Json(nullptr)).dump();
}

TEST_P(ConditionalWrites, TakesSavesBuiltOnTheLatestStateAndRefusesOlderOnes) {
    const Family& family = GetParam();
    const std::string item = family.collection + "/" + family.create(*this);
    const std::string target = item + family.save_suffix;

    // What each save builds on: the latest state read, the state read before the last save
    // that was taken (another window's), the `current` of the last refusal, or nothing.
    enum class On { Latest, Older, Refused, Nothing };
    struct Step {
        const char* what;
        On on;
        bool taken;
    };
    const Step steps[] = {
        {"a save built on the state read", On::Latest, true},
        {"a second window's save, built on the state before that save", On::Older, false},
        {"\"Save my version\": built on the state the refusal gave", On::Refused, true},
        {"the other window again, built on the state \"Save my version\" replaced", On::Older, false},
        {"a save naming no base, as other callers send", On::Nothing, true},
        {"then one built on the latest state again", On::Latest, true},
    };
    Json latest = read(item);
    Json older = latest;
    Json refused_current;
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string words = "words " + std::to_string(++n) + " 温室の計画";
        const Json* on = step.on == On::Latest    ? &latest
                         : step.on == On::Older   ? &older
                         : step.on == On::Refused ? &refused_current
                                                  : nullptr;
        auto r = call(family.method, target, family.save(words, on));
        const Json now = read(item);
        if (step.taken) {
            ASSERT_EQ(r.status, family.saved_status) << r.body;
            EXPECT_NE(now, latest);
            older = latest;
            latest = now;
            continue;
        }
        ASSERT_EQ(r.status, 409u) << r.body;
        const Json answer = r.json();
        EXPECT_EQ(members(answer), (std::vector<std::string>{"error", "current"}));
        EXPECT_EQ(answer["error"], (Json{{"code", "CONFLICT"}, {"message", refusal_message(family, *on, now)}}));
        EXPECT_EQ(answer["current"], now);
        EXPECT_EQ(now, latest) << "a refused save stored something";
        refused_current = answer["current"];
    }
}

TEST_P(ConditionalWrites, RefusesAMistypedOrUnknownBaseAndStoresNothing) {
    const Family& family = GetParam();
    const std::string item = family.collection + "/" + family.create(*this);
    const std::string target = item + family.save_suffix;
    const Json before = read(item);

    Json mistyped = family.save("mistyped", &before);
    mistyped[family.base_member] = "1";
    auto r = call(family.method, target, mistyped);
    EXPECT_EQ(r.status, 422u) << r.body;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body")) << r.body;

    Json null_base = family.save("null base", &before);
    null_base[family.base_member] = nullptr;  // null is no base: taken as one naming none
    r = call(family.method, target, null_base);
    EXPECT_EQ(r.status, family.saved_status) << r.body;
    const Json after_null = read(item);

    if (family.base_member == "base") {
        Json unknown = family.save("unknown", &after_null);
        unknown["base"]["note_type"] = "standard";
        r = call(family.method, target, unknown);
        EXPECT_EQ(r.status, 400u) << r.body;
        EXPECT_EQ(r.body, bad_request("Unknown base field: note_type"));
    }
    EXPECT_EQ(read(item), after_null);
}

INSTANTIATE_TEST_SUITE_P(EverySave, ConditionalWrites, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// A note whose latest version came from a writer that names no base (the folder scan, a
// session's insights saved again): a page's save built on the version before it is refused
// with that version as `current`; the writer itself goes on being taken.
class NoteWrittenElsewhere : public ApiFixture {
protected:
    NoteWrittenElsewhere() : ApiFixture(without_workers()) {}
};

TEST_F(NoteWrittenElsewhere, APageSaveBuiltOnTheVersionBeforeIsRefused) {
    auto created = call("POST", "/api/v1/notes", Json{{"title", "Beds"}, {"body", "<p>page words</p>"}});
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = created.json()["note_id"];
    const std::string item = "/api/v1/notes/" + id;
    const auto scan = [&](const std::string& body) {
        auto pool = server.pool();
        return notes::update_note(*pool, VaultId(account.vault_id), DocId(id),
                                  notes::UpdateNoteInput{.body = body, .tags = std::vector<std::string>{"scanned"}});
    };
    ASSERT_TRUE(scan("# From the folder\nscanned words")) << "the scan names no base and is taken";

    auto refused = call("POST", item + "/versions",
                        Json{{"body", "<p>page words and one more</p>"}, {"base_version_number", 1}});
    ASSERT_EQ(refused.status, 409u) << refused.body;
    const Json current = refused.json()["current"];
    EXPECT_EQ(current, call("GET", item).json());
    EXPECT_EQ(current["version_number"], 2);
    EXPECT_EQ(current["body"], "# From the folder\nscanned words");
    EXPECT_EQ(current["tags"], Json({"scanned"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 2);
    EXPECT_EQ(jobs_for("IndexNote", id), 2) << "a refused save queues nothing";

    auto taken = call("POST", item + "/versions", Json{{"body", "<p>mine</p>"}, {"base_version_number", 2}});
    ASSERT_EQ(taken.status, 201u) << taken.body;
    EXPECT_EQ(taken.json()["version_number"], 3);
    auto again = scan("scanned again");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->version_number, 4);
}

}  // namespace
}  // namespace lumeth::testing
