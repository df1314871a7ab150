/* common/config/addrlist -- address texts of configuration files (host and port, IPv4
 * addresses, masks, ranges), IPv4 access maps, the access-list reader, and socket
 * helpers with the local-socket mapping "\socket\X" -> <socket dir>/X.
 * The interned socket directory names are guarded by their own mutex. */
#include "common/config/addrlist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/base/system.h"
#include "common/base/text.h"
#include "common/config/config.h"

namespace {

// Turns address texts into IPv4 ranges that carry a value, and socket names into listening
// sockets. aclRead drives the first half: parseAddrSpec, built on parseIPv4 and parseNetMask,
// reads an entry and ipMapAdd appends it, for ipMapCheckPeer and ipMapLookup to search later. The
// parsers deliver network byte order while the map stores host order, so ipMapAdd and ipMapLookup
// convert. A map must pass through ipMapInit before its first use, because ipMapAdd reallocates
// the pointer it finds there. For local sockets, localSockAddr places a name under the directory
// from localSockDir, and sockListen binds the resulting address.
bool isSpace(unsigned char c) { return c != 0xFF && std::isspace(c); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

/* The counted text with white space trimmed at both ends. */
std::string_view trimmed(int length, const char* text) {
    // A missing text becomes an empty view, so callers handle both with one test. The view is not
    // terminated at its end and must be passed on with its size.
    if (text == nullptr) return {};
    size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    std::string_view view(text, n);
    while (!view.empty() && isSpace(static_cast<unsigned char>(view.front())))
        view.remove_prefix(1);
    while (!view.empty() && isSpace(static_cast<unsigned char>(view.back())))
        view.remove_suffix(1);
    return view;
}

/* inet_addr of at most 15 characters; the all-ones result doubles as its failure. */
bool dottedToAddress(std::string_view text, uint32_t* address) {
    if (text.empty() || text.size() > 15) return false;
    // inet_addr stops at white space and ignores what follows; "10.0.0.1 10.0.0.2"
    // in a list would silently lose the second address.
    for (char c : text)
        if (isSpace(static_cast<unsigned char>(c))) return false;
    char buffer[16];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in_addr_t value = inet_addr(buffer);
    if (value == INADDR_NONE) return false;
    *address = value;
    return true;
}

bool isIPv4Family(int family) { return family == TAV_AF_INET || family == AF_INET; }

/* The path of a local address, read within its length (it need not end with a NUL). */
std::string localPath(const sockaddr_un* address, socklen_t length) {
    // A length that ends before sun_path counts as no room; the plain subtraction would wrap
    // around to a huge size.
    size_t room = length > offsetof(sockaddr_un, sun_path)
                      ? static_cast<size_t>(length) - offsetof(sockaddr_un, sun_path)
                      : 0;
    room = std::min(room, sizeof address->sun_path);
    return std::string(address->sun_path, strnlen(address->sun_path, room));
}

/* Binds a local socket, replacing a stale socket file (one nobody listens on) but
 * never a live one, nor anything that is not a socket. */
int bindLocal(int fd, const sockaddr_un* address, socklen_t length, const std::string& path) {
    // The first bind settles the normal case. Only "address in use" leads on to the stale-file
    // check, and other errors go back with errno as bind set it.
    const auto* sa = reinterpret_cast<const sockaddr*>(address);
    if (bind(fd, sa, length) == 0) return 0;
    if (errno != EADDRINUSE) return -1;
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is not taken for the socket it may point
    // to.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = EADDRINUSE;
        return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return -1;
    // Connecting tells a live socket from a stale one: a file left behind by a dead process
    // refuses the connection. Any other outcome, success included, counts as in use and keeps the
    // file.
    int r = connect(probe, sa, length);
    // errno is saved first because close may change it.
    int error = errno;
    close(probe);
    if (r == 0 || error != ECONNREFUSED) {
        errno = EADDRINUSE;
        return -1;
    }
    unlink(path.c_str());
    return bind(fd, sa, length);
}

} // namespace

extern "C" {

// Accepts "host", "host:port" and "[address]:port" with white space around them. "
// [fe80::1%eth0]:8080 " gives the host "fe80::1" and port 8080. The host is a pointer and length
// into text, so text must outlive out. Port 0 means that none was given, since a written 0 is
// refused. errno is EINVAL for bad form, ERANGE for a bad port and 0 on success; out is filled
// only on success and may be null to check a text.
int parseHostPort(const char* text, HostPort* out) {
    if (text == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const char* p = text;
    while (isSpace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0') {
        errno = EINVAL;
        return 0;
    }
    const char* host;
    const char* hostEnd;
    if (*p == '[') {
        ++p;
        while (isSpace(static_cast<unsigned char>(*p)))
            ++p;
        host = p;
        const char* close = std::strchr(p, ']');
        if (close == nullptr) {
            errno = EINVAL;
            return 0;
        }
        // The zone after "%" is cut from the host. The search stops at the bracket, so a "%"
        // further on has no effect.
        const char* zone =
            static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(close - p)));
        hostEnd = zone != nullptr ? zone : close;
        p = close + 1;
    } else {
        host = p;
        // The first colon ends an unbracketed host, so an IPv6 address needs brackets: "fe80::1"
        // stops after "fe80", finds a second colon where a digit must be, and fails with ERANGE.
        while (*p != '\0' && *p != ':' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            ++p;
        hostEnd = p;
    }
    uint16_t port = 0;
    if (*p == ':') {
        ++p;
        if (!isDigit(static_cast<unsigned char>(*p))) {
            errno = ERANGE;
            return 0;
        }
        unsigned long number = 0;
        while (isDigit(static_cast<unsigned char>(*p))) {
            // Once number has passed 65535 it stops growing, so a long run of digits cannot
            // overflow; it reaches 655359 at most and is refused below. The digits are still
            // consumed.
            if (number <= 65535) number = number * 10 + static_cast<unsigned long>(*p - '0');
            ++p;
        }
        if (number < 1 || number > 65535) {
            errno = ERANGE;
            return 0;
        }
        port = static_cast<uint16_t>(number);
    }
    // Only white space may follow: anything else is a typing error, not a second value.
    for (; *p != '\0'; ++p) {
        if (!isSpace(static_cast<unsigned char>(*p))) {
            errno = EINVAL;
            return 0;
        }
    }
    // Only a bracketed host can still end in white space here, as in "[ ::1 ]".
    while (hostEnd > host && isSpace(static_cast<unsigned char>(hostEnd[-1])))
        --hostEnd;
    if (out != nullptr) {
        out->host = host;
        out->hostLength = static_cast<int>(hostEnd - host);
        out->port = port;
    }
    errno = 0;
    return 1;
}

// The address is stored in network byte order, and left untouched when the text is refused.
int parseIPv4(int length, const char* text, uint32_t* address) {
    uint32_t value;
    if (!dottedToAddress(trimmed(length, text), &value)) return 0;
    if (address != nullptr) *address = value;
    return 1;
}

int parseNetMask(int length, const char* text, uint32_t* mask) {
    std::string_view view = trimmed(length, text);
    if (view.empty()) return 0;
    uint32_t value;
    bool allDigits = true;
    for (char c : view)
        if (!isDigit(static_cast<unsigned char>(c))) allDigits = false;
    if (allDigits) {
        unsigned bits = 0;
        for (char c : view) {
            bits = bits * 10 + static_cast<unsigned>(c - '0');
            // Checking after every digit keeps bits small, so a long number cannot wrap around
            // into the valid range.
            if (bits > 32) return 0;
        }
        // 0 bits needs its own case because shifting a 32-bit value by 32 is undefined. For 24 the
        // shift is 8 and gives 0xFFFFFF00.
        value = htonl(bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits));
    } else if (view == "255.255.255.255") {
        value = 0xFFFFFFFFu;
    } else {
        if (!dottedToAddress(view, &value)) return 0;
        uint32_t inverse = ~ntohl(value);
        if ((inverse & (inverse + 1)) != 0) return 0; // ones must run from the top
    }
    if (mask != nullptr) *mask = value;
    return 1;
}

// Reads ANY or ALL, "address/mask", "first-last" or a single address, and gives both ends,
// inclusive, in network byte order. The outputs are written only on success, and each may be null.
int parseAddrSpec(int length, const char* text, int* family, uint32_t* first, uint32_t* last) {
    std::string_view view = trimmed(length, text);
    if (view.empty()) return 0;
    uint32_t low, high;
    if (wordIndex(-1, "ANY ALL", static_cast<int>(view.size()), view.data()) >= 0) {
        low = 0;
        high = 0xFFFFFFFFu;
    } else if (size_t slash = view.find('/'); slash != std::string_view::npos) {
        uint32_t address, mask;
        if (!parseIPv4(static_cast<int>(slash), view.data(), &address) ||
            !parseNetMask(static_cast<int>(view.size() - slash - 1), view.data() + slash + 1,
                          &mask))
            return 0;
        low = address & mask;
        high = address | ~mask;
    } else if (size_t dash = view.find('-'); dash != std::string_view::npos) {
        if (!parseIPv4(static_cast<int>(dash), view.data(), &low) ||
            !parseIPv4(static_cast<int>(view.size() - dash - 1), view.data() + dash + 1, &high) ||
            ntohl(high) < ntohl(low))
            return 0;
    } else {
        if (!parseIPv4(static_cast<int>(view.size()), view.data(), &low)) return 0;
        high = low;
    }
    if (family != nullptr) *family = TAV_AF_INET;
    if (first != nullptr) *first = low;
    if (last != nullptr) *last = high;
    return 1;
}

// Sets the fields without freeing anything, so a map that already holds ranges must go through
// ipMapFree first.
IpMap* ipMapInit(IpMap* map, int32_t emptyValue, int32_t missValue) {
    if (map == nullptr) return nullptr;
    map->emptyValue = emptyValue;
    map->missValue = missValue;
    map->count = 0;
    map->capacity = 0;
    map->ranges = nullptr;
    return map;
}

// Zeroing leaves an empty map that can be freed again or added to, but its emptyValue and
// missValue are then 0 until ipMapInit sets them.
void ipMapFree(IpMap* map) {
    if (map == nullptr) return;
    std::free(map->ranges);
    std::memset(map, 0, sizeof *map);
}

// Appends one inclusive range; a null last means the single address first. A null first adds
// nothing and instead shrinks the block to the ranges in use. Either way the block may move, so no
// lookup may run on the map at the same time. Returns 0 on a refused range or no memory, with the
// existing ranges intact.
int ipMapAdd(IpMap* map, int family, const void* first, const void* last, int32_t value) {
    if (map == nullptr) return 0;
    if (first == nullptr) {
        if (map->count == map->capacity) return 1;
        // An empty map frees its block here instead of asking realloc for size 0, whose result is
        // not dependable.
        if (map->count == 0) {
            std::free(map->ranges);
            map->ranges = nullptr;
            map->capacity = 0;
            return 1;
        }
        void* smaller = std::realloc(map->ranges, map->count * sizeof(IpRange));
        if (smaller == nullptr) return 1; // the larger block still holds everything
        map->ranges = static_cast<IpRange*>(smaller);
        map->capacity = map->count;
        return 1;
    }
    if (!isIPv4Family(family)) return 0;
    uint32_t low, high;
    // memcpy reads the address because the caller's pointer need not be aligned for a uint32_t.
    std::memcpy(&low, first, sizeof low);
    std::memcpy(&high, last != nullptr ? last : first, sizeof high);
    low = ntohl(low);
    high = ntohl(high);
    if (high < low) return 0;
    if (map->count == map->capacity) {
        if (map->capacity > UINT32_MAX / 2 / sizeof(IpRange)) return 0;
        // The capacity goes 64, 128, 256 and so on, so a long list needs few reallocations.
        uint32_t capacity = map->capacity == 0 ? 64 : map->capacity * 2;
        void* larger = std::realloc(map->ranges, capacity * sizeof(IpRange));
        if (larger == nullptr) return 0;
        map->ranges = static_cast<IpRange*>(larger);
        map->capacity = capacity;
    }
    map->ranges[map->count++] = IpRange{low, high, value};
    return 1;
}

int32_t ipMapLookup(const IpMap* map, int family, const void* address) {
    if (map == nullptr) return 0;
    if (map->count == 0) return map->emptyValue;
    if (!isIPv4Family(family) || address == nullptr) return map->missValue;
    uint32_t value;
    std::memcpy(&value, address, sizeof value);
    value = ntohl(value);
    for (uint32_t i = 0; i < map->count; ++i)
        if (map->ranges[i].first <= value && value <= map->ranges[i].last)
            return map->ranges[i].value;
    return map->missValue;
}

int32_t ipMapCheckPeer(const IpMap* map, const struct sockaddr* address) {
    if (map == nullptr) return 0;
    if (address == nullptr) return map->missValue;
    // A local peer has no IP address to look up, so it gets -1 whatever the map holds, even when
    // it is empty.
    if (address->sa_family == AF_UNIX) return -1;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return ipMapLookup(map, TAV_AF_INET, &in->sin_addr.s_addr);
    }
    return map->missValue;
}

