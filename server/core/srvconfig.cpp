/* server/core/srvconfig -- reads tavelin.xml into a new ServerConfig, checks it whole and
 * only then switches the server over to it; a bad file leaves the running one alone.
 * Main thread only: the current pointer and the serial counter have no lock. */
#include "server/core/srvconfig.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/base/system.h"
#include "common/base/text.h"
#include "common/config/addrlist.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/log/logconfig.h"
#include "server/core/logtail.h"
#include "server/dns/resolver.h"
#include "server/net/nethost.h"
#include "server/tls/certuser.h"
#include "server/tls/tls.h"

// Not in the unnamed namespace because pidfile.cpp logs under the same facility.
LogFacility srvCfgFacility = {"Main.CFG", -1};

namespace {

// Owns the configuration in effect. srvConfigApply sets it and srvConfigRelease clears it, so it
// is null before the first load and briefly during a switch.
ServerConfig* g_current = nullptr;
// Taken by every read, also by checks and failed reads, so the serials of applied configurations
// can have gaps: load 0, check 1, reload 2.
uint32_t g_serial = 0;
/* Set while srvConfigCheck reads: nothing may be created. */
bool g_checkOnly = false;
/* The run-as setting the server switched to ("" while it keeps its user). */
std::string g_switchedTo;

void cfgSinkToLog(unsigned level, const char* text) { logText(&srvCfgFacility, level, text); }

/* cfgString result into a std::string; the reader's copy is freed here. */
bool readString(xmlNodePtr element, uint32_t minLength, uint32_t maxLength, std::string* out) {
    // A successful read may still leave value null, which becomes an empty string. On failure *out
    // keeps its old content.
    char* value = nullptr;
    if (!cfgString(element, minLength, maxLength, &value)) return false;
    *out = value ? value : "";
    free(value);
    return true;
}

bool readLogging(ServerConfig* config, xmlNodePtr logging) {
    // Moved into the configuration only after everything was read, so a failure leaves
    // config->logging unset. A check run tests the log file instead of opening it.
    auto settings = std::make_unique<ServerLogSettings>();
    if (!logConfigRead(logging, settings.get(), CFG_NO_LIMIT,
                       LOG_CONFIG_SCREEN_WITH_FILE |
                           (g_checkOnly ? LOG_CONFIG_CHECK_FILE : LOG_CONFIG_OPEN_FILE)))
        return false;
    if (xmlNodePtr e = cfgChild(logging, "tail")) {
        if (!cfgUInt(e, 20, 10000, &settings->tailCapacity)) return false;
    }
    config->logging = std::move(settings);
    return true;
}

bool readNameResolution(ServerConfig* config, xmlNodePtr nr) {
    if (xmlNodePtr e = cfgChild(nr, "use-hosts-first")) {
        int on = 0;
        if (!cfgSwitch(e, &on)) return false;
        config->useHostsFirst = on;
    }
    for (xmlNodePtr e = cfgChild(nr, "server"); e; e = cfgNext(e, "server")) {
        // Created at the first "server" element; a null list therefore means that none was
        // configured.
        if (!config->dnsServers) config->dnsServers = std::make_unique<NsServerList>();
        if (!nsAddServer(config->dnsServers.get(), cfgText(e))) {
            cfgError(1, e, "Invalid server address");
            return false;
        }
    }
    // The result is a run of terminated strings closed by an empty one. For "a.org" and "b.org"
    // the loop below visits offsets 0 and 6 and stops at 12. An invalid name only causes a
    // warning; reading goes on.
    config->domains = cfgMultiString(nr, "domain", " ;");
    /* The resolver leaves out a name it cannot convert: say so while the file is read,
     * so that a check of the file shows it too. */
    for (const char* d = config->domains; d && *d; d += strlen(d) + 1)
        if (!dnsValidDomain(d)) cfgErrorF(2, nr, "Invalid domain name \"%s\" left out", d);
    return true;
}

bool readThreads(ServerConfig* config, xmlNodePtr root) {
    if (xmlNodePtr e = cfgChild(root, "threads")) {
        if (!cfgUInt(e, 0, 2048, &config->threadsKeep)) return false;
    }
    if (xmlNodePtr e = cfgChild(root, "threads-max")) {
        // The lower bound is the "threads" value, so that key must be read first. With threads
        // 200, a threads-max of 100 is rejected; if threads-max is missing and its default is
        // below 200, it is raised to 200.
        if (!cfgUInt(e, config->threadsKeep, 2048, &config->threadsMax)) return false;
    } else if (config->threadsMax < config->threadsKeep) {
        config->threadsMax = config->threadsKeep;
    }
    return true;
}

/* What the server's contexts and external programs may take. */
bool readResourceLimits(ServerConfig* config, xmlNodePtr root) {
    if (xmlNodePtr e = cfgChild(root, "context-memory-limit")) {
        if (!cfgSize(e, 0, UINT64_MAX, &config->contextMemoryLimit)) return false;
    }
    if (xmlNodePtr e = cfgChild(root, "program-timeout")) {
        // The upper bound of one day also keeps the later conversion to milliseconds within 32
        // bits: 86400 * 1000 = 86,400,000.
        if (!cfgPeriod(e, 1, 86400, &config->programTimeout)) return false;
    }
    return true;
}

bool readModuleDir(ServerConfig* config, xmlNodePtr root) {
    xmlNodePtr e = cfgChild(root, "module-dir");
    if (!e) return true;
    std::string dir;
    if (!readString(e, 1, 260, &dir)) return false;
    // Cuts trailing separators and blanks: for "mods/ " the last other character is at index 3, so
    // the length becomes 4.
    size_t end = dir.find_last_not_of("\\/ ");
    if (end == std::string::npos) return true; /* only separators: keep "." */
    dir.resize(end + 1);
    pathToNative(dir.data());
    config->moduleDir = dir;
    return true;
}

/* "run-as": "user" or "user:group", names or numbers. */
bool readRunAs(ServerConfig* config, xmlNodePtr root) {
    xmlNodePtr e = cfgChild(root, "run-as");
    if (!e) return true;
    if (!readString(e, 1, 260, &config->runAs)) return false;
    // Resolved while reading, so an unknown name rejects the file before the running configuration
    // is touched. srvSwitchUser later uses the stored numbers and does not look the names up
    // again.
    int found = sysParseOwner(config->runAs.c_str(), &config->runAsUid, &config->runAsGid);
    if (found == 1) return true;
    cfgErrorF(1, e, found == 0 ? "Unknown user in %s" : "Unknown group in %s",
              logEscaped(config->runAs).c_str());
    return false;
}

/* "pid-file": the path (empty: the default) and whether an existing file is
 * overwritten. */
bool readPidFile(ServerConfig* config, xmlNodePtr root) {
    xmlNodePtr e = cfgChild(root, "pid-file");
    if (!e) return true;
    if (!readString(e, 0, 260, &config->pidFilePath)) return false;
    pathToNative(config->pidFilePath.data());
    const char* overwrite = cfgAttr(e, "overwrite");
    // A missing attribute, or one that does not begin with 1, means keep. Without a "pid-file"
    // element this line is not reached and the mode stays as constructed.
    config->pidFileMode = overwrite && overwrite[0] == '1' ? PID_FILE_OVERWRITE : PID_FILE_KEEP;
    return true;
}

void quietSink(unsigned, const char*) {}

/* The server-level settings that host lists read now inherit from: those of the
 * configuration being read or applied, else of the one in effect. */
void publishTlsDefaults(ServerConfig* config) {
    sslSetServerDefaults(config ? config->ssl : nullptr);
    certUserSetServerDefaults(config ? config->certUser : nullptr);
}

// Stops at the first failure and leaves a partly filled configuration, which srvConfigRead
// releases. Modules come last because loading them needs the module directory and the TLS
// settings.
bool readKeys(ServerConfig* config, xmlNodePtr root) {
    if (!readPidFile(config, root)) return false;
    if (xmlNodePtr e = cfgChild(root, "logging")) {
        if (!readLogging(config, e)) return false;
    }
    if (xmlNodePtr e = cfgChild(root, "name-resolution")) {
        if (!readNameResolution(config, e)) return false;
    }
    if (!readThreads(config, root)) return false;
    if (!readResourceLimits(config, root)) return false;
    if (!readModuleDir(config, root)) return false;
    if (!readRunAs(config, root)) return false;
    if (!certUserReadConfig(root, &config->certUser, nullptr)) return false;
    if (!sslReadConfig(root, &config->ssl, nullptr)) return false;
    /* Modules read their host lists while they are loaded below. */
    publishTlsDefaults(config);
    for (xmlNodePtr e = cfgChild(root, "load-module"); e; e = cfgNext(e, "load-module")) {
        if (!modReadElement(&config->modules, config->moduleDir.c_str(), e, root)) return false;
    }
    // Checked only after the whole list is read, so a module may depend on one that appears later
    // in the file.
    return modCheckDependencies(&config->modules) != 0;
}

} // namespace

