// Conversions of the store writer: base-36 names, modified UTF-7 folder names, code
// page to UTF-8, vCard value encoding, and the message copy's line ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "migrate/migrate.h"

namespace {

// Holds the conversions of the migration to tables of inputs and exact outputs. The text
// conversions work in memory: numbers to base-36 names, folder names and code page text to UTF-8,
// and vCard values to escaped and folded lines. The message copy is tested on real files in a
// directory made for each test and removed afterwards, with checks of the bytes written, the size
// returned, the file times and the result on failure.
TEST(Base36, Names) {
    // Digits run from 0 to 9 and then a to z in lower case, without leading zeros. 100 is 2 * 36 +
    // 28, and 28 is "s", hence "2s"; the largest 32-bit value needs seven digits.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "0"},   {9, "9"},    {10, "a"},    {35, "z"},
        {36, "10"}, {100, "2s"}, {1000, "rs"}, {4294967295u, "1z141z3"},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(want, migrBase36(value)) << "got " << migrBase36(value) << " for " << value;
}

TEST(ModifiedUtf7, FolderNames) {
    struct Case {
        const char* in;
        bool ok;
        // Looked at only when ok is true, so it stays empty for inputs that must be refused.
        const char* want;
    };
    // "&" opens a base64 run of big-endian UTF-16 units and "-" closes it, with "," in the place
    // of "/"; "&-" alone is a plain "&". In "&APw-" the three characters carry 18 bits: 16 make
    // 00FC, the letter u with dots, and the last two are padding that must be zero. "&Jjp-"
    // differs from the valid "&Jjo-" only in such a padding bit.
    const std::vector<Case> cases = {
        {"INBOX", true, "INBOX"},
        {"Entw&APw-rfe", true, "Entw\xc3\xbcrfe"},
        {"A&-B", true, "A&B"},
        {"&Jjo-", true, "\xe2\x98\xba"},
        {"&2D3eAQ-", true, "\xf0\x9f\x98\x81"}, // surrogate pair
        {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", true,
         "~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {"", false, ""},
        {"&Jjo", false, ""},        // run not ended by "-"
        {"&-&Jj-", false, ""},      // no whole unit
        {"&AGE-x&2D0-", false, ""}, // lone high surrogate
        {"&Jjp-", false, ""},       // padding bits not zero
        {"&J*o-", false, ""},       // not base64
        {"caf\xc3\xa9", false, ""}, // raw 8-bit is not modified UTF-7
        // Encoded control characters would split the line of the store file.
        {"x&AAo-0 0 y", false, ""},  // line feed
        {"a&AAA-b", false, ""},      // NUL
        {"&AIU-", false, ""},        // C1 control U+0085
        {"&AKA-", true, "\xc2\xa0"}, // no-break space is text
    };
    for (const Case& c : cases) {
        std::string out;
        bool ok = migrMutf7ToUtf8(c.in, &out);
        EXPECT_EQ(c.ok, ok) << c.in;
        if (c.ok && ok) {
            EXPECT_EQ(c.want, out) << "got " << out << " for " << c.in;
        }
    }
}

TEST(CodePage, Ibm850ToUtf8) {
    // The expected bytes are those of code page 850, so a setting inherited from the environment
    // must not take part.
    unsetenv("TAVMIGR_CODEPAGE");
    std::string out;
    // The bytes 81, 84 and E1 become two UTF-8 bytes each, and ASCII stays as it is. A hex escape
    // swallows all hex digits behind it; "\x81ller" works because "l" is not one.
    ASSERT_TRUE(migrCodePageToUtf8("M\x81ller \x84 \xe1", &out));
    EXPECT_EQ("M\xc3\xbcller \xc3\xa4 \xc3\x9f", out);
    // out still holds the previous result here, so this also shows that empty input succeeds and
    // replaces old text.
    ASSERT_TRUE(migrCodePageToUtf8("", &out));
    EXPECT_EQ("", out);
}

TEST(Vcard, EscapingAndFolding) {
    struct Case {
        const char* name;
        std::string in;
        // Bytes already used on the first line, which count towards its length. A fold is due once
        // a line holds 71 bytes: with start 5 that leaves 66, with start 3 it leaves 68, and on
        // later lines the leading space leaves 70.
        int start;
        std::string want;
    };
    // Escape pairs and multibyte characters are written whole even if they pass the limit. With
    // start 3 and 67 letters the line stands at 70, so a two-byte unit still goes on it and makes
    // 72; only the next one moves to a new line. CR LF, a lone LF and a lone CR each become one
    // "\n" escape.
    const std::vector<Case> cases = {
        {"plain", "Bob", 3, "Bob"},
        {"specials", "a,b;c\\d", 3, "a\\,b\\;c\\\\d"},
        {"line ends", "one\r\ntwo\nthree\r", 5, "one\\ntwo\\nthree"},
        {"fold after 71 bytes on the first line", std::string(100, 'x'), 5,
         std::string(66, 'x') + "\r\n " + std::string(34, 'x')},
        {"second fold after 70 more", std::string(200, 'y'), 3,
         std::string(68, 'y') + "\r\n " + std::string(70, 'y') + "\r\n " + std::string(62, 'y')},
        {"escape pair is not split", std::string(67, 'z') + ",", 3, std::string(67, 'z') + "\\,"},
        {"multibyte character is not split", std::string(67, 'z') + "\xc3\xbc\xc3\xbc", 3,
         std::string(67, 'z') + "\xc3\xbc" + "\r\n " + "\xc3\xbc"},
    };
    for (const Case& c : cases) {
        std::string out;
        migrVcardEncode(c.in, c.start, &out);
        EXPECT_EQ(c.want, out) << c.name << ": got \"" << out << "\"";
    }
}

class CopyMessage : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tavmigr-copy-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // A file that cannot be opened reads as an empty string, which then fails the comparison with
    // the expected text.
    static std::string read(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(CopyMessage, LineEndsBecomeCrLfAndNothingElseChanges) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // An LF without a CR before it gains one, and a CR inside the text stays alone. The file must
    // end in CR LF: "end" gains both bytes, "end\r" only the LF. The long cases place these
    // decisions at the edge of a 1 MiB block, where the byte before or after lies in another read.
    const std::vector<Case> cases = {
        {"bare line feeds", "a\nb\n", "a\r\nb\r\n"},
        {"CR LF kept", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"stuffed dots stay single", "..x\n.\n", "..x\r\n.\r\n"},
        {"lone CR and NUL kept", std::string("a\rb\0c\n", 6), std::string("a\rb\0c\r\n", 7)},
        {"empty lines", "\n\n", "\r\n\r\n"},
        {"no final line end", "end", "end\r\n"},
        {"a CR ends the file", "a\nend\r", "a\r\nend\r\n"},
        {"a lone CR before the last line", "x\ry", "x\ry\r\n"},
        {"long line", std::string(5000, 'q') + "\n", std::string(5000, 'q') + "\r\n"},
        // CR at the end of one read block, LF at the start of the next.
        {"CR LF across the buffer boundary", std::string((1 << 20) - 1, 'b') + "\r\nz\n",
         std::string((1 << 20) - 1, 'b') + "\r\nz\r\n"},
        {"LF at the start of a block", std::string(1 << 20, 'c') + "\n",
         std::string(1 << 20, 'c') + "\r\n"},
        {"a last line that fills its block", "x\n" + std::string((1 << 20) - 2, 'd'),
         "x\r\n" + std::string((1 << 20) - 2, 'd') + "\r\n"},
        {"a CR that ends a block ends the file", std::string((1 << 20) - 1, 'e') + "\r",
         std::string((1 << 20) - 1, 'e') + "\r\n"},
    };
    for (const Case& c : cases) {
        std::string src = path("in.MSG"), dst = path("out.eml");
        {
            // The inner block closes the stream, so all bytes have reached the file before the
            // copy opens it.
            std::ofstream f(src, std::ios::binary);
            f << c.in;
        }
        // The result is the size of the copy and not of the source: "a\nb\n" has 4 bytes and gives
        // 6. All cases share the two file names, so a shorter result must fully replace a longer
        // one before it.
        uint64_t size = copyMessage(src.c_str(), dst.c_str());
        std::string got = read(dst);
        EXPECT_EQ(c.want.size(), size) << c.name;
        // Compares with == inside EXPECT_TRUE so that a failure prints two sizes and not strings
        // of a megabyte.
        EXPECT_TRUE(c.want == got)
            << c.name << ": got " << got.size() << " bytes, want " << c.want.size();
    }
}

TEST_F(CopyMessage, TimesAndFailures) {
    std::string src = path("t.MSG"), dst = path("t.eml");
    {
        std::ofstream f(src, std::ios::binary);
        f << "x\n";
    }
    // Access time first, then modification time; the values differ, so a swap would show. The
    // access time is the older one, a state in which reading the source may move it on, yet the
    // copy must carry the value set here.
    struct timespec times[2] = {{123456789, 0}, {987654321, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, src.c_str(), times, 0));
    EXPECT_EQ(3u, copyMessage(src.c_str(), dst.c_str()));
    struct stat st;
    // Taken before anything reads the copy, because a read could change its access time.
    ASSERT_EQ(0, stat(dst.c_str(), &st));
    EXPECT_EQ(123456789, st.st_atim.tv_sec);
    EXPECT_EQ(987654321, st.st_mtim.tv_sec);

    // Zero is the sign of failure, here for a missing source and then for a destination whose
    // folder does not exist; the copy does not create folders.
    EXPECT_EQ(0u, copyMessage(path("missing.MSG").c_str(), dst.c_str()));
    EXPECT_EQ(0u, copyMessage(src.c_str(), path("no/such/dir.eml").c_str()));
    // A source that cannot be read leaves no destination behind.
    EXPECT_EQ(0u, copyMessage(dir_.c_str(), path("dir.eml").c_str()));
    // Unlike a missing file, a directory can be opened read-only on Linux and fails only when it
    // is read, so this covers a failure that comes later.
    EXPECT_NE(0, access(path("dir.eml").c_str(), F_OK));
}

} // namespace
