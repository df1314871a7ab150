// Tests of the external program runner with real programs (/bin/sh, bash, cat,
// head, sleep, env, ls): how the command line is built and quoted, the
// interpreter and the environment, reads and writes at the end of a child and at
// the wait limit, large data both ways, closing running children and the
// escalation, and what a child inherits. After every test no child, zombie or
// descriptor may be left (/proc).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "server/extprog/extprog.h"
#include "tavelin/epquote.h"
#include "tests/common/procstate.h"

namespace {

auto* const scratch = ::testing::AddGlobalTestEnvironment(new ScratchTmp);

std::mutex linesLock;
std::vector<std::string> lines;

// Records "prefix line": the prefix holds the level and the facility.
void hook(int prefixLength, const char* prefix, int lineLength, const char* line) {
    std::lock_guard<std::mutex> lock(linesLock);
    lines.emplace_back(std::string(prefix, static_cast<size_t>(prefixLength)) +
                       std::string(line, static_cast<size_t>(lineLength)));
}

// Waits up to 10 s for a log line holding text; the line, or "" after the wait.
std::string waitForLine(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> lock(linesLock);
            for (const std::string& line : lines)
                if (line.find(text) != std::string::npos) return line;
        }
        usleep(10000);
    }
    return "";
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && line[close + 2] == 'Z';
}

// An argument list of texts, for epRun.
struct Args {
    ArgList list{};
    Args(std::initializer_list<std::string> texts) {
        for (const std::string& t : texts)
            epAddArg(&list, t.c_str());
    }
    ~Args() { epFreeArgs(&list); }
    char* const* items() const { return list.items; }
};

std::string quoted(const std::string& text) {
    std::string out(epQuoteArg(text.c_str(), nullptr, 0) + 1, '\0');
    epQuoteArg(text.c_str(), out.data(), out.size());
    out.pop_back();
    return out;
}

// Everything the child writes until it ends; its handle closed.
std::string readAll(ExtProg* p) {
    std::string out;
    char buffer[65536];
    for (int zeros = 0; zeros < 200;) {
        int n = epRead(p, sizeof buffer, buffer);
        if (n < 0) break;
        if (n == 0)
            ++zeros;
        else
            out.append(buffer, static_cast<size_t>(n));
    }
    epClose(p);
    return out;
}

std::string run(char* const* arguments, char* const* environment = nullptr) {
    ExtProg* p = epRun(arguments, environment);
    if (p == nullptr) return "(not started)";
    return readAll(p);
}

class ExtProgTest : public LeakCheckedTest {
protected:
    static void SetUpTestSuite() {
        logInit(hook);
        logSetup(nullptr, 0, 5, 0, 0);
        // As in the server: a write to a pipe without a reader fails with EPIPE.
        signal(SIGPIPE, SIG_IGN);
    }
    void SetUp() override {
        unsetenv("COMSPEC");
        LeakCheckedTest::SetUp();
        ASSERT_EQ(1, epInit());
    }
    void TearDown() override {
        epSetWaitLimit(EP_DEFAULT_WAIT_LIMIT);
        epSetGracePeriod(0);
        epDone();
        LeakCheckedTest::TearDown();
    }
};

TEST_F(ExtProgTest, ArgListGrowsAndStaysTerminated) {
    ArgList list{};
    EXPECT_EQ(0, epAddArg(&list, nullptr));
    EXPECT_EQ(0, epAddArg(nullptr, "x"));
    EXPECT_EQ(nullptr, list.items);
    for (uint32_t i = 1; i <= 40; ++i) {
        std::string text = "arg" + std::to_string(i);
        ASSERT_EQ(1, epAddArg(&list, text.c_str()));
        ASSERT_EQ(i, list.count);
        EXPECT_EQ(nullptr, list.items[i]) << "after " << i;
        EXPECT_EQ(text, list.items[i - 1]);
        EXPECT_NE(text.c_str(), list.items[i - 1]) << "a copy";
    }
    epFreeArgs(&list);
    EXPECT_EQ(40u, list.count) << "the fields keep their values";
    ArgList empty{};
    epFreeArgs(&empty);
    epFreeArgs(nullptr);
}

