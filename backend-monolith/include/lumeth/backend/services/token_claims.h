// Claims: what a verified bearer token says of its holder, in the token's JSON member
// order. Signed and read by the accounts service, attached to requests by the bearer-token
// check. A plain record.
#pragma once

#include <cstdint>
#include <string>

namespace lumeth {

struct Claims {
    std::string sub;  // the user id
    std::string email;
    std::uint64_t exp = 0;
    std::uint64_t iat = 0;
};

}  // namespace lumeth
