// loadgen -- load generator for line-protocol servers on loopback (tavelin's line
// protocol module and the reference echo server): ping-pong, connection rate, idle hold.
//
// Protocol spoken: the server sends one greeting line when a connection starts, echoes
// every line unchanged as one line, and answers "QUIT" with one line and closes.
// Every phase has a deadline and every connection a stall time-out, so a server that
// stops answering ends the run with an error instead of a hang. Results go to stdout as
// human-readable text followed by one "RESULT key=value ..." line for scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr size_t kLineBytes = 64;  // one ping line, CR LF included
constexpr size_t kMaxLine = 32768; // longest line accepted from the server
constexpr int kEpollBatch = 256;

struct Options {
    std::string mode;
    std::string host = "127.0.0.1";
    int port = 0;
    int conns = 10;        // pingpong / idle: active connections
    int idle = 10000;      // idle: silent connections held
    double duration = 3.0; // seconds measured
    double warmup = 0.5;   // seconds run before measuring
    int concurrency = 32;  // connrate: connections in flight
    int threads = 0;       // 0: chosen from the connection count
    int pid = 0;           // server process: CPU time per run, VmRSS in idle mode
    double timeout = 5.0;  // seconds without progress that fail a connection
    int openBatch = 128;   // connections being opened at once
    int maxErrors = 0;     // connections the server may end early (counted)
    int rounds = 1;        // idle: rounds of alone / with idle, the best kept
    int depth = 1;         // pingpong: lines in flight per connection (pipelining)
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration toDuration(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The first failure of the run; later ones are dropped so the cause stays visible.
std::mutex failMutex;
std::string failText;
std::atomic<bool> failed{false};

void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(failMutex);
    if (!failed.exchange(true)) failText = text;
}

[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("loadgen: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(2);
}

[[noreturn]] void dieFailed() {
    std::lock_guard lock(failMutex);
    die("%s", failText.c_str());
}

[[noreturn]] void usage(int code) {
    fputs("usage: loadgen MODE --port P [options]\n"
          "modes:\n"
          "  probe     connect, read the greeting, report it (exit 0) or fail (exit 2)\n"
          "  pingpong  --conns N connections each send a 64-byte line and wait for its echo\n"
          "            (--depth D: D lines in flight per connection, each echo sends the next)\n"
          "  connrate  connect, greeting, QUIT, answer, close; --concurrency C in flight\n"
          "  idle      pingpong on --conns N alone, then again while --idle M silent\n"
          "            connections are held; --rounds R repeats both, the best kept\n"
          "options: --host A (loopback only, default 127.0.0.1) --duration S (3)\n"
          "  --pid P (the server: its CPU time per run, and VmRSS around the idle ones)\n"
          "  --conns N (10) --idle M (10000) --concurrency C (32)\n"
          "  --warmup S (0.5) --threads T (auto) --timeout S (5, per-connection stall)\n"
          "  --max-errors N (count up to N connections that the server ends early, and go\n"
          "  on without them, instead of failing at the first)\n",
          code == 0 ? stdout : stderr);
    exit(code);
}

Options parseOptions(int argc, char** argv) {
    if (argc < 2) usage(2);
    if (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") usage(0);
    Options o;
    o.mode = argv[1];
    auto value = [&](int& i) -> const char* {
        if (i + 1 >= argc) die("option %s needs a value", argv[i]);
        return argv[++i];
    };
    auto number = [&](int& i, double low, double high) {
        const char* name = argv[i];
        const char* text = value(i);
        char* end = nullptr;
        double v = strtod(text, &end);
        if (end == text || *end != '\0' || v < low || v > high)
            die("option %s: \"%s\" is not a number from %g to %g", name, text, low, high);
        return v;
    };
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--host")
            o.host = value(i);
        else if (a == "--port")
            o.port = int(number(i, 1, 65535));
        else if (a == "--conns")
            o.conns = int(number(i, 1, 100000));
        else if (a == "--idle")
            o.idle = int(number(i, 0, 1000000));
        else if (a == "--duration")
            o.duration = number(i, 0.1, 600);
        else if (a == "--warmup")
            o.warmup = number(i, 0, 60);
        else if (a == "--concurrency")
            o.concurrency = int(number(i, 1, 10000));
        else if (a == "--threads")
            o.threads = int(number(i, 1, 64));
        else if (a == "--pid")
            o.pid = int(number(i, 1, 1e9));
        else if (a == "--timeout")
            o.timeout = number(i, 0.1, 600);
        else if (a == "--max-errors")
            o.maxErrors = int(number(i, 0, 1e9));
        else if (a == "--depth")
            o.depth = int(number(i, 1, 256));
        else if (a == "--rounds")
            o.rounds = int(number(i, 1, 20));
        else if (a == "-h" || a == "--help")
            usage(0);
        else
            die("unknown option %s", argv[i]);
    }
    if (o.port == 0) die("--port is required");
    if (o.mode != "probe" && o.mode != "pingpong" && o.mode != "connrate" && o.mode != "idle")
        die("unknown mode \"%s\"", o.mode.c_str());
    return o;
}

sockaddr_in targetAddress(const Options& o) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1)
        die("--host \"%s\" is not an IPv4 address", o.host.c_str());
    // Load is only ever generated against this machine.
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        die("--host %s is not a loopback address (127.0.0.0/8)", o.host.c_str());
    return sa;
}

