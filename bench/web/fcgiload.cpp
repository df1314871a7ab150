// bench/web/fcgiload -- a FastCGI load generator of our own: a thread per connection
// sends one request at a time and reads the answer to its END_REQUEST, checking the
// STDOUT bytes; kept connections (FCGI_KEEP_CONN) or a new connection per request.
// Also times a large multipart upload, and a plain write of the same bytes to a
// directory (the floor of spooling).
//
//   fcgiload get     --address A [--connections 16] [--duration 3] [--warmup 0.5] [--churn]
//                    [--expect TEXT-FILE]
//   fcgiload upload  --address A [--size-mb 100] [--rounds 1]
//   fcgiload copy    --dir D [--size-mb 100] [--rounds 1]
//
// A is "HOST:PORT" or the path of a local socket. Output: one line of "key value"
// pairs (requests, rps, p50_us, p99_us, errors; or seconds, mb_per_s). A request that
// is not answered within 10 s counts as an error and ends its connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One set of options serves all three modes, and each mode reads only the fields it needs. Times
// are in seconds. The text in expect is the path of a file, and leaving it empty turns the
// comparison of answers off.
struct Options {
    std::string mode, address, dir = "/tmp", expect;
    int connections = 16;
    double duration = 3, warmup = 0.5;
    bool churn = false;
    size_t sizeMb = 100;
    int rounds = 1;
};

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "fcgiload: %s\n", what.c_str());
    exit(1);
}

int connectTo(const std::string& address) {
    int fd;
    if (address.find('/') != std::string::npos) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // The comparison is >= because the copy below takes the terminating NUL too, which needs
        // one byte more than size().
        if (address.size() >= sizeof sun.sun_path) die("socket path too long");
        memcpy(sun.sun_path, address.c_str(), address.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            close(fd);
            return -1;
        }
    } else {
        size_t colon = address.rfind(':');
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(atoi(address.c_str() + colon + 1)));
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &sin.sin_addr);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Without this the kernel may hold back a short segment, such as a final small record,
        // until earlier data is acknowledged, and that delay would show up in the measured times.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
            close(fd);
            return -1;
        }
    }
    // Both limits are set after connect and apply to each single send or recv. A call that runs
    // out of time returns -1, which sendAll and readAnswer turn into false.
    timeval t{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    return fd;
}

// Builds one whole record: version 1, type, id and content length with the high byte first,
// padding length, a reserved zero, then content and padding. The length has two bytes, so n must
// not exceed 65535.
std::string record(uint8_t type, uint16_t id, const char* data, size_t n) {
    // Fills the content up to a multiple of 8: n = 13 gives 8 - 5 = 3, while n = 16 gives 8, which
    // the outer remainder turns into 0.
    size_t padding = (8 - n % 8) % 8;
    std::string r = {1,
                     static_cast<char>(type),
                     static_cast<char>(id >> 8),
                     static_cast<char>(id),
                     static_cast<char>(n >> 8),
                     static_cast<char>(n),
                     static_cast<char>(padding),
                     0};
    r.append(data, n);
    r.append(padding, '\0');
    return r;
}

// Both lengths come first, then both strings with nothing between them. A length of 127 takes one
// byte; 200 takes four, 0x80 0x00 0x00 0xC8.
void addPair(std::string& out, const std::string& name, const std::string& value) {
    for (size_t n : {name.size(), value.size()}) {
        if (n < 128) {
            out.push_back(static_cast<char>(n));
        } else {
            // The top bit of the first byte tells the reader that this is the four-byte form,
            // which is why the short form has to stop at 127.
            out.push_back(static_cast<char>(0x80 | (n >> 24)));
            out.push_back(static_cast<char>(n >> 16));
            out.push_back(static_cast<char>(n >> 8));
            out.push_back(static_cast<char>(n));
        }
    }
    out += name + value;
}

