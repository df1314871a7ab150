/* server/extprog/extprog -- the external program runner (see extprog.h for the contracts).
 *
 * A child is started with posix_spawn: its ends of two close-on-exec pipes become
 * its standard input and output, every other descriptor from 3 up is closed, its
 * signal dispositions are the defaults, its mask is empty and it leads a process
 * group of its own. A process descriptor (pidfd) tells when it ended without a
 * race with the reuse of its id.
 *
 * The reaper thread waits on the process descriptors of all children and on an
 * event descriptor that starts and closes post; it reaps ended children, logs how
 * they ended, frees the records of closed handles and escalates the signals to
 * closed children that go on running.
 *
 * Locks: the runner mutex guards the child list and each record's reaped, closed
 * and signal state. A child is signalled only under the mutex and only while it
 * is not reaped, so its id cannot belong to another process then. */
#include "server/extprog/extprog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "common/base/system.h"
#include "common/log/log.h"

extern char** environ;

struct ExtProg {
    uint32_t pid;
    int outFd; /* read end of the child's standard output */
    int inFd;  /* write end of the child's standard input */
    int pidfd; /* -1 where the kernel gives none */
    /* Runner mutex: */
    bool reaped;
    bool closed;          /* epClose was called; the reaper frees the record */
    int signals;          /* signals sent after the close: 1 SIGINT, 2 SIGTERM, 3 SIGKILL */
    uint32_t signalledAt; /* sysMillis of the last of them */
    ExtProg* prev;
    ExtProg* next;
};

namespace {

const LogFacility epFacility = {"MAIN.EP", -1};

/* After the end of a child's output: how long a read waits for the child's end. */
constexpr uint32_t kEndWaitMs = 100;
/* Children without a process descriptor are looked at this often. */
constexpr int kSweepMs = 50;
/* At shutdown: the wait after the interrupt, and after the kill. */
constexpr uint32_t kShutdownWaitMs = 2000;
/* The longest command text in the start failure message. */
constexpr size_t kLoggedCommand = 256;

SysMutex g_mutex = 0;
int g_wake = -1;               /* eventfd: posted by starts, closes and the shutdown */
pthread_t g_reaper;            /* joined by epDone; the process may also just end */
bool g_stop = false;           /* runner mutex */
ExtProg* g_children = nullptr; /* runner mutex */
std::atomic<uint32_t> g_waitLimit{EP_DEFAULT_WAIT_LIMIT};
std::atomic<uint32_t> g_grace{5000};

void wakeReaper() {
    uint64_t one = 1;
    if (write(g_wake, &one, sizeof one) < 0) {
        /* the counter is full: the reaper is due to wake anyway */
    }
}

/* poll(2) that goes on after a signal with the time left; the number of records
 * with events, 0 on time-out. */
int pollFor(pollfd* records, nfds_t count, uint32_t millis) {
    const uint32_t start = sysMillis();
    for (;;) {
        uint32_t waited = sysMillis() - start;
        int left = waited >= millis ? 0 : static_cast<int>(millis - waited);
        int n = poll(records, count, left);
        if (n >= 0 || errno != EINTR) return n < 0 ? 0 : n;
    }
}

/* Has the child ended (reaped or not)? Without a process descriptor the caller
 * holds the runner mutex. */
bool exitedNow(ExtProg* p) {
    if (p->reaped) return true;
    if (p->pidfd >= 0) {
        pollfd f = {p->pidfd, POLLIN, 0};
        return pollFor(&f, 1, 0) > 0;
    }
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, p->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD; /* reaped by someone else */
    return info.si_pid != 0;
}

/* The same, waiting up to millis for the end. */
bool childEnded(ExtProg* p, uint32_t millis) {
    if (p->pidfd >= 0) {
        pollfd f = {p->pidfd, POLLIN, 0};
        return pollFor(&f, 1, millis) > 0;
    }
    const uint32_t start = sysMillis();
    for (;;) {
        {
            TAV_LOCK(g_mutex);
            if (exitedNow(p)) return true;
        }
        if (sysMillis() - start >= millis) return false;
        sysSleep(10);
    }
}

/* Runner mutex held, child not reaped. The whole group: the interpreter's own
 * children too. */
void signalChild(ExtProg* p, int signal) {
    if (kill(-static_cast<pid_t>(p->pid), signal) != 0) kill(static_cast<pid_t>(p->pid), signal);
}

void unlinkChild(ExtProg* p) {
    if (p->prev != nullptr)
        p->prev->next = p->next;
    else
        g_children = p->next;
    if (p->next != nullptr) p->next->prev = p->prev;
    p->prev = p->next = nullptr;
}

void freeChild(ExtProg* p) {
    unlinkChild(p);
    if (p->outFd >= 0) close(p->outFd);
    if (p->inFd >= 0) close(p->inFd);
    if (p->pidfd >= 0) close(p->pidfd);
    delete p;
}

/* Runner mutex held. Reaps p when it ended; a closed handle's record goes with it
 * (true). The way it ended is added to messages, for the log after the mutex is
 * released. */
bool reapChild(ExtProg* p, std::vector<std::string>* messages) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(static_cast<pid_t>(p->pid), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    p->reaped = true;
    char text[96];
    if (r < 0)
        snprintf(text, sizeof text, "Process %u was reaped elsewhere", p->pid);
    else if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "Process %u ended by signal %d", p->pid, WTERMSIG(status));
    else
        snprintf(text, sizeof text, "Process %u ended with exit code %d", p->pid,
                 WEXITSTATUS(status));
    messages->emplace_back(text);
    if (!p->closed) return false;
    freeChild(p);
    return true;
}

