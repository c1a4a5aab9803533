/*
 * Refuses an empty vault id before the port is reached, and otherwise hands back the port's result
 * unchanged.
 */
#include "lumeth/app/use_cases/run_session.h"

namespace lumeth::app {

Result<void, RunSessionError> run_session(SessionCreationPort& port, const RunSessionInput& input) {
    if (input.vault_id.empty())
        return std::unexpected(RunSessionError(RunSessionError::Kind::Validation, "vault_id required"));
    return port.create_session(input);
}

}  // namespace lumeth::app
