// Profile readers of tavmigr: the TNI text form and the binary OS/2 profile, the
// query conventions and the typed helpers on top of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "migrate/migrate.h"
#include "migrate/profile.h"

namespace {

// Works on unsigned bytes so that a value of 0x80 or more cannot give a negative index into
// digits. The bytes 0a ff become "0a ff", and an empty string stays empty.
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reader keeps a pointer to the image member of the same object, so an Opened must not be
// copied or moved: the copy's reader would still point into the old object. The constructor uses
// EXPECT because the ASSERT macros return from the function and cannot be used in a constructor.
struct Opened {
    TniProfile image;
    ProfileReader reader;
    explicit Opened(const std::string& text) {
        EXPECT_EQ(1, tniParse(text, &image));
        reader.ops = &tniProfileOps;
        reader.handle = &image;
    }
    // A null app asks for the list of applications and a null key for the keys of one application.
    // The block belongs to the caller, who frees it. Building the string from the length keeps
    // embedded NULs. Use found to tell a missing key from a value, since "<absent>" could also be
    // stored text.
    std::string data(const char* app, const char* key, bool* found = nullptr) {
        uint32_t length = 0;
        char* block = profGetData(&reader, app, key, &length);
        if (found) *found = block != nullptr;
        if (!block) return "<absent>";
        std::string s(block, length);
        free(block);
        return s;
    }
};

struct ValueCase {
    const char* name;
    const char* lines; // the key line(s) inside application [a]
    std::string want;
};

TEST(TniReader, ValuesFromItems) {
    const std::vector<ValueCase> cases = {
        {"decimal is 4 bytes", "k=3", std::string("\x03\0\0\0", 4)},
        {"one-byte prefix", "k=(1)3", "\x03"},
        {"two-byte numbers", "k=(2)1 258", std::string("\x01\0\x02\x01", 4)},
        {"hex bytes", "k=(X)0A ff 00", std::string("\x0a\xff\0", 3)},
        {"prefix then space", "k=(X) 41 42", "AB"},
        {"number continued with +", "k=(X)41 +\n    42 43", "ABC"},
        {"number continuation ends at empty line", "k=(X)41 +\n\n   x=1", "A"},
        {"text after numbers ends the value", "k=12abc", std::string("\x0c\0\0\0", 4)},
        {"quoted strings joined by +", "k='ab'+'cd'", "abcd"},
        {"join continued on next line", "k='ab' +\n          'cd'", "abcd"},
        {"quoted then plain text", "k='ab'cd", "abcd"},
        {"double quotes hold an apostrophe", "k=\"it's\"", "it's"},
        {"missing closing quote takes the rest", "k='open text", "open text"},
        {"plain text keeps its plus", "k=plain text + more", "plain text + more"},
        {"empty value", "k=", ""},
        {"empty quoted value", "k=''", ""},
        {"string with final NUL marker", "k='text'0", std::string("text\0\0\0\0", 8)},
        {"space around the key name", "k   =   value", "value"},
        {"block key is a list", "[k]\n      one.example\n      two.example\n   [/K]",
         std::string("one.example\0two.example\0\0", 25)},
        {"block lines use the value rules", "[k]\n 'x y'\n (X)41\n[/k]",
         std::string("x y\0A\0\0", 7)},
        {"block lines starting with a figure are names", "[k]\n 163.com\n 10.0.0.1\n[/k]",
         std::string("163.com\0"
                     "10.0.0.1\0\0",
                     18)},
    };
    for (const ValueCase& c : cases) {
        // The wrapper lines end in CR LF while breaks inside a case are a bare LF, so the parser
        // has to accept both in one text.
        Opened p(std::string("[a]\r\n") + c.lines + "\r\n[/a]\r\n");
        bool found = false;
        std::string got = p.data("a", "k", &found);
        // Checked apart from the bytes because an empty value must still return a block, one of
        // length 0.
        EXPECT_TRUE(found) << c.name;
        // Comparing the hex forms makes NULs and control bytes visible when a case fails.
        EXPECT_EQ(hex(c.want), hex(got))
            << c.name << ": got " << hex(got) << ", want " << hex(c.want);
    }
}

TEST(TniReader, ApplicationsAndLists) {
    // Text before the first application is skipped. [/ZETA] closes [zeta], so closing names ignore
    // case, although lookups further down do not.
    Opened p("ignored line\n[zeta]\n   b=2\n   a=1\n[/ZETA]\n  [alpha]  \n   k=v\n[/alpha]\n"
             "[open]\n   x=1\n[inner]\n   y\n");
    // Applications and keys sorted by byte order; the unclosed one ends at the end of
    // the file and its bracketed line became a block key.
    EXPECT_EQ(std::string("alpha\0open\0zeta\0\0", 17), p.data(nullptr, nullptr));
    EXPECT_EQ(std::string("a\0b\0\0", 5), p.data("zeta", nullptr));
    // The block key inner is listed beside the plain key x, and its own lines are reached as its
    // value.
    EXPECT_EQ(std::string("inner\0x\0\0", 9), p.data("open", nullptr));
    EXPECT_EQ(std::string("y\0\0", 3), p.data("open", "inner"));
    EXPECT_EQ("<absent>", p.data("ZETA", "a")) << "names are case-sensitive";
    EXPECT_EQ("<absent>", p.data("zeta", "c"));

    // The starting value 99 shows that the failed query really writes 0.
    uint32_t size = 99;
    EXPECT_EQ(0, profQuerySize(&p.reader, "nothing", nullptr, &size));
    EXPECT_EQ(0u, size);
    // A profile without applications still answers the list query with success and size 1, the
    // final NUL alone. A missing application fails with size 0 instead.
    Opened empty("");
    EXPECT_EQ(1, profQuerySize(&empty.reader, nullptr, nullptr, &size));
    EXPECT_EQ(1u, size);
}

TEST(TniReader, QueryConventions) {
    Opened p("[a]\n   s=hello\n   n=(1)7\n   big=(X)01 02 03 04 05\n[/a]\n");
    char buffer[8];
    // The size goes in as the room available and comes back as the bytes copied. With room for 3
    // of the 5 bytes the call fails but still delivers "hel".
    uint32_t size = 3;
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(0, profQueryData(&p.reader, "a", "s", buffer, &size)) << "too small a buffer fails";
    EXPECT_EQ(3u, size);
    EXPECT_EQ("hel", std::string(buffer, 3));

    // The count covers the stored bytes only: "hello" has no NUL in the profile, so the result is
    // 5 although the buffer is terminated.
    EXPECT_EQ(5u, profQueryString(&p.reader, "a", "s", nullptr, buffer, sizeof buffer));
    EXPECT_STREQ("hello", buffer);
    // A default counts with its terminator, so "def" gives 4. With a buffer of 4, "default!" is
    // cut to three letters plus the NUL and gives 4 as well.
    EXPECT_EQ(4u, profQueryString(&p.reader, "a", "none", "def", buffer, sizeof buffer));
    EXPECT_STREQ("def", buffer);
    EXPECT_EQ(4u, profQueryString(&p.reader, "a", "none", "default!", buffer, 4));
    EXPECT_STREQ("def", buffer);

    // A value shorter than four bytes is widened, so the single byte 7 reads as 7.
    EXPECT_EQ(7u, profGetU32(&p.reader, "a", "n", 99));
    EXPECT_EQ(99u, profGetU32(&p.reader, "a", "big", 99)) << "5 bytes read as the default";
    EXPECT_EQ(99u, profGetU32(&p.reader, "a", "absent", 99));
}

// A small writer of the binary profile layout: header, then per application its
// record and name, then per key its record, name and value; offsets absolute.
struct IniKey {
    std::string name;
    std::string value;
};
struct IniApp {
    std::string name;
    std::vector<IniKey> keys;
};

// Overwrites four bytes in place, lowest first, and does not grow the string: at + 4 must not
// exceed its size.
void put32(std::string& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        d[at + i] = static_cast<char>(v >> (8 * i));
}
// The top byte is cast before the shift because a byte of 0x80 or more shifted by 24 would
// overflow a signed int.
uint32_t u32at(const std::string& d, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16(std::string& d, size_t at, uint16_t v) {
    d[at] = static_cast<char>(v);
    d[at + 1] = static_cast<char>(v >> 8);
}

// Links are filled in backwards: when a record starts, its offset goes into the first four bytes
// of the record before it, or into the parent's first-child field at offset 4. The last record of
// a chain keeps the zero it was created with, which marks the end.
std::string writeIni(const std::vector<IniApp>& apps) {
    std::string d(20, '\0');
    put32(d, 0, 0xFFFFFFFFu);
    size_t previousApp = 0;
    for (const IniApp& app : apps) {
        size_t at = d.size();
        // Zero can stand for "no record yet" because the 20-byte header keeps every record at
        // offset 20 or higher.
        if (previousApp)
            put32(d, previousApp, static_cast<uint32_t>(at));
        else
            put32(d, 4, static_cast<uint32_t>(at));
        previousApp = at;
        d.append(20, '\0');
        // Both length fields count the NUL, so "$SYS" is stored as 5.
        put16(d, at + 12, static_cast<uint16_t>(app.name.size() + 1));
        put16(d, at + 14, static_cast<uint16_t>(app.name.size() + 1));
        // Must come after the record is appended and before the name is, so that d.size() is the
        // name's offset: 20 + 20 = 40 for the first application.
        put32(d, at + 16, static_cast<uint32_t>(d.size()));
        d += app.name;
        d += '\0';
        // Starts afresh for each application; otherwise its first key would be linked behind the
        // last key of the previous one.
        size_t previousKey = 0;
        for (const IniKey& key : app.keys) {
            size_t k = d.size();
            if (previousKey)
                put32(d, previousKey, static_cast<uint32_t>(k));
            else
                put32(d, at + 4, static_cast<uint32_t>(k));
            previousKey = k;
            d.append(24, '\0');
            put16(d, k + 8, static_cast<uint16_t>(key.name.size() + 1));
            put16(d, k + 10, static_cast<uint16_t>(key.name.size() + 1));
            put32(d, k + 12, static_cast<uint32_t>(d.size()));
            d += key.name;
            d += '\0';
            // Unlike names, values are stored without a NUL and their length is exact. An empty
            // value gets length 0 and the offset of whatever follows, which may be the end of the
            // file.
            put16(d, k + 16, static_cast<uint16_t>(key.value.size()));
            put16(d, k + 18, static_cast<uint16_t>(key.value.size()));
            put32(d, k + 20, static_cast<uint32_t>(d.size()));
            d += key.value;
        }
    }
    // The total size is known only now; a reader compares it with the real length to notice a
    // truncated file.
    put32(d, 8, static_cast<uint32_t>(d.size()));
    return d;
}

// zed stands before amy, so a reader that sorted would fail the order check. The damage offsets
// depend on the first name having four letters: 20 + 20 + 5 puts the first key record at 45. The
// one-byte zero value needs its explicit length.
const std::vector<IniApp> kSample = {
    {"$SYS",
     {{"MailRoot", "D:\\Weasel\\MailRoot\\"}, {"MultiDomainEnabled", std::string("\0", 1)}}},
    {"zed", {{"Password", "z"}, {"Active", "\x01"}}},
    {"amy", {{"Password", "a"}, {"Empty", ""}}},
};

TEST(IniReader, FollowsTheChainsInFileOrder) {
    std::string file = writeIni(kSample);
    ProfileImage image;
    std::string error;
    ASSERT_EQ(1, iniParse(file, &image, &error)) << error;
    ProfileReader reader{&iniProfileOps, &image};
    uint32_t length = 0;
    char* apps = profGetData(&reader, nullptr, nullptr, &length);
    ASSERT_NE(nullptr, apps);
    EXPECT_EQ(std::string("$SYS\0zed\0amy\0\0", 14), std::string(apps, length));
    free(apps);
    char root[258];
    profQueryString(&reader, "$SYS", "MailRoot", nullptr, root, sizeof root);
    EXPECT_STREQ("D:\\Weasel\\MailRoot\\", root);
    // The default 7 differs from both stored values, so a key that was not found cannot pass as 0
    // or 1.
    EXPECT_EQ(0u, profGetU32(&reader, "$SYS", "MultiDomainEnabled", 7));
    EXPECT_EQ(1u, profGetU32(&reader, "zed", "Active", 7));
    uint32_t size = 5;
    EXPECT_EQ(1, profQuerySize(&reader, "amy", "Empty", &size));
    EXPECT_EQ(0u, size);
}

TEST(IniReader, RejectsDamagedFiles) {
    std::string good = writeIni(kSample);
    // Offsets in the sample: app 1 at 20, its name at 40, first key record at 45.
    struct Damage {
        const char* name;
        std::string data;
        const char* reason; // part of the error text
    };
    auto with = [&](size_t at, uint32_t v) {
        std::string d = good;
        put32(d, at, v);
        return d;
    };
    auto with16 = [&](size_t at, uint16_t v) {
        std::string d = good;
        put16(d, at, v);
        return d;
    };
    // Each case spoils one spot of a good file. An application name at size - 2 fails because its
    // 5 bytes run past the end, and a key record at size - 10 because it needs 24. Writing 20 at
    // offset 20, or 45 at offset 45, makes a record its own successor.
    const std::vector<Damage> cases = {
        {"shorter than the header", good.substr(0, 12), "shorter than the header"},
        {"truncated file", good.substr(0, good.size() - 3), "truncated"},
        {"no signature", with(0, 0), "signature"},
        {"first application outside", with(4, 0x7FFFFFF0u), "application record"},
        {"application name outside", with(20 + 16, static_cast<uint32_t>(good.size() - 2)),
         "application name"},
        {"application chain loops", with(20, 20), "loops"},
        {"key record outside", with(20 + 4, static_cast<uint32_t>(good.size() - 10)), "key record"},
        {"key name length past the end", with16(45 + 8, 0xFFFF), "key name"},
        {"value length past the end", with16(45 + 16, 0xFFF0), "value"},
        {"key chain loops", with(45, 45), "loops"},
    };
    for (const Damage& c : cases) {
        ProfileImage image;
        std::string error;
        EXPECT_EQ(0, iniParse(c.data, &image, &error)) << c.name;
        EXPECT_NE(std::string::npos, error.find(c.reason))
            << c.name << ": got \"" << error << "\", want a text with \"" << c.reason << "\"";
        // A refused file must leave no partly read applications behind.
        EXPECT_TRUE(image.apps.empty()) << c.name;
    }
    {
        // Many keys that all point at one large value: refused, not copied each time.
        std::vector<IniKey> keys;
        // 300 keys of 60000 bytes each would expand a file of under 70,000 bytes to 18 million
        // bytes of values.
        for (int i = 0; i < 300; i++)
            keys.push_back({"k" + std::to_string(i), ""});
        std::string d = writeIni({{"a", keys}});
        uint32_t valueAt = static_cast<uint32_t>(d.size());
        d.append(60000, 'v');
        put32(d, 8, static_cast<uint32_t>(d.size()));
        // Follows the key chain from the first application's record until the zero link, pointing
        // each value at the same block.
        for (uint32_t k = u32at(d, 20 + 4); k != 0; k = u32at(d, k)) {
            put16(d, k + 16, 60000);
            put16(d, k + 18, 60000);
            put32(d, k + 20, valueAt);
        }
        ProfileImage image;
        std::string error;
        EXPECT_EQ(0, iniParse(d, &image, &error));
        EXPECT_NE(std::string::npos, error.find("share their bytes")) << "got \"" << error << "\"";
        // The same keys each with a value of their own are read.
        std::vector<IniKey> own(20, IniKey{"", std::string(60000, 'o')});
        // These 20 values are just as long but each has its own bytes, so length alone is no
        // ground for refusal. The image and error text of the failed parse are used again here.
        for (int i = 0; i < 20; i++)
            own[i].name = "k" + std::to_string(i);
        EXPECT_EQ(1, iniParse(writeIni({{"a", own}}), &image, &error)) << error;
    }
    // Every prefix of a good file, and the file with any one byte changed, is
    // refused or read, never read out of bounds (the sanitizer build checks).
    for (size_t n = 0; n < good.size(); n++) {
        ProfileImage image;
        iniParse(good.substr(0, n), &image, nullptr);
    }
    for (size_t at = 0; at < good.size(); at++) {
        // 0x14 is 20, the offset of the first application record, so it can bend the low byte of a
        // link back into a loop.
        for (unsigned char v : {0x00, 0x01, 0x14, 0x7F, 0xFF}) {
            std::string d = good;
            d[at] = static_cast<char>(v);
            ProfileImage image;
            iniParse(d, &image, nullptr);
        }
    }
}

TEST(TniReader, AnyPrefixParses) {
    const std::string text =
        "[$SYS]\r\n   MailRoot='D:\\x' + \r\n          'y'\r\n   N=(X)01 02 +\r\n    03\r\n"
        "   [Domains]\r\n      'a' +\r\n      b\r\n   [/Domains]\r\n[/$SYS]\r\n[u]\r\n   k=\"q\r\n";
    // Runs from the empty text to the whole one, so cuts fall inside quotes, after a + and within
    // unclosed blocks. The text form has to accept them all.
    for (size_t n = 0; n <= text.size(); n++) {
        TniProfile image;
        EXPECT_EQ(1, tniParse(text.substr(0, n), &image)) << n;
    }
}

TEST(WeaselAlias, ValueLayouts) {
    struct Case {
        const char* name;
        std::string value;
        int flag;
        std::vector<std::string> targets;
    };
    // A first byte of 1 gives flag 0, and 0 gives flag 1. If the next byte is 3, a two-byte
    // ordinal follows and the names start at byte 4; without it they start at byte 1. A value too
    // short for these parts gives no targets. The literals are split before "bob" because b is a
    // hex digit and would join the escape in front of it.
    const std::vector<Case> cases = {
        {"public with ordinal",
         std::string("\x01\x03\x02\x00"
                     "bob\0carol\0\0",
                     15),
         0,
         {"bob", "carol"}},
        {"private with ordinal",
         std::string("\x00\x03\x01\x00"
                     "x@y\0\0",
                     9),
         1,
         {"x@y"}},
        {"older value without marker",
         std::string("\x01"
                     "bob\0ann\0\0",
                     10),
         0,
         {"bob", "ann"}},
        {"list without final empty string",
         std::string("\x01\x03\x01\x00"
                     "bob",
                     7),
         0,
         {"bob"}},
        {"marker but nothing after it", std::string("\x01\x03\x01", 3), 0, {}},
        {"empty value", std::string(), 0, {}},
    };
    for (const Case& c : cases) {
        WeaselAlias a = weaselParseAlias("list", c.value);
        EXPECT_EQ(c.flag, a.flag) << c.name;
        EXPECT_EQ(c.targets, a.targets) << c.name;
    }
}

TEST(MigrNameIsSafe, NamesThatMayBecomePaths) {
    // Two dots are refused anywhere in a name, while single dots between letters pass. Bytes above
    // 0x7F pass, so UTF-8 names work, but control characters and 0x7F do not.
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"user", true},
        {"mail.example.org", true},
        {"with space", true},
        {"\xc3\xbc", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a..b", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"line\nfeed", false},
        {"carriage\rreturn", false},
        {"tab\t", false},
        {"del\x7f", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.safe, migrNameIsSafe(c.name)) << "name \"" << c.name << "\"";
}

TEST(WeaselDomain, UsersFromApplications) {
    // An application counts as a user when it has a Password key, even an empty one: ann is read
    // and nopass is not, despite its Active key. $SYS and $ALIAS supply the domain's own data
    // instead.
    Opened p(
        "[$SYS]\n   Local=mail.example\n[/$SYS]\n"
        "[$ALIAS]\n   all=(X)01 03 01 00 61 00 00\n[/$ALIAS]\n"
        "[bob]\n   Password=pw\n   Active=(1)3\n   CopyTo=b@x.example\n   RealName=''\n[/bob]\n"
        "[ann]\n   Password=''\n[/ann]\n"
        "[nopass]\n   Active=1\n[/nopass]\n");
    std::unique_ptr<WeaselDomain> d = weaselReadDomain(&p.reader, "example");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->local);
    EXPECT_EQ("mail.example", *d->local);
    // The size checks are ASSERTs because the lines after them index into the vectors.
    ASSERT_EQ(1u, d->aliases.size());
    EXPECT_EQ("all", d->aliases[0].name);
    ASSERT_EQ(2u, d->users.size());
    EXPECT_EQ("ann", d->users[0].name);
    EXPECT_EQ(0u, d->users[0].active);
    // Tells a user without an Active key from one whose stored value is 0, as active is 0 in both
    // cases.
    EXPECT_TRUE(d->users[0].activeMissing);
    EXPECT_FALSE(d->users[0].password) << "an empty password is none";
    EXPECT_EQ("bob", d->users[1].name);
    EXPECT_EQ(3u, d->users[1].active);
    EXPECT_FALSE(d->users[1].activeMissing);
    // The fallback text lets a missing value fail the comparison instead of dereferencing an empty
    // optional.
    EXPECT_EQ("pw", d->users[1].password.value_or("<none>"));
    EXPECT_EQ("b@x.example", d->users[1].copyTo.value_or("<none>"));
    EXPECT_FALSE(d->users[1].realName);
}

} // namespace
