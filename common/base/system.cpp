// common/base/system -- mutexes, events, sleeping, the millisecond counter, sysOpen and
// error texts on POSIX threads. Handles index a table whose slots never move; the
// table's own lock guards only creating and closing, lookups take no lock.
#include "common/base/system.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <new>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

// ---------------------------------------------------------------------------------
// Handle table. A handle is (generation << INDEX_BITS) | (index + 1): the index part
// is never 0, so 0 stays "none", and the generation makes a closed handle fail
// instead of reaching whatever object reuses its slot later. Slots live in chunks
// that are allocated once and never freed, so a lookup is two atomic loads.

constexpr unsigned INDEX_BITS = 20;
constexpr uint32_t INDEX_MASK = (1u << INDEX_BITS) - 1;
constexpr unsigned CHUNK_BITS = 8;
constexpr uint32_t CHUNK_SIZE = 1u << CHUNK_BITS;
constexpr uint32_t CHUNK_COUNT = (INDEX_MASK >> CHUNK_BITS) + 1; // (index + 1) <= INDEX_MASK

template <typename T>
struct Slot {
    std::atomic<uint32_t> handle{0}; // the live handle, 0 while the slot is free
    uint32_t generation = 0;         // guarded by the table lock
    uint32_t nextFree = 0;           // index + 1 of the next free slot, guarded likewise
    T object;
};

template <typename T>
class HandleTable {
public:
    // Returns a slot with its handle published, or none when the table is full or
    // out of memory. init runs on the object before the handle becomes visible.
    template <typename Init>
    uint32_t add(Init init) {
        pthread_mutex_lock(&lock_);
        uint32_t index;
        if (freeHead_ != 0) {
            index = freeHead_ - 1;
            freeHead_ = slot(index)->nextFree;
        } else {
            if (used_ + 1 > INDEX_MASK) {
                pthread_mutex_unlock(&lock_);
                return 0;
            }
            index = used_;
            uint32_t c = index >> CHUNK_BITS;
            if (chunks_[c].load(std::memory_order_relaxed) == nullptr) {
                auto* chunk = new (std::nothrow) Slot<T>[CHUNK_SIZE];
                if (chunk == nullptr) {
                    pthread_mutex_unlock(&lock_);
                    return 0;
                }
                chunks_[c].store(chunk, std::memory_order_release);
            }
            ++used_;
        }
        Slot<T>* s = slot(index);
        if (!init(s->object)) {
            s->nextFree = freeHead_;
            freeHead_ = index + 1;
            pthread_mutex_unlock(&lock_);
            return 0;
        }
        s->generation = (s->generation + 1) & (0xFFFFFFFFu >> INDEX_BITS);
        uint32_t handle = (s->generation << INDEX_BITS) | (index + 1);
        s->handle.store(handle, std::memory_order_release);
        pthread_mutex_unlock(&lock_);
        return handle;
    }

    T* find(uint32_t handle) const {
        uint32_t index = (handle & INDEX_MASK);
        if (index == 0) return nullptr;
        --index;
        Slot<T>* chunk = chunks_[index >> CHUNK_BITS].load(std::memory_order_acquire);
        if (chunk == nullptr) return nullptr;
        Slot<T>* s = &chunk[index & (CHUNK_SIZE - 1)];
        if (s->handle.load(std::memory_order_acquire) != handle) return nullptr;
        return &s->object;
    }

    // Frees the slot of handle when fini agrees (it returns 0 for a busy object).
    template <typename Fini>
    int remove(uint32_t handle, Fini fini) {
        pthread_mutex_lock(&lock_);
        T* object = find(handle);
        int ok = object != nullptr && fini(*object);
        if (ok) {
            uint32_t index = (handle & INDEX_MASK) - 1;
            Slot<T>* s = slot(index);
            s->handle.store(0, std::memory_order_release);
            s->nextFree = freeHead_;
            freeHead_ = index + 1;
        }
        pthread_mutex_unlock(&lock_);
        return ok;
    }

private:
    Slot<T>* slot(uint32_t index) const {
        return &chunks_[index >> CHUNK_BITS].load(
            std::memory_order_relaxed)[index & (CHUNK_SIZE - 1)];
    }

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    uint32_t used_ = 0;     // slots ever handed out
    uint32_t freeHead_ = 0; // index + 1 of the first free slot, 0 = none
    std::atomic<Slot<T>*> chunks_[CHUNK_COUNT] = {};
};

