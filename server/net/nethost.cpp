/* server/net/nethost -- network hosts: host entries read from module configuration,
 * listening sockets, the event loops that serve every session and the threads that
 * lead them, retirement of hosts at reconfiguration and shutdown.
 *
 * Loops. nhInit makes one loop per CPU the process may run on: an epoll set holding
 * every listening socket (EPOLLEXCLUSIVE, so one loop is woken per connection) and
 * the sessions the loop owns (edge-triggered, registered once, never re-armed). A
 * session belongs to one loop from nhLoopAdd to its close: its events, input runs,
 * output, and periodic step (pause end, time-out, onIdle) all run on a thread of that
 * loop, with no hand-off between threads. An accepted connection is started
 * (onStart) by the loop that accepted it and stays there unless another loop has
 * clearly fewer sessions; outbound sessions go to the loops in turn. On a TLS
 * listener the handshake begins on the session's loop and onStart follows its
 * completion; a handshake (implicit, STARTTLS or outbound) runs as steps of its
 * session like input does, each as far as the socket allows, so a slow peer never
 * holds a thread.
 *
 * Who runs what. Each loop has one leader, the only thread that waits on its epoll
 * set; it takes the events of a wait into the loop's batch and runs them one by one,
 * and every 50 ms runs the periodic step of the loop's idle sessions (sweepLoop). A
 * thread holds a session while a step of it runs (loopState NH_BUSY, set under the
 * loop mutex when it takes the event or sweeps it), so one session's callbacks never
 * run on two threads at once; an event that comes while a session is held is
 * recorded (NH_BUSY_PENDING) and run by the holder before it hands it back. The
 * main thread runs the watchdog, onTick and the waking of listening sockets that
 * rested for want of descriptors (nhListenerPass, every 10 ms).
 *
 * A step that blocks or runs long (a callback waiting for DNS or a program, a
 * synchronous send of a large answer, a TLS handshake): the watchdog sees a leader
 * that has stayed inside one step for a whole period (its activity counter odd and
 * unchanged) and makes another thread the loop's leader: a standby thread, or a new
 * one while there are fewer than "threads-max" beyond the loops. The new leader goes
 * on with the batch and the loop's other sessions; the old thread finishes its step,
 * hands its session back and waits in the standby list ("threads" of them are kept,
 * the others end after 4 s without work, one at a time). A step known to block may
 * call nhLoopHandOff first, which does the same at once instead of after the
 * watchdog period.
 *
 * Lookups that wait. The name server client asks the gate (waitBegin, waitEnd:
 * nsSetWaitGate) before a lookup first waits for the name servers. A loop thread
 * inside a step then counts as waiting (NhState::waiting) rather than against
 * "threads-max", and gives its loop away at once, so a wave of clients whose reverse
 * names never come (a greeting with %n) takes a thread each instead of the loops.
 * Waiting threads are bounded apart: at kWaitPerThread * "threads-max" of them
 * (kWaitMax at most), a lookup on a loop's leader fails at once as if no server had
 * answered (waiting would stall the loop; the module sees NS_RC_NO_ANSWER, %n no
 * name), logged once per episode (level 2; its end at level 3 once half are left). A
 * lookup on a thread that leads no loop may always wait: it holds only its own
 * session. When waits end, threads beyond "threads-max" end at once.
 *
 * A step known to be long before it begins goes to another thread instead: the
 * long part of a full TLS handshake (about a millisecond of key exchange and
 * signature; a resumed one is short) is given with its events to a standby
 * thread, or a new one within "threads-max" (nhSessionDefer). That thread holds
 * the session (NH_BUSY) as the loop would, runs the step and hands the session
 * back to its loop; the loop goes on at once. A loop that gets more new TLS
 * clients than it can sign for keeps serving its other sessions, and the
 * handshakes spread over the CPUs. When no thread is free, the loop runs the step
 * itself.
 *
 * Freeing. A closed session's record goes to its loop's graveyard; the leader frees
 * it before its next wait, when no batch can point at it any more.
 *
 * Stopping (reconfiguration, library unload, host destruction, shutdown):
 * nhStopWorkers wakes every loop and waits until every thread has finished its step
 * and ended; the main thread then holds every session. The loops start again on
 * the next listener pass, with the batches they had not run.
 *
 * Locks: see NhState in nethost_int.h; no module callback runs under one of them.
 * The host list, the listening sockets and the loop list belong to the main thread. */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/base/system.h"
#include "common/config/addrlist.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "server/dns/nameserver.h"
#include "server/dns/resolver.h"
#include "server/ident/hostname.h"
#include "server/net/nethost_int.h"
#include "server/tls/certuser.h"
#include "server/tls/tls.h"

NhState nh;
LogFacility nhNetLog = {"Main.NET", -1};

