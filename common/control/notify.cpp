/* common/control/notify -- the service manager notifications, sent with sd_notify; a failure
 * to send is ignored (the manager then notices by its own time-outs). */
#include "common/control/notify.h"

#include <stdio.h>
#include <time.h>

#include <systemd/sd-daemon.h>

extern "C" {

void notifyReady(void) { sd_notify(0, "READY=1\nSTATUS=Serving"); }

void notifyReloading(void) {
    /* The manager orders reload notifications by this clock. */
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char text[96];
    snprintf(text, sizeof text,
             "RELOADING=1\nSTATUS=Reading the configuration\nMONOTONIC_USEC=%llu",
             static_cast<unsigned long long>(t.tv_sec) * 1000000ull +
                 static_cast<unsigned long long>(t.tv_nsec / 1000));
    sd_notify(0, text);
}

void notifyStopping(void) { sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }

} // extern "C"
