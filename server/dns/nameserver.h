/* server/dns/nameserver -- the name server client: the list of recursive name
 * servers, queries over UDP (and TCP when an answer is cut), the checks and the
 * answer cache (nscache), CNAME chains, negative answers, and the service slots
 * nsQuery and nsRelease.
 *
 * Every function may be called from any thread, in parallel: the server list is
 * swapped under the client's mutex and read as a snapshot; the cache has its own
 * lock; no lock is held while a query waits on the network. */
#ifndef TAVELIN_SERVER_DNS_NAMESERVER_H
#define TAVELIN_SERVER_DNS_NAMESERVER_H

#include <netinet/in.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include "server/dns/nscache.h"
#include "tavelin/service.h"

/* Name servers in the order they are asked (IPv4, port default 53). */
struct NsServerList {
    std::vector<sockaddr_in> servers;
};

/* Parses "address" or "address:port" (an IPv4 address; no port means 53) and
 * appends it to the list. 1/0; the list is unchanged on failure. */
int nsAddServer(NsServerList* list, const char* text);
/* Installs the list (the client takes it over and frees it; none installs an empty
 * list): every server's state is cleared and the first becomes current. */
void nsSetServers(NsServerList* list);
/* A copy of the installed servers. */
std::vector<sockaddr_in> nsServers(void);

/* Starts and ends the client (called by dnsInit and dnsDone): an empty server list
 * and an empty cache; the end drops the cache and the list. */
void nsInit(void);
void nsDone(void);

/* The time that every lookup of one caller may take in all (ms). */
constexpr int64_t NS_LOOKUP_DEADLINE_MS = 10000;
/* How long a name that does not exist, or has no records of a type, is remembered. */
constexpr int64_t NS_NEGATIVE_TTL = 180;
/* Entries the cache holds at most. */
constexpr size_t NS_CACHE_CAPACITY = 10000;

/* Milliseconds of CLOCK_MONOTONIC, for deadlines. */
int64_t nsNowMillis(void);

/* One lookup of (name, type) within the caller's deadline (an nsNowMillis value):
 * the cache (following cached CNAMEs, for every type but CNAME itself), then the
 * name servers. 0 with *record (a new reference: release it with nsRecordUnref);
 * otherwise a code of nsQuery, with *negative telling NXDOMAIN from NODATA for
 * code 3. The name is taken in canonical form (one trailing dot is dropped). */
int nsLookup(std::string_view name, uint16_t type, int64_t deadline, NsRecord** record,
             NsNegative* negative);

/* The gate a lookup passes before it waits for the name servers (the cache could
 * not answer it). begin runs on the lookup's thread, with no lock of the client
 * held, right before the lookup's first exchange: 1 lets it wait, 0 makes it fail
 * at once with NS_RC_NO_ANSWER, sending nothing. end runs on the same thread once
 * the lookup is done, after every begin that returned 1. The host layer installs
 * one (nhInit) so that a waiting lookup does not hold an event loop; without one
 * every lookup may wait. Set before lookups run; none clears it. */
void nsSetWaitGate(int (*begin)(void), void (*end)(void));

/* Test seams: seconds added to the clock of cache lifetimes; the number of cache
 * entries; drop every entry; how many queries were sent over UDP and TCP. */
void nsTestSetClockOffset(int64_t seconds);
size_t nsTestCacheSize(void);
void nsTestClearCache(void);
struct NsCounters {
    uint64_t udpQueries;
    uint64_t tcpQueries;
};
NsCounters nsTestCounters(void);

extern "C" {
/* Service table slots 73 and 74 (contracts in tavelin/service.h). nsQuery answers
 * within 10 seconds; the entry stays valid until nsRelease, whatever other lookups
 * do meanwhile, and holds no lock. */
int nsQuery(const char* name, uint16_t type, NsCacheEntry** entry);
void nsRelease(NsCacheEntry* entry);
}

#endif
