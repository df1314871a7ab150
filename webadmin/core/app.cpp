/* webadmin/core/app -- tavweb's start-up, main loop, re-configuration and shut-down on
 * the common control channel, and the dispatcher entry. All of it runs on the main
 * thread except appDispatch; the command line and the started-parts flags are its
 * own state, read by nobody else. */
#include "webadmin/core/app.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxslt/xslt.h>

#include "common/base/system.h"
#include "common/control/control.h"
#include "common/control/notify.h"
#include "common/log/log.h"
#include "common/log/logconfig.h"
#include "webadmin/core/webcfg.h"
#include "webadmin/fcgi/request.h"
#include "webadmin/fcgi/server.h"
#include "webadmin/site/render.h"
#include "webadmin/site/sess.h"
#include "webadmin/tvp/tvp.h"

LogFacility appFacility = {"TAVWEB", -1};
LogFacility appPageFacility = {"TAVWEB.APP", -1};

namespace {

const CtrlRow ctrlRows[CTRL_COUNT] = {
    {"stop", "\\SEM32\\tavweb_shutdown", nullptr, 0, "%s signal. Shutdown.", 4},
    {"reconfig", "\\SEM32\\tavweb_reconfig", nullptr, 0, "%s signal. Reconfiguration.", 4},
    {"rotate", "\\SEM32\\tavweb_rotate", nullptr, 0, "%s signal. Logfiles rotation.", 4},
};

WebCmdLine g_args;
struct Started {
    bool rendering = false;
    bool sessions = false;
    bool requests = false;
    bool server = false;
} g_started;

const char* programName(const char* argv0) {
    const char* name = argv0;
    for (const char* p = argv0; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

/* Start-up steps after the first configuration; false ends the program. */
bool startUp() {
    std::unique_ptr<WebConfig> config = webCfgRead(g_args);
    if (!config) return false;
    webCfgInstall(std::move(config));
    logConfigApply(&webCfg()->log);
    if (!renderStart(*webCfg())) return false;
    g_started.rendering = true;
    if (!sessStart()) return false;
    g_started.sessions = true;
    srvSetIdleHook(sessIdle);
    /* The request layer comes before the FastCGI server, whose workers use it. */
    if (!reqInit()) return false;
    g_started.requests = true;
    if (!srvStart()) return false;
    g_started.server = true;
    return true;
}

/* Also after a failed start-up: every part tolerates not having been started. The
 * server goes first, so no worker runs while the parts it uses go away. */
void shutDown() {
    srvStop();
    g_started.server = false;
    if (g_started.requests) reqDone();
    g_started.requests = false;
    if (g_started.sessions) sessStop();
    g_started.sessions = false;
    if (g_started.rendering) renderStop();
    g_started.rendering = false;
    xsltCleanupGlobals();
    xmlCleanupParser();
    webCfgInstall(nullptr);
    logDone();
}

int servePoll(void*) { return srvPoll(50); }

/* A bad file keeps the configuration in force; otherwise the workers stop (busy
 * requests may finish first) before the old configuration goes. */
int reconfigure(void*) {
    notifyReloading();
    std::unique_ptr<WebConfig> config = webCfgRead(g_args);
    if (!config) {
        logText(&webCfgFacility, 1, "The configuration in force stays");
        notifyReady();
        return 1;
    }
    srvSuspend(kSrvSuspendGrace);
    g_started.server = false;
    renderStop();
    g_started.rendering = false;
    webCfgInstall(std::move(config)); /* the old one is freed here */
    logConfigApply(&webCfg()->log);
    if (!renderStart(*webCfg())) return 0;
    g_started.rendering = true;
    if (!srvStart()) return 0;
    g_started.server = true;
    notifyReady();
    return 1;
}

} // namespace

int appMain(int argc, char** argv) {
    /* Console log lines must show up at once also when standard output is a file or
     * a pipe (a service manager's journal, a test). */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    /* A peer that went away must not end the program: sends fail with EPIPE. */
    signal(SIGPIPE, SIG_IGN);
    const char* name = programName(argc > 0 && argv[0] ? argv[0] : "tavweb");
    ctrlSetup(ctrlRows, &appFacility, CTRL_RESET_STOP_HANDLERS);
    ctrlUseInstallation(argc > 0 && argv[0] ? argv[0] : "tavweb");

    logInit(nullptr);
    logSetup(nullptr, 1, 5, 0, 0);
    int status = webCfgParseArgs(argc, argv, name, &g_args);
    if (status >= 0) {
        logDone();
        return status;
    }
    LogSettings early = webCfgArgsLog(g_args);
    logConfigApply(&early);

    if (g_args.command >= 0) {
        /* Waits a moment for the running copy to take it, so that a refusal is
         * told apart from a request that is on its way. */
        int outcome = ctrlSendWait(g_args.command, 5000);
        bool sent = outcome == SYS_EVENT_TAKEN || outcome == SYS_EVENT_UNANSWERED;
        if (!sent) puts("Failed to send signal.");
        if (outcome != SYS_EVENT_TAKEN) fprintf(stderr, "%s: %s\n", name, ctrlSendProblem(outcome));
        logDone();
        return sent ? 0 : 1;
    }

    if (!startUp()) {
        shutDown();
        return 1;
    }

    ctrlInstallSignals();
    /* Anyone can take the names first (another copy, or another user): without them
     * only signals control the program, and -k would reach the holder, so the
     * administrator is told who holds them. */
    if (!ctrlOpenEvents())
        logPrintf(&appFacility, 1,
                  "The control events could not be created (%s); only signals control this "
                  "program.",
                  ctrlOpenProblem());
    logPrintf(&appFacility, 3, "FastCGI Tavelin management " WEB_VERSION " is running, process %d.",
              static_cast<int>(getpid()));
    notifyReady();
    /* srvPoll waits on the control events too and reports a posted one as a step
     * without network events, after which the loop takes it. */
    CtrlLoop loop{servePoll, reconfigure, nullptr, 0};
    ctrlRunLoop(&loop);
    notifyStopping();

    ctrlRestoreSignals();
    ctrlCloseEvents();
    logText(&appFacility, 3, "FastCGI Tavelin management stops");
    shutDown();
    return 0;
}
