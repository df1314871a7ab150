// Tests of the address lists: host/port, IPv4, mask and range parsing, IPv4 maps
// with first-match lookups, the access-list reader, socket helpers and the
// local-socket name mapping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/config/addrlist.h"
#include "common/config/config.h"

namespace {

namespace fs = std::filesystem;

// Takes the address as it stands in s_addr. Comparing text rather than numbers makes a failed
// check readable. The returned string is built from the local buffer before that goes out of
// scope.
std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = networkOrder;
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

uint32_t address(const char* text) {
    in_addr a{};
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return a.s_addr;
}

fs::path makeTempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string, and the same string then
    // holds the real name. Each caller removes the directory itself.
    std::string pattern = (fs::temp_directory_path() / "tavacl-XXXXXX").string();
    EXPECT_NE(nullptr, mkdtemp(pattern.data()));
    return pattern;
}

TEST(AddrList, ParseHostPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        int error;
    };
    // The two errors part at the port. ERANGE stands for a port that is absent, zero or above
    // 65535, so "host:x" and "host:" fall there too. EINVAL stands for a malformed text, including
    // "host:25x", where a good port is followed by more. A host without a port is accepted with
    // port 0, and the zone after % is not part of the host.
    const Case cases[] = {
        {" mailhost:25 ", true, "mailhost", 25, 0},
        {"[::1]:8080", true, "::1", 8080, 0},
        {"[ fe80::1%eth0 ]:25", true, "fe80::1", 25, 0},
        {"[::1]", true, "::1", 0, 0},
        {"mailhost", true, "mailhost", 0, 0},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535, 0},
        {":110", true, "", 110, 0},
        {"host:0", false, nullptr, 0, ERANGE},
        {"host:70000", false, nullptr, 0, ERANGE},
        {"host:99999999999999999999", false, nullptr, 0, ERANGE},
        {"host:", false, nullptr, 0, ERANGE},
        {"host:x", false, nullptr, 0, ERANGE},
        {"host:25x", false, nullptr, 0, EINVAL},
        {"host 25", false, nullptr, 0, EINVAL},
        {"[::1:25", false, nullptr, 0, EINVAL},
        {"", false, nullptr, 0, EINVAL},
        {"   ", false, nullptr, 0, EINVAL},
    };
    for (const auto& c : cases) {
        // The start values differ from the expected results, so a field that is not written shows
        // up: port 7 would fail the cases that expect 0.
        HostPort hp{"untouched", 9, 7};
        // A value that neither outcome expects. Success has to set errno to 0 and a refusal has to
        // set its own code; leaving errno alone fails both ways.
        errno = 12345;
        int ok = parseHostPort(c.text, &hp);
        EXPECT_EQ(c.ok, ok == 1) << "\"" << c.text << "\"";
        if (c.ok) {
            // The host is a pointer with a length, so the string is built from both; read up to a
            // NUL, "mailhost:25" would bring its port along.
            EXPECT_EQ(std::string(c.host), std::string(hp.host, static_cast<size_t>(hp.hostLength)))
                << "\"" << c.text << "\"";
            EXPECT_EQ(c.port, hp.port) << "\"" << c.text << "\"";
            EXPECT_EQ(0, errno) << "\"" << c.text << "\"";
        } else {
            EXPECT_EQ(c.error, errno) << "\"" << c.text << "\": got errno " << errno;
        }
    }
}

