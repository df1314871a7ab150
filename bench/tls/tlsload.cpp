// bench/tls/tlsload -- TLS load generator for servers on loopback (tavelin's line
// protocol on an implicit-TLS bind, openssl s_server), one OpenSSL client for all of
// them, so that the figures differ only by the server:
//   handshake  connections made one after another by every thread: connect, full TLS
//              handshake (or, with --resume, one resumed from the session ticket of the
//              thread's previous connection), the --send text, one line read,
//              close_notify, close; connections per second.
//   pingpong   --conns connections, one thread each: a 64-byte line, its echo, again;
//              round trips per second (with --plain the same over plain TCP).
//   idle       --conns connections made and greeted (TLS or --plain), then held still
//              for --duration seconds; with --pid the server's resident memory before
//              and while they are held.
//   latency    one plain ping-pong connection to --probe-port while --threads
//              threads make full handshakes on --port as in handshake mode: the
//              round-trip times (median, p99, worst) show whether handshakes stall
//              the server's other sessions; with --burst MS the handshaking threads
//              connect together every MS milliseconds (a burst of new clients).
// Every connection has a time-out (--timeout); a server that stops answering fails
// the run. Output: readable lines, then one "RESULT key=value ..." line for scripts.
//
//   tlsload MODE --port P [--threads N] [--conns N] [--duration S] [--warmup S]
//           [--resume] [--plain] [--send TEXT] [--timeout S] [--pid PID]
//           [--probe-port P] [--burst MS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    int port = 0;
    int probePort = 0;
    int threads = 8;
    int conns = 10;
    double duration = 3.0;
    double warmup = 0.5;
    double timeout = 5.0;
    double burst = 0; // ms
    bool resume = false;
    bool plain = false;
    std::string send;
    int pid = 0;
};

Options opt;
SSL_CTX* g_ctx = nullptr;
std::atomic<bool> g_measuring{false}, g_stop{false};
std::mutex g_failMutex;
std::string g_fail;
std::atomic<long> g_errors{0};
double g_cpu = 0; // server CPU seconds of the measured time (with --pid)

void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_failMutex);
    if (g_fail.empty()) g_fail = text;
    g_errors++;
}

std::string sslErrors() {
    char text[256] = "";
    unsigned long e = ERR_get_error();
    if (e) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long rssKib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        f.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (f.size() < 13) return 0;
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / sysconf(_SC_CLK_TCK);
}