// ---------------------------------------------------------------------------------
// Time: every deadline is on CLOCK_MONOTONIC so that setting the wall clock neither
// shortens nor stretches a time-out.

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec deadlineAfter(uint32_t millis) {
    timespec t = monotonicNow();
    t.tv_sec += millis / 1000;
    t.tv_nsec += static_cast<long>(millis % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

// ---------------------------------------------------------------------------------
// Mutexes: a recursive pthread mutex; timed requests use pthread_mutex_clocklock on
// the monotonic clock.

struct Mutex {
    pthread_mutex_t m;
};

constinit HandleTable<Mutex> mutexes;
std::atomic<uint32_t> deadlockPeriod{20000};

bool initMutex(Mutex& mx) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    bool ok = pthread_mutex_init(&mx.m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// 0 on success, else the error of the request (ETIMEDOUT when the time ran out).
int lockFor(Mutex* mx, uint32_t millis) {
    if (millis == 0) return pthread_mutex_trylock(&mx->m) == 0 ? 0 : ETIMEDOUT;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer does not see pthread_mutex_clocklock, so it would take
    // every contended request for a missing lock; its build waits on the wall clock.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += millis / 1000;
    deadline.tv_nsec += static_cast<long>(millis % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return pthread_mutex_timedlock(&mx->m, &deadline);
#else
    timespec deadline = deadlineAfter(millis);
    return pthread_mutex_clocklock(&mx->m, CLOCK_MONOTONIC, &deadline);
#endif
}

// ---------------------------------------------------------------------------------
// Events: a flag and a condition variable. A post with waiters present releases one
// of them (post-one) or every thread waiting at that moment (post-all, counted by the
// release round); a post that finds nobody waiting leaves the event posted for the
// next waiter, who resets it.

struct Event {
    pthread_mutex_t m;
    pthread_cond_t c;
    bool postOne;
    bool posted;
    uint32_t waiters; // threads inside sysWaitEvent
    uint64_t round;   // post-all: incremented by every post that released waiters
};

constinit HandleTable<Event> events;

bool initEvent(Event& ev, bool postOne) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_cond_init(&ev.c, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) return false;
    if (pthread_mutex_init(&ev.m, nullptr) != 0) {
        pthread_cond_destroy(&ev.c);
        return false;
    }
    ev.postOne = postOne;
    ev.posted = false;
    ev.waiters = 0;
    ev.round = 0;
    return true;
}

} // namespace

extern "C" {

SysMutex sysCreateMutex(void) {
    return mutexes.add([](Mutex& mx) { return initMutex(mx); });
}

int sysCloseMutex(SysMutex mutex) {
    // A mutex that is held or waited for is busy: destroying it would strand its users.
    return mutexes.remove(mutex, [](Mutex& mx) {
        if (pthread_mutex_trylock(&mx.m) != 0) return false;
        pthread_mutex_unlock(&mx.m);
        return pthread_mutex_destroy(&mx.m) == 0;
    });
}

int sysRequestMutex(SysMutex mutex, int32_t timeout, const char* file, int line) {
    Mutex* mx = mutexes.find(mutex);
    if (mx == nullptr) return 0;
    if (timeout >= 0) return lockFor(mx, static_cast<uint32_t>(timeout)) == 0;
    // Fast path: an uncontended or recursive request needs no clock.
    if (pthread_mutex_trylock(&mx->m) == 0) return 1;
    for (;;) {
        int rc = lockFor(mx, deadlockPeriod.load(std::memory_order_relaxed));
        if (rc == 0) return 1;
        if (rc != ETIMEDOUT) return 0;
        printf("%s#%d sysRequestMutex(): looks like it's dead locked\n", file ? file : "?", line);
        fflush(stdout);
    }
}

int sysReleaseMutex(SysMutex mutex) {
    Mutex* mx = mutexes.find(mutex);
    return mx != nullptr && pthread_mutex_unlock(&mx->m) == 0;
}

SysEvent sysCreateEvent(int postOne) {
    return events.add([postOne](Event& ev) { return initEvent(ev, postOne != 0); });
}

int sysCloseEvent(SysEvent event) {
    return events.remove(event, [](Event& ev) {
        pthread_mutex_lock(&ev.m);
        bool busy = ev.waiters != 0;
        pthread_mutex_unlock(&ev.m);
        if (busy) return false;
        pthread_cond_destroy(&ev.c);
        pthread_mutex_destroy(&ev.m);
        return true;
    });
}

int sysPostEvent(SysEvent event) {
    Event* ev = events.find(event);
    if (ev == nullptr) return 0;
    pthread_mutex_lock(&ev->m);
    if (ev->postOne) {
        // The posted flag is the one release; the first waiter to see it takes it.
        if (!ev->posted) {
            ev->posted = true;
            pthread_cond_signal(&ev->c);
        }
    } else if (ev->waiters != 0) {
        ++ev->round;
        pthread_cond_broadcast(&ev->c);
    } else {
        ev->posted = true;
    }
    pthread_mutex_unlock(&ev->m);
    return 1;
}

int sysWaitEvent(SysEvent event, int32_t timeout) {
    Event* ev = events.find(event);
    if (ev == nullptr) return 0;
    timespec deadline{};
    if (timeout > 0) deadline = deadlineAfter(static_cast<uint32_t>(timeout));
    pthread_mutex_lock(&ev->m);
    uint64_t round = ev->round;
    int result = 0;
    ++ev->waiters;
    bool timedOut = false;
    for (;;) {
        if (ev->posted) {
            ev->posted = false;
            result = 1;
            break;
        }
        if (ev->round != round) {
            result = 1;
            break;
        }
        // Checked after the conditions: a post that came in together with the
        // time-out still counts.
        if (timeout == 0 || timedOut) break;
        int rc = timeout < 0 ? pthread_cond_wait(&ev->c, &ev->m)
                             : pthread_cond_timedwait(&ev->c, &ev->m, &deadline);
        timedOut = rc == ETIMEDOUT;
    }
    --ev->waiters;
    pthread_mutex_unlock(&ev->m);
    return result;
}

int sysEventWaiters(SysEvent event) {
    Event* ev = events.find(event);
    if (ev == nullptr) return -1;
    pthread_mutex_lock(&ev->m);
    int n = static_cast<int>(ev->waiters);
    pthread_mutex_unlock(&ev->m);
    return n;
}

void sysSleep(uint32_t millis) {
    timespec left{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
    // Signals must not cut a sleep short.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

uint32_t sysMillis(void) {
    timespec now = monotonicNow();
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

int sysOpen(const char* path, int flags, int mode) {
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, creates ? static_cast<mode_t>(mode) : 0);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void sysErrorText(int error, size_t size, char* buffer) {
    if (buffer == nullptr || size == 0) return;
    char text[256];
    // GNU strerror_r: returns the text, which may or may not be in the given buffer.
    const char* message = strerror_r(error, text, sizeof text);
    snprintf(buffer, size, "(%d) %s", error, message);
}

void sysSetDeadlockPeriod(uint32_t millis) {
    deadlockPeriod.store(millis == 0 ? 20000 : millis, std::memory_order_relaxed);
}

} // extern "C"

void tav::Fd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        int saved = errno;
        close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int sysProgramDirectory(const char* argv0, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    char path[PATH_MAX];
    const char* slash = argv0 != nullptr ? strrchr(argv0, '/') : nullptr;
    if (slash != nullptr) {
        size_t length = slash == argv0 ? 1 : static_cast<size_t>(slash - argv0);
        if (length >= sizeof path) return 0;
        memcpy(path, argv0, length);
        path[length] = '\0';
    } else {
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return 0;
        path[n] = '\0';
        char* last = strrchr(path, '/');
        if (last == nullptr) return 0;
        last[last == path ? 1 : 0] = '\0';
    }
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return 0;
    size_t length = strlen(resolved);
    if (length >= size) return 0;
    memcpy(buffer, resolved, length + 1);
    return 1;
}

namespace {

// A name or a decimal number that fits an id.
bool idNumber(const char* text, uint32_t* id) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v >= 0xFFFFFFFFull) return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int sysParseOwner(const char* text, uint32_t* uid, uint32_t* gid) {
    if (text == nullptr || uid == nullptr || gid == nullptr) return 0;
    std::string spec(text);
    size_t colon = spec.find(':');
    std::string user = spec.substr(0, colon);
    std::string group = colon == std::string::npos ? std::string() : spec.substr(colon + 1);
    if (user.empty()) return 0;
    uint32_t u = 0, g = 0;
    bool haveGroup = false;
    if (const passwd* pw = getpwnam(user.c_str())) {
        u = pw->pw_uid;
        g = pw->pw_gid;
        haveGroup = true;
    } else if (idNumber(user.c_str(), &u)) {
        if (const passwd* byId = getpwuid(u)) {
            g = byId->pw_gid;
            haveGroup = true;
        }
    } else {
        return 0;
    }
    if (!group.empty()) {
        if (const struct group* gr = getgrnam(group.c_str()))
            g = gr->gr_gid;
        else if (!idNumber(group.c_str(), &g))
            return -1;
        haveGroup = true;
    }
    if (!haveGroup) return -1; // a bare number without a user entry names no group
    *uid = u;
    *gid = g;
    return 1;
}

namespace {

// The capability sets of the calling thread: permitted and effective hold bits
// (a mask of capability numbers below 32), inheritable none.
bool setCapabilities(uint32_t bits) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].permitted = bits;
    data[0].effective = bits;
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

int sysSwitchUser(uint32_t uid, uint32_t gid, int keepNetBind) {
    const passwd* pw = getpwuid(uid);
    std::string name = pw != nullptr ? pw->pw_name : "";
    gid_t only = gid;
    if ((name.empty() ? setgroups(1, &only) : initgroups(name.c_str(), gid)) != 0) return 0;
    if (setgid(gid) != 0) return 0;
    // Without this flag setuid clears every capability; with it the permitted set
    // survives until the capset below cuts it down to the one capability.
    if (keepNetBind && uid != 0 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return 0;
    if (setuid(uid) != 0) return 0;
    if (keepNetBind && uid != 0) {
        bool kept = setCapabilities(1u << CAP_NET_BIND_SERVICE);
        int error = errno;
        prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
        if (!kept) {
            errno = error;
            return 0;
        }
    }
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
        errno = EPERM;
        return 0;
    }
    // A switch that could be undone is none at all.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        errno = EPERM;
        return 0;
    }
    return 1;
}
