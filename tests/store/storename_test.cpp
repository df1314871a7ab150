// Unit tests of store/storename: the name and value rules of the mail store.
#include <gtest/gtest.h>

#include <string>

#include "store/storename.h"

namespace {

// Checks which domain names, user names and values the store accepts, and how an address is split
// into user and domain. The checks share no state, so the tests can run in any order. Several rows
// pair an accepted input with its nearest refused neighbour, such as 253 and 254 bytes for a
// domain. The address table shows both name rules applied again after the split.
TEST(StoreName, Domains) {
    struct Case {
        std::string name;
        bool want;
    } cases[] = {
        {"a.example", true},
        {"mail-1.a_b.example", true},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd'),
         true}, // 253 bytes
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(62, 'd'),
         false}, // 254 bytes
        {"", false},
        {".tavelin", false},
        {"A.example", false}, // the caller lowers the case first
        {"a..example", false},
        {"a.example.", false},
        {"-a.example", false},
        {"../etc", false},
        {"a/b", false},
        {"a example", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, storeNameDomainOk(c.name)) << "domain \"" << c.name << "\"";
}

// The limit lies between 255 and 256 bytes, and a leading dot is refused, which covers ".", ".."
// and ".tvp-part-x" alike. The row with a NUL passes the length 3, since the bare literal would
// end at the NUL and test only "a".
TEST(StoreName, Users) {
    struct Case {
        std::string name;
        bool want;
    } cases[] = {
        {"bob", true},
        {"Bob.Smith", true}, // migrated names keep their case
        {"a b", true},       // and may hold blanks
        {"x-y_z+1", true},
        {std::string(255, 'u'), true},
        {std::string(256, 'u'), false},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {".tvp-part-x", false},
        {"a/b", false},
        {"a\\b", false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\x7f", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, storeNameUserOk(c.name)) << "user \"" << c.name << "\"";
}

// Line ends and NUL are refused, while tab, \x01, \x7f and UTF-8 bytes pass. In a file read line
// by line, as user.dat is, "x\nflags ADMIN" would otherwise turn one value into a second line that
// sets flags.
TEST(StoreName, Values) {
    EXPECT_TRUE(storeNameValueOk(""));
    EXPECT_TRUE(storeNameValueOk("pa ss\t\x01\x7f\xc3\xa4"));
    EXPECT_FALSE(storeNameValueOk("x\nflags ADMIN"));
    EXPECT_FALSE(storeNameValueOk("x\r"));
    EXPECT_FALSE(storeNameValueOk(std::string("x\0y", 3)));
}

TEST(StoreName, Addresses) {
    struct Case {
        const char* address;
        bool ok;
        const char* user;
        const char* domain;
    } cases[] = {
        {"bob@a.example", true, "bob", "a.example"},
        {"Bob@A.Example", true, "Bob", "a.example"}, // the domain is lowered, the user not
        {"a@b@c.example", true, "a@b", "c.example"}, // the last "@" splits
        {"bob", false, "", ""},
        {"@a.example", false, "", ""},
        {"bob@", false, "", ""},
        {"../x@a.example", false, "", ""},
        {"bob@../a", false, "", ""},
        {".x@a.example", false, "", ""},
        {"bob@a.example\n", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string user, domain;
        bool ok = storeNameSplitAddress(c.address, &user, &domain);
        EXPECT_EQ(c.ok, ok) << c.address;
        // The parts are compared only after a success, so the empty strings in the refused rows do
        // not say what a failed split leaves in user and domain.
        if (ok && c.ok) {
            EXPECT_EQ(c.user, user) << c.address;
            EXPECT_EQ(c.domain, domain) << c.address;
        }
    }
}

} // namespace
