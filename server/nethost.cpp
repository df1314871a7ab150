/* server/nethost -- network hosts: host entries read from module configuration,
 * listening sockets, the listener pass of the main loop (one epoll set for listening
 * sockets and idle sessions), the worker pool with its ready queue, retirement of
 * hosts at reconfiguration and shutdown.
 * Locks: see NhState in nethost_int.h. The host list belongs to the main thread. */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/addrlist.h"
#include "common/config.h"
#include "common/log.h"
#include "common/system.h"
#include "server/dns/resolver.h"
#include "server/hostname.h"
#include "server/nethost_int.h"
#include "server/tls/certuser.h"
#include "server/tls/tls.h"

// Moves each session between two places: the idle list, where its socket is armed one-shot in the
// epoll set, and the worker queue. nhListenerPass accepts connections onto the idle list, and
// dispatch queues a session when input arrives. A worker runs it in serve and gives it back
// through nhIdleAppend or closes it. Hosts are counted references for their sessions: one taken
// off the host list outlives its listeners until its last session ends. nhInit has to come before
// nhListen, which registers in the epoll set, and code that needs all sessions out of the workers
// calls nhStopWorkers first.
NhState nh;
LogFacility nhNetLog = {"Main.NET", -1};

namespace {

constexpr int kListenBacklog = 1024;
// In milliseconds, and equal to the epoll_wait time-out in nhListenerPass, so sweeps come about
// equally often with and without traffic.
constexpr uint32_t kSweepPeriod = 50;
// Milliseconds without a change in the number of workers before one surplus worker may end.
constexpr uint32_t kRetireAfter = 4000;
// Bounds the time one busy listener can hold the main thread. The listening sockets are
// level-triggered, so connections left in the backlog are reported again by the next epoll_wait.
constexpr int kAcceptsPerEvent = 32;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStack = 1u << 20; /* instrumented code needs far more stack */
#else
constexpr size_t kWorkerStack = 131070;
#endif

/* ---- host configuration --------------------------------------------------------- */

void freeEntry(NetHostCfg* e) {
    // Every pointer is cleared and the count zeroed after release, so nothing in the entry still
    // refers to freed memory.
    sslReleaseConfig(e->sslConfig);
    e->sslConfig = nullptr;
    certUserRelease(e->certUser);
    e->certUser = nullptr;
    for (uint32_t i = 0; i < e->bindCount; i++)
        std::free(e->binds[i]);
    std::free(e->binds);
    e->binds = nullptr;
    e->bindCount = 0;
    ipMapFree(&e->acl);
}

/* The list-level settings the host entries of one list inherit from. */
struct ListLevel {
    SslConfig* ssl = nullptr;
    CertUserCfg* certUser = nullptr;
    // The destructor gives the list's settings back on every return path of nhReadHostConfig,
    // after the host entries have been read.
    ~ListLevel() {
        sslReleaseConfig(ssl);
        certUserRelease(certUser);
    }
};

/* Reads one "host" element into e; 0 after a reported error. */
int readHostEntry(xmlNodePtr hostEl, const ListLevel& list, int clientList, NetHostCfg* e) {
    // Zeroing first lets freeEntry run on an entry that failed half-way: pointers not yet set are
    // null and bindCount is 0.
    std::memset(e, 0, sizeof *e);
    ipMapInit(&e->acl, ACL_PERMIT, ACL_DENY);
    // The default is 1500 seconds, kept in milliseconds as 1,500,000. The largest configured
    // period, 10800 seconds, gives 10,800,000 and still fits 32 bits.
    e->timeout = 1500u * 1000u;
    if (xmlNodePtr t = cfgChild(hostEl, "timeout")) {
        uint32_t seconds = 0;
        if (!cfgPeriod(t, 1, 10800, &seconds)) return 0;
        e->timeout = seconds * 1000u;
    }
    if (!sslReadConfig(hostEl, &e->sslConfig, list.ssl)) return 0;
    // Client entries end here: they are marked for TLS whatever their certificate, and limits,
    // access list and binds are not read for them.
    if (clientList) {
        e->flags |= NH_HOST_TLS;
        return 1;
    }
    if (sslConfigHasCertificate(e->sslConfig)) e->flags |= NH_HOST_TLS;
    if (xmlNodePtr c = cfgChild(hostEl, "clients-limit"))
        if (!cfgUInt(c, 0, 0xFFFFFFFFu, &e->clientsLimit)) return 0;
    if (xmlNodePtr c = cfgChild(hostEl, "clients-per-ip-limit"))
        if (!cfgUInt(c, 0, 0xFFFFFFFFu, &e->clientsPerIpLimit)) return 0;
    if (!certUserReadConfig(hostEl, &e->certUser, list.certUser)) return 0;
    if (xmlNodePtr a = cfgChild(hostEl, "acl"))
        if (!aclRead(a, &e->acl)) return 0;
    // A negative count is taken as 0 and binds beyond NH_MAX_BINDS are ignored without an error.
    // The array below is sized by this number, so the loop has to stop at it too.
    uint32_t binds = std::min<uint32_t>(
        static_cast<uint32_t>(std::max(cfgCount(hostEl, "bind"), 0)), NH_MAX_BINDS);
    if (binds) {
        e->binds = static_cast<NetBind**>(std::calloc(binds, sizeof(NetBind*)));
        if (!e->binds) return 0;
    }
    uint32_t i = 0;
    for (xmlNodePtr b = cfgChild(hostEl, "bind"); b && i < binds; b = cfgNext(b, "bind"), i++) {
        const char* text = cfgText(b);
        HostPort hp{};
        // Cleared so that an ERANGE left by some earlier call is not reported as an invalid port.
        errno = 0;
        if (!parseHostPort(text ? text : "", &hp)) {
            cfgError(1, b, errno == ERANGE ? "Invalid port" : "Invalid address:port");
            return 0;
        }
        // The host name is stored behind the structure in the same block, with one more byte for
        // its NUL, so a single free releases both.
        auto* nb = static_cast<NetBind*>(std::malloc(sizeof(NetBind) + hp.hostLength + 1));
        if (!nb) return 0;
        nb->ssl = cfgAttrSwitch(b, "SSL") ? 1 : 0;
        nb->ipv6Only = cfgAttrSwitch(b, "IPv6only") ? 1 : 0;
        nb->port = hp.port;
        std::memcpy(nb->name, hp.host, static_cast<size_t>(hp.hostLength));
        nb->name[hp.hostLength] = '\0';
        e->binds[i] = nb;
        // Raised only once the slot is filled. If a later bind fails, freeEntry frees just the
        // ones that were stored.
        e->bindCount = i + 1;
        // One SSL bind is enough to mark the whole host for TLS, even when the entry has no
        // certificate of its own.
        if (nb->ssl) e->flags |= NH_HOST_TLS;
    }
    return 1;
}

/* ---- hosts and listening sockets ------------------------------------------------ */

void closeListeners(NetHost* host) {
    for (NhListener* l : host->listeners) {
        // restingListeners has to equal the number of listeners marked resting, because idleSweep
        // skips wakeListeners when it is 0.
        if (l->resting) nh.restingListeners--;
        close(l->socket);
        if (l->localPath) {
            // Closing a local socket leaves its file in the file system, so the name is removed
            // separately.
            unlink(l->localPath);
            std::free(l->localPath);
        }
        delete l;
    }
    host->listeners.clear();
    // Reset together with the list, since nhListen uses this count as an insert position.
    host->tlsListenerCount = 0;
}

// Opens the listeners for one configured bind. Failures are logged and not returned, so a host may
// end up with fewer listeners than binds, or with none.
void bindOne(NetHost* host, const NetBind* b) {
    const LogFacility* fac = &host->handler->log;
    // Port 0 marks a local socket name, so a TCP bind from the configuration cannot ask the system
    // to choose a port.
    if (b->port == 0) {
        // sun_path holds 108 bytes on Linux, so 107 characters and the NUL are the most that fit.
        if (std::strlen(b->name) >= 108) {
            logPrintf(fac, 1, "The socket name \"%s\" is too long", b->name);
            return;
        }
        sockaddr_un sun{};
        if (!localSockAddr(b->name, &sun) ||
            nhListen(host, reinterpret_cast<sockaddr*>(&sun), sizeof sun, b->ipv6Only, b->ssl) < 0)
            logPrintf(fac, 1, "Failed to bind local name %s to host socket", b->name);
        return;
    }
    // Addresses are kept in network byte order, as sin_addr wants them.
    std::vector<uint32_t> addresses;
    if (!b->name[0] || std::strcmp(b->name, "*") == 0) {
        addresses.push_back(htonl(INADDR_ANY));
    } else {
        uint32_t a;
        if (parseIPv4(-1, b->name, &a)) {
            addresses.push_back(a);
        } else {
            /* Names are resolved for IPv4 only: listening is IPv4 or local. */
            char records[64 * TAV_ADDR_RECORD_SIZE(4)];
            int size = sizeof records;
            for (AddrRecord* r = dnsResolve(b->name, TAV_AF_INET, &size, records); r; r = r->next) {
                uint32_t v;
                std::memcpy(&v, r->address, sizeof v);
                // A name may list an address more than once. Each is kept once, as a second
                // listener on the same address and port would only collide with the first.
                if (std::find(addresses.begin(), addresses.end(), v) == addresses.end())
                    addresses.push_back(v);
            }
            if (addresses.empty()) {
                logPrintf(fac, 1, "Host name %s not found", b->name);
                return;
            }
        }
    }
    // Each address gets its own listener, and a failure on one does not keep the others from being
    // tried.
    for (uint32_t a : addresses) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(b->port);
        sin.sin_addr.s_addr = a;
        if (nhListen(host, reinterpret_cast<sockaddr*>(&sin), sizeof sin, b->ipv6Only, b->ssl) <
            0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
            logPrintf(fac, 1, "Failed to bind address %s:%u to the host %ssocket", text, b->port,
                      b->ssl ? "SSL " : "");
        }
    }
}

