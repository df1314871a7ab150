/* server/net/session -- one connection of a network host: line and raw input, held and
 * synchronous output, pausing, parking of sessions whose peer does not read, time-
 * outs, closing, the steps a loop runs for a session (nhSessionEvent,
 * nhSessionSweep), the connection formatter and the session services of the
 * service table.
 * A session is touched by one thread at a time: the loop thread that holds it
 * (loopState NH_BUSY, see nethost.cpp) or the thread it gave a step to, the thread
 * that created it until it is added to a loop, or the main thread while the loops
 * are stopped. Its fields need no lock of their own. TLS: readStep and writeStep
 * carry records once the session is secure, nhSessionTlsStep runs the handshake
 * (see server/tls/tls.h for the library's side). */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/base/system.h"
#include "common/config/addrlist.h"
#include "common/log/log.h"
#include "server/dns/resolver.h"
#include "server/net/nethost_int.h"
#include "server/tls/certuser.h"
#include "server/tls/tls.h"

static int nhSessionTimeoutTest(NetSession* s, uint32_t now);
static int nhSessionFlushHeld(NetSession* s);

namespace {

constexpr uint32_t kLineBufferStart = 128;
constexpr uint32_t kLineLimit = 32768;
constexpr uint32_t kWriteBatch = 32768;
/* Line-mode reads that fill the buffer grow it up to this size, so that pipelined
 * input is read in few system calls; the line limit is unaffected. */
constexpr uint32_t kLineReadAhead = 4096;
/* Output a session may hold for a peer that does not keep up. A session whose held
 * output goes over it is parked: its input is neither read nor delivered, the listener
 * waits for the socket to take output, and no worker is held for it. Delivery resumes
 * once the peer has taken the held output down to half the limit. Only a callback
 * that itself writes more than the limit waits for the peer, bounded by the session's
 * time-out. */
constexpr uint32_t kHoldLimit = 256 * 1024;

/* The session a worker thread is running; output written for it goes out in
 * batches, output for any other session is held for the listener. */
thread_local NetSession* tCurrent = nullptr;

NhBuffer* bufferNew(uint32_t capacity) {
    auto* b = static_cast<NhBuffer*>(std::malloc(sizeof(NhBuffer) + capacity + 3));
    if (b) {
        b->capacity = capacity;
        b->used = 0;
    }
    return b;
}

/* Grows *buffer to capacity, keeping its bytes; 0 on failure (buffer unchanged). */
int bufferGrow(NhBuffer** buffer, uint32_t capacity) {
    NhBuffer* old = *buffer;
    if (old && old->capacity >= capacity) return 1;
    NhBuffer* b = bufferNew(capacity);
    if (!b) return 0;
    if (old) {
        std::memcpy(b->data, old->data, old->used);
        b->used = old->used;
        std::free(old);
    }
    *buffer = b;
    return 1;
}

void bufferFree(NhBuffer** buffer) {
    std::free(*buffer);
    *buffer = nullptr;
}

/* Output buffers up to this capacity stay with their session once emptied, so a
 * session that answers line by line, or a pipelined batch of lines, allocates no
 * buffer per run. */
constexpr uint32_t kKeptOutput = 4096;

/* The held output has all gone out. */
void outputSent(NetSession* s) {
    if (s->output && s->output->capacity <= kKeptOutput)
        s->output->used = 0;
    else
        bufferFree(&s->output);
}

const char* base36(uint32_t number, char* out) {
    char tmp[8];
    int n = 0;
    do {
        uint32_t d = number % 36;
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        number /= 36;
    } while (number && n < 7);
    for (int i = 0; i < n; i++)
        out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return out;
}

void logPieces(NetSession* s, unsigned level, const char* text, size_t length) {
    const LogFacility* fac = &s->host->handler->log;
    char id[8];
    base36(s->number, id);
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* stop = lf ? lf : end;
        const char* cut = stop;
        if (lf && cut > p && cut[-1] == '\r') cut--;
        logPrintf(fac, level, "%s %.*s", id, static_cast<int>(cut - p), p);
        if (!lf) break;
        p = lf + 1;
    }
    if (length == 0) logPrintf(fac, level, "%s ", id);
}

bool sessionLogEnabled(NetSession* s, unsigned level) {
    return logEnabled(&s->host->handler->log, level);
}

/* ---- the transport steps ------------------------------------------------------------
 * Every read and every write of a session's connection goes through readStep and
 * writeStep: plain socket calls, or TLS records once the session is secure. */

enum : ssize_t { kReadClosed = 0, kReadNone = -1, kReadFailed = -2 };

constexpr uint32_t kTlsSteps = NS_TLS_PENDING | NS_TLS_WANT_READ | NS_TLS_WANT_WRITE;

/* One line of the TLS error queue into the session log ("SSL: ..."), trailing white
 * space removed; user is a TlsLog. */
struct TlsLog {
    NetSession* session;
    unsigned level;
};

void tlsLogLine(void* user, int length, const char* text) {
    auto* t = static_cast<TlsLog*>(user);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' ||
                          text[length - 1] == '\r' || text[length - 1] == '\n'))
        length--;
    nhSessionLogF(t->session, t->level, "SSL: %.*s", length, text);
}

void tlsLogErrors(NetSession* s, unsigned level) {
    TlsLog t{s, level};
    sslDrainErrors(tlsLogLine, &t);
}

/* Decrypted input of a secure session (see readStep). The TLS object may hold
 * decrypted bytes, or records the socket already gave it, that no later report of
 * the socket would announce: a TLS session is drained only when a read finds
 * nothing, so *drained stays false. */
