/*
 * Runs one coaching turn in two stages. The first loads the session, gathers cards, memories and
 * history into a conversation, starts the model's stream and stores the user's message. It hands
 * over a state object holding the stream, the concept map and the planned brief. The second stage
 * sends the answer to the sink as it arrives, stores it, grows the concept map and saves the
 * brief. Retrieval, memories, brief and map are optional extras whose failure does not end the
 * turn; session, cards, history and message storage are not.
 */
#include "lumeth/backend/services/session_turn/turn.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/retrieval/session_context.h"
#include "lumeth/backend/services/session_turn/cards.h"
#include "lumeth/backend/services/session_turn/intent.h"
#include "lumeth/backend/services/session_turn/memory.h"
#include "lumeth/backend/services/session_turn/prompt.h"
#include "lumeth/backend/services/session_turn/prompt_blocks.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/sessions/graph.h"
#include "lumeth/backend/services/sessions/messages.h"
#include "lumeth/backend/services/sessions/turn_reads.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_turn {
namespace {

using llm::ChatMessage;
using llm::ChatRole;

// The text that retrieval sees of the conversation: the contents of the last four
// messages, newest first, one a line; none when that is blank.
std::optional<std::string> recent_context(const std::vector<sessions::SessionMessage>& messages) {
    std::string out;
    std::size_t taken = 0;
    for (std::size_t i = messages.size(); i-- > 0 && taken < kRetrievalContextMessages; ++taken) {
        if (taken) out += "\n";
        out += messages[i].content;
    }
    // Tests for blank rather than empty, because four messages without content still leave three
    // line ends.
    if (is_blank(out)) return std::nullopt;
    return out;
}

// card_ids can name documents that contexts lacks, since a result with a blank snippet adds its id
// alone.
struct Retrieved {
    std::vector<std::string> card_ids;
    std::unordered_map<std::string, ReferenceDocument> contexts;  // by doc id, the later one kept
};

// Step 7: what the turn's message finds in the vault within the budget; nothing when the
// budget runs out or retrieval fails.
Retrieved retrieve_for_turn(const AppState& state, const retrieval::RetrievalService& service,
                            const sessions::SessionDetail& detail, const UserId& user_id, const VaultId& vault_id,
                            const GenerateMessageRequest& request, std::string_view trimmed, std::stop_token stop) {
    retrieval::RetrievalRequest search;
    // A message may hold up to 50,000 characters; retrieval takes a query of at most
    // kMaxQueryBytes bytes and refuses a longer one, so the query is the message cut at a
    // character boundary.
    search.query = std::string(truncate_utf8_bytes(trimmed, retrieval::kMaxQueryBytes));
    search.pinned_doc_ids = request.context_card_ids.value_or(std::vector<std::string>{});
    search.session_context = recent_context(detail.messages);
    search.session_mode = detail.purpose;
    search.user_id = user_id.str();
    search.mode = "hybrid";
    search.limit = kTurnRetrievalLimit;
    search.include_memory = true;
    search.include_personal_memory = true;
    Retrieved out;
    auto results = retrieval::retrieve_session_context(service, state.db, vault_id.str(), std::move(search),
                                                       kRetrievalBudget, stop);
    // A failure is not passed on: the turn then runs with the ids that the request or the
    // session's origin gave.
    if (!results) return out;
    for (auto& r : *results) {
        out.card_ids.push_back(r.doc_id);
        if (!is_blank(r.snippet))
            out.contexts[r.doc_id] = ReferenceDocument{r.doc_id, r.doc_type, r.title, std::move(r.snippet)};
    }
    return out;
}

// Step 8: trimmed, blank and repeated ids dropped, the first six kept.
std::vector<std::string> turn_card_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& id : ids) {
        std::string trimmed(trim_white_space(id));
        // The blank test comes first, so a blank id does not enter the set. The set gets a copy,
        // which leaves trimmed free to be moved; " a", "b", "a" gives a, b. Order matters because
        // the limit cuts off the tail.
        if (trimmed.empty() || !seen.insert(trimmed).second) continue;
        out.push_back(std::move(trimmed));
        if (out.size() == kMaxTurnCards) break;
    }
    return out;
}

