// Tests of the UTF-8 helpers: conversion, case mapping and trimming.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/unicode.h"

namespace {

// Checks conversions between UTF-8 and UTF-16, case mapping and trimming through one calling
// pattern. A byte or unit count goes in, with -1 for terminated text, and the result's length
// comes back through a pointer. The conversions and case mappings return memory that the caller
// frees, while trimming returns a position inside the given text. Missing text gives a null result
// with length 0, and so does ill-formed input to the conversions.
TEST(Utf8ToUtf16, Conversions) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint16_t> want; // empty: none expected
    } cases[] = {
        {"ascii", "ab", {0x61, 0x62}},
        {"two-byte", "\xC3\xA9", {0xE9}},
        {"supplementary", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"overlong", "\xC0\xAF", {}},
        {"lone continuation", "a\x80", {}},
        {"encoded surrogate", "\xED\xA0\x80", {}},
        {"cut-off sequence", "\xE2\x82", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        // Preset to a value that is no possible length, so that the 0 expected on failure proves
        // the function stored it.
        int length = -7;
        uint16_t* got = utf8ToUtf16(static_cast<int>(c.text.size()), c.text.data(), &length);
        // An empty list stands for ill-formed text and for empty text alike: this conversion
        // returns null for both.
        if (c.want.empty()) {
            EXPECT_EQ(nullptr, got) << c.name;
            EXPECT_EQ(0, length) << c.name;
        } else {
            ASSERT_NE(nullptr, got) << c.name;
            ASSERT_EQ(static_cast<int>(c.want.size()), length) << c.name;
            // A character above U+FFFF takes two units. U+1F600 less 0x10000 is 0xF600; its upper
            // ten bits 0x3D give 0xD83D and its lower ten 0x200 give 0xDE00.
            EXPECT_EQ(c.want, std::vector<uint16_t>(got, got + length)) << c.name;
            // The terminating zero unit stands behind the counted units and is not part of the
            // length.
            EXPECT_EQ(0, got[length]) << c.name << ": not terminated";
        }
        // Also reached with a null result, which free accepts.
        std::free(got);
    }
}

TEST(Utf8ToUtf16, TerminatedAndMissing) {
    int length = -7;
    uint16_t* got = utf8ToUtf16(-1, "xyz", &length);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(3, length);
    EXPECT_EQ('z', got[2]);
    std::free(got);
    // length still holds 3 from the call above, so the 0 below shows that it is reset for missing
    // text.
    EXPECT_EQ(nullptr, utf8ToUtf16(-1, nullptr, &length));
    EXPECT_EQ(0, length);
    // The length pointer may be left out.
    EXPECT_EQ(nullptr, utf8ToUtf16(0, "xyz", nullptr));
}

TEST(Utf16ToUtf8, Conversions) {
    struct Case {
        const char* name;
        std::vector<uint16_t> text;
        const char* want; // none expected
    } cases[] = {
        {"ascii", {0x61, 0x62}, "ab"},
        {"bmp", {0x20AC}, "\xE2\x82\xAC"},
        {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"lone high surrogate", {0x61, 0xD83D}, nullptr},
        {"lone low surrogate", {0xDE00, 0x61}, nullptr},
    };
    for (const auto& c : cases) {
        int length = -7;
        // The size is a count of 16-bit units, not of bytes. A surrogate without its partner makes
        // the whole conversion fail, even behind good text.
        char* got = utf16ToUtf8(static_cast<int>(c.text.size()), c.text.data(), &length);
        if (!c.want) {
            EXPECT_EQ(nullptr, got) << c.name;
            EXPECT_EQ(0, length) << c.name;
        } else {
            ASSERT_NE(nullptr, got) << c.name;
            EXPECT_STREQ(c.want, got) << c.name;
            EXPECT_EQ(static_cast<int>(std::string(c.want).size()), length) << c.name;
        }
        std::free(got);
    }
    // With -1 the zero unit ends the text. The two characters become 1 + 2 bytes, so the length is
    // 3.
    const uint16_t terminated[] = {0x41, 0xE9, 0};
    int length = 0;
    char* got = utf16ToUtf8(-1, terminated, &length);
    ASSERT_NE(nullptr, got);
    EXPECT_STREQ("A\xC3\xA9", got);
    EXPECT_EQ(3, length);
    std::free(got);
}