void srvApplyNameResolution(ServerConfig* config) {
    // Must be computed before release() below, which leaves the pointer null and hands the list
    // over.
    bool servers = config->dnsServers && !config->dnsServers->servers.empty();
    dnsSetServers(config->dnsServers.release());
    if (servers) {
        dnsSetUseHostsFirst(config->useHostsFirst == 0 ? 1 : 2);
        dnsSetDomains(config->domains);
    }
    free(config->domains);
    // Cleared because srvConfigRelease frees this field again.
    config->domains = nullptr;
}

ServerConfig* srvCurrentConfig(void) { return g_current; }

// The caller owns the result. The current configuration is not replaced, but modules are already
// loaded, so the result must go to srvConfigRelease or srvConfigApply.
ServerConfig* srvConfigRead(const char* path) {
    auto* config = new (std::nothrow) ServerConfig;
    if (!config) return nullptr;
    config->serial = g_serial++;
    xmlNodePtr root = nullptr;
    /* The parser's own words for a file it cannot open say nothing of the reason. */
    if (int fd = open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
        close(fd);
    } else {
        char reason[128];
        sysErrorText(errno, sizeof reason, reason);
        logPrintf(&srvCfgFacility, 0, "Cannot open the configuration file %s: %s", path, reason);
    }
    xmlDocPtr doc = cfgLoad(path, "server", &root);
    if (!doc) {
        logPrintf(&srvCfgFacility, 0, "Could not load configuration from %s", path);
        srvConfigRelease(config);
        return nullptr;
    }
    bool ok = readKeys(config, root);
    // Puts back the defaults of the running configuration on success and failure alike, before a
    // failed one is released. srvConfigApply publishes the new ones.
    publishTlsDefaults(g_current);
    cfgFree(doc);
    if (!ok) {
        srvConfigRelease(config);
        return nullptr;
    }
    config->filePath = path;
    return config;
}

