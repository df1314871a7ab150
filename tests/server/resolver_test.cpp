// The resolver front: the system's resolver files and hosts file in a temporary
// $ETC, settings from the configuration, the record lists of dnsResolve and
// dnsReverse, and the IDNA buffer contract. A name server in a thread of the test
// answers what reaches the network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/dns/resolver.h"
#include "tests/common/dnswire.h"

namespace {

using namespace dnswire;

// Answers PTR queries with "ptr.test", A queries for "www.a.test" and "both.test"
// with 192.0.2.80, anything else with NXDOMAIN.
std::optional<Bytes> fixture(const Query& q) {
    Message m = answerTo(q);
    // Type 12 is PTR and type 1 is A. The type is checked along with the name, so an AAAA query
    // for both.test gets NXDOMAIN.
    if (q.type == 12) {
        m.answers = {record(name(q.name), 12, 60, name("ptr.test"))};
        return m.bytes();
    }
    if (q.type == 1 && (q.name == "www.a.test" || q.name == "both.test")) {
        m.answers = {record(name(q.name), 1, 60, addr(192, 0, 2, 80))};
        return m.bytes();
    }
    return answerTo(q, 3).bytes();
}

// Gives every test a directory and a name server of its own. The environment is set before
// dnsInit, so a USE_HOSTS_FIRST or ETC from the caller's shell has no effect.
class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/resolver-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("ETC", dir_.c_str(), 1);
        unsetenv("USE_HOSTS_FIRST");
        dnsInit();
    }
    void TearDown() override {
        // The resolver is shut down before the directory it reads from is deleted.
        dnsDone();
        unsetenv("ETC");
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& file, const std::string& text) {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement.
        std::ofstream(dir_ + "/" + file) << text;
    }
    // A file that does not exist is no error here, so a test may remove one it never wrote.
    void remove(const std::string& file) { std::filesystem::remove(dir_ + "/" + file); }
    // The addresses of a lookup as texts.
    static std::vector<std::string> resolve(const char* name, int family = 2) {
        char buffer[1024];
        int size = sizeof buffer;
        std::vector<std::string> out;
        // The records lie in the local buffer and end with this call, which is why their addresses
        // are returned as strings. Family 2 asks for IPv4 and 24 for IPv6.
        for (AddrRecord* r = dnsResolve(name, family, &size, buffer); r; r = r->next) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(r->family == TAV_AF_INET6 ? AF_INET6 : AF_INET, r->address, text,
                      sizeof text);
            out.push_back(text);
        }
        return out;
    }
    std::string dir_;
    // As a member, the server starts before SetUp and stops after TearDown, so it is still there
    // while dnsDone runs.
    TestNameServer server_{fixture};
};

TEST_F(Resolver, ResolverFiles) {
    struct Step {
        const char* what;
        const char* resolv2; // none: no such file
        const char* resolv;
        std::vector<std::string> servers;
        std::vector<std::string> domains;
    } steps[] = {
        {"RESOLV2 first",
         "nameserver 10.0.0.1\nsearch A.test b.test\ndomain c.test\n",
         "nameserver 10.0.0.2\n",
         {"10.0.0.1:53"},
         {"a.test", "b.test", "c.test"}},
        {"short lines and other words",
         "ns 1.2\nnameserver 10.0.0.3:5300\n  # nameserver 10.0.0.9\noptions rotate\n",
         nullptr,
         {"10.0.0.3:5300"},
         {}},
        {"RESOLV when RESOLV2 is missing",
         nullptr,
         "domain d.test\nnameserver 10.0.0.4\nnameserver 10.0.0.5\n",
         {"10.0.0.4:53", "10.0.0.5:53"},
         {"d.test"}},
        {"RESOLV when RESOLV2 has no IPv4 server",
         "nameserver ::1\ndomain e.test\n",
         "nameserver 10.0.0.6\n",
         {"10.0.0.6:53"},
         {}},
        {"neither names a server: the settings stay",
         "domain f.test\n",
         "nameserver fe80::1\n",
         {"10.0.0.6:53"},
         {}},
    };
    for (const auto& t : steps) {
        t.resolv2 ? write("RESOLV2", t.resolv2) : remove("RESOLV2");
        t.resolv ? write("RESOLV", t.resolv) : remove("RESOLV");
        // Null selects the system files and has them read at once, so the loop need not wait
        // between steps.
        dnsSetServers(nullptr);
        DnsSettings s = dnsTestSettings();
        EXPECT_TRUE(s.systemFiles) << t.what;
        std::vector<std::string> servers;
        for (const sockaddr_in& a : s.servers) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            servers.push_back(std::string(text) + ":" + std::to_string(ntohs(a.sin_port)));
        }
        EXPECT_EQ(servers, t.servers) << t.what;
        EXPECT_EQ(s.domains, t.domains) << t.what;
    }
}

