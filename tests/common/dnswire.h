// tests/common/dnswire -- DNS messages made by hand for the resolver tests (names,
// records, whole answers), and a name server on 127.0.0.1 in a thread of the test
// that answers each query through a function of the test (UDP only; a reply may
// come late, or not at all).
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dnswire {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Uncompressed wire form of a name ("" is the root).
inline Bytes name(const std::string& text) {
    Bytes b;
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), text.begin() + static_cast<long>(start),
                 text.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}
// One record with the owner given in wire form.
inline Bytes record(const Bytes& owner, unsigned type, uint32_t ttl, const Bytes& data,
                    unsigned rclass = 1) {
    Bytes b = owner;
    put16(b, type);
    put16(b, rclass);
    put32(b, ttl);
    put16(b, static_cast<unsigned>(data.size()));
    return b + data;
}
inline Bytes addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
inline Bytes mxData(unsigned preference, const std::string& exchange) {
    Bytes b;
    put16(b, preference);
    return b + name(exchange);
}
inline Bytes txtData(const std::vector<std::string>& strings) {
    Bytes b;
    for (const auto& s : strings) {
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// An answer message; the defaults answer an A question for "q.test".
struct Message {
    uint16_t id = 0;
    unsigned flags = 0x8180; // QR, RD, RA, rcode 0
    std::string qname = "q.test";
    unsigned qtype = 1;
    unsigned qclass = 1;
    int questions = 1;
    std::vector<Bytes> answers;
    Bytes tail; // one further record, counted in the additional section

    Bytes bytes() const {
        Bytes b;
        put16(b, id);
        put16(b, flags);
        put16(b, static_cast<unsigned>(questions));
        put16(b, static_cast<unsigned>(answers.size()));
        put16(b, 0);
        put16(b, tail.empty() ? 0 : 1);
        for (int i = 0; i < questions; i++) {
            b = b + name(qname);
            put16(b, qtype);
            put16(b, qclass);
        }
        for (const Bytes& a : answers)
            b = b + a;
        return b + tail;
    }
};

// A query as the test server received it.
struct Query {
    uint16_t id = 0;
    std::string name; // as sent, without the trailing dot
    unsigned type = 0;
};

inline std::optional<Query> readQuery(const Bytes& b) {
    if (b.size() < 17) return std::nullopt;
    Query q;
    q.id = static_cast<uint16_t>(b[0] << 8 | b[1]);
    size_t p = 12;
    while (p < b.size() && b[p] != 0) {
        size_t n = b[p];
        if (p + 1 + n > b.size()) return std::nullopt;
        if (!q.name.empty()) q.name.push_back('.');
        q.name.append(reinterpret_cast<const char*>(&b[p + 1]), n);
        p += 1 + n;
    }
    if (p + 5 > b.size()) return std::nullopt;
    q.type = static_cast<unsigned>(b[p + 1] << 8 | b[p + 2]);
    return q;
}

// The start of an answer to q: its ID and question.
inline Message answerTo(const Query& q, unsigned rcode = 0) {
    Message m;
    m.id = q.id;
    m.qname = q.name;
    m.qtype = q.type;
    m.flags |= rcode;
    return m;
}

// A name server on 127.0.0.1 (UDP) in a thread: reply(query) gives the message to
// send back, or none for silence. The queries received are counted.
class TestNameServer {
public:
    using Reply = std::function<std::optional<Bytes>(const Query&)>;

    explicit TestNameServer(Reply reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof address_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestNameServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    // "127.0.0.1:port", as nsAddServer takes it.
    std::string text() const { return "127.0.0.1:" + std::to_string(ntohs(address_.sin_port)); }
    int queries() const { return queries_.load(); }
    std::vector<Query> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[4096];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ssize_t n =
                recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            if (n <= 0) continue;
            std::optional<Query> q = readQuery(Bytes(buffer, buffer + n));
            if (!q) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(*q);
            }
            queries_++;
            if (std::optional<Bytes> answer = reply_(*q))
                sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&peer),
                       len);
        }
    }

    Reply reply_;
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex mutex_;
    std::vector<Query> received_;
    std::thread thread_;
};

} // namespace dnswire
