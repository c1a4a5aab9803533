/*
 * Holds one process-wide set of connection entries, PEM text and a host resolver, which a build
 * with LUMETH_TEST_SEAMS can set and read back. The accessors share one mutex and the getters
 * return copies, so a later setter or reset() does not change what a caller already holds.
 */
#include "lumeth/base/test_seams.h"

#if LUMETH_TEST_SEAMS

#include <mutex>

namespace lumeth::net::test_seams {
namespace {

struct Seams {
    std::mutex mutex;
    std::vector<std::string> connect_to;
    std::optional<std::string> ca_pem;
    HostResolver resolver;
};

Seams& seams() {
    static Seams s;
    return s;
}

}  // namespace

void add_connect_to(const std::string& host, std::uint16_t port, const std::string& target_host,
                    std::uint16_t target_port) {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    // Entries accumulate until reset(): "a", 443, "b", 8443 adds "a:443:b:8443".
    s.connect_to.push_back(host + ":" + std::to_string(port) + ":" + target_host + ":" + std::to_string(target_port));
}

std::vector<std::string> connect_to_entries() {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    return s.connect_to;
}

void set_extra_ca_pem(std::string pem) {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    s.ca_pem = std::move(pem);
}

std::optional<std::string> extra_ca_pem() {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    return s.ca_pem;
}

void set_resolver(HostResolver resolver) {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    s.resolver = std::move(resolver);
}

HostResolver resolver() {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    // Returning a copy lets the caller run the resolver after the lock is released.
    return s.resolver;
}

void reset() {
    auto& s = seams();
    std::lock_guard lock(s.mutex);
    s.connect_to.clear();
    s.ca_pem.reset();
    s.resolver = nullptr;
}

}  // namespace lumeth::net::test_seams

#endif
