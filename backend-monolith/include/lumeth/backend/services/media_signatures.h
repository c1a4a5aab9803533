// MIME types from a file's leading bytes: one ordered table of signatures (images, video,
// audio, documents, archives), the first match wins. Its names are the ones the
// transcription checks expect (MP3 "audio/mpeg", WAV "audio/x-wav", Ogg Vorbis
// "audio/ogg", Ogg Opus "audio/opus", FLAC "audio/x-flac", M4A "audio/m4a", AAC
// "audio/aac", MP4 "video/mp4", WebM "video/webm", Matroska "video/x-matroska"). Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lumeth::media {

// How many leading bytes a caller reads for sniff_media_type.
inline constexpr std::size_t kSniffBytes = 8192;

// The MIME type of the first signature that matches `head`; none when none does.
std::optional<std::string_view> sniff_media_type(std::string_view head);

}  // namespace lumeth::media