// Resident memory of a process in KiB, or -1 when it cannot be read.
long readRssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// CPU time (user + system) a process has used, in seconds; -1 when unreadable.
double readCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: count fields after its end.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    const char* p = text.c_str() + close + 1;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 are skipped; 14 utime, 15 stime.
    for (int field = 3; field <= 15; ++field) {
        while (*p == ' ')
            ++p;
        if (field == 14) utime = strtoull(p, nullptr, 10);
        if (field == 15) stime = strtoull(p, nullptr, 10);
        while (*p && *p != ' ')
            ++p;
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One client connection. Input is collected in `in` until a whole line is there.
struct Conn {
    int fd = -1;
    int index = 0;
    std::string in;
    std::string out;               // bytes still to send
    std::string expect;            // line content (without CR LF) the server must send back
    uint64_t sent = 0;             // lines sent on this connection
    uint64_t received = 0;         // echoes received on this connection (pingpong)
    TimePoint startedAt{};         // connrate: when the connection was started
    std::vector<TimePoint> sentAt; // pingpong: send times of the lines in flight, by
                                   // sequence number modulo the depth
    uint64_t counted = 0;          // round trips inside the measured window
    TimePoint progress{};          // last sign of life, for the stall time-out
    int stage = 0;                 // mode-specific state
};

void closeConn(Conn& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.in.clear();
    c.out.clear();
}

// Starts a non-blocking connect. -1 with errno set on an immediate failure.
int startConnect(const sockaddr_in& sa) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
        errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Reads what the socket has into c.in. 1 data read or would block, 0 peer closed,
// -1 error (errno set).
int readSome(Conn& c) {
    char buf[16384];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, size_t(n));
            if (size_t(n) < sizeof buf) return 1;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
    }
}

// Takes one complete line (without its LF and an optional CR before it) off c.in.
std::optional<std::string> takeLine(Conn& c) {
    size_t lf = c.in.find('\n');
    if (lf == std::string::npos) return std::nullopt;
    size_t end = lf > 0 && c.in[lf - 1] == '\r' ? lf - 1 : lf;
    std::string line = c.in.substr(0, end);
    c.in.erase(0, lf + 1);
    return line;
}

// Sends what c.out holds. true when all of it went out, false when the socket is
// full (the rest stays in c.out); errors are reported through fail().
bool flushOut(Conn& c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        fail("connection %d: send failed: %s", c.index, strerror(errno));
        return false;
    }
    return true;
}

std::string printable(std::string_view s) {
    std::string r;
    for (char ch : s.substr(0, 80))
        r += (unsigned char)ch >= 32 && ch != 127 ? ch : '?';
    if (s.size() > 80) r += "...";
    return r;
}

struct Epoll {
    int fd;
    Epoll() : fd(epoll_create1(EPOLL_CLOEXEC)) {
        if (fd < 0) die("epoll_create1: %s", strerror(errno));
    }
    ~Epoll() { close(fd); }
    Epoll(const Epoll&) = delete;
    Epoll& operator=(const Epoll&) = delete;
    void add(int sock, uint32_t events, void* ptr) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = ptr;
        if (epoll_ctl(fd, EPOLL_CTL_ADD, sock, &ev) != 0) die("epoll_ctl add: %s", strerror(errno));
    }
    void mod(int sock, uint32_t events, void* ptr) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = ptr;
        if (epoll_ctl(fd, EPOLL_CTL_MOD, sock, &ev) != 0) die("epoll_ctl mod: %s", strerror(errno));
    }
    void del(int sock) { epoll_ctl(fd, EPOLL_CTL_DEL, sock, nullptr); }
};

