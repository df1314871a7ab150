/* server/core/control -- the server's rows of the common control channel and its main
 * loop: listener passes, with the control events looked at after a pass that saw
 * no network events. Main thread only, except srvControl. */
#include "server/core/control.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "common/base/system.h"
#include "common/control/notify.h"
#include "common/log/log.h"
#include "server/core/srvconfig.h"
#include "server/net/nethost.h"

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

/* The process id in a PID file, or 0. */
int32_t pidFromFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return 0;
    long pid = 0;
    char end = 0;
    int fields = fscanf(f, "%ld%c", &pid, &end);
    fclose(f);
    return fields == 2 && end == '\n' && pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid)
                                                                     : 0;
}

/* Tells the control channel whose answers -k takes (see srvSendControl): the
 * running process of the configured PID file, else the users the file allows. */
void expectRightfulServer(const char* argv0, const std::string& configFile) {
    char dirBuffer[PATH_MAX];
    std::string dir = sysProgramDirectory(argv0, dirBuffer, sizeof dirBuffer) ? dirBuffer : ".";
    std::string path = configFile;
    if (path.empty()) {
        path = dir + "/tavelin.xml";
        /* The package installs the program in /usr/sbin and its configuration in
         * /etc/tavelin; its service unit names that file with -c. */
        if (access(path.c_str(), F_OK) != 0 && dir == "/usr/sbin")
            path = "/etc/tavelin/tavelin.xml";
    }
    ServerConfig keys;
    if (!srvConfigControlKeys(path.c_str(), &keys)) {
        ctrlExpectOwner(0, nullptr, 0, 0);
        return;
    }
    if (keys.pidFileMode != PID_FILE_NONE) {
        std::string pidPath = keys.pidFilePath;
        if (pidPath[0] != '/') pidPath = dir + "/" + pidPath;
        int32_t pid = pidFromFile(pidPath);
        uint32_t uid = 0;
        /* A PID file left by a server that ended abnormally names nobody. */
        if (pid > 0 && sysProcessUid(pid, &uid)) {
            ctrlExpectOwner(pid, pidPath.c_str(), 0, 0);
            return;
        }
    }
    ctrlExpectOwner(0, nullptr, !keys.runAs.empty(), keys.runAsUid);
}

} // namespace

void srvControlSetup(void) { ctrlSetup(ctrlTable, &appFacility, 0); }

extern "C" void srvControl(int code) { ctrlRequest(code); }

int srvSendControl(const char* word, const char* programName, const char* argv0,
                   const std::string& configFile) {
    int code = ctrlCode(word);
    if (code < 0) {
        fputs("Invalid argument for -k.\n", stderr);
        fprintf(stderr, "The %s -h command provides additional information.\n", programName);
        return 2;
    }
    expectRightfulServer(argv0, configFile);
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
