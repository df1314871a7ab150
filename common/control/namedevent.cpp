// common/control/namedevent -- named events on abstract-namespace UNIX datagram sockets: the
// owner binds the name, a post is a one-byte datagram, a wait polls the owners'
// sockets. The kernel drops the binding when the owner dies. A poster that waits for
// the outcome binds an address of its own (autobind); the owner answers its post
// with one byte when the post is consumed: 'Y' taken, 'N' dropped. Anyone can bind a
// free abstract name, so a poster learns who answered from the kernel's credentials
// of the answer (SO_PASSCRED), and who owns a name from the socket diagnostics
// (NETLINK_SOCK_DIAG: the socket's user and inode; the process from /proc). The only
// shared state is the scope, set on the main thread before any event is used.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/base/system.h"

struct SysNamedEvent {
    int fd;
};

namespace {

// Every name lives below this prefix and the namespace; a NUL ends the namespace, so
// no namespace and name pair can spell another pair's address.
constexpr char ADDRESS_PREFIX[] = "tavelin.event:";

constexpr char ANSWER_TAKEN = 'Y';
constexpr char ANSWER_DROPPED = 'N';

// The namespace when TAVELIN_EVENT_NS is not set: "@" and a hash of the scope, so a
// long installation directory still fits into an address.
char g_scope[20] = "";

const char* eventNamespace() {
    const char* ns = getenv("TAVELIN_EVENT_NS");
    return ns != nullptr ? ns : g_scope;
}

// Builds the abstract address of name; false (errno ENAMETOOLONG or EINVAL) when the
// name is missing, empty or too long for an address.
bool eventAddress(const char* name, sockaddr_un& address, socklen_t& length) {
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    const char* ns = eventNamespace();
    size_t prefixLength = sizeof ADDRESS_PREFIX - 1;
    size_t nsLength = strlen(ns);
    size_t nameLength = strlen(name);
    // sun_path[0] is the NUL that marks an abstract address.
    size_t need = 1 + prefixLength + nsLength + 1 + nameLength;
    if (need > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    char* p = address.sun_path + 1;
    memcpy(p, ADDRESS_PREFIX, prefixLength);
    p += prefixLength;
    memcpy(p, ns, nsLength);
    p += nsLength;
    *p++ = '\0';
    // Names of event semaphores ignore case: "\SEM32\x" and "\sem32\X" are one event.
    for (size_t i = 0; i < nameLength; ++i) {
        char c = name[i];
        *p++ = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + need);
    return true;
}

int eventSocket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Receives one datagram of one byte from fd without waiting: its length, or -1 with
// errno. from and fromLength receive the sender's address; credentials tells whether
// the kernel added the sender's credentials (the socket has SO_PASSCRED), peer holds
// them then.
ssize_t receiveOne(int fd, char* byte, sockaddr_un& from, socklen_t& fromLength, SysEventPeer& peer,
                   bool& credentials) {
    iovec iov{byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    credentials = false;
    if (n < 0) return n;
    fromLength = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            peer.pid = cred.pid;
            peer.uid = cred.uid;
            credentials = true;
            break;
        }
    }
    return n;
}

// Takes one datagram from fd. 1: a post, 0: nothing there, or a datagram that was
// dropped because its sender is neither this user nor root (any local user can
// address an abstract socket, so the sender is checked by its credentials).
int consumePost(int fd) {
    char byte;
    sockaddr_un sender{};
    socklen_t senderLength = 0;
    SysEventPeer peer{};
    bool credentials = false;
    if (receiveOne(fd, &byte, sender, senderLength, peer, credentials) < 0) return 0;
    int taken = credentials && (peer.uid == geteuid() || peer.uid == 0);
    // A sender with an address of its own waits for the outcome. The answer is never
    // waited for: a sender that went away or a full queue only loses it.
    if (senderLength > sizeof(sa_family_t)) {
        const char answer = taken ? ANSWER_TAKEN : ANSWER_DROPPED;
        sendto(fd, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sender),
               senderLength);
    }
    return taken;
}

