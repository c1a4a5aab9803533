// strip_json_fences: the JSON part of a model's plain answer, freed of Markdown code
// fences (```json first, then any fence) or, without a fence, the span of whichever
// bracket opens first. A view into the input; nothing is parsed here. Pure; thread-safe.
#pragma once

#include <string_view>

namespace lumeth::services {

std::string_view strip_json_fences(std::string_view answer);

}  // namespace lumeth::services