TEST_F(Resolver, ChangedFilesArePickedUpByTheNextLookup) {
    // Nothing is expected to answer on this port, so the lookup has to fall back to the hosts
    // file.
    write("RESOLV2", "nameserver 127.0.0.1:1\n");
    write("hosts", "192.0.2.1 old.test\n");
    EXPECT_EQ(resolve("old.test"), std::vector<std::string>{"192.0.2.1"})
        << "no server answers: the hosts file";
    write("RESOLV2", "nameserver " + server_.text() + "\nsearch a.test\n");
    write("hosts", "192.0.2.2 new.test\n");
    sleep(1); // the files are looked at once a second at most
    // The extra tenth of a second puts the next lookup clearly past the one-second limit.
    usleep(100000);
    EXPECT_EQ(resolve("www"), std::vector<std::string>{"192.0.2.80"});
    EXPECT_EQ(resolve("new.test"), std::vector<std::string>{"192.0.2.2"});
    // The server denies the name and the new hosts file lacks it, so the address found earlier
    // must not linger.
    EXPECT_EQ(resolve("old.test"), std::vector<std::string>{});
}

TEST_F(Resolver, ConfiguredSettings) {
    auto* list = new NsServerList;
    ASSERT_EQ(nsAddServer(list, server_.text().c_str()), 1);
    // The list is handed over here; the test does not delete it afterwards.
    dnsSetServers(list);
    // The names are separated by NULs, and the literal's own NUL after the last one ends the
    // block. Each is turned into its ASCII form and loses a trailing dot, while "bad..name" is
    // dropped for its empty label. The literal is split because the "c" of "cher" would otherwise
    // be read as part of the hex escape.
    dnsSetDomains("B\xc3\xbc"
                  "cher.test\0bad..name\0x.test.\0");
    DnsSettings s = dnsTestSettings();
    EXPECT_FALSE(s.systemFiles);
    EXPECT_EQ(s.domains, (std::vector<std::string>{"xn--bcher-kva.test", "x.test"}));
    char* block = dnsGetDomains();
    ASSERT_NE(block, nullptr);
    // 18 + 1 bytes, then 6 + 1, and the NUL that ends the block: 27.
    EXPECT_EQ(std::memcmp(block, "xn--bcher-kva.test\0x.test\0", 27), 0);
    free(block);
    dnsSetDomains(nullptr);
    EXPECT_EQ(dnsGetDomains(), nullptr);

    // Mode 2 turns hosts first on; 1 and an unknown 7 leave it off. Mode 0 leaves the choice to
    // the environment, where "1" counts as yes and "yes" does not.
    struct Case {
        int mode;
        const char* env;
        bool want;
    } modes[] = {{2, nullptr, true}, {1, nullptr, false}, {7, nullptr, false},
                 {0, "1", true},     {0, "yes", false},   {0, nullptr, false}};
    for (const auto& t : modes) {
        t.env ? setenv("USE_HOSTS_FIRST", t.env, 1) : unsetenv("USE_HOSTS_FIRST");
        dnsSetUseHostsFirst(t.mode);
        EXPECT_EQ(dnsTestSettings().hostsFirst, t.want) << t.mode << " " << (t.env ? t.env : "-");
    }
    unsetenv("USE_HOSTS_FIRST");
}

