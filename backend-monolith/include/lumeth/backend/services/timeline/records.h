// The one shape of the graph's timelines: the query (event kinds, page bounds), the event
// record, the answer with the page and the number gathered, and the pure steps every
// timeline shares (page bounds, the kinds a query selects, the newest-first sort and the
// page cut). Pure values and functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"

namespace lumeth::timeline {

inline constexpr std::int32_t kDefaultLimit = 50;
inline constexpr std::int32_t kMaxLimit = 200;
inline constexpr std::int32_t kMaxOffset = 10'000;

// The query string of both timeline routes.
struct TimelineQuery {
    std::optional<std::string> event_types;  // names separated by commas
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
};
LUMETH_RECORD(TimelineQuery, event_types, limit, offset)

// One thing that happened to the vault's knowledge at a point in time.
struct TimelineEvent {
    std::string event_type;  // "mention", "relation", "memory", "decision" or "session"
    std::string timestamp;   // as stored
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> doc_id;
    std::optional<std::string> doc_type;
    std::optional<std::string> entity_id_other;
    std::optional<std::string> relation_type;
    Omittable<std::string> entity_id;  // the vault's timeline names the entity; left out on an entity's own
};
LUMETH_RECORD(TimelineEvent, event_type, timestamp, title, description, doc_id, doc_type, entity_id_other,
              relation_type, entity_id)

struct TimelineResponse {
    std::vector<TimelineEvent> events;  // the page
    std::int64_t total = 0;             // events gathered before the page was cut
    std::int32_t limit = kDefaultLimit;
    std::int32_t offset = 0;
};
LUMETH_RECORD(TimelineResponse, events, total, limit, offset)

// The kinds of events, in the order their queries run.
enum class TimelineKind : std::uint8_t { Mention, Relation, Memory, Decision, Session };
inline constexpr std::array<TimelineKind, 5> kTimelineKinds = {TimelineKind::Mention, TimelineKind::Relation,
                                                               TimelineKind::Memory, TimelineKind::Decision,
                                                               TimelineKind::Session};
std::string_view timeline_kind_name(TimelineKind kind);

// Which kinds a query selects, indexed by TimelineKind: all without `event_types`; else the
// kinds whose name equals a comma-separated piece once trimmed (letter case counts; an
// empty text selects none).
using SelectedKinds = std::array<bool, 5>;
SelectedKinds select_timeline_kinds(const std::optional<std::string>& event_types);

struct PageBounds {
    std::int32_t limit = kDefaultLimit;  // 1..200
    std::int32_t offset = 0;             // 0..10000
};
PageBounds page_bounds(const TimelineQuery& query);

// Sorts the gathered events (newest timestamp first, then event_type, both in byte order;
// stable) and cuts the page; total is the number gathered.
TimelineResponse sort_and_page(std::vector<TimelineEvent> events, const PageBounds& bounds);

}  // namespace lumeth::timeline
