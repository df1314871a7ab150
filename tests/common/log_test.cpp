// tests/common/log_test -- thresholds, record format, console echo, hook, rotation
// names and triggers of common/log. Runs in its own temporary directory with TZ=UTC
// and a fake clock, so every expected name and line is written out by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/log/log.h"
#include "stdout_capture.h"

namespace {

time_t fakeNow;
time_t fakeClock(void) { return fakeNow; }

time_t at(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0;
}

void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

// Every file below the current directory, as relative paths.
std::set<std::string> listFiles(const std::string& dir = ".") {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir == "." ? name : dir + "/" + name;
        struct stat st;
        stat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            for (const auto& inner : listFiles(path))
                out.insert(inner);
        } else {
            out.insert(path);
        }
    }
    closedir(d);
    return out;
}

struct HookCall {
    std::string prefix;
    std::string line;
};
std::vector<HookCall> hookCalls;
void recordHook(int prefixLength, const char* prefix, int lineLength, const char* line) {
    hookCalls.push_back({std::string(prefix, static_cast<size_t>(prefixLength)),
                         std::string(line, static_cast<size_t>(lineLength))});
}

LogFacility testFacility = {"Main.CFG", -1};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        char dir[] = "/tmp/tavlogXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
        ASSERT_NE(nullptr, getcwd(oldCwd_, sizeof oldCwd_));
        // Relative names keep dots of the temporary directory out of the rotation.
        ASSERT_EQ(0, chdir(dir));
        fakeNow = at(2026, 3, 10, 12, 34, 56);
        logSetClock(fakeClock);
        hookCalls.clear();
        ASSERT_EQ(1, logInit(recordHook));
    }
    void TearDown() override {
        logDone();
        logSetClock(nullptr);
        testFacility.level = -1;
        ASSERT_EQ(0, chdir(oldCwd_));
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    std::string dir_;
    char oldCwd_[PATH_MAX];
};

TEST_F(LogTest, ThresholdsWithFacilityLevelOverridingGlobal) {
    struct Case {
        unsigned global;
        int facilityLevel;
        bool withFacility;
        unsigned level;
        bool want;
    } cases[] = {
        {4, -1, true, 5, false}, {4, -1, true, 4, true},  {4, -1, false, 5, false},
        {4, -1, false, 0, true}, {4, 5, true, 5, true},   {0, 5, true, 5, true},
        {10, 2, true, 3, false}, {10, 2, false, 3, true}, {0, 0, true, 0, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(1, logSetup(nullptr, 0, c.global, 0, 0));
        testFacility.level = c.facilityLevel;
        const LogFacility* f = c.withFacility ? &testFacility : nullptr;
        hookCalls.clear();
        logText(f, c.level, "x");
        logPrintf(f, c.level, "%s", "y");
        SCOPED_TRACE(testing::Message()
                     << "global " << c.global << ", facility "
                     << (c.withFacility ? c.facilityLevel : -99) << ", level " << c.level);
        EXPECT_EQ(c.want, logEnabled(f, c.level) == 1);
        EXPECT_EQ(c.want ? 2u : 0u, hookCalls.size());
    }
}

TEST_F(LogTest, RecordFormatInFile) {
    ASSERT_EQ(1, logSetup("app.log", 0, 20, 0, 0));
    logWrite(&testFacility, 12, 5, "hello world");
    logText(nullptr, 3, "no facility");
    LogFacility full = {"ABCDEFGHIJKLMNO", -1};
    logPrintf(&full, 0, "n=%d %s", 42, "done");
    logText(nullptr, 1, "a\r\nb");
    logText(nullptr, 1, "x\ry\n");
    EXPECT_EQ("20260310 123456 2 Main.CFG hello\n"
              "20260310 123456 3 no facility\n"
              "20260310 123456 0 ABCDEFGHIJKLMNO n=42 done\n"
              "20260310 123456 1 a\n"
              "20260310 123456 1 b\n"
              "20260310 123456 1 x\\ry\n"
              "20260310 123456 1 \n",
              readFile("app.log"));
}

// Inside a line, control characters are written escaped (a tab stays), so that no
// text can move a terminal's cursor over the record; the hook sees the same line.
TEST_F(LogTest, ControlCharactersInsideALineAreEscaped) {
    ASSERT_EQ(1, logSetup("app.log", 0, 5, 0, 0));
    logWrite(nullptr, 1, 14, "a\x1b[2Jb\0c\td\x7f\re\r");
    EXPECT_EQ("20260310 123456 1 a\\x1b[2Jb\\x00c\td\\x7f\\re\\r\n", readFile("app.log"));
    ASSERT_EQ(1u, hookCalls.size());
    EXPECT_EQ("a\\x1b[2Jb\\x00c\td\\x7f\\re\\r", hookCalls[0].line);
}

TEST(LogEscaped, EveryControlCharacterOfAValue) {
    struct Case {
        std::string value, want;
    } cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"\r\t\x01\x1f\x7f", "\\r\\t\\x01\\x1f\\x7f"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"back\\slash and \xc3\xbc stay", "back\\slash and \xc3\xbc stay"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, logEscaped(c.value)) << "value \"" << c.value << "\"";
}