namespace {

constexpr int kListenBacklog = 1024;
constexpr uint32_t kSweepPeriod = 50;
constexpr uint32_t kRetireAfter = 4000;
constexpr int kAcceptsPerEvent = 1;
constexpr uint32_t kWatchPeriod = 10; /* ms: a step longer than this loses its loop */
constexpr int kMaxLoops = 64;
/* Lookups that may wait for the name servers at once on threads of their own: so
 * many for each thread "threads-max" allows, and at most kWaitMax in all. */
constexpr uint32_t kWaitPerThread = 8;
constexpr uint32_t kWaitMax = 512;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStack = 1u << 20; /* instrumented code needs far more stack */
#else
constexpr size_t kWorkerStack = 131070;
#endif

/* ---- host configuration --------------------------------------------------------- */

void freeEntry(NetHostCfg* e) {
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
    ~ListLevel() {
        sslReleaseConfig(ssl);
        certUserRelease(certUser);
    }
};

/* Reads one "host" element into e; 0 after a reported error. */
int readHostEntry(xmlNodePtr hostEl, const ListLevel& list, int clientList, NetHostCfg* e) {
    std::memset(e, 0, sizeof *e);
    ipMapInit(&e->acl, ACL_PERMIT, ACL_DENY);
    e->timeout = 1500u * 1000u;
    if (xmlNodePtr t = cfgChild(hostEl, "timeout")) {
        uint32_t seconds = 0;
        if (!cfgPeriod(t, 1, 10800, &seconds)) return 0;
        e->timeout = seconds * 1000u;
    }
    if (!sslReadConfig(hostEl, &e->sslConfig, list.ssl)) return 0;
    /* A pair that cannot make a context is an error of the file, not a host that
     * silently goes without TLS after a reconfiguration that reports success. */
    if (!sslCheckKeyPair(e->sslConfig, hostEl)) return 0;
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
        errno = 0;
        if (!parseHostPort(text ? text : "", &hp)) {
            cfgError(1, b, errno == ERANGE ? "Invalid port" : "Invalid address:port");
            return 0;
        }
        auto* nb = static_cast<NetBind*>(std::malloc(sizeof(NetBind) + hp.hostLength + 1));
        if (!nb) return 0;
        nb->ssl = cfgAttrSwitch(b, "SSL") ? 1 : 0;
        nb->ipv6Only = cfgAttrSwitch(b, "IPv6only") ? 1 : 0;
        nb->port = hp.port;
        std::memcpy(nb->name, hp.host, static_cast<size_t>(hp.hostLength));
        nb->name[hp.hostLength] = '\0';
        e->binds[i] = nb;
        e->bindCount = i + 1;
        if (nb->ssl) e->flags |= NH_HOST_TLS;
    }
    return 1;
}

/* ---- hosts and listening sockets ------------------------------------------------ */

void loopsRemoveListener(NhListener* l);

/* Main thread, with the loops stopped. */
void closeListener(NhListener* l) {
    if (l->resting)
        nh.restingListeners--;
    else
        loopsRemoveListener(l);
    close(l->socket);
    if (l->localPath) {
        unlink(l->localPath);
        std::free(l->localPath);
    }
    delete l;
}

void closeListeners(NetHost* host) {
    for (NhListener* l : host->listeners)
        closeListener(l);
    host->listeners.clear();
    host->tlsListenerCount = 0;
}

/* Closes the parked listening sockets no new host took over. */
void closeParked() {
    for (NhListener* l : nh.parked)
        closeListener(l);
    nh.parked.clear();
}

/* The parked listening socket bound to address, taken out of the parked list; none
 * when no socket there is bound to it. An IPv4 socket matches on address and port (a
 * port 0 asks for a new one), a local one on its name while the file is still a
 * socket (one whose file was removed could not be reached any more). */
NhListener* takeParked(const sockaddr* address, int addressLength, const char* localName) {
    for (size_t i = 0; i < nh.parked.size(); i++) {
        NhListener* l = nh.parked[i];
        bool same = false;
        if (address->sa_family == AF_INET) {
            if (static_cast<size_t>(addressLength) < sizeof(sockaddr_in)) continue;
            sockaddr_in want{}, bound{};
            std::memcpy(&want, address, sizeof want);
            socklen_t length = sizeof bound;
            same = want.sin_port != 0 &&
                   getsockname(l->socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                   bound.sin_family == AF_INET && bound.sin_port == want.sin_port &&
                   bound.sin_addr.s_addr == want.sin_addr.s_addr;
        } else if (l->localPath && std::strcmp(l->localPath, localName) == 0) {
            struct stat st {};
            if (stat(localName, &st) != 0 || !S_ISSOCK(st.st_mode)) {
                /* Its file went: the name may be bound anew, and what is there now is
                 * not this socket's to remove. */
                std::free(l->localPath);
                l->localPath = nullptr;
                nh.parked.erase(nh.parked.begin() + static_cast<long>(i));
                closeListener(l);
                return nullptr;
            }
            same = true;
        }
        if (same) {
            nh.parked.erase(nh.parked.begin() + static_cast<long>(i));
            return l;
        }
    }
    return nullptr;
}

/* Before a bind that the address is in use refused: closes the parked IPv4 sockets of
 * the same port (a bind that changed between the any-address and one address), so the
 * new one can take the port; true when one was closed. */
bool closeParkedOnPort(const sockaddr* address) {
    if (address->sa_family != AF_INET) return false;
    uint16_t port = reinterpret_cast<const sockaddr_in*>(address)->sin_port;
    bool closed = false;
    for (size_t i = 0; i < nh.parked.size();) {
        NhListener* l = nh.parked[i];
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (getsockname(l->socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
            bound.sin_family == AF_INET && bound.sin_port == port) {
            nh.parked.erase(nh.parked.begin() + static_cast<long>(i));
            closeListener(l);
            closed = true;
        } else {
            i++;
        }
    }
    return closed;
}

/* ": " and the system's text for a failed bind, or nothing when no error was set. */
std::string bindReason(int error) {
    if (error == 0) return std::string();
    char text[128];
    sysErrorText(error, sizeof text, text);
    return std::string(": ") + text;
}

void bindOne(NetHost* host, const NetBind* b) {
    const LogFacility* fac = &host->handler->log;
    if (b->port == 0) {
        if (std::strlen(b->name) >= 108) {
            logPrintf(fac, 1, "The socket name \"%s\" is too long", b->name);
            return;
        }
        sockaddr_un sun{};
        errno = 0;
        if (!localSockAddr(b->name, &sun) ||
            nhListen(host, reinterpret_cast<sockaddr*>(&sun), sizeof sun, b->ipv6Only, b->ssl) < 0)
            logPrintf(fac, 1, "Failed to bind local name %s to host socket%s", b->name,
                      bindReason(errno).c_str());
        return;
    }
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
                if (std::find(addresses.begin(), addresses.end(), v) == addresses.end())
                    addresses.push_back(v);
            }
            if (addresses.empty()) {
                logPrintf(fac, 1, "Host name %s not found", b->name);
                return;
            }
        }
    }
    for (uint32_t a : addresses) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(b->port);
        sin.sin_addr.s_addr = a;
        errno = 0;
        if (nhListen(host, reinterpret_cast<sockaddr*>(&sin), sizeof sin, b->ipv6Only, b->ssl) <
            0) {
            std::string reason = bindReason(errno);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
            logPrintf(fac, 1, "Failed to bind address %s:%u to the host %ssocket%s", text, b->port,
                      b->ssl ? "SSL " : "", reason.c_str());
        }
    }
}

