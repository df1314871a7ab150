/* webadmin/fcgi/server -- the FastCGI server: non-blocking listeners polled by the main
 * thread, the accept-time access list and limits, the hand-over ring and the pool of
 * workers that serve connections (webadmin/fcgi). The server mutex guards the
 * listeners, the ring, the counts and the list of connections being served; the
 * state word (running, draining, stopped) is an atomic that connections read. */
#include "webadmin/fcgi/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/system.h"
#include "common/config/addrlist.h"
#include "common/control/control.h"
#include "common/log/log.h"
#include "webadmin/core/webcfg.h"
#include "webadmin/fcgi/request.h"

namespace {

LogFacility srvFacility = {"TAVWEB.SRV", -1};

/* After accept runs out of descriptors the listeners rest this long. */
constexpr int kAcceptBackoff = 100;
/* While the hand-over ring is full the listeners rest for this long at a time. */
constexpr int kFullQueueWait = 2;

struct Listener {
    BindSpec spec;
    int fd = -1;
    std::string display;
    std::string localPath; /* the socket file this program made, or empty */
};

struct Server {
    std::mutex mutex;
    std::condition_variable work;    /* a socket was queued, or the state changed */
    std::condition_variable pause;   /* the state changed (srvPause) */
    std::condition_variable drained; /* a worker became idle while draining */
    std::atomic<int> state{FCGI_SERVER_RUNNING};
    bool started = false;

    std::vector<Listener> listeners;
    std::vector<Listener> kept; /* left open by srvSuspend for the next start */
    int queue[kSrvQueueSize] = {};
    unsigned queueHead = 0, queueCount = 0;
    unsigned total = 0, busy = 0;
    std::vector<FcgiRequest*> active;
    std::vector<pthread_t> threads;

    int64_t backoffUntil = 0;
    std::vector<pollfd> pollSet; /* srvPoll's, kept between calls */
    void (*idleHook)(void) = nullptr;
    FcgiHandler handler = nullptr;
};

Server g_server;
/* Requests holding a SrvHold slot. */
std::atomic<unsigned> g_holds{0};

int64_t nowMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string errorText(int error) {
    char text[160];
    sysErrorText(error, sizeof text, text);
    return text;
}

void closeListener(Listener& l) {
    if (l.fd >= 0) close(l.fd);
    if (!l.localPath.empty()) unlink(l.localPath.c_str());
    l.fd = -1;
}

/* ---- listening ------------------------------------------------------------------- */

bool isAnyAddress(const std::string& text) {
    return text.empty() || text == "*" || wordIndex(-1, "all any", -1, text.c_str()) >= 0;
}

/* The IPv4 address of a binding's text, or false after the message was logged. */
bool resolve(const std::string& text, uint32_t* address) {
    if (isAnyAddress(text)) {
        *address = htonl(INADDR_ANY);
        return true;
    }
    if (parseIPv4(-1, text.c_str(), address)) return true;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        logPrintf(&srvFacility, 1, "Hostname %s not found", text.c_str());
        return false;
    }
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            *address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            ok = true;
        }
    }
    freeaddrinfo(found);
    if (!ok) logPrintf(&srvFacility, 1, "The address of the host %s is not IPv4", text.c_str());
    return ok;
}

