#include "lumeth/backend/routes/retrieval.h"
#include "lumeth/backend/routes/cards.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "lumeth/app/use_cases/search_vault.h"
#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/retrieval/answer.h"
#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/backend/services/retrieval/preparation.h"
#include "lumeth/backend/services/retrieval/session_context.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

using namespace retrieval;

constexpr std::size_t kMaxSearchQueryChars = 2000;
constexpr std::size_t kDefaultSearchLimit = 30;
constexpr std::size_t kUnlimitedSearchLimit = 20;
constexpr std::size_t kSessionContextMessages = 5;
constexpr std::array<std::string_view, 6> kSessionModes = {"writer",   "general",  "decision",
                                                           "drafting", "ideation", "analysis"};

struct SearchRequest {
    std::string query;
    std::optional<std::string> session_id;
    std::optional<std::string> session_mode;
    std::optional<std::vector<std::string>> pinned_doc_ids;
    std::optional<std::vector<std::string>> excluded_doc_ids;
    Nullable<std::uint64_t> limit;
    std::optional<bool> include_memory;
    std::optional<bool> include_personal_memory;
    std::optional<SearchFilters> filters;
    std::optional<bool> skip_query_rewrite;
    NonNull<std::string> mode;
};
LUMETH_RECORD(SearchRequest, query, session_id, session_mode, pinned_doc_ids, excluded_doc_ids, limit, include_memory,
              include_personal_memory, filters, skip_query_rewrite, mode)

// The search port of one request: runs hybrid retrieval and keeps its full results for the
// handler, which builds the cards from them.
class SearchAdapter final : public app::SearchPort {
public:
    SearchAdapter(const AppState& state, std::shared_ptr<const RetrievalService> service, RetrievalRequest base,
                  std::stop_token stop)
        : state_(state), service_(std::move(service)), base_(std::move(base)), stop_(std::move(stop)) {}

    Result<std::vector<app::SearchHit>, app::SearchError> search(const app::SearchCommand& command) override {
        RetrievalRequest request = base_;
        request.query = command.query;
        request.limit = command.limit ? std::max<std::size_t>(*command.limit, 1) : kUnlimitedSearchLimit;
        auto results = hybrid_retrieve(*service_, state_.db, command.vault_id, std::move(request), stop_);
        if (!results) return std::unexpected(app::SearchError::from_app_error(results.error()));
        std::vector<app::SearchHit> hits;
        for (const auto& r : *results) hits.push_back(app::SearchHit{r.doc_id, r.title, r.snippet, r.doc_type, r.score});
        std::lock_guard lock(mutex_);
        cache_ = std::move(*results);
        return hits;
    }

    std::vector<RetrievalResult> cached() const {
        std::lock_guard lock(mutex_);
        return cache_;
    }

private:
    const AppState& state_;
    std::shared_ptr<const RetrievalService> service_;
    RetrievalRequest base_;
    std::stop_token stop_;
    mutable std::mutex mutex_;
    std::vector<RetrievalResult> cache_;
};

// How the body gave `limit`: absent (30), null (none) or a number (clamped to 1..100).
std::optional<std::size_t> search_limit(const SearchRequest& body) {
    if (!body.limit.present) return kDefaultSearchLimit;
    if (!body.limit.value) return std::nullopt;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*body.limit.value, 1, kMaxResults));
}

Result<std::optional<std::string>, AppError> checked_session_mode(const std::optional<std::string>& mode) {
    if (!mode) return std::optional<std::string>{};
    const std::string_view trimmed = trim_white_space(*mode);
    if (trimmed.empty()) return std::unexpected(AppError::bad_request("Invalid session_mode: empty"));
    const std::string lowered = ascii_lower(trimmed);
    if (std::find(kSessionModes.begin(), kSessionModes.end(), lowered) == kSessionModes.end())
        return std::unexpected(AppError::bad_request("Invalid session_mode: " + std::string(trimmed)));
    return std::optional<std::string>(lowered);
}

Result<http::Response, AppError> search(const AppState& state, const std::shared_ptr<const RetrievalService>& service,
                                        const std::string& user_id, const SearchRequest& body, std::stop_token stop) {
    // 1-5. Query, vault, session mode, retrieval mode, filter dates.
    if (trim_white_space(body.query).empty()) return std::unexpected(AppError::bad_request("Query is required"));
    TRY(max_length_error("query", body.query, kMaxSearchQueryChars));
    // The reads before the pipeline use its connections too (see open_retrieval_read_pool).
    db::Pool& reads = service->reads ? *service->reads : *state.db;
    const std::string vault_id = TRY(resolve_user_vault(reads, user_id));
    auto session_mode = TRY(checked_session_mode(body.session_mode));
    const bool embeddings = embeddings_available(*service, vault_id, stop);
    const std::string mode = TRY(resolve_retrieval_mode(body.mode.value.value_or("default"), embeddings));
    auto filters = TRY(validate_filter_dates(body.filters));

    // 6-8. Session context, pinned and excluded documents, rewrites.
    RetrievalRequest base;
    if (body.session_id) {
        auto context = TRY(recent_session_messages(reads, *body.session_id, vault_id, kSessionContextMessages));
        base.session_context = cut_session_context(context);
    }
    base.pinned_doc_ids = body.pinned_doc_ids.value_or(std::vector<std::string>{});
    base.excluded_doc_ids = body.excluded_doc_ids.value_or(std::vector<std::string>{});
    if (!body.skip_query_rewrite.value_or(false)) {
        auto rewrites = rewrite_query(state, user_id, body.query, stop);
        if (!rewrites.empty()) base.query_rewrites = std::move(rewrites);
    }
    base.session_mode = std::move(session_mode);
    base.mode = mode;
    base.filters = std::move(filters);
    base.user_id = user_id;
    base.include_memory = body.include_memory.value_or(false);
    base.include_personal_memory = body.include_personal_memory.value_or(false);

    // 9-11. The use case over this request's adapter.
    SearchAdapter adapter(state, service, std::move(base), stop);
    app::SearchCommand command{vault_id, body.query, search_limit(body)};
    auto hits = app::search_vault(adapter, command);
    if (!hits) return std::unexpected(hits.error().to_app_error());

    // 12. Cards from the adapter's results.
    CardsResponse response;
    for (const auto& result : adapter.cached()) response.cards.push_back(card_from_result(result));
    response.query_id = new_uuid_v4();
    return cards_response(response);
}

}  // namespace

void bind_retrieval_routes(http::Router& router, const AppState& state,
                           std::shared_ptr<const RetrievalService> service) {
    if (!service) service = make_retrieval_service(state);

    router.bind("retrieval_search", [state, service](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<SearchRequest>(request));
        auto response = search(state, service, request.user_id(), body, request.stop);
        if (!response) return std::unexpected(http::Failure(std::move(response).error()));
        return std::move(*response);
    });

    router.bind("retrieval_answer", [state, service](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<AnswerRequest>(request));
        auto answer = generate_grounded_answer(state, *service, request.user_id(), body, request.stop);
        if (!answer) return std::unexpected(http::Failure(std::move(answer).error()));
        return http::Response::json(encode_json(*answer));
    });
}

}  // namespace lumeth
