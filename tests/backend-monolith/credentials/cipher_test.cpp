// The credential cipher: stored form, key handling and every failure text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lumeth/base/cipher.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/settings.h"

namespace lumeth {
namespace {

// These tests treat the credential cipher as a black box: text goes in through encrypt_secret,
// comes back through decrypt_provider_secret, and failures are told apart by their error text. The
// key comes from the LUMETH_SECRET_KEY setting, which the fixture sets before a test and clears
// after it. Tests change keys by rewriting that setting, so the order of encrypting, switching and
// decrypting matters. This constant is the fallback secret that decryption tries when the
// configured key does not fit.
constexpr const char* kJwtSecret = "desktop-jwt-secret-for-tests";

class CipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A real variable inherited from the shell could otherwise supply a key in the test that
        // needs none.
        unsetenv("LUMETH_SECRET_KEY");
        set_setting("LUMETH_SECRET_KEY", "key material one");
    }
    void TearDown() override { clear_setting("LUMETH_SECRET_KEY"); }

    // Leaves key_text in the setting after it returns, so a caller that wants another key for
    // decryption must set it again. A failed encryption is recorded as a test failure and yields
    // an empty string.
    static std::string encrypt_under(const std::string& key_text, std::string_view secret) {
        set_setting("LUMETH_SECRET_KEY", key_text);
        auto stored = encrypt_secret(secret);
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
        return stored.value_or("");
    }
};

TEST_F(CipherTest, RoundTripsWithAFreshNonceAndTheDocumentedLength) {
    for (std::string_view secret : {"", "sk-test-123", "ключ-🔑", "0123456789012345678901234567890123456789"}) {
        auto a = encrypt_secret(secret);
        auto b = encrypt_secret(secret);
        ASSERT_TRUE(a && b);
        // Equal input must not give equal output: a repeated nonce under one key would break
        // AES-GCM.
        EXPECT_NE(*a, *b);
        // Counts bytes, not characters: the Cyrillic and emoji sample is 4 * 2 + 1 + 4 = 13 bytes
        // long.
        const std::size_t n = secret.size();
        // 12 nonce bytes and 16 tag bytes make the fixed 28; padded base64 then turns each started
        // group of 3 bytes into 4 characters. For the 11-byte secret that is 39 bytes, 13 groups,
        // 52 characters.
        EXPECT_EQ(a->size(), 4 * ((28 + n + 2) / 3));
        EXPECT_EQ(base64_decode(*a)->size(), 28 + n);
        EXPECT_EQ(decrypt_provider_secret(*a, kJwtSecret), std::string(secret));
        EXPECT_EQ(decrypt_provider_secret(*b, kJwtSecret), std::string(secret));
    }
    EXPECT_EQ(encrypt_secret("")->size(), 40u);
}

// The stored form read by another implementation (node's crypto): nonce, ciphertext, tag,
// under the SHA-256 digest of the key text.
TEST_F(CipherTest, AnotherImplementationReadsTheStoredForm) {
    const std::string stored = encrypt_under("key material one", "sk-live-ключ");
    // Uses only single quotes, because the whole script is placed inside double quotes on the
    // shell command line. d.final() throws when the tag does not match, which ends node with a
    // non-zero status.
    const std::string script =
        "const c=require('crypto');const b=Buffer.from(process.argv[1],'base64');"
        "const k=c.createHash('sha256').update(process.argv[2]).digest();"
        "const d=c.createDecipheriv('aes-256-gcm',k,b.subarray(0,12));d.setAuthTag(b.subarray(b.length-16));"
        "process.stdout.write(Buffer.concat([d.update(b.subarray(12,b.length-16)),d.final()]).toString('utf8'))";
    // The base64 alphabet has no quote or space, so the stored text fits in single quotes. With
    // -e, node puts the first extra argument at argv[1].
    FILE* pipe = popen(("node -e \"" + script + "\" '" + stored + "' 'key material one'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) printed.append(buf, n);
    // popen succeeds as long as a shell starts, so a missing node or a throwing script first shows
    // here, as a non-zero status.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(printed, "sk-live-ключ");
}

TEST_F(CipherTest, KeyTextIsTrimmedAndReadAtEveryCall) {
    const std::string stored = encrypt_under(" \n key material one\t\n", "secret");
    // The text was encrypted under the padded key; reading it under the bare one works only if the
    // whitespace is removed before the key is derived.
    set_setting("LUMETH_SECRET_KEY", "key material one");
    EXPECT_EQ(decrypt_provider_secret(stored, kJwtSecret), "secret");
    set_setting("LUMETH_SECRET_KEY", "another key");
    EXPECT_FALSE(decrypt_provider_secret(stored, kJwtSecret));
}

TEST_F(CipherTest, WithoutAKeyEncryptionFailsButTheFallbackStillDecrypts) {
    const std::string under_jwt = encrypt_under(kJwtSecret, "from the jwt secret");
    // A removed setting and one that is blank after trimming must behave alike.
    for (const char* unset : {"", "   \n"}) {
        if (*unset)
            set_setting("LUMETH_SECRET_KEY", unset);
        else
            clear_setting("LUMETH_SECRET_KEY");
        // Encryption takes no fallback argument, so without the configured key it has to refuse.
        auto refused = encrypt_secret("x");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "LUMETH_SECRET_KEY must be set to encrypt provider or subscription secrets");
        EXPECT_EQ(decrypt_provider_secret(under_jwt, kJwtSecret), "from the jwt secret");
    }
}

TEST_F(CipherTest, TheEnvironmentKeyComesFirstThenTheFallback) {
    const std::string under_jwt = encrypt_under(kJwtSecret, "old");
    const std::string under_other = encrypt_under("neither key", "lost");
    // Both encrypt_under calls replaced the setting, so the first key has to be put back. It now
    // fits neither stored text, and only the fallback can open the first one.
    set_setting("LUMETH_SECRET_KEY", "key material one");
    EXPECT_EQ(decrypt_provider_secret(under_jwt, kJwtSecret), "old");
    auto lost = decrypt_provider_secret(under_other, kJwtSecret);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("Decryption failed: ")) << lost.error();
}

