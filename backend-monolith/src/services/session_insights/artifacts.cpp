/*
 * Generates a session's insights and files them, or the session itself, as documents. Generation
 * moves the session's status from generating to done or failed, and may end by saving the result
 * through save_insights_as_note. That function records the filed document in saved_note_id, which
 * is how a later save finds and updates it instead of filing another. Edits and saves of a stored
 * triplet hold one write transaction from the first read to the commit. The decision and session
 * note functions need no triplet: they work from the session's summary, topic or messages.
 */
#include "lumeth/backend/services/session_insights/artifacts.h"

#include <algorithm>

#include "lumeth/backend/services/analytics.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/preferences.h"
#include "lumeth/backend/services/session_insights/generation.h"
#include "lumeth/backend/services/session_insights/labels.h"
#include "lumeth/backend/services/session_insights/rendering.h"
#include "lumeth/backend/services/sessions/artifacts.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_insights {
namespace {

// Has the shape TRY_MAP needs to turn a database error into an AppError.
AppError db_error(const db::DbError& error) { return AppError::database(error.message); }

}  // namespace

Result<GeneratedInsights, AppError> generate_session_insights(db::Pool& pool, const llm::LlmRouter& router,
                                                              const VaultId& vault_id, const UserId& user_id,
                                                              const SessionId& session_id, bool auto_save_note) {
    // Loading the session first means an unknown one fails before any status is written.
    auto before = TRY(sessions::load_session_detail(pool, vault_id, session_id, sessions::kDefaultMessagePage, 0));
    {
        // Released at the end of this block, so no connection is held here while
        // generate_insight_triplet runs and draws on the pool itself.
        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to mark insights as generating: ", conn.error());
        if (auto r = sessions::set_insight_status(**conn, session_id, "generating"); !r)
            return lumeth::internal_error("Failed to mark insights as generating: ", r.error());
    }
    auto triplet = generate_insight_triplet(pool, router, vault_id, user_id, session_id);
    {
        auto conn = pool.acquire();
        if (!triplet) {
            // Best effort: the caller should see why generation failed, not why the status could
            // not be written. The connection is tested here because its own error check comes only
            // after this branch.
            if (conn) (void)sessions::set_insight_status(**conn, session_id, "failed");
            return std::unexpected(std::move(triplet).error());
        }
        if (!conn) return lumeth::internal_error("Failed to mark insights as done: ", conn.error());
        if (auto r = sessions::set_insight_status(**conn, session_id, "done"); !r)
            return lumeth::internal_error("Failed to mark insights as done: ", r.error());
        if (auto r = documents::touch_document(**conn, session_id.str(), now_rfc3339()); !r)
            return lumeth::internal_error("Failed to update session activity: ", r.error());
    }
    // Loaded again because the provenance returned below must reflect the triplet just stored; the
    // first copy was read before generation.
    auto after = TRY(sessions::load_session_detail(pool, vault_id, session_id, sessions::kDefaultMessagePage, 0));

    // The follow-up runs here, after the triplet is stored and before the answer: nothing
    // is left running when the request ends. Its failures are dropped.
    if (!triplet->pain_signals.empty()) {
        // Carries the number of signals and the session's language, but not the signal texts.
        Json metadata{{"session_id", session_id.str()},
                      {"count", triplet->pain_signals.size()},
                      {"scope", "workspace"},
                      {"language", before.language_code}};
        (void)analytics::record_analytics_event(pool, user_id, vault_id,
                                                analytics::AnalyticsEventType::PainSignalGenerated, metadata);
    }
    bool save = auto_save_note;
    // The preference is read only when the caller did not already ask for a save.
    if (!save) {
        auto on = preferences::switch_on(pool, user_id, preferences::Switch::AutoPromoteSessionArtifacts);
        if (!on) return lumeth::internal_error("Failed to load preferences: ", on.error());
        save = *on;
    }
    // Without save_as and title, the save uses kind "note" and the default title. Its result is
    // dropped, so a failed save does not cost the caller the generated insights.
    if (save) (void)save_insights_as_note(pool, vault_id, session_id, std::nullopt, std::nullopt);

    return GeneratedInsights{std::move(*triplet), std::optional<Provenance>(after.insight_provenance)};
}

