// tests/common/control_test -- the control channel: a stop is final, messages are
// logged when a request is taken (signal ones with the signal's description), -k
// words, the named events folded into a poll, and the main loop's reactions.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/base/system.h"
#include "common/control/control.h"
#include "common/log/log.h"
#include "tests/common/forkready.h"

namespace {

LogFacility facility = {"TEST.CTL", -1};

const CtrlRow rows[CTRL_COUNT] = {
    {"stop", "\\SEM32\\ctltest_shutdown", "Stopping.", 2, "%s signal. Shutdown.", 4},
    {"reconfig", "\\SEM32\\ctltest_reconfig", nullptr, 0, "%s signal. Reconfiguration.", 4},
    {"rotate", "\\SEM32\\ctltest_rotate", "Rotating.", 4, nullptr, 0},
};

std::vector<std::string> lines;
void hook(int, const char*, int length, const char* line) {
    lines.emplace_back(line, static_cast<size_t>(length));
}

class Control : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        setenv("TAVELIN_EVENT_NS",
               ("ctltest-" + std::to_string(getpid()) + "-" + std::to_string(++counter)).c_str(),
               1);
        logInit(hook);
        logSetup(nullptr, 0, 10, 0, 0);
        ctrlSetup(rows, &facility, 0);
        lines.clear();
    }
    void TearDown() override {
        ctrlExpectOwner(0, nullptr, 0, 0);
        ctrlRestoreSignals();
        ctrlCloseEvents();
        ctrlReset();
        unsetenv("TAVELIN_EVENT_NS");
    }
};

TEST_F(Control, StopIsFinal) {
    struct Case {
        std::vector<int> requests;
        int want;
    } cases[] = {
        {{}, -1},
        {{CTRL_ROTATE}, CTRL_ROTATE},
        {{CTRL_ROTATE, CTRL_RECONFIG}, CTRL_RECONFIG},
        {{CTRL_STOP, CTRL_RECONFIG}, CTRL_STOP},
        {{CTRL_RECONFIG, CTRL_STOP, CTRL_ROTATE}, CTRL_STOP},
        {{7, -1}, -1},
    };
    for (const auto& t : cases) {
        ctrlReset();
        for (int r : t.requests)
            ctrlRequest(r);
        int got = ctrlTake();
        EXPECT_EQ(got, t.want);
        // Taking resets everything but a stop.
        EXPECT_EQ(ctrlPending(), t.want == CTRL_STOP ? CTRL_STOP : -1);
    }
}

TEST_F(Control, MessagesAreLoggedWhenTaken) {
    ctrlRequest(CTRL_ROTATE);
    ctrlRequest(CTRL_RECONFIG); // no plain message in its row
    EXPECT_TRUE(lines.empty());
    ctrlTake();
    ASSERT_EQ(lines, std::vector<std::string>{"Rotating."});
    lines.clear();
    ctrlTake(); // owed messages are logged once
    EXPECT_TRUE(lines.empty());
}

TEST_F(Control, SignalsOnlyStoreAndTheLoopLogsTheirText) {
    ctrlInstallSignals();
    raise(SIGHUP);
    EXPECT_TRUE(lines.empty()) << "a handler must not log";
    EXPECT_EQ(ctrlPending(), CTRL_RECONFIG);
    EXPECT_EQ(ctrlTake(), CTRL_RECONFIG);
    ASSERT_EQ(lines, std::vector<std::string>{"Hangup signal. Reconfiguration."});

    lines.clear();
    raise(SIGPIPE); // ignored: the process lives on, nothing recorded
    raise(SIGTERM);
    EXPECT_EQ(ctrlTake(), CTRL_STOP);
    EXPECT_EQ(lines, (std::vector<std::string>{"Stopping.", "Terminated signal. Shutdown."}));
}

TEST_F(Control, StopHandlersResetAfterTheFirstDeliveryWhenAsked) {
    for (unsigned flags : {0u, static_cast<unsigned>(CTRL_RESET_STOP_HANDLERS)}) {
        pid_t pid = fork();
        if (pid == 0) {
            ctrlSetup(rows, &facility, flags);
            ctrlInstallSignals();
            raise(SIGINT);
            raise(SIGINT); // ends the process when the handler was reset
            _exit(ctrlPending() == CTRL_STOP ? 7 : 8);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (flags) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
        }
    }
}

