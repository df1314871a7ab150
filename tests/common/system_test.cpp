// tests/common/system_test -- mutexes, events, the dead-lock report, sysOpen and
// error texts of common/system.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/base/system.h"
#include "stdout_capture.h"

namespace {

// Polls cond every 5 ms for at most 10 s; a bound for waiting on other threads.
template <typename Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        sysSleep(5);
    }
    // One more look after the last sleep, so a change during those final 5 ms still counts.
    return cond();
}

// Tells whether m is free, as 1 or 0. It must ask from a new thread: the mutex is recursive, so a
// request from the thread that holds it would succeed. A mutex it gets is released at once, which
// leaves the state as it was for the caller.
int tryFromOtherThread(SysMutex m) {
    int got = -1;
    std::thread t([&] {
        got = sysRequestMutex(m, 0, "test", __LINE__);
        if (got) sysReleaseMutex(m);
    });
    t.join();
    return got;
}

} // namespace

TEST(SysMutex, RecursiveRequestsHoldUntilReleasedAsOftenAsRequested) {
    SysMutex m = sysCreateMutex();
    ASSERT_NE(0u, m);
    // Three kinds of limit (none, zero, 100 ms) on a mutex this thread may already hold. Each
    // success adds a level, so three releases are needed before another thread can get in.
    ASSERT_EQ(1, sysRequestMutex(m, SYS_WAIT_FOREVER, "test", __LINE__));
    ASSERT_EQ(1, sysRequestMutex(m, 0, "test", __LINE__)) << "owner must get it again at once";
    ASSERT_EQ(1, sysRequestMutex(m, 100, "test", __LINE__));

    EXPECT_EQ(0, tryFromOtherThread(m)) << "held three times";
    EXPECT_EQ(1, sysReleaseMutex(m));
    EXPECT_EQ(0, tryFromOtherThread(m)) << "held twice";
    EXPECT_EQ(1, sysReleaseMutex(m));
    EXPECT_EQ(0, tryFromOtherThread(m)) << "held once";

    // A waiter without limit gets it exactly when the last level is released.
    std::atomic<int> got{0};
    std::thread waiter([&] {
        got = sysRequestMutex(m, SYS_WAIT_FOREVER, "test", __LINE__);
        sysReleaseMutex(m);
    });
    // Gives the waiter time to block. If the mutex were handed over one level too early, got would
    // be 1 by now.
    sysSleep(50);
    EXPECT_EQ(0, got.load()) << "waiter got the mutex while it was still held";
    EXPECT_EQ(1, sysReleaseMutex(m));
    waiter.join();
    EXPECT_EQ(1, got.load());
    // Closing comes after join(), when the waiter has released its own level; a held mutex cannot
    // be closed.
    EXPECT_EQ(1, sysCloseMutex(m));
}

TEST(SysMutex, TimedRequestTimesOut) {
    SysMutex m = sysCreateMutex();
    ASSERT_NE(0u, m);
    std::atomic<bool> held{false}, done{false};
    std::thread owner([&] {
        sysRequestMutex(m, SYS_WAIT_FOREVER, "test", __LINE__);
        held = true;
        // The owner keeps the mutex until the main thread has made its checks. done must be set
        // before join(), or this loop would not end.
        while (!done)
            sysSleep(5);
        sysReleaseMutex(m);
    });
    // Without this the main thread could ask before the owner holds the mutex, and get it.
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    uint32_t start = sysMillis();
    EXPECT_EQ(0, sysRequestMutex(m, 60, "test", __LINE__));
    // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 54 it gives 60.
    uint32_t waited = sysMillis() - start;
    // One millisecond less than requested, because both readings are whole milliseconds.
    EXPECT_GE(waited, 59u) << "returned before the time-out";
    EXPECT_EQ(0, sysRequestMutex(m, 0, "test", __LINE__));
    EXPECT_EQ(0, sysCloseMutex(m)) << "closing a held mutex must fail";
    done = true;
    owner.join();
    EXPECT_EQ(1, sysRequestMutex(m, 0, "test", __LINE__));
    EXPECT_EQ(1, sysReleaseMutex(m));
    EXPECT_EQ(1, sysCloseMutex(m));
}