// Step 9's memories: collected on a thread of their own while the cards load; past the
// budget the collection is stopped (its statement interrupted) and whatever it would have
// given is dropped.
class MemoryCollection {
public:
    // The clock starts here, not in take(), so the time spent loading cards counts against the
    // memory budget. The outer token is linked to source_, which lets either a cancelled turn or a
    // missed deadline stop the collection.
    MemoryCollection(const AppState& state, const UserId& user_id, const VaultId& vault_id,
                     const SessionId& session_id, std::string topic, std::stop_token outer)
        : deadline_(std::chrono::steady_clock::now() + kMemoryBudget),
          forward_(std::move(outer), Stop{&source_}) {
        try {
            // The ids, topic, pool pointer and token are captured by value, so the task does not
            // depend on the constructor's arguments. The async policy forces a real thread; a
            // deferred task would not start until something waited for it.
            result_ = std::async(std::launch::async, [pool = state.db, user_id, vault_id, session_id,
                                                      topic = std::move(topic), stop = source_.get_token()] {
                return collect_session_memories(*pool, user_id, vault_id, session_id, topic, kMaxMemories, stop);
            });
        } catch (const std::system_error&) {
            // No thread: the turn goes on without memories.
        }
    }
    // Covers the case where the card load fails and take() is not reached: the task is told to
    // stop and waited for, so it does not outlive this object. After take() the future is no
    // longer valid and there is nothing to wait for.
    ~MemoryCollection() {
        source_.request_stop();
        if (result_.valid()) result_.wait();
    }
    MemoryCollection(const MemoryCollection&) = delete;
    MemoryCollection& operator=(const MemoryCollection&) = delete;

    // Meant for a single call: get() empties the future, so a second call returns no memories. A
    // result that is ready is used even if the deadline has already passed. An error from the
    // collection gives an empty list, just as a timeout does.
    std::vector<SessionMemory> take() {
        if (!result_.valid()) return {};
        if (result_.wait_until(deadline_) != std::future_status::ready) {
            source_.request_stop();
            // Waits for the task to notice the stop, so the call can last somewhat longer than the
            // budget.
            result_.wait();
            static_cast<void>(result_.get());
            return {};
        }
        auto memories = result_.get();
        return memories ? std::move(*memories) : std::vector<SessionMemory>{};
    }

private:
    struct Stop {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };
    // The order of the members matters. source_ must exist before forward_, whose callback points
    // to it and runs at once if the outer token is already stopped. Destruction goes the other
    // way, so the callback is gone before its source. That pointer is also why copying is deleted.
    std::chrono::steady_clock::time_point deadline_;
    std::stop_source source_;
    std::stop_callback<Stop> forward_;
    std::future<Result<std::vector<SessionMemory>, AppError>> result_;
};

// Step 10: a fetched card takes the retrieved snippet, and the retrieved type and title
// where its own are blank.
void enrich_cards(std::vector<ReferenceDocument>& cards, const Retrieved& retrieved) {
    for (auto& card : cards) {
        auto it = retrieved.contexts.find(card.doc_id);
        if (it == retrieved.contexts.end()) continue;
        if (is_blank(card.doc_type)) card.doc_type = it->second.doc_type;
        if (is_blank(card.title)) card.title = it->second.title;
        // Replaces the card's own content without a test; contexts holds no blank snippets, so
        // this cannot wipe a card's text.
        card.content = it->second.content;
    }
}

// The map puts the members in name order whatever order the caller lists them in, so error comes
// before user_message_id. With a repeated name the first value stays, because emplace does not
// overwrite.
std::string sorted_json(std::initializer_list<std::pair<const char*, Json>> members) {
    std::map<std::string, Json> sorted;
    for (const auto& [name, value] : members) sorted.emplace(name, value);
    Json out = Json::object();
    for (auto& [name, value] : sorted) out[name] = std::move(value);
    return dump_json(out);
}

