// server/ident/hostname -- the server's own host name. Readers take the published pointer
// without a lock; nameMutex guards publishing and the list of kept names. The lookup
// runs outside the lock, so that no other lock (the resolver's) is ever taken while
// this one is held.
#include "server/ident/hostname.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/log/log.h"
#include "server/dns/resolver.h"

namespace {

constexpr size_t kNameSize = 512;

// The host layer's facility name; levels are global, so a second record of the same
// name behaves the same.
const LogFacility netLog = {"Main.NET", -1};

std::mutex nameMutex;
std::atomic<const char*> current{nullptr};
std::vector<std::unique_ptr<char[]>> kept; // every name stored; guarded by nameMutex
std::atomic<NhNameSource> reverseSource{nullptr};
std::atomic<NhNameSource> systemSource{nullptr};

// The first name the resolver gives the address (hosts file or PTR records).
int reverseName(uint32_t address, size_t size, char* buffer) {
    char records[kNameSize];
    int needed = sizeof records;
    for (NameRecord* r = dnsReverse(TAV_AF_INET, &address, &needed, records); r; r = r->next) {
        if (!r->name[0]) continue;
        std::snprintf(buffer, size, "%s", r->name);
        return 1;
    }
    return 0;
}

int systemName(uint32_t address, size_t size, char* buffer) {
    (void)address;
    if (gethostname(buffer, size) != 0) return 0;
    buffer[size - 1] = '\0'; // a cut name is not terminated
    return buffer[0] != '\0';
}

// The primary address: the first IPv4 address of an interface that is up and not a
// loopback one; 127.0.0.1 when there is none. Network order.
uint32_t primaryAddress() {
    uint32_t address = htonl(INADDR_LOOPBACK);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return address;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        break;
    }
    freeifaddrs(list);
    return address;
}

std::unique_ptr<char[]> copyOf(const char* name) {
    const size_t n = std::strlen(name) + 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[n]);
    if (copy) std::memcpy(copy.get(), name, n);
    return copy;
}

// Publishes a copy of name unless onlyIfNone finds one published already; returns
// the published name (the earlier one in that case), none when out of memory.
const char* publish(const char* name, bool onlyIfNone) {
    std::unique_ptr<char[]> copy = copyOf(name);
    std::lock_guard<std::mutex> lock(nameMutex);
    if (onlyIfNone) {
        if (const char* earlier = current.load(std::memory_order_acquire)) return earlier;
    }
    if (!copy) return nullptr;
    const char* text = copy.get();
    kept.push_back(std::move(copy));
    current.store(text, std::memory_order_release);
    return text;
}

const char* lookUp() {
    const uint32_t address = primaryAddress();
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    logPrintf(&netLog, 5, "Name query for host id %s...", dotted);

    NhNameSource reverse = reverseSource.load();
    NhNameSource system = systemSource.load();
    char name[kNameSize];
    const char* found = dotted;
    if ((reverse ? reverse : reverseName)(address, sizeof name, name) && name[0]) {
        logPrintf(&netLog, 4, "Name for host id %s: %s", dotted, name);
        found = name;
    } else if ((system ? system : systemName)(address, sizeof name, name) && name[0]) {
        logPrintf(&netLog, 4, "Name for host id %s was not found, use system name: %s", dotted,
                  name);
        found = name;
    } else {
        logPrintf(&netLog, 1, "Name for host id %s was not found and the system name is unknown",
                  dotted);
    }
    const char* text = publish(found, true);
    return text ? text : "localhost"; // out of memory: callers still get a name
}

} // namespace

extern "C" void nhSetHostName(const char* name) {
    if (!name || !name[0]) {
        std::lock_guard<std::mutex> lock(nameMutex);
        current.store(nullptr, std::memory_order_release);
        return;
    }
    publish(name, false);
}

extern "C" const char* nhGetHostName(void) {
    if (const char* name = current.load(std::memory_order_acquire)) return name;
    return lookUp();
}

extern "C" void nhHostNameDone(void) {
    std::lock_guard<std::mutex> lock(nameMutex);
    current.store(nullptr, std::memory_order_release);
    kept.clear();
}

extern "C" void nhHostNameSetSources(NhNameSource reverse, NhNameSource system) {
    reverseSource.store(reverse);
    systemSource.store(system);
}
