/*
 * Walks an error's causes from outermost to innermost, joining messages with ": " or searching
 * each message separately, never across a joint.
 */
#include "lumeth/base/result.h"

namespace lumeth {

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c; c = c->cause()) {
        out += ": ";
        out += c->message();
    }
    return out;
}

bool Error::chain_contains(std::string_view needle) const {
    for (const Error* e = this; e; e = e->cause())
        if (e->message().find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace lumeth
