/*
 * Cuts JSON text out of an answer through llm::cut_json_text, using its FirstOpening rule.
 */
#include "lumeth/backend/services/llm_json.h"

#include "lumeth/providers/lib/json_text.h"

namespace lumeth::services {

std::string_view strip_json_fences(std::string_view answer) {
    return llm::cut_json_text(answer, llm::UnfencedRule::FirstOpening);
}

}  // namespace lumeth::services
