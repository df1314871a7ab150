/* server/main -- the tavelin program: options, start-up of the subsystems in their
 * fixed order, the first configuration, control channels, the main loop and the
 * shutdown in reverse order. */
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "server/context.h"
#include "server/control.h"
#include "server/dns/resolver.h"
#include "server/extprog.h"
#include "server/logtail.h"
#include "server/nethost.h"
#include "server/srvconfig.h"

namespace {

const char usageText[] =
    "Tavelin server " SRV_VERSION "\n\nUsage: %s [-v|-c file|-k <stop|reconfig|rotate>]\n"
    "Where:\n  -v   Print version and exit.\n  -c   Alternate configuration file.\n"
    "  -k   Signal to a running instance.\n";

const char* programName(const char* argv0) {
    const char* name = argv0;
    for (const char* p = argv0; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

/* Relative names in the configuration are relative to the program's directory. A
 * program started through PATH has no directory in argv[0]; the kernel's record of
 * the executable gives it then. Failure leaves the current directory. */
void enterProgramDirectory(const char* argv0) {
    std::string dir(argv0);
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return;
        dir.assign(exe, static_cast<size_t>(n));
        slash = dir.find_last_of('/');
        if (slash == std::string::npos) return;
    }
    dir.resize(slash == 0 ? 1 : slash);
    if (chdir(dir.c_str()) != 0) {
        /* ignored: the server then runs in the directory it was started in */
    }
}

LogFacility appFacility = {"Main.APP", -1};

} // namespace

int main(int argc, char** argv) {
    /* Console log lines must show up at once also when stdout is a file or a pipe
     * (a service manager's journal, a test). */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* name = programName(argc > 0 && argv[0] ? argv[0] : "tavelin");
    srvControlSetup();
    char configFile[260] = "";
    int option;
    while ((option = getopt(argc, argv, "vc:hk:")) != -1) {
        switch (option) {
        case 'v':
            puts("Tavelin server " SRV_VERSION);
            return 0;
        case 'h':
            printf(usageText, name);
            return 0;
        case 'c':
            snprintf(configFile, sizeof configFile, "%s", optarg);
            break;
        case 'k':
            return srvSendControl(optarg, name);
        default:
            fprintf(stderr, "The %s -h command provides additional information.\n", name);
            return 2;
        }
    }

    enterProgramDirectory(argc > 0 && argv[0] ? argv[0] : "");

    /* Subsystems in their fixed order: log tail and log (until the configuration is
     * applied every message reaches the console), DNS resolver client, context
     * files, network hosts (with the TLS library), module registry, external
     * programs. The shutdown below stops them in reverse order. */
    logInit(logTailHook);
    logSetup(nullptr, 1, 10, 0, 0);
    dnsInit();
    if (!ctxInit(CTX_DEFAULT_GLOBAL_LIMIT)) {
        logText(&appFacility, 0, "The context files could not be started");
        return 3;
    }
    if (!nhInit()) {
        logText(&appFacility, 0, "The network host layer could not be started");
        return 3;
    }
    if (!epInit()) {
        logText(&appFacility, 0, "The external program runner could not be started");
        return 3;
    }

    if (!srvConfigLoad(configFile[0] ? configFile : "tavelin.xml")) return 3;

    ctrlInstallSignals();
    if (!ctrlOpenEvents())
        logText(&appFacility, 2,
                "The control events could not be created (another server owns them?); "
                "only signals control this server.");
    /* Tells an administrator (and a service manager's log) that control requests
     * are taken from now on. */
    logPrintf(&appFacility, 3, "Tavelin server " SRV_VERSION " is running, process %d.",
              static_cast<int>(getpid()));

    srvMainLoop();

    ctrlRestoreSignals();
    ctrlCloseEvents();
    nhRetireHosts();
    srvConfigRelease(srvCurrentConfig());
    nhDone();
    epDone();
    ctxDone();
    dnsDone();
    logDone();
    logTailDone();
    return 0;
}
