/*
 * Encrypts secrets with AES-256-GCM under a key hashed from a configured text, and decrypts them
 * again. The stored form is the base64 of nonce, ciphertext and tag, in that order; seal() writes
 * this layout and open() takes it apart. Encrypting needs the key from the settings, while
 * decrypting also tries a key given by the caller. Failures come back as text naming the stage
 * that failed.
 */
#include "lumeth/base/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumeth/base/crypto.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

// The nonce and tag lengths fix the stored layout: a secret of n bytes becomes 12 + n + 16 bytes
// before base64. Changing either makes stored secrets unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// AES-GCM encrypts at most 2^36 bytes under one nonce (counter space of 32 bits).
constexpr std::uint64_t kMaxPlaintextBytes = std::uint64_t{1} << 36;
// EVP takes int lengths: long inputs go through in pieces.
constexpr std::size_t kUpdatePiece = std::size_t{1} << 30;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet with canonical "=" padding; anything else (white space included) fails
// with a reason.
Result<std::string, std::string> decode_base64_canonical(std::string_view text) {
    // Counts the symbols before the trailing "=" signs; an "=" further forward stays in the body
    // and fails as an invalid symbol.
    std::size_t body = text.size();
    while (body > 0 && text[body - 1] == '=') --body;
    for (std::size_t i = 0; i < body; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (base64_value(c) < 0)
            return std::unexpected("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
    }
    const std::size_t padding = text.size() - body;
    // One symbol left over carries 6 bits, too few for a byte, so no padding could make this
    // length valid.
    if (body % 4 == 1) return std::unexpected(std::string("Invalid input length."));
    // The padding must fill the last group of four exactly: "TWE=" has a body of 3 and needs 1,
    // "TQ==" has a body of 2 and needs 2, and a body of 4 needs none.
    if (text.size() % 4 != 0 || padding != (4 - body % 4) % 4) return std::unexpected(std::string("Invalid padding"));

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body; ++i) {
        // Older bits shift out of the top of acc unread; only the lowest `bits` of them are still
        // pending. For "TQ==", 19 and 16 give 1232 with 12 bits, and 1232 >> 4 is 77, the letter
        // M.
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over after the last whole byte must be zero in a canonical text.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // "TR==" ends here: its last symbol is 17, which leaves a 1 in the four unused bits.
        // Accepting it would give two texts for the same bytes.
        const auto c = static_cast<unsigned char>(text[body - 1]);
        return std::unexpected("Invalid last symbol " + std::to_string(c) + ", offset " + std::to_string(body - 1) +
                               ".");
    }
    return out;
}

// Byte position of the first invalid UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    // The returned position is the start of the bad sequence, not the byte inside it that failed.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is invalid, and this check keeps the loop
        // below within the text.
        if (i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses code points written longer than needed, such as C0 80, which decodes to 0 in two
        // bytes, as well as surrogates and values past the Unicode range.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::nullopt;
}

// SHA-256 turns a key text of whatever length into the 32 bytes that AES-256 takes.
std::string derive_key(std::string_view key_text) { return sha256_raw(key_text); }

// Takes the derived 32-byte key, whereas open() takes the key text and derives it itself. The
// nonce is drawn anew for each call, so sealing the same secret twice gives different texts.
Result<std::string, std::string> seal(std::string_view key, std::string_view plaintext) {
    if (plaintext.size() > kMaxPlaintextBytes)
        return std::unexpected(std::string("Encryption failed: the secret exceeds the cipher's length limit"));
    // One buffer holds the whole layout, so nonce, ciphertext and tag are written in place without
    // joining strings.
    std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // OpenSSL 3 draws from per-thread DRBGs seeded by the operating system.
    if (RAND_bytes(bytes, static_cast<int>(kNonceBytes)) != 1)
        return std::unexpected(std::string("Encryption failed: the random source failed"));

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce loaded.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1)
        return std::unexpected(std::string("Encryption failed: cipher set-up failed"));

    unsigned char* dst = bytes + kNonceBytes;
    std::size_t done = 0;
    // GCM gives out as many bytes as it takes in, so one counter serves both source and
    // destination. An empty secret skips the loop and yields nonce and tag alone, 28 bytes or 40
    // base64 characters.
    while (done < plaintext.size()) {
        const std::size_t piece = std::min(kUpdatePiece, plaintext.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), dst + done, &written,
                              reinterpret_cast<const unsigned char*>(plaintext.data()) + done,
                              static_cast<int>(piece)) != 1)
            return std::unexpected(std::string("Encryption failed: cipher update failed"));
        done += static_cast<std::size_t>(written);
    }
    int final_len = 0;
    // The tag exists only after finalisation, so it is fetched second and placed right behind the
    // ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), dst + plaintext.size()) != 1)
        return std::unexpected(std::string("Encryption failed: cipher finalisation failed"));
    return base64_encode(out);
}