ssize_t tlsReadStep(NetSession* s, char* buffer, size_t length) {
    auto* tls = static_cast<SSL*>(s->tls);
    int got = 0, code = 0;
    int r =
        sslRead(tls, buffer, static_cast<int>(std::min<size_t>(length, 0x40000000)), &got, &code);
    switch (r) {
    case SSL_IO_DONE:
        return got;
    case SSL_IO_WANT_READ:
    case SSL_IO_WANT_WRITE:
        return kReadNone;
    case SSL_IO_CLOSED:
        return kReadClosed;
    default:
        nhSessionLogF(s, 5, "SSL_read(), Error code: %d", code);
        tlsLogErrors(s, 3);
        errno = EPROTO;
        return kReadFailed;
    }
}

/* Reads at most length bytes of input into buffer (peek: they stay to be read
 * again). The number of bytes (> 0), with *drained (when given) set when nothing more
 * is there now (a plain socket's short read). kReadClosed when the peer has closed,
 * kReadNone when nothing is there, kReadFailed on failure (errno set). A peek looks
 * at the connection itself (for a TLS session at the records the socket holds): it
 * tells whether the peer is still there. */
ssize_t readStep(NetSession* s, char* buffer, size_t length, bool peek, bool* drained) {
    if (s->tls && !peek) {
        if (drained) *drained = false;
        /* A handshake in progress reads its records itself. */
        return (s->flags & NS_SECURE) ? tlsReadStep(s, buffer, length) : kReadNone;
    }
    for (;;) {
        ssize_t n = recv(s->socket, buffer, length, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
        if (n > 0) {
            if (drained) *drained = static_cast<size_t>(n) < length;
            return n;
        }
        if (n == 0) return kReadClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kReadNone;
        return kReadFailed;
    }
}

/* TLS records of a secure session for data (see writeStep). A write that waits for
 * the socket takes nothing; its retry starts with the same bytes, wherever the held
 * output has moved them. */
ssize_t tlsWriteStep(NetSession* s, const char* data, size_t length) {
    auto* tls = static_cast<SSL*>(s->tls);
    size_t done = 0;
    while (done < length) {
        int sent = 0, code = 0;
        int chunk = static_cast<int>(std::min<size_t>(length - done, 0x40000000));
        int r = sslWrite(tls, data + done, chunk, &sent, &code);
        if (r == SSL_IO_DONE) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (r == SSL_IO_WANT_READ || r == SSL_IO_WANT_WRITE) break;
        tlsLogErrors(s, 3);
        return -1;
    }
    return static_cast<ssize_t>(done);
}

/* Sends what the connection takes now of data, in as many sends as it takes: the
 * number of bytes taken (0 when none), -1 on failure. Progress counts as activity.
 * While a TLS handshake runs nothing is taken: output written meanwhile goes out
 * encrypted once the session is secure. */
ssize_t writeStep(NetSession* s, const char* data, size_t length) {
    size_t done = 0;
    if (s->tls) {
        if (!(s->flags & NS_SECURE)) return 0;
        ssize_t n = tlsWriteStep(s, data, length);
        if (n < 0) return -1;
        done = static_cast<size_t>(n);
    } else if (s->flags & NS_SECURE) {
        return -1; /* the TLS object is gone: nothing goes out in the clear */
    } else {
        while (done < length) {
            ssize_t n = send(s->socket, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return -1;
        }
    }
    if (done && !(s->flags & NS_PAUSED)) s->time = sysMillis();
    return static_cast<ssize_t>(done);
}

/* Waits at most one 50 ms slice for the socket to take more output; 0 when the
 * session must give up: the loops are being stopped, the time-out test closed it,
 * or the connection failed. */
int waitWritable(NetSession* s) {
    if (nh.stopFlag.load(std::memory_order_relaxed)) return 0;
    if (nhSessionTimeoutTest(s, sysMillis()) || (s->flags & NS_CLOSING)) return 0;
    struct pollfd p = {s->socket, POLLOUT, 0};
    int r = poll(&p, 1, 50);
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return 0;
    char c;
    return readStep(s, &c, 1, true, nullptr) != kReadFailed;
}

int appendOutput(NetSession* s, const char* data, uint32_t length);

uint32_t heldBytes(const NetSession* s) { return s->output ? s->output->used : 0; }

/* Held output a callback may leave behind without waiting: what was held when it
 * began plus the hold limit. */
uint32_t holdAllowance(const NetSession* s) { return s->heldAtCallback + kHoldLimit; }

bool parked(const NetSession* s) {
    uint32_t used = heldBytes(s);
    return used > kHoldLimit || ((s->flags & NS_INPUT_HELD) && used > kHoldLimit / 2);
}

/* Output of a worker to a peer that reads slowly: up to kHoldLimit bytes are left
 * held for the listener, which sends them as the socket takes them, so the worker
 * is free for other sessions; the worker waits only while more than that is due.
 * Held output must be empty when data is passed. */
int sendOrHold(NetSession* s, const char* data, size_t length) {
    for (;;) {
        ssize_t n = writeStep(s, data, length);
        if (n < 0) return 0;
        data += n;
        length -= static_cast<size_t>(n);
        if (!length) return 1;
        if (length <= holdAllowance(s)) return appendOutput(s, data, static_cast<uint32_t>(length));
        if (!waitWritable(s)) return 0;
    }
}

/* Pushes the held output the same way: with mayWait what stays held is at most the
 * allowance; without, what the socket does not take now stays held. */
int pushHeld(NetSession* s, bool mayWait = true) {
    while (s->output && s->output->used) {
        NhBuffer* out = s->output;
        ssize_t n = writeStep(s, out->data, out->used);
        if (n < 0) return 0;
        if (static_cast<uint32_t>(n) == out->used) {
            outputSent(s);
            return 1;
        }
        std::memmove(out->data, out->data + n, out->used - static_cast<uint32_t>(n));
        out->used -= static_cast<uint32_t>(n);
        if (!mayWait || out->used <= holdAllowance(s)) return 1;
        if (!waitWritable(s)) return 0;
    }
    outputSent(s);
    return 1;
}

int appendOutput(NetSession* s, const char* data, uint32_t length) {
    uint32_t used = s->output ? s->output->used : 0;
    if (used + static_cast<uint64_t>(length) > 0x7FFFFFFFu) return 0;
    if (!s->output || s->output->capacity - used < length) {
        uint32_t want = std::max<uint32_t>(2 * (used + length), 64);
        if (!bufferGrow(&s->output, want)) return 0;
    }
    std::memcpy(s->output->data + s->output->used, data, length);
    s->output->used += length;
    return 1;
}

/* Frees the session's TLS object; with goodbye, a secure session first sends its
 * close_notify (once, without waiting for the peer's). */
void dropTls(NetSession* s, bool goodbye) {
    auto* tls = static_cast<SSL*>(s->tls);
    if (!tls) return;
    if (goodbye && (s->flags & NS_SECURE)) sslShutdown(tls);
    sslFreeConnection(tls);
    s->tls = nullptr;
}

/* Formats an IPv4 address (network order) in dotted form. */
void dotted(uint32_t address, char* out) {
    in_addr a;
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN)) out[0] = '\0';
}

