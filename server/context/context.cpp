/* server/context/context -- data contexts: byte queues in memory chunks that spill to a
 * file in the temporary directory (see context.h for the contracts).
 *
 * A context in memory is a list of chunks: reading starts at readOff in the first,
 * writing goes to the end of the last. Once it spilled, the queue is, in order: the
 * chunks still on the list, the spill file's bytes from readPos to fileEnd, and the
 * write chunk, which is kept apart from the list so that bytes refilled from the
 * file and bytes newly written never share a chunk. A full write chunk is appended
 * to the file; a reader that has caught up with the file reads the write chunk in
 * place. When the queue runs empty the file is deleted and the write chunk becomes
 * the list again.
 *
 * Locks: a context belongs to one thread at a time and has no lock of its own. The
 * process total of resident bytes is atomic; the context mutex guards only the list
 * of contexts that have a spill file. */
#include "server/context/context.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "common/base/system.h"
#include "common/base/text.h"

namespace {

struct Chunk {
    Chunk* next;
    uint32_t capacity;
    uint32_t used; /* bytes written into data */
    char data[];   /* capacity bytes and 3 spare */
};

/* Block size of the copy from a spill file into a saved file. */
constexpr size_t kSaveBlock = 65536;

std::atomic<uint64_t> g_total{0};
std::atomic<uint64_t> g_limit{CTX_DEFAULT_GLOBAL_LIMIT};
SysMutex g_mutex = 0;

} // namespace

struct DataContext {
    uint32_t chunkSize; /* size of the next chunk */
    uint32_t maxChunk;
    uint32_t memLimit;
    uint32_t readOff;  /* read position in first */
    uint64_t size;     /* bytes queued */
    uint64_t resident; /* bytes queued in memory, counted in the process total */
    Chunk* first;
    Chunk* last;
    bool broken; /* a spill file read failed: nothing can be read in order any more */

    /* Spill file; fd is -1 without one. */
    int fd;
    uint64_t readPos;   /* next unread byte of the file */
    uint64_t fileEnd;   /* end of the queued bytes in the file */
    Chunk* write;       /* write chunk (only with a spill file; not on the list) */
    uint32_t writeRead; /* bytes of the write chunk that were read in place */
    Chunk* spare;       /* the chunk that refills take, while it is not on the list */
    char* name;         /* path of the spill file (malloc) */
    /* The list of contexts with a spill file, guarded by the context mutex. */
    DataContext* prevSpill;
    DataContext* nextSpill;
};

