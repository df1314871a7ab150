// mailbench -- load generator for the management module (TVP) and, as its reference,
// the line-protocol module's echo, both on one running server, with the same code:
// one thread per connection, blocking sockets on loopback, a warm-up and a measured
// window. Results go to stdout as one "RESULT key=value ..." line.
//
//   mailbench echo    --port P [--conns N]   each connection sends a line, waits for its echo
//   mailbench noop    --port P --user U --password W [--conns N]   logs on, then NOOP
//   mailbench setuser --port P --user U --password W [--conns N]   logs on, then SET USER
//   mailbench passwd  --port P --user U --password W [--count C]   one connection, password
//                    changes one after another: the latency of each (fsync included)
//
// Every read has a 5-second time-out: a server that stops answering fails the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto/base64.h"
#include "common/crypto/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode;
    int port = 0;
    int conns = 10;
    double duration = 3.0;
    double warmup = 0.5;
    int count = 200;
    std::string user, password;
};

[[noreturn]] void die(const std::string& text) {
    fprintf(stderr, "mailbench: %s\n", text.c_str());
    exit(2);
}

// One blocking connection with a line reader.
class Conn {
public:
    explicit Conn(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) die("socket");
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            die("cannot connect to port " + std::to_string(port));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Conn() { close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) die("send failed");
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    // The next line without CR LF.
    std::string line() {
        for (;;) {
            size_t lf = buf_.find('\n', pos_);
            if (lf != std::string::npos) {
                size_t end = lf > pos_ && buf_[lf - 1] == '\r' ? lf - 1 : lf;
                std::string l = buf_.substr(pos_, end - pos_);
                pos_ = lf + 1;
                if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
                return l;
            }
            char chunk[16384];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) die("the server closed or stopped answering");
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Lines up to the final OK, NO or BYE; gives that line.
    std::string reply() {
        for (;;) {
            std::string l = line();
            if (l.rfind("* ", 0) == 0 || l.empty()) continue;
            return l;
        }
    }

private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
};

void logon(Conn& c, const Options& o) {
    c.reply(); // the greeting
    c.send("AUTHENTICATE CRAM-MD5\r\n");
    std::string challenge64 = c.line();
    std::string challenge(challenge64.size(), '\0');
    int n = b64Decode(static_cast<int>(challenge64.size()), challenge64.data(),
                      static_cast<int>(challenge.size()), challenge.data());
    if (n < 0) die("logon refused: " + challenge64);
    challenge.resize(static_cast<size_t>(n));
    unsigned char digest[CRYPTO_MD5_SIZE];
    cryptoHmacMd5(o.password.size(), o.password.data(), challenge.size(), challenge.data(), digest);
    char hex[2 * CRYPTO_MD5_SIZE + 1];
    cryptoHex(sizeof digest, digest, hex);
    std::string response = o.user + " " + hex;
    std::string encoded(response.size() * 2 + 8, '\0');
    n = b64Encode(static_cast<int>(response.size()), response.data(),
                  static_cast<int>(encoded.size()), encoded.data());
    encoded.resize(static_cast<size_t>(n));
    c.send(encoded + "\r\n");
    std::string result = c.reply();
    if (result.rfind("OK", 0) != 0) die("logon refused: " + result);
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

void roundTrips(const Options& o) {
    std::atomic<bool> measuring{false}, stop{false};
    std::vector<long> counts(static_cast<size_t>(o.conns), 0);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < o.conns; ++i)
        threads.emplace_back([&, i] {
            Conn c(o.port);
            std::string request, expect;
            if (o.mode == "echo") {
                c.line(); // the greeting
                request = "NOOP\r\n";
            } else {
                logon(c, o);
                request = o.mode == "noop" ? "NOOP\r\n" : "SET USER " + quoted(o.user) + "\r\n";
            }
            ++ready;
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                c.send(request);
                std::string answer = o.mode == "echo" ? c.line() : c.reply();
                if (o.mode == "echo" ? answer != "NOOP" : answer.rfind("OK", 0) != 0)
                    die("unexpected answer: " + answer);
                if (measuring.load(std::memory_order_relaxed)) ++n;
            }
            counts[static_cast<size_t>(i)] = n;
        });
    while (ready.load() < o.conns)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
    auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
    measuring = false;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (std::thread& t : threads)
        t.join();
    long total = 0;
    for (long n : counts)
        total += n;
    printf("%s: %d connections, %.0f round trips/s\n", o.mode.c_str(), o.conns, total / seconds);
    printf("RESULT mode=%s conns=%d rate=%.1f\n", o.mode.c_str(), o.conns, total / seconds);
}

void passwords(const Options& o) {
    Conn c(o.port);
    logon(c, o);
    std::vector<double> ms;
    for (int i = 0; i < o.count; ++i) {
        // Alternate between two passwords so the account keeps one it logs on with.
        std::string pw = i % 2 ? o.password : o.password + "-2";
        auto start = Clock::now();
        c.send("SET USER " + quoted(o.user) + " PASSWORD " + quoted(pw) + "\r\n");
        std::string answer = c.reply();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (answer.rfind("OK", 0) != 0) die("password change refused: " + answer);
    }
    if (o.count % 2) {
        c.send("SET USER " + quoted(o.user) + " PASSWORD " + quoted(o.password) + "\r\n");
        c.reply();
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    printf("passwd: %d changes, median %.2f ms (p10 %.2f, p90 %.2f, max %.2f)\n", o.count, at(0.5),
           at(0.1), at(0.9), ms.back());
    printf("RESULT mode=passwd count=%d median_ms=%.3f p10_ms=%.3f p90_ms=%.3f\n", o.count, at(0.5),
           at(0.1), at(0.9));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: mailbench echo|noop|setuser|passwd --port P [options]");
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) die("option " + a + " needs a value");
        std::string v = argv[++i];
        if (a == "--port")
            o.port = atoi(v.c_str());
        else if (a == "--conns")
            o.conns = std::max(1, atoi(v.c_str()));
        else if (a == "--duration")
            o.duration = atof(v.c_str());
        else if (a == "--warmup")
            o.warmup = atof(v.c_str());
        else if (a == "--count")
            o.count = std::max(1, atoi(v.c_str()));
        else if (a == "--user")
            o.user = v;
        else if (a == "--password")
            o.password = v;
        else
            die("unknown option " + a);
    }
    if (o.port <= 0) die("--port is required");
    if (o.mode == "echo" || o.mode == "noop" || o.mode == "setuser")
        roundTrips(o);
    else if (o.mode == "passwd")
        passwords(o);
    else
        die("unknown mode " + o.mode);
    return 0;
}
