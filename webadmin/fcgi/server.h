/* webadmin/fcgi/server -- tavweb's FastCGI server: listening sockets for the bindings of
 * the configuration, the accept step with the access list and the limits, up to 64
 * worker threads fed through a hand-over ring of 8 sockets (while it is full,
 * connections wait in the listen backlog), and stopping (at once, or letting busy
 * requests finish first).
 *
 * srvStart, srvPoll, srvSuspend and srvStop run on the main thread; srvPause runs
 * on workers. One mutex guards the listening sockets, the ring, the worker counts
 * and the connections being served; a condition variable on it wakes idle workers,
 * another wakes paused requests when the server stops. Nothing else is called while
 * that mutex is held, the log included. */
#ifndef TAVELIN_WEBADMIN_SERVER_H
#define TAVELIN_WEBADMIN_SERVER_H

#include <stdint.h>

#include "webadmin/fcgi/fcgi.h"

/* Fixed values. */
constexpr unsigned kSrvWorkersMax = 64;
constexpr unsigned kSrvQueueSize = 8;
/* Connections waiting for accept. A full backlog refuses a local socket's connect at
 * once (the web server answers 502), and the backlog also holds the connections that
 * arrive during a re-configuration, so it is not small. */
constexpr int kSrvBacklog = 1024;
constexpr int kSrvSendTimeout = 10;     /* seconds, per accepted socket */
constexpr int kSrvReceiveTimeout = 300; /* seconds, per accepted socket */
/* Worker stacks: stylesheets, TLS handshakes and ICU run there. */
constexpr size_t kSrvWorkerStack = 2u << 20;
/* How long a re-configuration lets busy requests finish. */
constexpr uint32_t kSrvSuspendGrace = 5000;
/* Requests that may be held after a failed logon (srvPause) at once: half the
 * workers, so that a flood of wrong passwords never takes the workers of everybody
 * else. */
constexpr unsigned kSrvHoldsMax = kSrvWorkersMax / 2;

/* Starts serving: listens on every binding of the configuration in force (a socket
 * kept open by srvSuspend for an equal binding is taken over, the others kept are
 * closed). Bindings that fail are logged and skipped; none at all logs "There are no
 * listening interfaces" and still counts as started. 1/0 (0 only when the server
 * state cannot be set up). */
int srvStart(void);

/* One network step of the main loop: waits up to milliseconds for connections and
 * for the control events (common/control), accepts and hands over. 0 when waiting
 * failed for another reason than a signal, 1 when connections came, 2 when none did
 * (the idle hook then runs) or a control event is posted. */
int srvPoll(int milliseconds);

/* Stops the workers for a re-configuration: no connection is accepted from now on,
 * connections idle between requests end, busy requests (and connections already
 * handed over) get up to graceMillis to finish, then everything left is cancelled.
 * The listening sockets stay open, so new connections wait in their backlog for the
 * next srvStart. */
void srvSuspend(uint32_t graceMillis);

/* Stops at once: cancels every connection, waits for the workers, closes queued and
 * listening sockets (removing the socket files this program made). Safe when the
 * server is not running. */
void srvStop(void);

/* A pause of a request thread (after a failed logon): true when the time has
 * passed, false as soon as the server is stopping or suspending. */
bool srvPause(uint32_t milliseconds);

/* A slot for a request that tries a password and is held after a failure: taken
 * before the password is tried, given back when the answer is made (the holder's
 * end). taken is false when kSrvHoldsMax requests hold one already; such a request
 * must not try the password at all (an early answer would make guessing faster) and
 * is answered "503 Service Unavailable". Workers; a counter of its own, no lock. */
struct SrvHold {
    bool taken;
    SrvHold();
    ~SrvHold();
    SrvHold(const SrvHold&) = delete;
    SrvHold& operator=(const SrvHold&) = delete;
};

/* Called by srvPoll after a wait without connections (the session store's periodic
 * clean-up); none: nothing. Main thread. */
void srvSetIdleHook(void (*hook)(void));
/* Test seam: the handler that runs each complete request (none: reqRun). */
void srvSetHandler(FcgiHandler handler);

#endif