/* ---- loops ----------------------------------------------------------------------- */

/* Adds s to the loop's list (loop mutex held). */
void listAdd(NhLoop* loop, NetSession* s) {
    s->loopIndex = static_cast<int32_t>(loop->sessions.size());
    loop->sessions.push_back(s);
    loop->load.store(static_cast<uint32_t>(loop->sessions.size()), std::memory_order_relaxed);
}

/* Takes s off its loop's list (loop mutex held). */
void listRemove(NhLoop* loop, NetSession* s) {
    int32_t i = s->loopIndex;
    if (i < 0) return;
    NetSession* last = loop->sessions.back();
    loop->sessions[static_cast<size_t>(i)] = last;
    last->loopIndex = i;
    loop->sessions.pop_back();
    s->loopIndex = -1;
    loop->load.store(static_cast<uint32_t>(loop->sessions.size()), std::memory_order_relaxed);
}

/* The loop for a session accepted on here: this one, unless another has clearly
 * fewer sessions (a loop woken for connections one after another would otherwise
 * collect them all). */
NhLoop* placeAccepted(NhLoop* here) {
    NhLoop* least = here;
    uint32_t fewest = here->load.load(std::memory_order_relaxed);
    for (NhLoop* loop : nh.loops) {
        uint32_t n = loop->load.load(std::memory_order_relaxed);
        if (n + 1 < fewest) {
            least = loop;
            fewest = n;
        }
    }
    return least;
}

/* Closes a session its caller holds (NH_BUSY on a loop thread, or any session of a
 * stopped loop on the main thread): the record goes to the graveyard, since the
 * loop's batch may still point at it. */
void closeHeld(NhLoop* loop, NetSession* s, int reason) {
    nhSessionClose(s, reason);
    std::lock_guard<std::mutex> lock(loop->mutex);
    listRemove(loop, s);
    s->loopState = NH_DEAD;
    try {
        loop->graveyard.push_back(s);
    } catch (...) {
        /* Left unfreed rather than freed while a batch may point at it. */
    }
}

/* The thread runs a step given to it (nhSessionDefer). */
thread_local bool tHelping = false;

/* Marks the work of one session (or an accept) for the watchdog. */
struct Activity {
    NhThread* self;
    explicit Activity(NhThread* t) : self(t) {
        self->activity.store(self->activity.load(std::memory_order_relaxed) + 1,
                             std::memory_order_release);
    }
    ~Activity() {
        self->activity.store(self->activity.load(std::memory_order_relaxed) + 1,
                             std::memory_order_release);
    }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;
};

/* Hands back a session its caller holds after a step; events that came for it in
 * the meantime are run by the caller first (the epoll entry is edge-triggered, so
 * they would not be reported again), as work the watchdog watches. */
void release(NhLoop* loop, NhThread* self, NetSession* s, NhStep step) {
    for (;;) {
        if (step == NH_STEP_CLOSE) {
            Activity busy(self); /* onEnd */
            closeHeld(loop, s, 0);
            return;
        }
        uint32_t events;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            if (s->loopState != NH_BUSY_PENDING) {
                s->loopState = NH_IDLE;
                return;
            }
            events = s->pendingEvents;
            s->pendingEvents = 0;
            s->loopState = NH_BUSY;
        }
        Activity busy(self);
        step = nhSessionEvent(s, events, sysMillis());
        if (step == NH_STEP_DEFERRED) return; /* its helper hands it back */
    }
}

void acceptOn(NhListener* l, NhLoop* loop);

/* The periodic step of the loop's idle sessions, a chunk at a time: each session is
 * held while its step runs, so no event of it runs meanwhile. */
void sweepLoop(NhLoop* loop, NhThread* self, uint32_t now) {
    NetSession* held[32];
    size_t cursor = 0;
    for (;;) {
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            if (loop->leader != self) return;
            while (cursor < loop->sessions.size() && n < 32) {
                NetSession* s = loop->sessions[cursor++];
                if (s->loopState != NH_IDLE) continue;
                s->loopState = NH_BUSY;
                held[n++] = s;
            }
        }
        if (!n) return;
        for (size_t i = 0; i < n; i++) {
            NhStep step;
            {
                Activity busy(self);
                step = nhSessionSweep(held[i], now);
            }
            release(loop, self, held[i], step);
        }
    }
}

/* One event taken from the batch. */
void runEvent(NhLoop* loop, NhThread* self, const epoll_event& ev) {
    auto* tag = static_cast<uint8_t*>(ev.data.ptr);
    if (*tag == NH_TAG_WAKE) {
        uint64_t count;
        ssize_t r = read(loop->wakeFd, &count, sizeof count);
        (void)r;
        return;
    }
    if (*tag == NH_TAG_LISTENER) {
        Activity busy(self);
        acceptOn(reinterpret_cast<NhListener*>(tag), loop);
        return;
    }
    auto* s = reinterpret_cast<NetSession*>(tag);
    nhPeerCount(s, false); /* sessions being served do not count against the limit */
    NhStep step;
    {
        Activity busy(self);
        step = nhSessionEvent(s, ev.events, sysMillis());
    }
    if (step == NH_STEP_DEFERRED) return; /* its helper hands it back */
    if (step != NH_STEP_CLOSE) nhPeerCount(s, true);
    release(loop, self, s, step);
}

/* A session step given to this thread by nhSessionDefer, run like an event of its
 * loop and handed back to it. */
