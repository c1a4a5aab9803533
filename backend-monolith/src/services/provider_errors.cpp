#include "lumeth/backend/services/provider_errors.h"

#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::services {

AppError app_error_from_llm(const llm::LlmError& error) {
    using Kind = llm::LlmError::Kind;
    // Nothing was asked: no configured provider serves the task as routing stands.
    if (llm::is_no_provider_error(error)) return AppError::service_unavailable("No provider available");
    // Nothing was sent either: the provider's address is refused for its kind (it names
    // this machine or a private network by now), in the words of the refusal at set-up.
    if (error.kind() == Kind::ProviderError && llm::is_endpoint_refusal(error.text()))
        return AppError::bad_request(error.text());
    switch (error.kind()) {
        case Kind::Timeout:
        case Kind::NetworkError:
        case Kind::ServiceOverloaded:
            return AppError::service_unavailable("Provider request failed. Please try again.");
        case Kind::RateLimited:
            return AppError::too_many_requests("Provider rate limited the request. Please try again later.");
        case Kind::AuthError:
            return AppError::bad_request("Provider authentication failed. Check provider settings.");
        case Kind::ModelUnavailable:
            return AppError::bad_request("Selected provider model is unavailable.");
        case Kind::InvalidRequest:
            return AppError::bad_request("Provider rejected the request.");
        case Kind::ContentFiltered:
            return AppError::bad_request("Provider filtered the requested content.");
        case Kind::ContextLengthExceeded:
            return AppError::bad_request("Provider context length was exceeded.");
        case Kind::ProviderError:
        case Kind::ParseError:
        case Kind::StructuredOutputError:
        case Kind::AllChunksStructuredOutputFailure:
            break;
    }
    return AppError::bad_gateway("Provider returned an invalid response. Please try again.");
}

}  // namespace lumeth::services