namespace {

DataContext* g_spilled = nullptr;

bool spilling(const DataContext* c) { return c->fd >= 0; }

void addResident(DataContext* c, uint64_t n) {
    c->resident += n;
    g_total.fetch_add(n, std::memory_order_relaxed);
}

void subResident(DataContext* c, uint64_t n) {
    c->resident -= n;
    g_total.fetch_sub(n, std::memory_order_relaxed);
}

Chunk* newChunk(uint32_t capacity) {
    auto* k = static_cast<Chunk*>(malloc(sizeof(Chunk) + static_cast<size_t>(capacity) + 3));
    if (k == nullptr) return nullptr;
    k->next = nullptr;
    k->capacity = capacity;
    k->used = 0;
    return k;
}

/* A chunk of the context's next size; the size after it doubles up to the maximum. */
Chunk* growChunk(DataContext* c) {
    Chunk* k = newChunk(c->chunkSize);
    if (k != nullptr)
        c->chunkSize = static_cast<uint32_t>(
            std::min<uint64_t>(2 * static_cast<uint64_t>(c->chunkSize), c->maxChunk));
    return k;
}

void freeChunks(Chunk* k) {
    while (k != nullptr) {
        Chunk* next = k->next;
        free(k);
        k = next;
    }
}

bool openSpill(DataContext* c) {
    const char* dir = tempDir();
    size_t size = strlen(dir) + sizeof "/????????.ctx";
    char* name = static_cast<char*>(malloc(size));
    if (name == nullptr) return false;
    snprintf(name, size, "%s/????????.ctx", dir);
    int fd = tempFileOpen(name, 0);
    if (fd < 0) {
        free(name);
        return false;
    }
    c->fd = fd;
    c->name = name;
    c->readPos = 0;
    c->fileEnd = 0;
    TAV_LOCK(g_mutex);
    c->prevSpill = nullptr;
    c->nextSpill = g_spilled;
    if (g_spilled != nullptr) g_spilled->prevSpill = c;
    g_spilled = c;
    return true;
}

void closeSpill(DataContext* c) {
    {
        TAV_LOCK(g_mutex);
        if (c->prevSpill != nullptr)
            c->prevSpill->nextSpill = c->nextSpill;
        else if (g_spilled == c)
            g_spilled = c->nextSpill;
        if (c->nextSpill != nullptr) c->nextSpill->prevSpill = c->prevSpill;
        c->prevSpill = c->nextSpill = nullptr;
    }
    if (c->fd >= 0) {
        close(c->fd);
        unlink(c->name);
    }
    free(c->name);
    c->name = nullptr;
    c->fd = -1;
}

/* Appends n bytes at the end of the spill file. On failure the file is cut back to
 * where it ended, so no partial bytes stay behind, and the queue is unchanged. */
bool fileAppend(DataContext* c, const char* data, uint32_t n) {
    const uint64_t at = c->fileEnd;
    uint32_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(c->fd, data + done, n - done, static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            /* Best effort: the file end is tracked, bytes beyond it are never read. */
            if (ftruncate(c->fd, static_cast<off_t>(at)) != 0) {
            }
            return false;
        }
        done += static_cast<uint32_t>(w);
    }
    c->fileEnd = at + n;
    return true;
}

/* Moves the unread bytes of the write chunk to the end of the file. */
bool flushWrite(DataContext* c) {
    Chunk* w = c->write;
    uint32_t n = w->used - c->writeRead;
    if (n != 0 && !fileAppend(c, w->data + c->writeRead, n)) return false;
    subResident(c, n);
    w->used = 0;
    c->writeRead = 0;
    return true;
}

/* The last chunk is full and the limits say spill: the file is created, the last
 * chunk leaves the list as the write chunk and its unread bytes go to the file. On
 * failure everything is as before. */
bool startSpill(DataContext* c) {
    Chunk* w = c->last;
    Chunk* spare = newChunk(w->capacity);
    if (spare == nullptr) return false;
    if (!openSpill(c)) {
        free(spare);
        return false;
    }
    Chunk* before = nullptr;
    const uint32_t readOff = c->readOff;
    if (c->first == w) {
        c->write = w;
        c->writeRead = readOff;
        c->first = c->last = nullptr;
        c->readOff = 0;
    } else {
        before = c->first;
        while (before->next != w)
            before = before->next;
        before->next = nullptr;
        c->last = before;
        c->write = w;
        c->writeRead = 0;
    }
    if (!flushWrite(c)) {
        if (before == nullptr) {
            c->first = w;
            c->readOff = readOff;
        } else {
            before->next = w;
        }
        c->last = w;
        c->write = nullptr;
        c->writeRead = 0;
        closeSpill(c);
        free(spare);
        return false;
    }
    c->spare = spare;
    return true;
}

/* The queue ran empty while it had a spill file: the file goes and the write
 * chunk is the list again (space offered in it stays valid). */
void endSpill(DataContext* c) {
    closeSpill(c);
    free(c->spare);
    c->spare = nullptr;
    c->first = c->last = c->write;
    c->readOff = c->writeRead;
    c->write = nullptr;
    c->writeRead = 0;
}

/* Reads the next bytes of the file into the spare chunk, which becomes the list.
 * Called with an empty list and unread file bytes. A failed or short read breaks
 * the context for good. */