// Appends the list to what the map already holds, so earlier entries keep precedence in
// ipMapLookup. Returns 1 also for an element without any addr child.
int aclRead(xmlNodePtr element, IpMap* map) {
    if (element == nullptr || map == nullptr) return 0;
    // A list that fails is refused as a whole: drop what it had appended so far.
    const uint32_t before = map->count;
    for (xmlNodePtr addr = cfgChild(element, "addr"); addr != nullptr;
         addr = cfgNext(addr, "addr")) {
        const char* text = cfgText(addr);
        // An entry without text is passed over before its type is read, so it does not fail the
        // list.
        if (text == nullptr) continue;
        int family;
        uint32_t first, last;
        if (!parseAddrSpec(-1, text, &family, &first, &last)) {
            cfgError(0, addr, "Invalid address, network address, or address range");
            // Resetting count is enough to drop the new ranges; the block keeps its capacity for
            // later additions.
            map->count = before;
            return 0;
        }
        const char* type = cfgAttr(addr, "type");
        // A missing type gets the same -1 as an unknown word, so there is no default and the entry
        // must name one.
        int index = type != nullptr ? wordIndex(-1, "DENY PERMIT", -1, type) : -1;
        if (index < 0) {
            cfgErrorF(0, addr, "Unknown value for 'type': %s", type != nullptr ? type : "");
            map->count = before;
            return 0;
        }
        if (!ipMapAdd(map, family, &first, &last, index == 0 ? ACL_DENY : ACL_PERMIT)) {
            map->count = before;
            return 0;
        }
    }
    // The list is complete, so the spare capacity is given back.
    ipMapAdd(map, 0, nullptr, nullptr, 0);
    return 1;
}