/* Opens the listener of one binding; false after the failure was logged. */
bool listenOn(const BindSpec& spec, const WebConfig& config, Listener* out) {
    sockaddr_storage storage{};
    socklen_t length;
    out->spec = spec;
    if (spec.port == 0) {
        auto* sun = reinterpret_cast<sockaddr_un*>(&storage);
        if (!localSockAddr(spec.text.c_str(), sun)) {
            if (localSockDir() == nullptr)
                logPrintf(&srvFacility, 1,
                          "The directory of local sockets is missing or not safe; %s skipped",
                          spec.text.c_str());
            else
                logPrintf(&srvFacility, 1, "Invalid socket name: %s", spec.text.c_str());
            return false;
        }
        length = sizeof *sun;
        out->display = sun->sun_path;
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(spec.port);
        if (!resolve(spec.text, &sin->sin_addr.s_addr)) return false;
        length = sizeof *sin;
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted);
        out->display = std::string("[") + dotted + "]:" + std::to_string(spec.port);
    }
    int step = 0;
    /* A local socket file is made 0660 so that the web server's group can connect
     * (the socket directory decides who reaches it at all). */
    int fd = sockListen(reinterpret_cast<sockaddr*>(&storage), length, kSrvBacklog,
                        spec.port == 0 ? 0660 : 0, &step);
    if (fd < 0) {
        int error = errno;
        const char* what = step == SOCK_STEP_CREATE ? "Cannot create socket for"
                           : step == SOCK_STEP_BIND ? "Failed to bind to"
                                                    : "Failed to listen on";
        logPrintf(&srvFacility, 1, "%s %s, %s", what, out->display.c_str(),
                  errorText(error).c_str());
        return false;
    }
    out->fd = fd;
    if (spec.port == 0) out->localPath = out->display;
    logPrintf(&srvFacility, 4, "Bind to %s", out->display.c_str());
    if (spec.port != 0 && config.acl.count == 0) {
        uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(&storage)->sin_addr.s_addr);
        if ((a >> 24) != 127)
            logPrintf(&srvFacility, 1,
                      "%s accepts FastCGI requests from every address: an access list (acl) "
                      "should name the web server",
                      out->display.c_str());
    }
    return true;
}

/* ---- workers --------------------------------------------------------------------- */

int popLocked() {
    int fd = g_server.queue[g_server.queueHead];
    g_server.queueHead = (g_server.queueHead + 1) % kSrvQueueSize;
    g_server.queueCount--;
    return fd;
}

void pushLocked(int fd) {
    g_server.queue[(g_server.queueHead + g_server.queueCount) % kSrvQueueSize] = fd;
    g_server.queueCount++;
}

void* workerMain(void*) {
    /* Signals are for the main thread: its loop acts on them. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    FcgiRequest request; /* reused for every connection: its buffers stay */
    request.serverState = &g_server.state;
    std::unique_lock<std::mutex> lock(g_server.mutex);
    for (;;) {
        g_server.work.wait(lock, [] {
            return g_server.queueCount > 0 ||
                   g_server.state.load(std::memory_order_relaxed) != FCGI_SERVER_RUNNING;
        });
        if (g_server.queueCount == 0) break; /* not running and nothing left to serve */
        if (g_server.state.load() == FCGI_SERVER_STOPPED) break;
        int fd = popLocked();
        /* A new connection counts as busy until its first request is done, so a
         * suspension never cuts one off before the peer's first request arrived. */
        fcgiAttach(&request, fd);
        g_server.active.push_back(&request);
        g_server.busy++;
        lock.unlock();

        /* Set here rather than by the main thread, which accepts for everybody. */
        timeval send{kSrvSendTimeout, 0}, receive{kSrvReceiveTimeout, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
        fcgiServe(&request, g_server.handler != nullptr ? g_server.handler : reqRun);

        lock.lock();
        auto& active = g_server.active;
        active.erase(std::find(active.begin(), active.end(), &request));
        request.socket = -1;
        g_server.busy--;
        if (g_server.state.load() != FCGI_SERVER_RUNNING) g_server.drained.notify_all();
        /* Off the list, nobody cancels it any more: it is closed without the lock. */
        lock.unlock();
        close(fd);
        lock.lock();
    }
    g_server.total--;
    g_server.drained.notify_all();
    return nullptr;
}

/* Starts one more worker (mutex held); false when the thread cannot be made. */
bool startWorkerLocked() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kSrvWorkerStack);
    pthread_t thread;
    int r = pthread_create(&thread, &attr, workerMain, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) return false;
    g_server.threads.push_back(thread);
    g_server.total++;
    return true;
}

/* Cancels the blocking calls of the connections being served (mutex held): all of
 * them, or only those idle between requests. */
void cancelLocked(bool idleOnly) {
    for (FcgiRequest* r : g_server.active) {
        if (idleOnly) {
            int idle = FCGI_CONN_IDLE;
            if (!r->state.compare_exchange_strong(idle, FCGI_CONN_CANCELLED)) continue;
        }
        shutdown(r->socket, SHUT_RDWR);
    }
}

