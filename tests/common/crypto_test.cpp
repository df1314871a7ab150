// Tests of the shared cryptographic primitives: digests, HMAC and PBKDF2 against the
// published test vectors (RFC 1321, FIPS 180, RFC 2202, RFC 4231, RFC 6070 and its
// usual SHA-256 counterparts), split input, hex, the constant-time compare, the wipe
// and random bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/crypto/crypto.h"

namespace {

// cryptoHex writes two digits per byte and a terminating NUL, so the string is made one character
// longer than the digits. The pop_back drops that NUL again; left in, it would count in the length
// and no comparison with a literal would match. For n = 16 the buffer has 33 characters and 32 are
// returned.
std::string hex(const unsigned char* data, size_t n) {
    std::string s(2 * n + 1, '\0');
    cryptoHex(n, data, s.data());
    s.pop_back();
    return s;
}

// Hands the text over as a single part. The length of the result comes from cryptoHashSize, so a
// wrong size there shows up as a hex string of the wrong length. EXPECT_EQ is used because gtest's
// fatal assertions need a function that returns void.
std::string digest(CryptoHash hash, const std::string& text) {
    unsigned char out[CRYPTO_DIGEST_MAX];
    const CryptoPart part = {text.data(), text.size()};
    EXPECT_EQ(1, cryptoDigest(hash, 1, &part, out));
    return hex(out, static_cast<size_t>(cryptoHashSize(hash)));
}

// Works like digest(), with the key passed by length and pointer, so that keys may hold any bytes.
std::string hmac(CryptoHash hash, const std::string& key, const std::string& text) {
    unsigned char out[CRYPTO_DIGEST_MAX];
    const CryptoPart part = {text.data(), text.size()};
    EXPECT_EQ(1, cryptoHmac(hash, key.size(), key.data(), 1, &part, out));
    return hex(out, static_cast<size_t>(cryptoHashSize(hash)));
}

TEST(CryptoDigest, KnownAnswers) {
    struct Case {
        CryptoHash hash;
        std::string text;
        const char* want;
    } cases[] = {
        {CRYPTO_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {CRYPTO_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {CRYPTO_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {CRYPTO_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CRYPTO_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {CRYPTO_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, digest(c.hash, c.text)) << c.hash << " of \"" << c.text << "\"";
}

TEST(CryptoDigest, ShorthandsAndSplitInput) {
    unsigned char out[CRYPTO_DIGEST_MAX];
    ASSERT_EQ(1, cryptoMd5(3, "abc", out));
    // The sizes 16 and 32 are written out here, which keeps the check of the shorthands
    // independent of cryptoHashSize.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(out, 16));
    ASSERT_EQ(1, cryptoSha256(3, "abc", out));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(out, 32));
    // Runs are digested as if joined; an empty run with no data is allowed.
    const CryptoPart parts[] = {{"mess", 4}, {nullptr, 0}, {"age ", 4}, {"digest", 6}};
    // The runs add up to 4 + 0 + 4 + 6 = 14 bytes, "message digest", so the result must equal the
    // one-part digest in KnownAnswers.
    ASSERT_EQ(1, cryptoDigest(CRYPTO_MD5, 4, parts, out));
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", hex(out, 16));
}

TEST(CryptoDigest, BadArguments) {
    unsigned char out[CRYPTO_DIGEST_MAX];
    // A part that claims 3 bytes but has no data must be refused, in contrast to the run of length
    // 0 above.
    const CryptoPart missing = {nullptr, 3};
    EXPECT_EQ(0, cryptoDigest(CRYPTO_MD5, 1, &missing, out));
    // 7 serves as a hash value outside those supported: the digest fails with 0, and the size
    // reported for it below is 0 too.
    EXPECT_EQ(0, cryptoDigest(static_cast<CryptoHash>(7), 0, nullptr, out));
    EXPECT_EQ(0, cryptoDigest(CRYPTO_MD5, 0, nullptr, nullptr));
    EXPECT_EQ(0, cryptoDigest(CRYPTO_MD5, -1, nullptr, out));
    EXPECT_EQ(0, cryptoHashSize(static_cast<CryptoHash>(7)));
    EXPECT_EQ(0, cryptoHmac(CRYPTO_MD5, 4, nullptr, 0, nullptr, out));
}

TEST(CryptoHmac, KnownAnswers) {
    // The keys of 80 and 131 bytes exceed the 64-byte block of MD5 and SHA-256, so HMAC must
    // replace them by their digest first. The 16 and 20 byte keys are padded to the block instead.
    const std::string k0b16(16, '\x0b'), k0b20(20, '\x0b'), kaa80(80, '\xaa'), kaa131(131, '\xaa');
    const std::string bigKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct Case {
        const char* name;
        CryptoHash hash;
        std::string key, text;
        const char* want;
    } cases[] = {
        {"RFC 2202 MD5 1", CRYPTO_MD5, k0b16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"RFC 2202 MD5 2", CRYPTO_MD5, "Jefe", "what do ya want for nothing?",
         "750c783e6ab0b503eaa86e310a5db738"},
        {"RFC 2202 MD5 6 (key hashed first)", CRYPTO_MD5, kaa80, bigKeyText,
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"RFC 2202 SHA1 1", CRYPTO_SHA1, k0b20, "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 SHA1 2", CRYPTO_SHA1, "Jefe", "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 4231 1", CRYPTO_SHA256, k0b20, "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 2", CRYPTO_SHA256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 6 (key hashed first)", CRYPTO_SHA256, kaa131, bigKeyText,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, hmac(c.hash, c.key, c.text)) << c.name;

    unsigned char out[CRYPTO_MD5_SIZE];
    // 28 is the length of the text without its NUL; counting the NUL would change the result.
    ASSERT_EQ(1, cryptoHmacMd5(4, "Jefe", 28, "what do ya want for nothing?", out));
    EXPECT_EQ("750c783e6ab0b503eaa86e310a5db738", hex(out, sizeof out));
}

TEST(CryptoPbkdf2, KnownAnswers) {
    // Each length equals the digest size of its hash, 20 or 32, so one PBKDF2 block covers the
    // output.
    struct Case {
        CryptoHash hash;
        unsigned iterations;
        size_t length;
        const char* want;
    } cases[] = {
        {CRYPTO_SHA1, 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {CRYPTO_SHA1, 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {CRYPTO_SHA256, 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {CRYPTO_SHA256, 4096, 32,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const auto& c : cases) {
        // 32 bytes fit the longest output in the table.
        unsigned char out[32];
        ASSERT_EQ(1, cryptoPbkdf2(c.hash, 8, "password", 4, "salt", c.iterations, c.length, out));
        EXPECT_EQ(c.want, hex(out, c.length)) << c.hash << " x" << c.iterations;
    }
    unsigned char out[20];
    // An iteration count of 0 is refused, not treated as 1.
    EXPECT_EQ(0, cryptoPbkdf2(CRYPTO_SHA1, 8, "password", 4, "salt", 0, 20, out));
}

TEST(CryptoHelpers, HexEqualWipe) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Four bytes need 8 digits and a NUL, hence 9. The bytes 0x00 and 0x0f show that leading zeros
    // are kept.
    char text[9];
    cryptoHex(4, bytes, text);
    EXPECT_STREQ("000fa5ff", text);
    // With no bytes the NUL must still be written, or text would keep the digits of the call
    // before.
    cryptoHex(0, bytes, text);
    EXPECT_STREQ("", text);

    EXPECT_EQ(1, cryptoEqual(4, "abcd", "abcd"));
    // The differing byte is the last one here and the first one in the next call, so a compare
    // that skips either end fails.
    EXPECT_EQ(0, cryptoEqual(4, "abcd", "abcD"));
    EXPECT_EQ(0, cryptoEqual(4, "Abcd", "abcd"));
    EXPECT_EQ(1, cryptoEqual(0, "a", "b"));

    char secret[] = "tanstaaftanstaaf";
    // sizeof takes in the NUL, so 17 bytes are wiped, and the loop below looks at all of them.
    cryptoWipe(secret, sizeof secret);
    for (char c : secret)
        EXPECT_EQ('\0', c);
    cryptoWipe(nullptr, 0);
}

TEST(RndBytes, FillsAndRejectsBadArguments) {
    // Both buffers start as zeros, so a call that reports success without writing leaves them
    // equal and fails the memcmp.
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(1, rndBytes(sizeof a, a));
    ASSERT_EQ(1, rndBytes(sizeof b, b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a)) << "two draws of 32 bytes are equal";
    // A null buffer is accepted for 0 bytes, but not for 4.
    EXPECT_EQ(1, rndBytes(0, nullptr));
    EXPECT_EQ(0, rndBytes(-1, a));
    EXPECT_EQ(0, rndBytes(4, nullptr));
}

} // namespace