TEST_F(Resolver, HostsFileAndHostsFirst) {
    auto* list = new NsServerList;
    ASSERT_EQ(nsAddServer(list, server_.text().c_str()), 1);
    dnsSetServers(list);
    // The hosts file and the server give different addresses for both.test, so the result shows
    // which of them was used.
    write("hosts", "192.0.2.5 both.test\n2001:db8::5 both.test v6only.test\n");
    dnsSetUseHostsFirst(1);
    EXPECT_EQ(resolve("both.test"), std::vector<std::string>{"192.0.2.80"}) << "name servers first";
    // The server answers NXDOMAIN, and the hosts file is still asked after that.
    EXPECT_EQ(resolve("v6only.test", 24), std::vector<std::string>{"2001:db8::5"});
    EXPECT_EQ(resolve("v6only.test", 2), std::vector<std::string>{});
    // The query count is taken before the switch, so that the last check can prove that the
    // lookups in between stayed local.
    int before = server_.queries();
    dnsSetUseHostsFirst(2);
    EXPECT_EQ(resolve("both.test"), std::vector<std::string>{"192.0.2.5"});
    EXPECT_EQ(resolve("both.test", 24), std::vector<std::string>{"2001:db8::5"});
    EXPECT_EQ(server_.queries(), before) << "hosts first: no query";
}

TEST_F(Resolver, RecordListsAndSizes) {
    char buffer[64];
    int size = sizeof buffer;
    AddrRecord* r = dnsResolve("192.0.2.1", 0, &size, buffer);
    ASSERT_EQ(static_cast<void*>(r), static_cast<void*>(buffer));
    EXPECT_EQ(size, 19);
    EXPECT_EQ(r->family, static_cast<uint32_t>(TAV_AF_INET));
    EXPECT_EQ(r->next, nullptr);
    EXPECT_EQ(std::memcmp(r->address, "\xc0\x00\x02\x01", 4), 0);

    // The size comes back as the space needed, even when the buffer is too small: 18 bytes fail
    // and report 19. It is 0 when there is nothing to return. An IPv6 record takes 12 bytes more
    // than an IPv4 one, the difference between the addresses.
    struct Case {
        const char* name;
        int family;
        int size;
        bool found;
        int needed;
    } cases[] = {
        {"192.0.2.1", 2, 19, true, 19},
        {"192.0.2.1", 2, 18, false, 19},
        {"2001:db8::1", 24, 31, true, 31},
        {"2001:db8::1", AF_INET6, 64, true, 31},
        {"", 2, 64, false, 0},
        {"192.0.2.1", 7, 64, false, 0},
        {"1", 2, 64, false, 0}, // not a dotted quad, and no server answers
    };
    for (const auto& t : cases) {
        // The call overwrites the size, so it is set anew for each case.
        size = t.size;
        AddrRecord* got = dnsResolve(t.name, t.family, &size, buffer);
        EXPECT_EQ(got != nullptr, t.found) << t.name << " " << t.size;
        EXPECT_EQ(size, t.needed) << t.name << " " << t.size;
    }
    EXPECT_EQ(dnsResolve("x", 2, nullptr, buffer), nullptr);
}

