// bench/tls/tlsbench -- the TLS layer's contexts measured in one thread over local
// socket pairs, against a plain OpenSSL server context with the same certificate and
// key, with the same OpenSSL client on both:
//   full      full TLS 1.3 handshakes per second (RSA-2048 and P-256 leaves);
//   resumed   handshakes resumed from a session ticket per second;
//   idle      heap KiB per established, idle server connection (1,000 held; the
//             memory of the connection object, its buffers and its session).
// With the handshakes, the CPU time of the server's calls alone (the thread's CPU
// clock around each server call) per handshake, and the server's full/resumed ratio:
// what the library itself costs a server per TLS 1.3 handshake of either kind.
// Rounds alternate between the two contexts; the median and the spread of the rounds
// are printed. The handshake figures are the crypto ceiling a session can reach (no
// sockets to the network, no event loop); the server's own figures come with its
// sessions.
//
//   tlsbench CERTDIR [rounds] [seconds per round]
// CERTDIR is a folder made by tests/integration/certs.py.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "server/tls/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir;
double g_serverSeconds = 0; // CPU time of server calls since the last reset

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs a call of the server's end, adding its CPU time to g_serverSeconds.
template <typename F>
auto onServer(F call) {
    double t0 = threadCpu();
    auto r = call();
    g_serverSeconds += threadCpu() - t0;
    return r;
}

// A server context made by the TLS layer from the settings of a small file.
SSL_CTX* layerContext(const std::string& leaf) {
    std::string path = g_dir + "/bench-" + leaf + ".xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<x><SSL-certificate-file>" << g_dir << "/"
                        << leaf << ".chain.pem</SSL-certificate-file><SSL-key-file>" << g_dir << "/"
                        << leaf << ".key</SSL-key-file></x>\n";
    xmlNodePtr root = nullptr;
    xmlDocPtr doc = cfgLoad(path.c_str(), "x", &root);
    SslConfig* settings = nullptr;
    if (!doc || !sslReadConfig(root, &settings, nullptr)) {
        std::fprintf(stderr, "tlsbench: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    cfgFree(doc);
    SSL_CTX* ctx = sslCreateContext(settings, 0, nullptr);
    sslReleaseConfig(settings);
    return ctx;
}

// The reference: OpenSSL's defaults with the same files.
SSL_CTX* plainContext(const std::string& leaf) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, (g_dir + "/" + leaf + ".chain.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (g_dir + "/" + leaf + ".key").c_str(), SSL_FILETYPE_PEM) !=
            1) {
        std::fprintf(stderr, "tlsbench: cannot load %s\n", leaf.c_str());
        std::exit(2);
    }
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("ref"), 3);
    return ctx;
}

struct Conn {
    SSL* server = nullptr;
    SSL* client = nullptr;
    int fds[2] = {-1, -1};
    // A clean close: a connection freed without close_notify marks its session as
    // not resumable.
    void close() {
        if (client) SSL_shutdown(client);
        if (server) onServer([&] { return SSL_shutdown(server); });
        onServer([&] {
            SSL_free(server);
            return 0;
        });
        SSL_free(client);
        server = client = nullptr;
        for (int& fd : fds)
            if (fd >= 0) ::close(fd), fd = -1;
    }
};

bool pump(SSL* s, bool client) {
    ERR_clear_error();
    int r = client ? SSL_connect(s) : SSL_accept(s);
    if (r == 1) return true;
    int e = SSL_get_error(s, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        std::fprintf(stderr, "tlsbench: handshake failed (%d)\n", e);
        std::exit(3);
    }
    return false;
}

// One connection up to an exchanged byte each way (so tickets are read).
Conn connect(SSL_CTX* serverCtx, SSL_CTX* clientCtx, SSL_SESSION* resume) {
    Conn c;
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, c.fds);
    c.server = onServer([&] { return SSL_new(serverCtx); });
    SSL_set_fd(c.server, c.fds[0]);
    c.client = SSL_new(clientCtx);
    SSL_set_fd(c.client, c.fds[1]);
    if (resume) SSL_set_session(c.client, resume);
    bool sd = false, cd = false;
    for (int i = 0; i < 100 && !(sd && cd); i++) {
        if (!cd) cd = pump(c.client, true);
        if (!sd) sd = onServer([&] { return pump(c.server, false); });
    }
    char b = 'x';
    SSL_write(c.client, &b, 1);
    onServer([&] { return SSL_read(c.server, &b, 1); });
    onServer([&] { return SSL_write(c.server, &b, 1); });
    SSL_read(c.client, &b, 1);
    return c;
}

