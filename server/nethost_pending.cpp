/* server/nethost_pending -- stand-in for the network host layer until it lands: a
 * listener pass only waits its 50 ms, so the main loop keeps its rhythm. Deleted
 * when server/nethost.cpp arrives. */
#include "server/nethost.h"

#include "common/system.h"

int nhInit(void) { return 1; }
void nhDone(void) {}
int nhListenerPass(void) {
    sysSleep(50);
    return 2;
}
void nhRetireHosts(void) {}
void nhDropOrphanSessions(void) {}
void nhSetThreadLimits(uint32_t, uint32_t) {}
void nhStopWorkers(void) {}