TEST_F(Control, Words) {
    struct {
        const char* word;
        int want;
    } cases[] = {{"stop", CTRL_STOP},
                 {"Rotate", CTRL_ROTATE},
                 {" RECONFIG ", CTRL_RECONFIG},
                 {"restart", -1},
                 {"", -1},
                 {nullptr, -1}};
    for (const auto& t : cases)
        EXPECT_EQ(ctrlCode(t.word), t.want) << (t.word ? t.word : "(none)");
}

TEST_F(Control, EventsWakeAPollAndRecordTheirRequest) {
    int fds[CTRL_COUNT];
    EXPECT_EQ(ctrlEventFds(fds, CTRL_COUNT), 0) << "no events before they are opened";
    EXPECT_EQ(ctrlSend(CTRL_ROTATE), 0) << "nobody owns the event yet";
    ASSERT_EQ(ctrlOpenEvents(), 1);
    ASSERT_EQ(ctrlEventFds(fds, CTRL_COUNT), CTRL_COUNT);

    EXPECT_EQ(ctrlSend(CTRL_ROTATE), 1);
    EXPECT_EQ(ctrlSend(CTRL_STOP), 1);
    pollfd p[CTRL_COUNT];
    for (int i = 0; i < CTRL_COUNT; ++i)
        p[i] = {fds[i], POLLIN, 0};
    ASSERT_EQ(poll(p, CTRL_COUNT, 5000), 2);
    EXPECT_EQ(ctrlPending(), -1) << "a post is only recorded when the events are polled";
    ctrlPollEvents(); // both posts at once
    EXPECT_EQ(ctrlTake(), CTRL_STOP);
    EXPECT_EQ(lines, (std::vector<std::string>{"Stopping.", "Rotating."}));
    ASSERT_EQ(poll(p, CTRL_COUNT, 0), 0) << "the posts were consumed";
}

// A child that owns the events as uid (-1: the test's own user) and takes their
// posts until it is killed: a server, or a program that took the names first.
pid_t forkHolder(int uid) {
    return forkReady([uid](int ready) {
        if (uid >= 0 && (setgid(uid) != 0 || setuid(uid) != 0)) return 100;
        if (!ctrlOpenEvents() || write(ready, "r", 1) != 1) return 101;
        for (;;) {
            ctrlPollEvents();
            ctrlTake();
            usleep(2000);
        }
    });
}

TEST_F(Control, SendGoesOnlyToTheExpectedOwner) {
    const int32_t self = getpid(); // a live process that does not hold the events
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        int holderUid;    // -1: the test's user
        int32_t expected; // -1: the holder's pid
        int hasUid;
        uint32_t uid;
        int want;
        const char* text; // in the problem text of a foreign holder
    } cases[] = {
        {"the process of the PID file", -1, -1, 0, 0, SYS_EVENT_TAKEN, nullptr},
        {"another process than the PID file's", -1, self, 0, 0, SYS_EVENT_FOREIGN,
         "the server of the PID file /run/x.pid (process "},
        {"no PID file: own user", -1, 0, 0, 0, SYS_EVENT_TAKEN, nullptr},
        // The holder is a fork of this test program: what a service's user runs. A
        // holder of another user running another program is refused (the server's
        // integration tests run one).
        {"no PID file: another user running this program", 65534, 0, 0, 0, SYS_EVENT_TAKEN,
         nullptr},
        {"no PID file: the run-as user", 65534, 0, 1, 65534, SYS_EVENT_TAKEN, nullptr},
        {"the PID file's process of another user", 65534, -1, 0, 0, SYS_EVENT_TAKEN, nullptr},
    };
    for (const auto& t : cases) {
        if (t.holderUid >= 0 && !root) continue; // another user needs root
        pid_t holder = forkHolder(t.holderUid);
        ASSERT_GT(holder, 0) << t.name;
        int32_t expected = t.expected == -1 ? holder : t.expected;
        ctrlExpectOwner(expected, "/run/x.pid", t.hasUid, t.uid);
        int got = ctrlSendWait(CTRL_ROTATE, 10000);
        EXPECT_EQ(got, t.want) << t.name;
        if (t.want == SYS_EVENT_FOREIGN) {
            std::string text = ctrlSendProblem(got);
            EXPECT_NE(text.find("held by process " + std::to_string(holder) + " of "),
                      std::string::npos)
                << t.name << ": " << text;
            if (t.text) {
                EXPECT_NE(text.find(t.text), std::string::npos) << t.name << ": " << text;
            }
        }
        killChild(holder);
    }
    ctrlExpectOwner(0, nullptr, 0, 0);
    EXPECT_EQ(ctrlSendWait(CTRL_ROTATE, 1000), SYS_EVENT_NOBODY) << "nobody holds the events";
}