TEST(AddrList, ParseIPv4AndMask) {
    struct Case {
        const char* text;
        bool ok;
        const char* want;
    };
    const Case addresses[] = {
        {"10.0.0.1", true, "10.0.0.1"},
        {"  192.168.1.7\t", true, "192.168.1.7"},
        {"10.1", true, "10.0.0.1"},       // the classic short forms of inet_addr
        {"0x0a.0.0.1", true, "10.0.0.1"}, // hexadecimal part
        {"010.0.0.1", true, "8.0.0.1"},   // octal part
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", false, nullptr}, // cannot be told from failure
        {"256.0.0.1", false, nullptr},
        {"1.2.3.4.5", false, nullptr},
        {"10.0.0.1 10.0.0.2", false, nullptr},
        {"010.010.010.0100", false, nullptr}, // 16 characters
        {"mailhost", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : addresses) {
        // 77 is a marker: a refused text must leave the output as it was. The length -1 passed
        // below asks for the text up to its NUL.
        uint32_t got = 77;
        EXPECT_EQ(c.ok, parseIPv4(-1, c.text, &got) == 1) << "\"" << c.text << "\"";
        if (c.ok) {
            EXPECT_EQ(c.want, dotted(got)) << "\"" << c.text << "\"";
        } else {
            EXPECT_EQ(77u, got) << "\"" << c.text << "\"";
        }
    }
    // A counted text ends where its length says.
    uint32_t got = 0;
    EXPECT_EQ(1, parseIPv4(8, "10.0.0.1/24", &got));
    EXPECT_EQ("10.0.0.1", dotted(got));

    const Case masks[] = {
        {"24", true, "255.255.255.0"},
        {" 8 ", true, "255.0.0.0"},
        {"0", true, "0.0.0.0"},
        {"32", true, "255.255.255.255"},
        {"033", false, nullptr},
        {"33", false, nullptr},
        {"255.255.255.255", true, "255.255.255.255"},
        {"255.255.0.0", true, "255.255.0.0"},
        {"255.255.255.128", true, "255.255.255.128"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.0.255.0", false, nullptr},
        {"0.255.255.255", false, nullptr},
        {"", false, nullptr},
        {"24x", false, nullptr},
    };
    for (const auto& c : masks) {
        uint32_t mask = 77;
        EXPECT_EQ(c.ok, parseNetMask(-1, c.text, &mask) == 1) << "mask \"" << c.text << "\"";
        if (c.ok) {
            EXPECT_EQ(c.want, dotted(mask)) << "mask \"" << c.text << "\"";
        }
    }
}

TEST(AddrList, ParseAddrSpec) {
    struct Case {
        const char* text;
        bool ok;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"192.168.1.7/24", true, "192.168.1.0", "192.168.1.255"},
        {"10.0.0.5/255.255.0.0", true, "10.0.0.0", "10.0.255.255"},
        {"10.0.0.5/32", true, "10.0.0.5", "10.0.0.5"},
        {"10.0.0.5/0", true, "0.0.0.0", "255.255.255.255"},
        {"10.0.0.1-10.0.0.9", true, "10.0.0.1", "10.0.0.9"},
        {" 10.0.0.1 - 10.0.0.1 ", true, "10.0.0.1", "10.0.0.1"},
        {"9.255.255.255-10.0.0.0", true, "9.255.255.255", "10.0.0.0"}, // compared as numbers
        {"10.0.0.9-10.0.0.1", false, nullptr, nullptr},
        {"10.0.0.0/255.0.255.0", false, nullptr, nullptr},
        {"10.0.0.0/", false, nullptr, nullptr},
        {"/24", false, nullptr, nullptr},
        {"10.0.0.1-", false, nullptr, nullptr},
        {"any", true, "0.0.0.0", "255.255.255.255"},
        {" ALL ", true, "0.0.0.0", "255.255.255.255"},
        {"anything", false, nullptr, nullptr},
        {"172.16.0.1", true, "172.16.0.1", "172.16.0.1"},
        {"", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        int family = 0;
        uint32_t first = 1, last = 1;
        EXPECT_EQ(c.ok, parseAddrSpec(-1, c.text, &family, &first, &last) == 1)
            << "\"" << c.text << "\"";
        // What a refused text leaves in the outputs is not part of this check.
        if (!c.ok) continue;
        EXPECT_EQ(TAV_AF_INET, family);
        EXPECT_EQ(c.first, dotted(first)) << "\"" << c.text << "\"";
        EXPECT_EQ(c.last, dotted(last)) << "\"" << c.text << "\"";
    }
}

TEST(AddrList, MapFirstMatchEmptyAndMiss) {
    IpMap map;
    // The two numbers are the answers without a match: 1 while the map holds no range at all, 0
    // once it has ranges but none fits.
    ASSERT_EQ(&map, ipMapInit(&map, 1, 0));
    uint32_t a = address("10.1.2.3");
    EXPECT_EQ(1, ipMapLookup(&map, TAV_AF_INET, &a)) << "empty map gives the empty value";
    uint32_t first = address("10.0.0.0"), last = address("10.255.255.255");
    ASSERT_EQ(1, ipMapAdd(&map, TAV_AF_INET, &first, &last, ACL_DENY));
    first = address("10.1.0.0");
    last = address("10.1.255.255");
    ASSERT_EQ(1, ipMapAdd(&map, TAV_AF_INET, &first, &last, ACL_PERMIT));
    // Neither refused add may leave a trace, which the count of 2 below confirms.
    EXPECT_EQ(0, ipMapAdd(&map, TAV_AF_INET6, &first, &last, ACL_PERMIT)) << "IPv4 ranges only";
    EXPECT_EQ(0, ipMapAdd(&map, TAV_AF_INET, &last, &first, ACL_PERMIT)) << "last below first";
    EXPECT_EQ(2u, map.count);
    // htonl turns the stored bound back into network order, the form address() returns. In host
    // order the bounds compare as plain numbers.
    EXPECT_EQ(address("10.0.0.0"), htonl(map.ranges[0].first)) << "ranges are kept in host order";

    EXPECT_EQ(ACL_DENY, ipMapLookup(&map, TAV_AF_INET, &a)) << "first match decides";
    uint32_t other = address("192.0.2.1");
    EXPECT_EQ(0, ipMapLookup(&map, TAV_AF_INET, &other)) << "no match gives the miss value";
    EXPECT_EQ(0, ipMapLookup(&map, TAV_AF_INET6, &a));
    EXPECT_EQ(0, ipMapLookup(&map, AF_INET6, &a));
    EXPECT_EQ(ACL_DENY, ipMapLookup(&map, AF_INET, &a)) << "the platform's AF_INET is IPv4 too";

    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address("10.1.9.9");
    EXPECT_EQ(ACL_DENY, ipMapCheckPeer(&map, reinterpret_cast<sockaddr*>(&in)));
    // A local peer has no address to look up and gets -1, distinct from the verdicts of the
    // ranges. An IPv6 peer gets the ordinary miss value.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(-1, ipMapCheckPeer(&map, reinterpret_cast<sockaddr*>(&un)));
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(0, ipMapCheckPeer(&map, reinterpret_cast<sockaddr*>(&in6)));

    ipMapFree(&map);
    // A freed map is back to no ranges and a null pointer.
    EXPECT_EQ(0u, map.count);
    EXPECT_EQ(nullptr, map.ranges);
}

// Follows the capacity while ranges are added one by one, then checks that trimming the storage
// keeps every value with its range.
TEST(AddrList, MapGrowsAndTrims) {
    IpMap map;
    ipMapInit(&map, 1, -5);
    for (uint32_t i = 0; i < 200; ++i) {
        uint32_t one = htonl(0x0A000000u + i * 2);
        ASSERT_EQ(1, ipMapAdd(&map, TAV_AF_INET, &one, nullptr, static_cast<int32_t>(i)));
        if (i == 0) {
            EXPECT_EQ(64u, map.capacity);
        }
    }
    // 200 entries do not fit into three blocks of 64, which hold 192, so the capacity is 256.
    // Doubling from 64 would give the same number; this check does not tell the two apart.
    EXPECT_EQ(256u, map.capacity);
    // A call without a first address adds nothing and cuts the capacity down to the count.
    ASSERT_EQ(1, ipMapAdd(&map, 0, nullptr, nullptr, 0));
    EXPECT_EQ(200u, map.capacity);
    uint32_t probe = htonl(0x0A000000u + 2 * 150);
    EXPECT_EQ(150, ipMapLookup(&map, TAV_AF_INET, &probe));
    probe = htonl(0x0A000000u + 2 * 150 + 1);
    EXPECT_EQ(-5, ipMapLookup(&map, TAV_AF_INET, &probe));
    ipMapFree(&map);
}

// Gives each test a directory for its acl.xml, an empty map and a record of the messages reported
// while the list is read.
class AclTest : public ::testing::Test {
protected:
    // Static because the sink is a plain function pointer and has no object to reach. The tests
    // therefore share the vector, and SetUp has to empty it.
    static std::vector<std::string> messages;
    // Puts the level before the text, so one string comparison covers both, as in "0 <path>:4
    // <addr>, ...".
    static void sink(unsigned level, const char* text) {
        messages.push_back(std::to_string(level) + " " + text);
    }
    void SetUp() override {
        dir_ = makeTempDir();
        messages.clear();
        cfgSetSink(sink);
        ipMapInit(&map_, 1, 0);
    }
    void TearDown() override {
        // The sink is taken out before the cleanup, so nothing after this point is recorded.
        cfgSetSink(nullptr);
        ipMapFree(&map_);
        if (doc_ != nullptr) cfgFree(doc_);
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    xmlNodePtr acl(const std::string& body) {
        std::string path = (dir_ / "acl.xml").string();
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before cfgLoad opens it.
        std::ofstream(path) << "<host>\n<acl>\n" << body << "</acl>\n</host>\n";
        xmlNodePtr root = nullptr;
        doc_ = cfgLoad(path.c_str(), "host", &root);
        return cfgChild(root, "acl");
    }
    int32_t check(const char* text) {
        uint32_t a = address(text);
        return ipMapLookup(&map_, TAV_AF_INET, &a);
    }
    fs::path dir_;
    xmlDocPtr doc_ = nullptr;
    IpMap map_;
};
std::vector<std::string> AclTest::messages;

TEST_F(AclTest, FirstMatchDecides) {
    // The types are written with odd case and blanks on purpose; all of them must be understood.
    // The /16 lies wholly inside the /8 before it, so its permit can never take effect.
    ASSERT_EQ(1, aclRead(acl("<addr type=\"deny\">10.0.0.0/8</addr>\n"
                             "<addr type=\" PERMIT \">10.1.0.0/16</addr>\n"
                             "<addr type=\"permit\"></addr>\n"
                             "<addr type=\"Permit\">192.168.1.1-192.168.1.9</addr>\n"),
                         &map_));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(3u, map_.count) << "three ranges, the empty addr passed over";
    EXPECT_EQ(map_.count, map_.capacity) << "storage trimmed";
    const struct {
        const char* peer;
        int32_t want;
    } cases[] = {
        {"10.1.2.3", ACL_DENY}, {"10.200.0.1", ACL_DENY}, {"192.168.1.5", ACL_PERMIT},
        {"192.168.1.10", 0},    {"8.8.8.8", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, check(c.peer)) << c.peer;
}

TEST_F(AclTest, BadEntriesFailTheWholeList) {
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {"<addr type=\"permit\">10.0.0.1</addr>\n<addr>10.0.0.0/8</addr>\n",
         ":4 <addr>, Unknown value for 'type': "},
        {"<addr type=\"permit\">10.0.0.1</addr>\n<addr type=\"allow\">10.0.0.0/8</addr>\n",
         ":4 <addr>, Unknown value for 'type': allow"},
        {"<addr type=\"deny\">10.0.0.9-10.0.0.1</addr>\n",
         ":3 <addr>, Invalid address, network address, or address range"},
        {"<addr type=\"deny\">mail.example.com</addr>\n",
         ":3 <addr>, Invalid address, network address, or address range"},
    };
    for (const auto& c : cases) {
        // Every case starts afresh: old messages would spoil the count of one, and the old
        // document must be freed before acl() overwrites doc_.
        messages.clear();
        ipMapFree(&map_);
        ipMapInit(&map_, 1, 0);
        if (doc_ != nullptr) cfgFree(doc_);
        doc_ = nullptr;
        EXPECT_EQ(0, aclRead(acl(c.body), &map_)) << c.body;
        ASSERT_EQ(1u, messages.size()) << c.body;
        // The leading 0 is the level that sink() put before the text.
        std::string want = std::string("0 ") + (dir_ / "acl.xml").string() + c.message;
        EXPECT_EQ(want, messages[0]);
        EXPECT_EQ(0u, map_.count) << "nothing of a refused list stays: " << c.body;
    }
    EXPECT_EQ(0, aclRead(nullptr, &map_)) << "a missing element fails";
}

TEST_F(AclTest, PresentButEmptyListAdmitsEveryone) {
    // The element exists but has no entries, which succeeds, unlike the null element in the test
    // before. The map stays empty and so answers with its empty value, 1.
    ASSERT_EQ(1, aclRead(acl(""), &map_));
    EXPECT_EQ(0u, map_.count);
    EXPECT_EQ(1, check("10.1.2.3"));
    uint32_t a = address("10.1.2.3");
    EXPECT_EQ(1, ipMapLookup(&map_, TAV_AF_INET6, &a)) << "empty value for any family";
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The local-socket verdict is -1, which a host treats as admitted; an empty list
    // admits the same.
    EXPECT_EQ(-1, ipMapCheckPeer(&map_, reinterpret_cast<sockaddr*>(&un)));
}

TEST(AddrList, SockPeerIsSelf) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_EQ(1, sockPeerIsSelf(pair[0])) << "a local socket is always our own";
    EXPECT_EQ(1, sockClose(pair[0]));
    EXPECT_EQ(1, sockClose(pair[1]));
    // No descriptor has been opened since the first close, so the number cannot have been reused
    // and the second close must fail.
    EXPECT_EQ(0, sockClose(pair[1])) << "closing twice fails";

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at));
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof at;
    // The port was left at 0 for the system to choose. Reading the address back puts the real port
    // into at, which the clients connect to.
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length));

    const struct {
        const char* from;
        int want;
    } cases[] = {{"127.0.0.1", 1}, {"127.0.0.2", 0}};
    for (const auto& c : cases) {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = address(c.from);
        // Binding the client fixes its source address; otherwise the system would pick one and the
        // second case would not be tested.
        ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from));
        // connect can finish before accept is called, because the system completes the connection
        // in the listen queue. One thread is therefore enough.
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at));
        int served = accept(listener, nullptr, nullptr);
        ASSERT_GE(served, 0);
        EXPECT_EQ(c.want, sockPeerIsSelf(served)) << "peer " << c.from;
        sockClose(served);
        sockClose(client);
    }
    sockClose(listener);
    EXPECT_EQ(0, sockPeerIsSelf(-1));
    // A pipe end is an open descriptor but no socket, a different failure from the invalid -1
    // above.
    int pipes[2];
    ASSERT_EQ(0, pipe(pipes));
    EXPECT_EQ(0, sockPeerIsSelf(pipes[0])) << "not a socket";
    close(pipes[0]);
    close(pipes[1]);
}