// Mapping goes by characters in context, not byte by byte. Sharp s becomes SS, six characters
// turning into seven while the byte length stays 7, and a capital sigma at the end of a word gets
// a different small letter from the one at its start.
TEST(Utf8Case, LowerAndUpper) {
    struct Case {
        const char* name;
        const char* text;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"ascii", "MiXed 1", "mixed 1", "MIXED 1"},
        {"latin", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
        {"sharp s grows",
         "stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        // Root locale: capital I maps to plain i, not to the Turkish dotless one.
        {"root locale", "I", "i", "I"},
        {"greek final sigma", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82",
         "\xCE\xA3\xCE\x91\xCE\xA3"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        int length = -7;
        char* lower = utf8Lower(-1, c.text, &length);
        // Empty text gives an allocated empty string here, unlike the conversion to UTF-16, which
        // gives null.
        ASSERT_NE(nullptr, lower) << c.name;
        EXPECT_STREQ(c.lower, lower) << c.name;
        EXPECT_EQ(static_cast<int>(std::string(c.lower).size()), length) << c.name;
        std::free(lower);
        char* upper = utf8Upper(-1, c.text, &length);
        ASSERT_NE(nullptr, upper) << c.name;
        EXPECT_STREQ(c.upper, upper) << c.name;
        EXPECT_EQ(static_cast<int>(std::string(c.upper).size()), length) << c.name;
        std::free(upper);
    }
    int length = -7;
    // Only the two counted bytes are mapped, and the result is terminated although the input had
    // no NUL there.
    char* counted = utf8Upper(2, "abc", &length);
    ASSERT_NE(nullptr, counted);
    EXPECT_STREQ("AB", counted);
    EXPECT_EQ(2, length);
    std::free(counted);
    EXPECT_EQ(nullptr, utf8Lower(-1, nullptr, &length));
    EXPECT_EQ(0, length);
}

TEST(Utf8Trim, WhiteSpace) {
    struct Case {
        const char* name;
        std::string text;
        // A byte offset: one ideographic space in front makes it 3. For text of white space only
        // it is the end of the text, 1 + 3 + 1 = 5 in the table, with length 0.
        size_t wantStart;
        size_t wantLength;
    } cases[] = {
        {"ascii blanks", " \t\r\nab c\n ", 4, 4},
        {"ideographic spaces trimmed", "\xE3\x80\x80x\xE3\x80\x80", 3, 1},
        {"no-break spaces kept", "\xC2\xA0x\xC2\xA0", 0, 5},
        {"no-break inside ideographic", "\xE3\x80\x80\xC2\xA0x\xC2\xA0\xE3\x80\x80", 3, 5},
        {"ill-formed counts as text", " \xC0 ", 1, 1},
        {"cut-off sequence at the end", "a \xE3\x80", 0, 4},
        {"only white space", " \xE3\x80\x80 ", 5, 0},
        {"empty", "", 0, 0},
        {"nothing to trim", "abc", 0, 3},
    };
    for (const auto& c : cases) {
        int length = -7;
        // The result points into the given text, so it is not freed and lives as long as that
        // text. Trimming stops at the first byte that isn't white space, ill-formed bytes and
        // no-break spaces included.
        const char* start = utf8Trim(static_cast<int>(c.text.size()), c.text.data(), &length);
        ASSERT_NE(nullptr, start) << c.name;
        EXPECT_EQ(c.wantStart, static_cast<size_t>(start - c.text.data())) << c.name;
        EXPECT_EQ(static_cast<int>(c.wantLength), length) << c.name;
    }
    int length = -7;
    const char* text = "  x  ";
    // Compares addresses, not text: nothing may have been copied.
    EXPECT_EQ(text + 2, utf8Trim(-1, text, &length));
    EXPECT_EQ(1, length);
    EXPECT_EQ(nullptr, utf8Trim(-1, nullptr, &length));
    EXPECT_EQ(0, length);
}

} // namespace
