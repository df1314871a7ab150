// The session line splitter through the host layer's public seam: a host listens on
// a local socket, a listener thread runs the listener passes as the main loop does,
// and each input is sent by one client connection, in pieces, then half-closed. The
// handler echoes every line and switches to raw mode on "RAW count block", as
// lineproto does. What it received must be what the input says, whatever the pieces:
// the same lines (CR LF or LF removed), the raw bytes in blocks of at most the block
// size; it may stop early only at a line longer than the line limit; and the session
// must end.
//
// Input: the first byte sets the size of the pieces (1 to 4081 bytes, or a 256th of
// the stream when that is more); the rest is the stream, where the bytes FF FE n
// stand for n * 512 bytes "x" (long lines; all of them together at most 256 KiB).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "fuzz/fuzz.h"
#include "server/net/nethost.h"

namespace {

constexpr size_t kLineLimit = 32768;              // the session layer's limit, its buffer included
constexpr size_t kSureLine = kLineLimit - 16 - 1; // longest raw line always delivered
constexpr size_t kStreamMax = 256 * 1024;         // what the expansions may add up to

struct Event {
    bool raw;
    std::string bytes;
    // Expected events only: a line so long that the limit may refuse it (delivered or
    // the session ends there), or must refuse it (the session ends there).
    bool mayEnd = false, mustEnd = false;
};

// What the handler saw of the current session; onData runs on a worker, the test
// reads it once onEnd has run.
std::mutex mutex;
std::condition_variable ended;
std::vector<Event> events;
bool sessionEnded = false;

struct SessionData {
    uint32_t rawLeft;
    uint32_t rawBlock;
};

int onStart(NetSession* session) { return nhSessionWrite(session, -1, "ready\r\n"); }

void onEnd(NetSession*) {
    std::lock_guard<std::mutex> lock(mutex);
    sessionEnded = true;
    ended.notify_all();
}

// "RAW count block": count bytes follow raw, in blocks of at most block bytes.
bool parseRaw(const char* text, int length, uint32_t* count, uint32_t* block) {
    if (length < 4 || std::memcmp(text, "RAW ", 4) != 0) return false;
    unsigned long c = 0, b = 0;
    if (std::sscanf(text + 4, "%lu %lu", &c, &b) != 2) return false;
    if (c == 0 || c > 1000000 || b == 0 || b > 65536) return false;
    *count = static_cast<uint32_t>(c);
    *block = static_cast<uint32_t>(b);
    return true;
}

int onData(NetSession* session, int length, char* data) {
    auto* d = static_cast<SessionData*>(nhSessionData(session));
    bool raw = nhIsRawMode(session) != 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({raw, std::string(data, static_cast<size_t>(length))});
    }
    if (raw) {
        FUZZ_CHECK(length > 0 && static_cast<uint32_t>(length) <= d->rawBlock &&
                       static_cast<uint32_t>(length) <= d->rawLeft,
                   "raw block of " + std::to_string(length) + " bytes, block " +
                       std::to_string(d->rawBlock) + ", left " + std::to_string(d->rawLeft));
        d->rawLeft -= static_cast<uint32_t>(length);
        nhSetRawMode(session, d->rawLeft < d->rawBlock ? d->rawLeft : d->rawBlock, 0);
        return 1;
    }
    FUZZ_CHECK(data[length] == '\0', "line not terminated");
    uint32_t count, block;
    if (parseRaw(data, length, &count, &block)) {
        d->rawLeft = count;
        d->rawBlock = block;
        nhSetRawMode(session, count < block ? count : block, 0);
    }
    return nhSessionWrite(session, length, data) && nhSessionWrite(session, 2, "\r\n");
}