void runJob(NhThread* self, NetSession* s, uint32_t events) {
    NhStep step;
    tHelping = true;
    {
        Activity busy(self);
        step = nhSessionEvent(s, events, sysMillis());
    }
    if (step != NH_STEP_CLOSE) nhPeerCount(s, true);
    release(s->loop, self, s, step);
    tHelping = false;
}

/* The loop this thread leads, or led when its current step began (none on other
 * threads). */
thread_local NhLoop* tLeading = nullptr;

/* Leads a loop until the thread is no longer its leader (the watchdog gave the loop
 * to another thread while this one ran a long step) or the loops stop. */
void lead(NhLoop* loop, NhThread* self) {
    tLeading = loop;
    for (;;) {
        epoll_event ev;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            if (loop->leader != self) return;
            if (nh.stopFlag.load(std::memory_order_relaxed)) {
                loop->leader = nullptr;
                return;
            }
            while (loop->batchNext < loop->batchCount) {
                ev = loop->batch[loop->batchNext++];
                auto* tag = static_cast<uint8_t*>(ev.data.ptr);
                if (*tag != NH_TAG_SESSION) {
                    have = true;
                    break;
                }
                auto* s = reinterpret_cast<NetSession*>(tag);
                if (s->loopState == NH_QUEUED) {
                    s->loopState = NH_BUSY;
                    have = true;
                    break;
                }
            }
            if (!have) {
                /* No batch points at these any more. */
                for (NetSession* s : loop->graveyard)
                    nhSessionFree(s);
                loop->graveyard.clear();
            }
        }
        if (have) {
            runEvent(loop, self, ev);
            continue;
        }
        uint32_t now = sysMillis();
        uint32_t since = now - loop->lastSweep.load(std::memory_order_relaxed);
        if (since >= kSweepPeriod) {
            loop->lastSweep.store(now, std::memory_order_relaxed);
            sweepLoop(loop, self, now);
            continue;
        }
        int n = epoll_wait(loop->epollFd, loop->batch, kNhBatch,
                           static_cast<int>(kSweepPeriod - since));
        if (n < 0) n = 0; /* EINTR */
        std::lock_guard<std::mutex> lock(loop->mutex);
        for (int i = 0; i < n; i++) {
            auto* tag = static_cast<uint8_t*>(loop->batch[i].data.ptr);
            if (*tag != NH_TAG_SESSION) continue;
            auto* s = reinterpret_cast<NetSession*>(tag);
            if (s->loopState == NH_IDLE) {
                s->loopState = NH_QUEUED;
            } else if (s->loopState == NH_BUSY || s->loopState == NH_BUSY_PENDING) {
                /* Its holder runs these events when it hands it back. */
                s->loopState = NH_BUSY_PENDING;
                s->pendingEvents |= loop->batch[i].events;
            }
        }
        loop->batchCount = n;
        loop->batchNext = 0;
    }
}

/* The layer's thread running on this thread, none on others. */
thread_local NhThread* tSelf = nullptr;

/* Threads beyond the loops' leaders that count against "threads-max": standby
 * threads and those finishing a step after losing their loop, but not those
 * waiting for the name servers (pool mutex held). */
uint32_t extraThreads() {
    uint32_t others = static_cast<uint32_t>(nh.loops.size()) + nh.waiting;
    return nh.threads > others ? nh.threads - others : 0;
}

/* The end of a thread that is in no list any more (pool mutex held by lock): what
 * the TLS library keeps for the thread is freed before the thread stops counting,
 * so nothing of it is left when nhStopWorkers has seen every thread go. */
void endThread(std::unique_lock<std::mutex>& lock, NhThread* self, bool retired) {
    lock.unlock();
    sslThreadDone();
    lock.lock();
    nh.threads--;
    nh.lastChange = sysMillis();
    if (retired) logPrintf(&nhNetLog, 5, "Worker thread ended. Total %u.", extraThreads());
    lock.unlock();
    delete self;
}

void* threadMain(void* arg) {
    auto* self = static_cast<NhThread*>(arg);
    tSelf = self;
    std::unique_lock<std::mutex> lock(nh.poolMutex);
    for (;;) {
        NetSession* job = self->job;
        NhLoop* loop = self->assigned;
        if (job || loop) {
            lock.unlock();
            /* A step given to it runs even when the loops stop: it holds a session. */
            if (job)
                runJob(self, job, self->jobEvents);
            else
                lead(loop, self);
            lock.lock();
            self->job = nullptr;
            self->assigned = nullptr;
            if (nh.stop) break;
            if (extraThreads() > nh.maximum) {
                /* Lookups that waited on threads of their own have ended: no more
                 * than "threads-max" stay. */
                nh.lastChange = sysMillis();
                endThread(lock, self, true);
                return nullptr;
            }
            try {
                nh.standby.push_back(self);
            } catch (...) {
                break;
            }
            nh.lastChange = sysMillis();
            continue;
        }
        if (nh.stop) break;
        self->cv.wait_for(lock, std::chrono::milliseconds(1000));
        if (self->assigned || self->job) continue;
        if (nh.stop) break;
        uint32_t now = sysMillis();
        auto waiting = std::find(nh.standby.begin(), nh.standby.end(), self);
        if (waiting == nh.standby.end()) continue; /* taken for a loop: assigned soon */
        if (now - nh.lastChange >= kRetireAfter && extraThreads() > nh.keep) {
            nh.standby.erase(waiting);
            nh.lastChange = now;
            endThread(lock, self, true);
            return nullptr;
        }
    }
    auto it = std::find(nh.standby.begin(), nh.standby.end(), self);
    if (it != nh.standby.end()) nh.standby.erase(it);
    endThread(lock, self, false);
    return nullptr;
}

