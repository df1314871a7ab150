/* server/control -- control requests of the running server (stop, re-configure,
 * rotate the log): the table of requests, the pending request, the signal handlers,
 * the three named control events and the main loop that acts on them.
 *
 * srvControl may be called from a signal handler or any thread; everything else
 * runs on the main thread. The pending request and the owed log messages are
 * lock-free atomics. */
#ifndef TAVELIN_SERVER_CONTROL_H
#define TAVELIN_SERVER_CONTROL_H

#include "tavelin/base.h"

enum { CTRL_STOP = 0, CTRL_RECONFIG = 1, CTRL_ROTATE = 2, CTRL_COUNT = 3 };

/* One control request: its -k word, the name of its event, the message logged on
 * "Main.APP" when the main loop takes it, and that message's level. */
struct CtrlRow {
    const char* word;
    const char* eventName;
    const char* message;
    unsigned level;
};
extern const CtrlRow srvCtrlTable[CTRL_COUNT];

/* Records a control request: sets the pending request to code unless a stop is
 * already pending (a stop is final). Async-signal-safe: it only stores; the row's
 * message is logged by the main loop when it takes the request. */
extern "C" void srvControl(int code);

/* The pending request: -1 none, else a CTRL_ code. */
int srvControlPending(void);
/* Takes the pending request: logs the messages of requests recorded since the last
 * call, then returns the pending request and resets it to -1 -- except a stop,
 * which is returned and stays pending. */
int srvControlTake(void);
/* Test seam: back to "nothing pending". */
void srvControlReset(void);

/* -k: posts the event of the word (case ignored). Exit code: 0 posted, 4 nobody
 * took it, 2 unknown word ("Invalid argument for -k." and the -h hint printed). */
int srvSendControl(const char* word, const char* programName);

/* Signal handlers: HUP re-configure, ALRM rotate, TERM ABRT INT stop, PIPE ignored;
 * srvRestoreSignals sets the handled ones back to their defaults. */
void srvInstallSignals(void);
void srvRestoreSignals(void);

/* Creates the three named events in table order; when one cannot be created the
 * others are closed and the server runs without them (0). 1 when all exist. */
int srvOpenControlEvents(void);
void srvCloseControlEvents(void);

/* Runs listener passes and acts on control requests until a stop; returns then. */
void srvMainLoop(void);

#endif
