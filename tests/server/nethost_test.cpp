// Host entries read from configuration and the connection formatter, on real
// loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/config/config.h"
#include "server/net/nethost.h"

namespace {

// Turns a fragment of XML into a loaded configuration. It goes through a temporary file because
// cfgLoad takes a path. The root points into doc, so it is valid only as long as this object
// lives.
struct Doc {
    xmlDocPtr doc = nullptr;
    xmlNodePtr root = nullptr;
    explicit Doc(const std::string& body) {
        // mkstemp writes the chosen name back into this array, so it has to be writable and cannot
        // be a string literal.
        char path[] = "/tmp/nethost_testXXXXXX";
        int fd = mkstemp(path);
        std::string text = "<?xml version=\"1.0\"?>\n<module-x>" + body + "</module-x>\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        doc = cfgLoad(path, "module-x", &root);
        // The parsed tree is in memory by now, so the file can go at once and nothing is left in
        // /tmp if a later assertion ends the test.
        unlink(path);
    }
    ~Doc() { cfgFree(doc); }
};

TEST(NhReadHostConfig, ReadsEveryKey) {
    Doc d("<host><timeout>30</timeout><clients-limit>7</clients-limit>"
          "<clients-per-ip-limit>3</clients-per-ip-limit>"
          "<acl><addr type=\"permit\">10.0.0.0/8</addr></acl>"
          "<bind>127.0.0.1:2525</bind><bind SSL=\"1\">*:4650</bind><bind>\\socket\\tv</bind></host>"
          "<host/>");
    ASSERT_NE(d.root, nullptr);
    NetHostCfgList* list = nhReadHostConfig(d.root, 10, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2u);
    const NetHostCfg& h = list->hosts[0];
    // The file gives seconds and the structure holds milliseconds: 30 becomes 30000.
    EXPECT_EQ(h.timeout, 30000u);
    EXPECT_EQ(h.clientsLimit, 7u);
    EXPECT_EQ(h.clientsPerIpLimit, 3u);
    // One SSL bind is enough to set the flag for the whole host, while the ssl field of each bind,
    // checked below, still tells them apart as 0, 1, 0.
    EXPECT_EQ(h.flags & NH_HOST_TLS, NH_HOST_TLS) << "an SSL bind wants TLS";
    EXPECT_GT(h.acl.count, 0u);
    ASSERT_EQ(h.bindCount, 3u);
    // A name that starts with a backslash is a local socket and has no port, so 0 is expected for
    // it; "*" is kept as text and not turned into an address.
    struct {
        const char* name;
        uint16_t port;
        uint8_t ssl;
    } want[] = {{"127.0.0.1", 2525, 0}, {"*", 4650, 1}, {"\\socket\\tv", 0, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(h.binds[i]->name, want[i].name) << "bind " << i;
        EXPECT_EQ(h.binds[i]->port, want[i].port) << "bind " << i;
        EXPECT_EQ(h.binds[i]->ssl, want[i].ssl) << "bind " << i;
    }
    // An empty element is still a host, filled with defaults.
    const NetHostCfg& e = list->hosts[1];
    EXPECT_EQ(e.timeout, 1500u * 1000u) << "default time-out";
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.bindCount, 0u);
    nhFreeHostConfig(list);
}

TEST(NhReadHostConfig, LimitsAndClientLists) {
    Doc d("<host><bind>127.0.0.1:25</bind></host><host/><host/>");
    // Three hosts are configured and two allowed: the surplus one is dropped and the read still
    // succeeds.
    NetHostCfgList* list = nhReadHostConfig(d.root, 2, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2u) << "maxHosts caps the list";
    nhFreeHostConfig(list);
    // The last argument asks for a client list. The first host does have a <bind>, so the count of
    // 0 below shows that it was skipped and not merely absent.
    list = nhReadHostConfig(d.root, 10, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->hosts[0].flags, NH_HOST_TLS) << "client lists always want TLS";
    EXPECT_EQ(list->hosts[0].bindCount, 0u) << "client lists read no binds";
    nhFreeHostConfig(list);
    // No room for a host and no configuration node both give null, the same result as a bad value.
    EXPECT_EQ(nhReadHostConfig(d.root, 0, 0), nullptr);
    EXPECT_EQ(nhReadHostConfig(nullptr, 5, 0), nullptr);
}

TEST(NhReadHostConfig, BadValuesFailTheWholeRead) {
    // Covers a port above 65535, a bracket that is not closed, time-outs of 0 and 10801, a
    // negative limit and an unknown access type. In the last case the first host is fine, yet the
    // result is null: a partial list is never returned.
    const char* cases[] = {
        "<host><bind>127.0.0.1:70000</bind></host>",
        "<host><bind>[127.0.0.1:25</bind></host>",
        "<host><timeout>0</timeout></host>",
        "<host><timeout>10801</timeout></host>",
        "<host><clients-limit>-1</clients-limit></host>",
        "<host/><host><acl><addr type=\"maybe\">1.2.3.4</addr></acl></host>",
    };
    for (const char* body : cases) {
        Doc d(body);
        EXPECT_EQ(nhReadHostConfig(d.root, 10, 0), nullptr) << body;
    }
}

// Builds a real TCP connection within one thread. The accepted socket, server, is the one being
// formatted, so its local port is the listener's and its remote port is the client's.
class Connected : public ::testing::Test {
protected:
    int listener = -1, client = -1, server = -1;
    uint16_t serverPort = 0, clientPort = 0;
    void SetUp() override {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one; getsockname then writes it into the
        // same structure, which connect uses as its target.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        serverPort = ntohs(a.sin_port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection from the listener's backlog, so connect returns
        // before accept is called and no second thread is needed.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        server = accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
        // getsockname uses the length as input and output, so it is set to the full size again
        // before the second call.
        len = sizeof a;
        getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
        clientPort = ntohs(a.sin_port);
    }
    void TearDown() override {
        close(server);
        close(client);
        close(listener);
    }
    // The size must not exceed the 256 bytes of out. The text "<fail>" stands for a negative
    // result, so a failed call cannot pass for an empty output.
    std::string format(const char* f, int size = 256, int* length = nullptr) {
        char out[256];
        int n = nhFormatConnection(server, f, size, out);
        if (length) *length = n;
        return n < 0 ? "<fail>" : std::string(out);
    }
};

TEST_F(Connected, EveryConversion) {
    std::string sp = std::to_string(serverPort), cp = std::to_string(clientPort);
    // The name conversions %n and %u are empty when no name is known, while %N and %U fall back to
    // the address. An unknown conversion loses its percent sign and keeps its letter, and a
    // percent sign at the very end is dropped.
    struct {
        const char* format;
        std::string want;
    } cases[] = {
        {"%l", "127.0.0.1"},
        {"%L", "127.0.0.1:" + sp},
        {"%r", "127.0.0.1"},
        {"%R", "127.0.0.1:" + cp},
        {"%o", sp},
        {"%p", cp},
        {"%n", ""},
        {"%N", "127.0.0.1"},
        {"%u", ""},
        {"%U", "127.0.0.1"},
        {"100%% %x", "100% x"},
        {"Client %r -", "Client 127.0.0.1 -"},
        {"%r to %l:%o", "127.0.0.1 to 127.0.0.1:" + sp},
        {"no conversions", "no conversions"},
        {"trailing %", "trailing "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.format), c.want) << "format \"" << c.format << "\"";
}

TEST_F(Connected, CutsToTheBufferButReportsTheFullLength) {
    int n = 0;
    // Eight bytes hold seven characters and the NUL, here "127.0.0". The returned value counts the
    // whole text, as with snprintf: 23 characters plus the digits of the port.
    std::string got = format("%r on %L", 8, &n);
    std::string full = "127.0.0.1 on 127.0.0.1:" + std::to_string(serverPort);
    EXPECT_EQ(got, full.substr(0, 7));
    EXPECT_EQ(n, static_cast<int>(full.size()));
}

// A local socket: the ends have no address, so %l, %r and %N say "local", the
// ports are 0, %L is the socket's name and %R the peer's (an unnamed client).
TEST(NhFormatConnection, LocalSocket) {
    // A new directory guarantees that the socket name is free, since bind fails on a path that
    // already exists.
    char dir[] = "/tmp/nhfmtXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    // The client was never bound to a path, so its end has no name and %R gives an empty text.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    struct {
        const char* format;
        std::string want;
    } cases[] = {
        {"%l|%r|%N|%U", "local|local|local|local"},
        {"%o|%p", "0|0"},
        {"%L", path},
        {"[%R]", "[]"},
        {"[%n%u]", "[]"},
        {"End of session with %r on %L", "End of session with local on " + path},
    };
    for (const auto& c : cases) {
        char out[256];
        int n = nhFormatConnection(server, c.format, sizeof out, out);
        EXPECT_EQ(std::string(out), c.want) << "format \"" << c.format << "\"";
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << "format \"" << c.format << "\"";
    }
    close(server);
    close(client);
    close(listener);
    // Closing a local socket does not remove its file, and rmdir works only on an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(NhFormatConnection, UnconnectedSocketFails) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The starting text "x" shows that a failing call still leaves an empty string in the buffer.
    // The socket has no peer, so there is no connection to describe.
    char out[32] = "x";
    EXPECT_EQ(nhFormatConnection(s, "%r", sizeof out, out), -1);
    EXPECT_STREQ(out, "");
    close(s);
}

