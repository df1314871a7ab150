// Unit tests of common/text: words, names, quoting, tokens, value syntax, StrBuf and
// its formatter, temporary files.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/text.h"
#include "procstate.h"

namespace {

// Drives a C-style text library through its return codes, output buffers and end pointers, mainly
// with tables of inputs that name the row in a failure message. Results the library allocates go
// through one helper that renders and frees them, so a missing result and an empty one compare
// differently. Where a failing parser must leave its output alone, the variable starts at an odd
// value that has to survive. The append buffer is tested both from empty and close to its 32-bit
// limit. The file tests work in a directory made for each of them, and the last test starts this
// program again to see a choice that is made once per process.
std::string show(const char* s) { return s == nullptr ? "(none)" : "\"" + std::string(s) + "\""; }

// Takes ownership of a malloc'd result, so it may be given a pointer only once. The text is copied
// before the free, and null is fine because free(nullptr) does nothing.
std::string freed(char* s) {
    std::string r = show(s);
    free(s);
    return r;
}

/* ---- Strings and words ---- */

TEST(Text, StrDupNCopiesPrefixAndStopsAtTerminator) {
    // The count is an upper limit: 3 of "abcdef" gives "abc", while 10 of "ab" stops at the
    // terminator. The array without a terminator shows that no byte past the count may be read.
    EXPECT_EQ("\"abc\"", freed(strDupN(3, "abcdef")));
    EXPECT_EQ("\"\"", freed(strDupN(0, "abc")));
    const char counted[] = {'x', 'y'}; // not terminated
    EXPECT_EQ("\"xy\"", freed(strDupN(2, counted)));
    EXPECT_EQ("\"ab\"", freed(strDupN(10, "ab")));
    EXPECT_EQ(nullptr, strDupN(3, nullptr));
}

// keepEmpty decides about text that is only white space: three spaces give null with 0 and "" with
// 1. Input that is already empty gives null even with keepEmpty set.
TEST(Text, StrTrimDup) {
    struct Case {
        const char* in;
        int keepEmpty;
        const char* want;
    } cases[] = {
        {"  a b \t\n", 0, "\"a b\""},
        {"x", 0, "\"x\""},
        {"   ", 0, "(none)"},
        {"   ", 1, "\"\""},
        {"", 1, "(none)"},
        {nullptr, 1, "(none)"},
        {"\xff"
         "a\xff",
         0,
         "\"\xff"
         "a\xff\""}, // 0xFF is not white space
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, freed(strTrimDup(c.in, c.keepEmpty))) << "input " << show(c.in);
}

TEST(Text, WordNextWalksCountedAndTerminatedText) {
    const char* text = "  one two\tthree  four";
    // Counted: only the first 14 bytes ("  one two\tthre").
    int remaining = 14;
    const char* cursor = text;
    int n = 0;
    const char* start = nullptr;
    std::string got;
    // Each successful call moves the cursor and lowers the remaining count, so the same variables
    // carry the walk on. The start pointer refers into the source and is not terminated there,
    // hence the append with a length.
    while (wordNext(&remaining, &cursor, &n, &start))
        got.append("[").append(start, n).append("]");
    EXPECT_EQ("[one][two][thre]", got);
    EXPECT_EQ(0, remaining);

    // A negative count means the text runs to its terminator. Both variables are set again because
    // the first walk used them up.
    remaining = -1;
    cursor = text;
    got.clear();
    while (wordNext(&remaining, &cursor, &n, &start))
        got.append("[").append(start, n).append("]");
    EXPECT_EQ("[one][two][three][four]", got);

    // White space alone holds no word, so the very first call must return 0.
    remaining = 3;
    cursor = "   ";
    EXPECT_EQ(0, wordNext(&remaining, &cursor, &n, &start));
}

// Returns the zero-based position in a space-separated list, or -1. Case and white space around
// the word do not matter, but the whole word must match: "ONX" fails with length -1 and matches
// "on" at 8 when only 2 bytes count.
TEST(Text, WordIndex) {
    struct Case {
        const char* text;
        int textLength;
        int want;
    } cases[] = {
        {" On ", -1, 8},    {"0", -1, 0},      {"true", -1, 9}, {"TRUE", -1, 9},
        {"disable", -1, 1}, {"maybe", -1, -1}, {"", -1, -1},    {"   ", -1, -1},
        {"on off", -1, -1}, {"ONX", -1, -1},   {"ONX", 2, 8},   {"O", -1, -1},
        {"\xffON", -1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, wordIndex(-1, WORDS_SWITCH, c.textLength, c.text))
            << "text " << show(c.text);
    EXPECT_EQ(-1, wordIndex(-1, nullptr, -1, "on"));
    EXPECT_EQ(-1, wordIndex(-1, WORDS_SWITCH, -1, nullptr));
    // A counted list: only "stop reconfig" is looked at.
    EXPECT_EQ(1, wordIndex(13, "stop reconfig rotate", -1, "RECONFIG"));
    // "stop reconfig" is 13 bytes, so "rotate" lies outside the counted part of the list and is
    // not found.
    EXPECT_EQ(-1, wordIndex(13, "stop reconfig rotate", -1, "rotate"));
}

TEST(Text, IsDomainName) {
    std::string longName(251, 'a');
    longName += ".abcd"; // 256 characters
    std::string justShort(250, 'a');
    justShort += ".abcd"; // 255 characters
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {"example.org", 1},
        {"a", 1},
        {"_dmarc.example.org", 1},
        {"1st.example", 1},
        {"a-b.c_d", 1},
        {"-a.org", 0},
        {"a..org", 0},
        {"example.org.", 0},
        {".org", 0},
        {"", 0},
        {"exa mple.org", 0},
        {"ex@mple.org", 0},
        {"bücher.de", 0},
        {longName, 0},
        {justShort, 1},
    };
    // The rows fix the rules: a label may start with a figure or an underscore but not with a
    // hyphen, empty labels and a final dot are refused, and so are bytes outside ASCII.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, isDomainName(-1, c.text.c_str())) << "text " << c.text;
    EXPECT_EQ(1, isDomainName(3, "abc.")); // counted: the dot is outside
    EXPECT_EQ(0, isDomainName(-1, nullptr));
}

TEST(Text, IsAscii) {
    EXPECT_EQ(1, isAscii(-1, "plain text\r\n"));
    EXPECT_EQ(0, isAscii(-1, "caf\xc3\xa9"));
    EXPECT_EQ(1, isAscii(-1, nullptr));
    // A zero byte inside counted text makes the answer 0, although its value is below 128. Missing
    // text, in contrast, counts as ASCII.
    EXPECT_EQ(0, isAscii(3, "a\0b"));
    EXPECT_EQ(1, isAscii(2, "ab\xc3"));
}

TEST(Text, MemFind) {
    const char hay[] = "abc\0abcabd\0xyz";
    // The array holds zero bytes of its own, so the length comes from sizeof, less the final
    // terminator: 14 bytes. "xyzz" fails because only "xyz" is left at offset 11, and an empty
    // needle matches at offset 0.
    const size_t n = sizeof hay - 1;
    struct Case {
        const char* needle;
        size_t length;
        long want; // offset or -1
    } cases[] = {
        {"abd", 3, 7},   {"abc", 3, 0},  {"\0x", 2, 10}, {"xyz", 3, 11},
        {"xyzz", 4, -1}, {"abe", 3, -1}, {"", 0, 0},
    };
    for (const Case& c : cases) {
        const void* got = memFind(hay, n, c.needle, c.length);
        long offset = got == nullptr ? -1 : static_cast<const char*>(got) - hay;
        EXPECT_EQ(c.want, offset) << "needle of length " << c.length;
    }
    // A long periodic needle: the case that naive matching gets slow and two-way
    // matching handles with its critical factorisation.
    std::string big(5000, 'a');
    big += "ab";
    std::string needle(300, 'a');
    needle += "b";
    const void* got = memFind(big.data(), big.size(), needle.data(), needle.size());
    ASSERT_NE(nullptr, got);
    // The haystack's only "b" is at index 5001 and the needle's is at its index 300, so the match
    // starts at 5001 - 300 = 4701.
    EXPECT_EQ(5000 - 299, static_cast<const char*>(got) - big.data());
}

TEST(Text, PathSeparators) {
    // Both conversions write into the text they are given, so the inputs are arrays and not
    // literals. On this platform both directions turn a backslash into "/", and null is accepted.
    char a[] = "C:\\tmp\\x/y";
    pathToNative(a);
    EXPECT_STREQ("C:/tmp/x/y", a);
    char b[] = "\\\\server\\share";
    pathToSlash(b);
    EXPECT_STREQ("//server/share", b);
    pathToNative(nullptr);
    pathToSlash(nullptr);
}

/* ---- Quoting and tokens ---- */

TEST(Text, QuoteRoundTrip) {
    const char plain[] = "a\"b\\c";
    const char quoted[] = "\"a\\\"b\\\\c\"";
    char buffer[32];
    // With size 0 and no buffer the call only measures. The 5 characters of the input become 9:
    // two of them gain a backslash and two quotes go around.
    EXPECT_EQ(9, quoteText(0, nullptr, -1, plain));
    EXPECT_EQ(9, quoteText(sizeof buffer, buffer, -1, plain));
    EXPECT_STREQ(quoted, buffer);

    const char* end = nullptr;
    EXPECT_EQ(5, unquoteText(sizeof buffer, buffer, -1, quoted, &end));
    EXPECT_STREQ(plain, buffer);
    // The end pointer lands just after the closing quote, which is where a caller goes on reading.
    EXPECT_EQ(quoted + 9, end);

    // freed() puts its own pair of quotes around the result; substr(1, 9) takes them off again.
    EXPECT_EQ(quoted, freed(quoteDup(-1, plain)).substr(1, 9));
    char* back = unquoteDup(-1, quoted, &end);
    EXPECT_STREQ(plain, back);
    free(back);
}

// The return value is the full length, 9, even when the text is cut, so a result not below the
// buffer size tells of a cut. Five bytes hold four characters and the terminator. Null text is
// quoted like empty text.
TEST(Text, QuoteTextCutsAndTerminates) {
    char buffer[5];
    memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(9, quoteText(sizeof buffer, buffer, -1, "a\"b\\c"));
    EXPECT_STREQ("\"a\\\"", buffer);
    EXPECT_EQ(2, quoteText(sizeof buffer, buffer, -1, nullptr));
    EXPECT_STREQ("\"\"", buffer);
    EXPECT_EQ(4, quoteText(sizeof buffer, buffer, 2, "abc"));
    EXPECT_STREQ("\"ab\"", buffer);
}

// The leading quote is optional, and a missing closing quote is no error: the text then runs to
// its end. The offset counts source characters, so escapes make it larger than the result: the
// third row reads 9 characters and yields 5.
TEST(Text, Unquote) {
    struct Case {
        const char* in;
        int length;
        const char* want;
        int endOffset;
    } cases[] = {
        {"\"abc\" rest", -1, "abc", 5},
        {"abc\" rest", -1, "abc", 4}, // no leading quote
        {"\"a\\\\b\\\"c\"", -1, "a\\b\"c", 9},
        {"\"unterminated", -1, "unterminated", 13},
        {"\"ab\"cd", 3, "ab", 3},             // counted: stops at the end
        {"\"trailing\\", -1, "trailing", 10}, // a lone backslash at the end escapes nothing
        {"\"\"", -1, "", 2},
    };
    for (const Case& c : cases) {
        char buffer[32];
        const char* end = nullptr;
        int n = unquoteText(sizeof buffer, buffer, c.length, c.in, &end);
        EXPECT_EQ(static_cast<int>(strlen(c.want)), n) << "input " << c.in;
        EXPECT_STREQ(c.want, buffer) << "input " << c.in;
        EXPECT_EQ(c.endOffset, end - c.in) << "input " << c.in;
    }
    char small[3];
    // The length 5 is reported though only "he" and the terminator fit; the end pointer may be
    // null.
    EXPECT_EQ(5, unquoteText(sizeof small, small, -1, "\"hello\"", nullptr));
    EXPECT_STREQ("he", small);
}

// Leading spaces are skipped and the end pointer stays on the delimiter without consuming it:
// "key=value;next" ends at 3, on the "=". A quoted token ends after its closing quote instead, and
// delimiters inside the quotes belong to the token.
TEST(Text, TokenGet) {
    struct Case {
        const char* in;
        const char* delimiters;
        const char* want;
        int endOffset;
    } cases[] = {
        {"  alpha beta", nullptr, "alpha", 7},
        {"key=value;next", "=;", "key", 3},
        {"  \"quoted \\\"x\\\" text\" tail", nullptr, "quoted \"x\" text", 21},
        {"a,b c", ",", "a", 1},
        {"word", ",", "word", 4},
        {"   ", nullptr, "", 3},
        {"tab\tsep", nullptr, "tab\tsep", 7}, // the default delimiter is a single space
    };
    for (const Case& c : cases) {
        char buffer[64];
        const char* end = nullptr;
        int n = tokenGet(-1, c.in, c.delimiters, sizeof buffer, buffer, &end);
        EXPECT_EQ(c.want, std::string(buffer)) << "input " << c.in;
        EXPECT_EQ(static_cast<int>(strlen(c.want)), n) << "input " << c.in;
        EXPECT_EQ(c.endOffset, end - c.in) << "input " << c.in;
    }
    // Counted text ends the token.
    char buffer[8];
    const char* end = nullptr;
    // The 5 counted bytes are two skipped spaces and "abc"; the skipped ones use up the count too.
    EXPECT_EQ(3, tokenGet(5, "  abcdef", nullptr, sizeof buffer, buffer, &end));
    EXPECT_STREQ("abc", buffer);
    // Too long for the buffer: cut, terminated, full length reported.
    EXPECT_EQ(10, tokenGet(-1, "0123456789", nullptr, 4, buffer, nullptr));
    EXPECT_STREQ("012", buffer);
}

// Passing the end of one call as the start of the next walks the text, since the delimiter left
// behind is skipped as leading space. An empty quoted token gives null just like the end of the
// text, so the result alone does not tell them apart.
TEST(Text, TokenDup) {
    const char* text = "first \"second one\" ";
    const char* end = nullptr;
    EXPECT_EQ("\"first\"", freed(tokenDup(-1, text, nullptr, &end)));
    EXPECT_EQ("\"second one\"", freed(tokenDup(-1, end, nullptr, &end)));
    EXPECT_EQ("(none)", freed(tokenDup(-1, end, nullptr, &end)));
    EXPECT_EQ("(none)", freed(tokenDup(-1, "\"\"", nullptr, nullptr)));
}

/* ---- Values ---- */

TEST(Text, ParseSwitch) {
    struct Case {
        const char* in;
        int ok;
        int value;
    } cases[] = {
        {"on", 1, 1}, {"0", 1, 0}, {" Yes ", 1, 1}, {"false", 1, 0}, {"maybe", 0, -7}, {"", 0, -7},
    };
    for (const Case& c : cases) {
        // The start value -7 is no valid switch value, so it shows that refused input leaves the
        // output untouched.
        int value = -7;
        EXPECT_EQ(c.ok, parseSwitch(c.in, &value)) << "input " << show(c.in);
        EXPECT_EQ(c.value, value) << "input " << show(c.in);
    }
}

// Numbers with units are added up, and the same unit may come twice. A number without a unit
// counts as seconds, so "1h 30" is 3600 + 30. Figures follow the C prefixes: "0x1E" is 30 and
// "010" is octal 8. Pairs need white space between them, so "1h30m" is refused.
TEST(Text, ParsePeriod) {
    struct Case {
        const char* in;
        int ok;
        uint32_t seconds;
    } cases[] = {
        {"1 week", 1, 604800},
        {"5 minutes", 0, 0},
        {"10 s 10 s", 1, 20},
        {"1h 30m", 1, 5400},
        {"90", 1, 90},
        {"2 days 1 hour", 1, 176400},
        {"0x1E", 1, 30},
        {"010", 1, 8},
        {"  3 MIN ", 1, 180},
        {"1h 30", 1, 3630},
        {"", 0, 0},
        {"h", 0, 0},
        {"1h30m", 0, 0},
        {"1 h later", 0, 0}, // trailing words are not ignored
        {"4294967295", 1, 4294967295u},
        {"4294967296", 0, 0}, // does not fit in 32 bits
        {"7102 weeks", 0, 0}, // 4295289600 s: too long, not wrapped
        {"-1 s", 0, 0},
    };
    for (const Case& c : cases) {
        // 12345 is the result of no row, so finding it afterwards proves that a failed parse wrote
        // nothing.
        uint32_t seconds = 12345;
        int ok = parsePeriod(c.in, &seconds);
        EXPECT_EQ(c.ok, ok) << "input " << show(c.in) << ": got " << ok << ", want " << c.ok;
        EXPECT_EQ(c.ok ? c.seconds : 12345u, seconds) << "input " << show(c.in);
    }
}

// defaultUnit applies when the text names no unit: "10" gives 10 with 0 and 10240 with 3, while 11
// is refused. Units are powers of 1024. A number must start with a figure, but an exponent is
// allowed. The largest 64-bit value has to come out exact, which a double cannot do: it would
// round it to 2^64.
TEST(Text, ParseSize) {
    struct Case {
        const char* in;
        int defaultUnit;
        int ok;
        uint64_t bytes;
    } cases[] = {
        {"10", 0, 1, 10},
        {"1.5 k", 0, 1, 1536},
        {"2 PB", 0, 0, 0},
        {" 7MB", 0, 1, 7340032},
        {"10", 3, 1, 10240},
        {"3 gb ", 0, 1, 3221225472ULL},
        {"2 T", 0, 1, 2199023255552ULL},
        {"0.5 bytes", 0, 1, 0},
        {"1e3", 0, 1, 1000},
        {"8388608 T", 0, 1, 9223372036854775808ULL},             // 2^63
        {"12582911.5 TB", 0, 1, 13835057505526349824ULL},        // above 2^63
        {"18446744073709551615", 0, 1, 18446744073709551615ULL}, // exact, all figures kept
        {"18446744073709551616", 0, 0, 0},
        {"16777216 T", 0, 0, 0}, // 2^64
        {"", 0, 0, 0},
        {"k", 0, 0, 0},
        {".5 k", 0, 0, 0},
        {"-1", 0, 0, 0},
        {"0x10", 0, 0, 0},
        {"5 k b", 0, 0, 0},
        {"5", 11, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t bytes = 777;
        int ok = parseSize(c.in, c.defaultUnit, &bytes);
        EXPECT_EQ(c.ok, ok) << "input " << show(c.in) << ": got " << ok << ", want " << c.ok;
        EXPECT_EQ(c.ok ? c.bytes : 777u, bytes) << "input " << show(c.in);
    }
}

// The number of decimals grows with the unit, from one for KB to six for EB. 1572864 is 1.5 times
// 1048576 and prints as "1.50 MB"; the largest value rounds up to 16 EB.
TEST(Text, FormatSize) {
    struct Case {
        uint64_t bytes;
        const char* want;
    } cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1536, "1.5 KB"},
        {1572864, "1.50 MB"},
        {3ULL << 30, "3.000 GB"},
        {1ULL << 50, "1.00000 PB"},
        {18446744073709551615ULL, "16.000000 EB"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        formatSize(c.bytes, sizeof buffer, buffer);
        EXPECT_STREQ(c.want, buffer) << "bytes " << c.bytes;
    }
    // Four bytes hold "1.5" and the terminator, so the unit is cut off.
    char small[4];
    formatSize(1536, sizeof small, small);
    EXPECT_STREQ("1.5", small);
}

// Trailing text is no error here; the caller has to look at the end pointer, as in "42abc" with
// offset 2. Sign, leading space and overflow are refused, and the end pointer then goes back to
// the start. Empty input succeeds without writing a value, so success alone does not mean that a
// number was read.
TEST(Text, ParseULong) {
    struct Case {
        const char* in;
        int base;
        int ok;
        unsigned long value;
        int endOffset;
    } cases[] = {
        {"42", 10, 1, 42, 2},
        {"42abc", 10, 1, 42, 2},
        {"ff", 16, 0, 99, 0}, // must start with a decimal figure
        {"0ff", 16, 1, 255, 3},
        {"", 10, 1, 99, 0}, // empty: success, value untouched
        {" 5", 10, 0, 99, 0},
        {"-5", 10, 0, 99, 0},
        {"99999999999999999999999", 10, 0, 99, 0},
        {"18446744073709551615", 10, 1, 18446744073709551615UL, 20},
    };
    for (const Case& c : cases) {
        unsigned long value = 99;
        char* end = nullptr;
        EXPECT_EQ(c.ok, parseULong(c.in, &end, c.base, &value)) << "input " << show(c.in);
        EXPECT_EQ(c.value, value) << "input " << show(c.in);
        EXPECT_EQ(c.endOffset, end - c.in) << "input " << show(c.in);
    }
    unsigned long value = 99;
    // Missing text behaves like empty text, and the end pointer may be left out.
    EXPECT_EQ(1, parseULong(nullptr, nullptr, 10, &value));
    EXPECT_EQ(99u, value);
}

/* ---- Text buffer ---- */

std::string format(const char* fmt, ...) {
    // An all-zero StrBuf is the valid empty state, so no other set-up is needed before the first
    // append.
    StrBuf b{};
    va_list args;
    va_start(args, fmt);
    int ok = sbVFormat(&b, fmt, args);
    va_end(args);
    // The "FAILED:" prefix keeps a failed call from passing for a good one with the same text. The
    // text pointer is still null when nothing was written, so it is replaced before the string is
    // built.
    std::string r = (ok ? "" : "FAILED:") + std::string(b.text ? b.text : "", b.length);
    sbFree(&b);
    return r;
}

TEST(Text, SbFormatConversions) {
    const char* none = nullptr;
    const char counted[] = {'a', 'b', 'c', '"'}; // not terminated
    EXPECT_EQ("100% x", format("100%% %c", 'x'));
    EXPECT_EQ("-12 4294967295 0", format("%d %u %d", -12, 4294967295u, 0));
    EXPECT_EQ("-9223372036854775808 18446744073709551615",
              format("%lld %llu", static_cast<long long>(INT64_MIN), 18446744073709551615ULL));
    EXPECT_EQ("7 8", format("%ld %lu", 7, 8u)); // "l" alone keeps the int width
    EXPECT_EQ("5000000000 -3",
              format("%zu %zd", static_cast<size_t>(5000000000ULL), static_cast<ssize_t>(-3)));
    EXPECT_EQ("[ab]", format("[%.*s]", 2, counted));
    // The precision counts source bytes, not output: four bytes are read from the unterminated
    // array, and the quote among them is escaped on top of that.
    EXPECT_EQ("[\"abc\\\"\"]", format("[%.*q]", 4, counted));
    EXPECT_EQ("[whole]", format("[%.*s]", -1, "whole"));
    EXPECT_EQ("\"a\\\\b\"", format("%q", "a\\b"));
    // With the quoting conversions the length modifiers change case: "l" gives lower case, "ll"
    // upper case, and "Q" is upper case by itself.
    EXPECT_EQ("\"mixed\"", format("%lq", "MiXeD"));
    EXPECT_EQ("\"MIXED\"", format("%llq", "MiXeD"));
    EXPECT_EQ("\"MIXED\"", format("%Q", "MiXeD"));
    EXPECT_EQ("(null)", format("%q", none));
    EXPECT_EQ("(null)", format("%s", none));
    // Quoted text right after "%" is the default for a null argument. It goes out with its escapes
    // undone but without added quotes, even for "q", and a precision does not shorten it: "dflt"
    // stays whole with 3.
    EXPECT_EQ("none", format("%\"none\"s", none));
    EXPECT_EQ("x", format("%\"none\"s", "x"));
    EXPECT_EQ("a \"quoted\" default", format("%\"a \\\"quoted\\\" default\"q", none));
    EXPECT_EQ("dflt", format("%\"dflt\".*s", 3, none));
    EXPECT_EQ("[]", format("[%\"\"s]", none));
    // An unknown conversion writes nothing and consumes no argument.
    EXPECT_EQ("a  5", format("a %y %d", 5));
    // The ".*" of an unknown conversion takes no argument either, so 6 is still there for "%d".
    EXPECT_EQ("a 6", format("a %.*x%d", 6));
    // A format ending right after "%" (or inside a conversion) ends the output.
    EXPECT_EQ("tail", format("tail%"));
    EXPECT_EQ("tail", format("tail%ll"));
    EXPECT_EQ("tail", format("tail%\"unclosed"));
}

TEST(Text, SbFormatAppendsToExistingText) {
    StrBuf b{};
    ASSERT_EQ(1, sbAppend(&b, -1, "user "));
    ASSERT_EQ(1, sbFormat(&b, "%q has %u messages", "bob", 3u));
    EXPECT_STREQ("user \"bob\" has 3 messages", b.text);
    // The length leaves out the terminator that the buffer keeps behind its text.
    EXPECT_EQ(strlen(b.text), b.length);
    sbFree(&b);
    // Freeing puts all three fields back to the empty state, so no pointer to the released block
    // is left.
    EXPECT_EQ(nullptr, b.text);
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(0u, b.capacity);
}

TEST(Text, SbGrowDoublesTheNeed) {
    StrBuf b{};
    ASSERT_EQ(1, sbGrow(&b, 10));
    EXPECT_EQ(22u, b.capacity); // need 0 + 10 + 1, twice that
    EXPECT_STREQ("", b.text);
    ASSERT_EQ(1, sbAppend(&b, -1, "0123456789"));
    EXPECT_EQ(22u, b.capacity); // 11 needed, 22 there
    ASSERT_EQ(1, sbAppend(&b, -1, "0123456789ab"));
    EXPECT_EQ(46u, b.capacity); // 10 + 12 + 1 = 23 needed
    EXPECT_EQ(22u, b.length);
    // The length would pass 32 bits: refused, buffer unchanged.
    char* before = b.text;
    // 22 + (UINT32_MAX - 22) is UINT32_MAX itself; with the byte for the terminator the need is
    // 2^32, which a 32-bit count cannot hold.
    EXPECT_EQ(0, sbGrow(&b, UINT32_MAX - 22));
    EXPECT_EQ(before, b.text);
    EXPECT_EQ(22u, b.length);
    EXPECT_EQ(46u, b.capacity);
    sbFree(&b);
}

TEST(Text, SbAppendVariants) {
    StrBuf b{};
    EXPECT_EQ(1, sbAppend(&b, -1, nullptr)); // missing text: nothing to do
    EXPECT_EQ(nullptr, b.text);
    // A positive count promises bytes that null cannot supply, so this fails, whereas -1 with null
    // succeeds and does not even allocate.
    EXPECT_EQ(0, sbAppend(&b, 3, nullptr));
    EXPECT_EQ(1, sbAppend(&b, 2, "abc"));
    EXPECT_EQ(1, sbAppendChar(&b, '-'));
    EXPECT_EQ(1, sbAppendQuoted(&b, -1, "x\"y"));
    // Null is appended as an empty pair of quotes here, unlike "%q" in the formatter, which writes
    // (null).
    EXPECT_EQ(1, sbAppendQuoted(&b, -1, nullptr));
    EXPECT_STREQ("ab-\"x\\\"y\"\"\"", b.text);
    // Appending the buffer's own text while it has to grow.
    uint32_t length = b.length;
    // The source pointer is evaluated before the call, so it points into the old block if growing
    // moves the text; the append has to cope with that. The length is saved first because each
    // pass adds the same 11 bytes: 7 times 11 is 77 at the end.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(1, sbAppend(&b, static_cast<int>(length), b.text));
    EXPECT_EQ(length * 7, b.length);
    EXPECT_EQ(0, memcmp(b.text + length * 6, "ab-\"x", 5));
    sbFree(&b);
}

// A buffer whose length is 20 bytes short of the 32-bit limit, backed by a
// reserved (not committed) 4 GiB mapping so that no realloc happens and only the
// last page is touched. Appends that would pass the limit must fail cleanly.
class NearLimitBuffer : public ::testing::Test {
protected:
    // 2^32 bytes make every 32-bit index valid, including UINT32_MAX.
    static constexpr size_t kSize = size_t{1} << 32;
    void SetUp() override {
        void* area = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
        area_ = static_cast<char*>(area);
        // This block comes from mmap, not malloc, so it must not reach sbFree, sbDetach or a
        // realloc. Capacity is already at its maximum, which leaves an append no reason to grow.
        b_.text = area_;
        b_.length = UINT32_MAX - 20;
        b_.capacity = UINT32_MAX;
        b_.text[b_.length] = '\0';
    }
    void TearDown() override {
        // area_ is still null when the mapping failed and the test was skipped.
        if (area_ != nullptr) munmap(area_, kSize);
    }
    std::string tail() const {
        // Reads only what was appended after the starting length; copying the text from its
        // beginning would touch nearly 4 GiB.
        return std::string(b_.text + (UINT32_MAX - 20), b_.length - (UINT32_MAX - 20));
    }
    char* area_ = nullptr;
    StrBuf b_{};
};

// After "ab" 18 bytes are left and the 40 characters do not fit. The formatter ends there: "ZZ" is
// missing although it would have fitted.
TEST_F(NearLimitBuffer, FailedTextStopsTheFormatter) {
    const char* longText = "0123456789012345678901234567890123456789";
    EXPECT_EQ(0, sbFormat(&b_, "ab%sZZ", longText));
    EXPECT_EQ("ab", tail()); // what was written before the failure stays
    EXPECT_EQ(area_, b_.text);
    EXPECT_EQ(UINT32_MAX, b_.capacity);
}

// A failed quoted conversion behaves differently from a failed plain one: it adds nothing, not
// even an opening quote, the rest of the format is still written, and the call returns 0 at the
// end. Later appends that fit still work, so a failure does not lock the buffer.
TEST_F(NearLimitBuffer, FailedQuotingIsLeftOutAndReported) {
    const char* longText = "0123456789012345678901234567890123456789";
    EXPECT_EQ(0, sbFormat(&b_, "<%q|%u>", longText, 7u));
    EXPECT_EQ("<|7>", tail());
    EXPECT_EQ(0, sbAppendQuoted(&b_, -1, longText));
    EXPECT_EQ(1, sbAppendQuoted(&b_, -1, "ok"));
    EXPECT_EQ("<|7>\"ok\"", tail());
    // 8 of the 20 bytes are used by now, so these 20 characters fail while the 4 of "fits" go in.
    EXPECT_EQ(0, sbAppend(&b_, -1, "this is far too long"));
    EXPECT_EQ(1, sbAppend(&b_, -1, "fits"));
    EXPECT_EQ("<|7>\"ok\"fits", tail());
    EXPECT_EQ('\0', b_.text[b_.length]);
}

// Detaching hands the malloc'd text to the caller, who must free it, and leaves the buffer empty
// and usable. An empty buffer gives null even when it had room reserved, so null does not mean an
// error.
TEST(Text, SbDetach) {
    StrBuf b{};
    EXPECT_EQ(nullptr, sbDetach(&b));
    ASSERT_EQ(1, sbGrow(&b, 100));
    EXPECT_EQ(nullptr, sbDetach(&b)); // empty: the block is freed
    EXPECT_EQ(nullptr, b.text);
    EXPECT_EQ(0u, b.capacity);
    ASSERT_EQ(1, sbFormat(&b, "%s=%d", "n", 5));
    char* text = sbDetach(&b);
    EXPECT_STREQ("n=5", text);
    EXPECT_EQ(nullptr, b.text);
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(0u, b.capacity);
    free(text);
}

/* ---- Temporary files ---- */

class TempFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/tavelin-text-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    // Clears one level only: unlink does not remove directories, so a test that makes a
    // subdirectory must empty and remove it itself, or the final rmdir fails.
    void TearDown() override {
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    std::set<std::string> names() const {
        std::set<std::string> r;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    r.insert(e->d_name);
            closedir(d);
        }
        return r;
    }
    std::string dir_;
};