// Returns 1 also when the new file is bad but a configuration is in force. 0 means that there was
// none, or that applying failed after the old one was released. A null or empty path reads the
// current file again.
int srvConfigLoad(const char* path) {
    cfgSetSink(cfgSinkToLog);
    std::string file = path ? path : "";
    if (file.empty()) {
        if (!g_current) {
            logText(&srvCfgFacility, 0, "The name of the configuration file was not specified");
            return 0;
        }
        file = g_current->filePath;
    }
    logPrintf(&srvCfgFacility, 1, "*** Reading the configuration file: %s", file.c_str());
    ServerConfig* config = srvConfigRead(file.c_str());
    if (!config) {
        logText(&srvCfgFacility, 5, "There is a serious configuration error");
        if (!g_current) return 0;
        logText(&srvCfgFacility, 1, "The configuration in force stays");
        return 1;
    }
    /* Binds that stay keep their sockets: clients do not notice the switch. */
    nhParkListeners();
    nhRetireHosts();
    // The old configuration goes first, which also deletes its PID file; otherwise keep mode would
    // find that file and not take ownership of the new one. There is no way back from here.
    srvConfigRelease(g_current);
    int applied = srvConfigApply(config);
    nhDropOrphanSessions();
    if (applied) {
        logPrintf(&srvCfgFacility, 5, "Configuration used: %s", file.c_str());
        return 1;
    }
    logText(&srvCfgFacility, 5, "Configuration application failed");
    return 0;
}

