// The Markdown documents a think session is filed as: the insight note of its triplet
// (with links back to the evidence) and the session note (overview, summary, triplet
// highlights, transcript and the cards the coach cited), both in the session's language.
// Link targets percent-encode the ids they carry; texts are copied as they are. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lumeth/backend/services/session_insights/labels.h"
#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/backend/services/sessions/detail.h"

namespace lumeth::session_insights {

// "[label](lumeth://{kind}/{id})" for one evidence reference.
std::string render_evidence_link(const EvidenceRef& ref, std::string_view language_code);

// The insight note of a triplet, titled `title`.
std::string render_insights_markdown(const SessionTriplet& triplet, std::string_view title,
                                     std::string_view language_code);

// "{session_insights}: {topic}".
std::string default_insights_title(std::string_view topic, std::string_view language_code);

// The session note of a loaded session; `with_links` adds the cited cards (first 10).
std::string render_session_note(std::string_view title, const sessions::SessionDetail& session,
                                const SessionNoteLabels& labels, bool with_links);

}  // namespace lumeth::session_insights