/* Starts a thread for t (pool mutex held); 0 on failure. */
int spawnLocked(NhThread* t) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, std::max<size_t>(kWorkerStack, PTHREAD_STACK_MIN));
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int r = pthread_create(&id, &attr, threadMain, t);
    pthread_attr_destroy(&attr);
    if (r != 0) return 0;
    nh.threads++;
    nh.lastChange = sysMillis();
    return 1;
}

void logSpawnFailure() {
    logPrintf(&nhNetLog, 1, "Failed to start new thread. Total %u, occupied %u.", extraThreads(),
              extraThreads() - static_cast<uint32_t>(nh.standby.size()));
}

/* Gives loop a new leader (main thread): when it has none, or when its leader has
 * been inside one step (activity seen, odd) for a whole watchdog period. The old
 * leader finishes its step and then waits in the standby list. */
void takeOver(NhLoop* loop, NhThread* stuck, uint32_t seen, bool leaderless) {
    NhThread* t = nullptr;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(nh.poolMutex);
        if (nh.stop || !nh.running) return;
        if (!nh.standby.empty()) {
            t = nh.standby.back();
            nh.standby.pop_back();
        } else if (extraThreads() < nh.maximum || leaderless) {
            t = new (std::nothrow) NhThread();
            if (!t) return;
            fresh = true;
        } else {
            return; /* every thread allowed is busy: the loop waits for its leader */
        }
    }
    bool taken;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        taken = leaderless ? !loop->leader
                           : loop->leader == stuck &&
                                 stuck->activity.load(std::memory_order_acquire) == seen;
        if (taken) loop->leader = t;
    }
    std::lock_guard<std::mutex> lock(nh.poolMutex);
    if (!taken) {
        if (fresh)
            delete t;
        else
            nh.standby.push_back(t);
        return;
    }
    t->assigned = loop;
    if (!fresh) {
        t->cv.notify_one();
        return;
    }
    if (!spawnLocked(t)) {
        logSpawnFailure();
        {
            std::lock_guard<std::mutex> loopLock(loop->mutex);
            if (loop->leader == t) loop->leader = nullptr; /* the next pass tries again */
        }
        delete t;
        return;
    }
    logPrintf(&nhNetLog, 5, "Worker thread started. Total %u, occupied %u.", extraThreads(),
              extraThreads() - static_cast<uint32_t>(nh.standby.size()));
}

/* Starts one leader per loop (main thread). */
void startLoops() {
    {
        std::lock_guard<std::mutex> lock(nh.poolMutex);
        if (nh.running || nh.stop) return;
        nh.running = true;
    }
    /* A parked socket has no host to accept for. */
    closeParked();
    for (NhLoop* loop : nh.loops) {
        auto* t = new (std::nothrow) NhThread();
        if (!t) continue;
        t->assigned = loop;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            loop->leader = t;
        }
        std::lock_guard<std::mutex> lock(nh.poolMutex);
        if (!spawnLocked(t)) {
            logSpawnFailure();
            std::lock_guard<std::mutex> loopLock(loop->mutex);
            loop->leader = nullptr;
            delete t;
        }
    }
}

/* The watchdog (main thread, every pass). */
void watchLoops() {
    for (NhLoop* loop : nh.loops) {
        NhThread* leader;
        uint32_t a = 0;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            leader = loop->leader;
            if (leader) a = leader->activity.load(std::memory_order_acquire);
        }
        if (!leader || ((a & 1) && leader == loop->watchLeader && a == loop->watchSeen))
            takeOver(loop, leader, a, !leader);
        loop->watchLeader = leader;
        loop->watchSeen = a;
    }
}

/* Lookups that may wait at once (pool mutex held). */
uint32_t waitLimit() { return std::min(kWaitPerThread * nh.maximum, kWaitMax); }

/* Gives away the loop this thread leads, inside a step, before it waits (the
 * watchdog's path without its period); true when the thread leads no loop now. */
bool handOff(NhThread* self, uint32_t activity) {
    NhLoop* loop = tLeading;
    if (!loop) return true;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        if (loop->leader != self) return true;
    }
    takeOver(loop, self, activity, false);
    std::lock_guard<std::mutex> lock(loop->mutex);
    return loop->leader != self;
}

/* The name server client's wait gate (nsSetWaitGate). A lookup about to wait on a
 * thread of ours inside a step counts as waiting, not against "threads-max", and
 * the thread gives its loop away first, so the loop's other sessions go on. At
 * waitLimit() waiting lookups a lookup on a loop's leader fails at once instead
 * (its waiting would stall the loop); one on any other thread waits, stalling only
 * its own session, counted as before. */
int waitBegin(void) {
    NhThread* self = tSelf;
    if (!self || self->waiting) return 1;
    uint32_t a = self->activity.load(std::memory_order_relaxed);
    if (!(a & 1)) return 1; /* not inside a step */
    bool leads = false;
    if (NhLoop* loop = tLeading) {
        std::lock_guard<std::mutex> lock(loop->mutex);
        leads = loop->leader == self;
    }
    {
        std::lock_guard<std::mutex> lock(nh.poolMutex);
        if (nh.stop || !nh.running) return 1; /* the loops are stopping anyway */
        uint32_t limit = waitLimit();
        if (nh.waiting >= limit) {
            if (!nh.waitLimitLogged) {
                nh.waitLimitLogged = true;
                logPrintf(&nhNetLog, 2,
                          "Lookups waiting for name servers reached the limit of %u; further "
                          "lookups on busy event loops fail at once",
                          limit);
            }
            if (!leads) return 1;
            nh.waitRefused++;
            return 0;
        }
        nh.waiting++;
        self->waiting = true;
    }
    if (!leads || handOff(self, a)) return 1;
    /* No thread could take the loop (the loops are stopping, or none could be
     * started): waiting here would stall it. */
    std::lock_guard<std::mutex> lock(nh.poolMutex);
    nh.waiting--;
    self->waiting = false;
    if (nh.stop) return 1;
    nh.waitRefused++;
    return 0;
}