// Replaces the text of one pain signal inside the stored triplet, found by its id.
Result<void, AppError> update_pain_signal(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                          const std::string& signal_id, const std::string& text) {
    TRY(sessions::require_live_session(pool, vault_id, session_id));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    // The read and the write share one write transaction, so a regeneration or another
    // edit in between is never overwritten with the older payload.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(db_error(tx.error()));
    // Uses the connection the transaction was opened on, as the write below does. A second
    // connection from the pool would read and write outside the transaction.
    auto payload = TRY(find_vault_triplet_payload(**conn, vault_id, session_id));
    if (!payload) return std::unexpected(AppError::not_found("Insight triplet not found"));
    auto triplet = parse_session_triplet(*payload);
    // A payload that cannot be parsed is reported just like a missing one.
    if (!triplet) return std::unexpected(AppError::not_found("Insight triplet not found"));
    auto& signals = triplet->pain_signals;
    auto it = std::find_if(signals.begin(), signals.end(), [&](const PainSignal& s) { return s.id == signal_id; });
    if (it == signals.end()) return std::unexpected(AppError::not_found("Pain signal " + signal_id + " not found"));
    // Text that is too long is cut, not rejected.
    it->text = std::string(take_chars(text, kPainSignalTextChars));
    // The whole payload is rebuilt from the parsed triplet, so a new payload field must be handled
    // by both parsing and serializing, or an edit here would drop it.
    if (auto r = write_triplet_payload(**conn, session_id, serialize_session_triplet(*triplet), now_rfc3339()); !r)
        return lumeth::internal_error("Failed to update triplet: ", r.error());
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to update triplet: ", r.error());
    return {};
}

// Has four outcomes: create a note, create an insight, update the saved insight or update the
// saved note. The requested kind picks the document type; the state of the previously saved
// document decides between creating and updating.
Result<SavedInsights, AppError> save_insights_as_note(db::Pool& pool, const VaultId& vault_id,
                                                      const SessionId& session_id,
                                                      const std::optional<std::string>& save_as,
                                                      const std::optional<std::string>& title) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    // Same connection as tx, so the plain queries through c and the calls taking *tx belong to one
    // transaction.
    db::Connection& c = **conn;
    // One write transaction from reading saved_note_id to recording the new one: saves of
    // one session run one after the other and file one document.
    auto tx = c.begin_immediate();
    if (!tx) return std::unexpected(db_error(tx.error()));

    auto row = TRY_MAP(find_triplet_for_save(c, vault_id, session_id), db_error);
    const AppError missing = AppError::bad_request("No insight triplet found for this session");
    if (!row) return std::unexpected(missing);
    auto triplet = parse_session_triplet(row->json_payload);
    if (!triplet) return std::unexpected(missing);

    // Starts true so that a session never saved before goes straight to creation.
    bool gone = true;
    if (row->saved_note_id) {
        auto deleted = TRY_MAP(c.query_int("SELECT d.deleted_at IS NOT NULL FROM document d WHERE d.doc_id = ? AND "
                                           "d.vault_id = ?",
                                           *row->saved_note_id, vault_id.str()),
                               db_error);
        // No row means the document does not exist in this vault, which counts as gone just like a
        // deleted one. Only a row with 0 leaves something to update.
        gone = !deleted || *deleted != 0;
    }
    SavedInsights saved;
    saved.title = title ? *title : default_insights_title(row->topic, row->language_code);
    const std::string body = render_insights_markdown(*triplet, saved.title, row->language_code);
    const std::string kind = save_as.value_or("note");
    if (kind != "note" && kind != "session_synthesis")
        return std::unexpected(
            AppError::bad_request("Invalid save_as value '" + kind + "'. Must be 'note' or 'session_synthesis'"));
    bool mismatched = false;
    // A document cannot switch between note and insight here, so asking for the other kind files a
    // new one. After a save as "note" (type "standard"), a save as "session_synthesis" creates an
    // insight, and saved_note_id moves to it while the old note stays untouched. A missing note
    // row or another type is not a mismatch.
    if (row->saved_note_id) {
        auto type = TRY_MAP(c.query_text("SELECT n.note_type FROM note n JOIN document d ON n.doc_id = d.doc_id WHERE "
                                         "n.doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL",
                                         *row->saved_note_id, vault_id.str()),
                            db_error);
        mismatched = type && ((kind == "session_synthesis" && *type == "standard") || (kind == "note" && *type == "insight"));
    }

    const std::vector<std::string> session_ids{session_id.str()};
    if (gone || mismatched) {
        if (kind == "note") {
            notes::CreateNoteInput input{saved.title, body, {}, std::string("standard"), std::nullopt,
                                         row->language_code, std::nullopt};
            // Passing *tx instead of the pool lets the new document and the saved_note_id change
            // below commit together.
            saved.note_id = TRY(notes::create_note(*tx, vault_id, input)).note_id;
        } else {
            insights::CreateInsightInput input;
            input.title = saved.title;
            input.body = body;
            input.tags = std::vector<std::string>{"session-synthesis"};
            input.status = insights::InsightStatus::Active;
            input.origin = "session";
            input.source_session_ids = session_ids;
            input.source_doc_ids = session_ids;
            saved.note_id = TRY(insights::create_insight(*tx, vault_id, input)).doc_id;
        }
    } else if (kind == "session_synthesis") {
        insights::UpdateInsightInput input;
        input.title = saved.title;
        input.body = body;
        input.tags = std::vector<std::string>{"session-synthesis"};
        input.status = insights::InsightStatus::Active;
        input.source_session_ids = session_ids;
        input.source_doc_ids = session_ids;
        saved.note_id = TRY(insights::update_insight(*tx, vault_id, DocId(*row->saved_note_id), input)).doc_id;
    } else {
        // The document is known to be live in this vault by now, but its note row may still be
        // missing, because an absent type passed the mismatch test above. That case ends here as
        // not found.
        auto exists = TRY_MAP(c.exists("SELECT doc_id FROM note WHERE doc_id = ? AND (SELECT vault_id FROM document "
                                       "WHERE doc_id = ?) = ?",
                                       *row->saved_note_id, *row->saved_note_id, vault_id.str()),
                              db_error);
        if (!exists) return std::unexpected(AppError::not_found("Note not found"));
        notes::UpdateNoteInput input{body, std::nullopt, row->language_code, std::nullopt};
        TRY(notes::update_note(*tx, vault_id, DocId(*row->saved_note_id), input));
        saved.note_id = *row->saved_note_id;
    }
    // Must come before the commit. If the document were committed without this pointer, the next
    // save would not find it and would file a duplicate.
    if (auto r = set_saved_note_id(c, session_id, saved.note_id, now_rfc3339()); !r)
        return lumeth::internal_error("Failed to update saved_note_id: ", r.error());
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to update saved_note_id: ", r.error());
    return saved;
}

