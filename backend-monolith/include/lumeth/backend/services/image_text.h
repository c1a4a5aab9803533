// The text of an image, read by a vision model: the Anthropic Messages API first and, when
// that attempt fails, OpenAI chat completions, each called directly with a fixed model, the
// image as Base64 and one fixed prompt. One process-wide HTTP client (created on first use)
// with a time limit per request and a cap on the answer. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lumeth/base/json.h"

namespace lumeth::image_text {

inline constexpr std::uint64_t kMaxImageBytes = 26'214'400;  // 25 MiB
inline constexpr std::string_view kAnthropicUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kOpenAiUrl = "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kAnthropicModel = "claude-sonnet-4-20250514";
inline constexpr std::string_view kOpenAiModel = "gpt-4o";
inline constexpr int kMaxTokens = 4096;
inline constexpr std::chrono::seconds kRequestTimeout{180};
inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;
inline constexpr std::string_view kPrompt =
    "Extract ALL text content from this image. Include any visible text, labels, captions, handwritten notes, code, "
    "tables, or diagrams with their textual content. Preserve the structure and formatting as much as possible. If the "
    "image contains no readable text, describe the visual content briefly. Output the extracted content directly "
    "without any preamble.";

// By the file name's extension (ASCII letters lowered): jpg and jpeg "image/jpeg", png,
// webp, gif, svg "image/svg+xml"; anything else "image/png".
std::string media_type_for(const std::filesystem::path& path);

// "Image too large ({:.1} MB, max {:.1} MB)" with the size and the limit in MiB.
std::string too_large_message(std::uint64_t size);

// The `text` of a block {"type": "text", "text": "..."}; none for anything else.
std::optional<std::string> content_block_text(const Json& block);

// One attempt each: the answer's text on status 200 (possibly empty), none when the
// request fails, the answer is not JSON or the status is not 200.
std::optional<std::string> ask_anthropic(const std::string& api_key, std::string_view media_type,
                                         const std::string& base64, std::stop_token stop = {});
std::optional<std::string> ask_openai(const std::string& api_key, std::string_view media_type,
                                      const std::string& base64, std::stop_token stop = {});

}  // namespace lumeth::image_text
