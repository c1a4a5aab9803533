/*
 * Wraps OpenSSL hashing, HMAC, comparison and random bytes, and implements hex and base64 on its
 * own. Binary data travels in std::string. One encoder and one decoder serve both base64
 * alphabets: the public functions choose the alphabet and deal with padding, and the decoder sees
 * bare symbols. The kept state is the fetched digest algorithms and one digest context per thread.
 */
#include "lumeth/base/crypto.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace lumeth {
namespace {

// The digest algorithm by name, fetched once (EVP_sha256() and the like are fetched again on
// every use, a lock and a table lookup that cost more than hashing a short text); the
// implicit form if the fetch fails.
const EVP_MD* fetched(const char* name, const EVP_MD* implicit) {
    // The fetched object is not released: callers keep it in a function-local static for the life
    // of the process, initialised once even when threads race.
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : implicit;
}

std::string digest(const EVP_MD* md, std::string_view data) {
    // One context per thread, set up again for each digest.
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    // If the context is missing or a step fails, the one-shot EVP_Digest computes the hash
    // instead.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
        EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    // Room for the padded length: 1 to 3 bytes need 4 symbols, 4 bytes need 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, so "TWFu".
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: "M" gives indexes 19 and 16, so "TQ", with "=="
        // added when padding is wanted.
        std::uint32_t v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Each alphabet accepts only its own last two symbols, so "+" fails in URL mode and "-" fails in
// standard mode.
int value_of(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (url) {
        if (c == '-') return 62;
        if (c == '_') return 63;
    } else {
        if (c == '+') return 62;
        if (c == '/') return 63;
    }
    return -1;
}

// Decodes unpadded symbols; refuses a dangling single symbol and non-zero trailing bits.
std::optional<std::string> decode_symbols(std::string_view text, bool url) {
    // Whole groups of four leave nothing over; two symbols give one byte with 4 spare bits, three
    // give two bytes with 2 spare bits. A single symbol holds just 6 bits.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c, url);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Spare bits must be zero, so that each byte string has one accepted spelling: "TQ" decodes to
    // "M", "TR" is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string sha256_raw(std::string_view data) {
    static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
    return digest(md, data);
}
std::string sha384_raw(std::string_view data) {
    static const EVP_MD* const md = fetched("SHA384", EVP_sha384());
    return digest(md, data);
}
std::string sha256_hex(std::string_view data) { return hex_encode(sha256_raw(data)); }

std::string hex_encode(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Gives the 32 raw bytes of the code, not hex.
std::string hmac_sha256_raw(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // The lengths are compared openly; only the contents are compared in a time that does not
    // depend on where they differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64url_encode(std::string_view data) { return encode(data, kUrl, false); }

std::optional<std::string> base64_decode(std::string_view text) {
    // Padding is mandatory here: "TQ==" decodes, "TQ" does not.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    auto body = text.substr(0, text.size() - pad);
    // At most two signs were removed, so "T===" leaves "T=" and is refused.
    if (body.find('=') != std::string_view::npos) return std::nullopt;
    if (pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;
    return decode_symbols(body, false);
}

// Takes unpadded text only, since "=" is not a symbol of the alphabet.
std::optional<std::string> base64url_decode(std::string_view text) { return decode_symbols(text, true); }

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A failing random source throws instead of returning the zero-filled buffer. A count of zero
    // gives an empty string without asking OpenSSL.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("random source failed");
    return out;
}

}  // namespace lumeth