TEST_F(CipherTest, EveryMalformedStoredTextFailsWithItsText) {
    const std::string good = encrypt_under("key material one", "payload");
    // 12 nonce, 7 payload and 16 tag bytes: 35 in all, which encode to 48 characters ending in one
    // padding sign.
    const std::string raw = *base64_decode(good);
    struct Case {
        std::string stored;
        std::string prefix;
    };
    // 11 bytes cannot hold the 12-byte nonce. 12 and 27 bytes pass that check but are too short
    // for nonce plus tag, so they fail in decryption instead. The decoder is strict: it skips no
    // whitespace and wants exact padding. In "QR==" the R is 17, binary 010001, whose low four
    // bits belong to no byte and must be zero.
    std::vector<Case> cases = {
        {base64_encode(std::string(11, 'a')), "Invalid encrypted data: too short"},
        {base64_encode(std::string(12, 'a')), "Decryption failed: "},
        {base64_encode(std::string(27, 'a')), "Decryption failed: "},
        {good.substr(0, 20) + "\n" + good.substr(20), "Base64 decode failed: "},
        {good.substr(0, good.size() - 1), "Base64 decode failed: "},
        {" " + good, "Base64 decode failed: "},
        {good + "=", "Base64 decode failed: "},
        {"QQ=x", "Base64 decode failed: "},
        {"QR==", "Base64 decode failed: "},  // stray bits after the last byte
        {"-_8=", "Base64 decode failed: "},  // the URL alphabet
    };
    // One changed byte anywhere: nonce, ciphertext or tag.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::string altered = raw;
        // Flips the lowest bit and keeps the length, so decoding still works and only the
        // authentication can notice the change.
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        cases.push_back({base64_encode(altered), "Decryption failed: "});
    }
    for (const auto& k : cases) {
        auto result = decrypt_provider_secret(k.stored, kJwtSecret);
        ASSERT_FALSE(result) << k.stored;
        EXPECT_TRUE(result.error().starts_with(k.prefix)) << k.stored << " -> " << result.error();
        // The other texts end in a detail from the failing step, so just this one is compared in
        // full.
        if (k.prefix.ends_with("short")) {
            EXPECT_EQ(result.error(), k.prefix);
        }
    }
}

TEST_F(CipherTest, PlaintextThatIsNotUtf8IsRefused) {
    // The explicit length keeps all four bytes; 0xff and 0xfe never occur in UTF-8. Encryption
    // accepts them, and the check happens after a successful decryption.
    const std::string stored = encrypt_under("key material one", std::string("ab\xff\xfe", 4));
    // A fallback equal to the key is not tried twice, so this is the one error.
    auto result = decrypt_provider_secret(stored, "key material one");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("UTF-8 decode failed: ")) << result.error();
}

TEST_F(CipherTest, TheProviderLayerNamesAreTheSameOperations) {
    // Encrypts under one name and reads under two others, which works only if they share the key
    // setting and the stored form.
    auto stored = encrypt_stored_secret("shared");
    ASSERT_TRUE(stored);
    EXPECT_EQ(decrypt_secret(*stored, kJwtSecret), "shared");
    EXPECT_EQ(decrypt_stored_secret(*stored, kJwtSecret), "shared");
}

}  // namespace
}  // namespace lumeth