// The inode of the socket bound to address (as sock_diag reports it) and the user of
// that socket. 1 found, 0 no socket is bound to it, -1 the diagnostics are not there.
int boundSocket(const sockaddr_un& address, socklen_t length, uint32_t& inode, uint32_t& uid) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (send(nl, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
        close(nl);
        return -1;
    }
    // The name as the diagnostics give it: the path bytes behind the family.
    const char* wanted = address.sun_path;
    size_t wantedLength = length - offsetof(sockaddr_un, sun_path);
    int result = 0;
    bool sawUid = false, done = false;
    alignas(nlmsghdr) static thread_local char buffer[32768];
    while (!done) {
        ssize_t n;
        do {
            n = recv(nl, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            result = -1;
            break;
        }
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                result = -1;
                done = true;
                break;
            }
            if (result == 1 || h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            auto* m = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
            int rest = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            bool named = false, hasUid = false;
            uint32_t socketUid = 0;
            for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, rest);
                 a = RTA_NEXT(a, rest)) {
                if (a->rta_type == UNIX_DIAG_NAME)
                    named = RTA_PAYLOAD(a) == wantedLength &&
                            memcmp(RTA_DATA(a), wanted, wantedLength) == 0;
                else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof socketUid) {
                    memcpy(&socketUid, RTA_DATA(a), sizeof socketUid);
                    hasUid = true;
                }
            }
            if (!named) continue;
            inode = m->udiag_ino;
            uid = socketUid;
            sawUid = hasUid;
            result = 1;
        }
    }
    close(nl);
    // A kernel without the user attribute (before 5.3) cannot say whose it is.
    if (result == 1 && !sawUid) return -1;
    return result;
}

// Whether process pid holds a descriptor of the socket target ("socket:[inode]").
bool holdsSocket(long pid, const char* target, int targetLength) {
    char dirPath[64];
    snprintf(dirPath, sizeof dirPath, "/proc/%ld/fd", pid);
    DIR* fds = opendir(dirPath);
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent* fd = readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        char linkPath[320], link[64];
        snprintf(linkPath, sizeof linkPath, "%s/%s", dirPath, fd->d_name);
        ssize_t n = readlink(linkPath, link, sizeof link);
        if (n == targetLength && memcmp(link, target, n) == 0) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// The process that holds the socket inode, found in /proc (likelyPid first, when
// it is > 0); 0 when no visible process does (another user's descriptors are
// visible to root only).
int32_t socketProcess(uint32_t inode, int32_t likelyPid) {
    char target[64];
    int targetLength = snprintf(target, sizeof target, "socket:[%u]", inode);
    if (likelyPid > 0 && holdsSocket(likelyPid, target, targetLength)) return likelyPid;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    int32_t found = 0;
    while (found == 0) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == likelyPid) continue;
        if (holdsSocket(pid, target, targetLength)) found = static_cast<int32_t>(pid);
    }
    closedir(proc);
    return found;
}

int64_t monotonicMillis() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

