// The name server client against a name server in a thread of the test: lifetimes
// on a clock the test moves, negative answers, CNAME aliases, the cache limit, and
// lookups from many threads at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/dns/nameserver.h"
#include "tests/common/dnswire.h"

namespace {

using namespace dnswire;

// Answers "a<N>.test" with 10.0.x.y from N, "alias.test" with a CNAME (TTL 30) to
// "target.test" (TTL 300), "nodata.test" without records and anything else with
// NXDOMAIN; every answer of an A query lives 60 seconds.
std::optional<Bytes> fixture(const Query& q) {
    // This name also starts with 'a', so it has to be handled before the numbered names, where
    // stoul would throw on "lias.test". Both records travel in one answer, which lets a test check
    // that the target is cached along with the alias.
    if (q.name == "alias.test") {
        Message m = answerTo(q);
        m.answers = {record(name("alias.test"), 5, 30, name("target.test")),
                     record(name("target.test"), 1, 300, addr(192, 0, 2, 9))};
        return m.bytes();
    }
    if (q.name == "nodata.test") return answerTo(q).bytes();
    if (q.name.size() > 6 && q.name[0] == 'a' && q.type == 1) {
        // stoul stops at the first character that is not a digit, so "a258.test" gives 258. The
        // high byte is 1 and the low byte 2, which makes the address 10.0.1.2.
        unsigned n = static_cast<unsigned>(std::stoul(q.name.substr(1)));
        Message m = answerTo(q);
        m.answers = {record(name(q.name), 1, 60,
                            addr(10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)))};
        return m.bytes();
    }
    return answerTo(q, 3).bytes();
}

// The client's state is global, so it is started and shut down around each test. The server is a
// member: it runs before SetUp is called and is destroyed only after TearDown has closed the
// client.
class NameServer : public ::testing::Test {
protected:
    void SetUp() override {
        nsInit();
        nsTestSetClockOffset(0);
        // The list is allocated on the heap and handed over to nsSetServers; the fixture does not
        // delete it.
        auto* list = new NsServerList;
        ASSERT_EQ(nsAddServer(list, server_.text().c_str()), 1);
        nsSetServers(list);
    }
    void TearDown() override {
        nsTestSetClockOffset(0);
        nsDone();
    }
    // Result code of one lookup; *address gets the first A address when found.
    int lookup(const std::string& name, uint16_t type = 1, std::string* address = nullptr,
               NsNegative* negative = nullptr) {
        NsRecord* r = nullptr;
        NsNegative n;
        // The limit is a point in time, not a duration: five seconds from now on the client's own
        // clock.
        int rc = nsLookup(name, type, nsNowMillis() + 5000, &r, &n);
        if (negative) *negative = n;
        if (rc == 0 && address && type == 1) {
            // The address starts four bytes into the data of an entry, and the parallel test below
            // reads it at the same offset.
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, static_cast<const char*>(r->entry.data) + 4, text, sizeof text);
            *address = text;
        }
        // Reached on success and on failure alike; r starts as null for the lookups that deliver
        // no record.
        nsRecordUnref(r);
        return rc;
    }
    TestNameServer server_{fixture};
};

TEST_F(NameServer, NoServers) {
    // Replaces the list installed by SetUp, so the lookup fails before anything is sent.
    nsSetServers(nullptr);
    EXPECT_EQ(lookup("a1.test"), NS_RC_NO_SERVERS);
    EXPECT_EQ(server_.queries(), 0);
}

// The wait gate: asked once per lookup that goes to the network, never for a
// cache hit; a closed gate fails the lookup with nothing sent.
int gateOpen = 1;
int gateBegins = 0, gateEnds = 0;
// Counts each request, including those it refuses. The returned value decides whether the lookup
// may go to the network.
int gateBegin() {
    gateBegins++;
    return gateOpen;
}
void gateEnd() { gateEnds++; }