// 0 is what a failed create returns, so it must be refused like a closed handle instead of
// reaching some mutex.
TEST(SysMutex, BadHandlesFail) {
    EXPECT_EQ(0, sysRequestMutex(0, 0, "test", __LINE__));
    EXPECT_EQ(0, sysReleaseMutex(0));
    EXPECT_EQ(0, sysCloseMutex(0));
    SysMutex m = sysCreateMutex();
    ASSERT_EQ(1, sysCloseMutex(m));
    EXPECT_EQ(0, sysRequestMutex(m, 0, "test", __LINE__)) << "closed handle";
    EXPECT_EQ(0, sysCloseMutex(m)) << "closed twice";
    // The slot is reused, but the old handle must not reach the new mutex.
    SysMutex again = sysCreateMutex();
    ASSERT_NE(0u, again);
    // A reused slot has to yield a different handle value; otherwise a holder of the stale handle
    // could lock or close a mutex that now belongs to someone else.
    EXPECT_NE(m, again);
    EXPECT_EQ(0, sysRequestMutex(m, 0, "test", __LINE__));
    EXPECT_EQ(1, sysCloseMutex(again));
}

TEST(SysMutex, ManyHandlesStayDistinct) {
    std::vector<SysMutex> all;
    for (int i = 0; i < 1000; ++i) {
        SysMutex m = sysCreateMutex();
        ASSERT_NE(0u, m) << "creation " << i;
        all.push_back(m);
    }
    // Neighbouring handles are compared: 700 is held while 701 must still be free, so two handles
    // cannot share one mutex.
    ASSERT_EQ(1, sysRequestMutex(all[700], 0, "test", __LINE__));
    EXPECT_EQ(0, tryFromOtherThread(all[700]));
    EXPECT_EQ(1, tryFromOtherThread(all[701]));
    // Needed before the loop below, since closing a held mutex fails.
    sysReleaseMutex(all[700]);
    for (SysMutex m : all)
        EXPECT_EQ(1, sysCloseMutex(m));
}

TEST(SysMutex, DeadlockReportRepeatsAndWaiterStillGetsMutex) {
    // A short period, so that two reports arrive well within the 10 seconds of eventually().
    sysSetDeadlockPeriod(100);
    SysMutex m = sysCreateMutex();
    ASSERT_NE(0u, m);
    ASSERT_EQ(1, sysRequestMutex(m, SYS_WAIT_FOREVER, "test", __LINE__));
    // "server/dead" and 42 are the file and line the waiter passes in its request below: the
    // report names the place that waits, not the one that holds the mutex.
    const std::string line = "server/dead#42 sysRequestMutex(): looks like it's dead locked\n";
    // Set up before the waiter starts, so its first report already lands in the capture.
    StdoutCapture out;
    std::atomic<int> got{-1};
    std::thread waiter([&] {
        got = sysRequestMutex(m, SYS_WAIT_FOREVER, "server/dead", 42);
        sysReleaseMutex(m);
    });
    // Two reports show that the waiter goes on after the first.
    bool reported = eventually([&] {
        // text() reads the capture from its beginning each time, so both reports are found in one
        // string, however the polls fall between them.
        std::string text = out.text();
        size_t first = text.find(line);
        return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
    });
    // -1 is the start value: the request has not returned at all. A 0 would mean it gave up, a 1
    // that it got a mutex still held here.
    EXPECT_EQ(-1, got.load()) << "waiter gave up or got a held mutex";
    sysReleaseMutex(m);
    waiter.join();
    std::string text = out.text();
    // Output goes back to the real stdout before the checks below, because gtest prints failures
    // there and they would vanish into the temporary file. The text was copied before.
    out.restore();
    // The period applies to the whole process, so the short one must not stay in force for later
    // tests.
    sysSetDeadlockPeriod(0);
    EXPECT_TRUE(reported) << "got output \"" << text << "\", want the dead-lock line twice";
    EXPECT_EQ(1, got.load());
    // Everything printed consists of whole report lines.
    for (size_t at = 0; at < text.size(); at += line.size())
        ASSERT_EQ(line, text.substr(at, line.size())) << "at " << at;
    EXPECT_EQ(1, sysCloseMutex(m));
}

TEST(SysEvent, PostOneReleasesExactlyOneWaiter) {
    SysEvent e = sysCreateEvent(1);
    ASSERT_NE(0u, e);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (sysWaitEvent(e, 10000)) ++released;
        });
    // All three must be waiting before the first post. The counts below start from three waiters,
    // of which one post takes away one.
    ASSERT_TRUE(eventually([&] { return sysEventWaiters(e) == 3; }));
    EXPECT_EQ(1, sysPostEvent(e));
    ASSERT_TRUE(eventually([&] { return released.load() == 1 && sysEventWaiters(e) == 2; }));
    // A second waiter released by mistake may need a moment to show up in the count.
    sysSleep(50);
    EXPECT_EQ(1, released.load()) << "one post released more than one waiter";
    EXPECT_EQ(1, sysPostEvent(e));
    // The next post has to wait for this release. Posts do not add up: one made while the event is
    // still posted changes nothing, and the third waiter would then run into its time-out.
    ASSERT_TRUE(eventually([&] { return released.load() == 2; }));
    EXPECT_EQ(1, sysPostEvent(e));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(3, released.load());
    EXPECT_EQ(0, sysWaitEvent(e, 0)) << "event must be reset after releasing a waiter";
    EXPECT_EQ(1, sysCloseEvent(e));
}