// Reverses seal(). The text is returned only after the tag has matched and the bytes have proved
// to be UTF-8.
Result<std::string, std::string> open(std::string_view key_text, std::string_view stored) {
    const std::string key = derive_key(key_text);
    auto decoded = decode_base64_canonical(stored);
    if (!decoded) return std::unexpected("Base64 decode failed: " + decoded.error());
    if (decoded->size() < kNonceBytes) return std::unexpected(std::string("Invalid encrypted data: too short"));
    const auto* bytes = reinterpret_cast<const unsigned char*>(decoded->data());
    const std::size_t sealed = decoded->size() - kNonceBytes;
    // These length checks keep the subtractions from wrapping below zero. Exactly 28 bytes pass
    // and give an empty secret.
    if (sealed < kTagBytes) return std::unexpected(std::string("Decryption failed: no authentication tag"));
    const std::size_t n = sealed - kTagBytes;

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1)
        return std::unexpected(std::string("Decryption failed: cipher set-up failed"));

    // Holds unauthenticated output until finalisation succeeds; the error returns below drop it.
    std::string plain(n, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(plain.data());
    std::size_t done = 0;
    while (done < n) {
        const std::size_t piece = std::min(kUpdatePiece, n - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), dst + done, &written, bytes + kNonceBytes + done, static_cast<int>(piece)) !=
            1)
            return std::unexpected(std::string("Decryption failed: cipher update failed"));
        done += static_cast<std::size_t>(written);
    }
    // The expected tag goes in before finalisation, which compares it in constant time.
    std::string tag(decoded->substr(kNonceBytes + n, kTagBytes));
    int final_len = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + done, &final_len) != 1)
        return std::unexpected(std::string("Decryption failed: authentication tag mismatch"));
    if (auto bad = first_invalid_utf8(plain))
        return std::unexpected("UTF-8 decode failed: invalid utf-8 sequence at index " + std::to_string(*bad));
    return plain;
}

}  // namespace

// A blank variable counts as unset, and white space around the key is not part of it.
std::optional<std::string> secret_key_from_env() { return trim_optional(setting(kSecretKeyVariable)); }

Result<std::string, std::string> encrypt_secret(std::string_view secret) {
    // There is no fallback here: without a configured key nothing is encrypted.
    auto key_text = secret_key_from_env();
    if (!key_text)
        return std::unexpected(std::string(kSecretKeyVariable) +
                               " must be set to encrypt provider or subscription secrets");
    return seal(derive_key(*key_text), secret);
}

Result<std::string, std::string> decrypt_provider_secret(std::string_view stored, std::string_view fallback_key) {
    // The configured key is tried first, then the fallback, so secrets sealed under either can be
    // read. An equal fallback is left out, which saves a second identical attempt.
    std::vector<std::string> candidates;
    if (auto key_text = secret_key_from_env()) candidates.push_back(std::move(*key_text));
    if (candidates.empty() || candidates.front() != fallback_key) candidates.emplace_back(fallback_key);

    std::string last_error;
    for (const auto& candidate : candidates) {
        auto plain = open(candidate, stored);
        if (plain) return plain;
        // When both keys fail, the caller sees the error of the fallback, the last one tried.
        last_error = std::move(plain).error();
    }
    return std::unexpected(std::move(last_error));
}

}  // namespace lumeth
