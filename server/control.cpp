/* server/control -- the server's rows of the common control channel and its main
 * loop: listener passes, with the control events looked at after a pass that saw
 * no network events. Main thread only, except srvControl. */
#include "server/control.h"

#include <stdio.h>

#include "common/log.h"
#include "common/notify.h"
#include "common/system.h"
#include "server/nethost.h"
#include "server/srvconfig.h"

namespace {

LogFacility appFacility = {"Main.APP", -1};

/* How long -k waits for the server to take its request: the server looks at its
 * events between listener passes, within 50 ms when it is not busy. */
constexpr int32_t kSendWait = 5000;

const CtrlRow ctrlTable[CTRL_COUNT] = {
    {"stop", "\\SEM32\\Tavelin_shutdown", "Stop signal. Shutdown.", 2, nullptr, 0},
    {"reconfig", "\\SEM32\\Tavelin_reconfig", "Reconfiguration signal.", 4, nullptr, 0},
    {"rotate", "\\SEM32\\Tavelin_rotate", "Log file rotation signal.", 4, nullptr, 0},
};

int servePass(void*) { return nhListenerPass(); }

/* Set when a re-configuration could not be applied: the server then stops with a
 * failure, so that a service manager restarts it. */
bool g_applyFailed = false;

int reconfigure(void*) {
    notifyReloading();
    if (srvConfigLoad(nullptr)) {
        notifyReady();
        return 1;
    }
    /* The new configuration is current but only partly applied. */
    logText(&appFacility, 0, "The new configuration could not be applied: the server stops.");
    g_applyFailed = true;
    ctrlRequest(CTRL_STOP);
    nhListenerPass();
    return 0;
}

} // namespace

void srvControlSetup(void) { ctrlSetup(ctrlTable, &appFacility, 0); }

extern "C" void srvControl(int code) { ctrlRequest(code); }

int srvSendControl(const char* word, const char* programName) {
    int code = ctrlCode(word);
    if (code < 0) {
        fputs("Invalid argument for -k.\n", stderr);
        fprintf(stderr, "The %s -h command provides additional information.\n", programName);
        return 2;
    }
    int outcome = ctrlSendWait(code, kSendWait);
    if (outcome == SYS_EVENT_TAKEN) return 0;
    fprintf(stderr, "%s: %s\n", programName, ctrlSendProblem(outcome));
    return outcome == SYS_EVENT_UNANSWERED ? 0 : 4;
}

int srvMainLoop(void) {
    CtrlLoop loop{servePass, reconfigure, nullptr, 0};
    ctrlRunLoop(&loop);
    return g_applyFailed ? 0 : 1;
}