extern "C" {

SysNamedEvent* sysCreateNamedEvent(const char* name) {
    sockaddr_un address;
    socklen_t length;
    if (!eventAddress(name, address, length)) return nullptr;
    int fd = eventSocket();
    if (fd < 0) return nullptr;
    int on = 1;
    // Binding fails with EADDRINUSE while another live process owns the name.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    auto* event = new (std::nothrow) SysNamedEvent{fd};
    if (event == nullptr) close(fd);
    return event;
}

void sysCloseNamedEvent(SysNamedEvent* event) {
    if (event == nullptr) return;
    close(event->fd);
    delete event;
}

int sysPostNamedEvent(const char* name) {
    return sysSignalNamedEvent(name, 0, nullptr) != SYS_EVENT_NOBODY;
}

int sysSignalNamedEvent(const char* name, int32_t waitMillis, SysEventPeer* answerer) {
    sockaddr_un address;
    socklen_t length;
    if (!eventAddress(name, address, length)) return SYS_EVENT_NOBODY;
    int fd = eventSocket();
    if (fd < 0) return SYS_EVENT_NOBODY;
    // Binding to the family alone gives the socket a unique abstract address, to
    // which the owner sends its answer; the kernel adds the answerer's credentials.
    sa_family_t family = AF_UNIX;
    int on = 1;
    bool answerable = waitMillis > 0 &&
                      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
                      bind(fd, reinterpret_cast<sockaddr*>(&family), sizeof family) == 0;
    const char byte = 1;
    ssize_t n;
    do {
        n = sendto(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                   length);
    } while (n < 0 && errno == EINTR);
    int error = errno;
    if (n != 1) {
        close(fd);
        // A full queue means the owner has posts waiting already: the event is posted.
        if (error == EAGAIN || error == EWOULDBLOCK) return SYS_EVENT_UNANSWERED;
        errno = error; // ECONNREFUSED or ENOENT: nobody owns the name
        return SYS_EVENT_NOBODY;
    }
    int result = SYS_EVENT_UNANSWERED;
    int64_t deadline = monotonicMillis() + waitMillis;
    while (answerable) {
        int64_t left = deadline - monotonicMillis();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char answer = 0;
        sockaddr_un from{};
        socklen_t fromLength = 0;
        SysEventPeer peer{};
        bool credentials = false;
        ssize_t got = receiveOne(fd, &answer, from, fromLength, peer, credentials);
        // Only the owner's answer counts; anyone could send to this address.
        if (got != 1 || fromLength != length || memcmp(&from, &address, length) != 0) continue;
        if (answerer != nullptr && credentials) *answerer = peer;
        result = answer == ANSWER_TAKEN ? SYS_EVENT_TAKEN : SYS_EVENT_REFUSED;
        break;
    }
    close(fd);
    return result;
}

void sysSetNamedEventScope(const char* scope) {
    if (scope == nullptr || scope[0] == '\0') {
        g_scope[0] = '\0';
        return;
    }
    // FNV-1a, 64 bits: only needs to keep installations apart, not to resist anyone.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char* p = scope; *p; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 0x100000001b3ull;
    }
    snprintf(g_scope, sizeof g_scope, "@%016llx", static_cast<unsigned long long>(hash));
}

int sysWaitNamedEvents(SysNamedEvent* const* events, int count, int32_t timeout) {
    if (events == nullptr || count <= 0 || count > 64) return -1;
    pollfd fds[64];
    for (int i = 0; i < count; ++i) {
        if (events[i] == nullptr) return -1;
        fds[i] = {events[i]->fd, POLLIN, 0};
    }
    int64_t deadline = timeout < 0 ? 0 : monotonicMillis() + timeout;
    for (;;) {
        int wait = -1;
        if (timeout >= 0) {
            int64_t left = deadline - monotonicMillis();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = poll(fds, static_cast<nfds_t>(count), wait);
        if (n < 0 && errno != EINTR) return -1;
        for (int i = 0; n > 0 && i < count; ++i)
            if ((fds[i].revents & POLLIN) && consumePost(fds[i].fd)) return i;
        // Ends at the deadline also when the poll saw something that was no post
        // (a datagram of another user): a stream of those must not hold the caller
        // (the server's main loop waits with time-out 0) past its time-out.
        if (wait == 0) return -1;
    }
}

int sysNamedEventFd(const SysNamedEvent* event) { return event ? event->fd : -1; }

int sysNamedEventOwner(const char* name, int32_t likelyPid, SysEventPeer* owner) {
    sockaddr_un address;
    socklen_t length;
    if (!eventAddress(name, address, length)) return 0;
    uint32_t inode = 0, uid = 0;
    int found = boundSocket(address, length, inode, uid);
    if (found != 1) return found;
    if (owner != nullptr) {
        owner->uid = uid;
        owner->pid = likelyPid >= 0 ? socketProcess(inode, likelyPid) : 0;
    }
    return 1;
}

int sysProcessUid(int32_t pid, uint32_t* uid) {
    if (pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* status = fopen(path, "re");
    if (status == nullptr) return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, status) != nullptr) {
        unsigned real = 0;
        // "Uid:" real, effective, saved, file system: the real user owns the process.
        if (sscanf(line, "Uid: %u", &real) == 1) {
            if (uid != nullptr) *uid = real;
            found = 1;
        }
    }
    fclose(status);
    return found;
}

} // extern "C"