/* ---- idle list and epoll -------------------------------------------------------- */

int arm(NetSession* s, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = s;
    int op = s->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(nh.epollFd, op, s->socket, &ev) != 0) return 0;
    s->registered = 1;
    // Stored without EPOLLONESHOT so that idleSweep can compare it directly with
    // nhSessionWantedEvents. On failure it keeps its old value.
    s->armedEvents = events;
    return 1;
}

/* Removes s from the idle list (idle mutex held). */
void idleRemove(NetSession* s) {
    int32_t i = s->idleIndex;
    // A negative index means that s is not on the list, which makes a repeated removal harmless.
    if (i < 0) return;
    // The last session fills the gap, so removal takes constant time but changes the order. Taking
    // index 0 out of three sessions moves the one at index 2 to 0. Loops that remove while walking
    // must therefore look at the same index again.
    NetSession* last = nh.idle.back();
    nh.idle[static_cast<size_t>(i)] = last;
    last->idleIndex = i;
    nh.idle.pop_back();
    // Has to come last: when s is itself the last session, the assignment above has just given it
    // index i again.
    s->idleIndex = -1;
}

/* ---- worker pool ----------------------------------------------------------------- */

NetSession* queuePopLocked() {
    // Empty slots count in queueCount until they are popped, so they are skipped here and null is
    // returned only once the queue is used up.
    while (nh.queueCount) {
        NetSession* s = nh.queue[nh.queueHead];
        nh.queue[nh.queueHead] = nullptr;
        nh.queueHead = (nh.queueHead + 1) % static_cast<uint32_t>(nh.queue.size());
        nh.queueCount--;
        if (s) return s;
    }
    return nullptr;
}

/* Stores s at the tail (pool mutex held); 0 when the queue cannot grow. */
int queuePushLocked(NetSession* s) {
    // The queue is a ring: queueHead is the oldest entry and the tail is derived from the count.
    // It starts with 8 slots and doubles when full.
    if (nh.queueCount == nh.queue.size()) {
        size_t cap = nh.queue.empty() ? 8 : nh.queue.size() * 2;
        std::vector<NetSession*> grown;
        try {
            // Allocation is the only step that can fail, and it happens before nh.queue is
            // touched, so a failed growth loses no queued session.
            grown.assign(cap, nullptr);
        } catch (...) {
            return 0;
        }
        // Copies in queue order, starting from the head. With 8 slots and head 6, slots 6, 7, 0 to
        // 5 go to 0 to 7 of the new ring, which is why the head can be set to 0.
        for (uint32_t i = 0; i < nh.queueCount; i++)
            grown[i] = nh.queue[(nh.queueHead + i) % nh.queue.size()];
        nh.queue.swap(grown);
        nh.queueHead = 0;
    }
    nh.queue[(nh.queueHead + nh.queueCount) % nh.queue.size()] = s;
    nh.queueCount++;
    nh.poolCv.notify_one();
    return 1;
}

/* Runs one session in a worker until it has no more input, lingering up to 200 ms
 * for more when enough workers are idle, then hands it back. */