TEST_F(NameServer, WaitGate) {
    nsSetWaitGate(gateBegin, gateEnd);
    gateOpen = 1;
    gateBegins = gateEnds = 0;
    EXPECT_EQ(lookup("a7.test"), 0);
    EXPECT_EQ(lookup("a7.test"), 0); // cached
    EXPECT_EQ(lookup("alias.test"), 0);
    // The two are the first a7.test and alias.test; the repeated a7.test came from the cache and
    // did not ask.
    EXPECT_EQ(gateBegins, 2);
    EXPECT_EQ(gateEnds, 2);
    gateOpen = 0;
    int sent = server_.queries();
    EXPECT_EQ(lookup("a8.test"), NS_RC_NO_ANSWER);
    EXPECT_EQ(server_.queries(), sent) << "nothing is sent through a closed gate";
    EXPECT_EQ(gateEnds, 2) << "no end without a begin that let the lookup wait";
    EXPECT_EQ(lookup("a7.test"), 0) << "the cache answers with the gate closed";
    // The gate is global state, and the closed one left installed would stop the lookups of later
    // tests.
    nsSetWaitGate(nullptr, nullptr);
}

TEST_F(NameServer, AddServerForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 53},
        {"  10.1.2.3:5300\t", true, "10.1.2.3", 5300},
        {"192.0.2.9:65535", true, "192.0.2.9", 65535},
        {"192.0.2.9:0", false, nullptr, 0},
        {"192.0.2.9:65536", false, nullptr, 0},
        {"192.0.2.9 x", false, nullptr, 0},
        {"[2001:db8::1]:53", false, nullptr, 0},
        {"::1", false, nullptr, 0},
        {"ns.example", false, nullptr, 0},
        {"255.255.255.255", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    // A missing port means 53, surrounding blanks are ignored, and a port must lie in 1 to 65535.
    // Host names, IPv6 forms and the broadcast address are refused, and a refused text must leave
    // the list empty.
    for (const auto& t : cases) {
        NsServerList list;
        EXPECT_EQ(nsAddServer(&list, t.text) == 1, t.ok) << "'" << t.text << "'";
        if (!t.ok) {
            EXPECT_TRUE(list.servers.empty());
            continue;
        }
        ASSERT_EQ(list.servers.size(), 1u);
        // inet_addr returns network byte order, as sin_addr holds it, so the two compare directly;
        // the port is converted before it is compared with a plain number.
        EXPECT_EQ(list.servers[0].sin_addr.s_addr, inet_addr(t.address)) << t.text;
        EXPECT_EQ(ntohs(list.servers[0].sin_port), t.port) << t.text;
    }
}

TEST_F(NameServer, AnswersLiveTheirTtl) {
    std::string address;
    EXPECT_EQ(lookup("a258.test", 1, &address), 0);
    EXPECT_EQ(address, "10.0.1.2");
    // Upper case and a final dot name the same entry, so this lookup must not cause a second
    // query.
    EXPECT_EQ(lookup("A258.TEST.", 1), 0);
    EXPECT_EQ(server_.queries(), 1);
    // The offset moves the client's clock without waiting: 59 seconds is inside the lifetime of
    // 60, 61 is past it.
    nsTestSetClockOffset(59);
    EXPECT_EQ(lookup("a258.test"), 0);
    EXPECT_EQ(server_.queries(), 1);
    nsTestSetClockOffset(61);
    EXPECT_EQ(lookup("a258.test"), 0);
    EXPECT_EQ(server_.queries(), 2) << "an expired answer is asked again";
}

TEST_F(NameServer, NegativeAnswersLive180Seconds) {
    struct Case {
        const char* name;
        NsNegative kind;
    } cases[] = {{"missing.test", NS_NEG_NXDOMAIN}, {"nodata.test", NS_NEG_NODATA}};
    for (const auto& t : cases) {
        nsTestSetClockOffset(0);
        // The server's counter runs on across both cases, so each case measures from its own
        // starting value.
        int before = server_.queries();
        NsNegative negative;
        // Both kinds of negative answer share one result code; only the negative value tells a
        // missing name from a name without such records, and the cache has to keep that
        // difference.
        EXPECT_EQ(lookup(t.name, 1, nullptr, &negative), NS_RC_NXDOMAIN) << t.name;
        EXPECT_EQ(negative, t.kind) << t.name;
        EXPECT_EQ(lookup(t.name, 1, nullptr, &negative), NS_RC_NXDOMAIN) << t.name;
        EXPECT_EQ(negative, t.kind) << t.name << " from the cache";
        EXPECT_EQ(server_.queries(), before + 1) << t.name;
        nsTestSetClockOffset(179);
        lookup(t.name);
        EXPECT_EQ(server_.queries(), before + 1) << t.name;
        nsTestSetClockOffset(181);
        lookup(t.name);
        EXPECT_EQ(server_.queries(), before + 2) << t.name;
    }
}

