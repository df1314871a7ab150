// Unit tests of modules/mail/accounts: addresses resolved to the store's names
// (domain aliases, letter case), the user.dat cache, and the levels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/mail/accounts.h"
#include "tests/common/tempdir.h"

namespace {

// Checks Accounts against a small mail store that is built on disk anew for each test. The fixture
// writes an alias file, user folders and user.dat files through put(); the tests then look
// addresses up, and some rewrite the same files while one Accounts object stays alive, to see that
// it notices. A successful lookup fills an Account whose domain, user and dir carry the spelling
// found on disk, and the level test hands that Account on to accountLevel() and accountActive().
class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first name of a line is the domain and the others are its aliases, so mail.a.example
        // and Old.Example both lead to a.example. The second line has no alias and spells
        // b.example differently from its directory B.Example.
        put("domains.als", "a.example mail.a.example Old.Example\nb.example\n");
        put("a.example/bob/user.dat", "pswd_plain b\n");
        put("a.example/Carol/user.dat", "pswd_plain c\nflags ADMIN\n");
        put("a.example/oper/user.dat", "pswd_plain o\nflags OPER ADMIN\n");
        // put() makes the parent folders, so this placeholder is what brings a user folder without
        // user.dat into being.
        put("a.example/empty/.keep", "");
        put("B.Example/zed/user.dat", "pswd_plain z\nflags DISABLED\n");
        // The link points to bob's good user.dat, so a refusal of this account can only come from
        // the link itself and not from what it leads to.
        ASSERT_EQ(0, mkdir((store + "/a.example/link").c_str(), 0700));
        ASSERT_EQ(0, symlink((store + "/a.example/bob/user.dat").c_str(),
                             (store + "/a.example/link/user.dat").c_str()));
    }
    // Overwriting truncates the existing file and keeps its inode, which the cache test relies on.
    // The stream is a temporary and closes at the end of its statement, so the data is in the file
    // when put() returns.
    void put(const std::string& name, const std::string& data) {
        std::string path = store + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << data;
    }
    // Must stay declared before store: members are initialised in this order, and store takes its
    // value from temp.path().
    TempDir temp{"accounts"};
    const std::string store = temp.path();
};

TEST_F(AccountsTest, FindsUsersByTheirNamesOnDisk) {
    Accounts accounts(store);
    struct Case {
        const char* address;
        Found want;
        // Null for lookups that must fail; the checks of address and directory are then skipped.
        const char* canonical;
    } cases[] = {
        {"bob@a.example", Found::Yes, "bob@a.example"},
        {"BOB@A.EXAMPLE", Found::Yes, "bob@a.example"},      // user and domain case
        {"carol@a.example", Found::Yes, "Carol@a.example"},  // the name on disk counts
        {"bob@mail.a.example", Found::Yes, "bob@a.example"}, // a domain alias
        {"bob@old.example", Found::Yes, "bob@a.example"},    // aliases compare without case
        {"zed@b.example", Found::Yes, "zed@B.Example"},      // a directory in other case
        {"nobody@a.example", Found::NoUser, nullptr},
        {"empty@a.example", Found::NoUser, nullptr}, // a folder without user.dat
        {"bob@c.example", Found::NoDomain, nullptr},
        {"link@a.example", Found::Broken, nullptr}, // user.dat is a symbolic link
        {"bob", Found::BadName, nullptr},
        {"../a.example/bob@a.example", Found::BadName, nullptr},
        {".tavelin@a.example", Found::BadName, nullptr},
        {"bob@.tavelin", Found::BadName, nullptr},
        {"bob@a.example/..", Found::BadName, nullptr},
    };
    for (const Case& c : cases) {
        Account a;
        EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(accounts.find(c.address, &a)))
            << c.address;
        if (c.canonical) {
            EXPECT_EQ(c.canonical, a.address()) << c.address;
            EXPECT_EQ(store + "/" + a.domain + "/" + a.user, a.dir) << c.address;
        }
    }
    Account none;
    ASSERT_EQ(Found::NoUser, accounts.find("nobody@mail.a.example", &none));
    EXPECT_EQ("a.example", none.domain); // the domain is known even when the user is not
}

