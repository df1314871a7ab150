// Tests of the data contexts: where a context spills (its own limit, the process
// limit, a chunk being read), the order and completeness of what is read back
// across chunk and file boundaries, the spill file's life, saving to a file, read
// errors, and writes and saves on a disk that runs full. A random model test
// compares every operation with a std::deque.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "server/context/context.h"
#include "tests/common/procstate.h"

namespace {

auto* const scratch = ::testing::AddGlobalTestEnvironment(new ScratchTmp);

// Queued data that no code under test computes: byte i of a stream.
char patternByte(uint64_t i) { return static_cast<char>((i * 131 + 7) & 0xFF); }

std::string pattern(uint64_t from, uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i)
        s[i] = patternByte(from + i);
    return s;
}

std::vector<std::string> spillFiles() {
    std::vector<std::string> out;
    for (const std::string& name : procstate::files(procstate::tmpDir()))
        if (name.size() == 12 && name.compare(8, 4, ".ctx") == 0) out.push_back(name);
    return out;
}

std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    return fd < 0 ? "(missing)" : procstate::readToEnd(fd);
}

// Reads everything through the pointer readers.
std::string drain(DataContext* c) {
    std::string out;
    uint32_t length = 0;
    while (const char* p = ctxReadPtr(c, &length)) {
        out.append(p, length);
        EXPECT_EQ(1, ctxConsume(c, length));
    }
    EXPECT_EQ(0u, length);
    return out;
}

class Context : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        ASSERT_EQ(1, ctxInit(CTX_DEFAULT_GLOBAL_LIMIT));
    }
    void TearDown() override {
        EXPECT_EQ(0u, ctxGlobalTotal()) << "resident bytes left counted";
        ctxSetGlobalLimit(CTX_DEFAULT_GLOBAL_LIMIT);
        ctxDone();
        LeakCheckedTest::TearDown();
    }
};

// Where the spill file appears: chunk sizes, the context's limit, the growth of
// chunks, and the clamping of sizes of 0 and of a maximum below the chunk size.
TEST_F(Context, SpillsWhenTheNextChunkWouldPassTheLimit) {
    struct Case {
        uint32_t chunk, maxChunk, limit;
        uint64_t inMemory; // the most bytes written without a spill file
    } cases[] = {
        {256, 256, 1000, 768},  // the third chunk full: 768 + 256 > 1000
        {256, 256, 1024, 1024}, // exactly at the limit
        {256, 256, 0, 256},     // the first chunk is always in memory
        {100, 400, 1000, 700},  // 100 + 200 + 400; a fourth of 400 passes
        {0, 0, 0, 4096},        // a chunk size of 0 is the default
        {512, 10, 1024, 1024},  // the maximum is raised to the chunk size
        {1, 1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "chunk " << c.chunk << " max " << c.maxChunk << " limit " << c.limit);
        DataContext* ctx = ctxCreate(c.chunk, c.maxChunk, c.limit);
        ASSERT_NE(nullptr, ctx);
        for (uint64_t i = 0; i < c.inMemory; ++i) {
            char b = patternByte(i);
            ASSERT_EQ(1, ctxWrite(ctx, 1, &b));
        }
        EXPECT_TRUE(spillFiles().empty()) << "spilled before " << c.inMemory << " bytes";
        EXPECT_EQ(c.inMemory, ctxGlobalTotal());
        std::string more = pattern(c.inMemory, 3 * c.inMemory + 1);
        ASSERT_EQ(1, ctxWrite(ctx, static_cast<int>(more.size()), more.data()));
        EXPECT_EQ(1u, spillFiles().size()) << "no spill file after " << c.inMemory + 1;
        EXPECT_EQ(4 * c.inMemory + 1, ctxSize(ctx));
        EXPECT_LT(ctxGlobalTotal(), 4 * c.inMemory + 1) << "spilled bytes count as resident";
        EXPECT_EQ(pattern(0, 4 * c.inMemory + 1), drain(ctx));
        EXPECT_TRUE(spillFiles().empty()) << "the file outlived the last byte";
        EXPECT_EQ(0u, ctxSize(ctx));
        ctxDestroy(ctx);
    }
}

