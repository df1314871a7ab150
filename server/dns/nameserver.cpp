/* server/dns/nameserver -- the name server client: server list, the exchange with
 * the servers (three passes over the list with growing time-outs, the current
 * server moving on after a time-out, EDNS fallback, TCP for cut answers), storing
 * answers in the cache and walking CNAME chains.
 *
 * The client's mutex guards only the pointer to the installed server set; a query
 * takes a snapshot of it and updates the per-server state words atomically. Each
 * query goes out on a socket of its own with a port chosen by the kernel and a
 * random ID, and waits with no lock held. */
#include "server/dns/nameserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/config/addrlist.h"
#include "common/crypto/crypto.h"
#include "server/dns/nsmessage.h"

namespace {

/* Server state bits. */
constexpr uint8_t kAnswered = 1; /* the server has answered once */
constexpr uint8_t kNoEdns = 2;   /* the server does not accept the OPT record */

/* Receive time-outs of the three passes over the server list (ms). */
constexpr int64_t kPassTimeout[3] = {1400, 3000, 5000};
/* Invalid answers tolerated per lookup before it gives up with NS_RC_INVALID. */
constexpr int kMaxInvalid = 5;
/* CNAME links followed from the name that was asked. */
constexpr int kMaxCnameLinks = 4;

struct ServerSet {
    std::vector<sockaddr_in> addresses;
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    std::atomic<uint32_t> current{0};
};

struct Client {
    std::mutex mutex; /* guards servers (the pointer, not the set) */
    std::atomic<int (*)(void)> waitBegin{nullptr};
    std::atomic<void (*)(void)> waitEnd{nullptr};
    std::shared_ptr<ServerSet> servers;
    NsCache cache{NS_CACHE_CAPACITY};
    std::atomic<int64_t> clockOffset{0};
    std::atomic<uint64_t> udpQueries{0};
    std::atomic<uint64_t> tcpQueries{0};
};

Client& client() {
    static Client c;
    return c;
}

std::shared_ptr<ServerSet> snapshot() {
    Client& c = client();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.servers;
}

int64_t nowSeconds() {
    return static_cast<int64_t>(time(nullptr)) +
           client().clockOffset.load(std::memory_order_relaxed);
}

/* Query IDs come from the strong generator, fetched for many queries at a time: a
 * call of its own per query costs more than the rest of the query's work. */
uint16_t randomId() {
    thread_local uint16_t pool[128];
    thread_local size_t left = 0;
    if (left == 0 && rndBytes(sizeof pool, pool)) left = sizeof pool / sizeof pool[0];
    if (left > 0) return pool[--left];
    /* The generator failed: a timer-derived ID still lets the query work, and the
     * fresh random port remains. */
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint16_t>(t.tv_nsec ^ (t.tv_nsec >> 16));
}

/* A socket descriptor closed when the holder goes. */
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

/* Waits until fd has the events or until (nsNowMillis time): 1 ready, 0 time-out,
 * -1 error. */
int waitFor(int fd, short events, int64_t until) {
    for (;;) {
        int64_t left = until - nsNowMillis();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events) ? -1 : 1;
        if (r == 0) continue; /* re-check the clock */
        if (errno != EINTR) return -1;
    }
}

enum class Outcome { Answer, Timeout, SocketError, Invalid, Truncated };

/* One query over UDP to one server and its answer, until the time limit. Datagrams
 * that do not answer this query are ignored (the connected socket already drops
 * those of other senders). */
Outcome udpAsk(const sockaddr_in& server, std::string_view name, uint16_t type, bool edns,
               int64_t until, NsAnswer* answer) {
    uint8_t query[NS_QUERY_MAX];
    uint16_t id = randomId();
    size_t length = nsBuildQuery(name, type, id, edns, query);
    if (length == 0) return Outcome::Invalid;
    Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return Outcome::SocketError;
    if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return Outcome::SocketError;
    client().udpQueries.fetch_add(1, std::memory_order_relaxed);
    if (send(s.fd(), query, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        return Outcome::SocketError;
    uint8_t buffer[NS_UDP_SIZE];
    for (;;) {
        int w = waitFor(s.fd(), POLLIN, until);
        if (w == 0) return Outcome::Timeout;
        if (w < 0) return Outcome::SocketError;
        ssize_t n = recv(s.fd(), buffer, sizeof buffer, MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return Outcome::SocketError; /* ICMP unreachable and the like */
        }
        bool cut = static_cast<size_t>(n) > sizeof buffer;
        size_t got = cut ? sizeof buffer : static_cast<size_t>(n);
        switch (nsParseAnswer(buffer, got, cut, id, name, type, answer)) {
        case NS_PARSE_OK:
            return Outcome::Answer;
        case NS_PARSE_TRUNCATED:
            return Outcome::Truncated;
        case NS_PARSE_INVALID:
            return Outcome::Invalid;
        case NS_PARSE_FOREIGN:
            break;
        }
    }
}

/* Sends or receives exactly length bytes on a non-blocking stream before until. */
bool streamIo(int fd, bool sending, uint8_t* data, size_t length, int64_t until) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = sending ? send(fd, data + done, length - done, MSG_NOSIGNAL)
                            : recv(fd, data + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 && !sending) return false; /* closed early */
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (waitFor(fd, sending ? POLLOUT : POLLIN, until) != 1) return false;
    }
    return true;
}