void serve(NetSession* s) {
    nhPeerCount(s, false); /* sessions in a worker do not count against the limit */
    // Set for as long as a worker owns the session, and taken off again before the session is
    // given back.
    s->flags |= NS_IN_WORKER;
    for (;;) {
        nhSessionInputRun(s);
        if (s->flags & (NS_CLOSING | NS_TLS_PENDING | NS_TLS_WANT_READ | NS_TLS_WANT_WRITE))
            break;
        // The atomic copy of nh.stop is read here because the pool mutex is not held.
        if (nh.stopFlag.load(std::memory_order_relaxed)) break;
        if (nhSessionResumeInput(s)) continue; /* held-back input, the output went out */
        if (s->flags & NS_PAUSED) break;
        if (s->output && s->output->used) break; /* a slow reader: the listener sends the rest */
        {
            std::lock_guard<std::mutex> lock(nh.poolMutex);
            // Lingering is allowed only while the idle workers cover the queue. With 4 workers, 3
            // of them busy and 2 sessions queued, 1 < 2 ends the wait and frees this worker.
            if (nh.total - nh.busy < nh.queueCount) break;
        }
        pollfd p = {s->socket, POLLIN, 0};
        int r = poll(&p, 1, 200);
        // A time-out or a failed poll ends the stay. Any positive result, a hang-up included, goes
        // round to the input run again.
        if (r <= 0) break;
    }
    // Must be cleared before nhIdleAppend: once the session is on the idle list, the listener may
    // work on it, queue it again or close it, so s is not touched after a successful append.
    s->flags &= ~NS_IN_WORKER;
    /* A closing session with its last answer still held goes back to the listener,
     * which sends it and closes. */
    if ((s->flags & NS_CLOSING) && !(s->flags & NS_PAUSED) && !(s->output && s->output->used))
        nhSessionClose(s, 0);
    else if (!nhIdleAppend(s))
        nhSessionClose(s, 0);
}

void* workerMain(void*) {
    std::unique_lock<std::mutex> lock(nh.poolMutex);
    for (;;) {
        NetSession* s = queuePopLocked();
        if (s) {
            // busy changes only under the pool mutex, so dispatch and serve see a consistent
            // number of idle workers in total - busy.
            nh.busy++;
            lock.unlock();
            // Runs without the pool mutex, which serve takes itself and which the listener needs
            // to queue more sessions.
            serve(s);
            lock.lock();
            nh.busy--;
            continue;
        }
        // Tested only when the queue is empty, so workers that are told to stop still take the
        // sessions already queued.
        if (nh.stop) break;
        // The time limit lets an idle worker wake without a notification and test whether it is
        // surplus.
        nh.poolCv.wait_for(lock, std::chrono::milliseconds(1000));
        if (nh.queueCount) continue;
        if (nh.stop) break;
        uint32_t now = sysMillis();
        // The unsigned difference stays right when the millisecond counter wraps. Each departure
        // restarts the period, so workers leave one at a time: from 5 with keep 2, the pool needs
        // about 12 quiet seconds to get down to 2.
        if (now - nh.lastChange >= kRetireAfter && nh.total > nh.keep) {
            nh.total--;
            nh.lastChange = now;
            logPrintf(&nhNetLog, 5, "Worker thread ended. Total %u.", nh.total);
            return nullptr;
        }
    }
    // The last thing a stopping worker does under the mutex. nhStopWorkers waits for this count to
    // reach 0, as the threads are detached and cannot be joined.
    nh.total--;
    nh.lastChange = sysMillis();
    return nullptr;
}

/* Starts a worker (pool mutex held); 0 on failure. */
int spawnWorkerLocked() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    // pthread_attr_setstacksize refuses a size below PTHREAD_STACK_MIN, so the larger of the two
    // is used.
    pthread_attr_setstacksize(&attr, std::max<size_t>(kWorkerStack, PTHREAD_STACK_MIN));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // The new thread first waits for the pool mutex, which the caller holds, so it is already
    // counted in total when it begins to look for work.
    int r = pthread_create(&t, &attr, workerMain, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) return 0;
    nh.total++;
    nh.lastChange = sysMillis();
    logPrintf(&nhNetLog, 5, "Worker thread started. Total %u, occupied %u.", nh.total, nh.busy);
    return 1;
}

/* Hands an idle session with input to the pool (idle mutex held). */
void dispatch(NetSession* s) {
    // Taken while the idle mutex is held. This is the lock order of the file, and taking the idle
    // mutex under the pool mutex could deadlock with it. As an example of the test below, 3
    // workers with 1 busy and 2 sessions queued leave nobody free for s, so a fourth is started if
    // the maximum allows.
    std::unique_lock<std::mutex> lock(nh.poolMutex);
    /* A worker is started when the idle ones are all spoken for by queued sessions,
     * so a burst is spread over the pool at once. */
    if (nh.total - nh.busy <= nh.queueCount && nh.total < nh.maximum && !spawnWorkerLocked()) {
        logPrintf(&nhNetLog, 1, "Failed to start new thread. Total %u, occupied %u.", nh.total,
                  nh.busy);
        // With at least one worker alive the session is still queued and just waits longer. With
        // none, nobody would ever take it.
        if (nh.total == 0) {
            // The pool mutex is released first so that the work of closing a session does not hold
            // up the workers.
            lock.unlock();
            nhIdleClose(s, 0);
            return;
        }
    }
    if (nh.stop || !queuePushLocked(s)) {
        lock.unlock();
        nhIdleClose(s, 0);
        return;
    }
    // The pool mutex is still held, so no worker can pop s before it has left the idle list.
    // Otherwise a worker could append it again while its old index was still in use.
    idleRemove(s);
}

/* ---- listener ------------------------------------------------------------------- */

/* Out of descriptors or memory: the pending connection stays in the backlog, and
 * the listening socket, which would report it again at once, is not waited on for
 * 100 ms, so the listener neither spins nor stops serving the sessions it has. */
void restListener(NhListener* l, int error) {
    // One message per shortage: acceptOn clears the flag at the next connection it accepts.
    if (!nh.fdShortageLogged) {
        char text[128];
        sysErrorText(error, sizeof text, text);
        logPrintf(&nhNetLog, 1, "Cannot accept connections: %s", text);
        nh.fdShortageLogged = true;
    }
    // The event mask stays 0, which keeps the socket in the epoll set without reporting waiting
    // connections.
    epoll_event ev{};
    ev.data.ptr = l;
    // The resting test keeps a listener from being counted twice. When epoll_ctl fails, the
    // listener is not marked, as its old event mask still stands.
    if (epoll_ctl(nh.epollFd, EPOLL_CTL_MOD, l->socket, &ev) == 0 && !l->resting) {
        l->resting = true;
        nh.restingListeners++;
    }
    l->restUntil = sysMillis() + 100;
}