// Scripts of writes ("w N") and reads ("r N") on a context of 256-byte chunks and a
// limit of 256, with the spill state wanted after each step.
TEST_F(Context, ChunkBeingReadIsNotSpilledAndEmptyQueuesStartOver) {
    struct Step {
        char op;
        uint32_t n;
        bool spilled;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a chunk being read gets a new chunk",
         {{'w', 256, false}, {'r', 10, false}, {'w', 1, false}, {'w', 255, false}, {'w', 1, true}}},
        {"a chunk read to its end starts over",
         {{'w', 256, false}, {'r', 256, false}, {'w', 256, false}, {'w', 1, true}}},
        {"reading to the end deletes the file, writing starts in memory",
         {{'w', 600, true}, {'r', 600, false}, {'w', 256, false}, {'w', 1, true}}},
        {"reading the write chunk in place",
         {{'w', 300, true}, {'r', 299, true}, {'w', 300, true}, {'r', 301, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataContext* ctx = ctxCreate(256, 256, 256);
        uint64_t written = 0, read = 0;
        for (const Step& s : c.steps) {
            if (s.op == 'w') {
                std::string data = pattern(written, s.n);
                ASSERT_EQ(1, ctxWrite(ctx, static_cast<int>(s.n), data.data()));
                written += s.n;
            } else {
                std::string got(s.n, '\0');
                ASSERT_EQ(s.n, ctxRead(ctx, s.n, got.data()));
                EXPECT_EQ(pattern(read, s.n), got);
                read += s.n;
            }
            EXPECT_EQ(s.spilled, spillFiles().size() == 1) << "after " << s.op << " " << s.n;
            EXPECT_EQ(written - read, ctxSize(ctx));
        }
        EXPECT_EQ(pattern(read, written - read), drain(ctx));
        ctxDestroy(ctx);
    }
}

// A process total above the limit makes a context spill at its first full chunk,
// whatever its own limit; bytes already in a spill file do not count.
TEST_F(Context, ProcessLimitCountsResidentBytesOnly) {
    struct Case {
        const char* name;
        uint64_t globalLimit;
        uint32_t otherLimit; // memory limit of a context that holds 100000 bytes
        bool spills;         // a second context with room of its own
    } cases[] = {
        {"total below the limit", 200000, 1u << 20, false},
        {"total above the limit", 50000, 1u << 20, true},
        {"total above, but spilled", 50000, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctxSetGlobalLimit(c.globalLimit);
        DataContext* other = ctxCreate(4096, 4096, c.otherLimit);
        std::string big = pattern(0, 100000);
        ASSERT_EQ(1, ctxWrite(other, static_cast<int>(big.size()), big.data()));
        size_t filesBefore = spillFiles().size();
        DataContext* ctx = ctxCreate(256, 256, 1u << 20);
        std::string data = pattern(0, 257);
        ASSERT_EQ(1, ctxWrite(ctx, 256, data.data()));
        EXPECT_EQ(filesBefore, spillFiles().size()) << "the first chunk is always in memory";
        ASSERT_EQ(1, ctxWrite(ctx, 1, data.data() + 256));
        EXPECT_EQ(c.spills, spillFiles().size() == filesBefore + 1);
        EXPECT_EQ(data, drain(ctx));
        EXPECT_EQ(big, drain(other));
        ctxDestroy(ctx);
        ctxDestroy(other);
    }
}

// Reads of every size across chunk, file and write-chunk boundaries return the
// stream in order; the pointer readers never offer an empty run.
TEST_F(Context, ReadsAcrossChunkAndFileBoundaries) {
    struct Case {
        uint32_t chunk, maxChunk, limit, total;
        std::vector<uint32_t> reads; // repeated until the queue is empty
    } cases[] = {
        {256, 256, 1000, 2000, {1}},        {256, 256, 1000, 2000, {255, 2, 513}},
        {16, 64, 100, 5000, {7, 64, 1000}}, {4096, 65536, 1u << 20, 3u << 20, {8192, 1}},
        {4096, 65536, 0, 300000, {65536}},  {1, 7, 5, 999, {3, 11}},
        {256, 256, 1000, 2000, {4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << "/" << c.maxChunk << " limit "
                                        << c.limit << " total " << c.total);
        DataContext* ctx = ctxCreate(c.chunk, c.maxChunk, c.limit);
        std::string data = pattern(0, c.total);
        for (uint32_t at = 0; at < c.total; at += 8192) {
            int n = static_cast<int>(std::min<uint32_t>(8192, c.total - at));
            ASSERT_EQ(1, ctxWrite(ctx, n, data.data() + at));
        }
        std::string got;
        for (size_t i = 0; ctxSize(ctx) != 0; ++i) {
            uint32_t n = c.reads[i % c.reads.size()];
            std::string part(n, '\0');
            uint32_t moved = ctxRead(ctx, n, part.data());
            ASSERT_GT(moved, 0u);
            got.append(part, 0, moved);
        }
        EXPECT_TRUE(got == data) << "read back " << got.size() << " bytes differ";
        ctxDestroy(ctx);
    }
}

TEST_F(Context, SmallCallsAndNone) {
    uint32_t length = 99;
    EXPECT_EQ(0u, ctxSize(nullptr));
    ctxDestroy(nullptr);
    EXPECT_EQ(nullptr, ctxReadPtr(nullptr, &length));
    EXPECT_EQ(0u, length);
    length = 99;
    EXPECT_EQ(nullptr, ctxWritePtr(nullptr, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0, ctxWrite(nullptr, 1, "x"));
    EXPECT_EQ(0u, ctxRead(nullptr, 1, nullptr));
    EXPECT_EQ(0, ctxCommit(nullptr, 1));
    EXPECT_EQ(0, ctxConsume(nullptr, 1));
    EXPECT_EQ(0, ctxSaveFile(nullptr, 1, "x"));

    DataContext* ctx = ctxCreate(8, 8, 64);
    EXPECT_EQ(nullptr, ctxReadPtr(ctx, &length)) << "empty";
    EXPECT_EQ(1, ctxConsume(ctx, 0));
    EXPECT_EQ(0, ctxConsume(ctx, 1));
    EXPECT_EQ(0, ctxWrite(ctx, -2, "x"));
    EXPECT_EQ(0, ctxWrite(ctx, 3, nullptr));
    EXPECT_EQ(0, ctxWrite(ctx, -1, nullptr));
    EXPECT_EQ(1, ctxWrite(ctx, 0, nullptr));
    EXPECT_EQ(1, ctxWrite(ctx, -1, "hello world"));
    EXPECT_EQ(11u, ctxSize(ctx));

    char* space = ctxWritePtr(ctx, &length);
    ASSERT_NE(nullptr, space);
    EXPECT_EQ(5u, length) << "the second chunk of 8 holds 3";
    EXPECT_EQ(0, ctxCommit(ctx, length + 1));
    memcpy(space, "!?", 2);
    EXPECT_EQ(1, ctxCommit(ctx, 2));

    const char* run = ctxReadPtr(ctx, &length);
    ASSERT_NE(nullptr, run);
    EXPECT_EQ("hello wo", std::string(run, length));
    EXPECT_EQ(0, ctxConsume(ctx, length + 1));
    EXPECT_EQ(1, ctxConsume(ctx, 3));
    EXPECT_EQ(4u, ctxRead(ctx, 4, nullptr)) << "dropped, not copied";
    char rest[16] = {};
    EXPECT_EQ(6u, ctxRead(ctx, sizeof rest, rest));
    EXPECT_STREQ("orld!?", rest);
    EXPECT_EQ(0u, ctxRead(ctx, 5, nullptr));
    ctxDestroy(ctx);

    ctxDone();
    EXPECT_EQ(nullptr, ctxCreate(8, 8, 8)) << "before ctxInit";
    ASSERT_EQ(1, ctxInit(CTX_DEFAULT_GLOBAL_LIMIT));
}

// Space offered by ctxWritePtr stays valid while the queue is read, also when the
// read empties the queue and deletes the spill file.
TEST_F(Context, WriteSpaceSurvivesReads) {
    DataContext* ctx = ctxCreate(16, 16, 16);
    std::string data = pattern(0, 40);
    ASSERT_EQ(1, ctxWrite(ctx, 40, data.data()));
    ASSERT_EQ(1u, spillFiles().size());
    uint32_t room = 0;
    char* space = ctxWritePtr(ctx, &room);
    ASSERT_NE(nullptr, space);
    ASSERT_GE(room, 4u);
    EXPECT_EQ(data, drain(ctx));
    EXPECT_TRUE(spillFiles().empty());
    memcpy(space, "tail", 4);
    ASSERT_EQ(1, ctxCommit(ctx, 4));
    EXPECT_EQ("tail", drain(ctx));
    ctxDestroy(ctx);
}

TEST_F(Context, AppendMovesRunByRun) {
    struct Case {
        uint32_t total;
        uint64_t count;
        uint64_t moved;
    } cases[] = {
        {0, 10, 0}, {5000, 0, 0}, {5000, 1234, 1234}, {5000, 5000, 5000}, {5000, ~0ull, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << " bytes, count " << c.count);
        DataContext* from = ctxCreate(64, 64, 1000); // spills
        DataContext* to = ctxCreate(100, 100, 300);  // spills too
        ASSERT_EQ(1, ctxWrite(to, 3, "to:"));
        std::string data = pattern(0, c.total);
        ASSERT_EQ(1, ctxWrite(from, static_cast<int>(c.total), data.data()));
        EXPECT_EQ(1, ctxAppend(to, from, c.count));
        EXPECT_EQ(c.total - c.moved, ctxSize(from));
        EXPECT_EQ("to:" + data.substr(0, c.moved), drain(to));
        EXPECT_EQ(data.substr(c.moved), drain(from));
        ctxDestroy(from);
        ctxDestroy(to);
    }
    DataContext* one = ctxCreate(8, 8, 8);
    EXPECT_EQ(0, ctxAppend(one, one, 1));
    EXPECT_EQ(0, ctxAppend(nullptr, one, 1));
    EXPECT_EQ(0, ctxAppend(one, nullptr, 1));
    ctxDestroy(one);
}

TEST_F(Context, SaveFileWritesAndThenConsumes) {
    struct Case {
        const char* name;
        uint32_t limit; // 0: the data spills
        uint64_t count;
        uint64_t saved;
    } cases[] = {
        {"all ones saves all", 1u << 20, ~0ull, 3000},
        {"more than the size saves all", 1u << 20, 5000, 3000},
        {"a part", 1u << 20, 1000, 1000},
        {"nothing: an empty file", 1u << 20, 0, 0},
        {"a spilled context whole", 0, ~0ull, 3000},
        {"a spilled context in part", 0, 2900, 2900},
    };
    const std::string dir = procstate::tmpDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataContext* ctx = ctxCreate(256, 256, c.limit);
        std::string full = pattern(0, 3500);
        ASSERT_EQ(1, ctxWrite(ctx, 2000, full.data()));
        ASSERT_EQ(500u, ctxRead(ctx, 500, nullptr));
        ASSERT_EQ(1, ctxWrite(ctx, 1500, full.data() + 2000));
        const std::string data = full.substr(500);
        uint32_t length;
        ASSERT_NE(nullptr, ctxReadPtr(ctx, &length)); // a spilled context refills a chunk
        ASSERT_EQ(1, ctxSaveFile(ctx, c.count, (dir + "/save-??????.eml").c_str()));
        std::vector<std::string> saved;
        for (const std::string& name : procstate::files(dir))
            if (name.rfind("save-", 0) == 0) saved.push_back(name);
        ASSERT_EQ(1u, saved.size());
        std::string path = dir + "/" + saved[0];
        EXPECT_TRUE(readFile(path) == data.substr(0, c.saved)) << "saved content differs";
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        unlink(path.c_str());
        EXPECT_EQ(3000 - c.saved, ctxSize(ctx));
        EXPECT_EQ(data.substr(c.saved), drain(ctx));
        ctxDestroy(ctx);
    }
}

// A save that cannot create its file leaves the context as it was.
TEST_F(Context, SaveFileRefusals) {
    const std::string dir = procstate::tmpDir();
    const std::string taken = dir + "/taken.eml";
    int fd = open(taken.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"a name without ? that exists", taken},
        {"a directory that does not exist", dir + "/missing/x-????"},
        {"a symbolic link is never followed", dir + "/link"},
    };
    ASSERT_EQ(0, symlink((dir + "/target").c_str(), (dir + "/link").c_str()));
    DataContext* ctx = ctxCreate(64, 64, 100);
    std::string data = pattern(0, 500);
    ASSERT_EQ(1, ctxWrite(ctx, 500, data.data()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, ctxSaveFile(ctx, ~0ull, c.path.c_str()));
        EXPECT_EQ(500u, ctxSize(ctx));
    }
    EXPECT_NE(0, access((dir + "/target").c_str(), F_OK)) << "the link's target was created";
    EXPECT_EQ(data, drain(ctx));
    ctxDestroy(ctx);
    unlink(taken.c_str());
    unlink((dir + "/link").c_str());
}

// A spill file that lost its bytes: what was in memory is still read, then the
// context offers nothing, for good, and every writer and saver fails.
TEST_F(Context, ReadErrorsAreSticky) {
    DataContext* ctx = ctxCreate(64, 64, 128);
    std::string data = pattern(0, 1000);
    ASSERT_EQ(1, ctxWrite(ctx, 1000, data.data()));
    std::vector<std::string> files = spillFiles();
    ASSERT_EQ(1u, files.size());
    ASSERT_EQ(0, truncate((procstate::tmpDir() + "/" + files[0]).c_str(), 0));
    std::string got = drain(ctx);
    EXPECT_EQ(data.substr(0, got.size()), got);
    EXPECT_LT(got.size(), data.size());
    EXPECT_EQ(data.size() - got.size(), ctxSize(ctx));
    uint32_t length = 7;
    EXPECT_EQ(nullptr, ctxReadPtr(ctx, &length));
    EXPECT_EQ(0u, length);
    char buffer[8];
    EXPECT_EQ(0u, ctxRead(ctx, sizeof buffer, buffer));
    EXPECT_EQ(0u, ctxRead(ctx, 8, nullptr));
    EXPECT_EQ(0, ctxWrite(ctx, 1, "x"));
    EXPECT_EQ(0, ctxSaveFile(ctx, ~0ull, (procstate::tmpDir() + "/broken-????").c_str()));
    DataContext* other = ctxCreate(64, 64, 128);
    EXPECT_EQ(0, ctxAppend(other, ctx, 10));
    EXPECT_EQ(0u, ctxSize(other));
    ctxDestroy(other);
    ctxDestroy(ctx);
    EXPECT_TRUE(spillFiles().empty());
}

TEST_F(Context, DestroyAndShutdownDeleteSpillFiles) {
    DataContext* ctx = ctxCreate(64, 64, 64);
    ASSERT_EQ(1, ctxWrite(ctx, 500, pattern(0, 500).data()));
    ASSERT_EQ(1u, spillFiles().size());
    ctxDestroy(ctx);
    EXPECT_TRUE(spillFiles().empty());

    // A context a module never destroyed: the shutdown removes its file.
    DataContext* leaked = ctxCreate(64, 64, 64);
    ASSERT_EQ(1, ctxWrite(leaked, 500, pattern(0, 500).data()));
    ASSERT_EQ(1u, spillFiles().size());
    ctxDone();
    EXPECT_TRUE(spillFiles().empty());
    ctxDestroy(leaked); // the memory is freed here only for the leak checker
    ASSERT_EQ(1, ctxInit(CTX_DEFAULT_GLOBAL_LIMIT));
}

// ---- a disk that runs full ------------------------------------------------------

// Runs check in a child whose TMP holds at most 64 KiB: a tmpfs of that size
// mounted over TMP in a mount namespace of its own where the system lets us, else
// a file size limit of 64 KiB (the write then fails with EFBIG, as SIGXFSZ is
// ignored as in the server). check returns "" or what went wrong.
template <typename Check>
void onFullDisk(Check check) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string how = "tmpfs";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tavfull", procstate::tmpDir().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            how = "RLIMIT_FSIZE";
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {65536, 65536};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) how = "nothing";
        }
        std::string result = how + ": " + check();
        ssize_t n = write(fds[1], result.data(), result.size());
        _exit(n < 0 ? 2 : 0);
    }
    close(fds[1]);
    std::string result = procstate::readToEnd(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    size_t colon = result.find(": ");
    ASSERT_NE(std::string::npos, colon) << result;
    EXPECT_EQ("", result.substr(colon + 2)) << "with " << result.substr(0, colon);
}