bool refill(DataContext* c) {
    Chunk* r = c->spare;
    size_t want = static_cast<size_t>(std::min<uint64_t>(r->capacity, c->fileEnd - c->readPos));
    ssize_t got;
    do {
        got = pread(c->fd, r->data, want, static_cast<off_t>(c->readPos));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        c->broken = true;
        return false;
    }
    r->used = static_cast<uint32_t>(got);
    r->next = nullptr;
    c->readPos += static_cast<uint64_t>(got);
    /* Once every byte of the file was read, it is written again from its start. */
    if (c->readPos == c->fileEnd) c->readPos = c->fileEnd = 0;
    c->spare = nullptr;
    c->first = c->last = r;
    c->readOff = 0;
    addResident(c, static_cast<uint64_t>(got));
    return true;
}

/* The chunk and read offset of the next readable run, refilling from the file
 * when the file holds the next bytes. False when nothing can be read. */
bool nextRun(DataContext* c, Chunk** chunk, uint32_t** offset) {
    if (c->broken) return false;
    if (c->first != nullptr && c->readOff < c->first->used) {
        *chunk = c->first;
        *offset = &c->readOff;
        return true;
    }
    if (!spilling(c)) return false;
    if (c->readPos < c->fileEnd) {
        if (!refill(c)) return false;
        *chunk = c->first;
        *offset = &c->readOff;
        return true;
    }
    if (c->writeRead < c->write->used) {
        *chunk = c->write;
        *offset = &c->writeRead;
        return true;
    }
    return false;
}

/* k was read to its end. Write chunks stay (ctxWritePtr starts them over); a
 * chunk of the list leaves it, kept as the spare while the file exists. */
void chunkReadOut(DataContext* c, Chunk* k) {
    if (k == c->write || (!spilling(c) && k == c->last)) return;
    c->first = k->next;
    if (c->first == nullptr) c->last = nullptr;
    c->readOff = 0;
    if (spilling(c) && c->spare == nullptr) {
        k->next = nullptr;
        c->spare = k;
    } else {
        free(k);
    }
}

bool consumeRun(DataContext* c, Chunk* k, uint32_t* offset, uint32_t n) {
    *offset += n;
    c->size -= n;
    subResident(c, n);
    if (*offset == k->used) chunkReadOut(c, k);
    if (c->size == 0 && spilling(c)) endSpill(c);
    return true;
}

/* Drops up to n bytes from the front; bytes in the file are skipped unread. */
uint64_t dropBytes(DataContext* c, uint64_t n) {
    uint64_t dropped = 0;
    while (dropped < n && !c->broken) {
        if (spilling(c) && c->first == nullptr && c->readPos < c->fileEnd) {
            uint64_t k = std::min(n - dropped, c->fileEnd - c->readPos);
            c->readPos += k;
            c->size -= k;
            dropped += k;
            if (c->readPos == c->fileEnd) c->readPos = c->fileEnd = 0;
            if (c->size == 0) endSpill(c);
            continue;
        }
        Chunk* k;
        uint32_t* offset;
        if (!nextRun(c, &k, &offset)) break;
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n - dropped, k->used - *offset));
        consumeRun(c, k, offset, take);
        dropped += take;
    }
    return dropped;
}

/* Copies data in as far as space can be made; the number of bytes written. */
uint64_t writeSome(DataContext* c, const char* data, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        uint32_t room;
        char* p = ctxWritePtr(c, &room);
        if (p == nullptr) break;
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(room, n - done));
        memcpy(p, data + done, take);
        ctxCommit(c, take);
        done += take;
    }
    return done;
}