void waitEnd(void) {
    NhThread* self = tSelf;
    if (!self || !self->waiting) return;
    self->waiting = false;
    std::lock_guard<std::mutex> lock(nh.poolMutex);
    nh.waiting--;
    if (nh.waitLimitLogged && nh.waiting <= waitLimit() / 2) {
        nh.waitLimitLogged = false;
        logPrintf(&nhNetLog, 3,
                  "Lookups waiting for name servers are below the limit again; %llu failed "
                  "at once",
                  static_cast<unsigned long long>(nh.waitRefused));
        nh.waitRefused = 0;
    }
}

/* ---- listener ------------------------------------------------------------------- */

int loopsAddListener(NhListener* l) {
    for (size_t i = 0; i < nh.loops.size(); i++) {
        epoll_event ev{};
        /* Every loop waits for connections; one of them is woken for each. */
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = l;
        if (epoll_ctl(nh.loops[i]->epollFd, EPOLL_CTL_ADD, l->socket, &ev) != 0) {
            for (size_t k = 0; k < i; k++)
                epoll_ctl(nh.loops[k]->epollFd, EPOLL_CTL_DEL, l->socket, nullptr);
            return 0;
        }
    }
    return 1;
}

void loopsRemoveListener(NhListener* l) {
    for (NhLoop* loop : nh.loops)
        epoll_ctl(loop->epollFd, EPOLL_CTL_DEL, l->socket, nullptr);
}

/* Out of descriptors or memory: the pending connection stays in the backlog, and
 * the listening socket, which would report it again at once, is not waited on for
 * 100 ms, so the loops neither spin nor stop serving the sessions they have. */
void restListener(NhListener* l, int error) {
    bool expected = false;
    if (!nh.fdShortageLogged.exchange(true)) {
        char text[128];
        sysErrorText(error, sizeof text, text);
        logPrintf(&nhNetLog, 1, "Cannot accept connections: %s", text);
    }
    l->restUntil.store(sysMillis() + 100);
    if (!l->resting.compare_exchange_strong(expected, true)) return;
    loopsRemoveListener(l);
    nh.restingListeners++;
}

void wakeListeners(uint32_t now) {
    for (NetHost* host : nh.hosts)
        for (NhListener* l : host->listeners)
            if (l->resting.load() && static_cast<int32_t>(now - l->restUntil.load()) >= 0 &&
                loopsAddListener(l)) {
                l->resting.store(false);
                nh.restingListeners--;
            }
}

void acceptOn(NhListener* l, NhLoop* loop) {
    NetHost* host = l->host;
    const NetHandler* h = host->handler;
    for (int i = 0; i < kAcceptsPerEvent; i++) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(l->socket, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                restListener(l, errno);
            return;
        }
        nh.fdShortageLogged.store(false, std::memory_order_relaxed);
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
        if (h->onAccept &&
            !h->onAccept(host, static_cast<int>(len), reinterpret_cast<sockaddr*>(&peer))) {
            char desc[128];
            if (nhFormatConnection(fd, "Client %r -", sizeof desc, desc) < 0) desc[0] = '\0';
            logPrintf(&h->log, 2, "%s %s", desc, "rejected");
            close(fd);
            continue;
        }
        /* onStart runs on the loop that accepted the connection, which keeps the
         * session for life unless another loop has clearly fewer; no thread hands
         * it to another (the owning loop's epoll set reports its input). */
        NetSession* s = nhSessionCreate(host, fd, l->tls, reinterpret_cast<sockaddr*>(&peer), len);
        if (!s) {
            close(fd);
            continue;
        }
        if (!nhLoopAdd(s, placeAccepted(loop))) {
            nhSessionClose(s, 0);
            nhSessionFree(s);
        }
    }
}

bool inLibrary(const void* handlerAddress, const void* base) {
    Dl_info info{};
    return dladdr(handlerAddress, &info) && info.dli_fbase == base;
}

} // namespace

/* ---- internal operations ---------------------------------------------------------- */

void nhLoopHandOff(void) {
    NhThread* self = tSelf;
    if (!self) return;
    uint32_t a = self->activity.load(std::memory_order_relaxed);
    if (a & 1) handOff(self, a); /* only inside a step */
}

int nhSessionDefer(NetSession* s, uint32_t events) {
    if (!tSelf || tHelping || !s->loop) return 0;
    std::lock_guard<std::mutex> lock(nh.poolMutex);
    if (nh.stop || !nh.running) return 0;
    NhThread* t;
    if (!nh.standby.empty()) {
        t = nh.standby.back();
        nh.standby.pop_back();
        t->job = s;
        t->jobEvents = events;
        t->cv.notify_one();
        return 1;
    }
    if (extraThreads() >= nh.maximum) return 0;
    t = new (std::nothrow) NhThread();
    if (!t) return 0;
    t->job = s;
    t->jobEvents = events;
    if (!spawnLocked(t)) {
        logSpawnFailure();
        delete t;
        return 0;
    }
    logPrintf(&nhNetLog, 5, "Worker thread started. Total %u, occupied %u.", extraThreads(),
              extraThreads() - static_cast<uint32_t>(nh.standby.size()));
    return 1;
}

bool nhSessionDeferred(void) { return tHelping; }

int nhLoopAdd(NetSession* s, NhLoop* loop) {
    if (nh.loops.empty()) return 0;
    if (!loop)
        loop = nh.loops[nh.nextLoop.fetch_add(1, std::memory_order_relaxed) % nh.loops.size()];
    nhPeerCount(s, true);
    std::lock_guard<std::mutex> lock(loop->mutex);
    try {
        listAdd(loop, s);
    } catch (...) {
        nhPeerCount(s, false);
        return 0;
    }
    s->loop = loop;
    s->loopState = NH_IDLE;
    epoll_event ev{};
    /* Edge-triggered, set once: the session's holder reads until the socket is
     * drained, so no report is needed twice and no entry is armed again. */
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = s;
    if (epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, s->socket, &ev) != 0) {
        listRemove(loop, s);
        s->loopState = NH_UNOWNED;
        nhPeerCount(s, false);
        return 0;
    }
    s->registered = 1;
    return 1;
}

