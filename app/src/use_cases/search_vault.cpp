/*
 * Treats a blank query as a success with no hits, not an error; other commands reach the port
 * unchanged.
 */
#include "lumeth/app/use_cases/search_vault.h"

#include "lumeth/base/unicode.h"

namespace lumeth::app {

Result<std::vector<SearchHit>, SearchError> search_vault(SearchPort& port, const SearchCommand& command) {
    if (is_blank(command.query)) return std::vector<SearchHit>{};
    return port.search(command);
}

}  // namespace lumeth::app