// The signed difference works across a wrap of the clock. A rest begun at 4294967246 ends at 50.
// At 4294967290 the difference is -56, so the listener rests on, while a plain comparison would
// have woken it too early.
void wakeListeners(uint32_t now) {
    for (NetHost* host : nh.hosts)
        for (NhListener* l : host->listeners)
            if (l->resting && static_cast<int32_t>(now - l->restUntil) >= 0) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = l;
                // If the change fails, the listener stays marked and the next sweep tries again.
                if (epoll_ctl(nh.epollFd, EPOLL_CTL_MOD, l->socket, &ev) == 0) {
                    l->resting = false;
                    nh.restingListeners--;
                }
            }
}

void acceptOn(NhListener* l) {
    NetHost* host = l->host;
    const NetHandler* h = host->handler;
    for (int i = 0; i < kAcceptsPerEvent; i++) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // The new socket gets both flags in the same call, so there is no moment at which a child
        // process started elsewhere could inherit it.
        int fd = accept4(l->socket, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The call was interrupted or that one client has already gone, so the next one is
            // tried. Such a round still counts towards kAcceptsPerEvent.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                restListener(l, errno);
            return;
        }
        // An accepted connection shows that the shortage is over, so the next one is logged again.
        nh.fdShortageLogged = false;
        /* An empty list admits everybody, local-socket peers included. */
        if (host->acl.count &&
            ipMapCheckPeer(&host->acl, reinterpret_cast<sockaddr*>(&peer)) != ACL_PERMIT) {
            if (logEnabled(&nhNetLog, 3)) {
                char desc[128];
                if (nhFormatConnection(fd, "%r to %l:%o", sizeof desc, desc) < 0) desc[0] = '\0';
                logPrintf(&h->log, 3, "Connection from %s rejected based on access list", desc);
            }
            close(fd);
            continue;
        }
        const char* refusal = nullptr;
        uint32_t limit = 0;
        // A limit of 0 means no limit. The count is read under the host mutex because sessions
        // also end in worker threads.
        if (host->clientsLimit) {
            uint32_t live;
            {
                std::lock_guard<std::mutex> lock(host->mutex);
                live = host->liveSessions;
            }
            if (live >= host->clientsLimit) {
                refusal = "maximum host connection limit reached";
                limit = host->clientsLimit;
            }
        }
        if (!refusal && host->clientsPerIpLimit) {
            uint64_t key = nhPeerKey(static_cast<uint8_t>(peer.ss_family),
                                     peer.ss_family == AF_INET
                                         ? reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr
                                         : 0);
            // Only sessions outside the workers count, as nhPeerCount keeps it. A peer whose
            // address could not be read has key 0 and stays at 0 waiting, which passes every
            // limit.
            uint32_t waiting = 0;
            if (key) {
                std::lock_guard<std::mutex> lock(host->mutex);
                auto it = host->waitingPerPeer.find(key);
                if (it != host->waitingPerPeer.end()) waiting = it->second;
            }
            if (waiting >= host->clientsPerIpLimit) {
                refusal = "maximum limit of connections per IP has been reached";
                limit = host->clientsPerIpLimit;
            }
        }
        if (refusal) {
            char desc[128];
            if (nhFormatConnection(fd, "Client %r -", sizeof desc, desc) < 0) desc[0] = '\0';
            logPrintf(&h->log, 2, "%s %s (%lu)", desc, refusal, static_cast<unsigned long>(limit));
            close(fd);
            continue;
        }
        // The handler decides before any session exists, from the host and the peer address alone.
        // A refusal closes the descriptor here.
        if (h->onAccept &&
            !h->onAccept(host, static_cast<int>(len), reinterpret_cast<sockaddr*>(&peer))) {
            char desc[128];
            if (nhFormatConnection(fd, "Client %r -", sizeof desc, desc) < 0) desc[0] = '\0';
            logPrintf(&h->log, 2, "%s %s", desc, "rejected");
            close(fd);
            continue;
        }
        NetSession* s = nhSessionCreate(host, fd, l->tls, reinterpret_cast<sockaddr*>(&peer), len);
        // No session took over the descriptor, so it has to be closed here. From the next step on,
        // it is closed through nhSessionClose.
        if (!s) {
            close(fd);
            continue;
        }
        if (!nhIdleAppend(s)) nhSessionClose(s, 0);
    }
}

/* An event on an idle session (idle mutex held; the epoll entry has fired and is
 * disarmed until armed again). */