bool writeAll(int fd, const char* data, size_t n) {
    while (n != 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Writes the first n queued bytes to fd without taking them off the queue. */
bool writeQueue(DataContext* c, int fd, uint64_t n) {
    uint32_t offset = c->readOff;
    for (Chunk* k = c->first; k != nullptr && n != 0; k = k->next, offset = 0) {
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(k->used - offset, n));
        if (!writeAll(fd, k->data + offset, take)) return false;
        n -= take;
    }
    if (n == 0 || !spilling(c)) return n == 0;
    if (c->readPos < c->fileEnd) {
        char* block = static_cast<char*>(malloc(kSaveBlock));
        if (block == nullptr) return false;
        bool ok = true;
        for (uint64_t at = c->readPos; ok && n != 0 && at < c->fileEnd;) {
            size_t want = static_cast<size_t>(std::min<uint64_t>({kSaveBlock, n, c->fileEnd - at}));
            ssize_t got = pread(c->fd, block, want, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                c->broken = true;
                ok = false;
            } else {
                ok = writeAll(fd, block, static_cast<size_t>(got));
                at += static_cast<uint64_t>(got);
                n -= static_cast<uint64_t>(got);
            }
        }
        free(block);
        if (!ok) return false;
    }
    if (n != 0) {
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(c->write->used - c->writeRead, n));
        if (!writeAll(fd, c->write->data + c->writeRead, take)) return false;
        n -= take;
    }
    return n == 0;
}

} // namespace

int ctxInit(uint64_t globalLimit) {
    if (g_mutex == 0) g_mutex = sysCreateMutex();
    g_limit.store(globalLimit);
    return g_mutex != 0;
}

void ctxDone(void) {
    if (g_mutex == 0) return;
    {
        /* Contexts a module never destroyed: their files go, their memory stays
         * (the module that held them is gone). */
        TAV_LOCK(g_mutex);
        for (DataContext* c = g_spilled; c != nullptr;) {
            DataContext* next = c->nextSpill;
            close(c->fd);
            unlink(c->name);
            c->fd = -1;
            c->prevSpill = c->nextSpill = nullptr;
            c = next;
        }
        g_spilled = nullptr;
    }
    sysCloseMutex(g_mutex);
    g_mutex = 0;
}

void ctxSetGlobalLimit(uint64_t globalLimit) { g_limit.store(globalLimit); }

uint64_t ctxGlobalTotal(void) { return g_total.load(); }

DataContext* ctxCreate(uint32_t chunkSize, uint32_t maxChunk, uint32_t memLimit) {
    if (g_mutex == 0) return nullptr;
    auto* c = new (std::nothrow) DataContext{};
    if (c == nullptr) return nullptr;
    /* A chunk of no bytes would offer no space forever. */
    c->chunkSize = chunkSize != 0 ? chunkSize : CTX_DEFAULT_CHUNK;
    c->maxChunk = std::max(maxChunk, c->chunkSize);
    c->memLimit = memLimit;
    c->fd = -1;
    return c;
}

void ctxDestroy(DataContext* c) {
    if (c == nullptr) return;
    if (spilling(c)) closeSpill(c);
    free(c->name);
    freeChunks(c->first);
    freeChunks(c->write);
    freeChunks(c->spare);
    subResident(c, c->resident);
    delete c;
}

char* ctxWritePtr(DataContext* c, uint32_t* length) {
    if (length == nullptr) return nullptr;
    *length = 0;
    if (c == nullptr || c->broken) return nullptr;
    Chunk* w;
    if (spilling(c)) {
        w = c->write;
        if (c->writeRead == w->used) w->used = c->writeRead = 0;
        if (w->used == w->capacity && !flushWrite(c)) return nullptr;
    } else {
        w = c->last;
        /* A chunk that was read to its end holds nothing queued: it starts over. */
        if (w != nullptr && c->first == w && c->readOff == w->used) w->used = c->readOff = 0;
        if (w == nullptr) {
            w = growChunk(c);
            if (w == nullptr) return nullptr;
            c->first = c->last = w;
            c->readOff = 0;
        } else if (w->used == w->capacity) {
            /* A chunk being read is never spilled: the reader keeps it. */
            bool beingRead = c->first == w && c->readOff > 0;
            if (beingRead || (c->size + c->chunkSize <= c->memLimit &&
                              g_total.load(std::memory_order_relaxed) <= g_limit.load())) {
                Chunk* k = growChunk(c);
                if (k == nullptr) return nullptr;
                w->next = k;
                c->last = w = k;
            } else {
                if (!startSpill(c)) return nullptr;
                w = c->write;
            }
        }
    }
    *length = w->capacity - w->used;
    return w->data + w->used;
}

