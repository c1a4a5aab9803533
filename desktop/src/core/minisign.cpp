/*
 * Checks minisign Ed25519 signatures with libsodium. parse_minisign_public_key turns the
 * Base64-wrapped key file into a key id and key bytes, and verify_minisign uses them on a
 * signature text and the signed data. Success needs three things in turn: a matching key id, a
 * valid signature over the data, and a valid second signature over the trusted comment. The one
 * piece of shared state is the library set-up, done on first use.
 */
#include "lumeth/desktop/core/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "lumeth/base/crypto.h"

namespace lumeth::desktop {
namespace {

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads. It returns 1 when the library
    // was already set up, so anything from 0 up is success.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The non-empty lines of `text`, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Blank lines are dropped, so
    // an index into the result counts only non-empty lines.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

Result<MinisignPublicKey, Error> parse_minisign_public_key(std::string_view pubkey_base64) {
    // Base64 is used twice: around the whole key file here, and again for the key line inside it.
    auto file = base64_decode(trim(pubkey_base64));
    if (!file) return std::unexpected(Error("The updater public key is not valid Base64"));
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return std::unexpected(Error("The updater public key is not a minisign public key"));
    auto raw = base64_decode(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected(Error("The updater public key is not a minisign Ed25519 key"));
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature, std::string_view data) {
    if (!sodium_ready()) return std::unexpected(Error("The signature library could not be initialised"));
    std::string text = trim(signature);
    // The signature may come as plain minisign text or with the whole file wrapped in Base64.
    // Either way text owns the characters that lines refers to later.
    if (!text.starts_with("untrusted comment:")) {
        auto decoded = base64_decode(text);
        if (!decoded) return std::unexpected(Error("The signature is not valid Base64"));
        text = *decoded;
    }
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(Error("The signature is not a minisign signature"));
    auto sig = base64_decode(lines[1]);
    // Here 74 is 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (!sig || sig->size() != 74) return std::unexpected(Error("The signature is not a minisign signature"));
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return std::unexpected(Error("The signature uses an unsupported algorithm"));
    // The id is just a label and proves nothing. Comparing it first gives a different key its own
    // message instead of a report that the package doesn't match.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return std::unexpected(Error(std::string(kDifferentKeyText)));
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int verified;
    // "ED" signs the 64-byte BLAKE2b hash of the data, while "Ed" signs the data itself. Mixing up
    // the two makes a good signature fail.
    if (algorithm == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(signature_bytes, digest, sizeof digest, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size(), key.key.data());
    }
    if (verified != 0) return std::unexpected(Error("The package does not match its signature"));

    // The trusted comment is signed together with the signature.
    const std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected(Error("The signature's trusted comment is not signed"));
    // The second signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, so a comment taken from another signature fails. A 20-character ASCII comment makes
    // 84 signed bytes. The comment must stay byte for byte as signed, so don't trim it.
    std::string signed_part(sig->data() + 10, 64);
    signed_part.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return std::unexpected(Error("The signature's trusted comment does not verify"));
    return {};
}

}  // namespace lumeth::desktop
