/* server/dns/nscache -- reference-counted answer records and the cache index (a hash
 * map by key and an expiry-ordered set). NsCache::mutex_ guards the index; records
 * are immutable once made, their counts are atomic. */
#include "server/dns/nscache.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

/* ASCII lower case of every byte value (the DNS rule: other bytes stay). */
constexpr struct LowerTable {
    char map[256];
    constexpr LowerTable() : map() {
        for (int c = 0; c < 256; c++)
            map[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
} kLower;

// Rounding up to a multiple of 8: 13 becomes 20 and then 16, while 16 stays 16.
constexpr size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

/* One block: the record, the key, the name and its NUL, then the data at an 8-byte
 * boundary. */
NsRecord* allocate(uint16_t type, std::string_view name, int64_t expiry, size_t dataSize,
                   NsNegative negative) {
    char key[NS_CACHE_KEY_MAX];
    size_t keyLength = nsCacheKey(type, name, key);
    // A name that is too long ends here, before the block exists, so there is nothing to free.
    if (keyLength == 0) return nullptr;
    size_t keyAt = sizeof(NsRecord);
    size_t nameAt = keyAt + keyLength;
    size_t dataAt = align8(nameAt + name.size() + 1);
    void* block = std::malloc(dataAt + dataSize);
    if (!block) return nullptr;
    auto* r = new (block) NsRecord{};
    char* base = static_cast<char*>(block);
    std::memcpy(base + keyAt, key, keyLength);
    std::memcpy(base + nameAt, name.data(), name.size());
    base[nameAt + name.size()] = '\0';
    r->entry.type = type;
    r->entry.expiry = expiry;
    r->entry.size = static_cast<uint32_t>(dataSize);
    // A negative record has a null data pointer, which nsRecordAlias tests before it copies.
    r->entry.data = negative == NS_POSITIVE ? base + dataAt : nullptr;
    r->entry.name = base + nameAt;
    r->refs.store(1, std::memory_order_relaxed);
    r->negative = negative;
    r->keyLength = static_cast<uint16_t>(keyLength);
    // The key lies in the record's own block, so a keyView is valid only as long as the record
    // lives.
    r->key = base + keyAt;
    return r;
}

char* dataOf(NsRecord* r) { return const_cast<char*>(static_cast<const char*>(r->entry.data)); }

} // namespace

size_t nsCacheKey(uint16_t type, std::string_view name, char* buffer) {
    // This bound keeps the writes below within NS_CACHE_KEY_MAX. Type 28 with "Ab.c" gives the
    // bytes 0, 28 and "ab.c", length 6.
    if (name.size() > NS_NAME_WIRE_MAX) return 0;
    buffer[0] = static_cast<char>(type >> 8);
    buffer[1] = static_cast<char>(type);
    for (size_t i = 0; i < name.size(); i++)
        buffer[2 + i] = kLower.map[static_cast<unsigned char>(name[i])];
    return 2 + name.size();
}

NsRecord* nsRecordFromSet(const NsSet& set, int64_t expiry) {
    bool addresses = set.type == NS_TYPE_A || set.type == NS_TYPE_AAAA;
    // Starts with the 4-byte count or the closing empty text. Two A records need 4 + 4 + 4 = 12
    // bytes; the texts "ns1" and "ns2" need 1 + 4 + 4 = 9.
    size_t size = addresses ? 4 : 1;
    for (const NsItem& item : set.items)
        size += item.value.size() + (addresses ? 0 : 1);
    NsRecord* r = allocate(set.type, set.owner, expiry, size, NS_POSITIVE);
    if (!r) return nullptr;
    char* p = dataOf(r);
    if (addresses) {
        uint32_t count = static_cast<uint32_t>(set.items.size());
        std::memcpy(p, &count, 4);
        p += 4;
    }
    for (const NsItem& item : set.items) {
        std::memcpy(p, item.value.data(), item.value.size());
        p += item.value.size();
        if (!addresses) *p++ = '\0';
    }
    if (!addresses) *p = '\0';
    return r;
}

NsRecord* nsRecordNegative(uint16_t type, std::string_view name, NsNegative kind, int64_t expiry) {
    return allocate(type, name, expiry, 0, kind);
}

NsRecord* nsRecordAlias(const NsRecord* target, std::string_view name, int64_t expiry) {
    // The data is copied, so the alias holds no reference to the target and may outlive it.
    NsRecord* r = allocate(target->entry.type, name, expiry, target->entry.size,
                           static_cast<NsNegative>(target->negative));
    if (r && r->entry.data) std::memcpy(dataOf(r), target->entry.data, target->entry.size);
    return r;
}

void nsRecordRef(NsRecord* record) { record->refs.fetch_add(1, std::memory_order_relaxed); }

void nsRecordUnref(NsRecord* record) {
    if (!record) return;
    // fetch_sub returns the count before the drop, so 1 marks the last holder. Acquire-release
    // ordering makes every other holder's use of the record happen before the free.
    if (record->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    record->~NsRecord();
    std::free(record);
}

/* ---- the cache ------------------------------------------------------------------- */

NsRecord* NsCache::find(uint16_t type, std::string_view name, int64_t now) {
    char key[NS_CACHE_KEY_MAX];
    size_t keyLength = nsCacheKey(type, name, key);
    if (keyLength == 0) return nullptr;
    NsRecord* stale = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(std::string_view(key, keyLength));
        if (it == index_.end()) return nullptr;
        NsRecord* r = it->second;
        // An entry with expiry 100 is already a miss at now 100. The caller's reference must be
        // taken under the lock, or another thread could drop the cache's reference and free the
        // record first.
        if (r->entry.expiry > now) {
            nsRecordRef(r);
            return r;
        }
        byExpiry_.erase({r->entry.expiry, r});
        index_.erase(it);
        stale = r;
    }
    nsRecordUnref(stale);
    return nullptr;
}

// The caller holds mutex_ and takes over the cache's reference, which is not released here. The
// record must still be alive, since both erasures read it.
void NsCache::removeLocked(NsRecord* record) {
    index_.erase(record->keyView());
    byExpiry_.erase({record->entry.expiry, record});
}

void NsCache::store(NsRecord* record, int64_t now) {
    if (record->entry.expiry <= now) return;
    /* References dropped here are released after the lock: the last one frees. */
    NsRecord* dropped[8];
    size_t droppedCount = 0;
    // This becomes the cache's own reference; the caller keeps its own and still has to release
    // it.
    nsRecordRef(record);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(record->keyView());
        if (it != index_.end()) {
            NsRecord* old = it->second;
            // The old node is erased, not overwritten: its map key points into the old record and
            // would dangle once that is freed.
            byExpiry_.erase({old->entry.expiry, old});
            index_.erase(it);
            dropped[droppedCount++] = old;
        }
        // Stopping at 7 leaves the eighth slot of dropped for the record itself. Expired entries
        // beyond that wait for a later store or find. A replacement in a full cache evicts no live
        // entry, because its own removal made room.
        while (!byExpiry_.empty() && droppedCount < 7 &&
               (byExpiry_.begin()->first <= now || index_.size() >= capacity_)) {
            NsRecord* old = byExpiry_.begin()->second;
            removeLocked(old);
            dropped[droppedCount++] = old;
        }
        if (index_.size() < capacity_) {
            index_.emplace(record->keyView(), record);
            byExpiry_.emplace(record->entry.expiry, record);
        } else {
            // Reached only with a capacity of 0: otherwise a full index has lost at least one
            // entry above.
            dropped[droppedCount++] = record;
        }
    }
    for (size_t i = 0; i < droppedCount; i++)
        nsRecordUnref(dropped[i]);
}

void NsCache::clear() {
    std::unordered_map<std::string_view, NsRecord*> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping empties the index in one short step, so the records are released without the
        // lock.
        old.swap(index_);
        byExpiry_.clear();
    }
    for (auto& [key, record] : old)
        nsRecordUnref(record);
}

size_t NsCache::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}
