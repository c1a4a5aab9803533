// One coaching turn of a think session. prepare_turn runs everything before the answer
// starts (the session and its status, retrieval under its time budget, the context cards
// and the memories of earlier sessions together, the brief and the turn plan, the prompt,
// the start of the model's stream, the user message) and hands a TurnStreamState to
// turn_event_stream, which forwards the answer as events, stores it, grows the session's
// concept map, records the turn in the brief and ends with `done` and `complete`. The
// stream runs step by step on the caller's thread and stops at the next step once the
// client has gone. Neither includes HTTP: events leave through a TurnEventSink.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/session_turn/planner.h"
#include "lumeth/backend/services/sessions/brief.h"
#include "lumeth/backend/services/sessions/concept_map.h"
#include "lumeth/backend/services/sessions/concept_map_extraction.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/providers/lib/llm_stream.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::session_turn {

inline constexpr std::chrono::milliseconds kRetrievalBudget{1200};
inline constexpr std::chrono::milliseconds kMemoryBudget{800};
inline constexpr std::size_t kTurnRetrievalLimit = 12;
inline constexpr std::size_t kRetrievalContextMessages = 4;
inline constexpr std::int32_t kTurnSessionMessages = 100;
inline constexpr std::uint32_t kTurnMaxTokens = 2000;
inline constexpr float kTurnTemperature = 0.7f;

struct GenerateMessageRequest {
    std::string message;
    std::optional<std::vector<std::string>> context_card_ids;
    std::optional<std::string> retry_for_message_id;
    std::optional<std::string> system_seed;
    retrieval::NonNull<bool> suppress_user_message;  // absent: false

    bool suppressed() const { return suppress_user_message.value.value_or(false); }
};
LUMETH_RECORD(GenerateMessageRequest, message, context_card_ids, retry_for_message_id, system_seed,
              suppress_user_message)

// BadRequest "Message is required" when the trimmed message and the trimmed seed are both
// empty (checked before anything else of the turn).
Result<void, AppError> check_turn_message(const GenerateMessageRequest& request);

// What the stream needs of the turn; it owns all of it.
struct TurnStreamState {
    sessions::SessionGraphDelta concept_map;  // the session's visible map, grown in memory
    sessions::HiddenSet hidden_node_ids;
    sessions::HiddenSet hidden_edge_keys;
    std::optional<llm::LlmStream> model_stream;
    std::optional<std::string> model;  // the model routing reported with the stream
    std::string language_code;
    VaultId vault_id;
    SessionId session_id;
    UserId user_id;
    std::vector<std::string> recent_messages;  // "role: content", the last ten before this turn
    std::string user_message;                  // as sent
    std::string topic;
    std::optional<std::string> user_message_id;
    std::optional<std::vector<std::string>> referenced_card_ids;
    std::optional<sessions::SessionBrief> brief;
    std::optional<TurnPlan> plan;
    bool skip_concept_map_growth = false;
    bool concept_map_loaded = true;
    db::PoolHandle pool;
    std::optional<llm::LlmRouter> router;
};

// Everything of a turn before its first event, for a caller whose vault is resolved. The
// failures are those of the turn's steps: the session loader's, BadRequest "Cannot
// generate in session with status: {}", Internal "Failed to fetch context cards: {}",
// Internal "Database error: {}" (history), NotFound "Message not found" and Internal
// "Failed to verify message: {}" (retry), the mapped LLM error when no stream starts, and
// the message writer's. Retrieval and memories never fail it: past their budgets (or on
// their own failure) the turn goes on without them.
Result<TurnStreamState, AppError> prepare_turn(const AppState& state, const retrieval::RetrievalService& retrieval,
                                               const UserId& user_id, const VaultId& vault_id,
                                               const SessionId& session_id, const GenerateMessageRequest& request,
                                               std::stop_token stop = {});

// Where the stream's events go. send returns false once the client has gone.
class TurnEventSink {
public:
    virtual ~TurnEventSink() = default;
    virtual bool send(std::string_view event, std::string_view data) = 0;
    virtual std::stop_token stop_token() const = 0;
};

// The `graph_status` data: {"status", "node_count"} and "reason" when there is one.
std::string graph_status_data(std::string_view status, std::size_t node_count,
                              const std::optional<std::string>& reason = std::nullopt);

// The stored content of an answer: the lines of the cleaned answer trimmed, those asking
// "why this question?" dropped, and for a session language other than English also the
// opening chatter lines; the answer as streamed when nothing is left.
std::string final_answer_content(std::string_view cleaned_answer, std::string_view streamed_answer,
                                 std::string_view language_code);

// The turn's events, produced as the sink takes them: graph_status (running), the chunks,
// graph_status (done), graph_delta after a successful extraction, done, complete; or
// error and nothing after it. Returns when the stream has ended or the client has gone.
void turn_event_stream(TurnStreamState& state, TurnEventSink& sink);

}  // namespace lumeth::session_turn
