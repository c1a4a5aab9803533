// A small blocking HTTP client on libcurl for the shell's own requests: the start-up
// rescan (plain HTTP to the loopback backend) and the updater (HTTPS to the update
// server). One transfer per call on the calling thread; no proxy for loopback addresses;
// redirects only when asked for and only to https. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumeth/base/result.h"

namespace lumeth::desktop {

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Zero: no limit of our own.
    std::chrono::milliseconds timeout{0};
    bool follow_https_redirects = false;
    bool https_only = false;
    // A PEM bundle trusted instead of the system's (tests with a throwaway certificate).
    std::optional<std::string> ca_pem;
    // Refuse bodies larger than this (zero: no limit).
    std::size_t max_body = 0;
};

struct FetchResponse {
    long status = 0;
    std::string body;
};

Result<FetchResponse, Error> fetch(const FetchRequest& request);

}  // namespace lumeth::desktop
