/*
 * Makes random UUIDs as lowercase text and checks text for the same 8-4-4-4-12 layout, taking hex
 * digits of either case and ignoring the version and variant bits.
 */
#include "lumeth/base/ids.h"

#include <uuid/uuid.h>

namespace lumeth {

std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    // 36 characters plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace lumeth