int srvConfigApply(ServerConfig* config) {
    // Set before anything can fail, so modules see the new configuration while they are applied,
    // and a failed one remains current until it is released.
    g_current = config;
    if (config->logging) {
        if (!logConfigApply(config->logging.get())) return 0;
        logTailSetCapacity(config->logging->tailCapacity);
        config->logging.reset();
    }
    logPrintf(&srvCfgFacility, 3, "[Tavelin " SRV_VERSION "] Apply configuration: %s",
              config->filePath.c_str());
    srvApplyNameResolution(config);
    publishTlsDefaults(config);
    nhSetThreadLimits(config->threadsKeep, config->threadsMax);
    logPrintf(&srvCfgFacility, 5, "Threads keep: %u, maximum: %u", config->threadsKeep,
              config->threadsMax);
    ctxSetGlobalLimit(config->contextMemoryLimit);
    epSetWaitLimit(config->programTimeout * 1000);
    logPrintf(&srvCfgFacility, 5, "Context memory limit: %llu bytes, program time-out: %u s",
              static_cast<unsigned long long>(config->contextMemoryLimit), config->programTimeout);
    if (!modApplyAll(&config->modules)) return 0;
    uint32_t hosts = 0, listeners = 0;
    nhListenerCounts(&hosts, &listeners);
    if (hosts > 0 && listeners == 0)
        logPrintf(&srvCfgFacility, 1,
                  "None of the %u listening hosts could bind an address: nothing listens", hosts);
    if (!g_switchedTo.empty() && config->runAs != g_switchedTo)
        logPrintf(&srvCfgFacility, 2,
                  "The server runs as %s; a changed run-as takes effect at the next start",
                  g_switchedTo.c_str());
    // Reached only when all modules were applied. Its result is not needed: problems with the file
    // are logged and do not fail the configuration.
    pidFileCreate(config);
    return 1;
}

// Performs a full read, including loading the modules, then releases the result without applying
// it. The current configuration stays in place.
int srvConfigCheck(const char* path) {
    cfgSetSink(cfgSinkToLog);
    g_checkOnly = true;
    ServerConfig* config = srvConfigRead(path);
    g_checkOnly = false;
    if (!config) return 0;
    srvConfigRelease(config);
    return 1;
}

// Fills the caller's object with the PID file and run-as settings only, without logging or loading
// modules. The && chain keeps root from being used when the document did not load.
int srvConfigControlKeys(const char* path, ServerConfig* keys) {
    cfgSetSink(quietSink);
    xmlNodePtr root = nullptr;
    xmlDocPtr doc = cfgLoad(path, "server", &root);
    bool ok = doc != nullptr && readPidFile(keys, root) && readRunAs(keys, root);
    cfgFree(doc);
    cfgSetSink(nullptr);
    if (ok && keys->pidFileMode != PID_FILE_NONE && keys->pidFilePath.empty())
        keys->pidFilePath = pidFileDefaultPath();
    return ok;
}

int srvSwitchUser(void) {
    if (!g_current || g_current->runAs.empty()) return 1;
    const ServerConfig& c = *g_current;
    // Already running as the wanted user and group, so root is not needed; the name is still
    // recorded for the comparison in srvConfigApply.
    if (geteuid() == c.runAsUid && getegid() == c.runAsGid && getuid() == c.runAsUid) {
        g_switchedTo = c.runAs;
        return 1;
    }
    if (geteuid() != 0) {
        logPrintf(&srvCfgFacility, 0,
                  "Cannot run as %s: the server was not started as root (uid %u)", c.runAs.c_str(),
                  static_cast<unsigned>(geteuid()));
        return 0;
    }
    /* Opened as root; the user writes and rotates it from now on. */
    if (!logSetOwner(c.runAsUid, c.runAsGid)) {
        char reason[128];
        sysErrorText(errno, sizeof reason, reason);
        logPrintf(&srvCfgFacility, 1, "The log file could not be handed to %s: %s", c.runAs.c_str(),
                  reason);
    }
    /* The hosts bind their addresses again on every re-configuration: mail ports
     * are below 1024. */
    if (!sysSwitchUser(c.runAsUid, c.runAsGid, 1)) {
        char reason[128];
        sysErrorText(errno, sizeof reason, reason);
        logPrintf(&srvCfgFacility, 0, "Cannot switch to user and group %s: %s", c.runAs.c_str(),
                  reason);
        return 0;
    }
    g_switchedTo = c.runAs;
    logPrintf(&srvCfgFacility, 2, "Running as %s (uid %u, gid %u)", c.runAs.c_str(),
              static_cast<unsigned>(c.runAsUid), static_cast<unsigned>(c.runAsGid));
    return 1;
}

// Accepts null and partly read configurations. Modules go before the TLS and certificate settings,
// because their host lists inherit from those. Only releasing the current configuration resets
// g_current and the published defaults; dropping a rejected one leaves them alone.
void srvConfigRelease(ServerConfig* config) {
    if (!config) return;
    pidFileRemove(config);
    modReleaseAll(&config->modules);
    free(config->domains);
    sslReleaseConfig(config->ssl);
    certUserRelease(config->certUser);
    if (g_current == config) {
        g_current = nullptr;
        publishTlsDefaults(nullptr);
    }
    delete config;
}
