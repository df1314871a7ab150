// dnsbench -- measures the resolver and the name server client in the process (no
// server around them), and the references they are compared with: glibc's
// getaddrinfo and a minimal blocking UDP query loop that sends the same packets.
// Every mode prints one line: "<mode> <operations> ops in <seconds> s: <rate> ops/s".
//
//   dnsbench resolve   SERVER NAME THREADS SECONDS   cached dnsResolve of one name
//   dnsbench hosts     ETCDIR NAME THREADS SECONDS   dnsResolve of a hosts file name (hosts first)
//   dnsbench gai       NAME THREADS SECONDS          glibc getaddrinfo (AF_INET)
//   dnsbench nsquery   SERVER NAME THREADS SECONDS   cached nsQuery hits
//   dnsbench uncached  SERVER SUFFIX THREADS SECONDS nsQuery of a new name each time
//   dnsbench udploop   SERVER SUFFIX SECONDS         the reference: one socket, one query
//                                                    in flight, the same packets
//   dnsbench delaystub DELAY_MS                      a name server on 127.0.0.1 that answers
//                                                    every A query after DELAY_MS; prints its
//                                                    port, serves until its input closes
// SERVER is "address:port"; SUFFIX a domain the server answers for every name below it.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "server/dns/nameserver.h"
#include "server/dns/nsmessage.h"
#include "server/dns/resolver.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: dnsbench resolve|hosts|gai|nsquery|uncached|udploop ...\n");
    std::exit(2);
}

void useServer(const char* text) {
    auto* list = new NsServerList;
    if (!nsAddServer(list, text)) {
        std::fprintf(stderr, "dnsbench: bad server %s\n", text);
        std::exit(2);
    }
    dnsSetServers(list);
}

// Runs body(thread, iteration) on threads until seconds have passed, reading the
// clock every batch operations (1 for operations that wait on the network). Prints
// and returns the rate; a failed operation fails the run.
template <typename Body>
double measure(const char* mode, int threads, double seconds, Body body, int batch = 256) {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            uint64_t n = 0, failed = 0;
            while (Clock::now() < end) {
                for (int k = 0; k < batch; k++, n++)
                    if (!body(t, n)) failed++;
            }
            total += n;
            failures += failed;
        });
    }
    for (auto& w : workers)
        w.join();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = static_cast<double>(total) / took;
    std::printf("%s %llu ops in %.2f s: %.0f ops/s (%d threads, %llu failed)\n", mode,
                static_cast<unsigned long long>(total.load()), took, rate, threads,
                static_cast<unsigned long long>(failures.load()));
    if (failures) std::exit(1);
    return rate;
}

bool resolveOnce(const char* name) {
    char buffer[512];
    int size = sizeof buffer;
    return dnsResolve(name, 2, &size, buffer) != nullptr;
}

// A name no thread and no earlier run has asked: the run's start time keeps runs
// apart, so the server's cache is warm only for the domain.
std::string freshName(const char* suffix, int thread, uint64_t n) {
    static const long long run =
        static_cast<long long>(time(nullptr)) % 100000 * 100000 + getpid() % 100000;
    return "r" + std::to_string(run) + "t" + std::to_string(thread) + "n" + std::to_string(n) +
           "." + suffix;
}

// The reference: one connected socket, the packet nsBuildQuery makes, wait for the
// answer with the right ID.
double udpLoop(const char* serverText, const char* suffix, double seconds) {
    NsServerList list;
    if (!nsAddServer(&list, serverText)) usage();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&list.servers[0]), sizeof list.servers[0]) !=
        0) {
        std::perror("connect");
        std::exit(1);
    }
    uint16_t id = 1;
    double rate = measure(
        "udploop", 1, seconds,
        [&](int, uint64_t n) {
            uint8_t query[NS_QUERY_MAX], answer[NS_UDP_SIZE];
            std::string name = freshName(suffix, 0, n);
            size_t length = nsBuildQuery(name, NS_TYPE_A, ++id, true, query);
            if (send(fd, query, length, 0) != static_cast<ssize_t>(length)) return false;
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 2000) != 1) return false;
                ssize_t got = recv(fd, answer, sizeof answer, 0);
                if (got >= 12 && (answer[0] << 8 | answer[1]) == id) return true;
            }
        },
        1);
    close(fd);
    return rate;
}