struct Appender {
    char* out;
    int size;
    int length = 0;
    void add(const char* text, size_t n) {
        if (out && size > 0 && length < size - 1) {
            size_t room = static_cast<size_t>(size - 1 - length);
            std::memcpy(out + length, text, std::min(n, room));
        }
        length += static_cast<int>(n);
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void finish() {
        if (out && size > 0) out[std::min(length, size - 1)] = '\0';
    }
};

/* Name of one end for %l/%r/%L/%R/%o/%p. */
void describeEnd(const sockaddr_storage& a, socklen_t len, char conv, Appender& ap) {
    char text[INET_ADDRSTRLEN + 16];
    if (a.ss_family == AF_UNIX) {
        const auto* u = reinterpret_cast<const sockaddr_un*>(&a);
        if (conv == 'l' || conv == 'r' || conv == 'N' || conv == 'U') {
            ap.add("local");
        } else if (conv == 'L' || conv == 'R') {
            size_t n =
                len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
            n = strnlen(u->sun_path, std::min(n, sizeof u->sun_path));
            ap.add(u->sun_path, n);
        } else if (conv == 'o' || conv == 'p') {
            ap.add("0");
        }
        return;
    }
    if (a.ss_family != AF_INET) {
        if (conv == 'o' || conv == 'p') ap.add("0");
        return;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    dotted(in->sin_addr.s_addr, text);
    switch (conv) {
    case 'l':
    case 'r':
    case 'N':
    case 'U':
        ap.add(text);
        break;
    case 'L':
    case 'R': {
        size_t n = std::strlen(text);
        std::snprintf(text + n, sizeof text - n, ":%u", ntohs(in->sin_port));
        ap.add(text);
        break;
    }
    case 'o':
    case 'p':
        std::snprintf(text, sizeof text, "%u", ntohs(in->sin_port));
        ap.add(text);
        break;
    default:
        break;
    }
}

} // namespace

/* ---- internal operations --------------------------------------------------------- */

void nhSessionLogF(NetSession* s, unsigned level, const char* format, ...) {
    if (!sessionLogEnabled(s, level)) return;
    char small[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        logPieces(s, level, small, static_cast<size_t>(n));
        return;
    }
    char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!big) return;
    va_start(args, format);
    std::vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    logPieces(s, level, big, static_cast<size_t>(n));
    std::free(big);
}

uint32_t nhSocketBufferSize(int socket) {
    static std::atomic<uint32_t> size{0};
    uint32_t v = size.load(std::memory_order_relaxed);
    if (v) return v;
    int value = 0;
    socklen_t len = sizeof value;
    v = (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, &len) == 0 && value > 0)
            ? static_cast<uint32_t>(value)
            : 65535u;
    uint32_t expected = 0;
    if (!size.compare_exchange_strong(expected, v)) v = expected;
    return v;
}

NetSession* nhSessionCreate(NetHost* host, int socket, int tlsAtOnce, const sockaddr* peer,
                            socklen_t peerLength) {
    const NetHandler* h = host->handler;
    size_t size = sizeof(NetSession) + h->sessionDataSize + 3;
    auto* s = static_cast<NetSession*>(std::calloc(1, size));
    if (!s) return nullptr;
    s->tag = NH_TAG_SESSION;
    s->host = host;
    s->socket = socket;
    s->loopIndex = -1;
    s->loopState = NH_UNOWNED;
    s->number = static_cast<uint16_t>(host->sessionCounter.fetch_add(1, std::memory_order_relaxed) +
                                      host->numberOffset);
    if (peer && peerLength >= static_cast<socklen_t>(sizeof(sa_family_t))) {
        if (peer->sa_family == AF_INET &&
            peerLength >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            s->peerFamily = AF_INET;
            s->peerAddress = reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr;
            s->peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(peer)->sin_port);
        } else if (peer->sa_family == AF_UNIX) {
            s->peerFamily = AF_UNIX;
        }
    }
    s->time = sysMillis();
    /* Counted (live, and waiting for its peer address) before its greeting goes out:
     * a client that has seen it may open the next connection at once, and that one
     * is accepted on another loop. */
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->liveSessions++;
    }
    auto uncount = [host] {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->liveSessions--;
    };
    if (!h->client) {
        nhPeerCount(s, true);
        if (sessionLogEnabled(s, 3)) {
            char desc[160];
            if (nhFormatConnection(socket, "%r on %L", sizeof desc, desc) < 0) desc[0] = '\0';
            nhSessionLogF(s, 3, "New client %s%s", desc, tlsAtOnce ? " (SSL)" : "");
        }
        int ok = 1;
        if (tlsAtOnce) {
            /* The handshake begins on its loop, and onStart follows it. */
            s->flags |= NS_TLS_PENDING;
        } else {
            ok = h->onStart ? h->onStart(s) : 1;
            /* The greeting goes out now; a module that refuses the session in
             * onStart has usually written why, and that answer is sent too. */
            if (s->output && !nhSessionFlushHeld(s)) ok = 0;
            if (ok) s->flags |= NS_STARTED;
        }
        if (!ok) {
            nhPeerCount(s, false);
            uncount();
            bufferFree(&s->input);
            bufferFree(&s->output);
            std::free(s);
            return nullptr;
        }
    } else if (tlsAtOnce) {
        /* The handshake begins once the connection is up. */
        s->flags |= NS_TLS_PENDING;
    }
    if (!(s->flags & NS_PAUSED)) s->time = sysMillis();
    return s;
}

