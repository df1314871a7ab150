// tests/common/namedevent_test -- named events between processes: exclusive
// ownership, posts and waits, release when the owner dies, namespaces.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/base/system.h"
#include "tests/common/forkready.h"

namespace {

// Every test gets a namespace of its own, so runs in parallel never meet.
class NamedEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is static because gtest builds a new fixture object for each test; a plain
        // member would restart at 0. The process id separates test programs running side by side,
        // the counter the tests within one: the third test in process 4711 uses "nevtest-4711-3".
        static int counter = 0;
        ns_ = "nevtest-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // Set before a test body creates anything, and inherited by the children that tests fork,
        // so both sides of a post resolve a name in the same namespace.
        setenv("TAVELIN_EVENT_NS", ns_.c_str(), 1);
    }
    void TearDown() override { unsetenv("TAVELIN_EVENT_NS"); }
    std::string ns_;
};

// Two names, so that a test waiting on both can tell from the returned index which one was posted.
// In the arrays below SHUTDOWN sits at index 0 and ROTATE at index 1.
const char* const SHUTDOWN = "\\SEM32\\Tavelin_shutdown";
const char* const ROTATE = "\\SEM32\\Tavelin_rotate";

} // namespace

// Ownership is exclusive per name, not per process: even the process that already holds the name
// gets null for a second create.
TEST_F(NamedEventTest, SecondOwnerOfOneNameFails) {
    SysNamedEvent* first = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, first);
    // Cleared first, so that EADDRINUSE below must come from the refused create and not from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(nullptr, sysCreateNamedEvent(SHUTDOWN));
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ(nullptr, sysCreateNamedEvent("\\sem32\\TAVELIN_SHUTDOWN")) << "names ignore case";
    SysNamedEvent* other = sysCreateNamedEvent(ROTATE);
    EXPECT_NE(nullptr, other) << "a different name is free";
    sysCloseNamedEvent(first);
    SysNamedEvent* again = sysCreateNamedEvent(SHUTDOWN);
    EXPECT_NE(nullptr, again) << "closing must release the name";
    sysCloseNamedEvent(again);
    sysCloseNamedEvent(other);
}

// The result of a post counts receivers reached, 0 or 1. Both ways of having no owner are covered:
// a name not yet created, and one created and closed again.
TEST_F(NamedEventTest, PostWithoutOwnerReturnsZero) {
    EXPECT_EQ(0, sysPostNamedEvent(SHUTDOWN));
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, e);
    sysCloseNamedEvent(e);
    EXPECT_EQ(0, sysPostNamedEvent(SHUTDOWN)) << "after the owner closed it";
}

TEST_F(NamedEventTest, PostAndWaitWithinProcess) {
    SysNamedEvent* events[2] = {sysCreateNamedEvent(SHUTDOWN), sysCreateNamedEvent(ROTATE)};
    ASSERT_NE(nullptr, events[0]);
    ASSERT_NE(nullptr, events[1]);
    // A wait returns the index of the posted event, or -1 when the time runs out. Limit 0 just
    // looks, 30 really blocks for a while; both must come back empty before the first post.
    EXPECT_EQ(-1, sysWaitNamedEvents(events, 2, 0));
    EXPECT_EQ(-1, sysWaitNamedEvents(events, 2, 30)) << "nothing posted";
    EXPECT_EQ(1, sysPostNamedEvent(ROTATE));
    // poll() looks at the descriptor without reading it, so the post is still pending for the wait
    // that follows. That wait returns 1, the index of ROTATE, and consumes it.
    pollfd p = {sysNamedEventFd(events[1]), POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 5000)) << "descriptor must poll readable while posted";
    EXPECT_EQ(1, sysWaitNamedEvents(events, 2, 1000));
    EXPECT_EQ(-1, sysWaitNamedEvents(events, 2, 0)) << "post must be consumed";
    sysCloseNamedEvent(events[0]);
    sysCloseNamedEvent(events[1]);
}

