// The hosts file reader: which lines and words count, and lookups by name (first
// entry of the family in file order) and by address.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "server/dns/hostsfile.h"

namespace {

// One hosts text mixing usable and unusable lines is parsed into a table, which is then asked by
// name and by address. Results are turned into text, so that a hit and a miss compare the same
// way. The last line has no line feed on purpose: its name must still be found.
const char kHosts[] = "# comment\n"
                      "; another comment\n"
                      "\n"
                      "127.0.0.1\tlocalhost  loopback\r\n"
                      "::1 localhost ip6-localhost\n"
                      "192.0.2.1 first.test # second.test\n"
                      "192.0.2.2 First.Test\n"
                      "not-an-address name.test\n"
                      "192.0.2.3\n"
                      "192.0.2.4 #hidden.test\n"
                      "fe80::1%lo zone.test\n"
                      "192.0.2.5 many a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16\n"
                      "192.0.2.6 last.test";

// INET6_ADDRSTRLEN is the longer of the two text sizes, so the buffer fits both families.
std::string text(const HostsEntry* e) {
    if (!e) return "none";
    char out[INET6_ADDRSTRLEN];
    inet_ntop(e->family, e->address, out, sizeof out);
    return out;
}

TEST(HostsFile, Lookups) {
    auto table = HostsTable::parse(kHosts);
    struct Case {
        const char* name;
        int family;
        const char* want;
    } cases[] = {
        {"localhost", AF_INET, "127.0.0.1"},  {"localhost", AF_INET6, "::1"},
        {"LOOPBACK", AF_INET, "127.0.0.1"},   {"loopback", AF_INET6, "none"},
        {"first.test", AF_INET, "192.0.2.1"}, {"first.test.", AF_INET, "192.0.2.1"},
        {"second.test", AF_INET, "none"},     {"name.test", AF_INET, "none"},
        {"hidden.test", AF_INET, "none"},     {"zone.test", AF_INET6, "none"},
        {"a15", AF_INET, "192.0.2.5"},        {"a16", AF_INET, "none"},
        {"last.test", AF_INET, "192.0.2.6"},
    };
    for (const auto& t : cases)
        EXPECT_EQ(text(table->findName(t.name, t.family)), t.want) << t.name << " " << t.family;

    // Sixteen bytes hold either family; an IPv4 address fills just the first four.
    uint8_t a[16];
    inet_pton(AF_INET, "127.0.0.1", a);
    const HostsEntry* e = table->findAddress(AF_INET, a);
    ASSERT_NE(e, nullptr);
    // Also shows that the carriage return at the line's end does not become part of the last name.
    EXPECT_EQ(e->names, (std::vector<std::string>{"localhost", "loopback"}));
    inet_pton(AF_INET6, "::1", a);
    e = table->findAddress(AF_INET6, a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->names.front(), "localhost");
    inet_pton(AF_INET, "192.0.2.3", a);
    EXPECT_EQ(table->findAddress(AF_INET, a), nullptr) << "a line without a name";
    EXPECT_EQ(table->size(), 6u);
}

} // namespace