/* tlsStep: the step stopped before the long part of a full handshake (the key
 * exchange and the signature, about a millisecond); the session is TLS-pending and
 * the next step runs that part. */
constexpr int kTlsStepLong = 2;

/* The TLS step of nhSessionTlsStep; with mayStop a server handshake may stop before
 * its long part (kTlsStepLong), so that part can go to another thread. */
static int tlsStep(NetSession* s, bool mayStop) {
    NetHost* host = s->host;
    const NetHandler* h = host->handler;
    if (!s->tls && heldBytes(s)) {
        /* The plain answer that announced the handshake goes out first. */
        if (!pushHeld(s, false)) {
            s->flags &= ~kTlsSteps;
            return 0;
        }
        if (heldBytes(s)) {
            s->flags |= NS_TLS_PENDING; /* retried when the socket takes more */
            return 1;
        }
    }
    s->flags &= ~kTlsSteps;
    if (!s->tls) {
        s->tls = sslNewConnection(static_cast<SSL_CTX*>(host->tlsContext), s->socket, host);
        if (!s->tls) return 0;
        /* The library sends every record by itself (a handshake flight, tickets and
         * a greeting are several): each goes out at once instead of waiting for the
         * acknowledgement of the one before, which a peer may delay by 40 ms. */
        if (s->peerFamily == AF_INET) {
            int one = 1;
            setsockopt(s->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    auto* tls = static_cast<SSL*>(s->tls);
    /* The step that ends a server handshake writes the session ticket, then the
     * greeting follows: corked, both leave in one segment (the client is woken once). */
    struct Cork {
        int socket = -1;
        void set(int value) const {
            setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
        }
        ~Cork() {
            if (socket >= 0) set(0);
        }
    } cork;
    if (mayStop && !h->client && s->peerFamily == AF_INET && !SSL_in_before(tls)) {
        cork.socket = s->socket;
        cork.set(1);
    }
    int code = 0;
    int r = mayStop && !h->client ? sslAcceptStep(tls, &code) : sslHandshake(tls, h->client, &code);
    if (r == SSL_IO_WANT_THREAD) {
        s->flags |= NS_TLS_PENDING;
        return kTlsStepLong;
    }
    if (r == SSL_IO_WANT_READ) {
        s->flags |= NS_TLS_WANT_READ;
        return 1;
    }
    if (r == SSL_IO_WANT_WRITE) {
        s->flags |= NS_TLS_WANT_WRITE;
        return 1;
    }
    if (r != SSL_IO_DONE) {
        nhSessionLogF(s, 2, "Error establishing a secure connection (%d)", code);
        char why[160];
        if (sslVerifyProblem(tls, sizeof why, why) > 0)
            nhSessionLogF(s, 2, "Certificate verification: %s", why);
        tlsLogErrors(s, 2);
        dropTls(s, false);
        return 0;
    }
    s->flags |= NS_SECURE;
    nhSessionLogF(s, 3, "Secure %s connection established", h->client ? "client" : "server");
    if (sessionLogEnabled(s, 5)) {
        char text[160];
        sslDescribe(tls, sizeof text, text);
        nhSessionLogF(s, 5, "%s", text);
    }
    if (!(s->flags & NS_STARTED)) {
        if (h->onStart && !h->onStart(s)) return 0;
        s->flags |= NS_STARTED;
        /* The greeting goes out now; what the socket does not take stays held. */
        if (!pushHeld(s, false)) return 0;
    }
    if (h->onSecure && !h->onSecure(s)) return 0;
    return 1;
}

int nhSessionTlsStep(NetSession* s) { return tlsStep(s, false); }

void nhSessionClose(NetSession* s, int reason) {
    NetHost* host = s->host;
    const NetHandler* h = host->handler;
    /* A secure session says goodbye with close_notify, so the peer can tell the end
     * from a cut connection and may resume the TLS session later. */
    dropTls(s, true);
    if (s->flags & NS_STARTED) {
        if (logEnabled(&nhNetLog, 3) && sessionLogEnabled(s, 3)) {
            char text[256];
            const char* format =
                h->client ? "End of session with %R from %l" : "End of session with %r on %L";
            if (nhFormatConnection(s->socket, format, sizeof text, text) < 0)
                std::strcpy(text, "End of session");
            nhSessionLogF(s, 3, "%s", text);
        }
        if (h->onEnd) h->onEnd(s);
    } else if (h->client && !(s->flags & NS_DETACHED)) {
        if (h->onConnectFailed) h->onConnectFailed(s, reason);
    }
    nhPeerCount(s, false);
    /* Out of the epoll set before the close: a copy of the descriptor inherited by
     * a child process would keep the entry alive. */
    if (s->registered && s->loop) epoll_ctl(s->loop->epollFd, EPOLL_CTL_DEL, s->socket, nullptr);
    s->registered = 0;
    shutdown(s->socket, SHUT_WR);
    close(s->socket);
    s->socket = -1;
    bufferFree(&s->input);
    bufferFree(&s->output);
    nhHostSessionGone(host);
    s->host = nullptr;
}

void nhSessionFree(NetSession* s) { std::free(s); }

static bool nhSessionOutputDeliverable(NetSession* s, uint32_t now) {
    if (s->flags & NS_PAUSED) {
        if (static_cast<int32_t>(now - s->time) < 0) return false;
        s->flags &= ~NS_PAUSED;
        s->time = now;
    }
    return s->output && s->output->used;
}

/* Input held back for a full output may be delivered again. */
static bool nhSessionResumeInput(NetSession* s) {
    return (s->flags & NS_INPUT_HELD) && !(s->flags & (NS_CLOSING | kTlsSteps)) && !parked(s);
}

/* One raw send of the held output; 0 when nothing could be sent or on error. */
static int nhSessionFlushHeld(NetSession* s) {
    if (!s->output || !s->output->used) return 1;
    ssize_t n = writeStep(s, s->output->data, s->output->used);
    if (n <= 0) return 0;
    if (static_cast<uint32_t>(n) < s->output->used) {
        std::memmove(s->output->data, s->output->data + n, s->output->used - n);
        s->output->used -= static_cast<uint32_t>(n);
        return 1;
    }
    outputSent(s);
    if (!(s->flags & NS_CLOSING)) s->flags &= ~NS_PAUSED;
    s->time = sysMillis();
    return 1;
}

/* The module is asked (getTimeout, onTimeout) only about a session it has seen
 * start: before its TLS handshake has completed, the host's time-out applies. */
static uint32_t nhSessionTimeLimit(NetSession* s) {
    const NetHandler* h = s->host->handler;
    uint32_t limit = h->getTimeout && (s->flags & NS_STARTED) ? h->getTimeout(s) : 0;
    return limit ? limit : s->host->timeout;
}

static int nhSessionTimeoutTest(NetSession* s, uint32_t now) {
    if (s->flags & (NS_CLOSING | NS_CONNECTING | NS_PAUSED)) return 0;
    const NetHandler* h = s->host->handler;
    uint32_t limit = nhSessionTimeLimit(s);
    /* The caller's clock reading may be older than the session's last activity
     * (the listener reads it once per pass): such a session is not idle at all. */
    int32_t idle = static_cast<int32_t>(now - s->time);
    if (idle < 0 || static_cast<uint32_t>(idle) <= limit) return 0;
    if (h->onTimeout && (s->flags & NS_STARTED) && !h->onTimeout(s)) return 0;
    if (s->output) nhSessionFlushHeld(s);
    nhSessionLogF(s, 3, "Session timed out");
    s->flags |= NS_CLOSING;
    return 1;
}

/* Delivers the buffered input; stops at a partial line, closing or a TLS start.
 * Raw blocks shorter than the block size are held back while more input may be
 * on its way (all false), so a block arrives whole whenever the peer sent it whole. */
static void deliverInput(NetSession* s, bool all) {
    const NetHandler* h = s->host->handler;
    NhBuffer* in = s->input;
    if (!in) return;
    uint32_t pos = 0;
    while (pos < in->used && !(s->flags & NS_CLOSING)) {
        if (heldBytes(s) > kHoldLimit) {
            s->flags |= NS_INPUT_HELD; /* the rest waits until the peer reads */
            break;
        }
        s->heldAtCallback = heldBytes(s);
        int r;
        if (s->rawBlock) {
            uint32_t avail = in->used - pos;
            if (avail < s->rawBlock && !all) break;
            uint32_t n = std::min(avail, s->rawBlock);
            r = h->onData(s, static_cast<int>(n), in->data + pos);
            pos += n;
        } else {
            char* start = in->data + pos;
            char* lf = static_cast<char*>(std::memchr(start, '\n', in->used - pos));
            if (!lf) break;
            uint32_t len = static_cast<uint32_t>(lf - start);
            if (len && start[len - 1] == '\r') len--;
            start[len] = '\0';
            pos = static_cast<uint32_t>(lf - in->data) + 1;
            r = h->onData(s, static_cast<int>(len), start);
        }
        if (!r) {
            s->flags |= NS_CLOSING;
            break;
        }
        if (s->flags & NS_TLS_PENDING) {
            /* Plaintext that arrived before the handshake is never delivered. */
            pos = in->used;
            break;
        }
    }
    if (pos) {
        std::memmove(in->data, in->data + pos, in->used - pos);
        in->used -= pos;
    }
}

/* One input run: read and deliver until the socket has nothing more, then the
 * end-of-run output step. */
static void inputRun(NetSession* s) {
    NetSession* saved = tCurrent;
    tCurrent = s;
    if (!s->input) {
        s->input = bufferNew(s->rawBlock ? s->rawBlock : kLineBufferStart);
        if (!s->input) s->flags |= NS_CLOSING;
    }
    s->flags &= ~NS_INPUT_HELD;
    bool ended = false; /* the peer closed or the connection failed */
    constexpr uint32_t kStop = NS_CLOSING | NS_TLS_PENDING | NS_INPUT_HELD;
    while (!(s->flags & kStop)) {
        deliverInput(s, false);
        if (s->flags & kStop) break;
        NhBuffer* in = s->input;
        uint32_t free = in->capacity - in->used;
        if (!s->rawBlock) {
            /* What is left after delivery is one unfinished line. The limit holds
             * whatever the capacity: a buffer grown for raw blocks may be larger. */
            if (in->used >= kLineLimit - 16) {
                nhSessionLogF(s, 2, "Client tries to send too long string");
                s->flags |= NS_CLOSING;
                break;
            }
            if (free <= 16) {
                if (!bufferGrow(&s->input, std::min(in->capacity * 2, kLineLimit))) {
                    s->flags |= NS_CLOSING;
                    break;
                }
            }
        } else if (in->capacity < s->rawBlock || free == 0) {
            if (!bufferGrow(&s->input, std::max(s->rawBlock, in->capacity + 1))) {
                s->flags |= NS_CLOSING;
                break;
            }
        }
        in = s->input;
        free = in->capacity - in->used;
        if (!s->rawBlock) free = std::min(free, kLineLimit - in->used);
        bool drained = false;
        ssize_t n = readStep(s, in->data + in->used, free, false, &drained);
        if (n > 0) {
            in->used += static_cast<uint32_t>(n);
            if (drained) {
                /* Nothing more is there; what arrives later is reported by the
                 * next wait. */
                deliverInput(s, false);
                if (s->rawBlock && !(s->flags & kStop))
                    continue; /* a raw block may be completed by the next read */
                break;
            }
            if (!s->rawBlock && in->capacity < kLineReadAhead)
                bufferGrow(&s->input, in->capacity * 2);
            continue;
        }
        if (n == kReadNone) break;
        if (n == kReadClosed) {
            nhSessionLogF(s, 3, "Connection closed by peer");
        } else if (errno == ECONNRESET) {
            nhSessionLogF(s, 3, "Connection reset by peer");
        } else {
            nhSessionLogF(s, 5, "recv() failed, error: %d", errno);
            nhSessionLogF(s, 3, "Connection lost");
        }
        ended = true;
        break;
    }
    /* What the peer sent before it went quiet or away is delivered in full. */
    if (!(s->flags & kStop)) deliverInput(s, true);
    if (ended) s->flags |= NS_CLOSING; /* answers written so far are still sent below */
    /* A large input buffer left empty is returned, so idle sessions stay small. */
    if (s->input && !s->input->used && s->input->capacity > kLineReadAhead) bufferFree(&s->input);
    uint32_t now = sysMillis();
    if (nhSessionOutputDeliverable(s, now)) {
        /* What a slow peer has not taken yet stays held for the listener. */
        if (!pushHeld(s, false)) s->flags |= NS_CLOSING;
        s->time = sysMillis();
    } else if (!(s->flags & (NS_PAUSED | NS_CLOSING))) {
        s->time = now;
    }
    tCurrent = saved;
}

/* ---- the loop's steps --------------------------------------------------------------- */

/* An outbound connection has completed (or failed). */
static NhStep connectDone(NetSession* s, uint32_t now) {
    const NetHandler* h = s->host->handler;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    s->flags &= ~NS_CONNECTING;
    if (err) {
        char text[128];
        sysErrorText(err, sizeof text, text);
        char dot[INET_ADDRSTRLEN] = "local";
        if (s->peerFamily == AF_INET) dotted(s->peerAddress, dot);
        nhSessionLogF(s, 3, "Connection to %s:%u failed: %s", dot, s->peerPort, text);
        return NH_STEP_CLOSE;
    }
    if (sessionLogEnabled(s, 3)) {
        char desc[128];
        if (nhFormatConnection(s->socket, "%R", sizeof desc, desc) < 0) desc[0] = '\0';
        nhSessionLogF(s, 3, "Connected to %s", desc);
    }
    /* With TLS the session starts once its handshake has completed (nhSessionEvent
     * runs it from here on). */
    if (!(s->flags & kTlsSteps)) {
        int ok = h->onStart ? h->onStart(s) : 1;
        if (s->output && !nhSessionFlushHeld(s)) ok = 0;
        if (!ok) return NH_STEP_CLOSE;
        s->flags |= NS_STARTED;
    }
    s->time = now;
    return NH_STEP_KEEP;
}

/* Input runs until the socket has nothing more, including input held back for a full
 * output once the peer has taken it. */
static void runInput(NetSession* s) {
    do {
        inputRun(s);
    } while (!(s->flags & (NS_CLOSING | kTlsSteps)) && nhSessionResumeInput(s));
}

/* A closing session is closed once it is not paused and its last output is out. */
static NhStep closingStep(NetSession* s) {
    if ((s->flags & NS_CLOSING) && !(s->flags & NS_PAUSED) && !heldBytes(s)) return NH_STEP_CLOSE;
    return NH_STEP_KEEP;
}

/* A TLS start asked for by a callback (nhSessionStartTls) waits only for the held
 * output, the plain answer that announced it: once that is out, the handshake
 * begins. A handshake that completes at once reads what came with it. 0 when the
 * step failed. */
static int startPendingTls(NetSession* s) {
    /* An outbound session's handshake begins once it is connected. */
    if ((s->flags & (NS_TLS_PENDING | NS_CLOSING | NS_CONNECTING)) != NS_TLS_PENDING ||
        heldBytes(s))
        return 1;
    if (!nhSessionTlsStep(s)) return 0;
    if (!(s->flags & kTlsSteps)) runInput(s);
    return 1;
}

NhStep nhSessionEvent(NetSession* s, uint32_t ev, uint32_t now) {
    if (s->flags & NS_CONNECTING) {
        if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return NH_STEP_KEEP;
        if (connectDone(s, now) == NH_STEP_CLOSE) return NH_STEP_CLOSE;
    }
    if (ev & (EPOLLERR | EPOLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len);
        if (s->flags & kTlsSteps)
            nhSessionLogF(s, 2, "Error establishing a secure connection (%d)", SSL_ERROR_SYSCALL);
        nhSessionLogF(s, 3, err == ECONNRESET ? "Connection reset by peer" : "Connection lost");
        return NH_STEP_CLOSE;
    }
    if (s->flags & kTlsSteps) {
        /* A handshake runs when the socket is ready the way it waits for; no input
         * is delivered until it has completed. */
        bool ready = ((ev & EPOLLOUT) && (s->flags & (NS_TLS_PENDING | NS_TLS_WANT_WRITE))) ||
                     ((ev & EPOLLIN) && (s->flags & NS_TLS_WANT_READ));
        if (!ready) return NH_STEP_KEEP;
        int step = tlsStep(s, !nhSessionDeferred());
        if (step == kTlsStepLong) {
            /* The long part of a full handshake runs on a thread of its own, so the
             * loop goes on with its other sessions meanwhile (the session waits as
             * TLS-pending, which a writable report runs); a resumption is short and
             * has stayed here. No thread free: it runs here. */
            if (nhSessionDefer(s, ev | EPOLLOUT)) return NH_STEP_DEFERRED;
            step = tlsStep(s, false);
        }
        if (!step) return NH_STEP_CLOSE;
        if (s->flags & kTlsSteps) return NH_STEP_KEEP;
        /* Completed: what came with its last records has been reported already. */
        ev |= EPOLLIN;
    }
    if ((ev & EPOLLOUT) && nhSessionOutputDeliverable(s, now)) {
        if (!pushHeld(s, false)) return NH_STEP_CLOSE;
        if (!heldBytes(s) && !(s->flags & NS_CLOSING)) s->flags &= ~NS_PAUSED;
    }
    if (s->flags & NS_CLOSING) return closingStep(s);
    /* A parked session reads nothing: the input waits in the socket until the peer
     * has taken its output, and the writable report that follows resumes it. */
    if (((ev & EPOLLIN) && !parked(s)) || nhSessionResumeInput(s)) runInput(s);
    if (!startPendingTls(s)) return NH_STEP_CLOSE;
    if ((ev & EPOLLRDHUP) && !(s->flags & (NS_CLOSING | kTlsSteps)) && !parked(s)) {
        /* The peer has shut down its side. The input run stops at a short read, so
         * the end may still be unread (and is not reported again). */
        char c;
        ssize_t k = readStep(s, &c, 1, true, nullptr);
        if (k == kReadClosed) {
            nhSessionLogF(s, 3, "Connection closed by peer");
            s->flags |= NS_CLOSING; /* it may still read what it was answered */
        } else if (k == kReadFailed) {
            nhSessionLogF(s, 3,
                          errno == ECONNRESET ? "Connection reset by peer" : "Connection lost");
            return NH_STEP_CLOSE;
        }
    }
    return closingStep(s);
}

NhStep nhSessionSweep(NetSession* s, uint32_t now) {
    const NetHandler* h = s->host->handler;
    if (!(s->flags & (NS_CLOSING | NS_CONNECTING | NS_PAUSED))) {
        if (nhSessionResumeInput(s)) runInput(s);
        bool closed = nhSessionTimeoutTest(s, now);
        if (!closed && h->onIdle && !(s->flags & (NS_CLOSING | kTlsSteps)) && !heldBytes(s)) {
            if (!h->onIdle(s)) s->flags |= NS_CLOSING;
        }
    }
    /* Output held here is sent now: with nothing waiting in the socket, it would not
     * report writable. */
    if (nhSessionOutputDeliverable(s, now) && !pushHeld(s, false)) return NH_STEP_CLOSE;
    if (!startPendingTls(s)) return NH_STEP_CLOSE;
    if ((s->flags & NS_CLOSING) && !(s->flags & NS_PAUSED)) {
        /* The last answer of a closing session goes out as the peer takes it, within
         * the session's time limit. */
        int32_t quiet = static_cast<int32_t>(now - s->time);
        if (heldBytes(s) && (quiet < 0 || static_cast<uint32_t>(quiet) <= nhSessionTimeLimit(s)))
            return NH_STEP_KEEP;
        if (heldBytes(s)) nhSessionFlushHeld(s); /* last chance for what was answered */
        return NH_STEP_CLOSE;
    }
    return NH_STEP_KEEP;
}

/* ---- the connection formatter ----------------------------------------------------- */

int nhFormatConnection(int socket, const char* format, int size, char* output) {
    sockaddr_storage local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
        if (output && size > 0) output[0] = '\0';
        return -1;
    }
    Appender ap{output, size};
    for (const char* p = format ? format : ""; *p; p++) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
            ap.add(p, n);
            p += n - 1;
            continue;
        }
        char c = *++p;
        if (!c) break;
        switch (c) {
        case 'l':
        case 'L':
        case 'o':
            describeEnd(local, localLen, c, ap);
            break;
        case 'r':
        case 'R':
        case 'p':
            describeEnd(remote, remoteLen, c, ap);
            break;
        case 'n':
        case 'u':
        case 'N':
        case 'U': {
            /* The peer's name by reverse lookup; %N and %U fall back to the address. */
            char name[256];
            if (dnsNameOfAddress(reinterpret_cast<const sockaddr*>(&remote), c == 'u' || c == 'U',
                                 sizeof name, name) > 0)
                ap.add(name);
            else if (c == 'N' || c == 'U')
                describeEnd(remote, remoteLen, c, ap);
            break;
        }
        default:
            ap.add(&c, 1);
            break;
        }
    }
    ap.finish();
    return ap.length;
}