TEST_F(TempFile, ReplacesQuestionMarksWithBase36) {
    // Written with the other platform's separator: it becomes "/".
    std::string path = dir_ + "\\ab??????.tmp";
    // The call writes the chosen name into its argument, so each call needs a writable string of
    // its own.
    std::string buffer = path;
    int fd = tempFileOpen(buffer.data(), 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string want = dir_ + "/ab";
    EXPECT_EQ(want, buffer.substr(0, want.size()));
    std::string random = buffer.substr(want.size(), 6);
    EXPECT_EQ(".tmp", buffer.substr(want.size() + 6));
    for (char c : random)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << buffer;
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner may read or write the file. The next two checks show that close-on-exec and
    // read-write access come without being asked for in the flags.
    EXPECT_EQ(0600, st.st_mode & 0777);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(O_RDWR, fcntl(fd, F_GETFL) & O_ACCMODE);
    close(fd);
    EXPECT_EQ(1u, names().count(buffer.substr(dir_.size() + 1)));
}

TEST_F(TempFile, OnlyTheFileNamePartAndSixtyFourCharactersCount) {
    // "?" in a directory part stays; past 64 characters from the first "?" too.
    std::string sub = dir_ + "/d?r";
    // The directory really has a "?" in its name; if that one were replaced as well, the open
    // would fail because no such directory exists.
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string name = "x?" + std::string(62, 'y') + "??";
    std::string buffer = sub + "/" + name;
    // Flags of the caller are added to the ones the function sets itself; O_APPEND is read back
    // below.
    int fd = tempFileOpen(buffer.data(), O_APPEND | O_TRUNC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(sub + "/x", buffer.substr(0, sub.size() + 2));
    EXPECT_NE('?', buffer[sub.size() + 2]);
    // The window of 64 characters from the first "?" holds two of them; the last
    // "?" is the 65th character and stays.
    EXPECT_NE('?', buffer[sub.size() + 2 + 63]);
    EXPECT_EQ('?', buffer.back());
    EXPECT_EQ(O_APPEND, fcntl(fd, F_GETFL) & O_APPEND);
    close(fd);
    unlink(buffer.c_str());
    rmdir(sub.c_str());
}

TEST_F(TempFile, NeverOpensAnExistingNameOrAPlantedLink) {
    // Without "?" there is one attempt, and the existing file is left alone.
    std::string existing = dir_ + "/fixed.tmp";
    int fd = open(existing.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, write(fd, "keep", 4));
    close(fd);
    std::string buffer = existing;
    EXPECT_EQ(-1, tempFileOpen(buffer.data(), 0));
    // errno must be read before another call can change it. EEXIST shows that the attempt failed
    // because the name was taken.
    EXPECT_EQ(EEXIST, errno);
    struct stat st;
    ASSERT_EQ(0, stat(existing.c_str(), &st));
    EXPECT_EQ(4, st.st_size);

    // A symbolic link planted at the name (pointing at a file that does not exist
    // yet) is not followed: the target is never created.
    std::string target = dir_ + "/target";
    std::string link = dir_ + "/planted.tmp";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    buffer = link;
    EXPECT_EQ(-1, tempFileOpen(buffer.data(), 0));
    EXPECT_NE(0, access(target.c_str(), F_OK));
}

TEST_F(TempFile, RetriesUntilAFreeNameIsFound) {
    // One "?" gives 36 names and 648 attempts: filling 35 of them leaves one,
    // which the attempts find (the chance to miss it is (35/36)^648, below 1e-7).
    for (const char c : std::string("0123456789abcdefghijklmnopqrstuvwxy")) {
        std::string name = dir_ + "/one" + c;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string buffer = dir_ + "/one?";
    int fd = tempFileOpen(buffer.data(), 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(dir_ + "/onez", buffer);
    close(fd);
    // Now all 36 exist: every attempt fails and -1 comes back.
    buffer = dir_ + "/one?";
    EXPECT_EQ(-1, tempFileOpen(buffer.data(), 0));
    EXPECT_EQ(36u, names().size());
}

TEST_F(TempFile, OtherErrorsEndAtOnce) {
    // A missing directory cannot be cured by another name, and its own error must reach the
    // caller.
    std::string buffer = dir_ + "/missing-dir/??????";
    EXPECT_EQ(-1, tempFileOpen(buffer.data(), 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, tempFileOpen(nullptr, 0));
}

TEST_F(TempFile, ManyNamesAreDistinct) {
    std::set<std::string> made;
    for (int i = 0; i < 200; ++i) {
        std::string buffer = dir_ + "/????????.ctx";
        int fd = tempFileOpen(buffer.data(), 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
        // The files stay in place, so a name drawn twice would meet an existing file. The set
        // drops duplicates, and its size shows that each call reported a name of its own.
        made.insert(buffer);
    }
    EXPECT_EQ(200u, made.size());
}

TEST_F(TempFile, NamesDoNotFollowTheClock) {
    // The same template in two directories, opened right after each other (within
    // one second): a generator seeded from the clock would pick the same name twice.
    std::string other = dir_ + "/other";
    // A second directory is needed because in one directory a repeated name would collide and be
    // drawn again, which would hide the repetition.
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    for (int i = 0; i < 5; ++i) {
        std::string a = dir_ + "/????????";
        std::string b = other + "/????????";
        int fa = tempFileOpen(a.data(), 0);
        int fb = tempFileOpen(b.data(), 0);
        ASSERT_GE(fa, 0);
        ASSERT_GE(fb, 0);
        close(fa);
        close(fb);
        EXPECT_NE(a.substr(dir_.size()), b.substr(other.size())) << a << " and " << b;
        // TearDown does not go into subdirectories, so this file is removed here to let the rmdir
        // below succeed.
        unlink(b.c_str());
    }
    rmdir(other.c_str());
}

TEST(TempDirectory, IsRememberedAndNeverEmpty) {
    const char* first = tempDir();
    ASSERT_NE(nullptr, first);
    EXPECT_NE('\0', *first);
    // Text is copied here and for the old TMP value, as setenv may invalidate what getenv
    // returned. TMP is put back at the end because later tests share the environment.
    std::string before = first;
    const char* old = getenv("TMP");
    std::string saved = old != nullptr ? old : "";
    setenv("TMP", "/somewhere/else", 1);
    EXPECT_EQ(before, tempDir());
    if (old != nullptr)
        setenv("TMP", saved.c_str(), 1);
    else
        unsetenv("TMP");
}

// What a fresh process chooses: when the test below runs this program again with
// this variable set, it prints the directory before any test runs and ends.
const bool tempDirChild = [] {
    // This runs while statics are initialised, before main. In a normal run the variable is not
    // set and the tests go on as usual.
    if (getenv("TAVTEST_TEMPDIR_CHILD") == nullptr) return false;
    fprintf(stderr, "tempDir=[%s]\n", tempDir());
    // Ends without running tests or exit handlers. The line is not lost, since stderr is not
    // buffered.
    _exit(0);
}();

// The directory is remembered per process, so every row runs this program again
// with just these variables set and reads what the child chose.
TEST(TempDirectory, FallsBackThroughTheVariablesToTmp) {
    // Null means that the variable is unset and "" that it is set but empty; both have to fall
    // through to the next one.
    struct Case {
        const char* tmp;
        const char* temp;
        const char* tmpdir;
        const char* want;
    } cases[] = {
        {"/t1", "/t2", "/t3", "/t1"}, {nullptr, "/t2", "/t3", "/t2"},
        {"", "/t2", "/t3", "/t2"},    {nullptr, nullptr, "/t3", "/t3"},
        {"", "", "/t3", "/t3"},       {nullptr, nullptr, nullptr, "/tmp"},
        {"", "", "", "/tmp"},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child reports on stderr, so the pipe takes the place of descriptor 2. The
            // original ends are then closed, as they would otherwise stay open across the exec.
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            const char* names[] = {"TMP", "TEMP", "TMPDIR"};
            const char* values[] = {c.tmp, c.temp, c.tmpdir};
            for (int i = 0; i < 3; ++i) {
                if (values[i] != nullptr)
                    setenv(names[i], values[i], 1);
                else
                    unsetenv(names[i]);
            }
            setenv("TAVTEST_TEMPDIR_CHILD", "1", 1);
            // A fork alone would inherit a directory that is already remembered; exec starts with
            // fresh statics. Status 127 is reached only if the exec fails.
            execl("/proc/self/exe", "text_test", static_cast<char*>(nullptr));
            _exit(127);
        }
        // While the parent holds a write end, the pipe never reports its end and the read below
        // would not finish.
        close(fds[1]);
        std::string out = procstate::readToEnd(fds[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // The brackets make the match exact, so "/t1" does not match a longer path. Searching
        // instead of comparing lets other output on stderr pass.
        EXPECT_NE(std::string::npos, out.find(std::string("tempDir=[") + c.want + "]"))
            << "TMP=" << (c.tmp ? c.tmp : "(unset)") << " TEMP=" << (c.temp ? c.temp : "(unset)")
            << " TMPDIR=" << (c.tmpdir ? c.tmpdir : "(unset)") << "; the child said: " << out;
    }
}

} // namespace