/* Stops every worker and waits for them; closes what is still queued. */
void stopWorkers() {
    std::vector<pthread_t> threads;
    {
        std::lock_guard<std::mutex> lock(g_server.mutex);
        g_server.state.store(FCGI_SERVER_STOPPED);
        cancelLocked(false);
        threads.swap(g_server.threads);
    }
    g_server.work.notify_all();
    g_server.pause.notify_all();
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    std::lock_guard<std::mutex> lock(g_server.mutex);
    while (g_server.queueCount > 0)
        close(popLocked());
    g_server.queueHead = 0;
    g_server.total = g_server.busy = 0;
    g_server.active.clear();
}

/* ---- accepting ------------------------------------------------------------------- */

bool allowed(const sockaddr_storage& peer) {
    const WebConfig* config = webCfg();
    if (peer.ss_family == AF_UNIX || config == nullptr) return true;
    return ipMapCheckPeer(&config->acl, reinterpret_cast<const sockaddr*>(&peer)) != ACL_DENY;
}

/* Hands an accepted socket over (the ring has room: acceptOn looks first). */
void handOver(int fd) {
    enum { QUEUED, TOO_MANY, NO_THREAD } outcome;
    unsigned total, busy;
    {
        std::lock_guard<std::mutex> lock(g_server.mutex);
        if (g_server.total - g_server.busy > g_server.queueCount) {
            /* An idle worker is left for this socket after those already queued. */
            pushLocked(fd);
            outcome = QUEUED;
        } else if (g_server.total >= kSrvWorkersMax) {
            outcome = TOO_MANY;
        } else {
            pushLocked(fd);
            outcome = startWorkerLocked() ? QUEUED : NO_THREAD;
        }
        total = g_server.total;
        busy = g_server.busy;
    }
    switch (outcome) {
    case QUEUED:
        g_server.work.notify_one();
        break;
    case TOO_MANY:
        close(fd);
        logText(&srvFacility, 1, "Too many connections");
        break;
    case NO_THREAD: /* stays queued for a worker that exists */
        g_server.work.notify_one();
        logPrintf(&srvFacility, 1, "Failed to start new thread. Total %u, occupied %u.", total,
                  busy);
        break;
    }
}

bool queueFull() {
    std::lock_guard<std::mutex> lock(g_server.mutex);
    return g_server.queueCount >= kSrvQueueSize;
}

/* Accepts what is waiting on a listener; true when a connection came. */
bool acceptOn(const Listener& l) {
    bool any = false;
    for (int round = 0; round < 16; ++round) {
        /* With the ring full, connections wait in the backlog until a worker has
         * taken one, instead of being dropped in a burst. */
        if (round > 0 && queueFull()) return any;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                if (g_server.backoffUntil == 0)
                    logPrintf(&srvFacility, 1, "Cannot accept connections on %s, %s",
                              l.display.c_str(), errorText(error).c_str());
                g_server.backoffUntil = nowMillis() + kAcceptBackoff;
            }
            return any; /* EAGAIN: nothing more; a connection reset meanwhile: gone */
        }
        g_server.backoffUntil = 0;
        any = true;
        if (!allowed(peer)) {
            close(fd);
            continue;
        }
        handOver(fd);
    }
    return any;
}

} // namespace

int srvStart(void) {
    const WebConfig* config = webCfg();
    std::vector<Listener> kept;
    std::vector<Listener> opened;
    {
        std::lock_guard<std::mutex> lock(g_server.mutex);
        kept.swap(g_server.kept);
        g_server.state.store(FCGI_SERVER_RUNNING);
    }
    if (config != nullptr) {
        for (const BindSpec& spec : config->bindings) {
            auto same = std::find_if(kept.begin(), kept.end(),
                                     [&](const Listener& l) { return l.spec == spec; });
            if (same != kept.end()) {
                logPrintf(&srvFacility, 4, "Bind to %s", same->display.c_str());
                opened.push_back(std::move(*same));
                kept.erase(same);
                continue;
            }
            Listener l;
            if (listenOn(spec, *config, &l)) opened.push_back(std::move(l));
        }
    }
    for (Listener& l : kept)
        closeListener(l);
    if (opened.empty()) logText(&srvFacility, 1, "There are no listening interfaces");
    std::lock_guard<std::mutex> lock(g_server.mutex);
    g_server.listeners = std::move(opened);
    g_server.backoffUntil = 0;
    g_server.started = true;
    return 1;
}