const NetHandler handler = {
    sizeof(SessionData),
    {"FUZZ", -1},
    0,
    nullptr,
    nullptr,
    onStart,
    onEnd,
    nullptr,
    nullptr,
    onData,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// What the handler must see for a stream: the lines and the raw runs (a raw run is
// all the bytes of one RAW command, however they were cut into blocks).
std::vector<Event> expected(const std::string& stream) {
    std::vector<Event> out;
    size_t at = 0;
    while (at < stream.size()) {
        size_t lf = stream.find('\n', at);
        if (lf == std::string::npos) break; // an unfinished last line is never delivered
        size_t rawLength = lf - at;         // CR included: it stays in the buffer too
        std::string line = stream.substr(at, rawLength);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = lf + 1;
        if (rawLength + 1 > kLineLimit) { // the line and its LF never fit the buffer
            out.push_back({false, line, false, true});
            break;
        }
        out.push_back({false, line, rawLength > kSureLine, false});
        uint32_t count, block;
        if (parseRaw(line.data(), static_cast<int>(line.size()), &count, &block)) {
            std::string raw = stream.substr(at, count);
            at += raw.size();
            if (!raw.empty()) out.push_back({true, raw});
        }
    }
    return out;
}

std::string showEvents(const std::vector<Event>& list) {
    std::string s;
    for (const Event& e : list)
        s += (e.raw ? " raw " : " line ") + fuzzShow(e.bytes, 40);
    return s;
}

std::string socketPath;
std::atomic<bool> stopping{false};
std::thread listener;

void stopListener() {
    stopping = true;
    if (listener.joinable()) listener.join();
    nhDone();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzQuiet();
    const std::string& scratch = fuzzScratch();
    fuzzWriteFile(scratch + "/host.xml", "<module-x><host><timeout>30</timeout></host></module-x>");
    xmlNodePtr root = nullptr;
    xmlDocPtr doc = cfgLoad((scratch + "/host.xml").c_str(), "module-x", &root);
    NetHostCfgList* list = doc ? nhReadHostConfig(root, 1, 0) : nullptr;
    NetHost* host = nullptr;
    if (!nhInit() || !list || nhCreateHosts(&handler, list, &host) != 1) {
        std::fprintf(stderr, "session_fuzz: cannot create the host\n");
        std::abort();
    }
    nhFreeHostConfig(list);
    cfgFree(doc);
    nhSetThreadLimits(1, 4);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath = scratch + "/s";
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (nhListen(host, reinterpret_cast<sockaddr*>(&address), sizeof address, 0, 0) <= 0) {
        std::fprintf(stderr, "session_fuzz: cannot listen on %s\n", socketPath.c_str());
        std::abort();
    }
    listener = std::thread([] {
        while (!stopping)
            nhListenerPass();
    });
    std::atexit(stopListener);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string stream;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0xFF && i + 2 < size && data[i + 1] == 0xFE) {
            // Long lines, but a stream of at most 256 KiB: an input stays quick.
            size_t n = static_cast<size_t>(data[i + 2]) * 512;
            stream.append(std::min(n, kStreamMax - std::min(kStreamMax, stream.size())), 'x');
            i += 2;
        } else {
            stream.push_back(static_cast<char>(data[i]));
        }
    }
    // At most about 256 pieces, so that a long stream stays quick to send.
    const size_t piece =
        std::max<size_t>(1 + static_cast<size_t>(data[0]) * 16, stream.size() / 256);
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        sessionEnded = false;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
               "cannot connect");
    // Sends the pieces while taking whatever comes back; then half-closes and waits
    // for the end of the session.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t sent = 0;
    bool halfClosed = false;
    char sink[65536];
    for (;;) {
        if (sent == stream.size() && !halfClosed) {
            shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        pollfd p = {fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
        poll(&p, 1, 10);
        if (p.revents & POLLIN) {
            ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0) break; // the server closed
        }
        if ((p.revents & POLLOUT) && !halfClosed) {
            ssize_t n = send(fd, stream.data() + sent, std::min(piece, stream.size() - sent),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break; // closed early
        }
        if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN)) break;
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                   "the session did not end within 20 s");
    }
    close(fd);
    std::unique_lock<std::mutex> lock(mutex);
    FUZZ_CHECK(ended.wait_for(lock, std::chrono::seconds(20), [] { return sessionEnded; }),
               "the session was never ended");

    // Raw blocks of one command are joined into one run, as expected() writes it.
    std::vector<Event> got;
    for (const Event& e : events) {
        if (e.raw && !got.empty() && got.back().raw)
            got.back().bytes += e.bytes;
        else
            got.push_back(e);
    }
    std::vector<Event> want = expected(stream);
    size_t i = 0;
    bool ok = true;
    for (; i < want.size(); i++) {
        const Event& w = want[i];
        if (w.mustEnd) {
            ok = i == got.size();
            break;
        }
        bool same = i < got.size() && got[i].raw == w.raw && got[i].bytes == w.bytes;
        if (!same) {
            ok = w.mayEnd && i == got.size();
            break;
        }
    }
    if (ok && i == want.size()) ok = got.size() == want.size();
    FUZZ_CHECK(ok, "got" + showEvents(got) + "\n  want" + showEvents(want));
    return 0;
}