// BEGIN_REQUEST and the PARAMS of a request as nginx would send them.
std::string head(bool keep, const std::vector<std::pair<std::string, std::string>>& extra) {
    // The body holds the role in two bytes (1, responder) and then the flags. Flag 1 asks the
    // server to leave the connection open after its answer, which runGet relies on to reuse it.
    const char begin[8] = {0, 1, static_cast<char>(keep ? 1 : 0), 0, 0, 0, 0, 0};
    std::string out = record(1, 1, begin, 8);
    std::string pairs;
    std::vector<std::pair<std::string, std::string>> items = {
        {"QUERY_STRING", ""},
        {"REQUEST_METHOD", "GET"},
        {"CONTENT_TYPE", ""},
        {"CONTENT_LENGTH", ""},
        {"SCRIPT_NAME", "/none.tw"},
        {"REQUEST_URI", "/none.tw"},
        {"DOCUMENT_URI", "/none.tw"},
        {"DOCUMENT_ROOT", "/var/www"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_SCHEME", "http"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_SOFTWARE", "nginx"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "40000"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_PORT", "80"},
        {"SERVER_NAME", "localhost"},
        {"PATH_INFO", "/none.tw"},
        {"HTTP_HOST", "localhost"},
        {"HTTP_USER_AGENT", "fcgiload"},
        {"HTTP_ACCEPT", "*/*"},
        {"HTTP_ACCEPT_LANGUAGE", "en-GB,en;q=0.9"},
        {"HTTP_COOKIE", "SESSID=0123456789abcdef"}};
    // Entries of extra only replace values of names already in the list; a name that is not there
    // is dropped without notice.
    for (const auto& e : extra)
        for (auto& i : items)
            if (i.first == e.first) i.second = e.second;
    for (const auto& [n, v] : items)
        addPair(pairs, n, v);
    // All pairs travel in a single record, so together they must stay below 64 KiB.
    out += record(4, 1, pairs.data(), pairs.size());
    // An empty PARAMS record ends the stream of parameters; without it the server would go on
    // waiting for more.
    out += record(4, 1, "", 0);
    return out;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a connection closed by the
// peer an ordinary failure here instead of a SIGPIPE that ends the whole process.
bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads records until END_REQUEST; the STDOUT bytes in out. false on a close/error.
bool readAnswer(int fd, std::string& buffer, std::string& out) {
    // Only out starts afresh. Bytes in buffer that follow an END_REQUEST belong to the same
    // connection and are kept for the next call.
    out.clear();
    size_t at = 0;
    for (;;) {
        while (buffer.size() - at >= 8) {
            auto* b = reinterpret_cast<const unsigned char*>(buffer.data() + at);
            size_t length = static_cast<size_t>(b[4] << 8 | b[5]);
            // Header, content and padding: a content of 66 bytes with 6 of padding makes 80.
            size_t total = 8 + length + b[6];
            // The record is not complete yet, so at stays on its header and parsing starts there
            // again once more bytes have arrived.
            if (buffer.size() - at < total) break;
            // Type 6 is STDOUT. Other types, such as STDERR, are stepped over and do not reach the
            // comparison with the expected bytes.
            if (b[1] == 6) out.append(buffer, at + 8, length);
            at += total;
            if (b[1] == 3) {
                // Consumed records are removed once per answer and not one by one, which saves
                // moving the remaining bytes each time.
                buffer.erase(0, at);
                return true;
            }
        }
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // Zero means that the peer closed, a negative value an error or the time limit. Either way
        // the answer is incomplete and the caller must drop the connection.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// Each thread writes only to its own Worker, and the totals are taken after the join, so no lock
// is needed.
struct Worker {
    std::vector<uint32_t> latencies; // microseconds, measured window only
    uint64_t errors = 0;
};

void runGet(const Options& o) {
    std::string expect;
    if (!o.expect.empty()) {
        std::ifstream in(o.expect, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        expect = s.str();
    }
    // Built once and only read by the threads. The empty STDIN record says that there is no
    // request body.
    std::string request = head(!o.churn, {}) + record(5, 1, "", 0);
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    // With the defaults the measured window runs from 0.5 s to 3.5 s after start.
    auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.warmup));
    auto measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(o.duration));
    // Sized before any thread starts and not resized later, because the threads keep pointers to
    // the elements.
    std::vector<Worker> workers(static_cast<size_t>(o.connections));
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&, wp = &w] {
            int fd = -1;
            std::string buffer, out;
            while (!stop.load(std::memory_order_relaxed)) {
                if (fd < 0) {
                    fd = connectTo(o.address);
                    // Leftover bytes of the previous connection would otherwise be parsed as the
                    // start of the new one.
                    buffer.clear();
                    if (fd < 0) {
                        // Failed connects count at any time, warmup included. The short sleep
                        // keeps a thread from spinning while the server is unreachable.
                        wp->errors++;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                }
                // Taken after connecting, so with churn the latency covers the request and its
                // answer but not the setup of the connection.
                auto t0 = Clock::now();
                bool ok =
                    sendAll(fd, request.data(), request.size()) && readAnswer(fd, buffer, out);
                auto t1 = Clock::now();
                // Compared after t1, so the check does not add to the latency.
                if (ok && !expect.empty() && out != expect) ok = false;
                // A request counts only if it lies wholly inside the window; one that straddles
                // either edge is left out, whether it succeeded or not.
                if (t0 >= measureFrom && t1 <= measureTo) {
                    if (ok)
                        wp->latencies.push_back(static_cast<uint32_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0)
                                .count()));
                    else
                        wp->errors++;
                }
                // After a failure the stream may stand in the middle of a record, so the
                // connection cannot be used again even when connections are kept.
                if (!ok || o.churn) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) close(fd);
        });
    }
    std::this_thread::sleep_until(measureTo);
    // Threads look at the flag only between requests, so the joins may have to wait for requests
    // still under way.
    stop = true;
    for (auto& t : threads)
        t.join();
    std::vector<uint32_t> all;
    uint64_t errors = 0;
    for (auto& w : workers) {
        all.insert(all.end(), w.latencies.begin(), w.latencies.end());
        errors += w.errors;
    }
    std::sort(all.begin(), all.end());
    // Takes the sample at the truncated index: of 150 sorted values p99 is number 148, counted
    // from 0. The min keeps the index in range, and an empty set yields 0.
    auto pct = [&](double p) {
        return all.empty() ? 0u
                           : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
    };
    printf("requests %zu rps %.0f p50_us %u p99_us %u errors %llu\n", all.size(),
           all.size() / o.duration, pct(0.5), pct(0.99), static_cast<unsigned long long>(errors));
}

