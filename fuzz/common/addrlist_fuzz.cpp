// Addresses as configuration files write them: every line of the input is tried as
// host and port, IPv4 address, mask, address specification and local socket name;
// the specifications that parse go into an access map, which must answer every
// lookup as a first-match scan of the same ranges does.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/config/addrlist.h"
#include "fuzz/fuzz.h"

namespace {

// An inclusive address range in host order, so that plain integer comparison follows address
// order; kept in the order the ranges were added to the map.
struct Range {
    uint32_t first, last; // host order
    int32_t value;
};

int32_t scan(const std::vector<Range>& ranges, uint32_t address, int32_t empty, int32_t miss) {
    if (ranges.empty()) return empty;
    for (const Range& r : ranges)
        if (r.first <= address && address <= r.last) return r.value;
    return miss;
}

// A parsed host must be a slice of the line itself, since it is checked by pointer against the
// line's bounds.
void hostPort(const std::string& line) {
    HostPort hp{};
    if (parseHostPort(line.c_str(), &hp)) {
        FUZZ_CHECK(hp.host >= line.c_str() && hp.hostLength >= 0 &&
                       hp.host + hp.hostLength <= line.c_str() + line.size(),
                   "host outside the text " + fuzzShow(line));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Set before the first input, replacing an inherited value, because the socket path check
    // below expects this directory as prefix.
    setenv("TAVELIN_SOCKET_DIR", fuzzScratch().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    IpMap map;
    // 7 answers for an empty map and -7 for a miss; stored values are only 0 or 1, so the three
    // outcomes cannot be confused.
    ipMapInit(&map, 7, -7);
    std::vector<Range> ranges;
    std::vector<uint32_t> probes = {0, 0xFFFFFFFFu, 0x7F000001u};
    size_t at = 0;
    // The <= gives empty input, or text after a final line feed, one empty line; without a line
    // feed, at becomes size + 1 and ends the loop.
    for (int lines = 0; at <= input.size() && lines < 256; lines++) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(at, end - at);
        at = end + 1;

        hostPort(line);
        const int n = static_cast<int>(line.size());
        uint32_t address = 0, mask = 0;
        if (parseIPv4(n, line.data(), &address)) {
            // All bits set reads the same in either byte order, so no ntohl is needed here.
            FUZZ_CHECK(address != 0xFFFFFFFFu, "255.255.255.255 accepted");
            probes.push_back(ntohl(address));
        }
        parseNetMask(n, line.data(), &mask);
        int family = 0;
        uint32_t first = 0, last = 0;
        if (parseAddrSpec(n, line.data(), &family, &first, &last)) {
            FUZZ_CHECK(ntohl(first) <= ntohl(last), "range backwards for " + fuzzShow(line));
            int32_t value = static_cast<int32_t>(line.size() % 2);
            FUZZ_CHECK(ipMapAdd(&map, family, &first, &last, value), "ipMapAdd");
            ranges.push_back({ntohl(first), ntohl(last), value});
            probes.push_back(ntohl(first));
            probes.push_back(ntohl(last));
            probes.push_back(ntohl(last) + 1);
            probes.push_back(ntohl(first) - 1);
        }
        sockaddr_un sun;
        if (localSockAddr(line.c_str(), &sun)) {
            // The bounded length keeps an unterminated path from being read past the array; it
            // then equals the array size and fails the next check.
            std::string path(sun.sun_path, strnlen(sun.sun_path, sizeof sun.sun_path));
            FUZZ_CHECK(path.size() < sizeof sun.sun_path, "socket path not terminated");
            FUZZ_CHECK(path.compare(0, fuzzScratch().size(), fuzzScratch()) == 0 &&
                           path.find("/../") == std::string::npos,
                       "socket path outside its directory: " + path);
        }
    }
    ipMapAdd(&map, 0, nullptr, nullptr, 0); // trims the storage
    for (uint32_t probe : probes) {
        uint32_t net = htonl(probe);
        int32_t got = ipMapLookup(&map, TAV_AF_INET, &net);
        int32_t want = scan(ranges, probe, 7, -7);
        FUZZ_CHECK(got == want, "lookup " + std::to_string(probe) + " got " + std::to_string(got) +
                                    ", want " + std::to_string(want));
        // The same address as a socket peer must get the same answer.
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = net;
        FUZZ_CHECK(ipMapCheckPeer(&map, reinterpret_cast<sockaddr*>(&in)) == want,
                   "ipMapCheckPeer differs from ipMapLookup");
    }
    ipMapFree(&map);
    return 0;
}