std::string connectError(int err, const Options& o) {
    std::string text = strerror(err);
    if (err == ECONNREFUSED)
        text += " (nothing listens on " + o.host + ":" + std::to_string(o.port) + ")";
    else if (err == EMFILE || err == ENFILE)
        text += " (raise the descriptor limit: ulimit -n)";
    else if (err == EADDRNOTAVAIL)
        text += " (local ports exhausted)";
    return text;
}

// A non-blocking connect has completed: on success the connection is set to read
// (the caller moves it to its greeting stage); on failure the run fails (false).
bool finishConnect(Epoll& ep, Conn& c, const Options& o, TimePoint now) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        fail("connection %d: connect to %s:%d failed: %s", c.index, o.host.c_str(), o.port,
             connectError(err, o).c_str());
        return false;
    }
    c.progress = now;
    ep.mod(c.fd, EPOLLIN, &c);
    return true;
}

// Opens `count` connections and reads each one's greeting, at most o.openBatch at a
// time; they are appended to `conns` (indexes from firstIndex on), the greeting
// text left in Conn::expect. Ends the program with an error when one cannot be
// opened or its greeting does not arrive within the stall time-out.
void openConnections(const Options& o, const sockaddr_in& sa, int count, int firstIndex,
                     std::vector<Conn>& conns) {
    size_t base = conns.size();
    conns.resize(base + size_t(count));
    Epoll ep;
    int next = 0, open = 0, done = 0;
    enum { kConnecting, kGreeting, kReady };
    epoll_event events[kEpollBatch];
    TimePoint lastCheck = Clock::now();
    while (done < count && !failed) {
        while (open < o.openBatch && next < count) {
            Conn& c = conns[base + size_t(next)];
            c.index = firstIndex + next++;
            c.fd = startConnect(sa);
            if (c.fd < 0) {
                fail("connection %d: connect to %s:%d failed: %s", c.index, o.host.c_str(), o.port,
                     connectError(errno, o).c_str());
                break;
            }
            c.stage = kConnecting;
            c.progress = Clock::now();
            ep.add(c.fd, EPOLLOUT | EPOLLIN, &c);
            ++open;
        }
        if (failed) break;
        int n = epoll_wait(ep.fd, events, kEpollBatch, 100);
        if (n < 0 && errno != EINTR) die("epoll_wait: %s", strerror(errno));
        TimePoint now = Clock::now();
        for (int i = 0; i < n && !failed; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            if (c.stage == kConnecting) {
                if (!finishConnect(ep, c, o, now)) break;
                c.stage = kGreeting;
            }
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            int r = readSome(c);
            if (r < 0) {
                fail("connection %d: reading the greeting failed: %s", c.index, strerror(errno));
                break;
            }
            if (auto line = takeLine(c)) {
                if (!c.in.empty()) {
                    fail("connection %d: unexpected data after the greeting: \"%s\"", c.index,
                         printable(c.in).c_str());
                    break;
                }
                c.expect = std::move(*line);
                c.stage = kReady;
                c.progress = now;
                ep.del(c.fd);
                --open;
                ++done;
            } else if (r == 0) {
                fail("connection %d: the server closed the connection before its greeting",
                     c.index);
            } else if (c.in.size() > kMaxLine) {
                fail("connection %d: greeting longer than %zu bytes", c.index, kMaxLine);
            }
        }
        if (now - lastCheck >= std::chrono::milliseconds(100)) {
            lastCheck = now;
            for (size_t i = base; i < base + size_t(next) && !failed; ++i) {
                const Conn& c = conns[i];
                if (c.stage != kReady && now - c.progress > toDuration(o.timeout))
                    fail("connection %d: %s within %.1f s", c.index,
                         c.stage == kConnecting ? "connect did not complete" : "no greeting",
                         o.timeout);
            }
        }
    }
    if (failed) dieFailed();
    for (size_t i = base; i < conns.size(); ++i)
        conns[i].stage = 0;
}

int threadsFor(const Options& o, size_t work) {
    int t = o.threads > 0 ? o.threads : work >= 50 ? 4 : work >= 4 ? 2 : 1;
    return int(std::min<size_t>(size_t(t), std::max<size_t>(work, 1)));
}

// The measured window shared by the threads of one phase: set once all of them are
// ready, so thread start-up does not count.
struct Window {
    std::atomic<int64_t> startNs{0};
    TimePoint start() const { return TimePoint(std::chrono::nanoseconds(startNs.load())); }
};