void sessionEvent(NetSession* s, uint32_t ev, uint32_t now) {
    // Mirrors the one-shot entry having fired. Paths below that keep s on the idle list arm it
    // again, and if that fails idleSweep finds the mismatch and retries.
    s->armedEvents = 0;
    const NetHandler* h = s->host->handler;
    if (s->flags & NS_CONNECTING) {
        // A non-blocking connect reports its end as writable or as an error, so any other event
        // only means waiting on.
        if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            arm(s, nhSessionWantedEvents(s, now));
            return;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the connect. If it cannot be read, the reason for that is
        // used instead, so the failure is not mistaken for success.
        if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        s->flags &= ~NS_CONNECTING;
        if (err) {
            char text[128];
            sysErrorText(err, sizeof text, text);
            char dot[INET_ADDRSTRLEN] = "local";
            if (s->peerFamily == AF_INET) {
                in_addr a;
                a.s_addr = s->peerAddress;
                inet_ntop(AF_INET, &a, dot, sizeof dot);
            }
            nhSessionLogF(s, 3, "Connection to %s:%u failed: %s", dot, s->peerPort, text);
            nhIdleClose(s, 0);
            return;
        }
        if (nhSessionLogEnabledFor(s, 3)) {
            char desc[128];
            if (nhFormatConnection(s->socket, "%R", sizeof desc, desc) < 0) desc[0] = '\0';
            nhSessionLogF(s, 3, "Connected to %s", desc);
        }
        // A session with its TLS handshake still ahead does not get onStart here.
        if (!(s->flags & NS_TLS_PENDING)) {
            int ok = h->onStart ? h->onStart(s) : 1;
            // What onStart wrote is sent at once, and a failed flush counts like a refusal by the
            // handler.
            if (s->output && !nhSessionFlushHeld(s)) ok = 0;
            if (!ok) {
                nhIdleClose(s, 0);
                return;
            }
            s->flags |= NS_STARTED;
        }
        s->time = now;
        arm(s, nhSessionWantedEvents(s, now));
        return;
    }
    if (ev & (EPOLLERR | EPOLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len);
        nhSessionLogF(s, 3, err == ECONNRESET ? "Connection reset by peer" : "Connection lost");
        nhIdleClose(s, 0);
        return;
    }
    if (ev & EPOLLRDHUP) {
        /* The peer has shut down its side; input may still be waiting. */
        char c;
        // Peeking tells an end of stream (0) from unread input (1) without consuming the byte,
        // which is left for the input run.
        ssize_t k = recv(s->socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k == 0 && !(s->flags & NS_CLOSING)) {
            nhSessionLogF(s, 3, "Connection closed by peer");
            // With nothing left to send, the session ends now. Otherwise it is marked closing, and
            // the code further down closes it once the output is out.
            if (!(s->output && s->output->used)) {
                nhIdleClose(s, 0);
                return;
            }
            /* It may still read what it was answered. */
            s->flags |= NS_CLOSING;
        }
        // No data at the moment is not an error here. Other failures end the session.
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            nhSessionLogF(s, 3,
                          errno == ECONNRESET ? "Connection reset by peer" : "Connection lost");
            nhIdleClose(s, 0);
            return;
        }
    }
    if (ev & EPOLLOUT) {
        int ok;
        // During a handshake, or when TLS itself waits for room to write, the event belongs to the
        // TLS layer and not to held output.
        if (s->flags & (NS_TLS_PENDING | NS_TLS_WANT_WRITE))
            ok = nhSessionTlsStep(s);
        else
            ok = nhSessionOutputDeliverable(s, now) ? nhSessionFlushHeld(s) : 1;
        if (!ok) {
            nhIdleClose(s, 0);
            return;
        }
    }
    // A paused session is left out, since its output may not be sent yet even though it is
    // closing.
    if ((s->flags & NS_CLOSING) && !(s->flags & NS_PAUSED)) {
        if (!(s->output && s->output->used)) {
            nhIdleClose(s, 0); /* its last output is out */
            return;
        }
        arm(s, nhSessionWantedEvents(s, now));
        return;
    }
    if (nhSessionResumeInput(s)) {
        dispatch(s); /* the peer took its output: the held-back input is delivered */
        return;
    }
    if (ev & EPOLLIN) {
        // TLS waiting for data is carried on right here in the listener, and no worker is used for
        // it.
        if (s->flags & NS_TLS_WANT_READ) {
            if (!nhSessionTlsStep(s)) {
                nhIdleClose(s, 0);
                return;
            }
        } else if (!(s->flags & NS_CLOSING)) {
            dispatch(s);
            return;
        }
    }
    // Reached when the session stays idle. Without this, the one-shot entry would stay silent
    // until the next sweep.
    arm(s, nhSessionWantedEvents(s, now));
}

/* Time-outs, onIdle, closing of sessions that asked for it, re-arming of sessions
 * whose wanted events changed, then onTick. */
void idleSweep(uint32_t now) {
    {
        std::unique_lock<std::recursive_mutex> lock(nh.idleMutex);
        // The index advances only for sessions that stay, because a removal puts the last session
        // in the current place.
        for (size_t i = 0; i < nh.idle.size();) {
            NetSession* s = nh.idle[i];
            const NetHandler* h = s->host->handler;
            if (s->flags & NS_PAUSED)
                nhSessionOutputDeliverable(s, now); /* ends a pause that is over */
            if (!(s->flags & (NS_CLOSING | NS_CONNECTING | NS_PAUSED))) {
                bool closed = nhSessionTimeoutTest(s, now);
                if (!closed && h->onIdle &&
                    !(s->flags & (NS_TLS_PENDING | NS_TLS_WANT_READ | NS_TLS_WANT_WRITE)) &&
                    !(s->output && s->output->used)) {
                    // The idle mutex is released around the handler so that workers can append
                    // sessions meanwhile. The list may have grown afterwards, which is why the
                    // loop reads its size anew each time.
                    lock.unlock();
                    int r = h->onIdle(s);
                    lock.lock();
                    // A refusal or a failed flush only marks the session, and the block below
                    // deals with it in the same round.
                    if (!r || (nhSessionOutputDeliverable(s, now) && !nhSessionFlushHeld(s)))
                        s->flags |= NS_CLOSING;
                }
            }
            if ((s->flags & NS_CLOSING) && !(s->flags & NS_PAUSED)) {
                /* The last answer of a closing session goes out as the peer takes
                 * it, within the session's time limit. */
                int32_t quiet = static_cast<int32_t>(now - s->time);
                if (s->output && s->output->used &&
                    (quiet < 0 || static_cast<uint32_t>(quiet) <= nhSessionTimeLimit(s))) {
                    uint32_t want = nhSessionWantedEvents(s, now);
                    if (want != s->armedEvents) arm(s, want);
                    i++;
                    continue;
                }
                if (s->output) nhSessionFlushHeld(s); /* last chance for what was answered */
                nhIdleClose(s, 0);
                continue; /* the last session took its place */
            }
            // Detached sessions stay on the list and get the time-out and closing steps above, but
            // they are not armed again here.
            if (s->flags & NS_DETACHED) {
                i++;
                continue;
            }
            // Also picks up sessions whose entry has fired and was not armed again. An epoll_ctl
            // call is made only when something differs.
            uint32_t want = nhSessionWantedEvents(s, now);
            if (want != s->armedEvents) arm(s, want);
            i++;
        }
    }
    if (nh.restingListeners) wakeListeners(now);
    // Runs without the idle mutex and once per host, so a handler with two hosts is called twice
    // in each sweep.
    for (size_t i = 0; i < nh.hosts.size(); i++)
        if (nh.hosts[i]->handler->onTick) nh.hosts[i]->handler->onTick(now);
}

// Tells whether an address lies in the shared object loaded at base, since dladdr reports the base
// of the object containing it.
bool inLibrary(const void* handlerAddress, const void* base) {
    Dl_info info{};
    return dladdr(handlerAddress, &info) && info.dli_fbase == base;
}

} // namespace

bool nhSessionLogEnabledFor(NetSession* s, unsigned level) {
    return logEnabled(&s->host->handler->log, level);
}

/* ---- internal operations ---------------------------------------------------------- */