TEST_F(Control, OpenProblemNamesTheHolder) {
    pid_t holder = forkHolder(geteuid() == 0 ? 65534 : -1);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(ctrlOpenEvents(), 0);
    std::string text = ctrlOpenProblem();
    std::string want = std::string(rows[0].eventName) + " is held by process " +
                       std::to_string(holder) + " of " +
                       (geteuid() == 0 ? "user nobody (uid 65534)" : "");
    EXPECT_EQ(text.substr(0, want.size()), want);
    killChild(holder);
    EXPECT_EQ(ctrlOpenEvents(), 1) << "free again once the holder ended";
}

struct LoopScript {
    std::vector<int> requests; // recorded before step n
    std::vector<int> results;  // of step n
    int reconfigureResult = 1;
    int steps = 0;
    int reconfigures = 0;
};

int scriptedServe(void* user) {
    auto* s = static_cast<LoopScript*>(user);
    int n = s->steps++;
    if (n < static_cast<int>(s->requests.size())) ctrlRequest(s->requests[n]);
    return n < static_cast<int>(s->results.size()) ? s->results[n] : 0;
}

int scriptedReconfigure(void* user) {
    auto* s = static_cast<LoopScript*>(user);
    s->reconfigures++;
    return s->reconfigureResult;
}

TEST_F(Control, LoopActsOnRequestsBetweenSteps) {
    struct Case {
        const char* name;
        LoopScript script;
        int wantSteps;
        int wantReconfigures;
    } cases[] = {
        {"a failed step ends the loop", {{-1, -1}, {2, 0}}, 2, 0},
        {"a stop ends it after its step", {{-1, CTRL_STOP}, {2, 1, 2}}, 2, 0},
        {"reconfigure then go on", {{CTRL_RECONFIG, -1, CTRL_STOP}, {1, 2, 2}}, 3, 1},
        {"a failed reconfiguration ends it", {{CTRL_RECONFIG, -1}, {1, 2}, 0}, 1, 1},
    };
    for (auto& t : cases) {
        ctrlReset();
        CtrlLoop loop{scriptedServe, scriptedReconfigure, &t.script, 0};
        ctrlRunLoop(&loop);
        EXPECT_EQ(t.script.steps, t.wantSteps) << t.name;
        EXPECT_EQ(t.script.reconfigures, t.wantReconfigures) << t.name;
    }
}

TEST_F(Control, LoopLooksAtEventsAfterIdleStepsOrAlways) {
    ASSERT_EQ(ctrlOpenEvents(), 1);
    for (int always : {0, 1}) {
        ctrlReset();
        ASSERT_EQ(ctrlSend(CTRL_STOP), 1);
        // Busy steps (1) never look at the events unless asked to; the script ends the
        // loop with a failed step after five.
        LoopScript script{{}, {1, 1, 1, 1, 1, 0}};
        CtrlLoop loop{scriptedServe, scriptedReconfigure, &script, always};
        ctrlRunLoop(&loop);
        EXPECT_EQ(script.steps, always ? 1 : 6) << "always=" << always;
        ctrlPollEvents(); // drop the post that a busy loop left
    }
}

} // namespace
