// server/ident/msgid -- message identifiers: local time to the second and a process-wide
// atomic counter. The broken-down time is cached per thread for the current second:
// localtime_r takes the C library's time-zone lock on every call, which many
// workers making identifiers at once would queue on. Zone changes fall on whole
// seconds, so the cache is exact.
#include "server/ident/msgid.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kCutFrom = 63; // buffers from this size up get a cut domain

std::atomic<uint32_t> counter{0};
std::atomic<time_t (*)(void)> clockFn{nullptr};

struct LocalSecond {
    time_t second = -1;
    char figures[12]; // YYMMDDhhmmss
};

void put2(char* out, int value) {
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// The twelve figures of the local time of now, from this thread's cache.
const char* localFigures(time_t now) {
    thread_local LocalSecond cache;
    if (cache.second != now) {
        struct tm parts {};
        if (!localtime_r(&now, &parts)) std::memset(&parts, 0, sizeof parts);
        put2(cache.figures, parts.tm_year % 100);
        put2(cache.figures + 2, parts.tm_mon + 1);
        put2(cache.figures + 4, parts.tm_mday);
        put2(cache.figures + 6, parts.tm_hour);
        put2(cache.figures + 8, parts.tm_min);
        put2(cache.figures + 10, parts.tm_sec);
        cache.second = now;
    }
    return cache.figures;
}

} // namespace

extern "C" int msgIdCreate(const char* domain, int size, char* buffer) {
    if (!domain) {
        domain = std::getenv("HOSTNAME");
        if (!domain) domain = "localhost";
    }
    size_t n = std::strlen(domain);
    if (n > static_cast<size_t>(INT_MAX - MSGID_FIXED_LENGTH - 1))
        n = INT_MAX - MSGID_FIXED_LENGTH - 1;
    if (!buffer) size = 0;
    if (size < 0 || static_cast<size_t>(size) < n + MSGID_FIXED_LENGTH + 1) {
        if (size < kCutFrom) {
            // A caller that ignores the result still finds a terminated text.
            if (size >= 1) buffer[0] = '\0';
            return static_cast<int>(n) + MSGID_FIXED_LENGTH;
        }
        n = static_cast<size_t>(size) - MSGID_FIXED_LENGTH - 1;
    }

    time_t (*clock)(void) = clockFn.load(std::memory_order_relaxed);
    const char* figures = localFigures(clock ? clock() : std::time(nullptr));
    const uint32_t number = (counter.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFFFF;

    static const char hexFigures[] = "0123456789ABCDEF";
    char* p = buffer;
    *p++ = '<';
    std::memcpy(p, figures, 12);
    p += 12;
    *p++ = '.';
    for (int shift = 12; shift >= 0; shift -= 4)
        *p++ = hexFigures[(number >> shift) & 15];
    *p++ = '@';
    std::memcpy(p, domain, n);
    p += n;
    *p++ = '>';
    *p = '\0';
    return static_cast<int>(p - buffer);
}

extern "C" void msgIdSetClock(time_t (*clock)(void)) {
    clockFn.store(clock, std::memory_order_relaxed);
}

extern "C" void msgIdSetCounter(uint32_t value) { counter.store(value, std::memory_order_relaxed); }
