// server/core/logtail -- the in-memory log tail fed by the log's hook. The log lock
// guards the list, the count, the capacity and the serial counter.
#include "server/core/logtail.h"

#include <unicode/utf8.h>

#include <cstdlib>
#include <cstring>

#include "common/log/log.h"

namespace {

// All guarded by the log lock.
LogTailEntry* newest = nullptr;
LogTailEntry* oldest = nullptr;
uint32_t count = 0;
uint32_t capacity = LOG_TAIL_DEFAULT_CAPACITY;
uint32_t serial = 0;

// Copies the line as well-formed UTF-8 without control characters. Each byte of an
// ill-formed sequence becomes one "?", so the output has exactly the input's length.
void copyLine(size_t length, const char* line, char* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(line);
    size_t i = 0;
    while (i < length) {
        // U8_NEXT works with int32_t offsets; feed it at most a window that fits.
        int32_t window = length - i > 8 ? 8 : static_cast<int32_t>(length - i);
        int32_t next = 0;
        UChar32 c;
        U8_NEXT(bytes + i, next, window, c);
        if (c < 0x20) { // negative: ill-formed
            std::memset(out + i, '?', static_cast<size_t>(next));
        } else {
            std::memcpy(out + i, line + i, static_cast<size_t>(next));
        }
        i += static_cast<size_t>(next);
    }
}

} // namespace

extern "C" void logTailHook(int prefixLength, const char* prefix, int lineLength,
                            const char* line) {
    size_t pLength = !prefix            ? 0
                     : prefixLength < 0 ? std::strlen(prefix)
                                        : static_cast<size_t>(prefixLength);
    size_t lLength = !line            ? 0
                     : lineLength < 0 ? std::strlen(line)
                                      : static_cast<size_t>(lineLength);
    if (lLength > 0) {
        // Both lengths are below 2^31, so the sum fits the 32-bit length field.
        size_t total = pLength + lLength;
        auto* entry = static_cast<LogTailEntry*>(std::malloc(sizeof(LogTailEntry) + total + 1));
        if (entry) {
            entry->newer = nullptr;
            entry->older = newest;
            entry->serial = ++serial;
            entry->length = static_cast<uint32_t>(total);
            if (pLength) std::memcpy(entry->text, prefix, pLength);
            copyLine(lLength, line, entry->text + pLength);
            entry->text[total] = '\0';
            if (newest)
                newest->newer = entry;
            else
                oldest = entry;
            newest = entry;
            ++count;
        }
    }
    while (count > capacity) {
        LogTailEntry* gone = oldest;
        oldest = gone->newer;
        if (oldest)
            oldest->older = nullptr;
        else
            newest = nullptr;
        std::free(gone);
        --count;
    }
}

extern "C" void logTailSetCapacity(uint32_t entries) {
    logLock();
    capacity = entries;
    logUnlock();
}

extern "C" LogTailEntry* logTailLock(void) {
    logLock();
    return newest;
}

extern "C" void logTailUnlock(void) { logUnlock(); }

extern "C" void logTailDone(void) {
    logLock();
    capacity = 0;
    logTailHook(0, "", 0, "");
    logUnlock();
}
