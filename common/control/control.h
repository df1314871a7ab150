/* common/control/control -- the control channel of a running program: requests to stop, to
 * re-read the configuration and to rotate the log, recorded by signal handlers, by
 * the named events that a second copy of the program posts (-k) or by code, and the
 * main loop that serves the network between requests and acts on them.
 *
 * One channel per process, set up on the main thread (ctrlSetup) before the rest is
 * used. ctrlRequest and the signal handlers only store into lock-free atomics: they
 * may run in a signal handler or on any thread. Everything else runs on the main
 * thread; the messages of requests are logged there when a request is taken, never
 * from a signal handler (the log lock is held while lines are written, so a handler
 * that logged could re-enter the log on the thread it interrupted). */
#ifndef TAVELIN_COMMON_CONTROL_H
#define TAVELIN_COMMON_CONTROL_H

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CTRL_STOP = 0, CTRL_RECONFIG = 1, CTRL_ROTATE = 2, CTRL_COUNT = 3 };

/* One control request of a program. */
typedef struct CtrlRow {
    const char* word;      /* the -k word */
    const char* eventName; /* the named event that a second copy posts */
    /* Logged at level when the request is taken, whatever recorded it; none: nothing. */
    const char* message;
    unsigned level;
    /* Logged at signalLevel when the request is taken and a signal recorded it, with
     * the signal's description for its one %s; none: nothing. */
    const char* signalFormat;
    unsigned signalLevel;
} CtrlRow;

/* Flags of ctrlSetup. */
#define CTRL_RESET_STOP_HANDLERS                                                                   \
    1 /* a stop signal ends the process from its second delivery on                                \
       */

/* Sets up the channel: rows holds CTRL_COUNT rows in code order and, like the
 * facility (none: the global one), stays valid for the life of the process. Resets
 * the pending request. */
void ctrlSetup(const CtrlRow* rows, const LogFacility* facility, unsigned flags);

/* Records a request: the pending request becomes code unless a stop is pending (a
 * stop is final). Codes outside 0..CTRL_COUNT-1 are ignored. Async-signal-safe. */
void ctrlRequest(int code);
/* The same, noting the signal that made it (for the row's signal message). */
void ctrlRequestSignal(int code, int signal);

/* The pending request: -1 none, else a CTRL_ code. */
int ctrlPending(void);
/* Takes the pending request: logs the messages of the requests recorded since the
 * last call, then returns the pending request and resets it to -1, except a stop,
 * which is returned and stays pending. */
int ctrlTake(void);
/* Test seam: back to "nothing pending", no messages owed. */
void ctrlReset(void);

/* The code of a -k word (ASCII case ignored), -1 for no such word. */
int ctrlCode(const char* word);
/* Posts the named event of code to the running copy: 1 posted, 0 nobody owns it (or
 * a bad code). Does not wait. */
int ctrlSend(int code);
/* Who may own the events that ctrlSendWait posts (anyone can bind a free name
 * first). pid > 0: the process of the program's PID file (pidFile, none allowed,
 * names it in messages; a copy is kept) and no other. pid 0: a process of the
 * poster's own user or of root, of uid when hasUid (the program's run-as user), or
 * one that runs the same program file as the poster (seen by root only: the user
 * of a service). The default is pid 0 without a uid. Main thread, before
 * ctrlSendWait. */
void ctrlExpectOwner(int32_t pid, const char* pidFile, int hasUid, uint32_t uid);
/* Posts it and waits at most waitMillis for the running copy to take it: one of
 * SYS_EVENT_* (common/base/system.h); SYS_EVENT_NOBODY for a bad code. The owner of the
 * event is looked at first: one that is not the expected owner (ctrlExpectOwner) is
 * not posted, SYS_EVENT_FOREIGN. An answer from another process than the expected
 * owner is SYS_EVENT_FOREIGN as well, whatever it says; so is a post that nobody
 * answered when the system cannot tell who owns the event. */
int ctrlSendWait(int code, int32_t waitMillis);
/* The text for a -k outcome other than SYS_EVENT_TAKEN, for the program's message;
 * none for SYS_EVENT_TAKEN. For SYS_EVENT_FOREIGN it names the process found and
 * the owner expected (a static buffer, rewritten by the next call; main thread);
 * otherwise static text. */
const char* ctrlSendProblem(int outcome);
/* Scopes the named events to the installation of the program named by argv0 (its
 * directory, common/system sysSetNamedEventScope): copies installed in different
 * directories never control each other. TAVELIN_EVENT_NS still overrides. Main
 * thread, before -k is sent or the events are opened. */
void ctrlUseInstallation(const char* argv0);

/* SIGHUP re-configures, SIGALRM rotates, SIGTERM, SIGABRT and SIGINT stop (reset to
 * their default after the first delivery with CTRL_RESET_STOP_HANDLERS); SIGPIPE and
 * SIGXFSZ are ignored. Nothing is installed on the signals that the C library keeps for itself.
 * ctrlRestoreSignals gives the five handled signals their default action back
 * (SIGPIPE stays ignored). */
void ctrlInstallSignals(void);
void ctrlRestoreSignals(void);

/* Creates the named events of the rows in code order. When one cannot be created
 * (another copy owns it) those made so far are closed and the program runs without
 * them: 0 (ctrlOpenProblem says why). 1 when all exist. */
int ctrlOpenEvents(void);
/* Why the last ctrlOpenEvents failed, for the program's message: the event that
 * could not be created and who holds it ("process 12 of user nobody (uid 65534)"
 * when that can be seen), or the system's reason. A static buffer; main thread. */
const char* ctrlOpenProblem(void);
void ctrlCloseEvents(void);
/* The descriptors of the open events (they poll readable while posted) for folding
 * them into another poll set; at most size are stored. Returns how many (0 without
 * events). */
int ctrlEventFds(int* fds, int size);
/* Takes the posts of the open events without waiting: each posted event records its
 * request. An interrupted wait changes nothing. */
void ctrlPollEvents(void);

/* The main loop's work, called on the main thread. */
typedef struct CtrlLoop {
    /* One network step that waits a little for events: 0 ends the loop (fatal), 1 the
     * step handled network events, 2 it handled none. */
    int (*serve)(void* user);
    /* Re-reads the configuration: 1 go on, 0 end the loop. */
    int (*reconfigure)(void* user);
    void* user;
    /* 1: look at the named events after every step; 0: only after steps without
     * network events (a busy program then takes -k requests late). */
    int pollEventsAlways;
} CtrlLoop;

/* Serves and acts on requests (re-configure, rotate the log) until a stop or until a
 * step or a re-configuration ends the loop; returns then. */
void ctrlRunLoop(const CtrlLoop* loop);

#ifdef __cplusplus
}
#endif

#endif