/* The same query over TCP (RFC 1035 4.2.2, RFC 7766), for an answer that did not
 * fit a datagram. Anything but a complete answer is a failure. */
Outcome tcpAsk(const sockaddr_in& server, std::string_view name, uint16_t type, bool edns,
               int64_t until, NsAnswer* answer) {
    uint8_t query[2 + NS_QUERY_MAX];
    uint16_t id = randomId();
    size_t length = nsBuildQuery(name, type, id, edns, query + 2);
    if (length == 0) return Outcome::Invalid;
    query[0] = static_cast<uint8_t>(length >> 8);
    query[1] = static_cast<uint8_t>(length);
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return Outcome::SocketError;
    client().tcpQueries.fetch_add(1, std::memory_order_relaxed);
    if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        if (errno != EINPROGRESS || waitFor(s.fd(), POLLOUT, until) != 1)
            return Outcome::SocketError;
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return Outcome::SocketError;
    }
    if (!streamIo(s.fd(), true, query, length + 2, until)) return Outcome::SocketError;
    uint8_t prefix[2];
    if (!streamIo(s.fd(), false, prefix, 2, until)) return Outcome::SocketError;
    size_t size = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
    std::unique_ptr<uint8_t[]> message(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!message || !streamIo(s.fd(), false, message.get(), size, until))
        return Outcome::SocketError;
    if (nsParseAnswer(message.get(), size, false, id, name, type, answer) != NS_PARSE_OK)
        return Outcome::SocketError;
    return Outcome::Answer;
}

/* Asks the servers for (name, type) until one gives a final answer (response code
 * 0 or 3, or one that another server cannot improve), within the deadline. The
 * response code with *answer filled, or NS_RC_NO_ANSWER, NS_RC_INVALID,
 * NS_RC_NO_SERVERS. */
int askServers(std::string_view name, uint16_t type, int64_t deadline, NsAnswer* answer) {
    std::shared_ptr<ServerSet> set = snapshot();
    if (!set || set->addresses.empty()) return NS_RC_NO_SERVERS;
    const uint32_t count = static_cast<uint32_t>(set->addresses.size());
    /* Servers that answered with SERVFAIL, NOTIMP or REFUSED. */
    char finishedSmall[16] = {};
    std::vector<char> finishedLarge(count > sizeof finishedSmall ? count : 0, 0);
    char* finished = count > sizeof finishedSmall ? finishedLarge.data() : finishedSmall;
    uint32_t finishedCount = 0;
    int invalid = 0;
    int lastError = 0;
    for (int64_t passTimeout : kPassTimeout) {
        uint32_t start = set->current.load(std::memory_order_relaxed) % count;
        for (uint32_t k = 0; k < count; k++) {
            uint32_t i = (start + k) % count;
            if (finished[i]) continue;
            int64_t now = nsNowMillis();
            if (now >= deadline) return lastError ? lastError : NS_RC_NO_ANSWER;
            int64_t until = std::min(now + passTimeout, deadline);
            const sockaddr_in& server = set->addresses[i];
            std::atomic<uint8_t>& state = set->state[i];
            Outcome outcome;
            for (;;) {
                bool edns = !(state.load(std::memory_order_relaxed) & kNoEdns);
                outcome = udpAsk(server, name, type, edns, until, answer);
                if (outcome == Outcome::Truncated) {
                    int64_t tcpUntil = std::min(nsNowMillis() + passTimeout, deadline);
                    if (tcpAsk(server, name, type, edns, tcpUntil, answer) != Outcome::Answer)
                        return NS_RC_NO_ANSWER;
                    outcome = Outcome::Answer;
                }
                if (outcome == Outcome::Invalid) {
                    if (++invalid >= kMaxInvalid) return NS_RC_INVALID;
                    continue;
                }
                if (outcome != Outcome::Answer) break;
                uint8_t before = state.fetch_or(kAnswered);
                if (!(before & kAnswered) && answer->rcode == 1 && edns) {
                    /* A format error as the first answer: the server does not take
                     * EDNS; ask it again, and from now on, without the OPT record. */
                    state.fetch_or(kNoEdns);
                    continue;
                }
                break;
            }
            if (outcome != Outcome::Answer) {
                /* Time-out or socket error: later lookups start with the next one. */
                uint32_t expected = i;
                set->current.compare_exchange_strong(expected, (i + 1) % count);
                continue;
            }
            int rc = answer->rcode;
            if (rc != 2 && rc != 4 && rc != 5) return rc;
            finished[i] = 1;
            finishedCount++;
            lastError = rc;
        }
        if (finishedCount == count) break;
    }
    return lastError ? lastError : NS_RC_NO_ANSWER;
}