struct PhaseResult {
    uint64_t count = 0;
    std::vector<uint32_t> latencyUs; // of the counted round trips
    uint64_t minPerConn = 0, maxPerConn = 0;
    double serverCpu = -1; // server CPU seconds in the window, -1 unknown
    uint64_t errors = 0;   // connections ended early by the server
    std::string firstError;
};

// Connections ended early by the server, all threads together, for --max-errors.
std::atomic<uint64_t> connErrors{0};

// Server CPU time per operation in microseconds, -1 when unknown.
double cpuPerOp(const PhaseResult& r) {
    return r.serverCpu >= 0 && r.count ? r.serverCpu * 1e6 / double(r.count) : -1;
}

// The ping line of a connection's sequence number, without CR LF. Connection and
// sequence number make every line distinct, so a line that comes back duplicated,
// reordered or from another connection is noticed.
std::string pingLine(int index, uint64_t seq) {
    char text[kLineBytes + 1];
    int n = snprintf(text, sizeof text, "ping c%06d s%012llu ", index,
                     static_cast<unsigned long long>(seq));
    std::string line(text, size_t(n));
    line.resize(kLineBytes - 2, 'x');
    return line;
}

// Queues the next line of c and sends what the socket takes.
void sendPing(Conn& c, Epoll& ep, TimePoint now, size_t depth) {
    if (c.sentAt.size() != depth) c.sentAt.assign(depth, TimePoint{});
    c.sentAt[c.sent % depth] = now;
    bool idle = c.out.empty();
    c.out += pingLine(c.index, c.sent++);
    c.out += "\r\n";
    if (idle && !flushOut(c) && !failed) ep.mod(c.fd, EPOLLIN | EPOLLOUT, &c);
}

// One thread's share of a ping-pong phase over conns[first, last).
void pingPongThread(const Options& o, std::vector<Conn>& conns, size_t first, size_t last,
                    std::barrier<>& ready, const Window& window, PhaseResult& result) {
    Epoll ep;
    const size_t depth = size_t(o.depth);
    for (size_t i = first; i < last; ++i) {
        conns[i].counted = 0;
        conns[i].stage = 0;
        conns[i].received = conns[i].sent;
        if (conns[i].fd >= 0) // connections lost in an earlier phase stay out
            ep.add(conns[i].fd, EPOLLIN, &conns[i]);
    }
    ready.arrive_and_wait();
    const TimePoint measureStart = window.start() + toDuration(o.warmup);
    const TimePoint measureEnd = measureStart + toDuration(o.duration);
    const auto stall = toDuration(o.timeout);
    TimePoint now = Clock::now();
    size_t inFlight = 0;
    for (size_t i = first; i < last && !failed; ++i)
        if (conns[i].fd >= 0)
            for (size_t d = 0; d < depth; ++d) {
                sendPing(conns[i], ep, now, depth);
                ++inFlight;
            }
    epoll_event events[kEpollBatch];
    TimePoint lastCheck = now;
    while (!failed) {
        now = Clock::now();
        bool stopping = now >= measureEnd;
        if (stopping && inFlight == 0) break;
        int n = epoll_wait(ep.fd, events, kEpollBatch, 50);
        if (n < 0 && errno != EINTR) die("epoll_wait: %s", strerror(errno));
        now = Clock::now();
        for (int i = 0; i < n && !failed; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            if ((events[i].events & EPOLLOUT) && flushOut(c)) ep.mod(c.fd, EPOLLIN, &c);
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            int r = readSome(c);
            if (r < 0) {
                fail("connection %d: read failed: %s", c.index, strerror(errno));
                break;
            }
            while (auto line = takeLine(c)) {
                if (c.received == c.sent) {
                    fail("connection %d: unexpected line \"%s\"", c.index,
                         printable(*line).c_str());
                    break;
                }
                std::string want = pingLine(c.index, c.received);
                if (*line != want) {
                    fail("connection %d: echo mismatch: got \"%s\", want \"%s\"", c.index,
                         printable(*line).c_str(), want.c_str());
                    break;
                }
                const TimePoint sentAt = c.sentAt[c.received++ % depth];
                --inFlight;
                if (now >= measureStart && now < measureEnd) {
                    ++c.counted;
                    ++result.count;
                    result.latencyUs.push_back(uint32_t(std::min<int64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt).count(),
                        UINT32_MAX)));
                }
                if (now < measureEnd) {
                    sendPing(c, ep, now, depth);
                    ++inFlight;
                }
            }
            if (r == 0 && !failed) {
                // A connection the server ended: fails the run, or with --max-errors
                // is counted and left out from here on.
                if (connErrors.fetch_add(1) + 1 > uint64_t(o.maxErrors)) {
                    fail("connection %d: the server closed the connection", c.index);
                    break;
                }
                if (result.errors++ == 0)
                    result.firstError = "connection " + std::to_string(c.index) +
                                        ": the server closed the connection";
                inFlight -= size_t(c.sent - c.received);
                c.received = c.sent;
                ep.del(c.fd);
                closeConn(c);
                c.stage = 0;
                continue;
            }
            if (c.in.size() > kMaxLine && !failed)
                fail("connection %d: line longer than %zu bytes from the server", c.index,
                     kMaxLine);
        }
        if (now - lastCheck >= std::chrono::milliseconds(100)) {
            lastCheck = now;
            for (size_t i = first; i < last && !failed; ++i)
                if (conns[i].fd >= 0 && conns[i].received < conns[i].sent &&
                    now - conns[i].sentAt[conns[i].received % depth] > stall)
                    fail("connection %d: no echo within %.1f s", conns[i].index, o.timeout);
        }
    }
    for (size_t i = first; i < last; ++i)
        if (conns[i].fd >= 0) ep.del(conns[i].fd);
}

