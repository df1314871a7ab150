// Tests of message identifiers: the format at a fixed local time, the buffer sizes
// around the cut, the counter's visible 16 bits, and distinct identifiers from many
// threads within one second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/ident/msgid.h"

namespace {

// 2024-03-05 07:08:09 UTC; the tests run with TZ=UTC.
time_t fixedClock() { return 1709622489; }

// The clock, the counter and the environment belong to the process, so each test starts by setting
// all of them and the expected texts do not depend on the order of the tests.
class MsgId : public ::testing::Test {
protected:
    void SetUp() override {
        // The date in an identifier is local time; tzset makes the C library take up the changed
        // variable at once.
        setenv("TZ", "UTC", 1);
        tzset();
        // One test sets HOSTNAME, and the fallback to "localhost" for a null domain is seen only
        // while it is unset.
        unsetenv("HOSTNAME");
        msgIdSetClock(fixedClock);
        msgIdSetCounter(0);
    }
    void TearDown() override { msgIdSetClock(nullptr); }
};

TEST_F(MsgId, FirstIdentifierAtAFixedTime) {
    char buffer[64];
    // The length is 1 + 12 + 1 + 4 + 1 + 9 + 1 = 29, without the NUL. The counter is raised before
    // it is printed, so a start of 0 shows as 0001.
    EXPECT_EQ(29, msgIdCreate(nullptr, sizeof buffer, buffer));
    EXPECT_STREQ("<240305070809.0001@localhost>", buffer);
    EXPECT_EQ(29, msgIdCreate(nullptr, sizeof buffer, buffer));
    EXPECT_STREQ("<240305070809.0002@localhost>", buffer);

    setenv("HOSTNAME", "box.example", 1);
    EXPECT_EQ(31, msgIdCreate(nullptr, sizeof buffer, buffer));
    EXPECT_STREQ("<240305070809.0003@box.example>", buffer);
    // A domain given by the caller wins over HOSTNAME, which is still set here.
    EXPECT_EQ(23, msgIdCreate("a.b", sizeof buffer, buffer));
    EXPECT_STREQ("<240305070809.0004@a.b>", buffer);
}

// Everything but the domain takes 20 characters, so 40 give 60 and need 61 bytes, and 50 give 70
// and need 71. In 63 bytes 62 characters fit, which leaves 42 for the domain. When nothing is
// written, the full length is returned and the counter stays put: the last case is number 0003,
// not 0005.
TEST_F(MsgId, BufferSizes) {
    const std::string d40(40, 'd'), d50(50, 'e');
    struct Case {
        const char* name;
        const std::string& domain;
        int size;
        int want;
        std::string text; // what the buffer holds afterwards
    } cases[] = {
        {"40-character domain, 61 bytes: fits", d40, 61, 60, "<240305070809.0001@" + d40 + ">"},
        {"50-character domain, 63 bytes: cut to 42", d50, 63, 62,
         "<240305070809.0002@" + d50.substr(0, 42) + ">"},
        {"50-character domain, 62 bytes: nothing but an empty text", d50, 62, 70, ""},
        {"40-character domain, 60 bytes: too small below 63", d40, 60, 60, ""},
        {"50-character domain, 71 bytes: fits exactly", d50, 71, 70,
         "<240305070809.0003@" + d50 + ">"},
    };
    for (const auto& c : cases) {
        // Eight extra bytes filled with 'x' follow the size that is passed in, so a write one past
        // the end changes a byte the test can look at.
        std::vector<char> buffer(static_cast<size_t>(c.size) + 8, 'x');
        EXPECT_EQ(c.want, msgIdCreate(c.domain.c_str(), c.size, buffer.data())) << c.name;
        EXPECT_EQ(c.text, std::string(buffer.data())) << c.name;
        EXPECT_EQ('x', buffer[static_cast<size_t>(c.size)]) << c.name << ": wrote past size";
    }
    EXPECT_EQ(29, msgIdCreate("localhost", 0, nullptr)) << "no buffer measures";
    char one[1] = {'x'};
    EXPECT_EQ(29, msgIdCreate("localhost", 1, one));
    EXPECT_EQ('\0', one[0]);
}

TEST_F(MsgId, CounterShowsItsLow16Bits) {
    char buffer[64];
    // The next value is 65536, or 0x10000, whose low 16 bits are 0000.
    msgIdSetCounter(65535);
    msgIdCreate("x", sizeof buffer, buffer);
    EXPECT_STREQ("<240305070809.0000@x>", buffer) << "the 65536th";
    msgIdCreate("x", sizeof buffer, buffer);
    EXPECT_STREQ("<240305070809.0001@x>", buffer) << "the 65537th";
    msgIdSetCounter(0x2AB);
    msgIdCreate("x", sizeof buffer, buffer);
    EXPECT_STREQ("<240305070809.02AC@x>", buffer) << "upper-case hexadecimal";
}

TEST_F(MsgId, DistinctAcrossThreadsWithinOneSecond) {
    // The clock stands still, so the counter alone keeps identifiers apart. Raising the product to
    // more than 65536 would make the four visible digits repeat.
    constexpr int kThreads = 16, kEach = 4000; // 64000 < 65536
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            char buffer[64];
            for (int i = 0; i < kEach; ++i) {
                msgIdCreate("example.org", sizeof buffer, buffer);
                // Each thread appends only to its own inner vector, and the outer one has its
                // final size before the threads start, so no lock is needed.
                made[static_cast<size_t>(t)].emplace_back(buffer);
            }
        });
    for (auto& thread : threads)
        thread.join();
    // A set drops duplicates, so its size equals the number of calls only if no identifier was
    // made twice.
    std::set<std::string> all;
    for (const auto& list : made)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
}

} // namespace
