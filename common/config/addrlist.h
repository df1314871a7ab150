/* common/config/addrlist -- network addresses as configuration files write them (host and
 * port, IPv4 addresses, masks, ranges), IPv4 access maps (IpMap, first match wins),
 * the access-list reader, and a few socket helpers including the local-socket name
 * mapping ("\socket\X" lives at <socket dir>/X) and listening-socket creation.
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
    uint16_t port; /* 0 when none was given */
} HostPort;

int parseHostPort(const char* text, HostPort* out); /* errno EINVAL or ERANGE on failure */
int parseIPv4(int length, const char* text, uint32_t* address); /* network order */
int parseNetMask(int length, const char* text, uint32_t* mask); /* network order */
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
/* Directory of local sockets: TAVELIN_SOCKET_DIR as set, else a default that is
 * created when missing and must be a real directory of the effective user that no
 * one else may write: "/run/tavelin" (0755) for root, "$XDG_RUNTIME_DIR/tavelin" or
 * "/tmp/tavelin-<uid>" (0700) for others. None when the default is not safe. The
 * text stays valid for the life of the process. */
const char* localSockDir(void);
/* "\socket\X" (or "/socket/X", or just "X") -> <socket dir>/X. Sub-directories are
 * allowed; empty, "." and ".." parts, a name of 100 characters or more and a path
 * that does not fit sun_path are refused (0). */
int localSockAddr(const char* name, struct sockaddr_un* out);

/* The step of sockListen that failed. */
enum { SOCK_STEP_CREATE = 1, SOCK_STEP_BIND = 2, SOCK_STEP_LISTEN = 3 };

/* A listening stream socket, non-blocking and close-on-exec, on an IPv4 or a local
 * address. TCP sockets reuse the address. A local socket replaces a stale socket
 * file (one nobody listens on) but never a live one; with localMode not 0 the file
 * gets that mode before the socket listens. The descriptor, or -1 with errno set and
 * *failedStep (may be none) telling which step failed; a socket file bound here is
 * removed again when a later step fails. Nothing logs. */
int sockListen(const struct sockaddr* address, socklen_t length, int backlog, int localMode,
               int* failedStep);

#ifdef __cplusplus
}
#endif

#endif
