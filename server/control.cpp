/* server/control -- control requests: signals and named events record them, the main
 * loop takes them between listener passes. The pending request and the mask of owed
 * log messages are lock-free atomics, so signal handlers touch nothing else. */
#include "server/control.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "common/log.h"
#include "common/system.h"
#include "common/text.h"
#include "server/nethost.h"
#include "server/srvconfig.h"

const CtrlRow srvCtrlTable[CTRL_COUNT] = {
    {"stop", "\\SEM32\\Tavelin_shutdown", "Stop signal. Shutdown.", 2},
    {"reconfig", "\\SEM32\\Tavelin_reconfig", "Reconfiguration signal.", 4},
    {"rotate", "\\SEM32\\Tavelin_rotate", "Log file rotation signal.", 4},
};

namespace {

LogFacility appFacility = {"Main.APP", -1};

std::atomic<int> g_pending{-1};
/* Bit n: request n was recorded and its message not yet logged. The log lock is
 * recursive and held while lines are written, so a handler that logged could
 * re-enter the log on the thread it interrupted; it leaves the logging to us. */
std::atomic<unsigned> g_owedMessages{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "signal handlers need lock-free atomics");

SysNamedEvent* g_events[CTRL_COUNT] = {};
bool g_eventsOpen = false;

const int stopSignals[] = {SIGTERM, SIGABRT, SIGINT};

void onSignal(int signal) {
    int saved = errno;
    switch (signal) {
    case SIGHUP:
        srvControl(CTRL_RECONFIG);
        break;
    case SIGALRM:
        srvControl(CTRL_ROTATE);
        break;
    default:
        srvControl(CTRL_STOP);
        break;
    }
    errno = saved;
}

void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void logOwedMessages() {
    unsigned owed = g_owedMessages.exchange(0);
    for (int code = 0; code < CTRL_COUNT; ++code) {
        if (owed & (1u << code))
            logText(&appFacility, srvCtrlTable[code].level, srvCtrlTable[code].message);
    }
}

/* One loop step: listener passes until a pass without events finds nothing to do
 * (1), or a stop (0). */
int loopStep(bool flag) {
    for (;;) {
        int pass = nhListenerPass();
        if (pass == 0) return 0;
        int request = srvControlTake();
        if (request == CTRL_STOP) return 0;
        if (request == CTRL_RECONFIG) {
            if (!srvConfigLoad(nullptr)) {
                /* The new configuration is current but only partly applied. */
                g_pending.store(CTRL_STOP);
                nhListenerPass();
                return 0;
            }
            continue;
        }
        if (request == CTRL_ROTATE) {
            logRotate();
            continue;
        }
        if (pass == 2 && flag) return 1;
    }
}

} // namespace

extern "C" void srvControl(int code) {
    if (code < 0 || code >= CTRL_COUNT) return;
    g_owedMessages.fetch_or(1u << code);
    int p = g_pending.load();
    while (p != CTRL_STOP && !g_pending.compare_exchange_weak(p, code)) {
    }
}

int srvControlPending(void) { return g_pending.load(); }

int srvControlTake(void) {
    logOwedMessages();
    int p = g_pending.load();
    while (p != CTRL_STOP && p != -1 && !g_pending.compare_exchange_weak(p, -1)) {
    }
    return p;
}

void srvControlReset(void) {
    g_pending.store(-1);
    g_owedMessages.store(0);
}

int srvSendControl(const char* word, const char* programName) {
    static const char words[] = "stop reconfig rotate";
    int code = wordIndex(-1, words, -1, word);
    if (code < 0 || code >= CTRL_COUNT) {
        fputs("Invalid argument for -k.\n", stderr);
        fprintf(stderr, "The %s -h command provides additional information.\n", programName);
        return 2;
    }
    return sysPostNamedEvent(srvCtrlTable[code].eventName) ? 0 : 4;
}

void srvInstallSignals(void) {
    setHandler(SIGHUP, onSignal);
    setHandler(SIGALRM, onSignal);
    for (int s : stopSignals)
        setHandler(s, onSignal);
    signal(SIGPIPE, SIG_IGN);
}

void srvRestoreSignals(void) {
    for (int s : stopSignals)
        signal(s, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
}

int srvOpenControlEvents(void) {
    for (int i = 0; i < CTRL_COUNT; ++i) {
        g_events[i] = sysCreateNamedEvent(srvCtrlTable[i].eventName);
        if (!g_events[i]) {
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

void srvCloseControlEvents(void) {
    if (!g_eventsOpen) return;
    for (auto& e : g_events) {
        sysCloseNamedEvent(e);
        e = nullptr;
    }
    g_eventsOpen = false;
}

void srvMainLoop(void) {
    while (loopStep(true)) {
        if (!g_eventsOpen) continue;
        int index = sysWaitNamedEvents(g_events, CTRL_COUNT, 0);
        if (index >= 0 && index < CTRL_COUNT) srvControl(index);
    }
}