int nhIdleAppend(NetSession* s) {
    // Done before the session is visible on the list, where the listener could already dispatch or
    // close it, and before the idle mutex is taken, so the host mutex is not nested in it here.
    nhPeerCount(s, true);
    std::lock_guard<std::recursive_mutex> lock(nh.idleMutex);
    try {
        nh.idle.push_back(s);
    } catch (...) {
        nhPeerCount(s, false);
        return 0;
    }
    // Set before arming, because idleRemove needs the index if arming fails.
    s->idleIndex = static_cast<int32_t>(nh.idle.size() - 1);
    // An event may fire at once, but sessionEvent needs the idle mutex and so waits until the
    // append is finished. On failure everything is undone and the caller still has to close s.
    if (!arm(s, nhSessionWantedEvents(s, sysMillis()))) {
        idleRemove(s);
        nhPeerCount(s, false);
        return 0;
    }
    return 1;
}

uint64_t nhPeerKey(uint8_t family, uint32_t address) {
    if (family == AF_INET) return (uint64_t{AF_INET} << 32) | address;
    if (family == AF_UNIX) return uint64_t{AF_UNIX} << 32;
    return 0; /* the peer address could not be read */
}

void nhPeerCount(NetSession* s, bool waiting) {
    NetHost* host = s->host;
    // The flag in the session makes repeated calls with the same state harmless, so a session is
    // never added or taken off twice.
    if (static_cast<bool>(s->peerCounted) == waiting || !host->clientsPerIpLimit) return;
    uint64_t key = nhPeerKey(s->peerFamily, s->peerAddress);
    if (!key) return;
    std::lock_guard<std::mutex> lock(host->mutex);
    if (waiting) {
        try {
            host->waitingPerPeer[key]++;
        } catch (...) {
            return; /* left uncounted: the limit errs on admitting */
        }
    } else {
        auto it = host->waitingPerPeer.find(key);
        // An entry is erased when it reaches 0, so the map holds only peers that have sessions
        // waiting.
        if (it != host->waitingPerPeer.end() && --it->second == 0) host->waitingPerPeer.erase(it);
    }
    // Set only after the map was changed. A session left uncounted above is therefore not
    // subtracted later.
    s->peerCounted = waiting ? 1 : 0;
}

void nhIdleClose(NetSession* s, int reason) {
    // Callers such as sessionEvent and idleSweep hold this mutex already, so it has to be
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(nh.idleMutex);
    // Taken off the list before closing, so that the list does not keep a pointer to a session
    // that has ended.
    idleRemove(s);
    nhSessionClose(s, reason);
}

// The host must be off nh.hosts and have no live sessions, as both refer to it by plain pointer.
void nhHostDestroy(NetHost* host) {
    closeListeners(host);
    sslFreeContext(static_cast<SSL_CTX*>(host->tlsContext));
    certUserRelease(host->certUser);
    ipMapFree(&host->acl);
    delete host;
}

/* A host taken off the host list: destroyed now when it has no live sessions; else it
 * stops listening and is destroyed when its last session ends. */
static void retireHost(NetHost* host) {
    bool destroy;
    {
        // Count and mark are handled in one locked step, so either this function or
        // nhHostSessionGone does the destroying. With 0 sessions it happens here. With 1, retired
        // is set and the end of that session does it.
        std::lock_guard<std::mutex> lock(host->mutex);
        destroy = host->liveSessions == 0;
        host->retired = !destroy;
    }
    if (destroy)
        nhHostDestroy(host);
    else
        closeListeners(host);
}

void nhHostSessionGone(NetHost* host) {
    bool destroy;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->liveSessions--;
        destroy = host->retired && host->liveSessions == 0;
    }
    // The mutex is part of the host, so the lock has to be released before the host is deleted.
    if (destroy) nhHostDestroy(host);
}

/* ---- server seam ------------------------------------------------------------------ */

/* TLS problems of a host go to its facility; the server-name resolver is the host
 * handler's onServerName. */
static void tlsSink(int length, const char* text, NetHost* host) {
    if (host)
        logPrintf(&host->handler->log, 2, "%.*s", length, text);
    else
        logPrintf(&nhNetLog, 1, "%.*s", length, text);
}

static int tlsResolveName(const char* name, uint16_t port, SslConfig** settings, NetHost* host) {
    // Without a host or a handler function the answer is 1 and *settings is left as it was.
    if (!host || !host->handler->onServerName) return 1;
    return host->handler->onServerName(name, port, settings, host);
}

int nhInit(void) {
    // A second call changes nothing while the epoll set is open. After nhDone it is set up anew.
    if (nh.epollFd >= 0) return 1;
    if (!sslInit()) return 0;
    sslSetErrorSink(tlsSink);
    sslSetServerNameResolver(tlsResolveName);
    /* Every connection is a descriptor: the soft limit (often 1024) would cap the
     * server long before the hard one. */
    rlimit files{};
    // Failure to raise the limit is accepted, and the server then runs with the descriptors it
    // has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    nh.epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (nh.epollFd < 0) return 0;
    nh.lastSweep = sysMillis();
    return 1;
}

void nhSetThreadLimits(uint32_t keep, uint32_t maximum) {
    std::lock_guard<std::mutex> lock(nh.poolMutex);
    // maximum is never below keep: keep 4 with maximum 2 gives 4. Workers above a lowered keep are
    // not stopped here but end one by one in workerMain.
    nh.keep = keep;
    /* Without a single worker no session would ever be served. */
    nh.maximum = std::max<uint32_t>({maximum, keep, 1});
}

// Ends the workers and brings their sessions back to the idle list. It must not be called from a
// worker, which would wait for itself, nor with the idle mutex held, which workers need to return
// their sessions. It has no time limit, so a handler call that does not return holds it up.
void nhStopWorkers(void) {
    {
        std::lock_guard<std::mutex> lock(nh.poolMutex);
        // workerMain reads stop under the mutex, while serve reads the atomic copy without it, so
        // both are set.
        nh.stop = true;
        nh.stopFlag.store(true);
        nh.poolCv.notify_all();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(nh.poolMutex);
            if (nh.total == 0) break;
            nh.poolCv.notify_all();
        }
        sysSleep(50);
    }
    std::vector<NetSession*> back;
    {
        std::lock_guard<std::mutex> lock(nh.poolMutex);
        // Clearing the flags makes the pool usable again: the next dispatch finds no workers and
        // starts one.
        nh.stop = false;
        nh.stopFlag.store(false);
        while (NetSession* s = queuePopLocked())
            back.push_back(s);
    }
    // Done after the pool mutex is released, because nhIdleAppend takes the idle mutex and
    // dispatch takes the two in the opposite order.
    for (NetSession* s : back)
        if (!nhIdleAppend(s)) nhSessionClose(s, 1);
}