TEST_F(NamedEventTest, PostFromAnotherProcessWakesTheOwner) {
    // The events are created in the child, so the parent must not post before they exist. The
    // child writes its ready byte after both creates succeeded; a post sent earlier would find no
    // owner and return 0.
    pid_t child = forkReady([](int ready) {
        SysNamedEvent* events[2] = {sysCreateNamedEvent(SHUTDOWN), sysCreateNamedEvent(ROTATE)};
        if (!events[0] || !events[1]) return 100;
        if (write(ready, "r", 1) != 1) return 101;
        // The 10 keeps results apart in an exit status, which holds 8 bits: a time-out (-1) gives
        // 9, SHUTDOWN 10, ROTATE 11. The failures above use 100 and 101, outside that range.
        return sysWaitNamedEvents(events, 2, 20000) + 10;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(1, sysPostNamedEvent(ROTATE));
    EXPECT_EQ(11, exitCode(child)) << "want index 1 (+10) from the child";
}

TEST_F(NamedEventTest, WaitInOwnerForPostFromChild) {
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, e);
    // No ready byte is needed here: the event exists before the fork, and a post that arrives
    // before the parent starts waiting stays pending.
    pid_t child = fork();
    // _exit() ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test program.
    if (child == 0) _exit(sysPostNamedEvent(SHUTDOWN) == 1 ? 0 : 1);
    EXPECT_EQ(0, sysWaitNamedEvents(&e, 1, 20000));
    EXPECT_EQ(0, exitCode(child));
    sysCloseNamedEvent(e);
}

TEST_F(NamedEventTest, OwnershipEndsWhenOwnerIsKilled) {
    pid_t child = forkReady([](int ready) {
        if (!sysCreateNamedEvent(SHUTDOWN)) return 100;
        if (write(ready, "r", 1) != 1) return 101;
        // The child holds the name but does not take posts. The loop is needed because pause()
        // returns after a handled signal, and returning from the lambda would end the ownership
        // under test.
        for (;;)
            pause();
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(nullptr, sysCreateNamedEvent(SHUTDOWN)) << "the child owns it";
    EXPECT_EQ(1, sysPostNamedEvent(SHUTDOWN));
    ASSERT_EQ(0, kill(child, SIGKILL));
    int status;
    // kill() merely sends the signal. Once waitpid() has returned, the child is gone and its
    // descriptors are closed, so the checks below cannot race with its death.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, sysPostNamedEvent(SHUTDOWN)) << "a dead owner must not receive posts";
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    EXPECT_NE(nullptr, e) << "no stale ownership after the owner died";
    sysCloseNamedEvent(e);
}

TEST_F(NamedEventTest, ProgramsStartedByTheOwnerDoNotHoldTheName) {
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, e);
    // Close-on-exec is checked twice: as a flag here, and below by its effect on a program that is
    // really started.
    EXPECT_TRUE(fcntl(sysNamedEventFd(e), F_GETFD) & FD_CLOEXEC);
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // fork() gives the child a copy of the descriptor, which stays open until exec closes it.
    // Closing and creating again before that point could find the name still held by the copy.
    sysSleep(100); // give the child time to exec
    sysCloseNamedEvent(e);
    SysNamedEvent* again = sysCreateNamedEvent(SHUTDOWN);
    EXPECT_NE(nullptr, again) << "the started program still holds the name";
    sysCloseNamedEvent(again);
    // The sleep of 30 seconds outlasts the checks on purpose, so the program is still running when
    // the name is taken again. It has to be ended and reaped here.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(NamedEventTest, NamespacesDoNotSeeEachOther) {
    std::string a = ns_ + "-a", b = ns_ + "-b";
    setenv("TAVELIN_EVENT_NS", a.c_str(), 1);
    SysNamedEvent* inA = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, inA);
    // The variable is read when a name is used, so switching it redirects later creates and posts,
    // while inA stays bound to the namespace it was created in.
    setenv("TAVELIN_EVENT_NS", b.c_str(), 1);
    EXPECT_EQ(0, sysPostNamedEvent(SHUTDOWN)) << "namespace b sees the owner in a";
    SysNamedEvent* inB = sysCreateNamedEvent(SHUTDOWN);
    EXPECT_NE(nullptr, inB) << "the same name in another namespace must be free";
    EXPECT_EQ(1, sysPostNamedEvent(SHUTDOWN));
    // Checked before inB is read: the post just made must be absent from a and present in b.
    // Afterwards the same is tried in the other direction.
    EXPECT_EQ(-1, sysWaitNamedEvents(&inA, 1, 0)) << "a post in b reached a";
    EXPECT_EQ(0, sysWaitNamedEvents(&inB, 1, 1000));
    setenv("TAVELIN_EVENT_NS", a.c_str(), 1);
    EXPECT_EQ(1, sysPostNamedEvent(SHUTDOWN));
    EXPECT_EQ(0, sysWaitNamedEvents(&inA, 1, 1000));
    sysCloseNamedEvent(inA);
    sysCloseNamedEvent(inB);
}

TEST_F(NamedEventTest, BadNamesAreRejected) {
    // The prefix has 7 characters, so the whole name is 127 long. Create must report this as an
    // error instead of cutting the name, since two long names could then become the same one.
    std::string longName = "\\SEM32\\" + std::string(120, 'x');
    errno = 0;
    EXPECT_EQ(nullptr, sysCreateNamedEvent(longName.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_EQ(0, sysPostNamedEvent(longName.c_str()));
    EXPECT_EQ(nullptr, sysCreateNamedEvent(""));
    EXPECT_EQ(nullptr, sysCreateNamedEvent(nullptr));
    EXPECT_EQ(0, sysPostNamedEvent(nullptr));
    // A missing array gives the same -1 as a time-out, so a caller cannot tell the two apart by
    // the result.
    EXPECT_EQ(-1, sysWaitNamedEvents(nullptr, 1, 0));
}

TEST_F(NamedEventTest, PostsOfOtherUsersAreIgnored) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, e);
    pid_t child = fork();
    if (child == 0) {
        // The group has to change first: after setuid() has given up root, setgid() to another
        // group would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        _exit(sysPostNamedEvent(SHUTDOWN) == 1 ? 0 : 1);
    }
    EXPECT_EQ(0, exitCode(child)) << "the datagram itself is delivered";
    // The sender still got 1, because a post reports delivery, not acceptance. The owner drops the
    // foreign post while waiting and goes on until its own 100 ms are over.
    EXPECT_EQ(-1, sysWaitNamedEvents(&e, 1, 100)) << "a post of another user was accepted";
    // A post from the owner's own user must still get through after the dropped one.
    EXPECT_EQ(1, sysPostNamedEvent(SHUTDOWN));
    EXPECT_EQ(0, sysWaitNamedEvents(&e, 1, 1000));
    sysCloseNamedEvent(e);
}

TEST_F(NamedEventTest, SignalTellsWhetherTheOwnerTookThePost) {
    EXPECT_EQ(SYS_EVENT_NOBODY, sysSignalNamedEvent(SHUTDOWN, 1000, nullptr)) << "no owner";
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(SYS_EVENT_UNANSWERED, sysSignalNamedEvent(SHUTDOWN, 50, nullptr)) << "nobody waits";
    // This also clears the event. Left pending, the old post could satisfy the thread below
    // instead of the new signal.
    EXPECT_EQ(0, sysWaitNamedEvents(&e, 1, 0)) << "the unanswered post is still there";
    int taken = -1;
    // It does not matter whether the thread waits before or after the signal is sent: a post stays
    // pending, and the signal allows 10 seconds for the answer. The variable taken is read after
    // join(), so it needs no lock.
    std::thread owner([&] { taken = sysWaitNamedEvents(&e, 1, 10000); });
    EXPECT_EQ(SYS_EVENT_TAKEN, sysSignalNamedEvent(SHUTDOWN, 10000, nullptr));
    owner.join();
    EXPECT_EQ(0, taken);
    sysCloseNamedEvent(e);
}

namespace {

// A child that owns SHUTDOWN as uid (-1: the test's own user) and takes posts
// until it is killed.
pid_t forkOwner(int uid) {
    return forkReady([uid](int ready) {
        // The same number serves as group and user id, group first while the process still may
        // change it. With -1 the child keeps the ids of the test.
        if (uid >= 0 && (setgid(uid) != 0 || setuid(uid) != 0)) return 100;
        SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
        if (!e || write(ready, "r", 1) != 1) return 101;
        // The 10 seconds bound one wait, not the child: a time-out starts the next round. The
        // child does not end by itself, so each caller has to end it with killChild().
        for (;;)
            sysWaitNamedEvents(&e, 1, 10000);
    });
}

} // namespace

TEST_F(NamedEventTest, TheAnswerSaysWhichProcessOwnsTheName) {
    pid_t child = forkOwner(-1);
    ASSERT_GT(child, 0);
    // Start values that do not fit the expected answer, so the checks fail if the call reports
    // success without filling the struct in.
    SysEventPeer answerer{-1, 12345};
    EXPECT_EQ(SYS_EVENT_TAKEN, sysSignalNamedEvent(SHUTDOWN, 10000, &answerer));
    EXPECT_EQ(child, answerer.pid) << "the kernel's credentials of the answer";
    EXPECT_EQ(getuid(), answerer.uid);
    killChild(child);
}

TEST_F(NamedEventTest, OwnerIsFoundWithoutPosting) {
    SysEventPeer owner{-1, 12345};
    EXPECT_EQ(0, sysNamedEventOwner(SHUTDOWN, 0, &owner)) << "nobody owns it";
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(1, sysNamedEventOwner(SHUTDOWN, 0, &owner));
    EXPECT_EQ(getpid(), owner.pid);
    EXPECT_EQ(geteuid(), owner.uid);
    // A likely process is looked at first; without one wanted, only the user is told.
    struct {
        // The process id to try first, and the one that must be reported. The parent does not own
        // the name, so a wrong hint must still lead to this process; -1 asks for no process, and
        // pid comes back as 0 with the user filled in.
        int32_t likely;
        int32_t want;
    } lookups[] = {{getpid(), getpid()}, {getppid(), getpid()}, {-1, 0}};
    for (const auto& l : lookups) {
        // Reset in each round, or the result of the previous lookup could pass for this one.
        owner = {-1, 12345};
        ASSERT_EQ(1, sysNamedEventOwner(SHUTDOWN, l.likely, &owner));
        EXPECT_EQ(l.want, owner.pid) << "likely " << l.likely;
        EXPECT_EQ(geteuid(), owner.uid);
    }
    EXPECT_EQ(0, sysNamedEventOwner(ROTATE, 0, &owner)) << "another name";
    EXPECT_EQ(-1, sysWaitNamedEvents(&e, 1, 0)) << "looking posted nothing";
    sysCloseNamedEvent(e);
    EXPECT_EQ(0, sysNamedEventOwner(SHUTDOWN, 0, &owner)) << "after the owner closed it";
}

TEST_F(NamedEventTest, OwnerOfAnotherUserIsFound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run an owner as another user";
    pid_t child = forkOwner(65534);
    ASSERT_GT(child, 0);
    SysEventPeer owner{};
    // The owner is found in two independent ways, by looking up the name and by the answer to a
    // signal. Both must give the same process and user.
    ASSERT_EQ(1, sysNamedEventOwner(SHUTDOWN, 0, &owner));
    EXPECT_EQ(65534u, owner.uid);
    EXPECT_EQ(child, owner.pid) << "root sees every process";
    SysEventPeer answerer{};
    EXPECT_EQ(SYS_EVENT_TAKEN, sysSignalNamedEvent(SHUTDOWN, 10000, &answerer));
    EXPECT_EQ(child, answerer.pid);
    EXPECT_EQ(65534u, answerer.uid);
    killChild(child);
}

TEST_F(NamedEventTest, ProcessUid) {
    uint32_t uid = 12345;
    EXPECT_EQ(1, sysProcessUid(getpid(), &uid));
    EXPECT_EQ(getuid(), uid);
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Until it is reaped, an ended child remains as a zombie that still has its process id.
    // Waiting first makes the id stand for no process.
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    EXPECT_EQ(0, sysProcessUid(child, &uid)) << "an ended process";
    EXPECT_EQ(0, sysProcessUid(0, &uid));
}

TEST_F(NamedEventTest, ScopesKeepInstallationsApart) {
    unsetenv("TAVELIN_EVENT_NS"); // the scope counts only without the variable
    // These directories are not created: a scope is used as text, not opened as a path.
    std::string a = "/opt/" + ns_ + "/a", b = "/opt/" + ns_ + "/b";
    sysSetNamedEventScope(a.c_str());
    SysNamedEvent* e = sysCreateNamedEvent(SHUTDOWN);
    ASSERT_NE(nullptr, e);
    sysSetNamedEventScope(b.c_str());
    EXPECT_EQ(0, sysPostNamedEvent(SHUTDOWN)) << "another installation's name";
    SysNamedEvent* other = sysCreateNamedEvent(SHUTDOWN);
    EXPECT_NE(nullptr, other) << "the same name is free in another scope";
    sysCloseNamedEvent(other);
    // Back in the first scope the post reaches e again, which shows that e kept its address while
    // the scope was changed.
    sysSetNamedEventScope(a.c_str());
    EXPECT_EQ(1, sysPostNamedEvent(SHUTDOWN));
    // A scope of any length fits: it is hashed into the address.
    std::string deep = "/" + std::string(300, 'x');
    // 301 characters, far more than the event name that BadNamesAreRejected expects to be refused.
    sysSetNamedEventScope(deep.c_str());
    SysNamedEvent* longScope = sysCreateNamedEvent(SHUTDOWN);
    EXPECT_NE(nullptr, longScope);
    sysCloseNamedEvent(longScope);
    // The scope belongs to the whole process and TearDown() does not reset it, so it is cleared
    // here for later tests. Closing e afterwards works on the handle and needs no scope.
    sysSetNamedEventScope(nullptr);
    sysCloseNamedEvent(e);
}