TEST_F(NameServer, AliasLivesAsLongAsItsShortestLink) {
    NsCacheEntry* e = nullptr;
    int64_t now = time(nullptr);
    ASSERT_EQ(nsQuery("alias.test", 1, &e), 0);
    EXPECT_STREQ(e->name, "alias.test");
    // The real clock may tick between reading now and storing the entry, hence the tolerance of
    // two seconds. The lifetime is the smaller of the two links, min(30, 300) = 30.
    EXPECT_NEAR(static_cast<double>(e->expiry - now), 30, 2);
    nsRelease(e);
    ASSERT_EQ(nsQuery("target.test", 1, &e), 0);
    EXPECT_NEAR(static_cast<double>(e->expiry - now), 300, 2);
    nsRelease(e);
    // The lookup of target.test needed no query of its own, since its record came with the alias.
    EXPECT_EQ(server_.queries(), 1);
    // One second past the CNAME's 30. The target has 269 seconds left, but the alias must be asked
    // for again.
    nsTestSetClockOffset(31);
    ASSERT_EQ(nsQuery("alias.test", 1, &e), 0);
    nsRelease(e);
    EXPECT_EQ(server_.queries(), 2) << "the CNAME expired with its alias";
}

TEST_F(NameServer, QueryWithoutEntryAndBadNames) {
    EXPECT_EQ(nsQuery("a7.test", 1, nullptr), 0);
    // A pointer that is not null shows that a failed query overwrites the caller's variable with
    // null. It must not be dereferenced.
    NsCacheEntry* e = reinterpret_cast<NsCacheEntry*>(1);
    EXPECT_EQ(nsQuery(nullptr, 1, &e), NS_RC_NXDOMAIN);
    EXPECT_EQ(e, nullptr);
    // A DNS label holds at most 63 characters, and an empty label inside a name is not allowed.
    // Such names are refused locally: the one query counted below belongs to a7.test.
    EXPECT_EQ(nsQuery((std::string(64, 'x') + ".test").c_str(), 1, &e), NS_RC_NXDOMAIN);
    EXPECT_EQ(nsQuery("a..test", 1, &e), NS_RC_NXDOMAIN);
    EXPECT_EQ(server_.queries(), 1);
    nsRelease(nullptr);
}

TEST_F(NameServer, CacheHoldsAtMostItsCapacity) {
    nsTestClearCache();
    // The names are all different and all answered with NXDOMAIN, so negative entries alone must
    // push the cache to its limit and the last 50 must displace others.
    for (size_t i = 0; i < NS_CACHE_CAPACITY + 50; i++)
        lookup("gone" + std::to_string(i) + ".test");
    EXPECT_EQ(nsTestCacheSize(), NS_CACHE_CAPACITY);
}

TEST_F(NameServer, ParallelLookupsAndHeldEntries) {
    constexpr int kThreads = 16;
    constexpr int kLookups = 300;
    // The threads only count mismatches; the assertion is made once, after they have all been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kLookups; i++) {
                // Names shared by all threads and names of this thread alone.
                int n = i % 3 == 0 ? i : 1000 + t * kLookups + i;
                // Shared numbers stay below 300 and private ones start at 1000, so they never
                // meet. The largest is 1000 + 15 * 300 + 299 = 5799, which fits the two address
                // bytes as 10.0.22.167.
                std::string name = "a" + std::to_string(n) + ".test";
                NsCacheEntry* held = nullptr;
                if (nsQuery(name.c_str(), 1, &held) != 0) {
                    wrong++;
                    continue;
                }
                // A second lookup before the release, as a mail module does.
                NsCacheEntry* other = nullptr;
                // The first entry stays held during this lookup. Its data is read only afterwards,
                // so an entry that were freed or reused while held would show a wrong address.
                if (nsQuery("alias.test", 1, &other) == 0) nsRelease(other);
                const auto* a = static_cast<const uint8_t*>(held->data) + 4;
                if (a[2] != static_cast<uint8_t>(n >> 8) || a[3] != static_cast<uint8_t>(n))
                    wrong++;
                // Each successful nsQuery with an output pointer is matched by one nsRelease, and
                // held must not be read after it.
                nsRelease(held);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
