// The answer cache: keys ignore case, expired entries are misses, the capacity
// evicts the earliest expiry, and a record held by a caller outlives its removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/dns/nscache.h"

namespace {

// Each item gets 0 as its first field and the field for the TTL is not set, so these tests can
// rely on type, owner and values alone. Values keep the order in which they are given.
NsSet set(uint16_t type, const std::string& owner, std::vector<std::string> values) {
    NsSet s;
    s.type = type;
    s.owner = owner;
    for (auto& v : values)
        s.items.push_back({0, v});
    return s;
}

// Gives a reference back with nsRecordUnref instead of deleting the record, which the cache or
// another holder may still use.
struct Unref {
    void operator()(NsRecord* r) const { nsRecordUnref(r); }
};
using Held = std::unique_ptr<NsRecord, Unref>;

TEST(NsCache, DataForms) {
    Held a(nsRecordFromSet(set(NS_TYPE_A, "A.test", {"\x01\x02\x03\x04", "\x05\x06\x07\x08"}), 99));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->entry.type, NS_TYPE_A);
    EXPECT_EQ(a->entry.expiry, 99);
    EXPECT_STREQ(a->entry.name, "A.test");
    // 4 bytes of count and two addresses of 4 bytes each.
    ASSERT_EQ(a->entry.size, 12u);
    uint32_t count;
    std::memcpy(&count, a->entry.data, 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(a->entry.data) + 4,
                          "\x01\x02\x03\x04\x05\x06\x07\x08", 8),
              0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->entry.data) % 4, 0u) << "the count is aligned";

    Held mx(nsRecordFromSet(set(NS_TYPE_MX, "mx.test", {"b.test", "."}), 1));
    // "b.test" and "." with their NULs take 7 + 2 bytes, and one more NUL ends the list: 10.
    ASSERT_EQ(mx->entry.size, 10u);
    EXPECT_EQ(std::memcmp(mx->entry.data, "b.test\0.\0\0", 10), 0);

    Held neg(nsRecordNegative(NS_TYPE_A, "gone.test", NS_NEG_NXDOMAIN, 5));
    EXPECT_EQ(neg->entry.data, nullptr);
    EXPECT_EQ(neg->entry.size, 0u);
    EXPECT_EQ(neg->negative, NS_NEG_NXDOMAIN);

    Held alias(nsRecordAlias(a.get(), "other.test", 7));
    EXPECT_STREQ(alias->entry.name, "other.test");
    EXPECT_EQ(alias->entry.expiry, 7);
    EXPECT_EQ(std::memcmp(alias->entry.data, a->entry.data, 12), 0);
}

TEST(NsCache, FindStoreReplace) {
    NsCache cache(100);
    Held r(nsRecordFromSet(set(NS_TYPE_TXT, "Mixed.Case.test", {"one"}), 1000));
    cache.store(r.get(), 10);
    // What find returns carries a reference of its own, which the caller must release; Held does
    // that.
    Held hit(cache.find(NS_TYPE_TXT, "mixed.CASE.test", 10));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit.get(), r.get());
    EXPECT_EQ(cache.find(NS_TYPE_A, "mixed.case.test", 10), nullptr) << "another type";

    // The owner differs from the stored one only in case, so this store replaces the entry and the
    // size stays 1.
    Held newer(nsRecordFromSet(set(NS_TYPE_TXT, "mixed.case.test", {"two"}), 2000));
    cache.store(newer.get(), 10);
    EXPECT_EQ(cache.size(), 1u);
    Held again(cache.find(NS_TYPE_TXT, "mixed.case.test", 10));
    EXPECT_EQ(again.get(), newer.get());
    EXPECT_STREQ(static_cast<const char*>(hit->entry.data), "one") << "the held record lives on";
}

TEST(NsCache, ExpiredEntriesAreMisses) {
    NsCache cache(100);
    Held r(nsRecordNegative(NS_TYPE_A, "x.test", NS_NEG_NODATA, 100));
    cache.store(r.get(), 50);
    // The expiry itself is already too late: a record with expiry 100 is found at 99 and missed at
    // 100.
    EXPECT_TRUE(Held(cache.find(NS_TYPE_A, "x.test", 99)));
    EXPECT_FALSE(Held(cache.find(NS_TYPE_A, "x.test", 100)));
    EXPECT_EQ(cache.size(), 0u) << "an expired entry goes when it is found";
    Held past(nsRecordNegative(NS_TYPE_A, "y.test", NS_NEG_NODATA, 100));
    cache.store(past.get(), 100);
    EXPECT_EQ(cache.size(), 0u) << "a record that expired already is not kept";
}

TEST(NsCache, CapacityEvictsTheEarliestExpiry) {
    NsCache cache(3);
    // The earliest expiry is neither the first nor the last one stored, so evicting by order of
    // storing would drop the wrong entry.
    int64_t expiries[] = {500, 100, 300};
    for (int i = 0; i < 3; i++) {
        Held r(nsRecordNegative(NS_TYPE_A, "n" + std::to_string(i), NS_NEG_NODATA, expiries[i]));
        cache.store(r.get(), 0);
    }
    Held fourth(nsRecordNegative(NS_TYPE_A, "n3", NS_NEG_NODATA, 200));
    cache.store(fourth.get(), 0);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(Held(cache.find(NS_TYPE_A, "n1", 0))) << "expiry 100 made room";
    for (const char* name : {"n0", "n2", "n3"})
        EXPECT_TRUE(Held(cache.find(NS_TYPE_A, name, 0))) << name;
    // Storing drops what has expired by then.
    Held fifth(nsRecordNegative(NS_TYPE_A, "n4", NS_NEG_NODATA, 1000));
    // At 400 the entries n3 (200) and n2 (300) have expired; n0 (500) stays and n4 joins it.
    cache.store(fifth.get(), 400);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(NsCache, HeldRecordSurvivesClear) {
    NsCache cache(10);
    NsRecord* r = nsRecordFromSet(set(NS_TYPE_PTR, "p.test", {"name.test"}), 100);
    cache.store(r, 0);
    nsRecordUnref(r); // only the cache holds it now
    NsRecord* held = cache.find(NS_TYPE_PTR, "p.test", 0);
    ASSERT_NE(held, nullptr);
    // The cache gives up its reference here, so the one from find alone keeps the record alive
    // until the unref below.
    cache.clear();
    EXPECT_STREQ(static_cast<const char*>(held->entry.data), "name.test");
    nsRecordUnref(held);
}

TEST(NsCache, KeyLimit) {
    char key[NS_CACHE_KEY_MAX];
    // The key is two bytes longer than the name. A name of 256 characters is refused with 0, and
    // no record can be made for a name over the limit.
    EXPECT_EQ(nsCacheKey(1, std::string(255, 'a'), key), 257u);
    EXPECT_EQ(nsCacheKey(1, std::string(256, 'a'), key), 0u);
    EXPECT_EQ(nsRecordNegative(1, std::string(300, 'a'), NS_NEG_NODATA, 1), nullptr);
}

} // namespace
