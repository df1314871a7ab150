// Tests of strict base64: the RFC 4648 vectors both ways, cut output that stays
// terminated, every kind of invalid text, a too small buffer, and the size limit.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "common/crypto/base64.h"

namespace {

// data is a std::string so that it can hold NUL bytes, as the last vector does; text is plain
// ASCII and ends at its NUL.
struct Vector {
    std::string data;
    const char* text;
};
// The last entry reaches the end of the alphabet: the bytes 00 ff fe split into the six-bit values
// 0, 15, 63 and 62, which are A, P, / and +.
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\0\xff\xfe", 3), "AP/+"},
};

TEST(B64Encode, Rfc4648Vectors) {
    for (const auto& v : kRfc4648) {
        char out[16];
        // The filler shows a terminator that was not written.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(static_cast<int>(std::strlen(v.text)),
                  b64Encode(static_cast<int>(v.data.size()), v.data.data(), sizeof out, out))
            << v.text;
        EXPECT_STREQ(v.text, out);
    }
    char out[16];
    EXPECT_EQ(8, b64Encode(-1, "foobar", sizeof out, out)) << "terminated text";
    EXPECT_STREQ("Zm9vYmFy", out);
    EXPECT_EQ(0, b64Encode(5, nullptr, sizeof out, out)) << "no data";
    EXPECT_STREQ("", out);
}

TEST(B64Encode, CutOutputIsTerminatedWithinSize) {
    struct Case {
        int size;
        // size counts the NUL, so 6 leaves five characters, "Zm9vY"; the cut need not fall on a
        // group of four. The return value stays at the full 8, so a result not below size tells
        // the caller that the text was cut.
        const char* want;
    } cases[] = {{1, ""}, {2, "Z"}, {5, "Zm9v"}, {6, "Zm9vY"}, {8, "Zm9vYmF"}, {9, "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char out[12];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(8, b64Encode(6, "foobar", c.size, out)) << "size " << c.size;
        EXPECT_STREQ(c.want, out) << "size " << c.size;
        EXPECT_EQ('x', out[c.size]) << "wrote past size " << c.size;
    }
    EXPECT_EQ(8, b64Encode(6, "foobar", 0, nullptr)) << "measuring only";
}

TEST(B64Encode, Limits) {
    // 4 * ceil(n / 3) and its terminator must fit an int; nothing is read to say so.
    EXPECT_EQ(2147483644, b64Encode(1610612733, "x", 0, nullptr));
    // 1610612733 bytes are 536870911 groups of three and give 2147483644 characters, which fit
    // with the NUL. One byte more starts another group and makes 2147483648, above INT_MAX.
    EXPECT_EQ(-1, b64Encode(1610612734, "x", 0, nullptr));
    EXPECT_EQ(-1, b64Encode(INT_MAX, "x", 0, nullptr));
    // Only -1 stands for terminated text; other negative lengths are refused.
    EXPECT_EQ(-1, b64Encode(-2, "x", 0, nullptr));
}

TEST(B64Decode, Rfc4648Vectors) {
    for (const auto& v : kRfc4648) {
        char out[16];
        int n = b64Decode(-1, v.text, sizeof out, out);
        ASSERT_EQ(static_cast<int>(v.data.size()), n) << v.text;
        // The string is built from the returned length, since decoded data may contain NUL bytes.
        EXPECT_EQ(v.data, std::string(out, static_cast<size_t>(n)));
    }
    char out[8];
    EXPECT_EQ(3, b64Decode(4, "Zm9vYmFy", sizeof out, out)) << "counted text";
    EXPECT_EQ(0, b64Decode(-1, nullptr, sizeof out, out));
    EXPECT_EQ(0, b64Decode(0, "Zm9v", sizeof out, out));
}

TEST(B64Decode, RefusesAnythingButStrictBase64) {
    // Covers incomplete groups, white space, misplaced or excess padding, data after padding, the
    // URL alphabet and bytes above 127.
    const char* invalid[] = {
        "Zm9",          "Zm9vY",    "Zm9v\n",   " Zm9v", "Zm 9v",
        "Zm9v\r\nYmFy", "Zm=v",     "Z===",     "====",  "=Zm9",
        "Zm9vYg=",      "Zg==Zg==", "Zm9v!A==", "-_8=",  "Zm9v\x80\x80\x80\x80",
        "Zg=A",
    };
    for (const char* text : invalid) {
        char out[16];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(-1, b64Decode(-1, text, sizeof out, out)) << "\"" << text << "\"";
        // Measuring checks the text as strictly as decoding does.
        EXPECT_EQ(-1, b64Decode(-1, text, 0, nullptr)) << "measuring \"" << text << "\"";
        EXPECT_EQ('x', out[0]) << "wrote for \"" << text << "\"";
    }
    char out[4];
    // The explicit length 4 carries the NUL into the decoder, where it is an invalid character and
    // not an end.
    EXPECT_EQ(-1, b64Decode(4, std::string("Zm\0v", 4).c_str(), sizeof out, out)) << "a NUL";
}

TEST(B64Decode, TooSmallBufferWritesNothing) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // Eight characters hold six bytes. Where the encoder cuts its output, the decoder refuses and
    // leaves the buffer alone.
    EXPECT_EQ(-1, b64Decode(-1, "Zm9vYmFy", 5, out));
    EXPECT_EQ(std::string(8, 'x'), std::string(out, 8));
    EXPECT_EQ(6, b64Decode(-1, "Zm9vYmFy", 0, nullptr)) << "size 0 measures";
    // Six bytes suffice, because no terminator is added.
    EXPECT_EQ(6, b64Decode(-1, "Zm9vYmFy", 6, out)) << "exact fit";
    EXPECT_EQ("foobar", std::string(out, 6));
    EXPECT_EQ(-1, b64Decode(-1, "Zm9v", -1, out)) << "negative size";
}

} // namespace