/* ---- session services --------------------------------------------------------------- */

extern "C" {

NetSession* nhConnect(NetHost* host, const struct sockaddr* address, int addressLength, int tls) {
    if (!host || !host->handler->client || !address || addressLength < 2) return nullptr;
    if (tls && !host->tlsContext) {
        logPrintf(&host->handler->log, 2, "SSL not initialized, connection skipped");
        return nullptr;
    }
    int family = address->sa_family;
    if (family != AF_UNIX && family != AF_INET) return nullptr;
    if (family == AF_INET && addressLength < static_cast<int>(sizeof(sockaddr_in))) return nullptr;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    family == AF_INET ? IPPROTO_TCP : 0);
    if (fd < 0) {
        logPrintf(&host->handler->log, 1, "Cannot create socket, error: %d", errno);
        return nullptr;
    }
    NetSession* s = nhSessionCreate(host, fd, tls, address, static_cast<socklen_t>(addressLength));
    if (!s) {
        close(fd);
        return nullptr;
    }
    char dot[INET_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        dotted(in->sin_addr.s_addr, dot);
        port = ntohs(in->sin_port);
        nhSessionLogF(s, 4, "Connect to %s:%u", dot, port);
    }
    /* Detached from here on: a connection that fails at once is reported by the
     * result alone, never by onConnectFailed for a session the module never saw. */
    s->flags |= NS_DETACHED;
    int r;
    do {
        r = connect(fd, address, static_cast<socklen_t>(addressLength));
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EINPROGRESS) {
        char err[128];
        sysErrorText(errno, sizeof err, err);
        nhSessionLogF(s, 3, "Connection to %s:%u failed: %s", family == AF_INET ? dot : "local",
                      port, err);
        nhSessionClose(s, 0);
        nhSessionFree(s);
        return nullptr;
    }
    s->flags |= NS_CONNECTING;
    return s;
}