// Handshakes per second for the given time; the server's CPU microseconds per
// handshake in *serverUs.
double rate(SSL_CTX* serverCtx, SSL_CTX* clientCtx, bool resumed, double seconds,
            double* serverUs) {
    SSL_SESSION* session = nullptr;
    if (resumed) {
        Conn first = connect(serverCtx, clientCtx, nullptr);
        session = SSL_get1_session(first.client);
        first.close();
    }
    long n = 0;
    g_serverSeconds = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        Conn c = connect(serverCtx, clientCtx, session);
        if (resumed && !SSL_session_reused(c.server)) {
            std::fprintf(stderr, "tlsbench: not resumed\n");
            std::exit(3);
        }
        c.close();
        n++;
    }
    SSL_SESSION_free(session);
    *serverUs = n ? g_serverSeconds * 1e6 / static_cast<double>(n) : 0;
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Heap bytes in use (malloc's own count: repeatable, unlike the resident size).
size_t heapInUse() { return mallinfo2().uordblks; }

// KiB of heap per idle established server connection: count connections held with
// the client ends gone.
double idleKiB(SSL_CTX* serverCtx, SSL_CTX* clientCtx, int count) {
    std::vector<Conn> held;
    held.reserve(static_cast<size_t>(count));
    Conn warm = connect(serverCtx, clientCtx, nullptr); // library tables in place
    warm.close();
    size_t before = heapInUse();
    for (int i = 0; i < count; i++) {
        Conn c = connect(serverCtx, clientCtx, nullptr);
        SSL_free(c.client);
        c.client = nullptr;
        held.push_back(c);
    }
    size_t after = heapInUse();
    for (Conn& c : held)
        c.close();
    return (static_cast<double>(after) - static_cast<double>(before)) / count / 1024.0;
}

struct Stat {
    std::vector<double> values;
    double median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double spread() const {
        if (values.empty()) return 0;
        auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        return *hi - *lo;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tlsbench CERTDIR [rounds] [seconds]\n");
        return 2;
    }
    g_dir = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    double seconds = argc > 3 ? std::atof(argv[3]) : 1.0;
    sslInit();
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    std::printf("%-22s %-10s %14s %14s %8s\n", "scenario", "key", "reference", "layer", "ratio");
    for (const char* leaf : {"server-rsa", "server-ec"}) {
        SSL_CTX* ours = layerContext(leaf);
        SSL_CTX* ref = plainContext(leaf);
        Stat cpu[2][2]; // [resumed][layer]: server us per handshake
        for (bool resumed : {false, true}) {
            Stat a, b;
            for (int r = 0; r < rounds; r++) {
                double us = 0;
                a.values.push_back(rate(ref, client, resumed, seconds, &us));
                cpu[resumed][0].values.push_back(us);
                b.values.push_back(rate(ours, client, resumed, seconds, &us));
                cpu[resumed][1].values.push_back(us);
            }
            std::printf("%-22s %-10s %8.0f ±%-5.0f %8.0f ±%-5.0f %8.2f\n",
                        resumed ? "resumed handshakes/s" : "full handshakes/s", leaf + 7,
                        a.median(), a.spread(), b.median(), b.spread(), b.median() / a.median());
        }
        for (bool resumed : {false, true})
            std::printf("%-22s %-10s %8.0f ±%-5.0f %8.0f ±%-5.0f %8.2f\n",
                        resumed ? "server us/resumed" : "server us/full", leaf + 7,
                        cpu[resumed][0].median(), cpu[resumed][0].spread(),
                        cpu[resumed][1].median(), cpu[resumed][1].spread(),
                        cpu[resumed][1].median() / cpu[resumed][0].median());
        std::printf("%-22s %-10s %14.2f %14.2f\n", "server full/resumed", leaf + 7,
                    cpu[0][0].median() / cpu[1][0].median(),
                    cpu[0][1].median() / cpu[1][1].median());
        Stat a, b;
        for (int r = 0; r < std::max(1, rounds / 2); r++) {
            a.values.push_back(idleKiB(ref, client, 1000));
            b.values.push_back(idleKiB(ours, client, 1000));
        }
        std::printf("%-22s %-10s %8.1f ±%-5.1f %8.1f ±%-5.1f %8.2f\n", "idle heap KiB/conn",
                    leaf + 7, a.median(), a.spread(), b.median(), b.spread(),
                    b.median() / a.median());
        SSL_CTX_free(ours);
        SSL_CTX_free(ref);
    }
    SSL_CTX_free(client);
    return 0;
}