const NsSet* findSet(const NsAnswer& answer, uint16_t type, std::string_view owner) {
    for (const NsSet& s : answer.sets)
        if (s.type == type && nsNameEqual(s.owner, owner)) return &s;
    return nullptr;
}

/* Records made by the exchanges of one lookup. They answer that lookup even when
 * the cache does not keep them (TTL 0). */
class Overlay {
public:
    Overlay() = default;
    ~Overlay() {
        for (NsRecord* r : records_)
            nsRecordUnref(r);
    }
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;
    void add(NsRecord* r) { records_.push_back(r); }
    /* A new reference of the record for (type, name), or none. */
    NsRecord* find(uint16_t type, std::string_view name) const {
        for (NsRecord* r : records_)
            if (r->entry.type == type && nsNameEqual(r->entry.name, name)) {
                nsRecordRef(r);
                return r;
            }
        return nullptr;
    }

private:
    std::vector<NsRecord*> records_;
};

void keep(NsRecord* record, int64_t now, Overlay* overlay) {
    if (!record) return;
    client().cache.store(record, now);
    overlay->add(record);
}

/* Stores what an answer to (qname, qtype) says about the chain from the question:
 * the CNAME sets from qname on and the set of qtype where the chain ends, or a
 * negative entry for the end of the chain. Sets of other owners are never kept:
 * a server may not vouch for names it was not asked about. */
void storeAnswer(const NsAnswer& answer, int rcode, std::string_view qname, uint16_t qtype,
                 Overlay* overlay) {
    int64_t now = nowSeconds();
    std::string at(qname);
    for (int links = 0;; links++) {
        if (const NsSet* s = findSet(answer, qtype, at)) {
            keep(nsRecordFromSet(*s, now + s->ttl), now, overlay);
            return;
        }
        const NsSet* alias = qtype == NS_TYPE_CNAME ? nullptr : findSet(answer, NS_TYPE_CNAME, at);
        if (!alias || links >= kMaxCnameLinks) break;
        keep(nsRecordFromSet(*alias, now + alias->ttl), now, overlay);
        at = nsCanonicalName(alias->items.front().value);
    }
    if (rcode == NS_RC_NXDOMAIN)
        keep(nsRecordNegative(qtype, at, NS_NEG_NXDOMAIN, now + NS_NEGATIVE_TTL), now, overlay);
    else if (nsNameEqual(at, qname))
        keep(nsRecordNegative(qtype, at, NS_NEG_NODATA, now + NS_NEGATIVE_TTL), now, overlay);
    /* Otherwise the chain ends at a target the answer says nothing about: the lookup
     * asks for that name next. */
}

/* The wait gate of one lookup: passed before its first exchange, left when the
 * lookup returns. */
class WaitScope {
public:
    WaitScope() = default;
    ~WaitScope() {
        if (end_) end_();
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
    /* false: the lookup must not wait. */
    bool pass() {
        if (passed_) return true;
        passed_ = true;
        int (*begin)(void) = client().waitBegin.load(std::memory_order_acquire);
        if (!begin) return true;
        if (!begin()) return false;
        end_ = client().waitEnd.load(std::memory_order_acquire);
        return true;
    }

private:
    bool passed_ = false;
    void (*end_)(void) = nullptr;
};

NsRecord* findRecord(const Overlay& overlay, uint16_t type, std::string_view name, int64_t now) {
    if (NsRecord* r = overlay.find(type, name)) return r;
    return client().cache.find(type, name, now);
}

} // namespace

int64_t nsNowMillis(void) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int nsAddServer(NsServerList* list, const char* text) {
    if (!list || !text) return 0;
    HostPort hp;
    if (!parseHostPort(text, &hp)) return 0;
    uint32_t address;
    if (!parseIPv4(hp.hostLength, hp.host, &address)) return 0;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = address;
    server.sin_port = htons(hp.port ? hp.port : 53);
    list->servers.push_back(server);
    return 1;
}