TEST_F(AccountsTest, TheCacheSeesEveryChangeOfTheFile) {
    Accounts accounts(store);
    std::string dir = store + "/a.example/bob";
    int error = 0;
    auto first = accounts.userDat(dir, &error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, accounts.userDat(dir, &error)); // unchanged: the cached copy

    // Replaced by rename with the same size: another inode.
    put("a.example/bob/.new", "pswd_plain x\n");
    // Both files exist until the rename, so their inodes must differ. Old and new content are 13
    // bytes each, so the size gives no hint.
    ASSERT_EQ(0, rename((dir + "/.new").c_str(), (dir + "/user.dat").c_str()));
    auto second = accounts.userDat(dir, &error);
    ASSERT_TRUE(second);
    EXPECT_EQ("pswd_plain x", second->lines.at(0));

    // Rewritten in place with the same size: the modification time differs.
    timespec times[2] = {{0, UTIME_OMIT}, {1000, 1}};
    // Opening for writing truncates the file but keeps its inode, and the length is 13 bytes
    // again.
    std::ofstream(dir + "/user.dat", std::ios::binary) << "pswd_plain y\n";
    // Sets the modification time explicitly, since two quick writes could otherwise fall into the
    // same clock tick. UTIME_OMIT leaves the access time alone.
    ASSERT_EQ(0, utimensat(AT_FDCWD, (dir + "/user.dat").c_str(), times, 0));
    auto third = accounts.userDat(dir, &error);
    ASSERT_TRUE(third);
    EXPECT_EQ("pswd_plain y", third->lines.at(0));
    std::ofstream(dir + "/user.dat", std::ios::binary) << "pswd_plain z\n";
    times[1] = {1000, 2}; // a nanosecond later
    ASSERT_EQ(0, utimensat(AT_FDCWD, (dir + "/user.dat").c_str(), times, 0));
    EXPECT_EQ("pswd_plain z", accounts.userDat(dir, &error)->lines.at(0));

    // A copy read earlier must not outlive its file: the call gives nothing and passes the reason
    // on through error.
    ASSERT_EQ(0, unlink((dir + "/user.dat").c_str()));
    EXPECT_FALSE(accounts.userDat(dir, &error));
    EXPECT_EQ(ENOENT, error);
}

TEST_F(AccountsTest, DomainAliasesFollowTheirFile) {
    Accounts accounts(store);
    std::string domain;
    ASSERT_EQ(Found::Yes, accounts.domain("mail.a.example", &domain));
    EXPECT_EQ("a.example", domain);
    // The same Accounts object must pick this up without being rebuilt. The file shrinks from 47
    // to 35 bytes, so it differs in size as well as in time.
    put("domains.als", "a.example\nb.example mail.a.example\n");
    ASSERT_EQ(Found::Yes, accounts.domain("mail.a.example", &domain));
    EXPECT_EQ("B.Example", domain); // the alias now names b.example, found in its case
}

TEST_F(AccountsTest, Levels) {
    Accounts accounts(store);
    struct Case {
        const char* address;
        // An empty list lets the ADMIN flag count by itself. Once the list names somebody, the
        // flag counts only for listed addresses: carol falls to User, while oper loses ADMIN but
        // keeps OPER and so ends at Oper.
        std::vector<std::string> admins;
        Level want;
        bool active;
    } cases[] = {
        {"bob@a.example", {}, Level::User, true},
        {"carol@a.example", {}, Level::Admin, true},
        {"carol@a.example", {"carol@a.example"}, Level::Admin, true}, // listed in lower case
        {"carol@a.example", {"someone@else.example"}, Level::User, true},
        {"oper@a.example", {"someone@else.example"}, Level::Oper, true}, // its other flag
        {"zed@b.example", {}, Level::User, false},
    };
    for (const Case& c : cases) {
        Account a;
        // The level checks need a filled Account, so a failed lookup ends the test here.
        ASSERT_EQ(Found::Yes, accounts.find(c.address, &a)) << c.address;
        EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(accountLevel(a, c.admins)))
            << c.address;
        EXPECT_EQ(c.active, accountActive(a)) << c.address;
    }
}

} // namespace