/* Runner mutex held. A closed child still running after the grace period gets the
 * next signal; the time left until the next step bounds the reaper's wait. */
int escalate(ExtProg* p, uint32_t now, int timeout, std::vector<std::string>* messages) {
    if (!p->closed || p->reaped || p->signals == 0 || p->signals >= 3) return timeout;
    uint32_t grace = g_grace.load();
    uint32_t waited = now - p->signalledAt;
    if (waited < grace) {
        int left = static_cast<int>(grace - waited);
        return timeout < 0 ? left : std::min(timeout, left);
    }
    int signal = p->signals < 2 ? SIGTERM : SIGKILL;
    signalChild(p, signal);
    p->signals = p->signals < 2 ? 2 : 3;
    p->signalledAt = now;
    char text[96];
    snprintf(text, sizeof text, "Process %u still runs after its close: %s sent", p->pid,
             signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    messages->emplace_back(text);
    return timeout < 0 ? static_cast<int>(grace) : std::min(timeout, static_cast<int>(grace));
}

void* reaperLoop(void*) {
    std::vector<pollfd> records;
    std::vector<ExtProg*> watched;
    std::vector<std::string> messages;
    int timeout = -1;
    for (;;) {
        records.assign(1, pollfd{g_wake, POLLIN, 0});
        watched.assign(1, nullptr);
        {
            TAV_LOCK(g_mutex);
            if (g_stop) return nullptr;
            for (ExtProg* p = g_children; p != nullptr; p = p->next) {
                if (p->reaped) continue;
                if (p->pidfd >= 0) {
                    records.push_back(pollfd{p->pidfd, POLLIN, 0});
                    watched.push_back(p);
                } else {
                    timeout = timeout < 0 ? kSweepMs : std::min(timeout, kSweepMs);
                }
            }
        }
        int n = poll(records.data(), records.size(), timeout);
        if (n > 0 && (records[0].revents & POLLIN)) {
            uint64_t count;
            if (read(g_wake, &count, sizeof count) < 0) {
                /* nothing posted after all */
            }
        }
        timeout = -1;
        {
            TAV_LOCK(g_mutex);
            /* Records not reaped are never freed by anyone else, so the watched
             * pointers are still good. */
            for (size_t i = 1; i < records.size(); ++i)
                if (records[i].revents != 0 && !watched[i]->reaped)
                    reapChild(watched[i], &messages);
            const uint32_t now = sysMillis();
            for (ExtProg *p = g_children, *next; p != nullptr; p = next) {
                next = p->next;
                if (!p->reaped && p->pidfd < 0 && reapChild(p, &messages)) continue;
                timeout = escalate(p, now, timeout, &messages);
            }
        }
        for (const std::string& text : messages)
            logText(&epFacility, 4, text.c_str());
        messages.clear();
    }
}

/* The child's ends must not sit on 0 to 2, where the other end's dup2 could
 * replace them before they are used. */
bool aboveStandard(int* fd) {
    if (*fd > 2) return true;
    int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(*fd);
    *fd = moved;
    return true;
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

/* The arguments joined by single spaces; none when memory runs out. */
char* joinArguments(char* const* arguments) {
    size_t size = 1;
    for (char* const* a = arguments; a != nullptr && *a != nullptr; ++a)
        size += strlen(*a) + 1;
    char* text = static_cast<char*>(malloc(size));
    if (text == nullptr) return nullptr;
    char* end = text;
    for (char* const* a = arguments; a != nullptr && *a != nullptr; ++a) {
        if (end != text) *end++ = ' ';
        size_t n = strlen(*a);
        memcpy(end, *a, n);
        end += n;
    }
    *end = '\0';
    return text;
}

/* A command text as the log shows it: control characters as "?", cut to size. */
std::string loggedCommand(const char* command) {
    std::string text;
    for (const char* c = command; *c != '\0' && text.size() < kLoggedCommand; ++c)
        text += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F ? '?' : *c;
    if (command[text.size()] != '\0') text += "...";
    return text;
}

/* Starts the interpreter on the command with the two pipes; the process id, or -1
 * after the failure was logged. Descriptors are close-on-exec and the child closes
 * what is left from 3 up, so no lock is needed around the start. */
pid_t spawnChild(const char* shell, char* command, char* const* environment, int childIn,
                 int childOut) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), command, nullptr};
    int rc = posix_spawn_file_actions_adddup2(&actions, childIn, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, childOut, 1);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
    if (rc == 0)
        rc = posix_spawnp(&pid, shell, &actions, &attributes, argv,
                          environment != nullptr ? environment : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0 || pid <= 0) {
        logPrintf(&epFacility, 2, "Failed to run %s %s", shell,
                  ("-c " + loggedCommand(command)).c_str());
        return -1;
    }
    return pid;
}

} // namespace