// Fills the data slot of the handler tables below; it ignores its arguments and just returns 1.
int echoData(NetSession*, int, char*) { return 1; }

// A module may hand nhListen a local address whose name fills sun_path without a
// NUL: the name ends with the address, the socket file appears under that name and
// is removed when the host goes.
TEST(NhListen, LocalNameFillingTheAddress) {
    ASSERT_EQ(nhInit(), 1);
    char dir[] = "/tmp/nhlistenXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::string name = std::string(dir) + "/";
    // Pads the name to exactly the size of sun_path. On Linux that is 108: the directory and its
    // slash take 20, so 88 letters are added.
    name.append(sizeof sun.sun_path - name.size(), 's');
    ASSERT_EQ(name.size(), sizeof sun.sun_path);
    std::memcpy(sun.sun_path, name.data(), name.size()); // no NUL after it
    Doc d("<host/>");
    NetHostCfgList* list = nhReadHostConfig(d.root, 1, 0);
    ASSERT_NE(list, nullptr);
    // The same object is passed to nhCreateHosts and to nhDestroyHosts. Being static, it outlives
    // the hosts created with it.
    static const NetHandler handler = {0,       {"NHTEST", -1}, 0,       nullptr, nullptr,
                                       nullptr, nullptr,        nullptr, nullptr, echoData,
                                       nullptr, nullptr,        nullptr, nullptr};
    NetHost* host = nullptr;
    ASSERT_EQ(nhCreateHosts(&handler, list, &host), 1);
    // The list is no longer needed once the hosts exist; the host is put to use below, after it
    // has gone.
    nhFreeHostConfig(list);
    // With no NUL in sun_path, only the length passed here tells where the name ends. Reading on
    // to a NUL would run past the structure and give another file name.
    int fd = nhListen(host, reinterpret_cast<sockaddr*>(&sun), sizeof sun, 0, 0);
    EXPECT_GT(fd, 0);
    struct stat st {};
    EXPECT_EQ(stat(name.c_str(), &st), 0) << "socket file " << name;
    nhDestroyHosts(&handler);
    EXPECT_NE(stat(name.c_str(), &st), 0) << "socket file left after the host went";
    // Has work to do only when the check above failed; without it the directory could not be
    // removed.
    unlink(name.c_str());
    rmdir(dir);
    nhDone();
}

