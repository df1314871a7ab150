/* server/net/nethost_int -- records and layer-wide state shared by the host layer
 * (nethost.cpp: hosts, listener, worker pool) and the session layer (session.cpp).
 * Nothing outside these two files includes it. The locks are described at NhState. */
#ifndef TAVELIN_SERVER_NETHOST_INT_H
#define TAVELIN_SERVER_NETHOST_INT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "server/net/nethost.h"
#include "tavelin/service.h"

/* Session state bits (NetSession.flags). Every bit is set and cleared by the thread
 * that holds the session (see session.cpp): a loop thread (or the thread a step was
 * deferred to) while the session is NH_BUSY, the creating thread before the session
 * is in a loop, the main thread while the loops are stopped. Who sets and clears
 * each:
 *
 * bit               set by                                cleared by
 * NS_SECURE         TLS step, handshake done (TLS layer)   never
 * NS_PAUSED         nhSessionFlush with a pause            end of the pause (sweep, send
 *                                                          step), nhSessionFlush 0
 * NS_TLS_WANT_WRITE TLS step: the handshake waits to write the TLS step
 * NS_TLS_WANT_READ  TLS step: the handshake waits to read  the TLS step
 * NS_TLS_PENDING    creation on a TLS listener, nhConnect  the TLS step
 *                   with tls, nhSessionStartTls, or held
 *                   output before the TLS step
 * NS_STARTED        creation / connect completion, after   never
 *                   onStart returned 1
 * NS_DETACHED       nhConnect                              nhSessionAttach
 * NS_CONNECTING     nhConnect (connect in progress)        connect completion (event)
 * NS_CLOSING        a callback returned 0, a failed send,  never (final)
 *                   the peer's close, the time-out test
 * NS_INPUT_HELD     delivery, once the held output is over the start of the next input
 *                   the hold limit (the session is parked) run (when no longer parked)
 */
enum : uint32_t {
    NS_SECURE = 0x00010000u,
    NS_PAUSED = 0x00020000u,
    NS_TLS_WANT_WRITE = 0x00040000u,
    NS_TLS_WANT_READ = 0x00080000u,
    NS_TLS_PENDING = 0x00100000u,
    NS_STARTED = 0x00200000u,
    NS_DETACHED = 0x00400000u,
    NS_CONNECTING = 0x00800000u,
    NS_CLOSING = 0x01000000u,
    NS_INPUT_HELD = 0x04000000u,
};

/* Tags in front of the records an epoll set points at. */
enum : uint8_t { NH_TAG_LISTENER = 1, NH_TAG_SESSION = 2, NH_TAG_WAKE = 3 };

/* Where a session stands with its loop (NetSession::loopState, under the loop's
 * mutex). */
enum : uint8_t {
    NH_UNOWNED = 0,  /* in no loop: being created, detached, or the loops are stopped */
    NH_IDLE,         /* in its loop's epoll set; no thread holds it */
    NH_QUEUED,       /* its event is in the loop's batch, not taken yet */
    NH_BUSY,         /* one thread of the loop runs it (events, sweep) */
    NH_BUSY_PENDING, /* ... and an event for it came meanwhile: the holder runs it too */
    NH_DEAD,         /* closed; the record waits in the loop's graveyard */
};

/* Input and output buffer: capacity data bytes plus 3 spare (room for the NUL
 * written after a line). */
struct NhBuffer {
    uint32_t capacity;
    uint32_t used;
    char data[];
};

struct NhListener {
    uint8_t tag; /* NH_TAG_LISTENER */
    uint8_t tls;
    int socket;
    NetHost* host;             /* none while parked (see NhState::parked) */
    char* localPath;           /* local sockets: the file to remove when the socket closes */
    std::atomic<bool> resting; /* out of descriptors: not waited on until restUntil */
    std::atomic<uint32_t> restUntil;
};

struct NetHost {
    const NetHandler* handler;
    void* userData;
    uint32_t timeout; /* ms */
    uint32_t clientsLimit;
    uint32_t clientsPerIpLimit;
    IpMap acl;
    std::atomic<uint16_t> sessionCounter; /* nhConnect may run on any thread */
    uint16_t numberOffset;
    bool retired;     /* under mutex */
    void* tlsContext; /* none until the TLS layer builds contexts */
    CertUserCfg* certUser;
    uint32_t tlsListenerCount;
    std::vector<NhListener*> listeners; /* the TLS ones first */
    uint32_t liveSessions;              /* under mutex */
    /* Under mutex, kept only with a clients-per-ip-limit: idle and queued sessions
     * per peer address (see nhPeerKey). */
    std::unordered_map<uint64_t, uint32_t> waitingPerPeer;
    std::mutex mutex;
};

