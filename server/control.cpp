/* server/control -- the server's rows of the common control channel and its main
 * loop: listener passes, with the control events looked at after a pass that saw
 * no network events. Main thread only, except srvControl. */
#include "server/control.h"

#include <stdio.h>

#include "common/log.h"
#include "server/nethost.h"
#include "server/srvconfig.h"

namespace {

LogFacility appFacility = {"Main.APP", -1};

const CtrlRow ctrlTable[CTRL_COUNT] = {
    {"stop", "\\SEM32\\Tavelin_shutdown", "Stop signal. Shutdown.", 2, nullptr, 0},
    {"reconfig", "\\SEM32\\Tavelin_reconfig", "Reconfiguration signal.", 4, nullptr, 0},
    {"rotate", "\\SEM32\\Tavelin_rotate", "Log file rotation signal.", 4, nullptr, 0},
};

int servePass(void*) { return nhListenerPass(); }

int reconfigure(void*) {
    if (srvConfigLoad(nullptr)) return 1;
    /* The new configuration is current but only partly applied. */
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
    return ctrlSend(code) ? 0 : 4;
}

void srvMainLoop(void) {
    CtrlLoop loop{servePass, reconfigure, nullptr, 0};
    ctrlRunLoop(&loop);
}
