/* server/nethost -- network hosts: listening and client hosts created by modules,
 * the listener pass of the main loop, the worker pool and the ready queue.
 * This is the part of the host layer's interface that the server's entry, control
 * and configuration call; the host layer owns everything behind it and extends this
 * header with the rest of its interface. */
#ifndef TAVELIN_SERVER_NETHOST_H
#define TAVELIN_SERVER_NETHOST_H

#include <stdint.h>

int nhInit(void);
void nhDone(void);
/* One pass: waits at most 50 ms for network events. 2 after a pass without events,
 * 1 otherwise. */
int nhListenerPass(void);
void nhRetireHosts(void);
void nhDropOrphanSessions(void);
void nhSetThreadLimits(uint32_t keep, uint32_t maximum);
void nhStopWorkers(void);

#endif