// Runs `body` on `threads` threads that start measuring together. With a pid, the
// CPU seconds that process used inside the measured window are returned (else -1).
template <class Body>
double runThreads(const Options& o, int threads, Window& window, Body body) {
    std::barrier ready(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { body(t, ready); });
    // The main thread is the last to arrive, so the window starts when every worker
    // has set up; the workers read the start time only after the barrier.
    window.startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    ready.arrive_and_wait();
    double cpu = -1;
    if (o.pid) {
        std::this_thread::sleep_until(window.start() + toDuration(o.warmup));
        double before = readCpuSeconds(o.pid);
        std::this_thread::sleep_until(window.start() + toDuration(o.warmup + o.duration));
        double after = readCpuSeconds(o.pid);
        if (before >= 0 && after >= 0) cpu = after - before;
    }
    for (auto& th : pool)
        th.join();
    return cpu;
}

void finish(PhaseResult& total, std::vector<PhaseResult>& parts) {
    for (auto& p : parts) {
        total.count += p.count;
        total.latencyUs.insert(total.latencyUs.end(), p.latencyUs.begin(), p.latencyUs.end());
    }
    std::sort(total.latencyUs.begin(), total.latencyUs.end());
}

uint32_t percentile(const std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = size_t(p * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

PhaseResult pingPongPhase(const Options& o, std::vector<Conn>& conns) {
    int threads = threadsFor(o, conns.size());
    std::vector<PhaseResult> parts(static_cast<size_t>(threads));
    Window window;
    double cpu = runThreads(o, threads, window, [&](int t, std::barrier<>& ready) {
        size_t first = conns.size() * size_t(t) / size_t(threads);
        size_t last = conns.size() * size_t(t + 1) / size_t(threads);
        pingPongThread(o, conns, first, last, ready, window, parts[size_t(t)]);
    });
    if (failed) dieFailed();
    PhaseResult total;
    finish(total, parts);
    total.serverCpu = cpu;
    for (auto& p : parts) {
        total.errors += p.errors;
        if (total.firstError.empty()) total.firstError = p.firstError;
    }
    total.minPerConn = UINT64_MAX;
    for (const auto& c : conns) {
        if (c.fd < 0) continue;
        total.minPerConn = std::min(total.minPerConn, c.counted);
        total.maxPerConn = std::max(total.maxPerConn, c.counted);
    }
    if (total.minPerConn == UINT64_MAX) total.minPerConn = 0;
    return total;
}

void printPingPong(const char* label, const Options& o, size_t conns, const PhaseResult& r) {
    double rate = double(r.count) / o.duration;
    printf("%s: %zu connections, %.1f s measured after %.1f s warm-up, %d threads\n", label, conns,
           o.duration, o.warmup, threadsFor(o, conns));
    printf("  round trips %llu (%.0f/s); latency p50 %u us, p99 %u us, max %u us\n",
           static_cast<unsigned long long>(r.count), rate, percentile(r.latencyUs, 0.5),
           percentile(r.latencyUs, 0.99), r.latencyUs.empty() ? 0 : r.latencyUs.back());
    printf("  round trips per connection: min %llu, max %llu\n",
           static_cast<unsigned long long>(r.minPerConn),
           static_cast<unsigned long long>(r.maxPerConn));
    if (r.serverCpu >= 0)
        printf("  server CPU %.0f%% of one core, %.1f us per round trip\n",
               r.serverCpu * 100 / o.duration, cpuPerOp(r));
    if (r.errors > 0)
        printf("  warning: %llu connections ended by the server and left out (the first: %s)\n",
               static_cast<unsigned long long>(r.errors), r.firstError.c_str());
}

// One thread's share of the connection-rate run: `slots` connections in flight, each
// going connect -> greeting -> QUIT -> answer -> server's close -> close.
// Waiting for the server to close first leaves the TIME_WAIT state on the server's
// side, so the client's ephemeral ports do not run out during long runs.
void connRateThread(const Options& o, const sockaddr_in& sa, int firstIndex, int slots,
                    std::barrier<>& ready, const Window& window, PhaseResult& result) {
    enum { kIdle, kConnecting, kGreeting, kAnswer, kClosing };
    std::vector<Conn> conns(static_cast<size_t>(slots));
    Epoll ep;
    ready.arrive_and_wait();
    const TimePoint measureStart = window.start() + toDuration(o.warmup);
    const TimePoint measureEnd = measureStart + toDuration(o.duration);
    const auto stall = toDuration(o.timeout);
    int serial = firstIndex;
    int inFlight = 0;
    auto begin = [&](Conn& c, TimePoint now) {
        c.index = serial++;
        c.in.clear();
        c.fd = startConnect(sa);
        if (c.fd < 0) {
            fail("connection %d: connect to %s:%d failed: %s", c.index, o.host.c_str(), o.port,
                 connectError(errno, o).c_str());
            return;
        }
        c.stage = kConnecting;
        c.startedAt = c.progress = now;
        ep.add(c.fd, EPOLLIN | EPOLLOUT, &c);
        ++inFlight;
    };
    // A connection the server ended too early: fails the run, or with --max-errors
    // is counted and replaced by a new one.
    auto earlyClose = [&](Conn& c, TimePoint now, const char* what) {
        ++result.errors;
        if (connErrors.fetch_add(1) + 1 > uint64_t(o.maxErrors)) {
            fail("connection %d: %s", c.index, what);
            return;
        }
        if (result.errors == 1)
            result.firstError = "connection " + std::to_string(c.index) + ": " + what;
        ep.del(c.fd);
        closeConn(c);
        c.stage = kIdle;
        --inFlight;
        if (now < measureEnd) begin(c, now);
    };
    TimePoint now = Clock::now();
    for (auto& c : conns)
        if (!failed) begin(c, now);
    epoll_event events[kEpollBatch];
    TimePoint lastCheck = now;
    while (!failed && inFlight > 0) {
        int n = epoll_wait(ep.fd, events, kEpollBatch, 50);
        if (n < 0 && errno != EINTR) die("epoll_wait: %s", strerror(errno));
        now = Clock::now();
        for (int i = 0; i < n && !failed; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            if (c.stage == kConnecting) {
                if (!finishConnect(ep, c, o, now)) break;
                c.stage = kGreeting;
            }
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            int r = readSome(c);
            if (r < 0) {
                fail("connection %d: read failed: %s", c.index, strerror(errno));
                break;
            }
            if (c.stage == kGreeting) {
                if (!takeLine(c)) {
                    if (r == 0)
                        earlyClose(c, now, "the server closed the connection before its greeting");
                    continue;
                }
                c.progress = now;
                c.stage = kAnswer;
                c.out = "QUIT\r\n";
                if (!flushOut(c) && !failed) ep.mod(c.fd, EPOLLIN | EPOLLOUT, &c);
            }
            if (c.stage == kAnswer) {
                if (!takeLine(c)) {
                    if (r == 0)
                        earlyClose(c, now,
                                   "the server closed the connection without answering QUIT");
                    continue;
                }
                c.progress = now;
                c.stage = kClosing;
            }
            if (c.stage == kClosing) {
                if (!c.in.empty()) {
                    fail("connection %d: data after the QUIT answer: \"%s\"", c.index,
                         printable(c.in).c_str());
                    break;
                }
                if (r != 0) continue;
                ep.del(c.fd);
                closeConn(c);
                c.stage = kIdle;
                --inFlight;
                if (now >= measureStart && now < measureEnd) {
                    ++result.count;
                    result.latencyUs.push_back(uint32_t(
                        std::chrono::duration_cast<std::chrono::microseconds>(now - c.startedAt)
                            .count()));
                }
                if (now < measureEnd) begin(c, now);
            }
        }
        if (now - lastCheck >= std::chrono::milliseconds(100)) {
            lastCheck = now;
            static const char* const waitingFor[] = {"", "connect did not complete", "no greeting",
                                                     "no answer to QUIT",
                                                     "the server did not close after QUIT"};
            for (auto& c : conns)
                if (!failed && c.stage != kIdle && now - c.progress > stall)
                    fail("connection %d: %s within %.1f s", c.index, waitingFor[c.stage],
                         o.timeout);
        }
    }
    for (auto& c : conns)
        closeConn(c);
}

void raiseDescriptorLimit(size_t needed) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < needed && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, std::max<rlim_t>(needed, rl.rlim_cur));
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < needed)
        die("%zu descriptors needed, the limit is %llu (hard limit %llu); raise it with ulimit -n",
            needed, static_cast<unsigned long long>(rl.rlim_cur),
            static_cast<unsigned long long>(rl.rlim_max));
}