TEST(AddrList, LocalSockAddr) {
    fs::path dir = makeTempDir();
    // The variable overrides the default directory, so the expected paths are known.
    ASSERT_EQ(0, setenv("TAVELIN_SOCKET_DIR", dir.c_str(), 1));
    EXPECT_EQ(dir.string(), localSockDir());
    const std::string d = dir.string() + "/";
    // One character too long for a name. The last case uses 99 of them, which is accepted only
    // when directory and name together stay below 108 characters.
    const std::string longName(100, 'n');
    // A leading socket component is dropped whatever its case and slashes, but only as a whole
    // one: "socketry\a" keeps it, and "socket" alone is a name. Other backslashes become slashes,
    // so deeper names are possible. Empty, "." and ".." components are refused, which keeps the
    // result inside the directory.
    const struct {
        std::string name;
        bool ok;
        std::string want;
    } cases[] = {
        {"\\socket\\tvp", true, d + "tvp"},
        {"/socket/tvp", true, d + "tvp"},
        {" \t\\\\SOCKET/tvp", true, d + "tvp"},
        {"tvp", true, d + "tvp"},
        {"socket", true, d + "socket"},
        {"socketry\\a", true, d + "socketry/a"},
        {"\\socket\\mail\\tvp", true, d + "mail/tvp"},
        {"\\socket\\", false, ""},
        {"", false, ""},
        {"\\/ ", false, ""},
        {"\\socket\\..\\etc\\x", false, ""},
        {"\\socket\\a\\..\\..\\x", false, ""},
        {"\\socket\\.\\x", false, ""},
        {"\\socket\\a\\\\x", false, ""},
        {"\\socket\\a\\", false, ""},
        {longName, false, ""},
        {longName.substr(1), d.size() + 99 < 108, d + longName.substr(1)},
    };
    for (const auto& c : cases) {
        sockaddr_un out;
        // Filling the structure with z shows a family that was not set or a path that was not
        // terminated.
        std::memset(&out, 'z', sizeof out);
        int ok = localSockAddr(c.name.c_str(), &out);
        EXPECT_EQ(c.ok, ok == 1) << "\"" << c.name << "\"";
        // The path is read only after a call that succeeded; otherwise it may hold nothing but the
        // filler.
        if (c.ok && ok) {
            EXPECT_EQ(AF_UNIX, out.sun_family);
            EXPECT_EQ(c.want, out.sun_path) << "\"" << c.name << "\"";
        }
    }

    // The full path must fit sun_path (107 characters and the NUL).
    ASSERT_EQ(0, setenv("TAVELIN_SOCKET_DIR", (dir / "x").c_str(), 1));
    const std::string prefix = dir.string() + "/x/";
    sockaddr_un out;
    // Fills the path to exactly 107 characters: with a prefix of 21 the name has 86. One more
    // character makes 108 and leaves no room for the NUL.
    std::string fits(107 - prefix.size(), 'f');
    // With a short prefix the name itself would reach 100 characters and be refused for that
    // reason, so the path limit is tested only below it.
    if (fits.size() < 100) {
        ASSERT_EQ(1, localSockAddr(fits.c_str(), &out)) << fits.size();
        EXPECT_EQ(107u, std::strlen(out.sun_path));
        std::string over = fits + "g";
        if (over.size() < 100) {
            EXPECT_EQ(0, localSockAddr(over.c_str(), &out)) << "108 characters";
        }
    }
    // The environment belongs to the whole process; left set, the variable would reach the tests
    // that run later.
    unsetenv("TAVELIN_SOCKET_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A local listener replaces a stale socket file but never a live one, gets the mode
// asked for, and leaves no file behind when it fails after binding.
TEST(AddrList, SockListenLocal) {
    fs::path dir = makeTempDir();
    // The zeroed structure supplies the NUL after the path, which the memcpy below does not copy.
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::string path = (dir / "web.sock").string();
    std::memcpy(sun.sun_path, path.c_str(), path.size());
    const auto* sa = reinterpret_cast<const sockaddr*>(&sun);
    struct stat st;

    int step = 0;
    int live = sockListen(sa, sizeof sun, 16, 0660, &step);
    ASSERT_GE(live, 0) << std::strerror(errno);
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Compared exactly, so a mode merely narrowed by the process's umask would not pass.
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(O_NONBLOCK, fcntl(live, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(FD_CLOEXEC, fcntl(live, F_GETFD) & FD_CLOEXEC);

    // Someone listens there: refused, and the live socket keeps its file.
    EXPECT_EQ(-1, sockListen(sa, sizeof sun, 16, 0, &step));
    // errno has to be that of the failed bind still, whatever sockListen did afterwards to clean
    // up. step names the call that failed.
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ(SOCK_STEP_BIND, step);
    EXPECT_EQ(0, stat(path.c_str(), &st));

    // The listener is gone but its file stayed (a crash): replaced.
    sockClose(live);
    // Closing a local socket does not remove its file, which is just the state a crash leaves.
    ASSERT_EQ(0, stat(path.c_str(), &st));
    int again = sockListen(sa, sizeof sun, 16, 0, &step);
    EXPECT_GE(again, 0) << std::strerror(errno);
    sockClose(again);
    // The path must be free again: further down a regular file is created under the same name,
    // which cannot be done over a socket file.
    unlink(path.c_str());

    // A name that fills sun_path without a NUL is read within the address.
    sockaddr_un full{};
    full.sun_family = AF_UNIX;
    std::string name = dir.string() + "/";
    // The name takes up every byte of sun_path, leaving none for a NUL. The copy in name has its
    // own, so stat can check that no character was lost.
    name += std::string(sizeof full.sun_path - name.size(), 'f');
    std::memcpy(full.sun_path, name.data(), sizeof full.sun_path);
    int fd = sockListen(reinterpret_cast<sockaddr*>(&full), sizeof full, 4, 0, &step);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(0, stat(name.c_str(), &st)) << "socket file under the full name";
    sockClose(fd);
    unlink(name.c_str());

    // A regular file in the way is not a stale socket: refused, left alone.
    std::ofstream(path) << "data";
    EXPECT_EQ(-1, sockListen(sa, sizeof sun, 16, 0, &step));
    EXPECT_EQ(SOCK_STEP_BIND, step);
    EXPECT_EQ(0, stat(path.c_str(), &st));
    // Still a regular file: it was neither removed nor replaced by a socket.
    EXPECT_TRUE(S_ISREG(st.st_mode));

    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(AddrList, SockListenTcp) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int step = 0;
    int fd = sockListen(reinterpret_cast<sockaddr*>(&sin), sizeof sin, 16, 0, &step);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    socklen_t length = sizeof sin;
    // sin now holds the port the system chose, so the second sockListen below asks for the very
    // same one.
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length));
    int reuse = 0;
    socklen_t size = sizeof reuse;
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
    // The option lets a restarted server bind while old connections linger. It does not allow a
    // second listener on a port in use, as the next check shows.
    EXPECT_NE(0, reuse);
    // The same port again: the bind step fails.
    EXPECT_EQ(-1, sockListen(reinterpret_cast<sockaddr*>(&sin), sizeof sin, 16, 0, &step));
    EXPECT_EQ(SOCK_STEP_BIND, step);
    sockClose(fd);

    // A bare sockaddr marked as IPv6 must be refused at the create step, before any bind.
    sockaddr bad{};
    bad.sa_family = AF_INET6;
    EXPECT_EQ(-1, sockListen(&bad, sizeof bad, 16, 0, &step));
    EXPECT_EQ(SOCK_STEP_CREATE, step);
}

// Runs checks in a child process as an ordinary user (nobody when the test runs as
// root), since the default directory is chosen and checked by the effective user.
int runAsUser(const fs::path& home, const std::function<int()>& body) {
    // The child keeps changes of user and environment away from the test process. Its result comes
    // back as the exit status, so body returns a number for each check instead of using test
    // assertions.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            // The order matters: the directory is handed over while still root, and the group is
            // changed before the user, because afterwards the right to do so is gone.
            if (chown(home.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(90);
        }
        // _exit skips the exit handlers and does not flush output buffers inherited from the
        // parent, which would print their content twice.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 means that the child did not exit normally, 90 that changing the user failed; the other
    // numbers come from body.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(AddrList, DefaultSocketDirIsPrivateAndOurs) {
    fs::path home = makeTempDir();
    int result = runAsUser(home, [&]() -> int {
        unsetenv("TAVELIN_SOCKET_DIR");
        setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        const char* dir = localSockDir();
        // The runtime directory starts out empty, so localSockDir itself has to create the
        // subdirectory.
        std::string want = (home / "tavelin").string();
        if (dir == nullptr || want != dir) return 1;
        struct stat st;
        // lstat does not follow links, so this proves a real directory, open to its owner alone.
        if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return 2;
        sockaddr_un out;
        if (localSockAddr("\\socket\\tvp", &out) != 1 || want + "/tvp" != out.sun_path) return 3;
        // Writable by others: refused.
        if (chmod(dir, 0777) != 0 || localSockDir() != nullptr) return 4;
        // Building an address has to fail along with the directory check, not fall back to the
        // unsuitable path.
        if (localSockAddr("\\socket\\tvp", &out) != 0) return 5;
        // A symbolic link in place of the directory: refused.
        fs::path other = home / "real";
        fs::path link = home / "link";
        if (mkdir(other.c_str(), 0700) != 0 || mkdir(link.c_str(), 0700) != 0) return 6;
        fs::path linkedRuntime = home / "rt";
        // The link's target is a directory of the same user with mode 0700, so only the link
        // itself can be the reason for the refusal.
        if (mkdir(linkedRuntime.c_str(), 0700) != 0 ||
            symlink(other.c_str(), (linkedRuntime / "tavelin").c_str()) != 0)
            return 7;
        setenv("XDG_RUNTIME_DIR", linkedRuntime.c_str(), 1);
        if (localSockDir() != nullptr) return 8;
        return 0;
    });
    EXPECT_EQ(0, result) << "failed check number " << result;
    std::error_code ec;
    fs::remove_all(home, ec);
}

} // namespace
