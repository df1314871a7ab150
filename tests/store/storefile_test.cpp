// Unit tests of store/storefile: bounded reads, the atomic write, line splitting.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "store/storefile.h"
#include "tests/common/tempdir.h"

namespace {

// Exercises the store's file reads and replacing writes against real files in a temporary
// directory. Tests plant files, links and modes with put and system calls, run the function under
// test, then check content through get and leftovers through entries. The write fault is state
// shared beyond one fixture object, so it has to be back at 0 before the next test.
class StoreFileTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a fault armed there cannot fail later writes.
    void TearDown() override { storeFileTestFault(0); }
    std::string path(const char* name) { return dir + "/" + name; }
    // The stream is a temporary, closed at the end of the statement, so the data is in the file
    // before put returns.
    void put(const char* name, const std::string& data) {
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string get(const char* name) {
        std::string text;
        EXPECT_EQ(0, storeFileRead(path(name), 1 << 20, &text));
        return text;
    }
    // Dot files count too, so a hidden temporary would also show up.
    std::set<std::string> entries() {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
        return names;
    }
    // Must stay declared before dir, which is initialised from it.
    TempDir temp{"storefile"};
    const std::string dir = temp.path();
};

TEST_F(StoreFileTest, ReadResults) {
    put("f", "abc");
    // The relative target resolves beside the link, so it leads to a readable file and ELOOP can
    // only come from the link itself.
    ASSERT_EQ(0, symlink("f", path("link").c_str()));
    ASSERT_EQ(0, mkdir(path("d").c_str(), 0700));
    struct Case {
        const char* name;
        size_t max;
        int want;
    } cases[] = {
        {"missing", 10, ENOENT}, {"link", 10, ELOOP}, {"d", 10, EINVAL},
        {"f", 2, EFBIG},         {"f", 3, 0},
    };
    // The limit is inclusive: the 3 bytes of "abc" fail with max 2 and pass with max 3.
    for (const Case& c : cases) {
        // The marker proves that a failed read leaves the output string alone.
        std::string got = "untouched";
        struct stat st {};
        EXPECT_EQ(c.want, storeFileRead(path(c.name), c.max, &got, &st)) << c.name;
        EXPECT_EQ(c.want == 0 ? "abc" : "untouched", got) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(3, st.st_size);
        }
    }
}

TEST_F(StoreFileTest, WriteCreatesAndReplacesWithOwnerOnlyMode) {
    ASSERT_EQ(0, storeFileWrite(path("user.dat"), "one\n"));
    EXPECT_EQ("one\n", get("user.dat"));
    struct stat st {};
    ASSERT_EQ(0, stat(path("user.dat").c_str(), &st));
    ino_t first = st.st_ino;
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Loosened so that the second 0600 check shows the mode is not inherited from the replaced
    // file.
    ASSERT_EQ(0, chmod(path("user.dat").c_str(), 0644));
    ASSERT_EQ(0, storeFileWrite(path("user.dat"), std::string(100000, 'x')));
    EXPECT_EQ(std::string(100000, 'x'), get("user.dat"));
    ASSERT_EQ(0, stat(path("user.dat").c_str(), &st));
    EXPECT_NE(first, st.st_ino); // a new file was put in place, the old one never written
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(std::set<std::string>{"user.dat"}, entries()); // no temporary file left
}

TEST_F(StoreFileTest, WriteReplacesALinkInsteadOfWritingThroughIt) {
    put("target", "keep");
    ASSERT_EQ(0, symlink("target", path("user.dat").c_str()));
    ASSERT_EQ(0, storeFileWrite(path("user.dat"), "new\n"));
    // Had the write followed the link, this would read "new\n".
    EXPECT_EQ("keep", get("target"));
    EXPECT_EQ("new\n", get("user.dat")); // now a file of its own
}

TEST_F(StoreFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    for (int step = 1; step <= 4; ++step) {
        put("user.dat", "old\n");
        storeFileTestFault(step);
        EXPECT_EQ(EIO, storeFileWrite(path("user.dat"), "new\n")) << "step " << step;
        storeFileTestFault(0);
        EXPECT_EQ("old\n", get("user.dat")) << "step " << step;
        EXPECT_EQ(std::set<std::string>{"user.dat"}, entries()) << "step " << step;
    }
    // A genuine system error comes back as its own errno, unlike the injected EIO.
    EXPECT_EQ(ENOENT, storeFileWrite(path("no/such/dir"), "x"));
}

// Joining ends every line with LF, so a round trip may change the text: "a" becomes "a\n". Empty
// text gives no lines, not one empty line.
TEST(StoreFileLines, SplitAndJoin) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
        const char* joined;
    } cases[] = {
        {"", {}, ""},
        {"a", {"a"}, "a\n"},
        {"a\n", {"a"}, "a\n"},
        {"a\r\nb\n", {"a", "b"}, "a\nb\n"},
        {"a\r\r\n", {"a\r"}, "a\r\n"}, // only the CR right before the LF goes
        {"\n\nx", {"", "", "x"}, "\n\nx\n"},
        {"a\rb", {"a\rb"}, "a\rb\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.lines, storeFileSplitLines(c.text)) << c.text;
        // Joins the expected lines, not the split result, so each function is checked
        // independently.
        EXPECT_EQ(c.joined, storeFileJoinLines(c.lines)) << c.text;
    }
}

} // namespace
