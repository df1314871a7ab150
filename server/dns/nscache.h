/* server/dns/nscache -- the answer cache of the name server client: record sets and
 * negative answers keyed by (type, owner name ignoring ASCII case), each with its
 * expiry, at most a fixed number of entries (the earliest expiry goes first).
 *
 * Entries are reference-counted: the cache holds one reference, every lookup hands
 * out another, and an entry that was replaced, expired or evicted stays valid until
 * its last holder releases it. The cache's own mutex guards the index only; it is
 * never held while anything else runs. Any thread. */
#ifndef TAVELIN_SERVER_DNS_NSCACHE_H
#define TAVELIN_SERVER_DNS_NSCACHE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/dns/nsmessage.h"
#include "tavelin/service.h"

/* What an entry without data says. */
enum NsNegative : uint8_t {
    NS_POSITIVE = 0,
    NS_NEG_NXDOMAIN = 1, /* the name does not exist */
    NS_NEG_NODATA = 2,   /* the name exists, without records of the type */
};

/* One cached answer. Begins with the public record that nsQuery hands out; the rest
 * is the server's. One allocation holds the record, its key, name and data. */
struct NsRecord {
    NsCacheEntry entry;
    std::atomic<uint32_t> refs;
    uint8_t negative;   /* NsNegative */
    uint16_t keyLength; /* key: type (2 bytes, big-endian), then the lower-case name */
    const char* key;

    std::string_view keyView() const { return {key, keyLength}; }
};

/* A new record with one reference (the caller's): the data form of the public
 * header made from the set (addresses: a 32-bit count and the addresses; other
 * types: NUL-terminated texts and an empty one). None when memory runs out. */
NsRecord* nsRecordFromSet(const NsSet& set, int64_t expiry);
/* A new record without data (negative answer) for (type, canonical name). */
NsRecord* nsRecordNegative(uint16_t type, std::string_view name, NsNegative kind, int64_t expiry);
/* A new record with another record's type and data under a new name and expiry
 * (an answer found through a CNAME, stored under the name that was asked). */
NsRecord* nsRecordAlias(const NsRecord* target, std::string_view name, int64_t expiry);
void nsRecordRef(NsRecord* record);
/* Drops one reference; the last one frees the record. None is accepted. */
void nsRecordUnref(NsRecord* record);

/* The cache key of (type, canonical name) in buffer (2 + 255 bytes at least): its
 * length, 0 when the name is too long to be a DNS name. */
size_t nsCacheKey(uint16_t type, std::string_view name, char* buffer);
constexpr size_t NS_CACHE_KEY_MAX = 2 + NS_NAME_WIRE_MAX;

class NsCache {
public:
    explicit NsCache(size_t capacity) : capacity_(capacity) {}
    ~NsCache() { clear(); }
    NsCache(const NsCache&) = delete;
    NsCache& operator=(const NsCache&) = delete;

    /* The live entry for (type, canonical name) with a new reference for the caller,
     * or none. An entry whose expiry is not later than now is a miss (and goes). */
    NsRecord* find(uint16_t type, std::string_view name, int64_t now);
    /* Adds a reference of the record to the cache, replacing the entry of its key.
     * Entries that expired by now go first; when the cache is full the entry with
     * the earliest expiry makes room. A record that expired already is not kept. */
    void store(NsRecord* record, int64_t now);
    /* Drops every entry. */
    void clear();
    size_t size();

private:
    void removeLocked(NsRecord* record);

    std::mutex mutex_;
    size_t capacity_;
    std::unordered_map<std::string_view, NsRecord*> index_;
    std::set<std::pair<int64_t, NsRecord*>> byExpiry_;
};

#endif
