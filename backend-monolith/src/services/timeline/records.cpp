/*
 * Holds the timeline steps that need no database: naming the event kinds, reading the kind filter,
 * bounding the page, and sorting and cutting the merged events. The timeline queries call
 * page_bounds and select_timeline_kinds before fetching and sort_and_page last.
 */
#include "lumeth/backend/services/timeline/records.h"

#include <algorithm>

#include "lumeth/base/unicode.h"

namespace lumeth::timeline {

std::string_view timeline_kind_name(TimelineKind kind) {
    switch (kind) {
        case TimelineKind::Mention: return "mention";
        case TimelineKind::Relation: return "relation";
        case TimelineKind::Memory: return "memory";
        case TimelineKind::Decision: return "decision";
        case TimelineKind::Session: return "session";
    }
    return "mention";
}

SelectedKinds select_timeline_kinds(const std::optional<std::string>& event_types) {
    // No filter selects all five kinds. A filter that is present but names no known kind, such as
    // an empty string, selects none.
    if (!event_types) return {true, true, true, true, true};
    SelectedKinds selected{};
    std::string_view rest = *event_types;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim_white_space(rest.substr(0, comma));
        // Names must match exactly after trimming, and unknown ones are ignored: "memory, foo"
        // selects memory alone.
        for (const auto kind : kTimelineKinds)
            if (piece == timeline_kind_name(kind)) selected[static_cast<std::size_t>(kind)] = true;
        // The exit has to come before remove_prefix. With no comma left, npos + 1 wraps to 0 and
        // the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return selected;
}

PageBounds page_bounds(const TimelineQuery& query) {
    // Out-of-range values are pulled in, not refused: a limit of 0 becomes 1 and an offset of -5
    // becomes 0. The unsigned casts in sort_and_page rely on this.
    return {query.limit ? std::clamp(*query.limit, 1, kMaxLimit) : kDefaultLimit,
            query.offset ? std::clamp(*query.offset, 0, kMaxOffset) : 0};
}

TimelineResponse sort_and_page(std::vector<TimelineEvent> events, const PageBounds& bounds) {
    // Newest first, then by event type. The stable sort leaves full ties in the order they were
    // fetched.
    std::stable_sort(events.begin(), events.end(), [](const TimelineEvent& a, const TimelineEvent& b) {
        if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
        return a.event_type < b.event_type;
    });
    TimelineResponse response;
    response.total = static_cast<std::int64_t>(events.size());
    response.limit = bounds.limit;
    response.offset = bounds.offset;
    // Both ends are capped at the size. With 30 events, offset 20 and limit 25 give events 20 to
    // 29, and offset 50 gives an empty page.
    const std::size_t start = std::min(events.size(), static_cast<std::size_t>(bounds.offset));
    const std::size_t end = std::min(events.size(), start + static_cast<std::size_t>(bounds.limit));
    response.events.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(end)));
    return response;
}

}  // namespace lumeth::timeline