// Held connections that the server closed (or reset), and ones it wrote to, meanwhile.
struct Disturbed {
    int closed = 0, written = 0;
    int firstClosed = -1, firstWritten = -1;
};

Disturbed countDisturbed(const std::vector<Conn>& conns) {
    Disturbed d;
    for (const auto& c : conns) {
        char byte;
        ssize_t n = recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            if (d.written++ == 0) d.firstWritten = c.index;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (d.closed++ == 0) d.firstClosed = c.index;
        }
    }
    return d;
}

int runProbe(const Options& o, const sockaddr_in& sa) {
    std::vector<Conn> conns;
    openConnections(o, sa, 1, 0, conns);
    printf("greeting: %s\n", printable(conns[0].expect).c_str());
    closeConn(conns[0]);
    return 0;
}

int runPingPongMode(const Options& o, const sockaddr_in& sa) {
    raiseDescriptorLimit(size_t(o.conns) + 64);
    std::vector<Conn> conns;
    openConnections(o, sa, o.conns, 0, conns);
    PhaseResult r = pingPongPhase(o, conns);
    printPingPong("pingpong", o, conns.size(), r);
    printf("RESULT mode=pingpong conns=%d depth=%d rtps=%.1f p50us=%u p99us=%u minconn=%llu "
           "maxconn=%llu cpuus=%.1f errors=%llu\n",
           o.conns, o.depth, double(r.count) / o.duration, percentile(r.latencyUs, 0.5),
           percentile(r.latencyUs, 0.99), static_cast<unsigned long long>(r.minPerConn),
           static_cast<unsigned long long>(r.maxPerConn), cpuPerOp(r),
           static_cast<unsigned long long>(r.errors));
    for (auto& c : conns)
        closeConn(c);
    return 0;
}