int sockClose(int socket) { return socket >= 0 && close(socket) == 0; }

// Tells whether both ends of a connection are on this machine. Equal addresses on the two ends
// show it, so a connection through the machine's own network address counts as well as one over
// loopback. A local socket counts by its family alone, and any failing call gives 0.
int sockPeerIsSelf(int socket) {
    sockaddr_storage own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return 0;
    if (own.ss_family == AF_UNIX) return 1;
    if (own.ss_family != AF_INET) return 0;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return 0;
    if (peer.ss_family != AF_INET) return 0;
    return reinterpret_cast<sockaddr_in*>(&own)->sin_addr.s_addr ==
           reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr;
}

// Takes TAVELIN_SOCKET_DIR first, then /run/tavelin for root, then XDG_RUNTIME_DIR, then a
// per-user name in /tmp. A directory from the setting is used as given, while a default is created
// when absent and checked. The pointer is never freed by the caller; null means no usable
// directory or no memory.
const char* localSockDir(void) {
    std::string dir;
    bool ours = false; // a default we create and must own
    try {
        const char* setting = std::getenv("TAVELIN_SOCKET_DIR");
        if (setting != nullptr && *setting != '\0') {
            dir = setting;
            // Trailing slashes go so that paths built from the name have a single separator; a
            // lone "/" stays.
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
        } else if (geteuid() == 0) {
            dir = "/run/tavelin";
            ours = true;
        } else {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (runtime != nullptr && runtime[0] == '/')
                dir = std::string(runtime) + "/tavelin";
            else
                dir = "/tmp/tavelin-" + std::to_string(geteuid());
            ours = true;
        }
    } catch (...) {
        return nullptr;
    }
    if (ours) {
        // Root's directory is searchable so that a web server running as another user
        // can reach the sockets (their own modes decide who may connect); a user's
        // directory, possibly in a shared /tmp, is private.
        mode_t mode = geteuid() == 0 ? 0755 : 0700;
        // An existing directory is fine at this point, because the checks after it decide whether
        // it may be used.
        if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return nullptr;
        struct stat st;
        // lstat does not follow a symbolic link, so a link placed under this name fails the
        // directory test.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 022) != 0)
            return nullptr; // somebody else's or writable by others: not safe to use
    }
    // Interned so that the pointer stays valid while the setting changes.
    static std::mutex lock;
    // A set keeps its strings in place when others are added, and this one is never destroyed, so
    // returned pointers hold until the process ends.
    static std::set<std::string>* names = new std::set<std::string>;
    try {
        std::lock_guard<std::mutex> guard(lock);
        // Inserting a known name yields the stored string, so repeated calls do not grow the set.
        return names->insert(std::move(dir)).first->c_str();
    } catch (...) {
        return nullptr;
    }
}