void nsSetServers(NsServerList* list) {
    auto set = std::make_shared<ServerSet>();
    if (list) {
        set->addresses = std::move(list->servers);
        delete list;
    }
    set->state.reset(new std::atomic<uint8_t>[set->addresses.size() + 1]);
    for (size_t i = 0; i <= set->addresses.size(); i++)
        set->state[i].store(0, std::memory_order_relaxed);
    std::shared_ptr<ServerSet> old;
    {
        Client& c = client();
        std::lock_guard<std::mutex> lock(c.mutex);
        old.swap(c.servers);
        c.servers = std::move(set);
    }
}

std::vector<sockaddr_in> nsServers(void) {
    std::shared_ptr<ServerSet> set = snapshot();
    return set ? set->addresses : std::vector<sockaddr_in>{};
}

void nsSetWaitGate(int (*begin)(void), void (*end)(void)) {
    client().waitEnd.store(end, std::memory_order_release);
    client().waitBegin.store(begin, std::memory_order_release);
}

void nsInit(void) { nsSetServers(nullptr); }

void nsDone(void) {
    nsSetServers(nullptr);
    client().cache.clear();
}

int nsLookup(std::string_view name, uint16_t type, int64_t deadline, NsRecord** record,
             NsNegative* negative) {
    *record = nullptr;
    *negative = NS_POSITIVE;
    name = nsCanonicalName(name);
    uint8_t wire[NS_NAME_WIRE_MAX];
    if (nsEncodeName(name, wire) == 0) {
        /* No such name can exist in the DNS; nothing is sent. */
        *negative = NS_NEG_NXDOMAIN;
        return NS_RC_NXDOMAIN;
    }
    {
        std::shared_ptr<ServerSet> set = snapshot();
        if (!set || set->addresses.empty()) return NS_RC_NO_SERVERS;
    }
    Overlay overlay;
    WaitScope wait;
    std::string at(name);
    int64_t aliasExpiry = INT64_MAX;
    int links = 0;
    for (int queries = 0;;) {
        int64_t now = nowSeconds();
        if (NsRecord* r = findRecord(overlay, type, at, now)) {
            if (r->negative != NS_POSITIVE) {
                *negative = static_cast<NsNegative>(r->negative);
                nsRecordUnref(r);
                return NS_RC_NXDOMAIN;
            }
            if (links == 0) {
                *record = r;
                return 0;
            }
            /* Found through CNAMEs: the answer is also kept under the name asked,
             * for as long as every link of the chain lives. */
            NsRecord* alias = nsRecordAlias(r, name, std::min(aliasExpiry, r->entry.expiry));
            nsRecordUnref(r);
            if (!alias) return NS_RC_NO_ANSWER;
            client().cache.store(alias, now);
            *record = alias;
            return 0;
        }
        if (type != NS_TYPE_CNAME) {
            NsRecord* c = findRecord(overlay, NS_TYPE_CNAME, at, now);
            if (c && c->negative == NS_POSITIVE) {
                std::string target(nsCanonicalName(static_cast<const char*>(c->entry.data)));
                aliasExpiry = std::min(aliasExpiry, c->entry.expiry);
                nsRecordUnref(c);
                if (++links > kMaxCnameLinks) {
                    *negative = NS_NEG_NODATA;
                    return NS_RC_NXDOMAIN;
                }
                at = std::move(target);
                continue;
            }
            nsRecordUnref(c);
        }
        if (++queries > kMaxCnameLinks + 1) return NS_RC_NO_ANSWER;
        if (!wait.pass()) return NS_RC_NO_ANSWER;
        NsAnswer answer;
        int rc = askServers(at, type, deadline, &answer);
        if (rc != 0 && rc != NS_RC_NXDOMAIN) return rc;
        storeAnswer(answer, rc, at, type, &overlay);
    }
}

void nsTestSetClockOffset(int64_t seconds) {
    client().clockOffset.store(seconds, std::memory_order_relaxed);
}
size_t nsTestCacheSize(void) { return client().cache.size(); }
void nsTestClearCache(void) { client().cache.clear(); }
NsCounters nsTestCounters(void) { return {client().udpQueries.load(), client().tcpQueries.load()}; }

extern "C" {

int nsQuery(const char* name, uint16_t type, NsCacheEntry** entry) {
    if (entry) *entry = nullptr;
    if (!name) return NS_RC_NXDOMAIN;
    NsRecord* record = nullptr;
    NsNegative negative;
    int rc = nsLookup(name, type, nsNowMillis() + NS_LOOKUP_DEADLINE_MS, &record, &negative);
    if (rc == 0 && entry)
        *entry = &record->entry;
    else
        nsRecordUnref(record);
    return rc;
}

void nsRelease(NsCacheEntry* entry) {
    static_assert(offsetof(NsRecord, entry) == 0, "the public record opens NsRecord");
    nsRecordUnref(reinterpret_cast<NsRecord*>(entry));
}

} // extern "C"
