/* server/dns/resolver -- the resolver front: where the name servers and search
 * domains come from (the configuration, or the system's resolver files), the hosts
 * file, literal addresses, search-domain expansion, reverse names, internationalised
 * names (IDNA, UTS #46) and the record lists handed to callers (service slots 66 to
 * 72). Queries and the answer cache are the name server client's (nameserver.h).
 *
 * Every function may be called from any thread, in parallel. The resolver mutex
 * guards the settings, the file stamps and the pointers to the current hosts table
 * and domain list; it is never held while a lookup waits on the network. */
#ifndef TAVELIN_SERVER_DNS_RESOLVER_H
#define TAVELIN_SERVER_DNS_RESOLVER_H

#include <netinet/in.h>

#include <string>
#include <vector>

#include "server/dns/nameserver.h"
#include "tavelin/service.h"

/* Starts the resolver at server start, before the configuration is applied: the name
 * server client, hosts-first from the environment variable USE_HOSTS_FIRST (on when
 * it begins with "1"), system-files mode, and the file locations: RESOLV2, RESOLV and
 * hosts in the directory named by ETC, or /etc/resolv.conf and /etc/hosts when ETC is
 * not set. The files are read at the first lookup. */
void dnsInit(void);
/* Ends it: the name server client, the hosts table and the domain list. */
void dnsDone(void);

/* Configuration (main thread, between lookups or during them). Servers: a list the
 * resolver takes over (it frees it); none or an empty list switches to the system's
 * resolver files and reads them at once. */
void dnsSetServers(NsServerList* list);
/* 0: from the environment variable, 2: on, anything else: off. */
void dnsSetUseHostsFirst(int mode);
/* Search domains from a block of NUL-terminated texts ended by an empty one (each
 * converted to its ASCII form; names that do not convert are left out); none or an
 * empty block clears them. */
void dnsSetDomains(const char* block);
/* Whether a name can be a search domain: one that dnsSetDomains keeps (its ASCII form
 * exists and is shorter than 320 characters). Any thread. */
bool dnsValidDomain(const char* name);

/* The first name of a socket address (AF_INET or AF_INET6) by reverse lookup, in its
 * ASCII form or, with unicode, converted to Unicode UTF-8 when that succeeds. Writes
 * at most size - 1 characters and a NUL; returns the length of the name, 0 when
 * there is none or the address is of another family (output empty). */
int dnsNameOfAddress(const struct sockaddr* address, int unicode, int size, char* output);

/* Test seam: the settings in force. */
struct DnsSettings {
    bool systemFiles;
    bool hostsFirst;
    std::vector<sockaddr_in> servers;
    std::vector<std::string> domains;
};
DnsSettings dnsTestSettings(void);

extern "C" {
/* Service table slots 66 to 72 (contracts in tavelin/service.h). Texts in and out
 * are UTF-8; a buffer too small gives the length needed (the result is stored only
 * when it is below size). dnsResolve and dnsReverse answer within 10 seconds. */
int dnsToAscii(int length, const char* name, int size, char* buffer);
char* dnsToAsciiDup(int length, const char* name);
int dnsToUnicode(int length, const char* name, int size, char* buffer);
char* dnsToUnicodeDup(int length, const char* name);
char* dnsGetDomains(void);
AddrRecord* dnsResolve(const char* name, int family, int* size, void* buffer);
NameRecord* dnsReverse(int family, const void* address, int* size, void* buffer);
}

#endif