// A blocking TCP connection with the time-out on both directions; -1 on failure.
int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(opt.timeout);
    tv.tv_usec = static_cast<suseconds_t>((opt.timeout - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One connection, TLS or plain, read line by line.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buf;
    bool plain = opt.plain;
    int port = opt.port;

    bool open(SSL_SESSION* session = nullptr) {
        fd = dial(port);
        if (fd < 0) return fail("connect: " + std::string(std::strerror(errno))), false;
        if (plain) return true;
        ssl = SSL_new(g_ctx);
        SSL_set_fd(ssl, fd);
        if (session) SSL_set_session(ssl, session);
        if (SSL_connect(ssl) != 1) return fail("handshake: " + sslErrors()), false;
        return true;
    }
    bool write(const std::string& text) {
        if (!ssl) return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
        return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == (int)text.size();
    }
    bool line(std::string* out = nullptr) {
        size_t lf;
        while ((lf = buf.find('\n')) == std::string::npos) {
            char chunk[4096];
            int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                        : static_cast<int>(recv(fd, chunk, sizeof chunk, 0));
            if (n <= 0) return fail("read: " + (ssl ? sslErrors() : std::strerror(errno))), false;
            buf.append(chunk, static_cast<size_t>(n));
        }
        if (out) *out = buf.substr(0, lf + 1);
        buf.erase(0, lf + 1);
        return true;
    }
    void end() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Conn() { end(); }
};

struct Counts {
    long done = 0, reused = 0;
};

// With --burst, every thread starts its next connection at the next multiple of the
// burst period on the clock: the threads' handshakes reach the server together.
void waitForBurst() {
    if (opt.burst <= 0) return;
    auto period = std::chrono::microseconds(static_cast<long>(opt.burst * 1000));
    auto now = Clock::now().time_since_epoch();
    std::this_thread::sleep_until(Clock::time_point((now / period + 1) * period));
}

void handshakes(Counts* counts) {
    SSL_SESSION* session = nullptr;
    while (!g_stop) {
        waitForBurst();
        Conn c;
        bool ok = c.open(opt.resume ? session : nullptr) &&
                  (opt.send.empty() || c.write(opt.send)) && c.line();
        if (!ok) {
            if (g_errors > 100) break;
            continue;
        }
        if (opt.resume) {
            // The tickets came before the line; the newest serves the next connection.
            if (SSL_SESSION* next = SSL_get1_session(c.ssl)) {
                SSL_SESSION_free(session);
                session = next;
            }
        }
        if (g_measuring) {
            counts->done++;
            if (SSL_session_reused(c.ssl)) counts->reused++;
        }
    }
    SSL_SESSION_free(session);
}

void pingpong(Counts* counts, std::vector<double>* rtts) {
    Conn c;
    if (rtts) { // the latency probe
        c.plain = true;
        c.port = opt.probePort;
    }
    if (!c.open() || !c.line()) return;
    std::string ping(62, 'p');
    ping += "\r\n";
    while (!g_stop) {
        auto t0 = Clock::now();
        if (!c.write(ping) || !c.line()) return;
        if (g_measuring) {
            counts->done++;
            if (rtts) rtts->push_back(seconds(Clock::now() - t0) * 1e6);
        }
    }
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// Lets the workers run for warm-up plus duration; the seconds measured.
double measure() {
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    double cpu0 = opt.pid ? cpuSeconds(opt.pid) : 0;
    auto t0 = Clock::now();
    g_measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
    g_measuring = false;
    double took = seconds(Clock::now() - t0);
    g_cpu = opt.pid ? cpuSeconds(opt.pid) - cpu0 : 0;
    g_stop = true;
    return took;
}

int usage() {
    std::fprintf(stderr, "usage: tlsload handshake|pingpong|idle|latency --port P [--threads N] "
                         "[--conns N] [--duration S] [--warmup S] [--resume] [--plain] "
                         "[--send TEXT] [--timeout S] [--pid PID]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    opt.mode = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            opt.port = std::atoi(value());
        else if (a == "--probe-port")
            opt.probePort = std::atoi(value());
        else if (a == "--burst")
            opt.burst = std::atof(value());
        else if (a == "--threads")
            opt.threads = std::atoi(value());
        else if (a == "--conns")
            opt.conns = std::atoi(value());
        else if (a == "--duration")
            opt.duration = std::atof(value());
        else if (a == "--warmup")
            opt.warmup = std::atof(value());
        else if (a == "--timeout")
            opt.timeout = std::atof(value());
        else if (a == "--pid")
            opt.pid = std::atoi(value());
        else if (a == "--send")
            opt.send = value();
        else if (a == "--resume")
            opt.resume = true;
        else if (a == "--plain")
            opt.plain = true;
        else
            return usage();
    }
    if (opt.port <= 0 || opt.threads <= 0 || opt.conns <= 0) return usage();
    // \r and \n in --send are written as the two-character escapes.
    for (size_t at; (at = opt.send.find("\\r\\n")) != std::string::npos;)
        opt.send.replace(at, 4, "\r\n");
    g_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(g_ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, nullptr); // the same for every server

    std::vector<std::thread*> workers;
    std::vector<Counts> counts(static_cast<size_t>(std::max(opt.threads, opt.conns)));
    if (opt.mode == "handshake") {
        for (int t = 0; t < opt.threads; t++)
            workers.push_back(new std::thread(handshakes, &counts[static_cast<size_t>(t)]));
        double took = measure();
        for (auto* w : workers)
            w->join();
        long done = 0, reused = 0;
        for (auto& c : counts)
            done += c.done, reused += c.reused;
        double rate = static_cast<double>(done) / took;
        std::printf("%s handshakes: %.0f/s (%ld in %.2f s, %ld resumed), %ld errors%s%s\n",
                    opt.resume ? "resumed" : "full", rate, done, took, reused, g_errors.load(),
                    g_fail.empty() ? "" : ", first: ", g_fail.c_str());
        std::printf("server CPU %.0f us per handshake\n", done ? g_cpu * 1e6 / done : 0);
        std::printf("RESULT hps=%.1f reused=%ld cpuus=%.1f errors=%ld\n", rate, reused,
                    done ? g_cpu * 1e6 / done : 0, g_errors.load());
        return g_errors > 100 || (opt.resume && reused < done / 2) ? 1 : 0;
    }
    if (opt.mode == "pingpong") {
        for (int t = 0; t < opt.conns; t++)
            workers.push_back(new std::thread(pingpong, &counts[static_cast<size_t>(t)], nullptr));
        double took = measure();
        for (auto* w : workers)
            w->join();
        long done = 0;
        for (auto& c : counts)
            done += c.done;
        double rate = static_cast<double>(done) / took;
        std::printf("%s ping-pong, %d connections: %.0f rt/s, %ld errors%s%s\n",
                    opt.plain ? "plain" : "TLS", opt.conns, rate, g_errors.load(),
                    g_fail.empty() ? "" : ", first: ", g_fail.c_str());
        std::printf("server CPU %.1f us per round trip\n", done ? g_cpu * 1e6 / done : 0);
        std::printf("RESULT rtps=%.1f cpuus=%.2f errors=%ld\n", rate, done ? g_cpu * 1e6 / done : 0,
                    g_errors.load());
        return g_errors ? 1 : 0;
    }
    if (opt.mode == "idle") {
        long before = opt.pid ? rssKib(opt.pid) : -1;
        std::vector<Conn> held(static_cast<size_t>(opt.conns));
        for (auto& c : held)
            if (!c.open() || !c.line()) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
        long during = opt.pid ? rssKib(opt.pid) : -1;
        double per = before >= 0 ? static_cast<double>(during - before) / opt.conns : 0;
        std::printf("%d %s connections held: server VmRSS %ld -> %ld KiB, %.1f KiB each, %ld "
                    "errors%s%s\n",
                    opt.conns, opt.plain ? "plain" : "TLS", before, during, per, g_errors.load(),
                    g_fail.empty() ? "" : ", first: ", g_fail.c_str());
        std::printf("RESULT kib=%.2f errors=%ld\n", per, g_errors.load());
        return g_errors ? 1 : 0;
    }
    if (opt.mode == "latency") {
        if (opt.probePort <= 0) return usage();
        std::vector<double> rtts;
        Counts pp;
        std::thread probe(pingpong, &pp, &rtts);
        for (int t = 0; t < opt.threads; t++)
            workers.push_back(new std::thread(handshakes, &counts[static_cast<size_t>(t)]));
        measure();
        probe.join();
        for (auto* w : workers)
            w->join();
        double p50 = percentile(rtts, 0.5), p99 = percentile(rtts, 0.99),
               worst = percentile(rtts, 1);
        long done = 0;
        for (auto& c : counts)
            done += c.done;
        std::printf("plain round trips during %ld handshakes: %zu, median %.0f us, p99 %.0f us, "
                    "worst %.0f us, %ld errors%s%s\n",
                    done, rtts.size(), p50, p99, worst, g_errors.load(),
                    g_fail.empty() ? "" : ", first: ", g_fail.c_str());
        std::printf("RESULT p50=%.0f p99=%.0f worst=%.0f hps=%.1f errors=%ld\n", p50, p99, worst,
                    static_cast<double>(done) / opt.duration, g_errors.load());
        return g_errors > 100 ? 1 : 0;
    }
    return usage();
}