int epInit(void) {
    if (g_mutex != 0) return 1;
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_mutex = sysCreateMutex();
    g_stop = false;
    if (g_wake >= 0 && g_mutex != 0 && pthread_create(&g_reaper, nullptr, reaperLoop, nullptr) == 0)
        return 1;
    if (g_wake >= 0) close(g_wake);
    if (g_mutex != 0) sysCloseMutex(g_mutex);
    g_wake = -1;
    g_mutex = 0;
    return 0;
}

namespace {

/* Waits up to millis for the reaper to reap every child. */
bool allReaped(uint32_t millis) {
    const uint32_t start = sysMillis();
    for (;;) {
        {
            TAV_LOCK(g_mutex);
            bool running = false;
            for (ExtProg* p = g_children; p != nullptr && !running; p = p->next)
                running = !p->reaped;
            if (!running) return true;
        }
        if (sysMillis() - start >= millis) return false;
        sysSleep(10);
    }
}

/* Signals every child that still runs (not one that ended and waits for the
 * reaper); their number. */
int signalRunning(int signal) {
    TAV_LOCK(g_mutex);
    int n = 0;
    for (ExtProg* p = g_children; p != nullptr; p = p->next) {
        if (exitedNow(p)) continue;
        signalChild(p, signal);
        ++n;
    }
    return n;
}

} // namespace

void epDone(void) {
    if (g_mutex == 0) return;
    int running = signalRunning(SIGINT);
    if (running > 0)
        logPrintf(&epFacility, 2, "%d external programs still run at shutdown: interrupted",
                  running);
    if (!allReaped(kShutdownWaitMs)) {
        signalRunning(SIGKILL);
        allReaped(kShutdownWaitMs);
    }
    {
        TAV_LOCK(g_mutex);
        g_stop = true;
        wakeReaper();
    }
    pthread_join(g_reaper, nullptr);
    {
        /* Handles the modules never closed, and children that would not die. */
        TAV_LOCK(g_mutex);
        while (g_children != nullptr)
            freeChild(g_children);
    }
    close(g_wake);
    g_wake = -1;
    sysCloseMutex(g_mutex);
    g_mutex = 0;
}

void epSetWaitLimit(uint32_t millis) { g_waitLimit.store(millis); }

void epSetGracePeriod(uint32_t millis) { g_grace.store(millis != 0 ? millis : 5000); }