TEST(SysEvent, PostAllReleasesEveryWaiterOnceAndResets) {
    SysEvent e = sysCreateEvent(0);
    ASSERT_NE(0u, e);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (sysWaitEvent(e, 10000)) ++released;
        });
    // A post-all event is reset after the post, so a thread that began to wait later would miss it
    // and the count would stay below 4.
    ASSERT_TRUE(eventually([&] { return sysEventWaiters(e) == 4; }));
    EXPECT_EQ(1, sysPostEvent(e));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(4, released.load());
    EXPECT_EQ(0, sysWaitEvent(e, 20)) << "post-all must leave the event reset";
    EXPECT_EQ(1, sysCloseEvent(e));
}

TEST(SysEvent, PostWithoutWaitersStaysPostedOnce) {
    // Both kinds behave alike when nobody waits: the post is remembered as a state, not counted.
    // Two posts therefore let one wait through and leave the next with 0.
    for (int postOne : {0, 1}) {
        SCOPED_TRACE(postOne ? "post-one" : "post-all");
        SysEvent e = sysCreateEvent(postOne);
        ASSERT_NE(0u, e);
        EXPECT_EQ(0, sysWaitEvent(e, 0)) << "created posted";
        EXPECT_EQ(1, sysPostEvent(e));
        EXPECT_EQ(1, sysPostEvent(e)) << "posting an already posted event must succeed";
        EXPECT_EQ(1, sysWaitEvent(e, 0));
        EXPECT_EQ(0, sysWaitEvent(e, 0)) << "two posts without a waiter released twice";
        EXPECT_EQ(1, sysCloseEvent(e));
        EXPECT_EQ(0, sysPostEvent(e)) << "closed handle";
        EXPECT_EQ(0, sysWaitEvent(e, 0)) << "closed handle";
    }
}

TEST(SysEvent, CloseFailsWhileWaitedFor) {
    SysEvent e = sysCreateEvent(0);
    std::thread waiter([&] { sysWaitEvent(e, 10000); });
    // The close below is meaningful once the thread is really counted as a waiter; before that it
    // could succeed.
    ASSERT_TRUE(eventually([&] { return sysEventWaiters(e) == 1; }));
    EXPECT_EQ(0, sysCloseEvent(e));
    // Releases the waiter at once; without it join() would last until the 10-second limit.
    sysPostEvent(e);
    waiter.join();
    EXPECT_EQ(1, sysCloseEvent(e));
}

TEST(SysTime, MillisAdvancesWithSleep) {
    uint32_t start = sysMillis();
    sysSleep(30);
    uint32_t passed = sysMillis() - start;
    EXPECT_GE(passed, 29u);
    // A wide bound, since a busy machine may stretch the sleep; it is there to catch a counter
    // that leaps or runs backwards, which unsigned subtraction turns into a huge number.
    EXPECT_LT(passed, 60000u) << "counter jumped";
}