// An absent text becomes an explicit null, so the key is still present in the event.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// A message may be blank if the request brings a seed with text. prepare_turn does not repeat this
// test, so it has to run before it.
Result<void, AppError> check_turn_message(const GenerateMessageRequest& request) {
    if (is_blank(request.message) && (!request.system_seed || is_blank(*request.system_seed)))
        return std::unexpected(AppError::bad_request("Message is required"));
    return {};
}

// The conversation is built in the order the model reads it: system prompt, hint, history, agenda,
// carryover, brief or statements, then the new user message. A required load that fails returns
// early through TRY, before the model is called.
Result<TurnStreamState, AppError> prepare_turn(const AppState& state, const retrieval::RetrievalService& retrieval,
                                               const UserId& user_id, const VaultId& vault_id,
                                               const SessionId& session_id, const GenerateMessageRequest& request,
                                               std::stop_token stop) {
    db::Pool& pool = *state.db;
    // 3-5. The session, its status, the long snippets of a compiled-knowledge origin.
    const sessions::SessionDetail detail =
        TRY(sessions::load_session_detail(pool, vault_id, session_id, kTurnSessionMessages, 0));
    if (detail.status != "active")
        return std::unexpected(AppError::bad_request("Cannot generate in session with status: " + detail.status));
    const bool long_snippets = detail.origin_context && detail.origin_context->origin_type == "compiled_knowledge";
    const bool suppressed = request.suppressed();
    const bool retried = request.retry_for_message_id.has_value();

    // 6-8. The card ids: the request's, else the origin's documents; then what retrieval
    // finds for the message.
    std::vector<std::string> ids;
    Retrieved retrieved;
    // An empty list differs from an absent one. An empty list means no cards, so retrieval is
    // skipped too; an absent list falls back to the origin's documents; a filled list is used and
    // then extended by retrieval.
    const bool no_cards = request.context_card_ids && request.context_card_ids->empty();
    if (request.context_card_ids) ids = *request.context_card_ids;
    else if (detail.origin_context) ids = detail.origin_context->context_doc_ids;
    const std::string_view trimmed = trim_white_space(request.message);
    if (!no_cards && !trimmed.empty() && !suppressed) {
        retrieved = retrieve_for_turn(state, retrieval, detail, user_id, vault_id, request, trimmed, stop);
        // Added at the end so that, when turn_card_ids cuts the list, ids named by the request or
        // the origin win over retrieved ones.
        ids.insert(ids.end(), retrieved.card_ids.begin(), retrieved.card_ids.end());
    }
    const std::vector<std::string> card_ids = turn_card_ids(ids);

    // 9-10. Cards and memories together; the memories under their own budget.
    std::vector<SessionMemory> memories;
    std::vector<ReferenceDocument> cards;
    {
        // Built before the cards are fetched so that both loads overlap. The inner block ends the
        // collection's life as soon as its result is taken.
        MemoryCollection collection(state, user_id, vault_id, session_id, detail.topic, stop);
        cards = TRY(fetch_context_cards(pool, vault_id, card_ids, long_snippets));
        memories = collection.take();
    }
    enrich_cards(cards, retrieved);

    // 11-13. The system text, the bootstrap hint, the history, the reference and
    // carryover blocks.
    std::vector<ChatMessage> conversation;
    conversation.push_back({build_turn_system_prompt(detail.purpose, detail.session_mode, detail.language_code,
                                                     detail.topic, detail.messages),
                            ChatRole::System});
    if (request.system_seed && !is_blank(*request.system_seed))
        conversation.push_back({build_bootstrap_hint(*request.system_seed), ChatRole::System});
    for (auto& m : history_chat_messages(TRY(sessions::load_turn_history(pool, session_id, vault_id))))
        conversation.push_back(std::move(m));
    if (auto agenda = format_reference_agenda(cards)) conversation.push_back({std::move(*agenda), ChatRole::System});
    if (auto carryover = format_past_session_carryover(memories))
        conversation.push_back({std::move(*carryover), ChatRole::System});

    // 14. The brief and the plan, for a turn with reference documents.
    TurnStreamState turn;
    if (!cards.empty()) {
        // A failed load and a session without a brief are treated alike; both lead to the recent
        // statements below.
        auto loaded = sessions::load_session_brief(pool, session_id, vault_id);
        std::optional<sessions::SessionBrief> brief = loaded ? std::move(*loaded) : std::nullopt;
        if (brief && !brief->themes.empty()) {
            // A suppressed or retried turn brings no new reply to apply, so the brief is shown as
            // it stands. plan and brief then stay unset in the turn, and turn_event_stream saves
            // no brief.
            if (!suppressed && !retried) {
                // The reply goes in before the plan is made, so that the plan takes it into
                // account. This changes the loaded copy alone; the stored brief is not written
                // until the answer has been saved, so a turn that breaks off earlier leaves it
                // untouched.
                sessions::apply_user_reply(*brief, request.message);
                TurnPlan plan = plan_turn(*brief, request.message);
                const auto evidence = build_grounding_evidence(plan, cards);
                conversation.push_back({sessions::format_content_map(brief->themes) + "\n" +
                                            format_turn_directive(plan, evidence),
                                        ChatRole::System});
                // Moved after the directive has been written, because the evidence and the
                // directive still read the plan.
                turn.plan = std::move(plan);
                turn.brief = std::move(brief);
            } else {
                conversation.push_back({sessions::format_brief_focus(*brief), ChatRole::System});
            }
        } else if (auto statements = format_recent_user_statements(recent_user_statements(detail.messages))) {
            conversation.push_back({std::move(*statements), ChatRole::System});
        }
    }

    // 15-16. A retry names a user message of this session, already in the history.
    if (retried) {
        // Checked before the model is called, so an unknown id does not start a generation.
        if (!TRY(sessions::is_user_message_of(pool, session_id, vault_id, *request.retry_for_message_id)))
            return std::unexpected(AppError::not_found("Message not found"));
    } else if (!suppressed) {
        conversation.push_back({request.message, ChatRole::User});
    }

    // 17. The model's stream.
    llm::LlmRouter router(state.providers, state.db, state.jwt_secret);
    router.local_providers_enabled = state.local_providers_enabled;
    llm::LlmRequest llm_request;
    llm_request.messages = std::move(conversation);
    llm_request.max_tokens = kTurnMaxTokens;
    llm_request.temperature = kTurnTemperature;
    auto started = router.route_stream_generation(user_id, llm::TaskType::Chat, std::move(llm_request), stop);
    if (!started) return std::unexpected(services::app_error_from_llm(started.error()));

    // 18. The user message, once the answer has started (a failure drops the stream).
    if (retried) {
        turn.user_message_id = request.retry_for_message_id;
    } else if (!suppressed) {
        // If the stream cannot start, the function has already returned and no unanswered message
        // is stored. A retry adds no second copy and reuses the id it named.
        auto stored = TRY(sessions::append_session_message(pool, vault_id, session_id,
                                                           sessions::NewSessionMessage{"user", request.message}));
        turn.user_message_id = std::move(stored.message_id);
    }

    // 19. The concept map; without it the turn does not grow one.
    if (auto graph = sessions::load_session_graph(pool, vault_id, session_id)) {
        turn.concept_map.nodes = std::move(graph->nodes);
        turn.concept_map.edges = std::move(graph->edges);
        turn.hidden_node_ids.insert(graph->hidden_node_ids.begin(), graph->hidden_node_ids.end());
        turn.hidden_edge_keys.insert(graph->hidden_edge_keys.begin(), graph->hidden_edge_keys.end());
        turn.skip_concept_map_growth = suppressed;
    } else {
        // A missing map does not fail the turn. Growth is switched off, so a map that was not read
        // is not extended or written back.
        turn.concept_map_loaded = false;
        turn.skip_concept_map_growth = true;
    }

    turn.model_stream = std::move(started->receiver);
    turn.model = std::move(started->model);
    turn.language_code = detail.language_code;
    turn.vault_id = vault_id;
    turn.session_id = session_id;
    turn.user_id = user_id;
    // Made from the messages read at the start, before the new one was stored, which is why
    // turn_event_stream adds the user and assistant lines itself.
    turn.recent_messages = sessions::format_recent_messages(detail.messages);
    turn.user_message = request.message;
    turn.topic = detail.topic;
    // These are the ids that were asked for, which can include some for which no card was fetched.
    if (!card_ids.empty()) turn.referenced_card_ids = card_ids;
    turn.pool = state.db;
    turn.router = std::move(router);
    return turn;
}