// Maps "\socket\web" or plain "web" to the file web in the socket directory. out is written only
// when the name and the resulting path are accepted.
int localSockAddr(const char* name, struct sockaddr_un* out) {
    if (name == nullptr || out == nullptr) return 0;
    const char* p = name;
    while (*p == '\\' || *p == '/' || *p == ' ' || *p == '\t')
        ++p;
    // The prefix counts only with a separator behind it, so "socketweb" stays a name of its own.
    if (strncasecmp(p, "socket", 6) == 0 && (p[6] == '\\' || p[6] == '/')) p += 7;
    size_t length = std::strlen(p);
    if (length == 0 || length >= 100) return 0;

    std::string rest(p, length);
    for (char& c : rest)
        if (c == '\\') c = '/';
    // Sub-directories are allowed, but every part must be a plain name: no empty
    // part, and no "." or ".." that could lead out of the socket directory.
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string_view part(rest.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return 0;
        start = end + 1;
    }
    const char* dir = localSockDir();
    if (dir == nullptr) return 0;
    std::string path = std::string(dir) + "/" + rest;
    // The path must be shorter than sun_path; the zeroed structure then supplies its terminating
    // NUL.
    if (path.size() >= sizeof out->sun_path) return 0;
    std::memset(out, 0, sizeof *out);
    out->sun_family = AF_UNIX;
    std::memcpy(out->sun_path, path.data(), path.size());
    return 1;
}