int runConnRate(const Options& o, const sockaddr_in& sa) {
    raiseDescriptorLimit(size_t(o.concurrency) + 64);
    int threads = threadsFor(o, size_t(o.concurrency));
    std::vector<PhaseResult> parts(static_cast<size_t>(threads));
    Window window;
    double cpu = runThreads(o, threads, window, [&](int t, std::barrier<>& ready) {
        int first = o.concurrency * t / threads;
        int last = o.concurrency * (t + 1) / threads;
        connRateThread(o, sa, t * 100000000, last - first, ready, window, parts[size_t(t)]);
    });
    if (failed) dieFailed();
    PhaseResult r;
    finish(r, parts);
    r.serverCpu = cpu;
    for (auto& p : parts) {
        r.errors += p.errors;
        if (r.firstError.empty()) r.firstError = p.firstError;
    }
    double rate = double(r.count) / o.duration;
    printf("connrate: %d in flight, %.1f s measured after %.1f s warm-up, %d threads\n",
           o.concurrency, o.duration, o.warmup, threads);
    printf("  connections %llu (%.0f/s); time per connection p50 %u us, p99 %u us\n",
           static_cast<unsigned long long>(r.count), rate, percentile(r.latencyUs, 0.5),
           percentile(r.latencyUs, 0.99));
    if (r.serverCpu >= 0)
        printf("  server CPU %.0f%% of one core, %.1f us per connection\n",
               r.serverCpu * 100 / o.duration, cpuPerOp(r));
    if (r.errors > 0)
        printf("  warning: %llu connections ended early by the server (the first: %s)\n",
               static_cast<unsigned long long>(r.errors), r.firstError.c_str());
    printf("RESULT mode=connrate concurrency=%d cps=%.1f p50us=%u p99us=%u cpuus=%.1f "
           "errors=%llu\n",
           o.concurrency, rate, percentile(r.latencyUs, 0.5), percentile(r.latencyUs, 0.99),
           cpuPerOp(r), static_cast<unsigned long long>(r.errors));
    return 0;
}

