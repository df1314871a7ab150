/* server/core/control -- the server's control requests (stop, re-configure, rotate the
 * log) on the common control channel: their table, -k, and the main loop that runs
 * listener passes between requests.
 *
 * srvControl may be called from a signal handler or any thread; everything else
 * runs on the main thread. */
#ifndef TAVELIN_SERVER_CONTROL_H
#define TAVELIN_SERVER_CONTROL_H

#include <string>

#include "common/control/control.h"
#include "tavelin/base.h"

/* Sets up the control channel with the server's table: the events
 * "\SEM32\Tavelin_shutdown|reconfig|rotate" and the messages logged on "Main.APP".
 * First call of main, before -k is looked at. */
void srvControlSetup(void);

/* Records a control request (a stop is final). Async-signal-safe: it only stores;
 * the request's message is logged by the main loop when it takes the request. */
extern "C" void srvControl(int code);

/* -k: posts the event of the word (case ignored) and waits a few seconds for the
 * server to take it. Only the rightful server counts: the process of the PID file
 * that configFile names (empty: tavelin.xml beside the program argv0 names, or the
 * packaged /etc/tavelin/tavelin.xml for /usr/sbin/tavelin) while that process runs;
 * without one, a process of this user, of root, of the file's run-as user, or of
 * this program file (common/control ctrlExpectOwner). Exit code: 0 taken (or posted
 * to the rightful server and not yet taken, which is said on stderr), 4 no server of
 * this installation runs, it refused the request, or another process holds the
 * event or answered (each said on stderr), 2 unknown word ("Invalid argument for
 * -k." and the -h hint printed). */
int srvSendControl(const char* word, const char* programName, const char* argv0,
                   const std::string& configFile);

/* Runs listener passes and acts on control requests until a stop; returns then: 1
 * after a requested stop, 0 when a re-configuration could not be applied (the server
 * stops after one more pass and must exit with a failure). Tells the service manager
 * about re-configurations. */
int srvMainLoop(void);

#endif