uint64_t nhPeerKey(uint8_t family, uint32_t address) {
    if (family == AF_INET) return (uint64_t{AF_INET} << 32) | address;
    if (family == AF_UNIX) return uint64_t{AF_UNIX} << 32;
    return 0; /* the peer address could not be read */
}

void nhPeerCount(NetSession* s, bool waiting) {
    NetHost* host = s->host;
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
        if (it != host->waitingPerPeer.end() && --it->second == 0) host->waitingPerPeer.erase(it);
    }
    s->peerCounted = waiting ? 1 : 0;
}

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
    if (!host || !host->handler->onServerName) return 1;
    return host->handler->onServerName(name, port, settings, host);
}

namespace {

/* Loops: one per CPU the process may run on. */
uint32_t loopCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (n <= 0) n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return static_cast<uint32_t>(std::clamp(n, 1, kMaxLoops));
}

void freeGraveyards() {
    for (NhLoop* loop : nh.loops) {
        std::lock_guard<std::mutex> lock(loop->mutex);
        for (NetSession* s : loop->graveyard)
            nhSessionFree(s);
        loop->graveyard.clear();
    }
}

/* Closes every session (of the loops) for which drop says so (main thread, loops
 * stopped). */
template <class Drop>
void closeSessionsWhere(Drop drop) {
    for (NhLoop* loop : nh.loops)
        for (size_t i = 0; i < loop->sessions.size();) {
            NetSession* s = loop->sessions[i];
            if (drop(s))
                closeHeld(loop, s, 1); /* the last session took its place */
            else
                i++;
        }
}

} // namespace

int nhInit(void) {
    if (!nh.loops.empty()) return 1;
    if (!sslInit()) return 0;
    sslSetErrorSink(tlsSink);
    sslSetServerNameResolver(tlsResolveName);
    /* Every connection is a descriptor: the soft limit (often 1024) would cap the
     * server long before the hard one. */
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    uint32_t count = loopCount();
    for (uint32_t i = 0; i < count; i++) {
        auto* loop = new (std::nothrow) NhLoop();
        if (!loop) break;
        loop->epollFd = epoll_create1(EPOLL_CLOEXEC);
        loop->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = loop;
        if (loop->epollFd < 0 || loop->wakeFd < 0 ||
            epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, loop->wakeFd, &ev) != 0) {
            if (loop->epollFd >= 0) close(loop->epollFd);
            if (loop->wakeFd >= 0) close(loop->wakeFd);
            delete loop;
            break;
        }
        loop->lastSweep.store(sysMillis());
        nh.loops.push_back(loop);
    }
    nh.lastTick = sysMillis();
    nsSetWaitGate(waitBegin, waitEnd);
    return nh.loops.empty() ? 0 : 1;
}

void nhSetThreadLimits(uint32_t keep, uint32_t maximum) {
    std::lock_guard<std::mutex> lock(nh.poolMutex);
    nh.keep = keep;
    /* Without a single thread beyond the loops no blocked loop could be taken over. */
    nh.maximum = std::max<uint32_t>({maximum, keep, 1});
}

void nhStopWorkers(void) {
    {
        std::lock_guard<std::mutex> lock(nh.poolMutex);
        nh.stop = true;
        nh.stopFlag.store(true);
        for (NhThread* t : nh.standby)
            t->cv.notify_one();
    }
    for (NhLoop* loop : nh.loops) {
        uint64_t one = 1;
        ssize_t r = write(loop->wakeFd, &one, sizeof one);
        (void)r;
    }
    /* Every thread finishes the step it is in (a blocking callback included). */
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(nh.poolMutex);
            if (nh.threads == 0) break;
            for (NhThread* t : nh.standby)
                t->cv.notify_one();
        }
        sysSleep(5);
    }
    /* The main thread holds every session now. The session events of batches that
     * were not run stay: the loops run them when they start again (they are not
     * reported twice). Listener events go, since the listening socket may be closed
     * before then (one still open reports again). */
    for (NhLoop* loop : nh.loops) {
        uint64_t count;
        ssize_t r = read(loop->wakeFd, &count, sizeof count);
        (void)r;
        std::lock_guard<std::mutex> lock(loop->mutex);
        loop->leader = nullptr;
        int kept = 0;
        for (int i = loop->batchNext; i < loop->batchCount; i++)
            if (*static_cast<uint8_t*>(loop->batch[i].data.ptr) == NH_TAG_SESSION)
                loop->batch[kept++] = loop->batch[i];
        loop->batchNext = 0;
        loop->batchCount = kept;
    }
    std::lock_guard<std::mutex> lock(nh.poolMutex);
    nh.stop = false;
    nh.stopFlag.store(false);
    nh.running = false;
}

int nhListenerPass(void) {
    if (nh.loops.empty()) {
        sysSleep(50);
        return 2;
    }
    startLoops();
    sysSleep(kWatchPeriod);
    watchLoops();
    uint32_t now = sysMillis();
    if (nh.restingListeners.load()) wakeListeners(now);
    if (now - nh.lastTick >= kSweepPeriod) {
        nh.lastTick = now;
        for (size_t i = 0; i < nh.hosts.size(); i++)
            if (nh.hosts[i]->handler->onTick) nh.hosts[i]->handler->onTick(now);
    }
    return 2;
}

/* Takes every host off the host list. */
static void retireHostList() {
    for (NetHost* host : nh.hosts)
        retireHost(host);
    nh.hosts.clear();
}

void nhRetireHosts(void) {
    nhStopWorkers();
    retireHostList();
}

void nhParkListeners(void) {
    nhStopWorkers();
    for (NetHost* host : nh.hosts) {
        for (NhListener* l : host->listeners) {
            try {
                nh.parked.push_back(l);
                l->host = nullptr;
            } catch (...) {
                closeListener(l); /* refused or reset as without parking */
            }
        }
        host->listeners.clear();
        host->tlsListenerCount = 0;
    }
}