TEST_F(Resolver, ReverseNames) {
    auto* list = new NsServerList;
    ASSERT_EQ(nsAddServer(list, server_.text().c_str()), 1);
    dnsSetServers(list);
    uint8_t v4[4] = {192, 0, 2, 1};
    char buffer[256];
    int size = sizeof buffer;
    NameRecord* r = dnsReverse(TAV_AF_INET, v4, &size, buffer);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "ptr.test");
    EXPECT_EQ(size, 8 + 12);
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6[15] = 0xab;
    size = sizeof buffer;
    ASSERT_NE(dnsReverse(TAV_AF_INET6, v6, &size, buffer), nullptr);
    std::vector<Query> asked = server_.received();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].name, "1.2.0.192.in-addr.arpa");
    // The address is spelled in hex digits from the last to the first, so 0xab gives "b.a.". Of
    // the 32 digits, 2 come from that byte and 8 from 2001:0db8, which leaves 22 zeros.
    EXPECT_EQ(
        asked[1].name, "b.a." + [] {
            std::string s;
            for (int i = 0; i < 22; i++)
                s += "0.";
            return s;
        }() + "8.b.d.0.1.0.0.2.ip6.arpa");
    size = sizeof buffer;
    // An unknown family reports size 0, unlike a buffer that is too small, where the size tells
    // how much is needed.
    EXPECT_EQ(dnsReverse(5, v4, &size, buffer), nullptr);
    EXPECT_EQ(size, 0);
    size = 10;
    EXPECT_EQ(dnsReverse(TAV_AF_INET, v4, &size, buffer), nullptr) << "nothing fits";
    EXPECT_EQ(size, 20);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    std::memcpy(&peer.sin_addr, v4, 4);
    char name[64];
    EXPECT_EQ(dnsNameOfAddress(reinterpret_cast<sockaddr*>(&peer), 0, sizeof name, name), 8);
    EXPECT_STREQ(name, "ptr.test");
    // The result is the full length even when the name is cut: 5 bytes hold "ptr." and the NUL.
    EXPECT_EQ(dnsNameOfAddress(reinterpret_cast<sockaddr*>(&peer), 1, 5, name), 8);
    EXPECT_STREQ(name, "ptr.");
}

TEST(ResolverIdna, BufferContract) {
    // The return value is the length without the NUL, and the text is stored only if both fit: 18
    // characters need a size of 19. Size 0 with no buffer just asks for the length. A length of -1
    // means the name ends at its NUL, while 4 takes only "mail". Invalid, empty and null names
    // give -1.
    struct Case {
        const char* name;
        int length;
        int size;
        int want;
        const char* text; // stored text when want < size
    } cases[] = {
        {"B\xc3\x9c"
         "cher.test",
         -1, 64, 18, "xn--bcher-kva.test"},
        {"B\xc3\x9c"
         "cher.test",
         -1, 19, 18, "xn--bcher-kva.test"},
        {"B\xc3\x9c"
         "cher.test",
         -1, 18, 18, nullptr},
        {"B\xc3\x9c"
         "cher.test",
         -1, 0, 18, nullptr},
        {"mail.example.org", 4, 64, 4, "mail"},
        {"a..b", -1, 64, -1, nullptr},
        {"", -1, 64, -1, nullptr},
        {nullptr, -1, 64, -1, nullptr},
    };
    for (const auto& t : cases) {
        char buffer[64];
        // The buffer starts without any NUL, so the one that ends the text must come from the
        // call.
        std::memset(buffer, 'x', sizeof buffer);
        int got = dnsToAscii(t.length, t.name, t.size, t.size ? buffer : nullptr);
        EXPECT_EQ(got, t.want) << (t.name ? t.name : "(none)") << " " << t.size;
        if (t.text) {
            EXPECT_STREQ(buffer, t.text);
        }
    }
    char* dup = dnsToUnicodeDup(-1, "xn--fa-hia.de");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "fa\xc3\x9f.de");
    // The duplicate belongs to the caller and is released with free.
    free(dup);
    // Six labels of fifteen CJK characters: 136 ASCII characters, 280 bytes of UTF-8.
    std::string ascii;
    for (int i = 0; i < 6; i++)
        ascii += "xn--fiqaaaaaaaaaaaaaa.";
    ascii += "test";
    dup = dnsToUnicodeDup(-1, ascii.c_str());
    ASSERT_NE(dup, nullptr) << "longer than the first buffer";
    // Each label is 15 characters of 3 bytes plus a dot, 46 in all, and "test" adds 4.
    EXPECT_EQ(std::strlen(dup), 6u * 46 + 4);
    free(dup);
}

} // namespace
