// The layers every request meets, outermost first: CORS (when configured), the request id,
// route matching, the bearer-token check of protected routes, the method check, path
// parameter decoding, then the handler with the route's body limit. Unmatched paths get
// the JSON not-found answer without a token check. Immutable after construction;
// shared by all connections.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/http/server.h"
#include "lumeth/base/blocking_pool.h"

namespace lumeth {

class ApiService final : public http::Service {
public:
    ApiService(http::Router router, std::string jwt_secret, std::optional<std::vector<std::string>> cors_origins,
               std::shared_ptr<BlockingPool> pool);

    http::Dispatch dispatch(http::Request& request) override;
    void finish(const http::Request& request, http::Response& response) override;
    BlockingPool& blocking_pool() override { return *pool_; }

    const http::Router& router() const { return router_; }

private:
    http::Router router_;
    std::string jwt_secret_;
    std::optional<std::vector<std::string>> cors_origins_;
    std::shared_ptr<BlockingPool> pool_;
};

// The answer of every request that no route matches.
http::Response fallback_not_found();
// A fresh request id: a random UUID v4 in lowercase text.
std::string new_request_id();
// True for a request id a client may choose: 1 to 128 visible ASCII characters.
bool acceptable_request_id(std::string_view value);

}  // namespace lumeth