int ctxCommit(DataContext* c, uint32_t n) {
    if (c == nullptr) return 0;
    if (n == 0) return 1;
    Chunk* w = spilling(c) ? c->write : c->last;
    if (c->broken || w == nullptr || n > w->capacity - w->used) return 0;
    w->used += n;
    c->size += n;
    addResident(c, n);
    return 1;
}

int ctxWrite(DataContext* c, int length, const void* data) {
    if (c == nullptr || length < -1 || (data == nullptr && length != 0)) return 0;
    uint64_t n =
        length < 0 ? strlen(static_cast<const char*>(data)) : static_cast<uint64_t>(length);
    return writeSome(c, static_cast<const char*>(data), n) == n;
}

const char* ctxReadPtr(DataContext* c, uint32_t* length) {
    if (length == nullptr) return nullptr;
    *length = 0;
    Chunk* k;
    uint32_t* offset;
    if (c == nullptr || !nextRun(c, &k, &offset)) return nullptr;
    *length = k->used - *offset;
    return k->data + *offset;
}

int ctxConsume(DataContext* c, uint32_t n) {
    if (c == nullptr) return 0;
    if (n == 0) return 1;
    Chunk* k;
    uint32_t* offset;
    if (!nextRun(c, &k, &offset) || n > k->used - *offset) return 0;
    return consumeRun(c, k, offset, n);
}

uint32_t ctxRead(DataContext* c, uint32_t n, void* buffer) {
    if (c == nullptr) return 0;
    if (buffer == nullptr) return static_cast<uint32_t>(dropBytes(c, n));
    uint32_t moved = 0;
    while (moved < n) {
        Chunk* k;
        uint32_t* offset;
        if (!nextRun(c, &k, &offset)) break;
        uint32_t take = std::min(k->used - *offset, n - moved);
        memcpy(static_cast<char*>(buffer) + moved, k->data + *offset, take);
        consumeRun(c, k, offset, take);
        moved += take;
    }
    return moved;
}

uint64_t ctxSize(DataContext* c) { return c != nullptr ? c->size : 0; }

int ctxAppend(DataContext* destination, DataContext* source, uint64_t count) {
    if (destination == nullptr || source == nullptr || destination == source) return 0;
    uint64_t moved = 0;
    while (moved < count) {
        Chunk* k;
        uint32_t* offset;
        if (!nextRun(source, &k, &offset)) return source->broken ? 0 : 1;
        uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(k->used - *offset, count - moved));
        uint64_t written = writeSome(destination, k->data + *offset, take);
        if (written != 0) consumeRun(source, k, offset, static_cast<uint32_t>(written));
        moved += written;
        if (written < take) return 0;
    }
    return 1;
}

int ctxSaveFile(DataContext* c, uint64_t count, const char* path) {
    if (c == nullptr || path == nullptr || c->broken) return 0;
    size_t size = strlen(path) + 1;
    char* name = static_cast<char*>(malloc(size));
    if (name == nullptr) return 0;
    memcpy(name, path, size);
    int fd = tempFileOpen(name, 0);
    if (fd < 0) {
        free(name);
        return 0;
    }
    const uint64_t n = std::min(count, c->size);
    bool ok = writeQueue(c, fd, n) && fsync(fd) == 0;
    /* A quota or a full disk may show only at the close. */
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(name);
    free(name);
    if (!ok) return 0;
    dropBytes(c, n);
    return 1;
}
