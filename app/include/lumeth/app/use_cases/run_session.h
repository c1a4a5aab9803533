// The session creation use case: checks that a vault was named and has the
// SessionCreationPort create the session. It knows nothing of HTTP or of the database;
// the backend's port writes the session and keeps what the answer needs (the route reads
// it back from its adapter). The port is called on the caller's thread; ports must be safe
// to share.
#pragma once

#include <string>

#include "lumeth/app/use_cases/use_case_error.h"
#include "lumeth/base/result.h"

namespace lumeth::app {

struct RunSessionInput {
    std::string vault_id;
    std::string user_id;  // carried for the port; creation does not use it
    std::string topic;    // settled by the caller
};

// The use case's errors are the port's, and Validation "vault_id required".
using RunSessionError = UseCaseError;

class SessionCreationPort {
public:
    virtual ~SessionCreationPort() = default;
    virtual Result<void, RunSessionError> create_session(const RunSessionInput& input) = 0;
};

Result<void, RunSessionError> run_session(SessionCreationPort& port, const RunSessionInput& input);

}  // namespace lumeth::app