// A name server that answers every query after a delay, however many are waiting:
// the replies wait in a queue ordered by their time, sent from one poll loop. A
// queries get 192.0.2.1 (TTL one hour), others an empty answer.
int delayStub(int delayMs) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
        std::perror("delaystub");
        return 1;
    }
    std::printf("%u\n", ntohs(self.sin_port));
    std::fflush(stdout);
    struct Pending {
        Clock::time_point due;
        sockaddr_in peer;
        std::vector<uint8_t> message;
    };
    std::deque<Pending> queue; // due times only grow: the delay is fixed
    for (;;) {
        int wait = -1;
        if (!queue.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due -
                                                                              Clock::now());
            wait = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, wait) < 0 && errno != EINTR) return 1;
        if (p[1].revents) {
            char c;
            if (read(0, &c, 1) <= 0) return 0;
        }
        for (;;) {
            uint8_t in[NS_UDP_SIZE];
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            ssize_t n =
                recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (n < 12) break;
            size_t end = 12; // the question: name, type, class
            while (end < static_cast<size_t>(n) && in[end] != 0)
                end += 1u + in[end];
            end += 5;
            if (end > static_cast<size_t>(n)) continue;
            std::vector<uint8_t> out(in, in + end);
            out[2] = 0x81; // QR, RD
            out[3] = 0x80; // RA
            out[7] = 0;    // no answer records yet
            out[10] = out[11] = 0;
            if (in[end - 4] == 0 && in[end - 3] == NS_TYPE_A) {
                out[7] = 1;
                const uint8_t record[] = {0xC0, 12,   0, 1, 0,   1, 0, 0,
                                          0x0E, 0x10, 0, 4, 192, 0, 2, 1};
                out.insert(out.end(), record, record + sizeof record);
            }
            queue.push_back(
                {Clock::now() + std::chrono::milliseconds(delayMs), peer, std::move(out)});
        }
        while (!queue.empty() && queue.front().due <= Clock::now()) {
            const Pending& r = queue.front();
            sendto(fd, r.message.data(), r.message.size(), 0,
                   reinterpret_cast<const sockaddr*>(&r.peer), sizeof r.peer);
            queue.pop_front();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string mode = argv[1];
    auto arg = [&](int i) -> const char* {
        if (i >= argc) usage();
        return argv[i];
    };
    if (mode == "gai") {
        const char* name = arg(2);
        measure("gai", std::atoi(arg(3)), std::atof(arg(4)), [&](int, uint64_t) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            if (getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
            freeaddrinfo(res);
            return true;
        });
        return 0;
    }
    if (mode == "delaystub") return delayStub(std::atoi(arg(2)));
    if (mode == "udploop") {
        udpLoop(arg(2), arg(3), std::atof(arg(4)));
        return 0;
    }
    if (mode == "hosts") setenv("ETC", arg(2), 1);
    dnsInit();
    if (mode == "resolve") {
        useServer(arg(2));
        const char* name = arg(3);
        if (!resolveOnce(name)) {
            std::fprintf(stderr, "dnsbench: %s does not resolve\n", name);
            return 1;
        }
        measure("resolve", std::atoi(arg(4)), std::atof(arg(5)),
                [&](int, uint64_t) { return resolveOnce(name); });
    } else if (mode == "hosts") {
        dnsSetUseHostsFirst(2);
        const char* name = arg(3);
        measure("hosts", std::atoi(arg(4)), std::atof(arg(5)),
                [&](int, uint64_t) { return resolveOnce(name); });
    } else if (mode == "nsquery") {
        useServer(arg(2));
        const char* name = arg(3);
        measure("nsquery", std::atoi(arg(4)), std::atof(arg(5)), [&](int, uint64_t) {
            NsCacheEntry* e = nullptr;
            if (nsQuery(name, NS_TYPE_A, &e) != 0) return false;
            nsRelease(e);
            return true;
        });
    } else if (mode == "uncached") {
        useServer(arg(2));
        const char* suffix = arg(3);
        measure(
            "uncached", std::atoi(arg(4)), std::atof(arg(5)),
            [&](int t, uint64_t n) {
                NsCacheEntry* e = nullptr;
                if (nsQuery(freshName(suffix, t, n).c_str(), NS_TYPE_A, &e) != 0) return false;
                nsRelease(e);
                return true;
            },
            1);
    } else {
        usage();
    }
    dnsDone();
    return 0;
}