std::string readBack(DataContext* ctx, const std::string& want) {
    std::string got;
    uint32_t length;
    while (const char* p = ctxReadPtr(ctx, &length)) {
        got.append(p, length);
        ctxConsume(ctx, length);
    }
    return got == want ? ""
                       : "read back " + std::to_string(got.size()) + " bytes, wanted " +
                             std::to_string(want.size()) + " or other bytes; ";
}

TEST_F(Context, FullDiskStopsWritesWithTheBytesSoFarKept) {
    onFullDisk([] {
        std::string problems;
        // Chunks of 3000 bytes: the append that meets the end of the disk is partial.
        DataContext* ctx = ctxCreate(3000, 3000, 6000);
        std::string data = pattern(0, 200000);
        uint64_t accepted = 0;
        for (int i = 0; i < 200; ++i) {
            uint64_t before = ctxSize(ctx);
            if (!ctxWrite(ctx, 1000, data.data() + accepted)) {
                accepted = ctxSize(ctx);
                if (accepted < before) problems += "a failed write lost bytes; ";
                break;
            }
            accepted += 1000;
        }
        if (accepted >= 200000) problems += "no write failed; ";
        if (accepted <= 6000) problems += "the first spill failed; ";
        if (ctxWrite(ctx, 1000, data.data() + accepted)) problems += "the disk had room again; ";
        if (ctxSize(ctx) != accepted) problems += "a second failure changed the size; ";
        problems += readBack(ctx, data.substr(0, accepted));
        if (!spillFiles().empty()) problems += "the spill file outlived the data; ";
        // With the file gone there is room again.
        if (!ctxWrite(ctx, 20000, data.data())) problems += "no write after the file went; ";
        problems += readBack(ctx, data.substr(0, 20000));
        ctxDestroy(ctx);
        return problems;
    });
}