TEST(SysOpen, CloseOnExecAndCreationMode) {
    char dir[] = "/tmp/tavsysXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/file";
    // With the usual mask some bits could be missing: 077 would turn 0640 into 0600. The mask
    // belongs to the process, so it is put back right after the open.
    mode_t old = umask(0);
    int fd = sysOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    umask(old);
    ASSERT_GE(fd, 0) << strerror(errno);
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "got descriptor flags " << flags;
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    // st_mode also holds the file type; 0777 leaves the permission bits.
    EXPECT_EQ(0640u, st.st_mode & 0777) << "got mode " << std::oct << (st.st_mode & 0777);
    close(fd);

    // The file exists and O_CREAT is not given, so the mode has no effect. Close-on-exec must be
    // set on this path as well.
    fd = sysOpen(path.c_str(), O_RDONLY, 0777);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    EXPECT_EQ(-1, sysOpen((path + "-missing").c_str(), O_RDONLY, 0));
    EXPECT_EQ(ENOENT, errno);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(SysErrorText, FormatsAndCuts) {
    char big[128];
    sysErrorText(ENOENT, sizeof big, big);
    EXPECT_STREQ("(2) No such file or directory", big);

    char small[8];
    // Filled with x, so the terminating zero that EXPECT_STREQ relies on must come from the call
    // itself.
    memset(small, 'x', sizeof small);
    sysErrorText(ENOENT, sizeof small, small);
    // The size includes the terminator: 8 bytes hold the 7 characters "(2) No " and a zero.
    EXPECT_STREQ("(2) No ", small);

    char untouched[4] = {'a', 'b', 'c', 'd'};
    sysErrorText(ENOENT, 0, untouched);
    EXPECT_EQ('a', untouched[0]) << "size 0 must not write";
    sysErrorText(ENOENT, 10, nullptr); // must not crash
}

TEST(SysMutex, ScopedLockHoldsUntilScopeEnds) {
    SysMutex a = sysCreateMutex(), b = sysCreateMutex();
    {
        TAV_LOCK(a);
        TAV_LOCK(b); // two holders in one scope need distinct names
        // Asked from another thread, because this one holds both and would get them again. After
        // the block ends, the same question must be answered with 1.
        EXPECT_EQ(0, tryFromOtherThread(a));
        EXPECT_EQ(0, tryFromOtherThread(b));
    }
    EXPECT_EQ(1, tryFromOtherThread(a));
    EXPECT_EQ(1, tryFromOtherThread(b));
    EXPECT_EQ(1, sysCloseMutex(a));
    EXPECT_EQ(1, sysCloseMutex(b));
}

TEST(SysOwner, NamesNumbersAndGroups) {
    // Expected result and ids: 1 when both are resolved, 0 when there is no such user, -1 when the
    // user is known but the group is not. On 0 and -1 the ids in the table are not looked at.
    struct Case {
        const char* text;
        int result;
        uint32_t uid, gid;
    } cases[] = {
        {"root", 1, 0, 0},
        {"0", 1, 0, 0},
        {"root:root", 1, 0, 0},
        {"root:0", 1, 0, 0},
        {"nobody", 1, 65534, 65534}, // its own group, nogroup on Debian
        {"nobody:root", 1, 65534, 0},
        {"4000000:0", 1, 4000000, 0}, // a number needs no entry with a group given
        {"4000000", -1, 0, 0},        // but then its group is unknown
        {"no-such-user-tavtest", 0, 0, 0},
        {"", 0, 0, 0},
        {":root", 0, 0, 0},
        {"root:no-such-group-tavtest", -1, 0, 0},
        {"4294967295", 0, 0, 0}, // (uid_t)-1 is no user
    };
    for (const auto& t : cases) {
        // 7 appears in no expected result, so a value written on a failed parse shows. "4000000"
        // is such a case: the user part is accepted, the group is unknown, and both ids must still
        // be 7.
        uint32_t uid = 7, gid = 7;
        EXPECT_EQ(t.result, sysParseOwner(t.text, &uid, &gid)) << t.text;
        if (t.result == 1) {
            EXPECT_EQ(t.uid, uid) << t.text;
            EXPECT_EQ(t.gid, gid) << t.text;
        } else {
            EXPECT_EQ(7u, uid) << t.text << ": untouched on failure";
        }
    }
}

TEST(SysProgramDirectory, AbsoluteWithoutLinks) {
    char dir[4096];
    // The last part is cut off and the rest resolved, so /usr/bin/../bin becomes /usr/bin. The
    // program itself need not exist, the directory must.
    ASSERT_EQ(1, sysProgramDirectory("/usr/bin/../bin/prog", dir, sizeof dir));
    char want[4096];
    // The expected value is resolved too, because /usr/bin may itself be a link on some systems.
    ASSERT_NE(nullptr, realpath("/usr/bin", want));
    EXPECT_STREQ(want, dir);
    // No directory in the name: the executable's own (this test program).
    ASSERT_EQ(1, sysProgramDirectory("prog", dir, sizeof dir));
    // The location of the test program is not fixed, so just the absolute form is checked.
    EXPECT_EQ('/', dir[0]);
    EXPECT_EQ(0, sysProgramDirectory("/no/such/dir/prog", dir, sizeof dir));
    // "/usr/bin" with its terminator takes 9 bytes. A buffer that is too small must give 0 and not
    // a shortened path, which could name another directory.
    EXPECT_EQ(0, sysProgramDirectory("/usr/bin/prog", dir, 3)) << "does not fit";
}