// Files the session as a decision, with the user's own messages as background.
Result<SavedDecision, AppError> save_session_as_decision(db::Pool& pool, const VaultId& vault_id,
                                                         const SessionId& session_id,
                                                         const std::optional<std::string>& decision_statement,
                                                         const std::optional<std::string>& project_id) {
    auto session = TRY(sessions::load_session_detail(pool, vault_id, session_id, sessions::kDefaultMessagePage, 0));
    // Falls back from the given statement to the session summary and then to the topic: with
    // neither of the first two, the topic "Pricing" gives "Decision from: Pricing".
    std::string statement = decision_statement    ? *decision_statement
                            : session.output_summary ? *session.output_summary
                                                     : "Decision from: " + session.topic;
    std::string background;
    // Covers the one page of messages loaded above, so in a longer session the rest do not reach
    // the background. Replies from other roles are left out, and messages are separated by a blank
    // line.
    for (const auto& m : session.messages) {
        if (m.role != "user") continue;
        if (!background.empty()) background += "\n\n";
        background += m.content;
    }
    insights::CreateDecisionInput input;
    input.decision_statement = statement;
    // Left unset when the page holds no user message, instead of storing an empty background.
    if (!background.empty()) input.background = std::move(background);
    input.session_id = session_id.str();
    input.project_id = project_id;
    auto decision = TRY(insights::create_decision_insight(pool, vault_id, input));
    return SavedDecision{decision.decision_id, decision.doc_id, std::move(statement)};
}

// Needs a summary that is not blank and refuses with a bad request otherwise; it does not generate
// one.
Result<SavedSessionNote, AppError> save_session_as_note(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                                        const SessionId& session_id,
                                                        const std::optional<std::string>& title,
                                                        const std::optional<std::vector<std::string>>& tags,
                                                        const std::optional<std::string>& project_id) {
    auto session = TRY(sessions::load_session_detail(pool, vault_id, session_id, sessions::kDefaultMessagePage, 0));
    const SessionNoteLabels& labels = session_note_labels(session.language_code);
    if (!session.output_summary || is_blank(*session.output_summary))
        return std::unexpected(AppError::bad_request("Generate a summary before saving this session as a note"));
    // The same string becomes the note's title, goes into the rendered body and is returned. The
    // default prefix follows the session's language.
    const std::string chosen = title ? *title : std::string(labels.title_prefix) + ": " + session.topic;
    auto with_links = preferences::switch_on(pool, user_id, preferences::Switch::IncludeCitations);
    if (!with_links) return lumeth::internal_error("Failed to fetch preferences: ", with_links.error());
    // Filled by position, so reordering the struct's fields would silently change what each value
    // means wherever the types still fit.
    notes::CreateNoteInput input{chosen,
                                 render_session_note(chosen, session, labels, *with_links),
                                 tags.value_or(std::vector<std::string>{}),
                                 std::string("standard"),
                                 std::nullopt,
                                 session.language_code,
                                 project_id};
    auto note = TRY(notes::create_note_in_transaction(pool, vault_id, input));
    // The note's id fills both id fields.
    return SavedSessionNote{note.note_id, note.note_id, chosen};
}

}  // namespace lumeth::session_insights