std::string graph_status_data(std::string_view status, std::size_t node_count,
                              const std::optional<std::string>& reason) {
    Json j = Json::object();
    j["status"] = status;
    j["node_count"] = node_count;
    if (reason) j["reason"] = *reason;
    return dump_json(j);
}

// Cleans the answer line by line, then trims the whole: "Why this question?\r\nWhat changed?"
// becomes "What changed?". The result is what gets stored, so it can differ from the pieces
// already sent.
std::string final_answer_content(std::string_view cleaned_answer, std::string_view streamed_answer,
                                 std::string_view language_code) {
    const bool english = normalize_language_code(language_code) == "en";
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start < cleaned_answer.size()) {
        std::size_t end = cleaned_answer.find('\n', start);
        std::string_view line =
            cleaned_answer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end == std::string_view::npos ? cleaned_answer.size() : end + 1;
        const std::string_view trimmed = trim_white_space(line);
        if (trimmed.empty()) {
            // Keeps blank lines as empty entries so that paragraphs stay apart; those at the ends
            // go in the final trim.
            kept.emplace_back();
            continue;
        }
        const std::string lowered = to_lower_root(trimmed);
        const auto has = [&](std::string_view needle) { return lowered.find(needle) != std::string::npos; };
        if (has("why this question?")) continue;
        // Drops stock English opening lines from sessions in other languages. Both phrases of a
        // pair must be in the same line, and an empty language code counts as not English.
        if (!english && ((has("today") && has("coaching conversation")) || (has("what topic") && has("would you like"))))
            continue;
        kept.emplace_back(trimmed);
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "\n" : "") + kept[i];
    const std::string_view content = trim_white_space(joined);
    // If the filters leave nothing, the text as streamed is stored instead of an empty message.
    if (content.empty()) return std::string(streamed_answer);
    return std::string(content);
}