int runIdle(const Options& o, const sockaddr_in& sa) {
    raiseDescriptorLimit(size_t(o.conns) + size_t(o.idle) + 64);
    std::vector<Conn> active;
    openConnections(o, sa, o.conns, 0, active);
    // Rounds of: the active ones alone, the idle ones opened, the active ones again,
    // the idle ones closed. The best round of each kind is kept, as other programs on
    // the machine take CPU in bursts. Memory is read in the first round, before any
    // idle connection has existed.
    PhaseResult bestAlone, bestHeld;
    long rssBefore = -1, rssAfter = -1;
    double openSeconds = 0;
    Disturbed d;
    uint64_t errors = 0;
    for (int round = 1; round <= o.rounds; ++round) {
        if (o.rounds > 1) printf("round %d of %d\n", round, o.rounds);
        PhaseResult alone = pingPongPhase(o, active);
        printPingPong("alone", o, active.size(), alone);
        long before = o.pid ? readRssKiB(o.pid) : -1;
        std::vector<Conn> idle;
        idle.reserve(size_t(o.idle));
        TimePoint t0 = Clock::now();
        openConnections(o, sa, o.idle, 1000000 * round, idle);
        double opened = seconds(Clock::now() - t0);
        // Give the server a moment to finish what accepting cost it before reading its
        // memory.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long after = o.pid ? readRssKiB(o.pid) : -1;
        printf("idle: %d connections opened and greeted in %.2f s (%.0f/s)\n", o.idle, opened,
               o.idle / std::max(opened, 1e-9));
        if (o.pid) printf("  server VmRSS %ld KiB before, %ld KiB after\n", before, after);
        PhaseResult held = pingPongPhase(o, active);
        printPingPong("with idle", o, active.size(), held);
        Disturbed r = countDisturbed(idle);
        if (r.closed > 0)
            printf("  warning: the server closed %d of the idle connections (the first: %d)\n",
                   r.closed, r.firstClosed);
        if (r.written > 0)
            printf("  warning: the server sent data on %d of the idle connections (the first: "
                   "%d)\n",
                   r.written, r.firstWritten);
        if (round == 1) {
            rssBefore = before;
            rssAfter = after;
            openSeconds = opened;
            d = r;
        } else {
            d.closed += r.closed;
            d.written += r.written;
        }
        errors += alone.errors + held.errors;
        if (alone.count >= bestAlone.count) bestAlone = std::move(alone);
        if (held.count >= bestHeld.count) bestHeld = std::move(held);
        for (auto& c : idle)
            closeConn(c);
        // Let the server see the closes before the next round measures it alone.
        if (round < o.rounds) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    double ratio = bestAlone.count ? double(bestHeld.count) / double(bestAlone.count) : 0.0;
    double perIdle = rssBefore >= 0 && rssAfter >= 0 && o.idle > 0
                         ? double(rssAfter - rssBefore) / o.idle
                         : -1.0;
    if (o.pid)
        printf("server VmRSS %ld KiB before the idle connections, %ld KiB with them: %.2f KiB "
               "per idle connection\n",
               rssBefore, rssAfter, perIdle);
    printf("throughput with idle / alone (best rounds): %.2f\n", ratio);
    printf("RESULT mode=idle conns=%d idle=%d alone_rtps=%.1f idle_rtps=%.1f ratio=%.3f "
           "rss_before_kib=%ld rss_after_kib=%ld kib_per_idle=%.2f open_s=%.2f idle_closed=%d "
           "idle_written=%d p99us=%u cpuus=%.1f errors=%llu\n",
           o.conns, o.idle, double(bestAlone.count) / o.duration,
           double(bestHeld.count) / o.duration, ratio, rssBefore, rssAfter, perIdle, openSeconds,
           d.closed, d.written, percentile(bestHeld.latencyUs, 0.99), cpuPerOp(bestHeld),
           static_cast<unsigned long long>(errors));
    for (auto& c : active)
        closeConn(c);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o = parseOptions(argc, argv);
    sockaddr_in sa = targetAddress(o);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.mode == "probe") return runProbe(o, sa);
    if (o.mode == "pingpong") return runPingPongMode(o, sa);
    if (o.mode == "connrate") return runConnRate(o, sa);
    return runIdle(o, sa);
}