// Returns 2 after a sweep or when there is no epoll set, and 1 otherwise. It uses a static event
// buffer and the host list, so it belongs to the main thread alone.
int nhListenerPass(void) {
    static epoll_event events[512];
    if (nh.epollFd < 0) {
        sysSleep(50);
        return 2;
    }
    int n = epoll_wait(nh.epollFd, events, 512, 50);
    if (n < 0) {
        // A lasting error would make epoll_wait return at once every time, and the short sleep
        // keeps the loop from spinning on it.
        if (errno != EINTR) sysSleep(1);
        return 1;
    }
    uint32_t now = sysMillis();
    if (n > 0) {
        for (int i = 0; i < n; i++) {
            // Listeners and sessions share the data pointer of the epoll entry and are told apart
            // by their first byte, so the tag must stay the first member of both.
            auto* tag = static_cast<uint8_t*>(events[i].data.ptr);
            if (*tag == NH_TAG_LISTENER) acceptOn(reinterpret_cast<NhListener*>(tag));
        }
        // Accepting is finished before this lock is taken, so onAccept handlers run without the
        // idle mutex. The session events then share one lock.
        std::lock_guard<std::recursive_mutex> lock(nh.idleMutex);
        for (int i = 0; i < n; i++) {
            auto* tag = static_cast<uint8_t*>(events[i].data.ptr);
            if (*tag == NH_TAG_SESSION)
                sessionEvent(reinterpret_cast<NetSession*>(tag), events[i].events, now);
        }
    }
    /* Sessions are swept on quiet passes and at least every 50 ms under load, so
     * time-outs and onIdle never starve; such a pass counts as quiet. */
    if (n == 0 || now - nh.lastSweep >= kSweepPeriod) {
        nh.lastSweep = now;
        idleSweep(now);
        return 2;
    }
    return 1;
}

/* Takes every host off the host list. */
static void retireHostList() {
    for (NetHost* host : nh.hosts)
        retireHost(host);
    nh.hosts.clear();
}

void nhRetireHosts(void) {
    // Sessions have to be out of the workers before their hosts are retired. They survive on the
    // idle list, and nhDropOrphanSessions sorts them out once the new hosts exist.
    nhStopWorkers();
    retireHostList();
}

void nhDropOrphanSessions(void) {
    /* A session lives on while its handler serves hosts of the new configuration;
     * the others have nobody left to serve them. */
    std::lock_guard<std::recursive_mutex> lock(nh.idleMutex);
    // Must run after the new hosts are created: with an empty host list no session finds a match
    // and all idle ones are closed.
    for (size_t i = 0; i < nh.idle.size();) {
        NetSession* s = nh.idle[i];
        bool kept = false;
        for (NetHost* host : nh.hosts)
            if (host == s->host || host->handler == s->host->handler) {
                kept = true;
                break;
            }
        if (kept) {
            i++;
            continue;
        }
        nhIdleClose(s, 1);
    }
}

void nhCloseLibrarySessions(const void* symbol) {
    Dl_info info{};
    // symbol can be any address inside the library. If it belongs to no loaded object, nothing is
    // closed.
    if (!symbol || !dladdr(symbol, &info) || !info.dli_fbase) return;
    const void* base = info.dli_fbase;
    // Called before the idle mutex is taken, since returning workers need that mutex. Afterwards
    // the library's sessions that were in workers can be found on the idle list.
    nhStopWorkers();
    {
        std::lock_guard<std::recursive_mutex> lock(nh.idleMutex);
        for (size_t i = 0; i < nh.idle.size();) {
            NetSession* s = nh.idle[i];
            if (inLibrary(s->host->handler, base))
                nhIdleClose(s, 1);
            else
                i++;
        }
    }
    for (size_t i = 0; i < nh.hosts.size();) {
        NetHost* host = nh.hosts[i];
        if (!inLibrary(host->handler, base)) {
            i++;
            continue;
        }
        // Erased first, as retireHost may delete the host at once. The index stays, because the
        // next host moves into this place.
        nh.hosts.erase(nh.hosts.begin() + static_cast<long>(i));
        retireHost(host);
    }
}

void nhDone(void) {
    // The order matters: workers hand back their sessions, the sessions are closed, and then hosts
    // whose count has fallen to 0 can be destroyed at once instead of being left retired.
    nhStopWorkers();
    {
        std::lock_guard<std::recursive_mutex> lock(nh.idleMutex);
        while (!nh.idle.empty())
            nhIdleClose(nh.idle.back(), 1);
    }
    retireHostList();
    if (nh.epollFd >= 0) {
        close(nh.epollFd);
        // Lets nhInit start again and makes nhListenerPass only sleep.
        nh.epollFd = -1;
    }
    nhHostNameDone();
}

int nhPoll(struct pollfd* records, uint32_t count, int timeoutMs) {
    // Without records this is a plain sleep. A negative time-out returns at once here, whereas
    // poll would wait for ever.
    if (!records || !count) {
        if (timeoutMs > 0) sysSleep(static_cast<uint32_t>(timeoutMs));
        return 0;
    }
    return poll(records, count, timeoutMs);
}

/* ---- service functions ------------------------------------------------------------ */

extern "C" {

NetHostCfgList* nhReadHostConfig(CfgNode element, uint32_t maxHosts, int clientList) {
    if (!element || !maxHosts) return nullptr;
    uint32_t count = static_cast<uint32_t>(std::max(cfgCount(element, "host"), 0));
    // Host elements beyond maxHosts or NH_MAX_HOSTS are ignored without an error.
    count = std::min({count, maxHosts, static_cast<uint32_t>(NH_MAX_HOSTS)});
    // List header and entries are one zeroed block, so one free releases them after each entry's
    // own contents.
    auto* list = static_cast<NetHostCfgList*>(
        std::calloc(1, sizeof(NetHostCfgList) + count * sizeof(NetHostCfg)));
    if (!list) return nullptr;
    /* Server lists inherit from the server level through the elements around them;
     * client lists have only their own element's settings. */
    ListLevel level;
    if (clientList
            ? !sslReadConfig(element, &level.ssl, nullptr)
            : !sslReadListConfig(element, &level.ssl, sslServerDefaults()) ||
                  !certUserReadListConfig(element, &level.certUser, certUserServerDefaults())) {
        std::free(list);
        return nullptr;
    }
    uint32_t i = 0;
    for (xmlNodePtr h = cfgChild(element, "host"); h && i < count; h = cfgNext(h, "host")) {
        int ok = readHostEntry(h, level, clientList, &list->hosts[i]);
        // The entry is counted before its result is tested, so that nhFreeHostConfig also frees
        // what a failed entry had already read.
        list->count = ++i;
        if (!ok) {
            nhFreeHostConfig(list);
            return nullptr;
        }
    }
    return list;
}

void nhFreeHostConfig(NetHostCfgList* list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; i++)
        freeEntry(&list->hosts[i]);
    std::free(list);
}

