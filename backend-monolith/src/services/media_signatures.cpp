/*
 * Names the media type of a file from its first bytes. sniff_media_type walks kTable from the top
 * and returns the type of the first entry whose matcher accepts the head, so the order of the
 * entries is part of the logic: the specific ftyp brands stand before plain video/mp4, and Opus
 * before the general Ogg entry. The matchers are pure functions over the head, and a head too
 * short for a signature fails to match instead of being read past its end.
 */
#include "lumeth/backend/services/media_signatures.h"

#include <array>

namespace lumeth::media {
namespace {

// The length test must come first: substr throws when the offset lies past the end of the view.
bool at(std::string_view head, std::size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
}

// A missing byte reads as 0, which fails both the 0xFF sync test and the tests for set bits in the
// second byte.
unsigned char byte(std::string_view head, std::size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0; }

// ISO base media files: the box type "ftyp" at 4 and the major brand at 8.
bool ftyp(std::string_view h) { return at(h, 4, "ftyp") && h.size() >= 12; }
// A brand given with three characters works as a prefix: "3gp" accepts 3gp4 and 3gp5 alike.
bool ftyp_brand(std::string_view h, std::string_view brand) { return ftyp(h) && at(h, 8, brand); }

// The DocType of an EBML header (Matroska and WebM) within its first bytes.
bool ebml_doctype(std::string_view h, std::string_view doctype) {
    if (!at(h, 0, "\x1A\x45\xDF\xA3")) return false;
    const std::string_view window = h.substr(0, std::min<std::size_t>(h.size(), 64));
    // The search for the name starts at the DocType id, so the same word earlier in the header
    // does not count, and the length field between the two is passed over.
    const std::size_t tag = window.find("\x42\x82");
    return tag != std::string_view::npos && window.find(doctype, tag) != std::string_view::npos;
}

bool mpeg_audio_frame(std::string_view h) {
    // An MPEG audio frame: 11 sync bits, then a layer other than "reserved" (00 is AAC's).
    return byte(h, 0) == 0xFF && (byte(h, 1) & 0xE0) == 0xE0 && (byte(h, 1) & 0x06) != 0;
}

// The mask keeps the low sync bits and the two layer bits, which are 0 in AAC. For FF F1, F1 & F6
// is F0 and this matches; for FF FB it is F2, so the head goes on to mpeg_audio_frame, where FB &
// 06 is 2 and matches.
bool adts(std::string_view h) { return byte(h, 0) == 0xFF && (byte(h, 1) & 0xF6) == 0xF0; }

struct Signature {
    std::string_view type;
    bool (*matches)(std::string_view);
};

// In order: the first match wins (more specific forms of a container come first).
constexpr std::array kTable = {
    Signature{"image/jpeg", [](std::string_view h) { return at(h, 0, "\xFF\xD8\xFF"); }},
    Signature{"image/png", [](std::string_view h) { return at(h, 0, "\x89PNG\r\n\x1A\n"); }},
    Signature{"image/gif", [](std::string_view h) { return at(h, 0, "GIF87a") || at(h, 0, "GIF89a"); }},
    Signature{"image/webp", [](std::string_view h) { return at(h, 0, "RIFF") && at(h, 8, "WEBP"); }},
    Signature{"image/bmp", [](std::string_view h) { return at(h, 0, "BM") && h.size() >= 14; }},
    Signature{"image/tiff", [](std::string_view h) {
                  // The length is given because a view built from the bare literal would end at
                  // its zero byte.
                  return at(h, 0, std::string_view("II*\0", 4)) || at(h, 0, std::string_view("MM\0*", 4));
              }},
    Signature{"image/vnd.microsoft.icon", [](std::string_view h) { return at(h, 0, std::string_view("\0\0\1\0", 4)); }},
    Signature{"image/avif", [](std::string_view h) { return ftyp_brand(h, "avif") || ftyp_brand(h, "avis"); }},
    Signature{"image/heif", [](std::string_view h) {
                  // Just the major brand is compared, so a file with major brand mif1 is reported
                  // as HEIF whatever compatible brands it lists.
                  return ftyp_brand(h, "heic") || ftyp_brand(h, "heix") || ftyp_brand(h, "mif1");
              }},
    Signature{"audio/m4a", [](std::string_view h) { return ftyp_brand(h, "M4A ") || ftyp_brand(h, "M4B "); }},
    Signature{"video/x-m4v", [](std::string_view h) { return ftyp_brand(h, "M4V "); }},
    Signature{"video/quicktime", [](std::string_view h) { return ftyp_brand(h, "qt  "); }},
    Signature{"video/3gpp", [](std::string_view h) { return ftyp_brand(h, "3gp"); }},
    Signature{"video/mp4", ftyp},
    Signature{"video/webm", [](std::string_view h) { return ebml_doctype(h, "webm"); }},
    Signature{"video/x-matroska", [](std::string_view h) { return ebml_doctype(h, "matroska"); }},
    Signature{"video/x-msvideo", [](std::string_view h) { return at(h, 0, "RIFF") && at(h, 8, "AVI "); }},
    Signature{"video/x-flv", [](std::string_view h) { return at(h, 0, "FLV\x01"); }},
    Signature{"video/mpeg", [](std::string_view h) {
                  return at(h, 0, std::string_view("\0\0\x01\xBA", 4)) || at(h, 0, std::string_view("\0\0\x01\xB3", 4));
              }},
    Signature{"audio/aac", adts},
    Signature{"audio/mpeg", [](std::string_view h) { return at(h, 0, "ID3") || mpeg_audio_frame(h); }},
    Signature{"audio/opus", [](std::string_view h) { return at(h, 0, "OggS") && at(h, 28, "OpusHead"); }},
    Signature{"audio/ogg", [](std::string_view h) { return at(h, 0, "OggS"); }},
    Signature{"audio/x-flac", [](std::string_view h) { return at(h, 0, "fLaC"); }},
    Signature{"audio/x-wav", [](std::string_view h) { return at(h, 0, "RIFF") && at(h, 8, "WAVE"); }},
    Signature{"audio/midi", [](std::string_view h) { return at(h, 0, "MThd"); }},
    Signature{"audio/x-aiff", [](std::string_view h) { return at(h, 0, "FORM") && (at(h, 8, "AIFF") || at(h, 8, "AIFC")); }},
    Signature{"audio/amr", [](std::string_view h) { return at(h, 0, "#!AMR"); }},
    Signature{"application/pdf", [](std::string_view h) { return at(h, 0, "%PDF"); }},
    Signature{"application/zip", [](std::string_view h) { return at(h, 0, "PK\x03\x04") || at(h, 0, "PK\x05\x06"); }},
    Signature{"application/gzip", [](std::string_view h) { return at(h, 0, "\x1F\x8B"); }},
    Signature{"application/x-bzip2", [](std::string_view h) { return at(h, 0, "BZh"); }},
    Signature{"application/x-xz", [](std::string_view h) { return at(h, 0, "\xFD" "7zXZ"); }},
    Signature{"application/x-7z-compressed", [](std::string_view h) { return at(h, 0, "7z\xBC\xAF\x27\x1C"); }},
    Signature{"application/vnd.rar", [](std::string_view h) { return at(h, 0, "Rar!\x1A\x07"); }},
    Signature{"application/zstd", [](std::string_view h) { return at(h, 0, "\x28\xB5\x2F\xFD"); }},
};

}  // namespace

// The returned view points at a string literal, so it stays valid after head is gone. An empty
// head matches no entry and gives nullopt.
std::optional<std::string_view> sniff_media_type(std::string_view head) {
    for (const auto& signature : kTable)
        if (signature.matches(head)) return signature.type;
    return std::nullopt;
}

}  // namespace lumeth::media
