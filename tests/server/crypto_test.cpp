// Tests of the server's crypto helpers: salted password digests and the AES secret
// encoding, with known answers made by hand and openssl as the peer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "server/sasl/crypto.h"

namespace {

// Checks pwdDigest, secretEncrypt and secretDecrypt from outside, through return values and output
// bytes. A digest result is laid out as salt, NUL, then 32 bytes of SHA-256. An encrypted secret
// holds the text XORed with a random alphanumeric pad, then "$" and the pad itself. Random results
// can't be compared with fixed bytes, so those tests check lengths and character sets and feed the
// output back in. Fixed answers and the openssl command guard the format itself, which a round
// trip alone would not. The key and IV below are shared by the secret tests.
const unsigned char kKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const unsigned char kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                               0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// The same bytes as kKey and kIv, in the form the openssl command line takes. The pairs must
// change together, and the ciphertexts in KnownCiphertexts were made with these values too.
const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kIvHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

std::string hex(const unsigned char* data, size_t n) {
    static const char figures[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += figures[data[i] >> 4];
        s += figures[data[i] & 15];
    }
    return s;
}

// The range test comes first so that a locale which counts high bytes as letters can't let them
// through.
bool isAlnum(unsigned char c) { return c < 0x80 && std::isalnum(c) != 0; }

TEST(PwdDigest, GivenSalt) {
    struct Case {
        const char* name;
        std::string text;
        // A length of -1 means the input ends at its NUL; any other value here is a byte count,
        // which lets the text hold a NUL.
        int textLength;
        // A non-null salt with length 0 is an empty salt, as in the last row. A null salt asks for
        // a random one instead, which the later tests cover.
        const char* salt;
        int saltLength;
        // The salt is cut to 16 bytes before hashing, so both long-salt rows expect the same
        // digest.
        std::string wantSalt;
        const char* wantDigestHex; // SHA-256 of text + salt, from hashlib
    } cases[] = {
        {"three-char salt", "secret", -1, "abc", 3, "abc",
         "f6ba18523c6942ba1e1b54f8256527ab1b8db94496cf6f4a2b6db9695c0fc6f9"},
        {"terminated salt", "secret", 6, "abc", -1, "abc",
         "f6ba18523c6942ba1e1b54f8256527ab1b8db94496cf6f4a2b6db9695c0fc6f9"},
        {"counted text with NUL", std::string("pass\0word", 9), 9, "xyz", 3, "xyz",
         "7a9ae52b1708e1d114caaa523fb2d331773388f2b8ba9b98e17c78f56c268d15"},
        {"long salt cut to 16", "secret", -1, "0123456789abcdefGHIJ", -1, "0123456789abcdef",
         "b3a0a0fb0a0af630795840fadb081b58f8b07d6fc15c44bdeab93ba01197aa38"},
        {"long counted salt cut to 16", "secret", -1, "0123456789abcdefGHIJ", 20,
         "0123456789abcdef", "b3a0a0fb0a0af630795840fadb081b58f8b07d6fc15c44bdeab93ba01197aa38"},
        {"empty text and salt", "", -1, "", 0, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        // The 8 spare bytes keep out[n] inside the array even for the longest result, so the 0xEE
        // fill can show a write past the end.
        unsigned char out[PWD_DIGEST_MAX + 8];
        std::memset(out, 0xEE, sizeof out);
        int n = pwdDigest(c.textLength, c.text.data(), c.saltLength, c.salt, out);
        // 33 is the NUL plus the 32 digest bytes, so salt "abc" gives 3 + 33 = 36.
        int want = static_cast<int>(c.wantSalt.size()) + 33;
        ASSERT_EQ(want, n) << c.name;
        EXPECT_EQ(c.wantSalt, std::string(reinterpret_cast<char*>(out), c.wantSalt.size()))
            << c.name;
        EXPECT_EQ(0, out[c.wantSalt.size()]) << c.name << ": no NUL after the salt";
        EXPECT_EQ(c.wantDigestHex, hex(out + c.wantSalt.size() + 1, 32)) << c.name;
        EXPECT_EQ(0xEE, out[n]) << c.name << ": wrote past the result";
    }
}

TEST(PwdDigest, RandomSalt) {
    std::set<size_t> lengths;
    for (int round = 0; round < 400; ++round) {
        unsigned char out[PWD_DIGEST_MAX];
        // With a null salt, both 0 and -1 leave the length to pwdDigest; the rounds alternate
        // between them. Results run from 1 + 33 = 34 to 16 + 33 = 49 bytes.
        int n = pwdDigest(-1, "secret", round % 2 ? 0 : -1, nullptr, out);
        ASSERT_GE(n, 34);
        ASSERT_LE(n, 49);
        size_t saltLength = static_cast<size_t>(n - 33);
        for (size_t i = 0; i < saltLength; ++i)
            ASSERT_TRUE(isAlnum(out[i])) << "salt byte " << int(out[i]) << " at " << i;
        ASSERT_EQ(0, out[saltLength]);
        lengths.insert(saltLength);
        // The digest verifies with the salt it reports.
        unsigned char again[PWD_DIGEST_MAX];
        ASSERT_EQ(n, pwdDigest(-1, "secret", static_cast<int>(saltLength),
                               reinterpret_cast<char*>(out), again));
        ASSERT_EQ(0, std::memcmp(out, again, static_cast<size_t>(n)));
    }
    // 400 draws from 16 equally likely lengths miss one with negligible chance.
    EXPECT_EQ(16u, lengths.size());
    EXPECT_EQ(1u, *lengths.begin());
    EXPECT_EQ(16u, *lengths.rbegin());
}

TEST(PwdDigest, RandomSaltOfAskedLength) {
    // A positive length with a null salt fixes the size of the random salt, up to the limit of 16:
    // asking for 40 gives 16.
    struct Case {
        int asked;
        int want;
    } cases[] = {{1, 1}, {5, 5}, {16, 16}, {40, 16}};
    for (const auto& c : cases) {
        unsigned char out[PWD_DIGEST_MAX];
        EXPECT_EQ(c.want + 33, pwdDigest(-1, "x", c.asked, nullptr, out)) << "asked " << c.asked;
    }
}

TEST(PwdDigest, MissingArgumentsFail) {
    unsigned char out[PWD_DIGEST_MAX];
    EXPECT_EQ(-1, pwdDigest(-1, nullptr, 3, "abc", out));
    EXPECT_EQ(-1, pwdDigest(-1, "x", 3, "abc", nullptr));
}

TEST(SecretEncrypt, RoundTrip) {
    // The samples cover an embedded NUL, "$" inside the text, bytes above 0x7F, and texts longer
    // than the 13-byte pad limit, where the pad has to repeat.
    const std::string texts[] = {
        "p",     "password",           std::string("with\0nul", 8), std::string(1, '$'),
        "a$b$c", std::string(17, 'x'), std::string(1000, 'q'),      "\xC3\xA9t\xC3\xA9"};
    for (const auto& text : texts) {
        for (int round = 0; round < 20; ++round) { // pads differ from round to round
            // Room for the worst case: text, "$" and up to 13 pad bytes, then 1 to 16 bytes of
            // block padding. One character gives 15 / 16 * 16 + 16 = 16, and 17 characters give 31
            // / 16 * 16 + 16 = 32.
            std::vector<unsigned char> data((text.size() + 14) / 16 * 16 + 16);
            int n =
                secretEncrypt(static_cast<int>(text.size()), text.data(), kKey, kIv, data.data());
            ASSERT_GT(n, 0) << text;
            ASSERT_EQ(0, n % 16);
            ASSERT_LE(static_cast<size_t>(n), data.size()) << "output rule too small";
            std::vector<char> plain(static_cast<size_t>(n));
            int m = secretDecrypt(n, data.data(), kKey, kIv, plain.data());
            // The decrypted result is text, NUL and pad, and the returned length counts all three.
            // A pad of 1 to 13 bytes therefore adds 2 to 14.
            ASSERT_GE(m, static_cast<int>(text.size()) + 2) << text;
            ASSERT_LE(m, static_cast<int>(text.size()) + 14) << text;
            // Compared by size, since a C string comparison would stop at the NUL inside one of
            // the samples.
            EXPECT_EQ(text, std::string(plain.data(), text.size()));
            EXPECT_EQ('\0', plain[text.size()]);
            for (int i = static_cast<int>(text.size()) + 1; i < m; ++i)
                ASSERT_TRUE(isAlnum(static_cast<unsigned char>(plain[i]))) << "pad byte " << i;
        }
    }
}

TEST(SecretEncrypt, TerminatedTextAndBadArguments) {
    unsigned char data[48];
    int n = secretEncrypt(-1, "hello", kKey, kIv, data);
    ASSERT_GT(n, 0);
    char plain[48];
    ASSERT_GT(secretDecrypt(n, data, kKey, kIv, plain), 0);
    EXPECT_STREQ("hello", plain);
    EXPECT_EQ(-1, secretEncrypt(-1, nullptr, kKey, kIv, data));
    EXPECT_EQ(-1, secretEncrypt(-1, "x", nullptr, kIv, data));
    EXPECT_EQ(-1, secretEncrypt(-1, "x", kKey, nullptr, data));
    EXPECT_EQ(-1, secretEncrypt(-1, "x", kKey, kIv, nullptr));
}

TEST(SecretEncrypt, EmptyTextDoesNotDecrypt) {
    // "$" first means no text: the decoder refuses it.
    unsigned char data[32];
    int n = secretEncrypt(0, "", kKey, kIv, data);
    // "$" and at most 13 pad bytes make 14, so block padding always fills exactly one block.
    ASSERT_EQ(16, n);
    char plain[32];
    EXPECT_EQ(-1, secretDecrypt(n, data, kKey, kIv, plain));
}

TEST(SecretDecrypt, WrongKeyFailsOrMismatches) {
    unsigned char otherKey[32];
    std::memcpy(otherKey, kKey, sizeof otherKey);
    // One flipped bit, 31 to 30, is enough to make the decrypted block unrelated to the original.
    otherKey[31] ^= 1;
    int failures = 0;
    for (int round = 0; round < 50; ++round) {
        unsigned char data[48];
        int n = secretEncrypt(-1, "correct horse", kKey, kIv, data);
        ASSERT_GT(n, 0);
        char plain[48];
        int m = secretDecrypt(n, data, otherKey, kIv, plain);
        // Garbage can by chance end in valid block padding and contain a "$", so a single success
        // is no error. It must only not yield the original text.
        if (m < 0) {
            ++failures;
        } else {
            EXPECT_NE(std::string("correct horse"), std::string(plain)) << "round " << round;
        }
    }
    EXPECT_GT(failures, 0) << "the padding check never caught the wrong key";
}

TEST(SecretDecrypt, KnownCiphertexts) {
    // Made with: printf PLAIN | openssl enc -aes-256-cbc -K <kKeyHex> -iv <kIvHex>
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
        // Expected return value: "hi" with pad "ab" gives 2 + 1 + 2 = 5, and -1 marks a refusal.
        int want;
        const char* wantText;
    } cases[] = {
        {"text hi with pad ab", // plaintext 09 0b "$ab": 'h'^'a', 'i'^'b'
         {0xbf, 0xd3, 0x96, 0x19, 0xce, 0x08, 0x12, 0xff, 0x51, 0xb4, 0x38, 0x83, 0x85, 0xc8, 0x6c,
          0x33},
         5,
         "hi"},
        {"no dollar",
         {0xad, 0x39, 0x4a, 0xb7, 0x9f, 0xa1, 0x67, 0xf5, 0xa0, 0x4b, 0xcb, 0x65, 0x92, 0xb6, 0xce,
          0xed},
         -1,
         nullptr},
        {"nothing after dollar",
         {0x63, 0xb3, 0x40, 0x24, 0xa6, 0x5e, 0x2f, 0x85, 0xa5, 0x27, 0xae, 0x4a, 0x1b, 0x2c, 0x0f,
          0xc8},
         -1,
         nullptr},
        {"dollar first",
         {0x59, 0x4c, 0xcf, 0x98, 0x30, 0xd8, 0x9e, 0xb9, 0x3f, 0xa3, 0x33, 0xea, 0xd6, 0x15, 0x36,
          0x10},
         -1,
         nullptr},
    };
    for (const auto& c : cases) {
        char plain[32];
        // The fill shows whether a refused ciphertext left the first output byte alone.
        std::memset(plain, '#', sizeof plain);
        int m = secretDecrypt(static_cast<int>(c.data.size()), c.data.data(), kKey, kIv, plain);
        EXPECT_EQ(c.want, m) << c.name;
        if (c.wantText) {
            EXPECT_STREQ(c.wantText, plain) << c.name;
        } else {
            EXPECT_EQ('#', plain[0]) << c.name << ": output touched on failure";
        }
    }
}

TEST(SecretDecrypt, BadLengths) {
    unsigned char data[32] = {0};
    char plain[48];
    // -16 is a multiple of 16 and so would pass a remainder test alone; 15 and 17 sit on either
    // side of a whole block.
    for (int length : {-16, 0, 15, 17}) {
        EXPECT_EQ(-1, secretDecrypt(length, data, kKey, kIv, plain)) << "length " << length;
    }
}

// The ciphertext is plain AES-256-CBC with standard padding: openssl decrypts it to
// the masked text, "$" and the pad.
TEST(SecretEncrypt, OpensslDecryptsIt) {
    char dirTemplate[] = "/tmp/tavcrypto.XXXXXX";
    // mkdtemp writes the final name into the array, so the path may be built only after this call.
    ASSERT_NE(nullptr, mkdtemp(dirTemplate));
    const std::filesystem::path dir(dirTemplate);
    const std::string text = "Secret text of some length";
    unsigned char data[64];
    int n = secretEncrypt(-1, text.c_str(), kKey, kIv, data);
    ASSERT_GT(n, 0);
    {
        // The inner scope closes the stream, and so flushes the file, before openssl reads it.
        std::ofstream out(dir / "in.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), n);
    }
    std::string command = std::string("openssl enc -d -aes-256-cbc -K ") + kKeyHex + " -iv " +
                          kIvHex + " -in " + (dir / "in.bin").string() + " -out " +
                          (dir / "out.bin").string();
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);

    // The last "$" is the separator. A masked byte can be "$" too, as 'S' ^ 'w' is 0x53 ^ 0x77 =
    // 0x24, but the alphanumeric pad never contains one.
    size_t dollar = plain.rfind('$');
    ASSERT_EQ(text.size(), dollar) << "plaintext " << plain.size() << " bytes";
    std::string pad = plain.substr(dollar + 1);
    ASSERT_GE(pad.size(), 1u);
    ASSERT_LE(pad.size(), 13u);
    std::string unmasked;
    // The pad repeats over the text: with a 3-byte pad, byte 3 is unmasked with pad[0] again.
    for (size_t i = 0; i < dollar; ++i)
        unmasked += static_cast<char>(plain[i] ^ pad[i % pad.size()]);
    EXPECT_EQ(text, unmasked);
}

} // namespace
