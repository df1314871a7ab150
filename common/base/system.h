/* common/base/system -- thin wrappers over the operating system: recursive mutexes with
 * timed requests and a dead-lock report, auto-reset events, sleeping, a 32-bit
 * millisecond counter, opening files close-on-exec, system error texts, and named
 * events (the control channel between a running program and a second copy of it).
 *
 * All functions may be called from any thread. Results are 1/0 or a handle that is
 * 0 (none) on failure; nothing logs. */
#ifndef TAVELIN_COMMON_SYSTEM_H
#define TAVELIN_COMMON_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t SysMutex; /* 0 = none */
typedef uint32_t SysEvent; /* 0 = none */

#define SYS_WAIT_FOREVER (-1)

/* Mutexes: private, created unowned, recursive (release as often as requested). */
SysMutex sysCreateMutex(void);
int sysCloseMutex(SysMutex mutex);
/* Time-out in ms or SYS_WAIT_FOREVER. Waiting without limit never gives up; every
 * 20 s (see sysSetDeadlockPeriod) it prints
 * "%s#%d sysRequestMutex(): looks like it's dead locked\n" with file and line. */
int sysRequestMutex(SysMutex mutex, int32_t timeout, const char* file, int line);
int sysReleaseMutex(SysMutex mutex);

/* Events: private, created reset, reset themselves when they release waiters. With
 * postOne a post releases exactly one waiter, else all of them. */
SysEvent sysCreateEvent(int postOne);
int sysCloseEvent(SysEvent event);
int sysPostEvent(SysEvent event);                  /* an event already posted counts as success */
int sysWaitEvent(SysEvent event, int32_t timeout); /* 1 when posted within the time-out */

void sysSleep(uint32_t millis);
uint32_t sysMillis(void); /* CLOCK_MONOTONIC in ms, truncated to 32 bits: it wraps */

/* open(2) with O_CLOEXEC; mode is passed only when flags ask for creation. */
int sysOpen(const char* path, int flags, int mode);
/* "(%d) %s" with the error number and strerror, cut to size and terminated;
 * nothing for a missing buffer or size 0. */
void sysErrorText(int error, size_t size, char* buffer);

/* Test seam: the period of the dead-lock report (default 20000 ms; 0 restores it). */
void sysSetDeadlockPeriod(uint32_t millis);
/* Test seam: the number of threads waiting in sysWaitEvent, -1 for a bad handle. */
int sysEventWaiters(SysEvent event);

/* The directory of the running program, absolute and without symbolic links: that of
 * argv0 when it names a path, else that of the executable (a program found through
 * PATH). 1 with the text in buffer, 0 when it cannot be told or does not fit. */
int sysProgramDirectory(const char* argv0, char* buffer, size_t size);

/* Reads an owner "user[:group]" (names or numbers; without a group, the user's own
 * group). 1 with the ids; 0 the user is unknown; -1 the group is unknown. */
int sysParseOwner(const char* text, uint32_t* uid, uint32_t* gid);
/* Gives up root for good: the user's supplementary groups (or gid alone when the
 * user has no name), then gid, then uid, each checked, and then a check that root
 * cannot be regained. With keepNetBind the process keeps one capability of root,
 * CAP_NET_BIND_SERVICE (ports below 1024 can be bound again on a re-configuration),
 * and none else; programs it starts do not inherit it. 1, or 0 with errno after the
 * first step that failed (the process must not go on then). The C library changes
 * every thread of the process; the capability sets change for the calling thread
 * only, so call it while the process has that thread alone or before the others
 * need a capability (they have none after the switch). */
int sysSwitchUser(uint32_t uid, uint32_t gid, int keepNetBind);

/* Named events. One running process owns a name exclusively; ownership ends by
 * itself when the process dies. Another process posts a name it does not own. The
 * environment variable TAVELIN_EVENT_NS, when set, puts all names of a process into
 * a namespace of their own (tests run several servers side by side); otherwise the
 * scope set with sysSetNamedEventScope does. */
typedef struct SysNamedEvent SysNamedEvent;

