// refecho -- minimal reference server for the network benchmarks: the same line
// protocol as tavelin's line-protocol module (greeting, every line echoed, QUIT answered
// and closed), level-triggered epoll, so both can be measured side by side. One loop by
// default; with --loops N the fastest simple multi-core form: N threads, each with its
// own SO_REUSEPORT listening socket and epoll set, every connection served entirely on
// the thread of the loop that accepted it.
//
// usage: refecho [--port P] [--loops N] [--lifetime S]
// Listens on 127.0.0.1:P (P 0 picks a free port) and prints "refecho listening on
// 127.0.0.1:PORT" once it accepts. Ends on SIGTERM/SIGINT, or by itself after the
// lifetime (default 600 s) so a forgotten instance does not linger.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr size_t kMaxLine = 32768; // the server's line limit; longer input closes
constexpr int kBacklog = 1024;     // as tavelin's listening sockets
constexpr char kGreeting[] = "refecho ready\r\n";
constexpr char kQuitAnswer[] = "BYE\r\n";

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

struct Conn {
    int fd;
    std::string in;
    std::string out;
    bool closing = false; // QUIT seen: close once the answer is out
    bool wantOut = false; // EPOLLOUT registered (output waits; input is not read)
};

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "refecho: %s: %s\n", what, strerror(errno));
    exit(2);
}

class Server {
public:
    Server(int listenFd, int epollFd) : listenFd_(listenFd), ep_(epollFd) {}
    ~Server() {
        for (Conn* c : conns_) {
            close(c->fd);
            delete c;
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void onListen() {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: stop listening until a connection ends,
                    // otherwise the level-triggered listener would spin.
                    fprintf(stderr, "refecho: accept: %s; pausing accepts\n", strerror(errno));
                    epoll_ctl(ep_, EPOLL_CTL_DEL, listenFd_, nullptr);
                    acceptPaused_ = true;
                }
                return;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn* c = new Conn{fd, {}, kGreeting};
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = c;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                delete c;
                continue;
            }
            conns_.insert(c);
            if (!flush(*c)) drop(c);
        }
    }

    void onEvent(Conn* c, uint32_t events) {
        if (events & EPOLLOUT) {
            if (!flush(*c)) {
                drop(c);
                return;
            }
            if (c->wantOut) return;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (!readInput(*c) || !flush(*c)) drop(c);
        }
    }

private:
    // Reads and answers what arrived. false: close the connection.
    bool readInput(Conn& c) {
        char buf[16384];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.in.append(buf, size_t(n));
        size_t start = 0;
        for (size_t lf; !c.closing && (lf = c.in.find('\n', start)) != std::string::npos;
             start = lf + 1) {
            size_t end = lf > start && c.in[lf - 1] == '\r' ? lf - 1 : lf;
            std::string_view line(c.in.data() + start, end - start);
            if (line == "QUIT") {
                c.out += kQuitAnswer;
                c.closing = true;
            } else {
                c.out.append(line);
                c.out += "\r\n";
            }
        }
        c.in.erase(0, start);
        return c.closing || c.in.size() <= kMaxLine;
    }

    // Sends pending output. false: close the connection (error, or QUIT answered).
    bool flush(Conn& c) {
        while (!c.out.empty()) {
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Wait for room and read nothing meanwhile: a client that does not
                // read its echoes is not allowed to grow our buffer without bound.
                if (!c.wantOut) watch(c, EPOLLOUT, true);
                return true;
            }
            return false;
        }
        if (c.wantOut) watch(c, EPOLLIN, false);
        return !c.closing;
    }

    void watch(Conn& c, uint32_t events, bool wantOut) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &c;
        epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantOut = wantOut;
    }

    void drop(Conn* c) {
        close(c->fd); // also removes it from the epoll set
        conns_.erase(c);
        delete c;
        if (acceptPaused_) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, listenFd_, &ev) == 0) acceptPaused_ = false;
        }
    }

    int listenFd_;
    int ep_;
    bool acceptPaused_ = false;
    std::unordered_set<Conn*> conns_; // every open connection, freed at the end
};

} // namespace

namespace {

// Opens the listening socket of one loop: with loops > 1 every loop has its own,
// bound to the same port with SO_REUSEPORT so the kernel spreads connections over them.
int openListener(sockaddr_in& addr, bool reusePort) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd < 0) die("socket");
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reusePort && setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        die("SO_REUSEPORT");
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind 127.0.0.1");
    if (listen(lfd, kBacklog) != 0) die("listen");
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    return lfd;
}

// One event loop: its listener and every connection it accepted, all on one thread.
void runLoop(int lfd, double lifetime) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the listening socket
    if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) != 0) die("epoll_ctl");
    Server server(lfd, ep);
    const auto endAt = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(lifetime));
    epoll_event events[256];
    while (!stopRequested && std::chrono::steady_clock::now() < endAt) {
        // A bounded wait: loops other than the main thread see no signal.
        int n = epoll_wait(ep, events, 256, 200);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr)
                server.onListen();
            else
                server.onEvent(static_cast<Conn*>(events[i].data.ptr), events[i].events);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    long port = 0;
    long loops = 1;
    double lifetime = 600;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        char* end = nullptr;
        if (a == "--port" && i + 1 < argc) {
            port = strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                fprintf(stderr, "refecho: --port wants 0 to 65535, got \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (a == "--loops" && i + 1 < argc) {
            loops = strtol(argv[++i], &end, 10);
            if (*end != '\0' || loops < 1 || loops > 1024) {
                fprintf(stderr, "refecho: --loops wants 1 to 1024, got \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (a == "--lifetime" && i + 1 < argc) {
            lifetime = strtod(argv[++i], &end);
            if (*end != '\0' || lifetime <= 0) {
                fprintf(stderr, "refecho: --lifetime wants seconds > 0, got \"%s\"\n", argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "usage: refecho [--port P] [--loops N] [--lifetime S]\n");
            return 2;
        }
    }

    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal; // no SA_RESTART: epoll_wait returns EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> listeners;
    for (long i = 0; i < loops; ++i)
        listeners.push_back(openListener(addr, loops > 1)); // addr keeps the first port
    printf("refecho listening on 127.0.0.1:%u\n", unsigned(ntohs(addr.sin_port)));
    fflush(stdout);
    std::vector<std::thread> threads;
    for (long i = 1; i < loops; ++i)
        threads.emplace_back(runLoop, listeners[size_t(i)], lifetime);
    runLoop(listeners[0], lifetime);
    for (auto& t : threads)
        t.join();
    return 0; // each loop's server closes what is still open
}