/* The IPv4 port a socket is bound to, 0 when it is none. */
uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// The address and port are taken in host byte order, as INADDR_LOOPBACK is defined, and converted
// here. The result is that of nhListen: the listening socket when it is greater than 0.
int listenOn(NetHost* host, uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return nhListen(host, reinterpret_cast<sockaddr*>(&a), sizeof a, 0, 0);
}

TEST(NhListen, ReconfigurationHandsKeptBindsToTheNewHost) {
    ASSERT_EQ(nhInit(), 1);
    static const NetHandler handler = {0,       {"NHTEST", -1}, 0,       nullptr, nullptr,
                                       nullptr, nullptr,        nullptr, nullptr, echoData,
                                       nullptr, nullptr,        nullptr, nullptr};
    Doc d("<host/>");
    // Creates a host from the same empty configuration each time, so the old and the new host
    // differ only in the binds given to them later.
    auto newHost = [&] {
        NetHostCfgList* list = nhReadHostConfig(d.root, 1, 0);
        NetHost* host = nullptr;
        EXPECT_EQ(nhCreateHosts(&handler, list, &host), 1);
        nhFreeHostConfig(list);
        return host;
    };
    NetHost* before = newHost();
    // Port 0 lets the system choose, so the three binds get three different ports. They play the
    // three fates of a bind: taken over unchanged, moved to another address, and dropped.
    int kept = listenOn(before, INADDR_LOOPBACK, 0);
    int moved = listenOn(before, INADDR_LOOPBACK, 0);
    int gone = listenOn(before, INADDR_LOOPBACK, 0);
    ASSERT_GT(kept, 0);
    ASSERT_GT(moved, 0);
    ASSERT_GT(gone, 0);
    // The numbers are read while all three sockets are certainly open; they are needed later, when
    // the old host has been retired.
    uint16_t keptPort = boundPort(kept), movedPort = boundPort(moved), gonePort = boundPort(gone);

    // Parking comes before retiring, so that the listening sockets outlast their host. The connect
    // below depends on it: it succeeds only if kept is still listening while no host exists.
    nhParkListeners();
    nhRetireHosts();
    /* Completed while no host listens: it waits in the parked socket's backlog. */
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(keptPort);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    NetHost* after = newHost();
    struct Case {
        const char* name;
        uint32_t address;
        uint16_t port;
        int wantSocket; /* -1: a new socket */
    } cases[] = {
        {"same address and port: the same socket", INADDR_LOOPBACK, keptPort, kept},
        {"any-address on the port of one address: a new socket", INADDR_ANY, movedPort, -1},
        {"port 0: a new socket", INADDR_LOOPBACK, 0, -1},
    };
    for (const Case& c : cases) {
        // A parked socket is taken over only when address and port both match. The any-address
        // case must still end up on movedPort, although a parked socket held that port until now,
        // and the request for port 0 must not be satisfied with a parked socket.
        int fd = listenOn(after, c.address, c.port);
        EXPECT_GT(fd, 0) << c.name;
        if (c.wantSocket >= 0) {
            EXPECT_EQ(fd, c.wantSocket) << c.name;
        } else {
            // Only kept is compared. The system may reuse the number of a closed socket, so a
            // comparison with moved would prove nothing.
            EXPECT_NE(fd, kept) << c.name;
            // For port 0 the system chooses, so there is no number to expect.
            if (c.port) {
                EXPECT_EQ(boundPort(fd), c.port) << c.name;
            }
        }
    }
    /* The connection of the backlog is there for the new host. */
    int accepted = accept(kept, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << "the waiting connection was lost";
    if (accepted >= 0) close(accepted);
    close(client);

    // By the time this returns, a parked bind that the new host did not claim has to be closed. It
    // comes after the listenOn calls, since the binds to be kept must have been claimed first.
    nhDropOrphanSessions();
    // Only the port of the earlier target changes. Nobody asked for gonePort again, so the
    // connection has to be refused.
    to.sin_port = htons(gonePort);
    int late = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
        << "a bind the new configuration dropped still listens";
    close(late);
    nhDone();
}

} // namespace