// A name from outside with a line feed and a record prefix inside it stays one line.
TEST_F(LogTest, AnEscapedValueCannotForgeARecord) {
    ASSERT_EQ(1, logSetup("app.log", 0, 5, 0, 0));
    std::string name = "Inbox\n20260310 123456 0 MAIN forged";
    logPrintf(&testFacility, 2, "Folder name \"%s\" refused", logEscaped(name).c_str());
    EXPECT_EQ("20260310 123456 2 Main.CFG Folder name \"Inbox\\n20260310 123456 0 MAIN forged\" "
              "refused\n",
              readFile("app.log"));
}

TEST_F(LogTest, LongFormattedRecordAndRecursiveLock) {
    ASSERT_EQ(1, logSetup("app.log", 0, 5, 0, 0));
    std::string big(5000, 'z');
    logLock(); // the caller may hold the lock around its own records
    logPrintf(nullptr, 1, "%s|%s", big.c_str(), "end");
    logPrintf(nullptr, 1, "%s", "short");
    logUnlock();
    EXPECT_EQ("20260310 123456 1 " + big + "|end\n20260310 123456 1 short\n", readFile("app.log"));
}

TEST_F(LogTest, HookReceivesEveryLineWithTheSamePrefix) {
    ASSERT_EQ(1, logSetup(nullptr, 0, 5, 0, 0));
    logText(&testFacility, 3, "one\ntwo\r\nthree");
    ASSERT_EQ(3u, hookCalls.size());
    const char* want[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("20260310 123456 3 Main.CFG ", hookCalls[i].prefix) << "line " << i;
        EXPECT_EQ(want[i], hookCalls[i].line) << "line " << i;
    }
}

TEST_F(LogTest, ConsoleEchoDropsDateAndMasksBytes) {
    StdoutCapture out;
    ASSERT_EQ(1, logSetup(nullptr, 1, 13, 0, 0));
    logText(&testFacility, 3, "ok\x7f\x0f\x10~\xc3\xa9 \x01!");
    logText(nullptr, 13, "two\nlines");
    logText(nullptr, 14, "filtered");
    std::string text = out.text();
    out.restore();
    EXPECT_EQ("123456 3 Main.CFG ok..\x10~.. .!\n"
              "123456 3 two\n"
              "123456 3 lines\n",
              text);
}

TEST_F(LogTest, BeforeInitRecordsGoRawToStdout) {
    logDone();
    StdoutCapture out;
    EXPECT_EQ(0, logSetup("app.log", 0, 5, 0, 0));
    EXPECT_EQ(1, logEnabled(nullptr, 9));
    logWrite(&testFacility, 7, -1, "raw \x01 text");
    logPrintf(nullptr, 3, "n=%d", 5);
    std::string text = out.text();
    out.restore();
    EXPECT_EQ("raw \x01 text\nn=5\n", text);
    EXPECT_FALSE(exists("app.log"));
    ASSERT_EQ(1, logInit(recordHook));
    EXPECT_EQ(1, logInit(nullptr)) << "second logInit must succeed";
}

TEST_F(LogTest, SetupWithBadPathKeepsOldFile) {
    ASSERT_EQ(1, logSetup("app.log", 0, 5, 0, 0));
    EXPECT_EQ(0, logSetup("missing-dir/app.log", 0, 0, 0, 0));
    logText(nullptr, 5, "still here"); // threshold 5 kept as well
    EXPECT_EQ("20260310 123456 5 still here\n", readFile("app.log"));
    // Backslashes are directory separators.
    ASSERT_EQ(0, mkdir("sub", 0755));
    ASSERT_EQ(1, logSetup("sub\\app.log", 0, 5, 0, 0));
    logText(nullptr, 1, "moved");
    EXPECT_EQ("20260310 123456 1 moved\n", readFile("sub/app.log"));
}