ExtProg* epRun(char* const* arguments, char* const* environment) {
    if (g_mutex == 0) return nullptr;
    const char* comspec = getenv("COMSPEC");
    const char* shell = comspec != nullptr && *comspec != '\0' ? comspec : "/bin/sh";
    char* command = joinArguments(arguments);
    auto* p = new (std::nothrow) ExtProg{};
    if (command == nullptr || p == nullptr) {
        free(command);
        delete p;
        return nullptr;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    pid_t pid = -1;
    if (pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && aboveStandard(&in[0]) &&
        aboveStandard(&out[1]) && setNonBlocking(in[1]) && setNonBlocking(out[0]))
        pid = spawnChild(shell, command, environment, in[0], out[1]);
    free(command);
    closeAll({in[0], out[1]});
    if (pid < 0) {
        closeAll({in[1], out[0]});
        delete p;
        return nullptr;
    }
    p->pid = static_cast<uint32_t>(pid);
    p->outFd = out[0];
    p->inFd = in[1];
    /* Only the reaper reaps, and only listed children: the id is still the child's. */
    p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    TAV_LOCK(g_mutex);
    p->next = g_children;
    if (g_children != nullptr) g_children->prev = p;
    g_children = p;
    wakeReaper();
    return p;
}

void epClose(ExtProg* p) {
    if (p == nullptr) return;
    TAV_LOCK(g_mutex);
    if (!exitedNow(p)) {
        signalChild(p, SIGINT);
        p->signals = 1;
        p->signalledAt = sysMillis();
    }
    close(p->outFd);
    close(p->inFd);
    p->outFd = p->inFd = -1;
    p->closed = true;
    if (p->reaped)
        freeChild(p);
    else
        wakeReaper();
}

int epPid(ExtProg* p, uint32_t* pid) {
    if (p == nullptr) return 0;
    if (pid != nullptr) *pid = p->pid;
    return 1;
}

int epRead(ExtProg* p, int size, void* buffer) {
    if (p == nullptr || size < 0 || (size > 0 && buffer == nullptr)) return -1;
    if (size == 0) return childEnded(p, 0) ? -1 : 0;
    const uint32_t limit = g_waitLimit.load();
    const uint32_t start = sysMillis();
    for (;;) {
        ssize_t n = read(p->outFd, buffer, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return childEnded(p, kEndWaitMs) ? -1 : 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        uint32_t waited = sysMillis() - start;
        if (waited >= limit) return childEnded(p, 0) ? -1 : 0;
        pollfd f = {p->outFd, POLLIN, 0};
        pollFor(&f, 1, limit - waited);
    }
}

int epWrite(ExtProg* p, int size, const void* data) {
    if (p == nullptr || size < 0 || (size > 0 && data == nullptr)) return -1;
    const uint32_t limit = g_waitLimit.load();
    const char* bytes = static_cast<const char*>(data);
    int done = 0;
    uint32_t since = sysMillis(); /* the last progress */
    while (done < size) {
        ssize_t n = write(p->inFd, bytes + done, static_cast<size_t>(size - done));
        if (n > 0) {
            done += static_cast<int>(n);
            since = sysMillis();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            uint32_t waited = sysMillis() - since;
            if (waited >= limit) return -1;
            pollfd f = {p->inFd, POLLOUT, 0};
            pollFor(&f, 1, limit - waited);
            continue;
        }
        return done > 0 ? done : -1;
    }
    return done;
}

int epAddArg(ArgList* list, const char* text) {
    if (list == nullptr || text == nullptr) return 0;
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    if (list->count % 16 == 0) {
        if (list->count > UINT32_MAX - 17) {
            free(copy);
            return 0;
        }
        auto* items = static_cast<char**>(
            realloc(list->items, (static_cast<size_t>(list->count) + 17) * sizeof(char*)));
        if (items == nullptr) {
            free(copy);
            return 0;
        }
        list->items = items;
    }
    list->items[list->count++] = copy;
    list->items[list->count] = nullptr;
    return 1;
}

void epFreeArgs(ArgList* list) {
    if (list == nullptr || list->items == nullptr) return;
    for (uint32_t i = 0; i < list->count; ++i)
        free(list->items[i]);
    free(list->items);
}