int nhSessionAttach(NetSession* s) {
    if (!s || !(s->flags & NS_DETACHED)) return 0;
    s->flags &= ~NS_DETACHED;
    if (!nhLoopAdd(s, nullptr)) {
        s->flags |= NS_DETACHED;
        return 0;
    }
    return 1;
}

char* nhSessionId(NetSession* s, char* buffer) {
    if (!buffer) return buffer;
    if (!s) {
        buffer[0] = '\0';
        return buffer;
    }
    base36(s->number, buffer);
    return buffer;
}

void nhSessionLog(NetSession* s, unsigned level, const char* text) {
    if (!s || !text || !sessionLogEnabled(s, level)) return;
    logPieces(s, level, text, std::strlen(text));
}

void* nhSessionData(NetSession* s) { return s ? s->data : nullptr; }

void nhSetRawMode(NetSession* s, uint32_t blockSize, int useSocketBuffer) {
    if (!s) return;
    if (!blockSize) {
        s->rawBlock = 0;
        return;
    }
    uint32_t limit = nhSocketBufferSize(s->socket);
    if (useSocketBuffer || blockSize > limit) blockSize = limit;
    s->rawBlock = blockSize;
}

int nhIsRawMode(NetSession* s) { return s && s->rawBlock != 0; }

int nhSessionFormat(NetSession* s, const char* format, int size, char* output) {
    if (!s) return -1;
    return nhFormatConnection(s->socket, format, size, output);
}

