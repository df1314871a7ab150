// Tests of the URI encoder and the piecewise form-data decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/uri.h"

namespace {

// Drives an encoder and a decoder for URI and form text through tables and then through their
// buffer limits. Both can fill a caller's buffer, measure with a null buffer of size 0, or return
// an allocated copy. They treat a short buffer differently: the encoder writes what fits and
// returns the full length, while the whole-text decoder fails. The stepwise decoder carries an
// unfinished escape in its state between calls, so the caller must keep that state and go on from
// the consumed count.
struct EncodeCase {
    const char* name;
    const char* text;
    int pathMode;
    const char* want;
};

// A blank becomes a plus, so a real plus has to be written as %2B. Path mode keeps slashes but
// joins a run of them into one, "///a///" giving "/a/"; otherwise each slash becomes %2F.
TEST(UriEncode, Table) {
    const EncodeCase cases[] = {
        {"query", "a b/c&d", 0, "a+b%2Fc%26d"},
        {"path", "a b/c&d", 1, "a+b/c%26d"},
        {"path collapses slashes", "x//y", 1, "x/y"},
        {"slashes outside path mode", "x//y", 0, "x%2F%2Fy"},
        {"path leading run", "///a///", 1, "/a/"},
        {"utf-8 bytes", "\xC3\xA9", 0, "%C3%A9"},
        {"unreserved", "AZaz09-._~", 0, "AZaz09-._~"},
        {"reserved", "%+=?#", 0, "%25%2B%3D%3F%23"},
        {"control and high", "\x01\x7F\xFF", 0, "%01%7F%FF"},
        {"empty", "", 0, ""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        int n = uriEncode(-1, c.text, c.pathMode, sizeof buffer, buffer);
        EXPECT_EQ(std::string(c.want), buffer) << c.name;
        // The returned length leaves out the terminating NUL.
        EXPECT_EQ(static_cast<int>(std::strlen(c.want)), n) << c.name;
        char* dup = uriEncodeDup(-1, c.text, c.pathMode);
        ASSERT_NE(nullptr, dup) << c.name;
        EXPECT_STREQ(c.want, dup) << c.name;
        std::free(dup);
    }
}

// With a count the NUL is data like other bytes: 1 + 3 + 1 characters make 5.
TEST(UriEncode, CountedTextMayHoldNul) {
    char buffer[16];
    EXPECT_EQ(5, uriEncode(3, "a\0b", 0, sizeof buffer, buffer));
    EXPECT_STREQ("a%00b", buffer);
}

TEST(UriEncode, MissingTextIsEmpty) {
    // Filled beforehand, so that the empty result below shows that the terminator was written.
    char buffer[4] = "xyz";
    EXPECT_EQ(0, uriEncode(-1, nullptr, 0, sizeof buffer, buffer));
    EXPECT_STREQ("", buffer);
    char* dup = uriEncodeDup(-1, nullptr, 0);
    ASSERT_NE(nullptr, dup);
    EXPECT_STREQ("", dup);
    std::free(dup);
}

TEST(UriEncode, SmallBufferWritesWholeUnitsAndMeasures) {
    // "a&&" encodes to "a%26%26" (7 bytes).
    struct Case {
        // An escape is written whole or not at all. With size 3, two bytes are left after the "a",
        // too few for "%26", so only the NUL follows.
        int size;
        const char* written;
        // The NUL is written only if there is room behind the text: "a%26" fills size 4 completely
        // and goes without one.
        bool terminated;
    } cases[] = {
        {1, "a", false},   {2, "a", true},        {3, "a", true},       {4, "a%26", false},
        {5, "a%26", true}, {7, "a%26%26", false}, {8, "a%26%26", true},
    };
    for (const auto& c : cases) {
        char buffer[10];
        // The fill byte occurs in no expected output, so a byte that still holds it was not
        // written.
        std::memset(buffer, '#', sizeof buffer);
        // The full length comes back for every size; a result not below the size tells the caller
        // that the text is cut or unterminated.
        EXPECT_EQ(7, uriEncode(-1, "a&&", 0, c.size, buffer)) << "size " << c.size;
        size_t n = std::strlen(c.written);
        EXPECT_EQ(std::string(c.written), std::string(buffer, n)) << "size " << c.size;
        EXPECT_EQ(c.terminated ? '\0' : '#', buffer[n]) << "size " << c.size;
        // The largest size is 8 and the buffer has 10 bytes, so this index stays inside it.
        EXPECT_EQ('#', buffer[c.size]) << "wrote past size " << c.size;
    }
    EXPECT_EQ(7, uriEncode(-1, "a&&", 0, 0, nullptr));
}

struct DecodeCase {
    const char* name;
    const char* text;
    int want; // length or -1
    // Compared over want bytes; null in the rows that fail.
    const char* wantText;
};

TEST(FormDecode, Table) {
    const DecodeCase cases[] = {
        {"escape and plus", "a%2Fb+c", 5, "a/b c"},
        {"lower-case figures", "%c3%A9", 2, "\xC3\xA9"},
        {"cut-off escape", "100%", -1, nullptr},
        {"cut after first figure", "ab%4", -1, nullptr},
        {"bad first figure", "%G1", -1, nullptr},
        {"bad second figure", "%1G", -1, nullptr},
        {"empty", "", 0, ""},
        {"plain", "abc", 3, "abc"},
    };
    for (const auto& c : cases) {
        char buffer[32];
        int n = formDecode(-1, c.text, sizeof buffer, buffer);
        EXPECT_EQ(c.want, n) << c.name;
        // Measuring reads the escapes too, so it fails for the same texts as decoding does.
        EXPECT_EQ(c.want, formDecode(-1, c.text, 0, nullptr)) << c.name << " (measure)";
        char* dup = formDecodeDup(-1, c.text);
        if (c.want < 0) {
            EXPECT_EQ(nullptr, dup) << c.name;
        } else {
            EXPECT_EQ(std::string(c.wantText, c.want), std::string(buffer, n)) << c.name;
            ASSERT_NE(nullptr, dup) << c.name;
            EXPECT_EQ(std::string(c.wantText, c.want), std::string(dup)) << c.name;
        }
        std::free(dup);
    }
}

// The decoded text holds a NUL, so only the returned length tells where it ends.
TEST(FormDecode, EscapedNulKeepsLength) {
    char buffer[8];
    EXPECT_EQ(3, formDecode(-1, "a%00b", sizeof buffer, buffer));
    EXPECT_EQ(std::string("a\0b", 3), std::string(buffer, 3));
}

// Three decoded bytes don't fit into two, and the call fails instead of returning a needed size as
// uriEncode does.
TEST(FormDecode, BufferTooSmallFails) {
    char buffer[2];
    EXPECT_EQ(-1, formDecode(-1, "abc", sizeof buffer, buffer));
    // Exactly the decoded length fits, without room for the NUL.
    char exact[3];
    EXPECT_EQ(3, formDecode(-1, "abc", sizeof exact, exact));
    EXPECT_EQ(std::string("abc"), std::string(exact, 3));
}

TEST(FormDecodeStep, EscapeAcrossPieces) {
    // Must start zeroed: phase 0 means that no escape is open.
    FormDecoder decoder{};
    char buffer[16];
    int consumed = -1, produced = -1;
    ASSERT_EQ(1, formDecodeStep(&decoder, 4, "ab%4", &consumed, sizeof buffer, buffer, &produced));
    EXPECT_EQ(4, consumed);
    EXPECT_EQ(2, produced);
    // Phase 2 means that the percent sign and the first figure have been read. All four input
    // bytes are consumed, but only "ab" came out.
    EXPECT_EQ(2, decoder.phase);
    int second = -1;
    // The new piece starts with the missing figure: 4 and 1 make 0x41, an A, and c and d follow,
    // so three bytes are written behind the first two.
    ASSERT_EQ(1, formDecodeStep(&decoder, 3, "1cd", &consumed, sizeof buffer - produced,
                                buffer + produced, &second));
    EXPECT_EQ(3, consumed);
    EXPECT_EQ(3, second);
    EXPECT_EQ(0, decoder.phase);
    EXPECT_EQ("abAcd", std::string(buffer, produced + second));
}

// A full buffer is no error for a single step. The call succeeds, and consumed tells where the
// next one has to begin.
TEST(FormDecodeStep, StopsWhenBufferIsFull) {
    FormDecoder decoder{};
    char buffer[2];
    int consumed = -1, produced = -1;
    ASSERT_EQ(1, formDecodeStep(&decoder, 3, "abc", &consumed, sizeof buffer, buffer, &produced));
    EXPECT_EQ(2, consumed);
    EXPECT_EQ(2, produced);
    EXPECT_EQ("ab", std::string(buffer, 2));
}

TEST(FormDecodeStep, FullBufferInsideEscapeResumes) {
    // The byte of "%41" does not fit: "%4" is consumed, "1" is not, and the next
    // call continues with the remaining input.
    FormDecoder decoder{};
    char buffer[1];
    int consumed = -1, produced = -1;
    const char* input = "x%41y";
    ASSERT_EQ(1, formDecodeStep(&decoder, 5, input, &consumed, 1, buffer, &produced));
    // The x fills the buffer, yet the percent sign and the 4 can still be taken because they
    // produce no byte by themselves.
    EXPECT_EQ(3, consumed);
    EXPECT_EQ(1, produced);
    EXPECT_EQ('x', buffer[0]);
    std::string out;
    const char* rest = input + consumed;
    int left = 5 - consumed;
    while (left > 0) {
        ASSERT_EQ(1, formDecodeStep(&decoder, left, rest, &consumed, 1, buffer, &produced));
        // A step may consume without producing, so the sum is tested; a step that did neither
        // would loop forever.
        ASSERT_GT(consumed + produced, 0) << "no progress";
        out.append(buffer, produced);
        rest += consumed;
        left -= consumed;
    }
    EXPECT_EQ("Ay", out);
    EXPECT_EQ(0, decoder.phase);
}

// A null buffer of size 0 means counting, not a full buffer: the whole input is consumed. The plus
// and "%20" count one byte each, which makes 4.
TEST(FormDecodeStep, CountsWithoutBuffer) {
    FormDecoder decoder{};
    int consumed = -1, produced = -1;
    ASSERT_EQ(1, formDecodeStep(&decoder, -1, "a+%20b", &consumed, 0, nullptr, &produced));
    EXPECT_EQ(6, consumed);
    EXPECT_EQ(4, produced);
}

TEST(FormDecodeStep, InvalidEscapeFails) {
    FormDecoder decoder{};
    char buffer[8];
    int consumed = -1, produced = -1;
    EXPECT_EQ(0,
              formDecodeStep(&decoder, -1, "ab%zz", &consumed, sizeof buffer, buffer, &produced));
    // Points at the first wrong figure: a, b and the percent sign are consumed. The two bytes
    // decoded before it are still reported.
    EXPECT_EQ(3, consumed);
    EXPECT_EQ(2, produced);
}

} // namespace