struct NhLoop;

struct NetSession {
    uint8_t tag;         /* NH_TAG_SESSION */
    uint8_t peerFamily;  /* AF_INET, AF_UNIX or 0 when the peer could not be read */
    uint8_t registered;  /* the socket is in its loop's epoll set */
    uint8_t peerCounted; /* counted in host->waitingPerPeer */
    uint16_t number;     /* the session number (host counter plus the host's offset) */
    NetHost* host;
    int socket;
    uint32_t flags; /* NS_* bits */
    uint32_t rawBlock;
    uint32_t time;
    NhBuffer* input;
    NhBuffer* output;
    void* tls;
    uint32_t peerAddress;    /* IPv4, network order */
    uint16_t peerPort;       /* host order */
    uint8_t loopState;       /* NH_IDLE ... (under the loop's mutex) */
    NhLoop* loop;            /* the loop that owns it; none until it is added to one */
    int32_t loopIndex;       /* position in loop->sessions, -1 when not in it */
    uint32_t pendingEvents;  /* events that came while it was busy (under the loop's mutex) */
    uint32_t heldAtCallback; /* held output bytes when the running callback began */
    alignas(16) unsigned char data[]; /* sessionDataSize + 3 bytes */
};

/* A thread of the layer: it leads the loop it is assigned, or waits in the standby
 * list for the watchdog to give it one. */
struct NhThread {
    std::condition_variable cv;        /* its own wake-up, under the pool mutex */
    struct NhLoop* assigned = nullptr; /* under the pool mutex */
    /* Odd while the thread runs the work of one session or an accept; the watchdog
     * takes its loop over when it stays at one odd value for a watchdog period. */
    std::atomic<uint32_t> activity{0};
    /* A session step given to this standby thread (nhSessionDefer), with its
     * events; under the pool mutex. */
    NetSession* job = nullptr;
    uint32_t jobEvents = 0;
    /* Inside a lookup that waits for the name servers, counted in NhState::waiting
     * instead of against threads-max (only the thread itself touches it). */
    bool waiting = false;
};

constexpr int kNhBatch = 64;

/* One event loop: an epoll set with the listening sockets of every host (each loop
 * accepts) and the sessions it owns, and the thread that leads it. See nethost.cpp. */
struct NhLoop {
    uint8_t tag = NH_TAG_WAKE; /* the wake-up descriptor points here */
    int epollFd = -1;
    int wakeFd = -1; /* eventfd: the stop of the loops wakes the leader */
    /* Guards sessions (the list and every loopState), the batch, the graveyard and
     * the leader. No module callback runs under it. */
    std::mutex mutex;
    std::vector<NetSession*> sessions;  /* every session the loop owns */
    std::vector<NetSession*> graveyard; /* closed records, freed before the next wait */
    epoll_event batch[kNhBatch];
    int batchNext = 0, batchCount = 0;
    NhThread* leader = nullptr;
    std::atomic<uint32_t> load{0};      /* sessions it owns, for placing new ones */
    NhThread* watchLeader = nullptr;    /* main thread: the leader at the last watchdog pass */
    uint32_t watchSeen = 0;             /* main thread: its activity then */
    std::atomic<uint32_t> lastSweep{0}; /* leader (a former leader may still read it) */
};

/* Layer-wide state. Locks, never two of them taken by one thread at once except
 * where said:
 *  NhLoop::mutex: see NhLoop; the host mutex may be taken inside it.
 *  poolMutex: threads (standby list, counts), running and stop, thread limits.
 *  NetHost::mutex: live session count, retired flag, waiting counts per peer.
 * The host list, the listening sockets and the loop list belong to the main thread. */
struct NhState {
    std::vector<NetHost*> hosts;
    /* Listening sockets of the retired hosts during a reconfiguration (nhParkListeners
     * to nhDropOrphanSessions): open, in no host, taken over by the new hosts' binds
     * of the same address; the loops are stopped meanwhile. */
    std::vector<NhListener*> parked;
    std::vector<NhLoop*> loops; /* fixed from nhInit on */
    std::atomic<uint32_t> nextLoop{0};

    std::mutex poolMutex;
    std::vector<NhThread*> standby; /* threads waiting to lead a loop */
    uint32_t threads = 0;           /* every thread alive: leaders, busy, standby */
    uint32_t lastChange = 0;
    uint32_t keep = 5, maximum = 16; /* threads beyond the loops */
    /* Threads inside a lookup that waits for the name servers (NhThread::waiting):
     * not counted against "maximum", bounded apart (waitLimit in nethost.cpp). */
    uint32_t waiting = 0;
    bool waitLimitLogged = false; /* the limit was reached; logged once per episode */
    uint64_t waitRefused = 0;     /* lookups failed at once in this episode */
    bool running = false;         /* the loop threads have been started */
    bool stop = false;
    std::atomic<bool> stopFlag{false}; /* mirror of stop readable without the lock */

