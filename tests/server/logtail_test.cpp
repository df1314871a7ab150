// Tests of the in-memory log tail: the hook's copy of a line, the capacity, and the
// tail fed by the real log next to the log file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "server/core/logtail.h"

namespace {

// Lines go into the tail either straight through its hook or by way of the real log, and are then
// compared with what the tail holds. For that the linked entries are copied under the tail's lock
// into plain values, newest first, which stay usable after the unlock. The tail is shared by the
// whole process, so the fixture empties it around each test.
struct Entry {
    uint32_t serial;
    std::string text;
};

// Newest first, checking the links both ways and each length against the text.
std::vector<Entry> snapshot() {
    std::vector<Entry> out;
    // The entries may be read only until the unlock. The checks in between are EXPECT, which carry
    // on after a failure; one that returned early would leave the lock held.
    LogTailEntry* e = logTailLock();
    EXPECT_TRUE(e == nullptr || e->newer == nullptr) << "newest entry has a newer one";
    for (; e; e = e->older) {
        out.push_back({e->serial, std::string(e->text)});
        // The copy stops at the first NUL, so a NUL left inside the text would show up here as a
        // length that differs.
        EXPECT_EQ(e->length, out.back().text.size()) << "length of " << out.back().text;
        if (e->older) {
            EXPECT_EQ(e, e->older->newer) << "broken newer link";
        }
    }
    logTailUnlock();
    return out;
}

// Each test starts from an empty tail with the default capacity.
class LogTail : public ::testing::Test {
protected:
    // The capacity is set again because CapacityAppliesWithTheNextLine leaves it at 5.
    void SetUp() override {
        logTailDone();
        logTailSetCapacity(LOG_TAIL_DEFAULT_CAPACITY);
    }
    void TearDown() override { logTailDone(); }
};

TEST_F(LogTail, CopiesLineAsWellFormedText) {
    struct Case {
        const char* name;
        // A std::string carries its own length, which lets a case hold a NUL in the middle. Every
        // byte of a malformed sequence becomes its own question mark: the three bytes ED A0 80
        // give three.
        std::string line;
        std::string want;
    } cases[] = {
        {"plain", "hello", "hello"},
        {"tab", "a\tb", "a?b"},
        {"invalid byte", "x\xC0y", "x?y"},
        {"line feed and escape", "\n\x1B[0m", "??[0m"},
        {"NUL in a counted line", std::string("a\0b", 3), "a?b"},
        {"cut-off sequence", "x\xE2\x82", "x??"},
        {"cut-off sequence before text", "\xE2\x82z", "??z"},
        {"overlong", "\xC1\xBF", "??"},
        {"encoded surrogate", "\xED\xA0\x80", "???"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"lone continuation", "\x80", "?"},
        {"multi-byte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"space, DEL and NEL kept", " \x7F\xC2\x85", " \x7F\xC2\x85"},
    };
    for (const auto& c : cases) {
        logTailHook(4, "PRE ", static_cast<int>(c.line.size()), c.line.data());
        std::vector<Entry> tail = snapshot();
        ASSERT_FALSE(tail.empty()) << c.name;
        EXPECT_EQ("PRE " + c.want, tail.front().text) << c.name;
    }
    // The tail is not emptied between the cases, so this count shows that each call stored exactly
    // one entry.
    EXPECT_EQ(std::size(cases), snapshot().size());
}

TEST_F(LogTail, PrefixIsCopiedAsItIs) {
    // The same tab and C0 byte would become question marks in the line part.
    logTailHook(3, "\t\xC0 ", 1, "x");
    std::vector<Entry> tail = snapshot();
    ASSERT_EQ(1u, tail.size());
    EXPECT_EQ("\t\xC0 x", tail[0].text);
}

TEST_F(LogTail, EmptyLineIsNotStored) {
    // A prefix alone does not make an entry: four bytes of it are passed here and nothing is
    // stored.
    logTailHook(4, "PRE ", 0, "");
    logTailHook(4, "PRE ", -1, "");
    EXPECT_TRUE(snapshot().empty());
    logTailHook(0, "", 1, "a");
    std::vector<Entry> tail = snapshot();
    ASSERT_EQ(1u, tail.size());
    EXPECT_EQ("a", tail[0].text);
}

TEST_F(LogTail, CapacityAppliesWithTheNextLine) {
    logTailSetCapacity(20);
    for (int i = 0; i < 30; ++i) {
        std::string line = "line " + std::to_string(i);
        // With length -1 the hook measures the terminated text itself.
        logTailHook(0, "", -1, line.c_str());
    }
    std::vector<Entry> tail = snapshot();
    ASSERT_EQ(20u, tail.size());
    EXPECT_EQ("line 29", tail.front().text);
    EXPECT_EQ("line 10", tail.back().text);

    logTailSetCapacity(5);
    EXPECT_EQ(20u, snapshot().size()) << "cut before the next line";
    logTailHook(0, "", -1, "line 30");
    tail = snapshot();
    ASSERT_EQ(5u, tail.size());
    EXPECT_EQ("line 30", tail.front().text);
    EXPECT_EQ("line 26", tail.back().text);

    logTailDone();
    EXPECT_TRUE(snapshot().empty());
    // An empty tail gives null but the lock is still taken, so the unlock is needed here too.
    EXPECT_EQ(nullptr, logTailLock());
    logTailUnlock();
}

// The server's arrangement: the tail is the log's hook and a log file is written.
TEST_F(LogTail, FedByTheLog) {
    char dirTemplate[] = "/tmp/tavlogtail.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dirTemplate));
    const std::filesystem::path dir(dirTemplate);
    const std::string path = (dir / "tavelin.log").string();
    ASSERT_EQ(1, logInit(logTailHook));
    ASSERT_EQ(1, logSetup(path.c_str(), 0, 10, 0, 0));
    static const LogFacility facility = {"TEST.TAIL", -1};

    for (int i = 0; i < 1500; ++i)
        logPrintf(&facility, 3, "line %d", i);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xC0 escape.
    logText(&facility, 2,
            "tab\there bad\xC0"
            "byte");

    std::vector<Entry> tail = snapshot();
    ASSERT_EQ(1000u, tail.size());
    EXPECT_EQ(tail.front().text.find(" 2 TEST.TAIL tab?here bad?byte"), 15u) << tail.front().text;
    for (size_t i = 1; i < tail.size(); ++i) {
        ASSERT_EQ(tail[i - 1].serial - 1, tail[i].serial) << "serials at " << i;
        std::string want = " 3 TEST.TAIL line " + std::to_string(1499 - (i - 1));
        ASSERT_EQ(15u, tail[i].text.find(want)) << "got " << tail[i].text << ", want ..." << want;
    }
    EXPECT_NE(std::string::npos, tail.back().text.find("line 501"));

    logDone();
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    EXPECT_NE(std::string::npos, file.find("TEST.TAIL tab\there bad\xC0"
                                           "byte\n"))
        << "the log file must get the line unchanged";
    EXPECT_NE(std::string::npos, file.find("TEST.TAIL line 0\n"));
}

} // namespace
