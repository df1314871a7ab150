/* server/core/main -- the tavelin program: options, start-up of the subsystems in their
 * fixed order, the first configuration, the switch to the run-as user, control
 * channels, the main loop and the shutdown in reverse order; -t checks a
 * configuration without starting. */
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/base/system.h"
#include "common/control/notify.h"
#include "common/log/log.h"
#include "server/context/context.h"
#include "server/core/control.h"
#include "server/core/logtail.h"
#include "server/core/srvconfig.h"
#include "server/dns/resolver.h"
#include "server/extprog/extprog.h"
#include "server/net/nethost.h"

namespace {

const char usageText[] =
    "Tavelin server " SRV_VERSION "\n\nUsage: %s [-v|-c file|-k <stop|reconfig|rotate>]\n"
    "Where:\n  -v   Print version and exit.\n  -c   Alternate configuration file.\n"
    "  -k   Signal to a running instance.\n"
    "  -t   Check the configuration (with -c: that file) and exit: 0 when it is sound,\n"
    "       3 when it has errors.\n"
    "  --help, --version   The same as -h and -v.\n";

const option longOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

const char* programName(const char* argv0) {
    const char* name = argv0;
    for (const char* p = argv0; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

/* Relative names in the configuration are relative to the program's directory.
 * Failure leaves the current directory. */
void enterProgramDirectory(const char* argv0) {
    char dir[PATH_MAX];
    if (!sysProgramDirectory(argv0, dir, sizeof dir)) return;
    if (chdir(dir) != 0) {
        /* ignored: the server then runs in the directory it was started in */
    }
}

/* A relative -c names a file from the directory the command was given in, as any
 * other program's file argument would; the server changes its directory later. */
std::string fromStartDirectory(const char* file) {
    if (file[0] == '/' || file[0] == '\0') return file;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return file;
    return std::string(cwd) + "/" + file;
}

LogFacility appFacility = {"Main.APP", -1};

/* The subsystems in their fixed order: DNS resolver client, context files, network hosts (with the
 * TLS library), module registry, external programs. Logs what failed; false then. */
bool startSubsystems() {
    dnsInit();
    if (!ctxInit(CTX_DEFAULT_GLOBAL_LIMIT)) {
        logText(&appFacility, 0, "The context files could not be started");
        return false;
    }
    if (!nhInit()) {
        logText(&appFacility, 0, "The network host layer could not be started");
        return false;
    }
    if (!epInit()) {
        logText(&appFacility, 0, "The external program runner could not be started");
        return false;
    }
    return true;
}

void stopSubsystems() {
    nhDone();
    epDone();
    ctxDone();
    dnsDone();
}

/* tavelin -t: 0 when the file is sound, 3 otherwise; warnings and errors are shown
 * on the console with their file and line. */
int checkConfiguration(const std::string& file) {
    logInit(nullptr);
    logSetup(nullptr, 1, 2, 0, 0);
    int ok = startSubsystems() && srvConfigCheck(file.c_str());
    stopSubsystems();
    logDone();
    if (ok)
        printf("The configuration file %s is sound.\n", file.c_str());
    else
        printf("The configuration file %s has errors.\n", file.c_str());
    return ok ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    /* Console log lines must show up at once also when stdout is a file or a pipe
     * (a service manager's journal, a test). */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* argv0 = argc > 0 && argv[0] ? argv[0] : "tavelin";
    const char* name = programName(argv0);
    srvControlSetup();
    ctrlUseInstallation(argv0);
    std::string configFile;
    bool check = false;
    int option;
    while ((option = getopt_long(argc, argv, "vc:hk:t", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'v':
            puts("Tavelin server " SRV_VERSION);
            return 0;
        case 'h':
            printf(usageText, name);
            return 0;
        case 'c':
            configFile = fromStartDirectory(optarg);
            break;
        case 'k':
            return srvSendControl(optarg, name, argv0, configFile);
        case 't':
            check = true;
            break;
        default:
            fprintf(stderr, "The %s -h command provides additional information.\n", name);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument \"%s\"\n", name, argv[optind]);
        fprintf(stderr, "The %s -h command provides additional information.\n", name);
        return 2;
    }

    enterProgramDirectory(argv0);
    if (configFile.empty()) configFile = "tavelin.xml";
    if (check) return checkConfiguration(configFile);

    /* Subsystems in their fixed order: log tail and log (until the configuration is
     * applied every message reaches the console), then the rest. The shutdown below
     * stops them in reverse order. */
    logInit(logTailHook);
    logSetup(nullptr, 1, 10, 0, 0);
    if (!startSubsystems()) return 3;

    if (!srvConfigLoad(configFile.c_str())) return 3;
    /* Sockets are bound and the log is open: root is not needed any more. */
    if (!srvSwitchUser()) return 3;

    ctrlInstallSignals();
    /* Anyone can take the names first; the administrator is told who did. */
    if (!ctrlOpenEvents())
        logPrintf(&appFacility, 1,
                  "The control events could not be created (%s); only signals control this "
                  "server.",
                  ctrlOpenProblem());
    /* Tells an administrator (and a service manager's log) that control requests
     * are taken from now on. */
    logPrintf(&appFacility, 3, "Tavelin server " SRV_VERSION " is running, process %d.",
              static_cast<int>(getpid()));
    notifyReady();

    int stopped = srvMainLoop();
    notifyStopping();

    ctrlRestoreSignals();
    ctrlCloseEvents();
    nhRetireHosts();
    srvConfigRelease(srvCurrentConfig());
    stopSubsystems();
    logDone();
    logTailDone();
    /* A configuration that could not be applied is a failure: a service manager
     * restarts the server. */
    return stopped ? 0 : 3;
}
