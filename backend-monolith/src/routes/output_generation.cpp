#include "lumeth/backend/routes/output_generation.h"

#include "lumeth/backend/http/extract.h"
#include "lumeth/backend/services/outputs/drafting.h"
#include "lumeth/backend/services/outputs/evidence.h"
#include "lumeth/backend/services/vault_access.h"

namespace lumeth {
namespace {

// The events of a generation written to the response.
class WriterSink final : public outputs::GenerationEventSink {
public:
    explicit WriterSink(http::StreamWriter& writer) : writer_(writer) {}
    bool event(std::string_view name, std::string_view data) override { return writer_.event(name, data); }
    bool keep_alive() override { return writer_.comment(""); }
    std::stop_token stop_token() const override { return writer_.stop_token(); }

private:
    http::StreamWriter& writer_;
};

// The stream of a started run. The run (with its status guard) lives as long as the
// response: a response dropped before it streamed still puts the status back.
http::Response generation_stream(outputs::GenerationRun run, std::chrono::milliseconds keep_alive) {
    auto shared = std::make_shared<outputs::GenerationRun>(std::move(run));
    return http::Response::sse([shared, keep_alive](http::StreamWriter& writer) {
        WriterSink sink(writer);
        outputs::run_generation_stream(*shared, sink, keep_alive);
    });
}

DocId generation_output_id_of(const http::Request& request) { return DocId(request.param("output_id")); }

}  // namespace

void bind_output_generation_routes(http::Router& router, const AppState& state,
                                   std::shared_ptr<const retrieval::RetrievalService> retrieval_service,
                                   OutputGenerationRouteOptions options) {
    auto deps = std::make_shared<const outputs::DraftingDeps>(outputs::DraftingDeps{state, retrieval_service.get()});
    // The handlers hold the service: `deps` points into it.
    auto service = std::move(retrieval_service);

    router.bind("retrieve_evidence", [state, service](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<outputs::RetrieveEvidenceRequest>(request));
        if (!service) return std::unexpected(AppError::internal("Retrieval service unavailable"));
        auto vault_id = TRY(resolve_user_vault(*state.db, request.user_id()));
        auto response = TRY(outputs::retrieve_evidence(service.get(), state.db, UserId(request.user_id()),
                                                       VaultId(vault_id), generation_output_id_of(request), body));
        return http::Response::json(encode_json(response));
    });

    router.bind("generate_outline", [state, service, deps, options](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<outputs::GenerateOutlineRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto run = TRY(outputs::start_outline_generation(*deps, UserId(request.user_id()), VaultId(vault_id),
                                                         generation_output_id_of(request), body));
        return generation_stream(std::move(run), options.keep_alive);
    });

    router.bind("generate_draft", [state, service, deps, options](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<outputs::GenerateDraftRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto run = TRY(outputs::start_draft_generation(*deps, UserId(request.user_id()), VaultId(vault_id),
                                                       generation_output_id_of(request), body));
        return generation_stream(std::move(run), options.keep_alive);
    });

    router.bind("stop_generation", [state, deps](http::Request& request) -> http::HandlerResult {
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto response = TRY(outputs::stop_generation(*deps, VaultId(vault_id), generation_output_id_of(request)));
        return http::Response::json(encode_json(response));
    });

    router.bind("polish_draft", [state, service, deps, options](http::Request& request) -> http::HandlerResult {
        auto body = TRY(http::json_body<outputs::PolishDraftRequest>(request));
        auto vault_id = TRY(resolve_writable_vault(*state.db, request.user_id()));
        auto run = TRY(outputs::start_polish(*deps, UserId(request.user_id()), VaultId(vault_id),
                                             generation_output_id_of(request), body));
        return generation_stream(std::move(run), options.keep_alive);
    });
}

}  // namespace lumeth