// Returns the number of hosts created. A failed entry is skipped and the results are packed: if
// the second of three fails, outHosts[0] and outHosts[1] belong to the first and third entries.
// outHosts needs room for list->count pointers.
int nhCreateHosts(const NetHandler* handler, NetHostCfgList* list, NetHost** outHosts) {
    if (!handler || !list) return 0;
    int created = 0;
    for (uint32_t i = 0; i < list->count; i++) {
        NetHostCfg* e = &list->hosts[i];
        auto* host = new (std::nothrow) NetHost();
        if (!host) continue;
        host->handler = handler;
        host->userData = e->userData;
        host->timeout = e->timeout;
        host->clientsLimit = e->clientsLimit;
        host->clientsPerIpLimit = e->clientsPerIpLimit;
        ipMapInit(&host->acl, ACL_PERMIT, ACL_DENY);
        // Spreads the offsets of successive hosts over 16 bits: serials 0, 1 and 2 give 0, 4099
        // and 8198, and serial 16 gives 65584, which wraps to 48.
        host->numberOffset = static_cast<uint16_t>(nh.hostSerial++ * 4099u);
        SSL_CTX* context = nullptr;
        if (!sslBuildHostContext(e, handler, host, &context)) {
            delete host;
            continue;
        }
        // Must be set before the binds, because nhListen refuses TLS listeners on a host without a
        // context.
        host->tlsContext = context;
        if (context) host->certUser = certUserRetain(e->certUser);
        for (uint32_t b = 0; b < e->bindCount; b++)
            bindOne(host, e->binds[b]);
        host->acl = e->acl;
        // The ranges now belong to the host. Clearing them in the entry keeps nhFreeHostConfig
        // from freeing them a second time, and it also means that an entry's access list serves
        // one host only.
        e->acl.ranges = nullptr;
        e->acl.count = 0;
        e->acl.capacity = 0;
        try {
            nh.hosts.push_back(host);
        } catch (...) {
            // Also closes the listeners that bindOne has already opened.
            nhHostDestroy(host);
            continue;
        }
        if (outHosts) outHosts[created] = host;
        created++;
    }
    return created;
}

// A null handler means every host. Sessions now in a worker are not on the idle list and are not
// closed here. They keep their retired host alive until they end.
void nhDestroyHosts(const NetHandler* handler) {
    {
        std::lock_guard<std::recursive_mutex> lock(nh.idleMutex);
        for (size_t i = 0; i < nh.idle.size();) {
            NetSession* s = nh.idle[i];
            if (!handler || s->host->handler == handler)
                nhIdleClose(s, 1);
            else
                i++;
        }
    }
    for (size_t i = 0; i < nh.hosts.size();) {
        NetHost* host = nh.hosts[i];
        if (handler && host->handler != handler) {
            i++;
            continue;
        }
        nh.hosts.erase(nh.hosts.begin() + static_cast<long>(i));
        retireHost(host);
    }
}

int nhListen(NetHost* host, const struct sockaddr* address, int addressLength, int ipv6Only,
             int tls) {
    (void)ipv6Only;
    // Hosts of a client handler never listen.
    if (!host || host->handler->client || !address) return -1;
    const LogFacility* fac = &host->handler->log;
    if (tls && !host->tlsContext) {
        logPrintf(fac, 2, "SSL not initialized, binding skipped");
        return -1;
    }
    int family = address->sa_family;
    // Other address families yield 0, which is neither a descriptor nor the failure value -1, so
    // bindOne logs nothing for it.
    if (family != AF_UNIX && family != AF_INET) return 0;
    int failedStep = 0;
    int fd =
        sockListen(address, static_cast<socklen_t>(addressLength), kListenBacklog, 0, &failedStep);
    if (fd < 0) {
        // Only a failure to create the socket is explained here. For the other steps the caller
        // gets -1 and can report the address.
        if (failedStep == SOCK_STEP_CREATE) {
            char text[128];
            sysErrorText(errno, sizeof text, text);
            logPrintf(fac, 1, "Cannot create socket, error: %s", text);
        }
        return -1;
    }
    auto* l = new (std::nothrow)
        NhListener{NH_TAG_LISTENER, static_cast<uint8_t>(tls ? 1 : 0), fd, host, nullptr, false, 0};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = l;
    /* The module's address need not end the name with a NUL. */
    char path[sizeof(sockaddr_un::sun_path) + 1] = "";
    if (family == AF_UNIX) {
        // Bytes of the address that belong to the name, or 0 if it is shorter than the family
        // field. A full sockaddr_un on Linux gives 110 - 2 = 108. The copy is limited by this and
        // by the size of sun_path.
        size_t room = static_cast<size_t>(addressLength) > offsetof(sockaddr_un, sun_path)
                          ? static_cast<size_t>(addressLength) - offsetof(sockaddr_un, sun_path)
                          : 0;
        const char* name = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
        size_t n = strnlen(name, std::min(room, sizeof(sockaddr_un::sun_path)));
        std::memcpy(path, name, n);
        path[n] = '\0';
    }
    // A failed allocation is tested first, so a null pointer is not registered as event data.
    if (!l || epoll_ctl(nh.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (family == AF_UNIX) unlink(path); /* bound by us: no file is left behind */
        close(fd);
        delete l;
        return -1;
    }
    // If the copy fails, localPath is null and closeListeners just leaves the file in place.
    if (family == AF_UNIX) l->localPath = strdup(path);
    try {
        if (tls) {
            // TLS listeners stay in front of the plain ones, and their count is the index of the
            // first plain one. With 2 TLS and 3 plain listeners, a new TLS one goes to index 2.
            host->listeners.insert(host->listeners.begin() + host->tlsListenerCount, l);
            host->tlsListenerCount++;
        } else {
            host->listeners.push_back(l);
        }
    } catch (...) {
        // Undoes everything by hand, because the listener is not on the host's list and
        // closeListeners would not find it.
        if (family == AF_UNIX) unlink(path);
        close(fd);
        std::free(l->localPath);
        delete l;
        return -1;
    }
    if (family == AF_INET) {
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        std::memcpy(&bound, address, sizeof bound);
        // For port 0 the system has chosen one, so the real port is read back for the log.
        if (bound.sin_port == 0) getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
        logPrintf(fac, 3, "Listening address: %s:%d%s", text, ntohs(bound.sin_port),
                  tls ? " (SSL)" : "");
    } else {
        logPrintf(fac, 3, "Listening local name: %s", path);
    }
    return fd;
}

} // extern "C"
