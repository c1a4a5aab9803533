// The vault search use case: a blank query finds nothing without asking anyone; any other
// query goes to the SearchPort, which the backend implements over hybrid retrieval. It
// knows nothing of the database or of HTTP beyond the error kinds it maps. The port is
// called on the caller's thread; ports must be safe to share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/app/use_cases/use_case_error.h"
#include "lumeth/base/result.h"

namespace lumeth::app {

struct SearchCommand {
    std::string vault_id;
    std::string query;                 // as sent, not trimmed
    std::optional<std::size_t> limit;  // absent: the port's default
};

struct SearchHit {
    std::string doc_id;
    std::string title;
    std::string snippet;
    std::string doc_type;
    float score = 0;
};

// The use case's errors are the port's: a BadRequest of retrieval comes back as Validation
// and goes out as BadRequest again.
using SearchError = UseCaseError;

class SearchPort {
public:
    virtual ~SearchPort() = default;
    virtual Result<std::vector<SearchHit>, SearchError> search(const SearchCommand& command) = 0;
};

// An empty list for a blank query (the port is not called); otherwise the port's answer.
Result<std::vector<SearchHit>, SearchError> search_vault(SearchPort& port, const SearchCommand& command);

}  // namespace lumeth::app