TEST_F(Context, FullDiskFailsSavesAndKeepsTheData) {
    onFullDisk([] {
        std::string problems;
        const std::string dir = procstate::tmpDir();
        struct Case {
            const char* name;
            uint32_t limit;
            uint32_t size;
        } cases[] = {
            {"in memory", 1u << 20, 100000},
            {"spilled", 40000, 80000}, // 32 KiB in memory, the rest in the file
        };
        for (const Case& c : cases) {
            DataContext* ctx = ctxCreate(4096, 4096, c.limit);
            std::string data = pattern(0, c.size);
            if (!ctxWrite(ctx, static_cast<int>(c.size), data.data()))
                problems += std::string(c.name) + ": the write failed; ";
            if (ctxSaveFile(ctx, ~0ull, (dir + "/save-????").c_str()))
                problems += std::string(c.name) + ": the save succeeded; ";
            for (const std::string& name : procstate::files(dir))
                if (name.rfind("save-", 0) == 0) problems += "left " + name + "; ";
            if (ctxSize(ctx) != c.size) problems += std::string(c.name) + ": size changed; ";
            problems += readBack(ctx, data);
            ctxDestroy(ctx);
        }
        return problems;
    });
}

// ---- model --------------------------------------------------------------------

// Random interleavings of every operation on two contexts with tiny chunks and
// limits, against two deques; sizes and bytes must agree after every step.
TEST_F(Context, RandomOperationsMatchAQueue) {
    const std::string dir = procstate::tmpDir();
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        auto pick = [&](uint32_t lo, uint32_t hi) {
            return std::uniform_int_distribution<uint32_t>(lo, hi)(random);
        };
        DataContext* ctx[2];
        std::deque<char> model[2];
        for (DataContext*& c : ctx)
            c = ctxCreate(pick(1, 7), pick(1, 7), pick(0, 1) ? pick(0, 64) : 1u << 20);
        uint64_t serial = 0;
        auto expectFront = [&](int i, const char* p, uint32_t n) {
            for (uint32_t k = 0; k < n; ++k)
                if (p[k] != model[i][k]) return false;
            return true;
        };
        for (int step = 0; step < 400; ++step) {
            int i = static_cast<int>(pick(0, 1));
            DataContext* c = ctx[i];
            std::deque<char>& m = model[i];
            switch (pick(0, 8)) {
            case 0:
            case 1: { // ctxWrite
                uint32_t n = pick(0, 30);
                std::string data = pattern(serial, n);
                serial += n;
                ASSERT_EQ(1, ctxWrite(c, static_cast<int>(n), data.data()));
                m.insert(m.end(), data.begin(), data.end());
                break;
            }
            case 2: { // write space, then maybe reads, then the commit
                uint32_t room = 0;
                char* p = ctxWritePtr(c, &room);
                ASSERT_NE(nullptr, p);
                ASSERT_GT(room, 0u);
                uint32_t n = pick(0, room);
                std::string data = pattern(serial, n);
                serial += n;
                memcpy(p, data.data(), n);
                if (pick(0, 1) && !m.empty()) {
                    uint32_t k = pick(1, static_cast<uint32_t>(std::min<size_t>(m.size(), 5)));
                    ASSERT_EQ(k, ctxRead(c, k, nullptr));
                    m.erase(m.begin(), m.begin() + k);
                }
                ASSERT_EQ(0, ctxCommit(c, room + 1));
                ASSERT_EQ(1, ctxCommit(c, n));
                m.insert(m.end(), data.begin(), data.end());
                break;
            }
            case 3: { // pointer reader
                uint32_t length = 0;
                const char* p = ctxReadPtr(c, &length);
                if (m.empty()) {
                    ASSERT_EQ(nullptr, p);
                    break;
                }
                ASSERT_NE(nullptr, p);
                ASSERT_GT(length, 0u);
                ASSERT_LE(length, m.size());
                ASSERT_TRUE(expectFront(i, p, length)) << "run of " << length << " differs";
                uint32_t n = pick(0, length);
                ASSERT_EQ(0, ctxConsume(c, length + 1));
                ASSERT_EQ(1, ctxConsume(c, n));
                m.erase(m.begin(), m.begin() + n);
                break;
            }
            case 4: { // copy out
                uint32_t n = pick(0, 40);
                std::string got(n, '\0');
                uint32_t moved = ctxRead(c, n, got.data());
                ASSERT_EQ(std::min<size_t>(n, m.size()), moved);
                ASSERT_TRUE(expectFront(i, got.data(), moved));
                m.erase(m.begin(), m.begin() + moved);
                break;
            }
            case 5: { // drop
                uint32_t n = pick(0, 40);
                uint32_t moved = ctxRead(c, n, nullptr);
                ASSERT_EQ(std::min<size_t>(n, m.size()), moved);
                m.erase(m.begin(), m.begin() + moved);
                break;
            }
            case 6:
            case 7: { // append into the other context
                uint64_t count = pick(0, 1) ? pick(0, 50) : ~0ull;
                uint64_t moved = std::min<uint64_t>(count, m.size());
                ASSERT_EQ(1, ctxAppend(ctx[1 - i], c, count));
                model[1 - i].insert(model[1 - i].end(), m.begin(), m.begin() + moved);
                m.erase(m.begin(), m.begin() + moved);
                break;
            }
            case 8: { // save now and then
                if (pick(0, 9) != 0) break;
                uint64_t count = pick(0, 60);
                uint64_t saved = std::min<uint64_t>(count, m.size());
                std::string path = dir + "/model-save";
                ASSERT_EQ(1, ctxSaveFile(c, count, path.c_str()));
                std::string got = readFile(path);
                unlink(path.c_str());
                ASSERT_EQ(std::string(m.begin(), m.begin() + saved), got);
                m.erase(m.begin(), m.begin() + saved);
                break;
            }
            }
            ASSERT_EQ(m.size(), ctxSize(c)) << "step " << step;
        }
        for (int i = 0; i < 2; ++i) {
            std::string got = drain(ctx[i]);
            EXPECT_EQ(std::string(model[i].begin(), model[i].end()), got);
            ctxDestroy(ctx[i]);
        }
    }
}

} // namespace