    uint32_t lastTick = 0;
    std::atomic<uint32_t> restingListeners{0}; /* listeners paused for want of descriptors */
    std::atomic<bool> fdShortageLogged{false};
    uint16_t hostSerial = 0;

    /* An exit without nhDone (a failed start) leaves the loops made by nhInit; no
     * thread runs then. */
    ~NhState() {
        for (NhLoop* loop : loops)
            delete loop;
    }
};

extern NhState nh;
extern LogFacility nhNetLog; /* "Main.NET" */

/* What the holder of a session does after its event or sweep step: keep it, close
 * it, or nothing (deferred: another thread holds it now and runs the step). */
enum NhStep { NH_STEP_KEEP, NH_STEP_CLOSE, NH_STEP_DEFERRED };

/* ---- session.cpp ---- */
/* New session for a connected socket; none on failure (the caller closes the
 * socket). For server handlers runs onStart (or the TLS step when tlsAtOnce). */
NetSession* nhSessionCreate(NetHost* host, int socket, int tlsAtOnce, const struct sockaddr* peer,
                            socklen_t peerLength);
/* Takes the socket out of its loop's epoll set, closes it, calls onEnd /
 * onConnectFailed, frees the buffers; the record stays for nhSessionFree (a loop
 * frees it once no batch can point at it). reason 1: the server closes it
 * (shutdown, reconfiguration, host destruction). The session must be in no list. */
void nhSessionClose(NetSession* session, int reason);
void nhSessionFree(NetSession* session);
/* The events of one epoll report for a session its caller holds (NH_BUSY): connect
 * completion, hang-up, output, input runs; NH_STEP_CLOSE when it is to be closed,
 * NH_STEP_DEFERRED when the rest of the step went to another thread
 * (nhSessionDefer), which hands the session back. */
NhStep nhSessionEvent(NetSession* session, uint32_t events, uint32_t now);
/* The periodic step of a held idle session: end of a pause, time-out, onIdle, the
 * last output of a closing session. */
NhStep nhSessionSweep(NetSession* session, uint32_t now);
/* The TLS step: sends the held plain output first (staying pending while it does
 * not all go), then runs the handshake as far as the socket allows (tlsWantRead,
 * tlsWantWrite); on completion sets secure, starts a session not yet started
 * (onStart) and calls onSecure. 0 on failure (logged; the TLS object is gone). */
int nhSessionTlsStep(NetSession* session);
/* printf-style session log record(s). */
void nhSessionLogF(NetSession* session, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Socket receive buffer size, read once. */
uint32_t nhSocketBufferSize(int socket);

/* ---- nethost.cpp ---- */
/* Gives a session to a loop (none: the next one in turn) and adds its socket to the
 * loop's epoll set; 0 on failure. Any thread. */
int nhLoopAdd(NetSession* session, NhLoop* loop);
/* Before a long step of the calling thread (a blocking lookup) inside the work of a
 * session or an accept: when this thread leads a loop, another thread takes the
 * loop over now, so the loop's other sessions go on meanwhile; this thread finishes
 * the step and then waits as a standby. Nothing on other threads, or when no other
 * thread may be started. */
void nhLoopHandOff(void);
/* Gives the step of a session the calling loop thread holds to a standby thread (a
 * new one while there are fewer than "threads-max" beyond the loops): that thread
 * runs nhSessionEvent(session, events) with nhSessionDeferred() true and hands the
 * session back; the caller then returns NH_STEP_DEFERRED and goes on with its loop.
 * 0 when no thread is free (or the loops are stopping): the caller runs the step
 * itself. For a step known to be long that need not run where it began (a TLS
 * handshake's signing step). */
int nhSessionDefer(NetSession* session, uint32_t events);
/* True on a thread running a deferred step: it runs the step itself. */
bool nhSessionDeferred(void);
/* Destroys a host whose last session has gone (retired hosts). */
void nhHostDestroy(NetHost* host);
/* Called by session close: decrements the live count; destroys a retired host. */
void nhHostSessionGone(NetHost* host);
/* Key of a peer for clients-per-ip-limit (every local-socket peer is the same one);
 * 0 when the limit does not apply to it. */
uint64_t nhPeerKey(uint8_t family, uint32_t address);
/* Counts the session among its host's waiting (idle and queued) sessions of its peer
 * address, or takes it out again; nothing for hosts without clients-per-ip-limit.
 * Takes the host mutex. */
void nhPeerCount(NetSession* session, bool waiting);

#endif