TEST_F(ExtProgTest, SmallCallsAndNone) {
    uint32_t pid = 77;
    EXPECT_EQ(0, epPid(nullptr, &pid));
    EXPECT_EQ(77u, pid);
    char buffer[4];
    EXPECT_EQ(-1, epRead(nullptr, sizeof buffer, buffer));
    EXPECT_EQ(-1, epWrite(nullptr, 1, "x"));
    epClose(nullptr);

    Args args{"exec cat"};
    ExtProg* p = epRun(args.items(), nullptr);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, epPid(p, &pid));
    EXPECT_FALSE(processGone(static_cast<pid_t>(pid)));
    EXPECT_EQ(-1, epRead(p, -1, buffer));
    EXPECT_EQ(-1, epWrite(p, -1, "x"));
    EXPECT_EQ(0, epWrite(p, 0, nullptr));
    EXPECT_EQ(0, epRead(p, 0, buffer)) << "running";
    EXPECT_EQ(3, epWrite(p, 3, "abc"));
    std::string got;
    while (got.size() < 3) {
        int n = epRead(p, sizeof buffer, buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ("abc", got);
    epClose(p);

    epDone();
    EXPECT_EQ(nullptr, epRun(args.items(), nullptr)) << "before epInit";
    ASSERT_EQ(1, epInit());
}

// The arguments become one command line, joined by single spaces: shell syntax in
// them runs, unless they went through the quoting helper.
TEST_F(ExtProgTest, ArgumentsAreJoinedIntoOneCommandLine) {
    const std::string show = "printf '[%s]'";
    struct Case {
        std::vector<std::string> args;
        const char* want;
    } cases[] = {
        {{}, ""},
        {{show, "a", "b c"}, "[a][b][c]"},
        {{show, "a  b"}, "[a][b]"},
        {{"echo", "$((1+2))"}, "3\n"},
        {{"echo a;", "echo b"}, "a\nb\n"},
        {{show, quoted("b c"), quoted("it's"), quoted("a;b"), quoted("$(echo no)"), quoted("x\ny"),
          quoted("`id`"), quoted(""), quoted("\"q\" \\n")},
         "[b c][it's][a;b][$(echo no)][x\ny][`id`][][\"q\" \\n]"},
    };
    for (const Case& c : cases) {
        ArgList list{};
        for (const std::string& a : c.args)
            ASSERT_EQ(1, epAddArg(&list, a.c_str()));
        EXPECT_EQ(c.want, run(list.items)) << (c.args.empty() ? "(none)" : c.args.back());
        epFreeArgs(&list);
    }
    // The helper that quotes into the list through the service table.
    ServiceTable table{};
    table.memAlloc = malloc;
    table.memFree = free;
    table.epAddArg = epAddArg;
    ArgList list{};
    ASSERT_EQ(1, epAddArg(&list, show.c_str()));
    ASSERT_EQ(1, epAddQuotedArg(&table, &list, "rm -rf ~; $(reboot)"));
    EXPECT_EQ("[rm -rf ~; $(reboot)]", run(list.items));
    epFreeArgs(&list);
    EXPECT_EQ("", run(nullptr)) << "no array at all";
}

TEST_F(ExtProgTest, InterpreterIsComspecOrBinSh) {
    struct Case {
        const char* comspec; // none: unset
        const char* want;
    } cases[] = {
        {nullptr, "/bin/sh\n"},
        {"", "/bin/sh\n"},
        {"/bin/bash", "/bin/bash\n"},
        {"bash", "bash\n"},
    };
    Args args{"echo \"$0\""};
    for (const Case& c : cases) {
        if (c.comspec != nullptr)
            setenv("COMSPEC", c.comspec, 1);
        else
            unsetenv("COMSPEC");
        EXPECT_EQ(c.want, run(args.items())) << (c.comspec ? c.comspec : "(unset)");
    }
    setenv("COMSPEC", "/nonexistent/shell", 1);
    Args failing{"echo", "a\nb"};
    EXPECT_EQ(nullptr, epRun(failing.items(), nullptr));
    unsetenv("COMSPEC");
    std::string line = waitForLine("Failed to run /nonexistent/shell");
    EXPECT_NE(std::string::npos, line.find("2 MAIN.EP")) << line;
    EXPECT_NE(std::string::npos, line.find("Failed to run /nonexistent/shell -c echo a?b")) << line;
}

TEST_F(ExtProgTest, EnvironmentIsTheServersOrTheGivenOne) {
    setenv("TAVTEST_MARK", "inherited", 1);
    Args show{"/usr/bin/env -u PWD | sort"};
    std::string all = run(show.items());
    EXPECT_NE(std::string::npos, all.find("TAVTEST_MARK=inherited\n")) << all;
    EXPECT_NE(std::string::npos, all.find("PATH=")) << all;

    char* empty[] = {nullptr};
    EXPECT_EQ("", run(show.items(), empty));
    char a[] = "A=1", b[] = "B=two words";
    char* given[] = {a, b, nullptr};
    EXPECT_EQ("A=1\nB=two words\n", run(show.items(), given));
    unsetenv("TAVTEST_MARK");
}

// A child that closed its output but runs on: 0 (after a short wait, so a loop
// does not spin), then -1 once it ended.
TEST_F(ExtProgTest, ReadAfterTheOutputClosed) {
    Args args{"exec >&-; sleep 1"};
    ExtProg* p = epRun(args.items(), nullptr);
    ASSERT_NE(nullptr, p);
    char buffer[16];
    int calls = 0, result;
    while ((result = epRead(p, sizeof buffer, buffer)) == 0 && calls < 1000)
        ++calls;
    EXPECT_EQ(-1, result);
    EXPECT_GE(calls, 1) << "the child was running";
    EXPECT_LT(calls, 100) << "the reader spun";
    EXPECT_EQ(-1, epRead(p, sizeof buffer, buffer));
    epClose(p);
}

TEST_F(ExtProgTest, ReadsAndWritesWaitAtMostTheLimit) {
    epSetWaitLimit(300);
    Args args{"exec sleep 30"};
    ExtProg* p = epRun(args.items(), nullptr);
    ASSERT_NE(nullptr, p);
    char buffer[16];
    EXPECT_EQ(0, epRead(p, sizeof buffer, buffer)) << "nothing read, the child runs";
    std::string big(1 << 20, 'x');
    EXPECT_EQ(-1, epWrite(p, static_cast<int>(big.size()), big.data())) << "the pipe stays full";
    uint32_t pid = 0;
    epPid(p, &pid);
    epClose(p);
    std::string line = waitForLine("Process " + std::to_string(pid) + " ended");
    EXPECT_NE(std::string::npos, line.find("ended by signal 2")) << line;
}

// The limit bounds a wait without progress, not a whole transfer: a child that
// takes its input slowly but steadily is written to for longer than the limit.
TEST_F(ExtProgTest, SlowReaderIsNotTimedOut) {
    epSetWaitLimit(500);
    Args args{"i=0; while [ $i -lt 16 ]; do head -c 16384 >/dev/null; sleep 0.1; i=$((i+1)); "
              "done; echo done"};
    ExtProg* p = epRun(args.items(), nullptr);
    ASSERT_NE(nullptr, p);
    std::string data(16 * 16384, 'x');
    EXPECT_EQ(static_cast<int>(data.size()),
              epWrite(p, static_cast<int>(data.size()), data.data()));
    EXPECT_EQ("done\n", readAll(p));
}

TEST_F(ExtProgTest, WriteToAnEndedChildFails) {
    Args args{"exit 0"};
    ExtProg* p = epRun(args.items(), nullptr);
    ASSERT_NE(nullptr, p);
    char buffer[16];
    EXPECT_EQ(-1, epRead(p, sizeof buffer, buffer));
    EXPECT_EQ(-1, epWrite(p, 5, "hello")) << "EPIPE, and no SIGPIPE death";
    epClose(p);
}

// 8 MiB through head in both directions at once: one thread writes while the
// other reads, as a module that pipes a message through a filter does.
TEST_F(ExtProgTest, LargeDataBothWays) {
    const int size = 8 << 20;
    std::string data(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i)
        data[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
    Args args{"exec head -c " + std::to_string(size)};
    ExtProg* p = epRun(args.items(), nullptr);
    ASSERT_NE(nullptr, p);
    int written = 0;
    std::thread writer([&] {
        while (written < size) {
            int n = epWrite(p, std::min(65536, size - written), data.data() + written);
            if (n < 0) break;
            written += n;
        }
    });
    std::string got;
    char buffer[65536];
    int n;
    while ((n = epRead(p, sizeof buffer, buffer)) >= 0)
        got.append(buffer, static_cast<size_t>(n));
    writer.join();
    epClose(p);
    EXPECT_EQ(size, written);
    EXPECT_TRUE(got == data) << "read back " << got.size() << " bytes, not the same";
}

TEST_F(ExtProgTest, CloseInterruptsTheGroupAndEscalates) {
    // Each child says "ready" once its traps are set. The grace period is short where
    // the escalation is tested and long where the child ends by itself on the
    // interrupt: a loaded machine may take its time to run the trap.
    struct Case {
        const char* command;
        uint32_t grace;
        const char* ending;
    } cases[] = {
        {"echo ready; exec sleep 30", 200, "ended by signal 2"},
        {"trap '' INT; echo ready; sleep 30", 200, "ended by signal 15"},
        {"trap '' INT TERM; echo ready; sleep 30", 200, "ended by signal 9"},
        {"trap 'exit 7' INT; echo ready; while :; do sleep 0.05; done", 60000,
         "ended with exit code 7"},
    };
    for (const Case& c : cases) {
        epSetGracePeriod(c.grace);
        Args args{c.command};
        ExtProg* p = epRun(args.items(), nullptr);
        ASSERT_NE(nullptr, p);
        uint32_t pid = 0;
        epPid(p, &pid);
        std::string ready;
        char ch;
        while (ready.find('\n') == std::string::npos && epRead(p, 1, &ch) == 1)
            ready += ch;
        EXPECT_EQ("ready\n", ready) << c.command;
        epClose(p);
        std::string line = waitForLine("Process " + std::to_string(pid) + " ended");
        EXPECT_NE(std::string::npos, line.find(c.ending)) << c.command << ": " << line;
    }
}

// A child that ended before its close gets no signal, then or later.
TEST_F(ExtProgTest, AnEndedChildIsNeverSignalled) {
    epSetGracePeriod(50);
    std::vector<uint32_t> pids;
    for (int i = 0; i < 20; ++i) {
        Args args{"exit 0"};
        ExtProg* p = epRun(args.items(), nullptr);
        ASSERT_NE(nullptr, p);
        uint32_t pid = 0;
        epPid(p, &pid);
        pids.push_back(pid);
        char buffer[4];
        EXPECT_EQ(-1, epRead(p, sizeof buffer, buffer));
        epClose(p);
    }
    for (uint32_t pid : pids)
        EXPECT_NE("", waitForLine("Process " + std::to_string(pid) + " ended with exit code 0"));
    usleep(300000); // six grace periods
    std::lock_guard<std::mutex> lock(linesLock);
    for (uint32_t pid : pids)
        for (const std::string& line : lines)
            EXPECT_EQ(std::string::npos, line.find("Process " + std::to_string(pid) + " still"))
                << line;
}

// The interrupt reaches what the interpreter started, not only the interpreter.
TEST_F(ExtProgTest, CloseReachesGrandchildren) {
    Args args{"/bin/sh -c 'echo $$; exec sleep 30'; echo after"};
    ExtProg* p = epRun(args.items(), nullptr);
    ASSERT_NE(nullptr, p);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && epRead(p, 1, &c) == 1)
        line += c;
    pid_t grandchild = atoi(line.c_str());
    ASSERT_GT(grandchild, 0) << line;
    EXPECT_FALSE(processGone(grandchild));
    epClose(p);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = processGone(grandchild);
        usleep(10000);
    }
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
}