/* Creates and owns the name; none when another process owns it or on failure. */
SysNamedEvent* sysCreateNamedEvent(const char* name);
void sysCloseNamedEvent(SysNamedEvent* event);
/* 1 when the owner of the name was posted, 0 when nobody owns it. Does not wait. */
int sysPostNamedEvent(const char* name);
/* Results of sysSignalNamedEvent (and of ctrlSendWait, common/control). */
enum {
    SYS_EVENT_NOBODY = 0,  /* nobody owns the name */
    SYS_EVENT_TAKEN = 1,   /* the owner took the post */
    SYS_EVENT_REFUSED = 2, /* the owner dropped it: it takes posts of its own user and root only */
    SYS_EVENT_UNANSWERED = 3, /* posted, but the owner has not taken it within the wait */
    SYS_EVENT_FOREIGN = 4     /* ctrlSendWait only: the name is held, or the post was
                                 answered, by another process than the expected owner */
};
/* A process at the other end of a named event, as the kernel tells it (a process
 * cannot give itself another pid or uid). */
typedef struct SysEventPeer {
    int32_t pid;  /* 0: not known (the process cannot be seen by this user) */
    uint32_t uid; /* the user of the process or of its socket */
} SysEventPeer;
/* Posts the name and waits at most waitMillis for its owner to take or drop the post
 * (the owner answers when its wait consumes the post). One of SYS_EVENT_* but
 * SYS_EVENT_FOREIGN. With SYS_EVENT_TAKEN or SYS_EVENT_REFUSED, *answerer (none: not
 * wanted) receives the credentials of the process that answered, which is the
 * process that owns the name; otherwise it is left alone. */
int sysSignalNamedEvent(const char* name, int32_t waitMillis, SysEventPeer* answerer);
/* Who owns the name, without posting it: 1 it is owned (owner->uid is the user of the
 * owner's socket; owner->pid its process, or 0 when that cannot be seen: another
 * user's process is visible to root only), 0 nobody owns it, -1 the system cannot
 * tell (no socket diagnostics). The process is looked for in /proc, which takes a
 * while on a busy machine: likelyPid > 0 is looked at first, and with likelyPid < 0
 * it is not looked for (owner->pid 0). */
int sysNamedEventOwner(const char* name, int32_t likelyPid, SysEventPeer* owner);
/* The user of a running process: 1 with *uid, 0 when no such process runs. */
int sysProcessUid(int32_t pid, uint32_t* uid);
/* The namespace of the names when TAVELIN_EVENT_NS is not set (none or empty: no
 * namespace); a copy is kept. The programs pass their installation directory, so
 * that copies installed in two places never post each other. Main thread, before
 * any named event is used. */
void sysSetNamedEventScope(const char* scope);
/* Waits for any of count (at most 64) events: the index of the first posted one (its post is
 * consumed), or -1 on time-out or failure. */
int sysWaitNamedEvents(SysNamedEvent* const* events, int count, int32_t timeout);
/* A descriptor that polls readable while the event is posted, for folding the
 * control events into another poll loop; consume with sysWaitNamedEvents. */
int sysNamedEventFd(const SysNamedEvent* event);

#ifdef __cplusplus
}

namespace tav {
/* RAII holder of a SysMutex request; names the place of the request. */
class MutexLock {
public:
    MutexLock(SysMutex m, const char* file, int line) : m_(m) {
        sysRequestMutex(m_, SYS_WAIT_FOREVER, file, line);
    }
    ~MutexLock() { sysReleaseMutex(m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    SysMutex m_;
};

/* Owner of a descriptor: closes it when it goes (-1: none). Movable, not copyable. */
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /* Gives the descriptor up without closing it. */
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /* Closes the descriptor held (errno is kept) and takes fd. */
    void reset(int fd = -1);

private:
    int fd_ = -1;
};
} // namespace tav
/* Two steps so that __LINE__ expands before it is pasted into the holder's name. */
#define TAV_LOCK_JOIN2(a, b) a##b
#define TAV_LOCK_JOIN(a, b) TAV_LOCK_JOIN2(a, b)
#define TAV_LOCK(m) ::tav::MutexLock TAV_LOCK_JOIN(tavLock, __LINE__)((m), __FILE__, __LINE__)
#endif

#endif
