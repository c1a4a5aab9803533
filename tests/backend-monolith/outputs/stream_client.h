// A client of one streamed answer: sends a request with a JSON body, reads the head, then
// the decoded body as it arrives; it can stop reading and go away at any point. Test
// helper; one object per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lumeth::outputs_test {

class StreamClient {
public:
    StreamClient(std::uint16_t port, const std::string& target, const std::string& body, const std::string& token);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    unsigned status() const;
    std::optional<std::string> header(const std::string& name) const;
    // Reads until the body holds `needle` (true) or `timeout` passes or the body ends (false).
    bool read_until(const std::string& needle, std::chrono::milliseconds timeout);
    // Reads to the end of the body (true) or until `timeout` passes (false).
    bool read_to_end(std::chrono::milliseconds timeout);
    // The decoded body received so far.
    const std::string& body() const;
    bool ended() const;
    // Goes away: the connection is closed at once.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumeth::outputs_test