// Ended children are reaped while their handles are still open.
TEST_F(ExtProgTest, ChildrenAreReapedWithoutClose) {
    std::vector<ExtProg*> open;
    for (int i = 0; i < 5; ++i) {
        Args args{"exit " + std::to_string(i)};
        ExtProg* p = epRun(args.items(), nullptr);
        ASSERT_NE(nullptr, p);
        open.push_back(p);
    }
    std::vector<procstate::Process> kids;
    for (int i = 0; i < 500; ++i) {
        kids = procstate::children();
        if (kids.empty()) break;
        usleep(10000);
    }
    EXPECT_TRUE(kids.empty()) << kids.size() << " children left, first in state "
                              << kids.front().state;
    char buffer[4];
    for (ExtProg* p : open) {
        EXPECT_EQ(-1, epRead(p, sizeof buffer, buffer));
        epClose(p);
    }
}

// A child holds only its three standard descriptors, whatever the server and its
// modules opened (here a descriptor without close-on-exec and another child's
// pipes), and starts with default signal dispositions and an empty mask.
TEST_F(ExtProgTest, ChildInheritsNoDescriptorsNorSignalState) {
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    Args sleeper{"exec sleep 30"};
    ExtProg* other = epRun(sleeper.items(), nullptr);
    ASSERT_NE(nullptr, other);

    Args fds{"exec ls /proc/self/fd"};
    EXPECT_EQ("0\n1\n2\n3\n", run(fds.items())) << "3 is ls's own directory";

    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    // The low 31 bits are the standard signals; 32 and 33 are the C library's own,
    // which its posix_spawn leaves ignored.
    Args status{"exec grep -E '^Sig(Blk|Ign)' /proc/self/status"};
    std::string masks = run(status.items());
    EXPECT_EQ(0u, std::stoull(masks.substr(masks.find("SigBlk:") + 7), nullptr, 16)) << masks;
    EXPECT_EQ(0u, std::stoull(masks.substr(masks.find("SigIgn:") + 7), nullptr, 16) & 0x7FFFFFFFu)
        << masks;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    Args pipeline{"(yes | head -1) 2>&1"};
    EXPECT_EQ("y\n", run(pipeline.items())) << "yes must end quietly by SIGPIPE";

    epClose(other);
    close(stray);
}

// The shutdown interrupts children whose handles were never closed and reaps them.
TEST_F(ExtProgTest, ShutdownEndsWhatIsLeft) {
    std::vector<uint32_t> pids;
    for (const char* command : {"exec sleep 30", "trap '' INT; exec sleep 30"}) {
        Args args{command};
        ExtProg* p = epRun(args.items(), nullptr);
        ASSERT_NE(nullptr, p);
        uint32_t pid = 0;
        epPid(p, &pid);
        pids.push_back(pid);
    }
    usleep(100000);
    epDone();
    for (uint32_t pid : pids)
        EXPECT_TRUE(processGone(static_cast<pid_t>(pid))) << pid;
    EXPECT_FALSE(waitForLine("2 external programs still run at shutdown").empty());
    ASSERT_EQ(1, epInit());
}

} // namespace