void nhDropOrphanSessions(void) {
    /* A bind the new configuration has no more, or one it could not take over. */
    closeParked();
    /* A session lives on while its handler serves hosts of the new configuration;
     * the others have nobody left to serve them. */
    closeSessionsWhere([](NetSession* s) {
        for (NetHost* host : nh.hosts)
            if (host == s->host || host->handler == s->host->handler) return false;
        return true;
    });
}

void nhCloseLibrarySessions(const void* symbol) {
    Dl_info info{};
    if (!symbol || !dladdr(symbol, &info) || !info.dli_fbase) return;
    const void* base = info.dli_fbase;
    nhStopWorkers();
    closeSessionsWhere([base](NetSession* s) { return inLibrary(s->host->handler, base); });
    for (size_t i = 0; i < nh.hosts.size();) {
        NetHost* host = nh.hosts[i];
        if (!inLibrary(host->handler, base)) {
            i++;
            continue;
        }
        nh.hosts.erase(nh.hosts.begin() + static_cast<long>(i));
        retireHost(host);
    }
}

void nhDone(void) {
    nhStopWorkers();
    closeParked();
    closeSessionsWhere([](NetSession*) { return true; });
    retireHostList();
    freeGraveyards();
    for (NhLoop* loop : nh.loops) {
        close(loop->epollFd);
        close(loop->wakeFd);
        delete loop;
    }
    nh.loops.clear();
}

int nhPoll(struct pollfd* records, uint32_t count, int timeoutMs) {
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
    count = std::min({count, maxHosts, static_cast<uint32_t>(NH_MAX_HOSTS)});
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
        host->numberOffset = static_cast<uint16_t>(nh.hostSerial++ * 4099u);
        SSL_CTX* context = nullptr;
        if (!sslBuildHostContext(e, handler, host, &context)) {
            delete host;
            continue;
        }
        host->tlsContext = context;
        if (context) host->certUser = certUserRetain(e->certUser);
        for (uint32_t b = 0; b < e->bindCount; b++)
            bindOne(host, e->binds[b]);
        host->acl = e->acl;
        e->acl.ranges = nullptr;
        e->acl.count = 0;
        e->acl.capacity = 0;
        try {
            nh.hosts.push_back(host);
        } catch (...) {
            nhHostDestroy(host);
            continue;
        }
        if (outHosts) outHosts[created] = host;
        created++;
    }
    return created;
}

extern "C++" void nhListenerCounts(uint32_t* hosts, uint32_t* listeners) {
    uint32_t h = 0, l = 0;
    for (const NetHost* host : nh.hosts) {
        if (host->handler->client) continue;
        h++;
        l += static_cast<uint32_t>(host->listeners.size());
    }
    if (hosts) *hosts = h;
    if (listeners) *listeners = l;
}

void nhDestroyHosts(const NetHandler* handler) {
    /* The loops stop while hosts and their sessions go (they start again on the
     * next listener pass). */
    nhStopWorkers();
    closeSessionsWhere(
        [handler](NetSession* s) { return !handler || s->host->handler == handler; });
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
    if (!host || host->handler->client || !address) return -1;
    const LogFacility* fac = &host->handler->log;
    if (tls && !host->tlsContext) {
        logPrintf(fac, 2, "SSL not initialized, binding skipped");
        return -1;
    }
    int family = address->sa_family;
    if (family != AF_UNIX && family != AF_INET) return 0;
    /* The module's address need not end the name with a NUL. */
    char path[sizeof(sockaddr_un::sun_path) + 1] = "";
    if (family == AF_UNIX) {
        size_t room = static_cast<size_t>(addressLength) > offsetof(sockaddr_un, sun_path)
                          ? static_cast<size_t>(addressLength) - offsetof(sockaddr_un, sun_path)
                          : 0;
        const char* name = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
        size_t n = strnlen(name, std::min(room, sizeof(sockaddr_un::sun_path)));
        std::memcpy(path, name, n);
        path[n] = '\0';
    }
    /* A bind the configuration before this one had too keeps its socket: the
     * connections in its backlog and those coming meanwhile are served by this host,
     * and nobody is refused. It is in every loop's epoll set already. */
    NhListener* l = takeParked(address, addressLength, path);
    int fd;
    if (l) {
        fd = l->socket;
        l->host = host;
        l->tls = static_cast<uint8_t>(tls ? 1 : 0);
    } else {
        int failedStep = 0;
        auto listenNow = [&] {
            return sockListen(address, static_cast<socklen_t>(addressLength), kListenBacklog, 0,
                              &failedStep);
        };
        fd = listenNow();
        if (fd < 0 && errno == EADDRINUSE && closeParkedOnPort(address)) fd = listenNow();
        if (fd < 0) {
            if (failedStep == SOCK_STEP_CREATE) {
                char text[128];
                sysErrorText(errno, sizeof text, text);
                logPrintf(fac, 1, "Cannot create socket, error: %s", text);
            }
            return -1;
        }
        l = new (std::nothrow) NhListener{
            NH_TAG_LISTENER, static_cast<uint8_t>(tls ? 1 : 0), fd, host, nullptr, false, 0};
        if (!l || !loopsAddListener(l)) {
            if (family == AF_UNIX) unlink(path); /* bound by us: no file is left behind */
            close(fd);
            delete l;
            return -1;
        }
        if (family == AF_UNIX) l->localPath = strdup(path);
    }
    try {
        if (tls) {
            host->listeners.insert(host->listeners.begin() + host->tlsListenerCount, l);
            host->tlsListenerCount++;
        } else {
            host->listeners.push_back(l);
        }
    } catch (...) {
        closeListener(l);
        return -1;
    }
    if (family == AF_INET) {
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        std::memcpy(&bound, address, sizeof bound);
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
