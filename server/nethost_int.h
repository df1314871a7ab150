/* server/nethost_int -- records and layer-wide state shared by the host layer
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

#include <sys/socket.h>

#include "server/nethost.h"
#include "tavelin/service.h"

/* Session state bits (the high 16 bits of NetSession.flags). */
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
    NS_IN_WORKER = 0x02000000u,
    NS_INPUT_HELD = 0x04000000u, /* delivery stopped: the held output went over the limit */
    NS_NUMBER_MASK = 0x0000FFFFu,
};

/* Tags in front of the records the listener's epoll set points at. */
enum : uint8_t { NH_TAG_LISTENER = 1, NH_TAG_SESSION = 2 };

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
    NetHost* host;
    char* localPath; /* local sockets: the file to remove when the socket closes */
    bool resting;    /* out of descriptors: not waited on until restUntil */
    uint32_t restUntil;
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

struct NetSession {
    uint8_t tag;         /* NH_TAG_SESSION */
    uint8_t peerFamily;  /* AF_INET, AF_UNIX or 0 when the peer could not be read */
    uint8_t registered;  /* the socket is in the listener's epoll set */
    uint8_t peerCounted; /* counted in host->waitingPerPeer */
    NetHost* host;
    int socket;
    uint32_t flags;
    uint32_t rawBlock;
    uint32_t time;
    NhBuffer* input;
    NhBuffer* output;
    void* tls;
    uint32_t peerAddress;             /* IPv4, network order */
    uint16_t peerPort;                /* host order */
    uint32_t armedEvents;             /* events the epoll entry asks for; 0 while disarmed */
    int32_t idleIndex;                /* position in the idle list, -1 when not in it */
    uint32_t heldAtCallback;          /* held output bytes when the running callback began */
    alignas(16) unsigned char data[]; /* sessionDataSize + 3 bytes */
};

/* Layer-wide state. Locks, never two of them taken by a worker at once:
 *  idleMutex: the idle list and every session in it, and (re)arming their epoll
 *             entries; the listener takes poolMutex inside it when dispatching.
 *  poolMutex: ready queue, stop flag, worker counters and thread limits.
 *  NetHost::mutex: live session count and retired flag (inside either).
 * The host list and the listening sockets belong to the main thread. */
struct NhState {
    std::vector<NetHost*> hosts;
    int epollFd = -1;

    std::recursive_mutex idleMutex; /* callbacks run under it may attach sessions */
    std::vector<NetSession*> idle;

    std::mutex poolMutex;
    std::condition_variable poolCv;
    std::vector<NetSession*> queue; /* ring buffer */
    uint32_t queueHead = 0, queueCount = 0;
    bool stop = false;
    uint32_t total = 0, busy = 0, lastChange = 0;
    uint32_t keep = 5, maximum = 16;
    std::atomic<bool> stopFlag{false}; /* mirror of stop readable without the lock */

    uint32_t lastSweep = 0;
    uint32_t restingListeners = 0; /* listeners paused for want of descriptors */
    bool fdShortageLogged = false;
    uint16_t hostSerial = 0;
};

extern NhState nh;
extern LogFacility nhNetLog; /* "Main.NET" */

/* ---- session.cpp ---- */
/* New session for a connected socket; none on failure (the caller closes the
 * socket). For server handlers runs onStart (or the TLS step when tlsAtOnce). */
NetSession* nhSessionCreate(NetHost* host, int socket, int tlsAtOnce, const struct sockaddr* peer,
                            socklen_t peerLength);
/* Closes the socket, calls onEnd / onConnectFailed, frees the record. reason 1: the
 * server closes it (shutdown, reconfiguration, host destruction). The session must
 * be in no list. */
void nhSessionClose(NetSession* session, int reason);
/* One input run of a worker; then the end-of-run output step. */
void nhSessionInputRun(NetSession* session);
/* One raw send of the held output; 0 when nothing could be sent or on error. */
int nhSessionFlushHeld(NetSession* session);
/* The idle time limit of a session (the module's, else the host's), in ms. */
uint32_t nhSessionTimeLimit(NetSession* session);
/* Time-out test; 1 when it set closing. */
int nhSessionTimeoutTest(NetSession* session, uint32_t now);
/* True when output is deliverable now (clears an ended pause). */
bool nhSessionOutputDeliverable(NetSession* session, uint32_t now);
/* The TLS step; 0 on failure. Handshakes are not wired in yet: it always fails. */
int nhSessionTlsStep(NetSession* session);
/* Events the listener waits for on an idle session. */
uint32_t nhSessionWantedEvents(NetSession* session, uint32_t now);
/* True when input held back for a full output may be delivered again (the peer has
 * taken enough of the held output): the listener hands the session to a worker. */
bool nhSessionResumeInput(NetSession* session);
/* printf-style session log record(s). */
void nhSessionLogF(NetSession* session, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool nhSessionLogEnabledFor(NetSession* session, unsigned level);
/* Socket receive buffer size, read once. */
uint32_t nhSocketBufferSize(int socket);

/* ---- nethost.cpp ---- */
/* Appends to the idle list and arms the session's epoll entry; 0 on failure. */
int nhIdleAppend(NetSession* session);
/* Destroys a host whose last session has gone (retired hosts). */
void nhHostDestroy(NetHost* host);
/* Called by session close: decrements the live count; destroys a retired host. */
void nhHostSessionGone(NetHost* host);
/* Closes an idle session: removes it from the idle list (held by the caller). */
void nhIdleClose(NetSession* session, int reason);
/* Key of a peer for clients-per-ip-limit (every local-socket peer is the same one);
 * 0 when the limit does not apply to it. */
uint64_t nhPeerKey(uint8_t family, uint32_t address);
/* Counts the session among its host's idle and queued sessions of its peer address
 * (waiting), or takes it out again; nothing for hosts without clients-per-ip-limit.
 * Takes the host mutex. */
void nhPeerCount(NetSession* session, bool waiting);

#endif
