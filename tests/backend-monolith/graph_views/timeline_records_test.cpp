// The pure steps of the timelines and of knowledge health: the kinds a query selects, the
// page bounds, the newest-first sort with its ties, and the knowledge-health filters.
#include <gtest/gtest.h>

#include "lumeth/backend/services/context/knowledge_health.h"
#include "lumeth/backend/services/timeline/records.h"

namespace lumeth {
namespace {

using timeline::SelectedKinds;

// Kind names are trimmed but compared with their case, unlike the knowledge-health filters, which
// are lowercased first.
TEST(TimelineKinds, SelectedByExactNames) {
    struct Case {
        std::optional<std::string> event_types;
        SelectedKinds selected;  // mention, relation, memory, decision, session
    };
    // An absent list selects every kind, an empty one none. Unknown names and empty parts are
    // ignored, and repeats change nothing. The last case starts with a UTF-8 em space, so trimming
    // covers more than ASCII blanks; its literal is split because the "dec" of "decision" would
    // otherwise be read as part of the hex escape.
    const Case cases[] = {
        {std::nullopt, {true, true, true, true, true}},
        {"relation", {false, true, false, false, false}},
        {"Relation", {false, false, false, false, false}},
        {" mention , session ", {true, false, false, false, true}},
        {"session,mention,session", {true, false, false, false, true}},
        {"", {false, false, false, false, false}},
        {",,", {false, false, false, false, false}},
        {"memory,decision,unknown", {false, false, true, true, false}},
        {"\xE2\x80\x83" "decision\t", {false, false, false, true, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeline::select_timeline_kinds(c.event_types), c.selected) << c.event_types.value_or("(none)");
}

// The limit is held to 1..200 with a default of 50, and the offset to 0..10000 with a default of
// 0.
TEST(TimelinePage, BoundsAreClamped) {
    struct Case {
        std::optional<std::int32_t> limit, offset;
        std::int32_t in_effect_limit, in_effect_offset;
    };
    // Out-of-range values are moved to the nearest bound rather than refused: 1000 and 20000
    // become 200 and 10000, and -3 becomes 1. The two values are bounded independently, so an
    // absent limit does not affect an offset of 7.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 50, 0}, {0, -5, 1, 0},          {1000, 20000, 200, 10000},
        {-3, 3, 1, 3},                       {200, 10000, 200, 10000}, {std::nullopt, 7, 50, 7},
    };
    for (const auto& c : cases) {
        const auto bounds = timeline::page_bounds({std::nullopt, c.limit, c.offset});
        EXPECT_EQ(bounds.limit, c.in_effect_limit);
        EXPECT_EQ(bounds.offset, c.in_effect_offset);
    }
}

// Ties in time are ordered by kind, as decision, memory, mention, relation, session; events of the
// same kind and time keep the order they were given in.
TEST(TimelinePage, NewestFirstThenKindThenGatheredOrder) {
    auto event = [](std::string type, std::string timestamp, std::string title) {
        timeline::TimelineEvent e;
        e.event_type = std::move(type);
        e.timestamp = std::move(timestamp);
        e.title = std::move(title);
        return e;
    };
    // Six events share one time and are given out of kind order. The last two use a space instead
    // of "T" between date and time.
    std::vector<timeline::TimelineEvent> events = {
        event("session", "2025-01-01T10:00:00Z", "s"),  event("mention", "2025-01-01T10:00:00Z", "m1"),
        event("relation", "2025-01-01T10:00:00Z", "r"), event("memory", "2025-01-01T10:00:00Z", "y"),
        event("decision", "2025-01-01T10:00:00Z", "d"), event("mention", "2025-01-01T10:00:00Z", "m2"),
        event("mention", "2025-01-01 23:00:00", "space"), event("mention", "2025-01-02 00:00:00", "next day"),
    };
    const auto page = timeline::sort_and_page(events, {50, 0});
    std::vector<std::string> titles;
    for (const auto& e : page.events) titles.push_back(e.title);
    // Timestamps are compared as text: a space sorts before "T", so 23:00 written with a space
    // comes after the 10:00 events in this newest-first list. "next day" leads because its date
    // already differs.
    EXPECT_EQ(titles, (std::vector<std::string>{"next day", "d", "y", "m1", "m2", "r", "s", "space"}));
    EXPECT_EQ(page.total, 8);

    // Limit 2 from offset 3 skips "next day", "d" and "y". The cut falls around m1 and m2, so it
    // also shows that paging follows the full sort.
    const auto middle = timeline::sort_and_page(events, {2, 3});
    ASSERT_EQ(middle.events.size(), 2u);
    EXPECT_EQ(middle.events[0].title, "m1");
    EXPECT_EQ(middle.events[1].title, "m2");
    // An offset equal to the number of events gives an empty page, while total, limit and offset
    // are still reported.
    const auto past = timeline::sort_and_page(events, {5, 8});
    EXPECT_TRUE(past.events.empty());
    EXPECT_EQ(past.total, 8);
    EXPECT_EQ(past.limit, 5);
    EXPECT_EQ(past.offset, 8);
}

TEST(TimelineEvent, EntityIdOnlyWhenSet) {
    // The fields are set by position, so a change of their order in the struct breaks this line.
    // The last one, entity_id, is left unset.
    timeline::TimelineEvent e{"relation", "t", "A \xE2\x80\x94 B", "knows", std::nullopt, std::nullopt, "b", "knows", {}};
    // Unset doc_id and doc_type are written as null, but an unset entity_id is left out
    // altogether.
    EXPECT_EQ(dump_json(encode_json(e)),
              R"({"event_type":"relation","timestamp":"t","title":"A — B","description":"knows","doc_id":null,)"
              R"("doc_type":null,"entity_id_other":"b","relation_type":"knows"})");
    e.entity_id = std::string("a");
    // Eight members become nine, and the new one is written last.
    EXPECT_EQ(encode_json(e).size(), 9u);
    EXPECT_EQ(encode_json(e).back(), "a");
}

TEST(HealthFilters, TrimmedLoweredAndExact) {
    using knowledge_health::HealthIssueQuery;
    // The query's first three fields are issue_type, severity and status; the other two play no
    // part here and stay unset.
    struct Case {
        HealthIssueQuery query;
        std::string error;  // empty: accepted
    };
    // The first invalid filter in the order issue_type, severity, status is the one reported, in
    // its trimmed and lowercased form. "drift" is refused because the accepted name is
    // memory_drift. Lowercasing touches ASCII letters only: the accented capital stays as it is
    // while "TAT" becomes "tat".
    const Case cases[] = {
        {{std::nullopt, " HIGH ", std::nullopt, std::nullopt, std::nullopt}, ""},
        {{"Memory_Drift", "low", "DISMISSED", std::nullopt, std::nullopt}, ""},
        {{"stale_artifact", std::nullopt, "resolved", std::nullopt, std::nullopt}, ""},
        {{std::nullopt, " Urgent ", std::nullopt, std::nullopt, std::nullopt}, "Invalid severity filter: urgent"},
        {{std::nullopt, std::nullopt, "", std::nullopt, std::nullopt}, "Invalid status filter: "},
        {{"drift", "urgent", "x", std::nullopt, std::nullopt}, "Invalid issue_type filter: drift"},
        {{std::nullopt, "urgent", "x", std::nullopt, std::nullopt}, "Invalid severity filter: urgent"},
        {{std::nullopt, std::nullopt, "\xC3\x89TAT", std::nullopt, std::nullopt}, "Invalid status filter: \xC3\x89tat"},
    };
    for (const auto& c : cases) {
        auto filters = knowledge_health::parse_health_filters(c.query);
        if (c.error.empty()) {
            EXPECT_TRUE(filters) << filters.error().message();
        } else {
            // Has to stop the test, since the lines below read an error that exists only when
            // parsing failed.
            ASSERT_FALSE(filters) << c.error;
            EXPECT_EQ(filters.error().kind(), AppError::Kind::BadRequest);
            EXPECT_EQ(filters.error().message(), c.error);
        }
    }
    // Tabs and newlines are trimmed too, and the text maps to its enum value.
    EXPECT_EQ(*knowledge_health::parse_issue_status_filter("\tOpen\n"), knowledge_health::HealthIssueStatus::Open);
}

}  // namespace
}  // namespace lumeth
