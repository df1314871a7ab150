// Tests of the server's own host name: the three ways it is found with their log
// records, setting and clearing it, and old names staying readable after a change.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "server/ident/hostname.h"

namespace {

// Fake name sources stand in for the reverse lookup and the system name, so that each outcome can
// be forced and checked by the name returned and by the log lines written. The log hook collects
// the lines in a shared vector. The name is kept once found, so a test that wants a new lookup
// clears it first and installs its sources before asking.
std::vector<std::string> logged;

void hook(int, const char*, int lineLength, const char* line) {
    logged.emplace_back(line, static_cast<size_t>(lineLength));
}

// Cuts the name to the buffer's size, always terminated for a size above 0, and answers 1 for
// found.
int give(const char* name, size_t size, char* buffer) {
    std::snprintf(buffer, size, "%s", name);
    return 1;
}
int reverseFound(uint32_t, size_t size, char* buffer) {
    return give("ptr.example.org", size, buffer);
}
int systemFound(uint32_t, size_t size, char* buffer) { return give("sysname", size, buffer); }
// Answers 0 and leaves the buffer untouched, so the caller has to go on to its next way.
int nothing(uint32_t, size_t, char*) { return 0; }
int emptyName(uint32_t, size_t size, char* buffer) { return give("", size, buffer); }

class HostName : public ::testing::Test {
protected:
    // The lines are cleared after the log setup, so that a test sees only what its own calls log.
    // The name is cleared because one kept from an earlier test would suppress the lookup.
    void SetUp() override {
        logInit(hook);
        logSetup(nullptr, 0, 5, 0, 0);
        logged.clear();
        nhSetHostName(nullptr);
    }
    // Takes the fakes out again: RealSourcesGiveSomeName sets no sources and would otherwise run
    // with those of the test before it.
    void TearDown() override {
        nhHostNameSetSources(nullptr, nullptr);
        nhHostNameDone();
    }
    bool sawLine(const std::string& part) const {
        for (const auto& line : logged)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(HostName, FoundByReverseLookupSystemNameOrAddress) {
    struct Case {
        const char* name;
        NhNameSource reverse, system;
        const char* want; // none: the dotted address
        const char* line;
        const char* notLine;
    } cases[] = {
        {"reverse name", reverseFound, systemFound, "ptr.example.org", ": ptr.example.org",
         "use system name"},
        {"no reverse name", nothing, systemFound, "sysname",
         " was not found, use system name: sysname", nullptr},
        {"empty reverse name", emptyName, systemFound, "sysname", "use system name: sysname",
         nullptr},
        {"neither", nothing, nothing, nullptr, " was not found and the system name is unknown",
         nullptr},
    };
    for (const auto& c : cases) {
        nhSetHostName(nullptr);
        logged.clear();
        nhHostNameSetSources(c.reverse, c.system);
        const char* name = nhGetHostName();
        ASSERT_NE(nullptr, name) << c.name;
        if (c.want) {
            EXPECT_STREQ(c.want, name) << c.name;
        } else {
            unsigned a, b, d, e;
            char tail;
            EXPECT_EQ(4, std::sscanf(name, "%u.%u.%u.%u%c", &a, &b, &d, &e, &tail))
                << c.name << ": " << name;
        }
        EXPECT_TRUE(sawLine("Name query for host id ")) << c.name;
        EXPECT_TRUE(sawLine(c.line)) << c.name;
        if (c.notLine) {
            EXPECT_FALSE(sawLine(c.notLine)) << c.name;
        }
        // Compares pointers, not texts: the second call must return the very same stored string.
        EXPECT_EQ(name, nhGetHostName()) << c.name << ": asked once, kept";
    }
}

TEST_F(HostName, RealSourcesGiveSomeName) {
    const char* name = nhGetHostName();
    ASSERT_NE(nullptr, name);
    EXPECT_NE('\0', name[0]);
}

TEST_F(HostName, SetClearAndOldCopiesStayValid) {
    nhHostNameSetSources(nothing, systemFound);
    nhSetHostName("mx.example.org");
    const char* first = nhGetHostName();
    EXPECT_STREQ("mx.example.org", first);
    EXPECT_TRUE(logged.empty()) << "a set name needs no lookup";

    nhSetHostName("other.example.org");
    EXPECT_STREQ("other.example.org", nhGetHostName());
    // The pointer was taken before the change, so this reads the old string's memory and needs it
    // to outlive its replacement.
    EXPECT_STREQ("mx.example.org", first) << "the earlier copy is still readable";

    nhSetHostName(nullptr);
    EXPECT_STREQ("sysname", nhGetHostName()) << "cleared: looked up again";
    nhSetHostName("");
    EXPECT_STREQ("sysname", nhGetHostName());
    EXPECT_STREQ("mx.example.org", first);
}

TEST_F(HostName, FirstCallersAtOnceGetOneName) {
    nhHostNameSetSources(nothing, systemFound);
    constexpr int kThreads = 8;
    std::vector<const char*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    // The vector has its full size beforehand and each thread writes only its own element, so no
    // lock is needed. The index is captured by value because the loop changes it.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] { got[static_cast<size_t>(t)] = nhGetHostName(); });
    for (auto& thread : threads)
        thread.join();
    for (const char* name : got)
        EXPECT_EQ(got[0], name);
    EXPECT_STREQ("sysname", got[0]);
}

} // namespace
