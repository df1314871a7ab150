/* server/net/nethost -- network hosts: listening and client hosts created by modules,
 * the per-CPU event loops that serve their sessions (session.cpp) and the threads
 * that lead them, and the main loop's pass (watchdog, onTick). The service functions below are the
 * ones the service table hands to modules; the rest is the server's own seam. Main thread only
 * unless a declaration says otherwise. */
#ifndef TAVELIN_SERVER_NETHOST_H
#define TAVELIN_SERVER_NETHOST_H

#include <stdint.h>

#include <poll.h>

#include <libxml/tree.h>

#include "tavelin/service.h"

/* Starts the layer (TLS library, one event loop per CPU; their threads start on the
 * first listener pass); 1/0. */
int nhInit(void);
/* Ends it: stops the loops, closes every session, destroys every host. */
void nhDone(void);
/* One pass of the main thread (about 10 ms): starts the loops when they are not
 * running, gives a loop whose leader is stuck in one step to another thread, wakes
 * listening sockets that rested for want of descriptors, and about every 50 ms calls
 * onTick for every host. Always 2 (the control requests are looked at after it). */
int nhListenerPass(void);
/* Reconfiguration and shutdown: stops the loops, destroys hosts without live
 * sessions, closes the listening sockets of the others and marks them retired (a
 * retired host goes with its last session); the host list is empty afterwards. */
void nhRetireHosts(void);
/* Reconfiguration, before nhRetireHosts: stops the loops and takes every host's
 * listening sockets out of it into a parked list, open and still in the loops' epoll
 * sets, so that connections wait in their backlogs instead of being refused or reset.
 * nhListen of a new host hands a parked socket of the same address (IPv4 address and
 * port, or local name) to the new host, with the new TLS flag; the new host's settings
 * apply to every connection accepted from then on. nhDropOrphanSessions, nhDone and
 * the next start of the loops close the sockets no new host took. */
void nhParkListeners(void);
/* After the new configuration created its hosts (loops stopped): closes the parked
 * listening sockets nobody took over and the sessions whose handler serves no host
 * of the new configuration; the others go on. */
void nhDropOrphanSessions(void);
/* Threads beyond the loops (they take over loops whose leader blocks in a step): kept
 * when idle, and at most (never below keep, nor below 1). Any thread. */
void nhSetThreadLimits(uint32_t keep, uint32_t maximum);
/* Ends every thread of the loops once it has finished its step; the main thread holds
 * every session afterwards, and the loops start again on the next listener pass. */
void nhStopWorkers(void);

/* poll(2) with the event bits 1 input, 2 priority, 4 output, 8 error, 16 hang-up,
 * 32 invalid (the platform's own values); number of records with events, 0 on
 * time-out, -1 with errno. No records (count 0, none): nothing to release. Any thread. */
int nhPoll(struct pollfd* records, uint32_t count, int timeoutMs);

/* Expands the connection conversions of format for a socket into output (at most
 * size - 1 characters and a NUL); the full length of the expansion, -1 when an
 * address of the socket cannot be read. Any thread. */
int nhFormatConnection(int socket, const char* format, int size, char* output);

/* The listening hosts of the current configuration (client hosts not counted) and
 * their open listening sockets together; either pointer may be none. Main thread. */
void nhListenerCounts(uint32_t* hosts, uint32_t* listeners);
/* Before a module library is closed: closes every idle session and destroys every
 * host whose handler lies in the library that holds symbol (any address inside the
 * library), so no callback reaches the library afterwards. Main thread. */
void nhCloseLibrarySessions(const void* symbol);

#ifdef __cplusplus
extern "C" {
#endif
/* Service table slots 28, 29, 36 to 54 (contracts in tavelin/service.h). Session
 * services may be called from the thread that runs the session's callbacks. */
NetHostCfgList* nhReadHostConfig(CfgNode element, uint32_t maxHosts, int clientList);
void nhFreeHostConfig(NetHostCfgList* list);
int nhCreateHosts(const NetHandler* handler, NetHostCfgList* list, NetHost** hosts);
void nhDestroyHosts(const NetHandler* handler);
int nhListen(NetHost* host, const struct sockaddr* address, int addressLength, int ipv6Only,
             int tls);
NetSession* nhConnect(NetHost* host, const struct sockaddr* address, int addressLength, int tls);
int nhSessionAttach(NetSession* session);
char* nhSessionId(NetSession* session, char* buffer);
void nhSessionLog(NetSession* session, unsigned level, const char* text);
void* nhSessionData(NetSession* session);
void nhSetRawMode(NetSession* session, uint32_t blockSize, int useSocketBuffer);
int nhIsRawMode(NetSession* session);
int nhSessionFormat(NetSession* session, const char* format, int size, char* output);
int nhSessionSocket(NetSession* session);
int nhSessionIsLocal(NetSession* session);
int nhSessionCheckAcl(NetSession* session, const IpMap* acl, int32_t* result);
void nhSessionFlush(NetSession* session, uint32_t pauseMillis);
int nhSessionWrite(NetSession* session, int length, const char* data);
int nhSessionStartTls(NetSession* session);
int nhSessionTlsStatus(NetSession* session);
char* nhSessionCertUser(NetSession* session, const char* user, int userLength);
#ifdef __cplusplus
}
#endif

#endif