TEST_F(LogTest, FilesAreCreatedForOwnerAndGroupOnly) {
    // Also with an open umask, and also the file a rotation starts afresh.
    mode_t old = umask(0);
    int ok = logSetup("app.log", 0, 5, 1, 0);
    logText(nullptr, 1, "before");
    logRotate();
    umask(old);
    ASSERT_EQ(1, ok);
    struct stat st;
    ASSERT_EQ(0, stat("app.log", &st));
    EXPECT_EQ(0640u, st.st_mode & 0777) << "got mode " << std::oct << (st.st_mode & 0777);
}

TEST_F(LogTest, NumberedRotationNames) {
    struct Case {
        const char* path;
        std::vector<std::string> dirs;
        const char* current;
        const char* rotated;
    } cases[] = {
        {"srv.log", {}, "srv.log", "srv-000.log"},
        {"server", {}, "server", "server-000"},
        {"logs.d/server", {"logs.d", "logs-000.d"}, "logs.d/server", "logs-000.d/server"},
        {"logs.d\\server", {"logs.d", "logs-000.d"}, "logs.d/server", "logs-000.d/server"},
        {"a.b/c.txt", {"a.b"}, "a.b/c.txt", "a.b/c-000.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(0, system("rm -rf ./*"));
        for (const auto& d : c.dirs)
            ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        ASSERT_EQ(1, logSetup(c.path, 0, 5, 1, 1u << 20));
        logText(nullptr, 1, "before");
        logRotate();
        logText(nullptr, 1, "after");
        EXPECT_EQ("20260310 123456 1 before\n", readFile(c.rotated));
        EXPECT_EQ("20260310 123456 1 after\n", readFile(c.current));
        EXPECT_EQ((std::set<std::string>{c.current, c.rotated}), listFiles());
    }
    ASSERT_EQ(1, logSetup(nullptr, 0, 5, 0, 0));
}

TEST_F(LogTest, NumberedRotationKeepsHistoryFiles) {
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, 3, 1u << 20));
    for (const char* text : {"r1", "r2", "r3", "r4"}) {
        logText(nullptr, 1, text);
        logRotate();
    }
    EXPECT_EQ((std::set<std::string>{"srv.log", "srv-000.log", "srv-001.log", "srv-002.log"}),
              listFiles());
    EXPECT_EQ("20260310 123456 1 r4\n", readFile("srv-000.log"));
    EXPECT_EQ("20260310 123456 1 r3\n", readFile("srv-001.log"));
    EXPECT_EQ("20260310 123456 1 r2\n", readFile("srv-002.log"));
    EXPECT_EQ("", readFile("srv.log"));
}

TEST_F(LogTest, SizeLimitRotatesAtFirstRecordAfterReachingIt) {
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, 2, 1000));
    // Every record is 100 bytes: an 18-byte prefix, 81 characters and the line feed.
    std::string text(81, 'q');
    for (int i = 0; i < 10; ++i)
        logText(nullptr, 1, text.c_str());
    EXPECT_FALSE(exists("srv-000.log")) << "rotated before the limit was passed";
    struct stat st;
    ASSERT_EQ(0, stat("srv.log", &st));
    EXPECT_EQ(1000, st.st_size);
    logText(nullptr, 1, "next");
    ASSERT_EQ(0, stat("srv-000.log", &st));
    EXPECT_EQ(1000, st.st_size);
    EXPECT_EQ("20260310 123456 1 next\n", readFile("srv.log"));
}

// Records that reach the file in one batch (here: logged by the hook while the first
// one is appended) are still rotated at the first record after the limit.
int batchDepth = 0;
void batchingHook(int, const char*, int, const char*) {
    if (batchDepth++ == 0)
        for (int i = 0; i < 14; ++i)
            logText(nullptr, 1, std::string(81, 'a' + i).c_str());
}

TEST_F(LogTest, SizeLimitHoldsInsideABatch) {
    logDone();
    ASSERT_EQ(1, logInit(batchingHook));
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, 3, 1000));
    batchDepth = 0;
    logText(nullptr, 1, std::string(81, 'z').c_str()); // z, then a to n: 15 records of 100 bytes
    struct stat st;
    ASSERT_EQ(0, stat("srv-000.log", &st)) << "no rotation inside the batch";
    EXPECT_EQ(1000, st.st_size);
    ASSERT_EQ(0, stat("srv.log", &st));
    EXPECT_EQ(500, st.st_size);
    EXPECT_EQ(0u, readFile("srv.log").find("20260310 123456 1 " + std::string(81, 'j')));
    logDone();
    ASSERT_EQ(1, logInit(recordHook));
}

TEST_F(LogTest, StampedRotationOnRequest) {
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, 2, 0));
    logText(nullptr, 1, "first");
    fakeNow = at(2026, 3, 10, 13, 0, 0);
    logRotate();
    EXPECT_EQ("20260310 123456 1 first\n", readFile("srv-20260310-123456.log"));
    // Nothing written since the rotation: a second request renames nothing.
    logRotate();
    EXPECT_EQ((std::set<std::string>{"srv.log", "srv-20260310-123456.log"}), listFiles());
    EXPECT_EQ("", readFile("srv.log"));
}

// Two requests within one second: the second rotated file gets a number after the
// stamp instead of replacing the first.
TEST_F(LogTest, StampedRotationsInOneSecondKeepEveryFile) {
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, 2, 0));
    logText(nullptr, 1, "first");
    logRotate();
    logText(nullptr, 1, "second");
    logRotate();
    logText(nullptr, 1, "third");
    logRotate();
    EXPECT_EQ((std::set<std::string>{"srv.log", "srv-20260310-123456.log",
                                     "srv-20260310-123456-1.log", "srv-20260310-123456-2.log"}),
              listFiles());
    EXPECT_EQ("20260310 123456 1 first\n", readFile("srv-20260310-123456.log"));
    EXPECT_EQ("20260310 123456 1 second\n", readFile("srv-20260310-123456-1.log"));
    EXPECT_EQ("20260310 123456 1 third\n", readFile("srv-20260310-123456-2.log"));
    // Without an extension the number goes at the end.
    ASSERT_EQ(1, logSetup("plain", 0, 5, 2, 0));
    logText(nullptr, 1, "a");
    logRotate();
    logText(nullptr, 1, "b");
    logRotate();
    EXPECT_EQ("20260310 123456 1 b\n", readFile("plain-20260310-123456-1"));
}

TEST_F(LogTest, DailyRotationWithHistorySeven) {
    writeFile("server-20260302", "eight days old\n");
    writeFile("server-20260303", "seven days old\n");
    ASSERT_EQ(1, logSetup("server", 0, 5, 7, 0));
    fakeNow = at(2026, 3, 9, 23, 0, 0);
    logText(nullptr, 1, "yesterday");
    fakeNow = at(2026, 3, 10, 0, 30, 0);
    logText(nullptr, 1, "today");
    fakeNow = at(2026, 3, 10, 18, 0, 0);
    logText(nullptr, 1, "later today");
    EXPECT_EQ((std::set<std::string>{"server", "server-20260303", "server-20260309"}), listFiles());
    EXPECT_EQ("20260309 230000 1 yesterday\n", readFile("server-20260309"));
    EXPECT_EQ("20260310 003000 1 today\n20260310 180000 1 later today\n", readFile("server"));

    // After a restart the first record goes to the existing file whatever its date.
    logDone();
    ASSERT_EQ(1, logInit(nullptr));
    ASSERT_EQ(1, logSetup("server", 0, 5, 7, 0));
    fakeNow = at(2026, 3, 12, 8, 0, 0);
    logText(nullptr, 1, "after restart");
    EXPECT_EQ(
        "20260310 003000 1 today\n20260310 180000 1 later today\n20260312 080000 1 after restart\n",
        readFile("server"));
    // A clock that goes back a day is no new day.
    fakeNow = at(2026, 3, 11, 8, 0, 0);
    logText(nullptr, 1, "clock went back");
    EXPECT_FALSE(exists("server-20260312"));
    fakeNow = at(2026, 3, 13, 0, 0, 1);
    logText(nullptr, 1, "next day");
    EXPECT_EQ("20260313 000001 1 next day\n", readFile("server"));
    EXPECT_TRUE(exists("server-20260311")) << "renamed with the date of the previous record";
}

TEST_F(LogTest, RotateWithoutHistoryStartsEmptyFile) {
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, 0, 0));
    logText(nullptr, 1, "old");
    logRotate();
    EXPECT_EQ((std::set<std::string>{"srv.log"}), listFiles());
    EXPECT_EQ("", readFile("srv.log"));
    logText(nullptr, 1, "new");
    EXPECT_EQ("20260310 123456 1 new\n", readFile("srv.log"));
}

TEST_F(LogTest, RecordsOfThreadsAreNotInterleaved) {
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, 0, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                logPrintf(nullptr, 1, "t%d r%d first\nt%d r%d second", t, i, t, i);
        });
    for (auto& th : threads)
        th.join();
    std::istringstream in(readFile("srv.log"));
    std::string first, second;
    int records = 0;
    while (std::getline(in, first)) {
        ASSERT_TRUE(std::getline(in, second));
        std::string head = first.substr(0, first.size() - strlen(" first"));
        ASSERT_EQ(head + " second", second) << "record torn after " << records << " records";
        ++records;
    }
    EXPECT_EQ(800, records);
}

// Threads log while the log is rotated again and again: every record lands in exactly
// one file, and each thread's records stay in their order across the files.
TEST_F(LogTest, RotationLosesAndReordersNothing) {
    constexpr int kThreads = 4, kRecords = 3000, kRotations = 40;
    ASSERT_EQ(1, logSetup("srv.log", 0, 5, kRotations + 10, 1ull << 40));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i)
                logPrintf(nullptr, 1, "t%d %d", t, i);
        });
    for (int r = 0; r < kRotations; ++r) {
        logRotate();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& th : threads)
        th.join();
    logDone(); // nothing still waiting to be written
    std::string all;
    for (int n = kRotations + 9; n >= 0; --n) {
        char name[32];
        snprintf(name, sizeof name, "srv-%.3d.log", n);
        all += readFile(name);
    }
    all += readFile("srv.log");
    std::istringstream in(all);
    std::string line;
    int next[kThreads] = {};
    int lines = 0;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(2, sscanf(line.c_str(), "20260310 123456 1 t%d %d", &t, &i)) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(next[t], i) << "thread " << t << " out of order or lost";
        ++next[t];
        ++lines;
    }
    EXPECT_EQ(kThreads * kRecords, lines);
    ASSERT_EQ(1, logInit(recordHook)); // for TearDown
}

// The log file is a pipe of one page that a reader drains more slowly than four
// threads log, so a write of the pending records always waits for the reader and
// always finds more records pending when it is done. Every thread must still come
// back from its records: the one that happens to write for the others hands that
// work on instead of writing for as long as the others log (a main loop that logged
// once would otherwise stop there).
TEST_F(LogTest, EveryThreadGetsBackWhileOthersKeepLogging) {
    constexpr int kThreads = 4, kEnough = 10;
    ASSERT_EQ(0, mkfifo("slow.log", 0600));
    std::atomic<bool> stop{false};
    std::thread reader([&stop] {
        int fd = open("slow.log", O_RDONLY);
        if (fd < 0) return;
        fcntl(fd, F_SETPIPE_SZ, 4096);
        char buffer[1024]; // about 1 MB/s
        while (read(fd, buffer, sizeof buffer) > 0)
            if (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        close(fd);
    });
    ASSERT_EQ(1, logSetup("slow.log", 0, 5, 0, 0));
    std::atomic<int> done[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &stop, &done] {
            // 5000 records a second each, about 1.4 MB/s together.
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                logPrintf(nullptr, 1, "thread %d record %d with some text to fill the pipe", t,
                          done[t].load());
                done[t]++;
                next += std::chrono::microseconds(200);
                std::this_thread::sleep_until(next);
            }
        });
    // By now the pipe is full and some thread is writing for the others.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int before[kThreads];
    for (int t = 0; t < kThreads; ++t)
        before[t] = done[t].load();
    auto everyoneProgressed = [&] {
        for (int t = 0; t < kThreads; ++t)
            if (done[t].load() - before[t] < kEnough) return false;
        return true;
    };
    // A bound far beyond what a few batches take: the failure is a thread that
    // never comes back while the others log.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!everyoneProgressed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string counts;
    for (int t = 0; t < kThreads; ++t)
        counts += " " + std::to_string(done[t].load() - before[t]);
    bool progressed = everyoneProgressed();
    stop.store(true);
    for (auto& th : threads)
        th.join();
    logSetup(nullptr, 0, 5, 0, 0); // writes what is left, closes the pipe: the reader ends
    reader.join();
    hookCalls.clear();
    EXPECT_TRUE(progressed) << "records per thread after the pipe filled:" << counts;
}

} // namespace