// Returns a non-blocking listening socket that the caller closes, or -1 with errno set and the
// failing step in failedStep. localMode applies to local sockets only, and 0 leaves the file mode
// as bind made it.
int sockListen(const struct sockaddr* address, socklen_t length, int backlog, int localMode,
               int* failedStep) {
    int step = SOCK_STEP_CREATE;
    // step is captured by reference, so a failure reports the step reached at that moment.
    auto failed = [&](int error) {
        if (failedStep != nullptr) *failedStep = step;
        errno = error;
        return -1;
    };
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_UNIX))
        return failed(EINVAL);
    tav::Fd fd(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed(errno);
    step = SOCK_STEP_BIND;
    if (address->sa_family == AF_INET) {
        int one = 1;
        // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd.get(), address, length) != 0) return failed(errno);
    } else {
        const auto* local = reinterpret_cast<const sockaddr_un*>(address);
        std::string path;
        try {
            path = localPath(local, length);
        } catch (...) {
            return failed(ENOMEM);
        }
        // A failure here must not unlink the path, since the file may belong to a live server.
        if (bindLocal(fd.get(), local, length, path) != 0) return failed(errno);
        // From here on the file is ours: it goes again when a later step fails.
        if (localMode != 0 && chmod(path.c_str(), static_cast<mode_t>(localMode)) != 0) {
            int error = errno;
            unlink(path.c_str());
            return failed(error);
        }
        // The mode is set before listen, so nobody can connect while the file still has its
        // initial mode. A failing chmod is reported as the bind step.
        step = SOCK_STEP_LISTEN;
        if (listen(fd.get(), backlog) != 0) {
            int error = errno;
            unlink(path.c_str());
            return failed(error);
        }
        return fd.release();
    }
    step = SOCK_STEP_LISTEN;
    if (listen(fd.get(), backlog) != 0) return failed(errno);
    return fd.release();
}

} // extern "C"
