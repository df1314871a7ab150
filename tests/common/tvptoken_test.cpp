// Unit tests of common/tvptoken: the TVP token scanner (every token type, incomplete
// input, broken input, literal limits), the literal header reader and the writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/formats/tvptoken.h"

namespace {

// Pins down a tokenizer that works on bytes arriving in pieces. One scan starts at a given
// position and gives a token with the number of bytes used, a request for more bytes, or a
// refusal. A caller moves on by the used count after a token, and after a request repeats the scan
// from the same place with a longer buffer. Complete strings are unescaped inside the caller's
// buffer, so the tests scan copies and turn tokens into readable text at once. The writers are
// checked against exact bytes and by scanning their output again.
const char* scanName(int r) {
    switch (r) {
    case TVP_SCAN_OK:
        return "OK";
    case TVP_SCAN_MORE:
        return "MORE";
    case TVP_SCAN_BAD:
        return "BAD";
    case TVP_SCAN_BIG:
        return "BIG";
    }
    return "?";
}

// Looks the type up by position, so the list has to stay in the order of the token type numbers 0
// to 6. A number outside that range gives "?" instead of reading past the list.
const char* typeName(int t) {
    static const char* const names[] = {"NONE",    "EOL",  "ATOM", "STRING",
                                        "LITERAL", "OPEN", "CLOSE"};
    return t >= 0 && t <= 6 ? names[t] : "?";
}

// "TYPE:text" for a token, text shown with \r and \n escaped.
std::string showToken(const TvpToken& t) {
    std::string s = typeName(t.type);
    s += ':';
    // Goes by the counted length and not by a terminator, so that a NUL inside a token shows up as
    // \0 and doesn't cut the text short.
    for (uint32_t i = 0; i < t.length; ++i) {
        char c = t.text[i];
        if (c == '\r')
            s += "\\r";
        else if (c == '\n')
            s += "\\n";
        else if (c == '\0')
            s += "\\0";
        else
            s += c;
    }
    return s;
}

TEST(TvpToken, ScanTable) {
    struct Case {
        const char* name;
        std::string in;
        // Largest literal size accepted, the limit included: three bytes pass with a limit of 3,
        // four give BIG.
        size_t maxLiteral;
        int want;
        const char* token; // OK: "TYPE:text"
        // Counted from the start of the input, with skipped separators, quotes and headers
        // included: " \t x " gives 4 for three separators and the x. For BIG it ends behind the
        // header, so " {4}\r\n" gives 6 and the data is not counted.
        size_t used;       // OK and BIG
        // The total length wanted from the scan's start, not the number of missing bytes. "
        // {5}\r\nab" needs 11: one blank, five header bytes and five data bytes. Where the end
        // can't be known yet it is one more than there is, so "abc" needs 4.
        size_t need;       // MORE
    } cases[] = {
        {"atom before blank", "OK rest", 65535, TVP_SCAN_OK, "ATOM:OK", 2, 0},
        {"atom before close", "ab)", 65535, TVP_SCAN_OK, "ATOM:ab", 2, 0},
        {"atom before line end", "ab\r\n", 65535, TVP_SCAN_OK, "ATOM:ab", 2, 0},
        {"atom keeps open and quote", "a(b\"c ", 65535, TVP_SCAN_OK, "ATOM:a(b\"c", 5, 0},
        {"separators skipped", " \t x ", 65535, TVP_SCAN_OK, "ATOM:x", 4, 0},
        {"lone CR is a separator", "\rx ", 65535, TVP_SCAN_OK, "ATOM:x", 2, 0},
        {"lone CR ends an atom", "a\rb ", 65535, TVP_SCAN_OK, "ATOM:a", 1, 0},
        {"line end", "\r\nx", 65535, TVP_SCAN_OK, "EOL:\\r\\n", 2, 0},
        {"line end after blanks", "  \r\n", 65535, TVP_SCAN_OK, "EOL:\\r\\n", 4, 0},
        {"open", "(x", 65535, TVP_SCAN_OK, "OPEN:(", 1, 0},
        {"close", " )", 65535, TVP_SCAN_OK, "CLOSE:)", 2, 0},
        {"string", "\"a b\" ", 65535, TVP_SCAN_OK, "STRING:a b", 5, 0},
        {"empty string", "\"\"", 65535, TVP_SCAN_OK, "STRING:", 2, 0},
        {"string escapes", "\"a\\\"b\\\\\\\\c\"", 65535, TVP_SCAN_OK, "STRING:a\"b\\\\c", 11, 0},
        {"escaped plain byte", "\"\\x\"", 65535, TVP_SCAN_OK, "STRING:x", 4, 0},
        {"string keeps NUL", std::string("\"a\0b\"", 5), 65535, TVP_SCAN_OK, "STRING:a\\0b", 5, 0},
        {"literal", "{3}\r\nabcd", 65535, TVP_SCAN_OK, "LITERAL:abc", 8, 0},
        {"literal with plus", "{3+}\r\nabc", 65535, TVP_SCAN_OK, "LITERAL:abc", 9, 0},
        {"empty literal", "{0}\r\n", 65535, TVP_SCAN_OK, "LITERAL:", 5, 0},
        {"literal holds line ends", "{4}\r\n\r\n\r\n", 65535, TVP_SCAN_OK, "LITERAL:\\r\\n\\r\\n",
         9, 0},
        {"literal at the limit", "{3}\r\nabc", 3, TVP_SCAN_OK, "LITERAL:abc", 8, 0},
        {"literal past the limit", " {4}\r\nab", 3, TVP_SCAN_BIG, nullptr, 6, 0},
        {"largest count is big", "{18446744073709551615}\r\n", 65535, TVP_SCAN_BIG, nullptr, 24, 0},
        // Incomplete input: scanned again from the same start once more bytes are there.
        {"nothing", "", 65535, TVP_SCAN_MORE, nullptr, 0, 1},
        {"only blanks", "  ", 65535, TVP_SCAN_MORE, nullptr, 0, 3},
        {"CR at the end", "\r", 65535, TVP_SCAN_MORE, nullptr, 0, 2},
        {"atom at the end", "abc", 65535, TVP_SCAN_MORE, nullptr, 0, 4},
        {"open string", "\"abc", 65535, TVP_SCAN_MORE, nullptr, 0, 5},
        {"escape at the end", "\"ab\\", 65535, TVP_SCAN_MORE, nullptr, 0, 5},
        {"open header", "{12", 65535, TVP_SCAN_MORE, nullptr, 0, 4},
        {"header before LF", "{12}\r", 65535, TVP_SCAN_MORE, nullptr, 0, 6},
        {"literal data short", " {5}\r\nab", 65535, TVP_SCAN_MORE, nullptr, 0, 11},
        // Broken input.
        {"bare LF", "\nx", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"CR in string", "\"a\rb\"", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"LF in string", "\"a\nb\"", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"escaped CR in string", "\"a\\\rb\"", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"no figures", "{}\r\n", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"letter in count", "{1a}\r\n", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"no CR after header", "{1}\nx", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"no LF after header", "{1}\rx", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"sign twice", "{1++}\r\n", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"count past 64 bits", "{18446744073709551616}\r\n", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"21 figures", "{000000000000000000001}\r\n", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
        {"21 figures, unfinished", "{000000000000000000000", 65535, TVP_SCAN_BAD, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // A writable copy, because a scan may rewrite string bytes in place and the table row is
        // still needed for comparison.
        std::vector<char> bytes(c.in.begin(), c.in.end());
        bytes.push_back('\x7f'); // a guard behind the scanned length
        TvpScan scan{};
        // Passes the length of the input without the guard, so a scanner that looks one byte too
        // far would take the guard for data.
        int r = tvpScanToken(bytes.data(), c.in.size(), c.maxLiteral, &scan);
        // Compares the names instead of the numbers, so that a failure message reads "MORE"
        // against "BAD".
        EXPECT_STREQ(scanName(c.want), scanName(r)) << c.name;
        // The other fields are compared only under the expected result; after a wrong one they
        // would just add misleading failures.
        if (r != c.want) continue;
        if (r == TVP_SCAN_OK) {
            EXPECT_EQ(c.token, showToken(scan.token)) << c.name;
            EXPECT_EQ(c.used, scan.used) << c.name;
            // String text is terminated as well as counted. The terminator has to find its place
            // within the scanned bytes, since the guard check below also covers "\"\"", where the
            // guard directly follows the closing quote.
            if (scan.token.type == TVP_TOK_STRING) {
                EXPECT_EQ('\0', scan.token.text[scan.token.length]) << c.name;
            }
        } else if (r == TVP_SCAN_BIG) {
            EXPECT_EQ(c.used, scan.used) << c.name;
        } else if (r == TVP_SCAN_MORE) {
            EXPECT_EQ(c.need, scan.need) << c.name;
        }
        EXPECT_EQ('\x7f', bytes.back()) << c.name << ": wrote past the bytes";
    }
}

// The header reader takes no size limit, so the largest 64-bit count is OK here, while the token
// scanner answers BIG for it.
TEST(TvpToken, LiteralCountsAndSign) {
    struct Case {
        const char* in;
        uint64_t count;
        // 1 when a plus sign stands between the figures and the closing brace.
        int nonSync;
        // Covers the header through its line end and nothing behind it: "{42+}\r\n" gives 7, and
        // "rest" in the last row is left alone.
        size_t used;
    } cases[] = {
        {"{0}\r\n", 0, 0, 5},
        {"{70000}\r\n", 70000, 0, 9},
        {"{42+}\r\n", 42, 1, 7},
        {"{18446744073709551615+}\r\nrest", UINT64_MAX, 1, 25},
    };
    for (const Case& c : cases) {
        TvpScan scan{};
        ASSERT_EQ(TVP_SCAN_OK, tvpScanLiteralHeader(c.in, strlen(c.in), &scan)) << c.in;
        EXPECT_EQ(c.count, scan.count) << c.in;
        EXPECT_EQ(c.nonSync, scan.nonSync) << c.in;
        EXPECT_EQ(c.used, scan.used) << c.in;
    }
    TvpScan scan{};
    // The token scanner skips separators before it looks for a header; a direct caller of this
    // function has to do that first.
    EXPECT_EQ(TVP_SCAN_BAD, tvpScanLiteralHeader(" {1}\r\n", 6, &scan)); // no blanks before it
    // Stopping right after the sign is still a possible header, so the answer is MORE and not BAD.
    EXPECT_EQ(TVP_SCAN_MORE, tvpScanLiteralHeader("{1+", 3, &scan));
}

// The input holds an escaped backslash and an escaped quote but no closing quote. If the first
// scan already shortened the two backslashes to one, the next would read that one as an escape for
// b and lose it.
TEST(TvpToken, StringUnescapedOnlyWhenComplete) {
    // An incomplete string must stay as it was, or the next scan would unescape twice.
    char bytes[] = "\"a\\\\b\\\"c";
    TvpScan scan{};
    ASSERT_EQ(TVP_SCAN_MORE, tvpScanToken(bytes, strlen(bytes), 65535, &scan));
    EXPECT_STREQ("\"a\\\\b\\\"c", bytes);
}

// Scans a whole reply into "TYPE:text" tokens.
std::vector<std::string> scanAll(std::string in, size_t maxLiteral = 65535) {
    // The input is a parameter by value because scanning unescapes strings in place; the caller's
    // text stays as it was.
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        TvpScan scan{};
        int r = tvpScanToken(in.data() + pos, in.size() - pos, maxLiteral, &scan);
        // Whatever ends the scan is added as the last entry. A complete reply therefore ends in
        // "MORE", from the scan of the empty remainder.
        if (r != TVP_SCAN_OK) {
            out.push_back(scanName(r));
            return out;
        }
        out.push_back(showToken(scan.token));
        // The used count includes separators skipped before the token, so this lands directly
        // behind the token.
        pos += scan.used;
    }
}

TEST(TvpToken, WholeReplies) {
    EXPECT_EQ((std::vector<std::string>{"ATOM:*", "ATOM:COMMAND-SET", "STRING:AB SPAMCHK",
                                        "EOL:\\r\\n", "ATOM:OK", "OPEN:(", "ATOM:UNSUPPORTED",
                                        "CLOSE:)", "STRING:no", "EOL:\\r\\n", "MORE"}),
              scanAll("* COMMAND-SET \"AB SPAMCHK\"\r\nOK (UNSUPPORTED) \"no\"\r\n"));
    // The line end inside the four literal bytes is data, so only the one after x becomes an EOL
    // token.
    EXPECT_EQ(
        (std::vector<std::string>{"ATOM:OK", "LITERAL:a\\r\\nb", "ATOM:x", "EOL:\\r\\n", "MORE"}),
        scanAll("OK {4}\r\na\r\nb x\r\n"));
}

// Feeding the bytes in any split gives the tokens of the whole text: a scan that says
// MORE is repeated from the same start once more bytes are there.
TEST(TvpToken, SplitAnywhereGivesTheSameTokens) {
    // Has an escaped quote and a literal with a line end in its data, so that small steps cut
    // through escapes, the header and the data.
    const std::string reply = "* USER admin \"a\\\"b\"\r\n* LIT {5}\r\nx\r\nyz ( a ) \r\nOK\r\n";
    const std::vector<std::string> whole = scanAll(reply);
    for (size_t step = 1; step <= 7; ++step) {
        std::vector<std::string> got;
        std::string buffer;
        // fed counts the reply bytes handed over, pos the buffer bytes already turned into tokens.
        // Nothing is removed from the front of the buffer.
        size_t fed = 0, pos = 0;
        while (fed < reply.size() || pos < buffer.size()) {
            TvpScan scan{};
            int r = tvpScanToken(buffer.data() + pos, buffer.size() - pos, 65535, &scan);
            if (r == TVP_SCAN_OK) {
                // Copied into a string right away, because the append below may move the bytes of
                // the buffer.
                got.push_back(showToken(scan.token));
                pos += scan.used;
                continue;
            }
            // A cut at any place must look unfinished and not broken, so BAD or BIG here is an
            // error.
            ASSERT_EQ(TVP_SCAN_MORE, r);
            if (fed == reply.size()) break;
            // The last piece may be shorter: the reply has 50 bytes, so with step 7 seven pieces
            // make 49 and the eighth is 1 byte.
            size_t n = std::min(step, reply.size() - fed);
            buffer.append(reply, fed, n);
            fed += n;
        }
        // The loop ends once all bytes are fed and scanned, without a scan of the empty remainder.
        // The entry that scanAll gets from that scan is added by hand.
        got.push_back("MORE");
        EXPECT_EQ(whole, got) << "step " << step;
    }
}

TEST(TvpToken, ValueChecks) {
    struct Case {
        std::string text;
        // Stricter than the scanner, which keeps an open parenthesis or a quote inside an atom it
        // has begun. Here "a(b" and "a\"b" are refused, and so is the empty text.
        int atom;
        // Fails for the rows with CR, LF or NUL. Blanks and quotes pass, and the empty text can be
        // quoted though it is no atom.
        int quotable;
    } cases[] = {
        {"user@example.org", 1, 1},
        {"", 0, 1},
        {"a b", 0, 1},
        {"a\tb", 0, 1},
        {"a\rb", 0, 0},
        {"a\nb", 0, 0},
        {std::string("a\0b", 3), 0, 0},
        {"a\"b", 0, 1},
        {"a(b", 0, 1},
        {"a)b", 0, 1},
        {"a{b", 0, 1},
        {"a}b", 0, 1},
        {"\xc3\xa9t\xc3\xa9", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.atom, tvpIsAtom(c.text.size(), c.text.data())) << c.text;
        EXPECT_EQ(c.quotable, tvpIsQuotable(c.text.size(), c.text.data())) << c.text;
    }
}

// A value that can be quoted is written in quotes with its quotes and backslashes escaped; others
// become a literal with their byte count. "two\r\nlines" has 3 + 2 + 5 bytes, hence {10}.
TEST(TvpToken, Writers) {
    struct Case {
        std::string value;
        std::string want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"", "\"\""},
        {"two\r\nlines", "{10}\r\ntwo\r\nlines"},
        {std::string("nul\0", 4), std::string("{4}\r\nnul\0", 9)},
    };
    for (const Case& c : cases) {
        // The writers append to what the buffer holds, so it has to start zeroed.
        StrBuf b{};
        ASSERT_EQ(1, tvpAppendString(&b, c.value.size(), c.value.data()));
        EXPECT_EQ(c.want, std::string(b.text, b.length));
        // What the writer wrote reads back as the value.
        std::string written(b.text, b.length);
        // Something must follow the value, as in a real reply, to show that the scan stops in
        // front of it.
        written += ' ';
        TvpScan scan{};
        ASSERT_EQ(TVP_SCAN_OK, tvpScanToken(written.data(), written.size(), 65535, &scan));
        EXPECT_EQ(c.value, std::string(scan.token.text, scan.token.length));
        sbFree(&b);
    }
    StrBuf b{};
    // The last argument asks for the plus sign. Both headers go into one buffer, which also shows
    // that the second call appends.
    ASSERT_EQ(1, tvpAppendLiteralHeader(&b, 10485760, 1));
    ASSERT_EQ(1, tvpAppendLiteralHeader(&b, UINT64_MAX, 0));
    EXPECT_EQ("{10485760+}\r\n{18446744073709551615}\r\n", std::string(b.text, b.length));
    sbFree(&b);
}

} // namespace