// Expects a state from prepare_turn and uses it up: the stream is read to its end and released,
// and map and brief are changed in place. A send that returns false ends the turn at once, without
// further events. The answer is stored after the last piece, so a turn that breaks off during
// streaming leaves no assistant message.
void turn_event_stream(TurnStreamState& state, TurnEventSink& sink) {
    const std::stop_token stop = sink.stop_token();
    const Json user_message_id = optional_json(state.user_message_id);
    // The result of the send is ignored, because both callers return right afterwards.
    const auto send_error = [&](const char* text) {
        sink.send("error", sorted_json({{"error", text}, {"user_message_id", user_message_id}}));
    };

    // 1. Started: the status goes out before the first piece is awaited.
    if (!sink.send("graph_status", graph_status_data("running", state.concept_map.nodes.size()))) return;

    // 2. The answer, piece by piece. A tag that arrives whole inside one piece is cut out
    // there; its intent is kept in case the whole answer no longer shows one.
    std::string answer;
    std::optional<std::string> piece_intent, piece_question;
    while (auto item = state.model_stream->next(stop)) {
        if (!*item) {
            send_error("Generation failed. Please try again.");
            return;
        }
        // A tag split over two pieces is not recognized here and goes out as text; parsing the
        // whole answer later removes it from the stored content. If several pieces carry an
        // intent, the last one stays.
        CoachingIntent piece = parse_coaching_intent(**item);
        if (piece.intent) {
            piece_intent = std::move(piece.intent);
            piece_question = std::move(piece.question);
        }
        // A piece that was nothing but a tag has no text left, so no chunk goes out for it.
        if (piece.cleaned.empty()) continue;
        answer += piece.cleaned;
        if (!sink.send("chunk", piece.cleaned)) return;
    }
    state.model_stream.reset();
    // The loop can also end because of a stop, so this test keeps a cut-off answer from being
    // stored as a full one.
    if (stop.stop_requested()) return;

    // 3. An empty answer stores nothing.
    if (answer.empty()) {
        if (!sink.send("done", sorted_json({{"message_id", nullptr},
                                            {"user_message_id", user_message_id},
                                            {"model", optional_json(state.model)},
                                            {"empty", true}})))
            return;
        sink.send("complete", "{}");
        return;
    }

    // 4-5. The content to keep, stored as the assistant message.
    CoachingIntent whole = parse_coaching_intent(answer);
    // Intent and question are replaced as a pair, so a question from one tag is not joined to the
    // intent of another.
    if (!whole.intent) {
        whole.intent = std::move(piece_intent);
        whole.question = std::move(piece_question);
    }
    const std::string content = final_answer_content(whole.cleaned, answer, state.language_code);
    if (stop.stop_requested()) return;
    auto stored = sessions::append_session_message(
        *state.pool, state.vault_id, state.session_id,
        sessions::NewSessionMessage{"assistant", content, state.referenced_card_ids, state.model, whole.intent,
                                    whole.question});
    if (!stored) {
        send_error("Failed to save response. Please try again.");
        return;
    }
    // From here on the answer is stored; a stop skips the map, the brief and the closing events,
    // but does not take the message back.
    if (stop.stop_requested()) return;

    // 6. The concept map.
    std::optional<sessions::SessionGraphView> delta_view;
    std::optional<std::string> reason;
    if (state.skip_concept_map_growth) {
        if (state.concept_map.nodes.empty()) reason = "low_signal";
    } else {
        sessions::GraphExtractionInput input;
        input.user_id = state.user_id;
        input.topic = state.topic;
        input.conversation_lines = state.recent_messages;
        // The stored content is used, not the streamed text, so that removed lines do not feed the
        // map.
        input.conversation_lines.push_back("user: " + state.user_message);
        input.conversation_lines.push_back("assistant: " + content);
        input.existing_nodes_block = sessions::format_existing_graph_nodes(state.concept_map.nodes);
        for (const auto& n : state.concept_map.nodes) input.existing_node_ids.push_back(n.entity_id);
        auto extracted = sessions::extract_concept_map(*state.router, input, stop);
        if (stop.stop_requested()) return;
        if (!extracted) {
            reason = "extraction_failed";
        } else {
            // Hidden items are removed before both the merge and the write, so an extraction that
            // finds them again does not bring them back to the view or the store.
            const sessions::SessionGraphDelta visible =
                sessions::remove_hidden_graph_items(*extracted, state.hidden_node_ids, state.hidden_edge_keys);
            const sessions::SessionGraphDelta appended = sessions::merge_session_graph_delta(state.concept_map, visible);
            // The write commits or rolls back as a whole; its outcome does not change the
            // events, which describe the stream's own copy of the map.
            if (state.concept_map_loaded)
                static_cast<void>(sessions::persist_session_graph(*state.pool, state.vault_id, state.session_id, visible));
            delta_view = sessions::session_graph_view(appended.nodes, appended.edges);
            if (state.concept_map.nodes.empty()) reason = "low_signal";
        }
    }
    // Sent even when growth was skipped or failed, so that the running status from the start is
    // closed. The count is read after the merge.
    if (!sink.send("graph_status", graph_status_data("done", state.concept_map.nodes.size(), reason))) return;
    if (delta_view && !sink.send("graph_delta", dump_json(encode_json(*delta_view)))) return;
    if (stop.stop_requested()) return;

    // 7. The brief records the planned turn.
    if (state.brief && state.plan) {
        // prepare_turn sets brief and plan together or not at all. The answer is already stored at
        // this point, so a failed save is ignored rather than reported as a failed turn.
        record_turn_in_brief(*state.brief, *state.plan);
        static_cast<void>(sessions::save_session_brief(*state.pool, state.session_id, state.vault_id, *state.brief));
    }

    // 8-9. The summary of what was stored.
    if (!sink.send("done", sorted_json({{"message_id", stored->message_id},
                                        {"user_message_id", user_message_id},
                                        {"model", optional_json(state.model)},
                                        {"coaching_intent", optional_json(whole.intent)},
                                        {"coaching_question_text", optional_json(whole.question)}})))
        return;
    sink.send("complete", "{}");
}

}  // namespace lumeth::session_turn
