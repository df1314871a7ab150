// Unit tests of store/userdat: reading user.dat and rewriting it line by line.
#include <gtest/gtest.h>

#include <string>

#include "store/userdat.h"

namespace {

// Parses user.dat text into a UserDat, then either queries it or changes it and compares the text
// written back. Keys are whole words that compare with case, and the first line of a key supplies
// its value. Setting a key leaves one line for it and keeps the lines of other keys in their
// order. The password has its own functions because two keys, pswd_plain and pswd_hash, can hold
// it.
TEST(UserDat, ReadsValuesOfTheFirstLineOfAKey) {
    UserDat u = userDatParse("pswd_plain pa ss \r\nflags  ADMIN\tdisabled \nx_other 1 2\n"
                             "storage_used 1234\nlimit nope\nflags OPER\ndepth_max");
    std::string_view plain;
    EXPECT_EQ(UserDatPassword::Plain, userDatPassword(u, &plain));
    EXPECT_EQ("pa ss ", plain); // everything after the key and one blank, CR dropped
    // Flags are split into words and joined by single blanks, so the double blank, the tab and the
    // trailing blank vanish. The password above keeps its inner and trailing blanks, as they
    // belong to it.
    EXPECT_EQ("ADMIN disabled", userDatFlags(u));
    EXPECT_TRUE(userDatHasFlag(u, "admin"));
    EXPECT_TRUE(userDatHasFlag(u, "DISABLED"));
    EXPECT_FALSE(userDatHasFlag(u, "OPER")); // only the first flags line counts
    EXPECT_EQ(1234u, userDatNumber(u, "storage_used"));
    EXPECT_EQ(0u, userDatNumber(u, "limit"));     // not a number
    EXPECT_EQ(0u, userDatNumber(u, "depth_max")); // key alone
    EXPECT_EQ(0u, userDatNumber(u, "copy_to"));   // missing
    // A key without a value gives an empty string and a missing key gives no value. userDatNumber
    // returns 0 for both, so only userDatGet tells them apart.
    EXPECT_EQ(std::optional<std::string_view>(""), userDatGet(u, "depth_max"));
    EXPECT_FALSE(userDatGet(u, "copy_to"));
    EXPECT_FALSE(userDatGet(u, "storage")); // keys are whole words
}

// A plain password wins even when a hash line stands before it. A bare pswd_plain line still
// counts as Plain with an empty password, not as None.
TEST(UserDat, PasswordKinds) {
    struct Case {
        const char* text;
        UserDatPassword want;
        const char* plain;
    } cases[] = {
        {"pswd_plain secret\n", UserDatPassword::Plain, "secret"},
        {"pswd_plain \n", UserDatPassword::Plain, ""},
        {"pswd_plain\n", UserDatPassword::Plain, ""},
        {"pswd_hash ab 00ff\npswd_plain x\n", UserDatPassword::Plain, "x"},
        {"pswd_hash ab 00ff\n", UserDatPassword::Hashed, ""},
        {"flags ADMIN\n", UserDatPassword::None, ""},
        {"PSWD_PLAIN x\n", UserDatPassword::None, ""}, // keys compare with case
    };
    for (const Case& c : cases) {
        std::string_view plain;
        UserDat u = userDatParse(c.text);
        EXPECT_EQ(c.want, userDatPassword(u, &plain)) << c.text;
        if (c.want == UserDatPassword::Plain) {
            EXPECT_EQ(c.plain, plain) << c.text;
        }
    }
}

// An existing line is replaced in place. Otherwise a password goes to the front and another key to
// the end. Setting a password also drops later password lines of either kind. An empty password
// keeps the blank after its key, while an empty value set by userDatSet leaves the key alone. CR
// LF becomes LF, and a missing final line end is added.
TEST(UserDat, RewritesOnlyTheLinesItSets) {
    struct Case {
        const char* name;
        const char* before;
        const char* key; // none: the password
        const char* value;
        const char* after;
    } cases[] = {
        {"password in place", "x_first 1\npswd_plain old\n\nflags ADMIN\nstorage_used 9\n", nullptr,
         "new pw", "x_first 1\npswd_plain new pw\n\nflags ADMIN\nstorage_used 9\n"},
        {"password put first", "flags OPER\r\n", nullptr, "p", "pswd_plain p\nflags OPER\n"},
        {"hash replaced by plain", "pswd_hash s 0a\nflags X\npswd_plain y\n", nullptr, "z",
         "pswd_plain z\nflags X\n"},
        {"empty password", "pswd_plain old\n", nullptr, "", "pswd_plain \n"},
        {"value replaced, later lines go", "copy_to a\nx 1\ncopy_to b\n", "copy_to", "c",
         "copy_to c\nx 1\n"},
        {"key appended", "pswd_plain p\n", "limit", "100", "pswd_plain p\nlimit 100\n"},
        {"empty value", "depth_max 3\n", "depth_max", "", "depth_max\n"},
        {"no final line end", "pswd_plain p\nstorage_used 1", "flags", "VCEDIT",
         "pswd_plain p\nstorage_used 1\nflags VCEDIT\n"},
    };
    for (const Case& c : cases) {
        UserDat u = userDatParse(c.before);
        if (c.key)
            userDatSet(&u, c.key, c.value);
        else
            userDatSetPlainPassword(&u, c.value);
        EXPECT_EQ(c.after, userDatText(u)) << c.name;
    }
}

// The line "ab 4" must stay: matching "a" as a prefix instead of a whole key would remove it too.
TEST(UserDat, RemoveTakesEveryLineOfTheKey) {
    UserDat u = userDatParse("a 1\nb 2\na 3\nab 4\n");
    userDatRemove(&u, "a");
    EXPECT_EQ("b 2\nab 4\n", userDatText(u));
}

} // namespace