int srvPoll(int milliseconds) {
    std::vector<pollfd>& fds = g_server.pollSet;
    fds.clear();
    size_t listenerCount = 0;
    bool resting = g_server.backoffUntil != 0 && nowMillis() < g_server.backoffUntil;
    bool full = queueFull();
    if (full) milliseconds = std::min(milliseconds, kFullQueueWait);
    if (!resting && !full) {
        for (const Listener& l : g_server.listeners)
            fds.push_back({l.fd, POLLIN, 0});
        listenerCount = fds.size();
    }
    int control[CTRL_COUNT];
    int controlCount = ctrlEventFds(control, CTRL_COUNT);
    for (int i = 0; i < controlCount; ++i)
        fds.push_back({control[i], POLLIN, 0});
    int wait = milliseconds;
    if (resting)
        wait = static_cast<int>(std::min<int64_t>(wait, g_server.backoffUntil - nowMillis()));
    int n = poll(fds.data(), fds.size(), std::max(wait, 0));
    if (n < 0) {
        if (errno == EINTR) return 2;
        logPrintf(&srvFacility, 0, "Waiting for connections failed, %s", errorText(errno).c_str());
        return 0;
    }
    bool any = false;
    for (size_t i = 0; i < listenerCount; ++i)
        if (fds[i].revents != 0 && acceptOn(g_server.listeners[i])) any = true;
    if (!any && g_server.idleHook != nullptr) g_server.idleHook();
    /* A posted control event counts as "no network events", so that the main loop
     * looks at the events now (and only then). */
    for (size_t i = listenerCount; i < fds.size(); ++i)
        if (fds[i].revents != 0) return 2;
    return any ? 1 : 2;
}

void srvSuspend(uint32_t graceMillis) {
    if (!g_server.started) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMillis);
    {
        std::unique_lock<std::mutex> lock(g_server.mutex);
        g_server.state.store(FCGI_SERVER_DRAINING);
        g_server.work.notify_all();
        g_server.pause.notify_all();
        for (;;) {
            /* Kept-alive connections that wait for their next request end now (the web
             * server opens a new one, which waits in the backlog); connections that
             * turn idle after their request are caught on the next round. */
            cancelLocked(true);
            if (g_server.busy == 0 && g_server.queueCount == 0) break;
            if (g_server.drained.wait_until(
                    lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(20))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                break;
        }
    }
    stopWorkers();
    std::lock_guard<std::mutex> lock(g_server.mutex);
    g_server.kept = std::move(g_server.listeners);
    g_server.listeners.clear();
    g_server.started = false;
}

void srvStop(void) {
    stopWorkers();
    std::vector<Listener> all;
    {
        std::lock_guard<std::mutex> lock(g_server.mutex);
        all = std::move(g_server.listeners);
        g_server.listeners.clear();
        for (Listener& l : g_server.kept)
            all.push_back(std::move(l));
        g_server.kept.clear();
        g_server.started = false;
        g_server.state.store(FCGI_SERVER_RUNNING);
    }
    for (Listener& l : all)
        closeListener(l);
}

bool srvPause(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(g_server.mutex);
    return !g_server.pause.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [] { return g_server.state.load() != FCGI_SERVER_RUNNING; });
}

SrvHold::SrvHold() {
    unsigned now = g_holds.load();
    do {
        taken = now < kSrvHoldsMax;
    } while (taken && !g_holds.compare_exchange_weak(now, now + 1));
}

SrvHold::~SrvHold() {
    if (taken) g_holds.fetch_sub(1);
}

void srvSetIdleHook(void (*hook)(void)) { g_server.idleHook = hook; }

void srvSetHandler(FcgiHandler handler) { g_server.handler = handler; }