int nhSessionSocket(NetSession* s) { return s ? s->socket : -1; }

int nhSessionIsLocal(NetSession* s) {
    if (!s) return 0;
    if (s->peerFamily == AF_UNIX) return 1;
    return sockPeerIsSelf(s->socket) ? 1 : 0;
}

int nhSessionCheckAcl(NetSession* s, const IpMap* acl, int32_t* result) {
    if (!s || !acl) return 0;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(s->socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
    int32_t v = ipMapCheckPeer(acl, reinterpret_cast<sockaddr*>(&peer));
    if (result) *result = v;
    return 1;
}

void nhSessionFlush(NetSession* s, uint32_t pauseMillis) {
    if (!s) return;
    if (!(s->flags & NS_CLOSING)) {
        /* Only a callback in a worker that has written more than its allowance waits
         * for the peer; what the socket does not take yet stays held. */
        if (!pushHeld(s, tCurrent == s)) {
            s->flags |= NS_CLOSING;
            return;
        }
    }
    if (!pauseMillis) {
        s->flags &= ~NS_PAUSED;
        s->time = sysMillis();
    } else {
        s->flags |= NS_PAUSED;
        s->time = sysMillis() + pauseMillis;
    }
}

int nhSessionWrite(NetSession* s, int length, const char* data) {
    if (!s || (s->flags & NS_CLOSING)) return 0;
    if (length < 0) {
        if (!data) return 1;
        length = static_cast<int>(std::strlen(data));
    }
    if (!length) return 1;
    if (!data) return 0;
    uint32_t len = static_cast<uint32_t>(length);
    int ok = 1;
    if (tCurrent != s || (s->flags & NS_PAUSED)) {
        ok = appendOutput(s, data, len);
    } else {
        NhBuffer* out = s->output;
        uint32_t limit = out ? std::max(out->capacity, kWriteBatch) : kWriteBatch;
        if ((!out && len >= kWriteBatch) || (out && !out->used && len >= limit)) {
            ok = sendOrHold(s, data, len);
        } else {
            uint32_t used = out ? out->used : 0;
            if (!out || (out->capacity < kWriteBatch && out->capacity - used < len)) {
                uint32_t want =
                    std::max<uint32_t>(std::min<uint64_t>(2ull * (used + len), kWriteBatch), 64);
                if (!bufferGrow(&s->output, want)) ok = 0;
            }
            if (ok) {
                out = s->output;
                uint32_t n = std::min(len, out->capacity - out->used);
                std::memcpy(out->data + out->used, data, n);
                out->used += n;
                if (out->used >= limit || n < len) {
                    ok = pushHeld(s);
                    if (ok && n < len) {
                        if (s->output && s->output->used)
                            ok = appendOutput(s, data + n, len - n) &&
                                 (s->output->used <= holdAllowance(s) || pushHeld(s));
                        else
                            ok = sendOrHold(s, data + n, len - n);
                    }
                }
            }
        }
    }
    if (!ok) {
        s->flags |= NS_CLOSING;
        return 0;
    }
    return 1;
}

int nhSessionStartTls(NetSession* s) {
    if (!s || (s->flags & NS_CLOSING) || !s->host->tlsContext) return 0;
    if (s->flags & (NS_SECURE | NS_TLS_WANT_WRITE | NS_TLS_WANT_READ | NS_TLS_PENDING)) return 0;
    s->flags |= NS_TLS_PENDING;
    return 1;
}

int nhSessionTlsStatus(NetSession* s) {
    if (!s) return 0;
    int bits = 0;
    if (s->host->tlsContext) bits |= NH_TLS_AVAILABLE;
    if (s->flags & NS_SECURE) bits |= NH_TLS_SECURE;
    if (s->host->certUser) bits |= NH_TLS_CERTUSER;
    return bits;
}

char* nhSessionCertUser(NetSession* s, const char* user, int userLength) {
    /* Only a secure session has a client certificate. */
    if (!s || !(s->flags & NS_SECURE) || !s->tls) return nullptr;
    char peer[160];
    if (nhFormatConnection(s->socket, "%r", sizeof peer, peer) < 0) peer[0] = '\0';
    auto log = [](void* session, unsigned level, const char* text) {
        nhSessionLog(static_cast<NetSession*>(session), level, text);
    };
    return certUserForSession(static_cast<SSL*>(s->tls), s->host->certUser, user, userLength, peer,
                              log, s);
}

} // extern "C"
