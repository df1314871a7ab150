// tests/webadmin/server_test -- the FastCGI server on real sockets: serving over a
// local socket, the access list, pauses that end with the server, suspension that
// lets busy requests finish (or cancels them after the grace) and keeps the
// listening sockets for the next start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../common/fcgitest.h"
#include "common/config/addrlist.h"
#include "common/log/log.h"
#include "webadmin/core/webcfg.h"
#include "webadmin/fcgi/server.h"

namespace {

namespace fs = std::filesystem;
using namespace fcgitest;

const std::vector<std::pair<std::string, std::string>> GET = {{"REQUEST_METHOD", "GET"}};

// What a client got: the records until the peer closed.
std::string exchange(const sockaddr* address, socklen_t length, const std::string& data) {
    // The family comes from the address, so the same client works for local and TCP sockets.
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The timeout ends the read loop if the server stays silent, so a test fails instead of
    // hanging. Timeout, error and close all look the same to the caller: whatever was received
    // until then.
    timeval t{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    std::string got;
    // MSG_NOSIGNAL matters when the server closes early, because SIGPIPE would otherwise end the
    // test program.
    if (connect(fd, address, length) == 0 &&
        send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavsrv-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
        // The tests bind the bare name "t.sock"; this directory is where its file is expected, and
        // local_ holds the same full path for the clients.
        setenv("TAVELIN_SOCKET_DIR", dir_.c_str(), 1);
        logInit(nullptr);
        logSetup(nullptr, 0, 0, 0, 0);
        local_.sun_family = AF_UNIX;
        std::string path = (dir_ / "t.sock").string();
        // The copy includes the terminating NUL, and sun_path is a small fixed array, so the
        // temporary directory's path must stay short.
        memcpy(local_.sun_path, path.c_str(), path.size() + 1);
    }
    void TearDown() override {
        // The server stops first, so the handler and the configuration are taken away only when
        // nothing runs on them.
        srvStop();
        srvSetHandler(nullptr);
        webCfgInstall(nullptr);
        unsetenv("TAVELIN_SOCKET_DIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void configure(std::vector<BindSpec> bindings) {
        auto c = std::make_unique<WebConfig>();
        c->bindings = std::move(bindings);
        webCfgInstall(std::move(c));
    }
    // Runs network steps (the main thread's part) until done() or 10 s.
    void pump(const std::function<bool()>& done) {
        // Network steps happen only inside srvPoll, so a client has to run in another thread while
        // this loops. Reaching the deadline is not reported; callers check the outcome themselves.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            srvPoll(10);
    }
    std::string ask(const std::string& data) {
        std::atomic<bool> finished{false};
        std::string got;
        std::thread client([&] {
            got = exchange(reinterpret_cast<sockaddr*>(&local_), sizeof local_, data);
            // Set after got is complete. The main thread reads got only after the join, so the
            // string needs no lock.
            finished = true;
        });
        pump([&] { return finished.load(); });
        client.join();
        return got;
    }
    fs::path dir_;
    sockaddr_un local_{};
};

void answer(FcgiRequest* r) { fcgiWrite(r, 0, -1, "Status: 200 OK\r\n\r\nok"); }

TEST_F(Server, ServesOverALocalSocketAndRemovesItsFile) {
    configure({BindSpec{false, 0, "t.sock"}});
    srvSetHandler(answer);
    ASSERT_EQ(1, srvStart());
    struct stat st;
    ASSERT_EQ(0, stat(local_.sun_path, &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    // Both requests travel in one connection, so two end statuses and the page twice are expected
    // back.
    auto records = parse(ask(request(1, GET, "", true) + request(2, GET)));
    EXPECT_EQ((std::vector<int>{0, 0}), endStatuses(records));
    EXPECT_EQ("Status: 200 OK\r\n\r\nokStatus: 200 OK\r\n\r\nok", stdoutOf(records));
    // Stopped here to check the socket file; TearDown stops again, so srvStop must bear being
    // called twice.
    srvStop();
    EXPECT_NE(0, stat(local_.sun_path, &st)) << "socket file left";
}

TEST_F(Server, AccessListAtAccept) {
    // Binding to port 0 makes the system choose a free port, which getsockname then reads back.
    // The probe is closed so the server can bind the port, and sin stays as the address for the
    // clients.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sin;
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&sin), sizeof sin));
    getsockname(probe, reinterpret_cast<sockaddr*>(&sin), &length);
    close(probe);
    uint16_t port = ntohs(sin.sin_port);
    srvSetHandler(answer);
    for (bool permitted : {false, true}) {
        auto c = std::make_unique<WebConfig>();
        c->bindings = {BindSpec{false, port, "127.0.0.1"}};
        uint32_t one = htonl(permitted ? INADDR_LOOPBACK : 0x0a000001);
        ipMapAdd(&c->acl, TAV_AF_INET, &one, &one, ACL_PERMIT);
        webCfgInstall(std::move(c));
        ASSERT_EQ(1, srvStart());
        std::atomic<bool> finished{false};
        std::string got;
        std::thread client([&] {
            got = exchange(reinterpret_cast<sockaddr*>(&sin), sizeof sin, request(1, GET));
            finished = true;
        });
        pump([&] { return finished.load(); });
        client.join();
        // A refused client sees its connection closed without any record, so the list of end
        // statuses is empty.
        EXPECT_EQ(permitted ? std::vector<int>{0} : std::vector<int>{}, endStatuses(parse(got)))
            << (permitted ? "permitted" : "refused");
        // The next round binds the same port with another list, so this server has to be gone
        // first.
        srvStop();
    }
}

// The handlers set this to 1 once they run, which tells the test that a request is busy. Each test
// resets it, since it outlives them.
std::atomic<int> g_phase{0};
// -1 means that the pause has not returned, 0 that it was cut short and 1 that it ran its full
// time.
std::atomic<int> g_pauseResult{-1};

void pauseLong(FcgiRequest*) {
    g_phase = 1;
    g_pauseResult = srvPause(60000) ? 1 : 0;
}

TEST_F(Server, APauseEndsWhenTheServerStops) {
    configure({BindSpec{false, 0, "t.sock"}});
    srvSetHandler(pauseLong);
    g_phase = 0;
    g_pauseResult = -1;
    ASSERT_EQ(1, srvStart());
    std::thread client(
        [&] { exchange(reinterpret_cast<sockaddr*>(&local_), sizeof local_, request(1, GET)); });
    pump([] { return g_phase.load() == 1; });
    ASSERT_EQ(1, g_phase.load());
    srvStop(); // would wait a minute if the pause did not end
    client.join();
    EXPECT_EQ(0, g_pauseResult.load());
    EXPECT_TRUE(srvPause(1)) << "a short pause of a running server passes";
}

void slowAnswer(FcgiRequest* r) {
    g_phase = 1;
    // Long enough for srvSuspend to find the request still busy, and far below the grace of 5000
    // ms it is given.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answer(r);
}

TEST_F(Server, SuspensionLetsBusyRequestsFinishAndKeepsTheListener) {
    configure({BindSpec{false, 0, "t.sock"}});
    srvSetHandler(slowAnswer);
    g_phase = 0;
    ASSERT_EQ(1, srvStart());
    std::string got;
    std::thread client([&] {
        got = exchange(reinterpret_cast<sockaddr*>(&local_), sizeof local_, request(1, GET));
    });
    pump([] { return g_phase.load() == 1; });
    // The test makes no network steps of its own between here and the join, so the answer must get
    // out during the suspension itself.
    srvSuspend(5000);
    client.join();
    EXPECT_EQ(std::vector<int>{0}, endStatuses(parse(got))) << "the busy request was finished";

    // Suspended: a connection waits in the backlog and is served after the start.
    srvSetHandler(answer);
    std::atomic<bool> finished{false};
    std::thread late([&] {
        got = exchange(reinterpret_cast<sockaddr*>(&local_), sizeof local_, request(1, GET));
        finished = true;
    });
    // Gives the client time to connect and send, so that the check below means something: it has
    // to be waiting, not merely late.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished.load());
    ASSERT_EQ(1, srvStart());
    pump([&] { return finished.load(); });
    late.join();
    EXPECT_EQ(std::vector<int>{0}, endStatuses(parse(got)));
}

void readForever(FcgiRequest* r) {
    g_phase = 1;
    char buffer[16];
    // The loop ends only when the read returns 0 or less, which here takes the cancelling of the
    // request, as no body arrives.
    while (fcgiReadStdin(r, buffer, sizeof buffer) > 0) {
    }
}

TEST_F(Server, SuspensionCancelsWhatOutlastsTheGrace) {
    configure({BindSpec{false, 0, "t.sock"}});
    srvSetHandler(readForever);
    g_phase = 0;
    ASSERT_EQ(1, srvStart());
    std::string got;
    // The body never comes: the request would wait for it 300 s.
    std::thread client([&] {
        got = exchange(reinterpret_cast<sockaddr*>(&local_), sizeof local_,
                       begin(1) + params(1, GET));
    });
    pump([] { return g_phase.load() == 1; });
    srvSuspend(100);
    client.join();
    // The cancelled request gets no end record; the client only sees the connection close.
    EXPECT_TRUE(endStatuses(parse(got)).empty());
}

} // namespace