// The file part has exactly the given number of bytes; the part header and closing boundary come
// on top, so CONTENT_LENGTH must be taken from the finished body.
std::string uploadBody(size_t bytes, const std::string& boundary) {
    std::string body =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    // The fixed seed gives the same bytes on every run, which keeps runs comparable.
    std::mt19937_64 random(1);
    size_t start = body.size();
    body.resize(start + bytes);
    // Writes whole 8-byte words only. Both callers pass whole mebibytes, a multiple of 8, so no
    // tail is left over.
    for (size_t i = start; i + 8 <= body.size(); i += 8) {
        uint64_t v = random();
        memcpy(&body[i], &v, 8);
    }
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

void runUpload(const Options& o) {
    const std::string boundary = "----fcgiloadBoundary7MA4YWxkTrZu0gW";
    std::string body = uploadBody(o.sizeMb << 20, boundary);
    std::string request =
        head(false, {{"REQUEST_METHOD", "POST"},
                     {"CONTENT_TYPE", "multipart/form-data; boundary=" + boundary},
                     {"CONTENT_LENGTH", std::to_string(body.size())}});
    double best = 1e9;
    for (int round = 0; round < o.rounds; ++round) {
        // Each round opens its own connection, in keeping with the request's cleared keep flag,
        // and the clock starts only once it is open.
        int fd = connectTo(o.address);
        if (fd < 0) die("cannot connect to " + o.address);
        auto t0 = Clock::now();
        bool ok = sendAll(fd, request.data(), request.size());
        // STDIN records of 32 KiB, as nginx writes them.
        for (size_t at = 0; ok && at < body.size(); at += 32768) {
            // 32768 is a multiple of 8, so only the last record can carry padding.
            std::string r =
                record(5, 1, body.data() + at, std::min<size_t>(32768, body.size() - at));
            ok = sendAll(fd, r.data(), r.size());
        }
        std::string end = record(5, 1, "", 0), buffer, out;
        ok = ok && sendAll(fd, end.data(), end.size()) && readAnswer(fd, buffer, out);
        // Stops after the answer has been read, so the time includes whatever the server does with
        // the body before it replies.
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        close(fd);
        if (!ok) die("upload not answered");
        best = std::min(best, seconds);
    }
    printf("seconds %.3f mb_per_s %.1f\n", best, static_cast<double>(o.sizeMb) / best);
}

void runCopy(const Options& o) {
    std::string body = uploadBody(o.sizeMb << 20, "x");
    double best = 1e9;
    for (int round = 0; round < o.rounds; ++round) {
        // Built anew each round because mkstemp overwrites the X characters with the name it
        // chose.
        std::string path = o.dir + "/fcgiload-XXXXXX";
        auto t0 = Clock::now();
        int fd = mkstemp(path.data());
        if (fd < 0) die("cannot create a file in " + o.dir);
        // The file stays usable through fd and disappears when that is closed, also when die ends
        // the program early.
        unlink(path.c_str());
        for (size_t at = 0; at < body.size(); at += 65536) {
            size_t n = std::min<size_t>(65536, body.size() - at);
            if (write(fd, body.data() + at, n) != static_cast<ssize_t>(n)) die("write");
        }
        close(fd);
        // The time includes creating and closing the file, but nothing here forces the data out to
        // the disk.
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    printf("seconds %.3f mb_per_s %.1f\n", best, static_cast<double>(o.sizeMb) / best);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: fcgiload get|upload|copy [options] (see the source's head)");
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not take that value for an option afterwards.
        auto value = [&] {
            if (i + 1 >= argc) die(a + " needs a value");
            return std::string(argv[++i]);
        };
        if (a == "--address")
            o.address = value();
        else if (a == "--connections")
            o.connections = std::stoi(value());
        else if (a == "--duration")
            o.duration = std::stod(value());
        else if (a == "--warmup")
            o.warmup = std::stod(value());
        else if (a == "--churn")
            o.churn = true;
        else if (a == "--expect")
            o.expect = value();
        else if (a == "--size-mb")
            o.sizeMb = std::stoul(value());
        else if (a == "--rounds")
            o.rounds = std::stoi(value());
        else if (a == "--dir")
            o.dir = value();
        else
            die("unknown option " + a);
    }
    if (o.mode == "get")
        runGet(o);
    else if (o.mode == "upload")
        runUpload(o);
    else if (o.mode == "copy")
        runCopy(o);
    else
        die("unknown mode " + o.mode);
    return 0;
}
