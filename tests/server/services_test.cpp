// Tests of the service table instance: every slot is callable and the memory slots
// cross the module boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "server/core/services.h"

namespace {

// Guards lines. The hook appends and countLines iterates under it, so a line logged from another
// thread cannot move the vector's storage during a count.
std::mutex linesLock;
std::vector<std::string> lines;

void hook(int, const char*, int lineLength, const char* line) {
    std::lock_guard<std::mutex> lock(linesLock);
    // The given length is used instead of a terminator, and the text is copied because it is read
    // after the hook has returned.
    lines.emplace_back(line, static_cast<size_t>(lineLength));
}

int countLines(const std::string& text) {
    std::lock_guard<std::mutex> lock(linesLock);
    int n = 0;
    for (const auto& line : lines)
        n += line == text;
    return n;
}

class Services : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        logInit(hook);
        logSetup(nullptr, 0, 5, 0, 0);
    }
};

TEST_F(Services, NoSlotIsEmpty) {
    const ServiceTable& table = tavServiceTable;
    void* slots[TAV_SERVICE_SLOTS];
    // The byte copy below reads the table as an array of pointers; if the table's size and the
    // slot count stop agreeing, the build ends here.
    static_assert(sizeof slots == sizeof table);
    std::memcpy(slots, &table, sizeof slots);
    for (int i = 0; i < TAV_SERVICE_SLOTS; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST_F(Services, MemorySlots) {
    const ServiceTable& t = tavServiceTable;
    auto* block = static_cast<char*>(t.memAlloc(8));
    ASSERT_NE(block, nullptr);
    // Seven letters and the terminator fill the 8 bytes exactly, so the string comparison after
    // growing to 4096 bytes also covers the last byte.
    std::memcpy(block, "abcdefg", 8);
    block = static_cast<char*>(t.memRealloc(block, 4096));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abcdefg");
    t.memFree(block);
    // Freeing null has to be harmless: the loop below passes its null copies to memFree as well.
    t.memFree(nullptr);

    auto* zeroed = static_cast<unsigned char*>(t.memCalloc(16, 4));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(zeroed[i], 0) << "byte " << i;
    t.memFree(zeroed);

    struct Case {
        const char* text;
        const char* want;
    } cases[] = {{nullptr, nullptr}, {"", nullptr}, {"x", "x"}, {"two words", "two words"}};
    for (const Case& c : cases) {
        char* copy = t.strDupNonEmpty(c.text);
        if (c.want == nullptr) {
            EXPECT_EQ(copy, nullptr) << (c.text ? c.text : "(none)");
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy, c.want);
            EXPECT_NE(copy, c.text);
        }
        t.memFree(copy);
    }
}

TEST_F(Services, CommonServicesWork) {
    const ServiceTable& t = tavServiceTable;
    KvList* list = t.kvCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(t.kvParse(list, 0, "a=1, B=two", '=', ',', nullptr), 1);
    // The blank before "B" is not part of the key and the lookup for "b" ignores case.
    EXPECT_EQ(t.kvCount(list), 2u);
    EXPECT_STREQ(t.kvGet(list, "b"), "two");
    t.kvFree(list);

    int length = 0;
    const char* start = t.utf8Trim(-1, "  word  ", &length);
    EXPECT_EQ(std::string(start, static_cast<size_t>(length)), "word");

    unsigned char digest[49];
    EXPECT_EQ(t.pwdDigest(-1, "secret", 3, "abc", digest), 36);
    unsigned char random[8];
    EXPECT_EQ(t.rndBytes(8, random), 1);
    char text[8];
    EXPECT_EQ(t.b64Encode(3, "abc", sizeof text, text), 4);
    EXPECT_STREQ(text, "YWJj");
    EXPECT_EQ(t.b64Decode(-1, "YWJj", sizeof text, text), 3);
    // A blank inside the text is an error, not skipped.
    EXPECT_EQ(t.b64Decode(-1, "YW Jj", sizeof text, text), -1);

    LogFacility facility = {"SVCTEST", -1};
    t.logText(&facility, 1, "through the table");
    // Exactly one line rules out both a lost and a doubled message.
    EXPECT_EQ(countLines("through the table"), 1);
}

} // namespace
