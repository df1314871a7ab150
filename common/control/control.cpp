/* common/control/control -- control requests: signals, named events and code record them in
 * lock-free atomics, the main loop takes them between network steps and logs what
 * they owe. The rows, the facility and the event handles are written on the main
 * thread only (set up before the handlers are installed). */
#include "common/control/control.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/base/system.h"
#include "common/base/text.h"
#include "common/log/log.h"

namespace {

const CtrlRow* g_rows = nullptr;
const LogFacility* g_facility = nullptr;
unsigned g_flags = 0;

std::atomic<int> g_pending{-1};
/* Bit n: request n was recorded and its message is not yet logged. */
std::atomic<unsigned> g_owedMessages{0};
/* The signal that last recorded request n and is not yet logged, or 0. */
std::atomic<int> g_owedSignal[CTRL_COUNT];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "signal handlers need lock-free atomics");

SysNamedEvent* g_events[CTRL_COUNT] = {};
bool g_eventsOpen = false;

const int stopSignals[] = {SIGTERM, SIGABRT, SIGINT};

/* The owner that -k expects (ctrlExpectOwner). */
struct ExpectedOwner {
    int32_t pid = 0;
    std::string pidFile;
    bool hasUid = false;
    uint32_t uid = 0;
} g_expected;

/* Texts of ctrlSendProblem and ctrlOpenProblem (main thread). */
char g_sendProblem[512];
char g_openProblem[512];
const char* g_openFailedName = nullptr;
int g_openError = 0;

/* "user nobody (uid 65534)", or "uid 1234" for a user without a name. */
std::string userText(uint32_t uid) {
    passwd entry;
    passwd* found = nullptr;
    char buffer[1024];
    std::string id = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return id;
    return std::string("user ") + found->pw_name + " (" + id + ")";
}

/* "process 12 of user nobody (uid 65534)" or "a process of ..." when its pid is not known. */
std::string peerText(const SysEventPeer& peer) {
    std::string who = peer.pid > 0 ? "process " + std::to_string(peer.pid) : "a process";
    return who + " of " + userText(peer.uid);
}

/* The same program file as this process's (its executable is visible to root and
 * to the process's own user only). */
