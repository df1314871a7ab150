/* common/addrlist -- network addresses as configuration files write them (host and
 * port, IPv4 addresses, masks, ranges), IPv4 access maps (IpMap, first match wins),
 * the access-list reader, and a few socket helpers including the local-socket name
 * mapping ("\socket\X" lives at <socket dir>/X).
 *
 * Parsers fail without messages; only aclRead reports, through the configuration
 * sink. A map is built on one thread, then only read. */
#ifndef TAVELIN_COMMON_ADDRLIST_H
#define TAVELIN_COMMON_ADDRLIST_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <libxml/tree.h>

#include "tavelin/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostPort {
    const char* host; /* points into the parsed text; not terminated */
    int hostLength;
    uint16_t port;    /* 0 when none was given */
} HostPort;

int parseHostPort(const char* text, HostPort* out); /* errno EINVAL or ERANGE on failure */
int parseIPv4(int length, const char* text, uint32_t* address);    /* network order */
int parseNetMask(int length, const char* text, uint32_t* mask);    /* network order */
int parseAddrSpec(int length, const char* text, int* family, uint32_t* first, uint32_t* last);

IpMap* ipMapInit(IpMap* map, int32_t emptyValue, int32_t missValue);
void ipMapFree(IpMap* map);
/* first/last in network order; with none the storage is trimmed to the count. */
int ipMapAdd(IpMap* map, int family, const void* first, const void* last, int32_t value);
int32_t ipMapLookup(const IpMap* map, int family, const void* address);
int32_t ipMapCheckPeer(const IpMap* map, const struct sockaddr* address);
int aclRead(xmlNodePtr element, IpMap* map);

int sockClose(int socket);
int sockPeerIsSelf(int socket);
/* Directory of local sockets: TAVELIN_SOCKET_DIR, else a safe default. */
const char* localSockDir(void);
int localSockAddr(const char* name, struct sockaddr_un* out);

#ifdef __cplusplus
}
#endif

#endif