bool runsThisProgram(int32_t pid) {
    if (pid <= 0) return false;
    struct stat mine, theirs;
    std::string path = "/proc/" + std::to_string(pid) + "/exe";
    return stat("/proc/self/exe", &mine) == 0 && stat(path.c_str(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

/* Whether peer is the owner that -k expects. The pid of an owner found by the
 * socket diagnostics may be unknown (0); its user then stands for it. */
bool isExpectedOwner(const SysEventPeer& peer);

/* The holder of the event name: sysNamedEventOwner, looking for its process only
 * where the expected owner needs it (the PID file's process is looked at first; a
 * holder of an expected user needs no process). */
int eventHolder(const char* name, SysEventPeer& holder) {
    if (g_expected.pid > 0) return sysNamedEventOwner(name, g_expected.pid, &holder);
    int known = sysNamedEventOwner(name, -1, &holder);
    if (known != 1 || isExpectedOwner(holder)) return known;
    return sysNamedEventOwner(name, 0, &holder);
}

bool isExpectedOwner(const SysEventPeer& peer) {
    if (g_expected.pid > 0) {
        if (peer.pid > 0) return peer.pid == g_expected.pid;
        uint32_t uid = 0;
        return sysProcessUid(g_expected.pid, &uid) && uid == peer.uid;
    }
    if (peer.uid == 0 || peer.uid == geteuid()) return true;
    if (g_expected.hasUid && peer.uid == g_expected.uid) return true;
    return runsThisProgram(peer.pid);
}

std::string expectedText() {
    if (g_expected.pid > 0)
        return "the server of the PID file " +
               (g_expected.pidFile.empty() ? std::string("") : g_expected.pidFile + " ") +
               "(process " + std::to_string(g_expected.pid) + ")";
    std::string users = "this user, of root";
    if (g_expected.hasUid) users += ", of " + userText(g_expected.uid);
    return "a process of " + users + " or of this program";
}

/* Remembers the text of a SYS_EVENT_FOREIGN outcome. */
int foreign(const char* format, const std::string& holder) {
    snprintf(g_sendProblem, sizeof g_sendProblem, format, holder.c_str(), expectedText().c_str());
    return SYS_EVENT_FOREIGN;
}

void onSignal(int signal) {
    int saved = errno;
    switch (signal) {
    case SIGHUP:
        ctrlRequestSignal(CTRL_RECONFIG, signal);
        break;
    case SIGALRM:
        ctrlRequestSignal(CTRL_ROTATE, signal);
        break;
    default:
        ctrlRequestSignal(CTRL_STOP, signal);
        break;
    }
    errno = saved;
}

void setHandler(int signal, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void logOwedMessages() {
    unsigned owed = g_owedMessages.exchange(0);
    for (int code = 0; code < CTRL_COUNT; ++code) {
        int signal = g_owedSignal[code].exchange(0);
        if (g_rows == nullptr) continue;
        const CtrlRow& row = g_rows[code];
        if ((owed & (1u << code)) && row.message != nullptr)
            logText(g_facility, row.level, row.message);
        if (signal != 0 && row.signalFormat != nullptr) {
            const char* description = strsignal(signal);
            logPrintf(g_facility, row.signalLevel, row.signalFormat,
                      description != nullptr ? description : "Unknown");
        }
    }
}

} // namespace

extern "C" {

void ctrlSetup(const CtrlRow* rows, const LogFacility* facility, unsigned flags) {
    g_rows = rows;
    g_facility = facility;
    g_flags = flags;
    ctrlReset();
}

void ctrlRequest(int code) {
    if (code < 0 || code >= CTRL_COUNT) return;
    g_owedMessages.fetch_or(1u << code);
    int p = g_pending.load();
    while (p != CTRL_STOP && !g_pending.compare_exchange_weak(p, code)) {
    }
}

void ctrlRequestSignal(int code, int signal) {
    if (code < 0 || code >= CTRL_COUNT) return;
    g_owedSignal[code].store(signal);
    ctrlRequest(code);
}

int ctrlPending(void) { return g_pending.load(); }

int ctrlTake(void) {
    logOwedMessages();
    int p = g_pending.load();
    while (p != CTRL_STOP && p != -1 && !g_pending.compare_exchange_weak(p, -1)) {
    }
    return p;
}

void ctrlReset(void) {
    g_pending.store(-1);
    g_owedMessages.store(0);
    for (auto& s : g_owedSignal)
        s.store(0);
}

int ctrlCode(const char* word) {
    if (g_rows == nullptr || word == nullptr) return -1;
    for (int code = 0; code < CTRL_COUNT; ++code)
        if (wordIndex(-1, g_rows[code].word, -1, word) == 0) return code;
    return -1;
}

int ctrlSend(int code) {
    if (g_rows == nullptr || code < 0 || code >= CTRL_COUNT) return 0;
    return sysPostNamedEvent(g_rows[code].eventName);
}

void ctrlExpectOwner(int32_t pid, const char* pidFile, int hasUid, uint32_t uid) {
    g_expected.pid = pid > 0 ? pid : 0;
    g_expected.pidFile = pidFile != nullptr ? pidFile : "";
    g_expected.hasUid = hasUid != 0;
    g_expected.uid = uid;
}

int ctrlSendWait(int code, int32_t waitMillis) {
    if (g_rows == nullptr || code < 0 || code >= CTRL_COUNT) return SYS_EVENT_NOBODY;
    const char* name = g_rows[code].eventName;
    /* Anyone may have bound the name before the server: a holder that is not the
     * expected owner does not get the request at all. */
    SysEventPeer owner{};
    int known = eventHolder(name, owner);
    if (known == 0) return SYS_EVENT_NOBODY;
    if (known == 1 && !isExpectedOwner(owner))
        return foreign("The control event is held by %s, which is not %s; the request was not "
                       "sent.",
                       peerText(owner));
    SysEventPeer answerer{};
    int outcome = sysSignalNamedEvent(name, waitMillis, &answerer);
    if (outcome == SYS_EVENT_TAKEN || outcome == SYS_EVENT_REFUSED) {
        /* The answer says who really holds the event (the holder may have changed
         * since the look above, or the system could not tell). */
        if (!isExpectedOwner(answerer))
            return foreign("The request was answered by %s, which is not %s; another program "
                           "holds the control event.",
                           peerText(answerer));
        return outcome;
    }
    if (outcome == SYS_EVENT_UNANSWERED && known != 1) {
        snprintf(g_sendProblem, sizeof g_sendProblem,
                 "The request was posted but not answered, and the system cannot tell who holds "
                 "the control event: it may not be the running copy.");
        return SYS_EVENT_FOREIGN;
    }
    return outcome;
}

const char* ctrlSendProblem(int outcome) {
    switch (outcome) {
    case SYS_EVENT_TAKEN:
        return nullptr;
    case SYS_EVENT_REFUSED:
        return "The running copy refused the request: it takes requests from its own user "
               "and root only.";
    case SYS_EVENT_UNANSWERED:
        return "The request was posted, but the running copy has not taken it yet.";
    case SYS_EVENT_FOREIGN:
        return g_sendProblem;
    default:
        return "No running copy of this installation was found.";
    }
}

void ctrlUseInstallation(const char* argv0) {
    char dir[4096];
    if (sysProgramDirectory(argv0, dir, sizeof dir)) sysSetNamedEventScope(dir);
}

void ctrlInstallSignals(void) {
    setHandler(SIGHUP, onSignal, 0);
    setHandler(SIGALRM, onSignal, 0);
    int stopFlags = (g_flags & CTRL_RESET_STOP_HANDLERS) ? SA_RESETHAND : 0;
    for (int s : stopSignals)
        setHandler(s, onSignal, stopFlags);
    signal(SIGPIPE, SIG_IGN);
    /* A file size limit (ulimit -f) makes a write fail with EFBIG instead of ending
     * the program. */
    signal(SIGXFSZ, SIG_IGN);
}

void ctrlRestoreSignals(void) {
    for (int s : stopSignals)
        signal(s, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
}

int ctrlOpenEvents(void) {
    if (g_rows == nullptr) return 0;
    for (int i = 0; i < CTRL_COUNT; ++i) {
        g_events[i] = sysCreateNamedEvent(g_rows[i].eventName);
        if (!g_events[i]) {
            g_openFailedName = g_rows[i].eventName;
            g_openError = errno;
            for (int j = 0; j < i; ++j) {
                sysCloseNamedEvent(g_events[j]);
                g_events[j] = nullptr;
            }
            return 0;
        }
    }
    g_eventsOpen = true;
    return 1;
}

const char* ctrlOpenProblem(void) {
    if (g_openFailedName == nullptr) return "";
    SysEventPeer holder{};
    if (g_openError == EADDRINUSE) {
        std::string who = sysNamedEventOwner(g_openFailedName, 0, &holder) == 1
                              ? peerText(holder)
                              : std::string("another process");
        snprintf(g_openProblem, sizeof g_openProblem, "%s is held by %s", g_openFailedName,
                 who.c_str());
    } else {
        char reason[128];
        sysErrorText(g_openError, sizeof reason, reason);
        snprintf(g_openProblem, sizeof g_openProblem, "%s: %s", g_openFailedName, reason);
    }
    return g_openProblem;
}

void ctrlCloseEvents(void) {
    if (!g_eventsOpen) return;
    for (auto& e : g_events) {
        sysCloseNamedEvent(e);
        e = nullptr;
    }
    g_eventsOpen = false;
}

int ctrlEventFds(int* fds, int size) {
    if (!g_eventsOpen || fds == nullptr) return 0;
    int n = 0;
    for (int i = 0; i < CTRL_COUNT && n < size; ++i)
        fds[n++] = sysNamedEventFd(g_events[i]);
    return n;
}

void ctrlPollEvents(void) {
    if (!g_eventsOpen) return;
    /* Every posted event counts, not only the first: a stop posted together with a
     * rotation must not wait for another step. */
    for (int round = 0; round < CTRL_COUNT; ++round) {
        int index = sysWaitNamedEvents(g_events, CTRL_COUNT, 0);
        if (index < 0 || index >= CTRL_COUNT) return;
        ctrlRequest(index);
    }
}

void ctrlRunLoop(const CtrlLoop* loop) {
    if (loop == nullptr || loop->serve == nullptr) return;
    for (;;) {
        int pass = loop->serve(loop->user);
        if (pass == 0) return;
        if (pass == 2 || loop->pollEventsAlways) ctrlPollEvents();
        int request = ctrlTake();
        if (request == CTRL_STOP) return;
        if (request == CTRL_RECONFIG) {
            if (loop->reconfigure != nullptr && !loop->reconfigure(loop->user)) return;
        } else if (request == CTRL_ROTATE) {
            logRotate();
        }
    }
}

} // extern "C"
